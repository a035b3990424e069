/*
 * Opens the output in the constructor, hands its stream to the caller for writing, and commits the
 * underlying output only if neither the writes nor the final flush or close reported an error. An
 * object destroyed without commit just closes its stream, unless that is standard output. Commit
 * gives up the stream, so it may be called only once and nothing can be written afterwards.
 */
#ifndef VARIANT_ALGO_VCALL_HIFIHP_TEXTOUTPUT_H
#define VARIANT_ALGO_VCALL_HIFIHP_TEXTOUTPUT_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "readdata/OutputFile.h"

// A text output of finish: written under a temporary name, put in place
// with the run's other outputs.
class TextOutput {
public:
    TextOutput(const std::string& path, const std::string& owner, const char* what) : path_(path), what_(what)
    {
        int error = 0;
        try {
            output_ = std::make_unique<OutputFile>(path, owner, &error);
        } catch (const RuntimeError&) {
            fail(owner, error ? error : EIO);
        }
        file_ = output_->openFile();
        if (!file_)
            fail(owner, errno ? errno : EIO);
    }
    ~TextOutput()
    {
        if (file_ && !output_->isStdout())
            std::fclose(file_);
    }
    FILE* file() const { return file_; }
    void commit(const std::string& owner)
    {
        const bool failed = std::ferror(file_) != 0;
        // Saved because closing the stream may overwrite errno before the message is built.
        const int savedErrno = errno;
        const bool closeFailed = output_->isStdout() ? std::fflush(file_) != 0 : std::fclose(file_) != 0;
        // Cleared before the throw so that the destructor does not close the stream a second time.
        file_ = nullptr;
        if (failed || closeFailed)
            throw RuntimeError(owner + ": Failed to write " + what_ + " " + path_ + ": " +
                               std::strerror(failed ? (savedErrno ? savedErrno : EIO) : errno));
        output_->commit();
    }

private:
    [[noreturn]] void fail(const std::string& owner, int error)
    {
        throw RuntimeError(owner + ": Failed open " + what_ + " " + path_ + ": " + std::strerror(error));
    }

    std::string path_;
    const char* what_;
    std::unique_ptr<OutputFile> output_;
    FILE* file_ = nullptr;
};

#endif
