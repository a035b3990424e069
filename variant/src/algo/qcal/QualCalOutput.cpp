/*
 * Writes a local output under a temporary name and renames it to its final path on commit, while a
 * path holding "://" is written directly. The order is open(), write, commit(); without a
 * successful commit the destructor closes the stream and unlinks the temporary file.
 */
#include "algo/qcal/QualCalOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "readdata/IOHandle.h"

QualCalOutput::QualCalOutput(std::string path) : path_(std::move(path)) {}

QualCalOutput::~QualCalOutput()
{
    out_.reset();
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

IOHandle* QualCalOutput::open()
{
    if (path_.find("://") != std::string::npos) { // not a local file: no rename there
        out_.reset(openIOHandle(path_.c_str(), "w"));
        return out_.get();
    }
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = path_ + ".tmp" + std::to_string(::getpid()) + "_" +
                                 std::to_string(serial++);
        // O_EXCL refuses a name already in use, so no existing file is truncated; the next serial
        // number is tried instead.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        temp_ = name;
        out_ = std::make_unique<POSIXIOHandle>(fd, 1);
        return out_.get();
    }
    errno = EEXIST;
    return nullptr;
}

bool QualCalOutput::commit()
{
    if (!out_)
        return false;
    const int closed = out_->close();
    const int error = closed ? out_->error() : 0;
    out_.reset();
    if (closed) {
        errno = error ? error : EIO;
        return false;
    }
    if (temp_.empty())
        return true;
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
        return false;
    // An empty name leaves the destructor nothing to unlink.
    temp_.clear();
    return true;
}
