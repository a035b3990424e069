#ifndef VARIANT_BASE_EXCEPTION_H
#define VARIANT_BASE_EXCEPTION_H

#include <exception>
#include <string>

// The only exception types thrown across module boundaries. The text is the
// complete message; callers format it before construction.
class Exception : public std::exception {
public:
    explicit Exception(std::string msg) : msg_(std::move(msg)) {}
    ~Exception() override;
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// A failure while running: an input that cannot be read, a failed write.
class RuntimeError : public Exception {
public:
    using Exception::Exception;
    // An algo's finish that found nothing to report, once its outputs are
    // complete and the reason has been logged: the driver finishes the other
    // algos, commits every output and ends the run with exitStatus (> 0).
    RuntimeError(std::string msg, int exitStatus) : Exception(std::move(msg)), exitStatus_(exitStatus) {}
    ~RuntimeError() override;

    // 0 for an ordinary failure.
    int exitStatus() const { return exitStatus_; }

private:
    int exitStatus_ = 0;
};

// A bad request: an unknown or malformed option, a missing argument.
class InvalidArgument : public Exception {
public:
    using Exception::Exception;
    ~InvalidArgument() override;
};

// The message a run ends with: an Exception's own text; for anything else
// (a failed allocation, a library's exception) a line saying what it was.
std::string failureText(const std::exception& e);

#endif
