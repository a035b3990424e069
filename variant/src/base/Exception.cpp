#include "base/Exception.h"

#include <new>

// Out-of-line destructors anchor the vtables in one object file.
Exception::~Exception() = default;
RuntimeError::~RuntimeError() = default;
InvalidArgument::~InvalidArgument() = default;

std::string failureText(const std::exception& e)
{
    if (dynamic_cast<const Exception*>(&e))
        return e.what();
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "Error: out of memory";
    return std::string("Error: ") + e.what();
}
