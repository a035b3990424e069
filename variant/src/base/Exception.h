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
    ~RuntimeError() override;
};

// A bad request: an unknown or malformed option, a missing argument.
class InvalidArgument : public Exception {
public:
    using Exception::Exception;
    ~InvalidArgument() override;
};

#endif
