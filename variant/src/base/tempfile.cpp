#include "base/tempfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"

std::string tempfile(const std::string& dir, const std::string& file, size_t slen)
{
    if (dir.empty())
        return file;
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    VASSERT(base.size() > (size_t)slen);
    std::string path = dir;
    path += '/';
    path.append(base, 0, base.size() - slen);
    path += "_XXXXXX";
    path.append(base, base.size() - slen, slen);
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), static_cast<int>(slen));
    if (fd < 0) {
        // Never fall back to a predictable name: another process could own it.
        int err = errno;
        throw RuntimeError(ERRMSG_FORMAT("Failed to create temporary file %s: %s\n", path.c_str(),
                                         std::strerror(err)));
    }
    close(fd);
    return std::string(buf.data());
}
