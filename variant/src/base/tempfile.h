#ifndef VARIANT_BASE_TEMPFILE_H
#define VARIANT_BASE_TEMPFILE_H

#include <cstddef>
#include <string>

// A new empty file "<dir>/<base without suffix>_XXXXXX<suffix>" (the suffix
// is the base name's last slen characters), created exclusively and
// registered as a temporary (removed if the run fails); an empty dir means
// the directory of file (the system's temporary directory when file is a
// device or pipe). Throws RuntimeError when none can be created.
std::string tempfile(const std::string& dir, const std::string& file, size_t slen);

#endif
