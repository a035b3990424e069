#ifndef VARIANT_ALGO_SHARD_FILES_H
#define VARIANT_ALGO_SHARD_FILES_H

#include <cstdio>
#include <string>

// Per-shard text files: an engine writes one under a name tempfile made,
// the output thread appends it to the final output in shard order.

// Opens a part file made by tempfile, never through a link put in its place
// (flags: O_RDONLY, or O_WRONLY | O_TRUNC). Null with errno set on failure.
FILE* openShardFile(const std::string& path, const char* mode, int flags);

// Appends the part file at path to out (named outName in messages; its
// buffered output goes first), then removes the part file. Throws
// RuntimeError: openFailure + path + ", " + the system error when the part
// file cannot be opened, "<algo>: Failed to write to file <outName>: ..."
// or "<algo>: Failed to read file <path>: ...".
void appendShardFile(FILE* out, const std::string& outName, const std::string& path, const std::string& algo,
                     const std::string& openFailure);

#endif
