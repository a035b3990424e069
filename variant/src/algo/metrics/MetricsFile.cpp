/*
 * Wraps an output stream so that a table takes its real name only once it is completely written.
 * open creates the output object and its stream, and text goes in through file. close checks the
 * stream for errors before it commits, while destruction without close commits nothing.
 */
#include "algo/metrics/MetricsFile.h"

#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/OutputFile.h"

MetricsFile::MetricsFile() = default;

MetricsFile::~MetricsFile()
{
    // Not closed: the output object removes its temporary.
    if (file_)
        std::fclose(file_);
}

void MetricsFile::open(const std::string& path, const std::string& algo,
                       const std::string& failureLead, const char* failureSep, int* error)
{
    path_ = path;
    target_ = path == "-" ? "./-" : path;
    algo_ = algo;
    const auto fail = [&](int err) {
        err = err ? err : EIO;
        if (error)
            *error = err;
        throw InvalidArgument(failureLead + path + failureSep + std::strerror(err));
    };
    int err = 0;
    try {
        output_ = std::make_unique<OutputFile>(target_, algo, &err);
    } catch (const RuntimeError&) {
        fail(err);
    }
    file_ = output_->openFile();
    if (!file_) {
        err = errno;
        output_.reset();
        fail(err);
    }
}

void MetricsFile::close()
{
    if (!file_)
        return;
    FILE* f = file_;
    // Cleared first, so the destructor does not close the stream a second time when the error
    // below is thrown.
    file_ = nullptr;
    // A write that failed (a full disk) fails the run, as a failed close.
    if (const int err = closeStream(f))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", algo_.c_str(),
                                         path_.c_str(), std::strerror(err)));
    output_->commit();
    output_.reset();
}

int closeStream(FILE* f)
{
    // The earliest error is kept, yet fclose runs in every case, so the stream is released.
    int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
    if (std::fflush(f) != 0 && !err)
        err = errno ? errno : EIO;
    if (std::fclose(f) != 0 && !err)
        err = errno ? errno : EIO;
    return err;
}
