#ifndef VARIANT_BASE_TEMPFILE_H
#define VARIANT_BASE_TEMPFILE_H

#include <cstddef>
#include <string>

// A unique empty file "<dir>/<base without suffix>_XXXXXX<suffix>" (the
// suffix is the base name's last slen characters); with an empty dir the
// name is returned unchanged and nothing is created. Throws RuntimeError
// when the file cannot be made.
std::string tempfile(const std::string& dir, const std::string& file, size_t slen);

#endif
