#include "algo/shard_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/IOHandle.h"

FILE* openShardFile(const std::string& path, const char* mode, int flags)
{
    const int fd = openTruncating(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

void appendShardFile(FILE* out, const std::string& outName, const std::string& path, const std::string& algo,
                     const std::string& openFailure)
{
    FILE* in = openShardFile(path, "r", O_RDONLY);
    if (!in)
        throw RuntimeError(openFailure + path + ", " + std::strerror(errno));
    auto writeFailed = [&](int err) {
        std::fclose(in);
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", algo.c_str(), outName.c_str(),
                                         std::strerror(err)));
    };
    // The kernel copies the part file to file, without passing it through
    // here; stdio's buffered output goes first. Where the files cannot be
    // copied so, the loop below does the rest.
    if (std::fflush(out) != 0)
        writeFailed(errno ? errno : EIO);
    for (;;) {
        const ssize_t got = copy_file_range(fileno(in), nullptr, fileno(out), nullptr, size_t{1} << 30, 0);
        if (got > 0)
            continue;
        if (got < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            writeFailed(errno);
        break;
    }
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n)
            writeFailed(errno ? errno : EIO);
    }
    // A shard's lines cut short would leave the output looking complete.
    const bool failed = std::ferror(in);
    const int err = errno ? errno : EIO;
    std::fclose(in);
    if (failed)
        throw RuntimeError(
            ERRMSG_FORMAT("%s: Failed to read file %s: %s\n", algo.c_str(), path.c_str(), std::strerror(err)));
    removeTempFile(path);
}
