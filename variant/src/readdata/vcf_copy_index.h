#ifndef VARIANT_READDATA_VCF_COPY_INDEX_H
#define VARIANT_READDATA_VCF_COPY_INDEX_H

#include <string>

class thread_coop;

// Who asks: the name starts every message; with a pool a compressed copy
// is compressed on it.
struct VcfIndexCaller {
    std::string name;
    thread_coop* pool = nullptr;
};

// Indexes a position-sorted VCF. With an output path the input ("-" for
// standard input) is copied line by line into it (bgzip-compressed for a
// ".gz" name) and the copy is indexed; without one the input is indexed in
// place. Throws on failure, leaving no index file.
void indexVcfFile(const VcfIndexCaller& caller, const char* input, const char* output);

#endif
