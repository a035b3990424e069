#include "readdata/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/IOHandle.h"

namespace {

// A descriptor of our own above the standard ones, which the stream closes.
int duplicate(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

} // namespace

// The process's umask, read without changing it (umask() would, for every
// thread at once).
mode_t currentUmask()
{
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return mask;
}

OutputFile::OutputFile(const std::string& path, const std::string& owner, int* error)
    : path_(path), writePath_(path)
{
    RunFiles::instance().claimOutput(path_, owner.empty() ? std::string("output") : owner);
    if (path_ == "-") {
        inPlace_ = true;
        return;
    }
    target_ = resolveLinks(path_);
    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    int err = 0;
    if (exists && S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (exists && !S_ISREG(st.st_mode)) {
        inPlace_ = true;
        return;
    } else {
        const size_t slash = target_.rfind('/');
        std::string tmpl = (slash == std::string::npos ? "./" + target_ : target_) + ".tmp_XXXXXX";
        fd_ = createTempFile(tmpl, 0);
        if (fd_ < 0) {
            err = errno;
        } else {
            writePath_ = tmpl;
            // What the file would have had: its old mode, or the default.
            fchmod(fd_, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
        }
    }
    if (err) {
        if (error)
            *error = err;
        RunFiles::instance().releaseOutput(path_);
        if (owner.empty())
            throw RuntimeError(ERRMSG_FORMAT("Failed to create output file %s: %s\n",
                                             path_.c_str(), std::strerror(err)));
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to create output file %s: %s\n",
                                         owner.c_str(), path_.c_str(), std::strerror(err)));
    }
}

OutputFile::~OutputFile()
{
    abandon();
}

IOHandle* OutputFile::openStream()
{
    if (isStdout())
        return new POSIXIOHandle(STDOUT_FILENO, 1);
    if (inPlace_)
        return openIOHandle(path_.c_str(), "w");
    const int fd = duplicate(fd_);
    return fd < 0 ? nullptr : new POSIXIOHandle(fd, 1);
}

FILE* OutputFile::openFile()
{
    if (isStdout())
        return stdout;
    if (inPlace_)
        return std::fopen(path_.c_str(), "w");
    const int fd = duplicate(fd_);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

bool OutputFile::finish()
{
    if (done_)
        return false;
    done_ = true;
    RunFiles::instance().releaseOutput(path_);
    if (inPlace_)
        return false;
    close(fd_);
    fd_ = -1;
    return true;
}

void OutputFile::commit()
{
    if (!finish())
        return;
    if (renameTempFile(writePath_, target_) != 0) {
        const int err = errno;
        removeTempFile(writePath_);
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", path_.c_str(),
                                         std::strerror(err)));
    }
}

void OutputFile::abandon()
{
    if (finish())
        removeTempFile(writePath_);
}

void removeStaleIndex(const std::string& indexPath)
{
    struct stat st;
    if (lstat(indexPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(indexPath.c_str());
}

IOHandle* requireStream(IOHandle* stream, const std::string& path)
{
    if (!stream)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to open %s: %s\n", path.c_str(), std::strerror(errno)));
    return stream;
}
