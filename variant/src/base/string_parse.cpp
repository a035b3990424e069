#include "base/string_parse.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

int parse_bool(const char* text, bool& out)
{
    if (strcasecmp(text, "true") == 0) {
        out = true;
        return 0;
    }
    if (strcasecmp(text, "false") == 0) {
        out = false;
        return 0;
    }
    return EINVAL;
}

int parse_double_range(const char* text, double lo, double hi, double& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    const int err = errno;
    if (err == ERANGE && out == HUGE_VAL) {
        if (hi < HUGE_VAL)
            out = hi;
        return ERANGE;
    }
    if (err && out == 0.0) {
        if (lo > 0)
            out = lo;
        else if (hi < 0)
            out = hi;
        return ERANGE;
    }
    if (end == text)
        return EINVAL;
    if (out < lo) {
        out = lo;
        return ERANGE;
    }
    if (out > hi) {
        out = hi;
        return ERANGE;
    }
    return 0;
}

int parse_double(const char* text, double& out)
{
    return parse_double_range(text, -DBL_MAX, DBL_MAX, out);
}
