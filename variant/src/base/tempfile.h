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

// How many bytes of a name in dir are left once tail's are taken: the file
// system's name limit less tail, 0 when tail alone fills it. Temporaries
// beside an output cut their stem to this, so that an output whose own name
// fits never fails for its temporary's name.
size_t nameRoom(const std::string& dir, size_t tail);

#endif
