#include "base/Exception.h"

// Out-of-line destructors anchor the vtables in one object file.
Exception::~Exception() = default;
RuntimeError::~RuntimeError() = default;
InvalidArgument::~InvalidArgument() = default;
