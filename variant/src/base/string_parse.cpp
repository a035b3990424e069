/*
 * Converts text to bool, double or 64-bit integer, returning 0, EINVAL for text that does not
 * parse or ERANGE for a value outside the limits. On ERANGE the double parser still stores a
 * result, clamped to the limits, while the integer parser leaves out untouched on failure.
 */
#include "base/string_parse.h"

#include <strings.h>

#include <cctype>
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
    // strtod sets errno only on failure, so an old value must be cleared.
    errno = 0;
    out = std::strtod(text, &end);
    const int err = errno;
    if (err == ERANGE && out == HUGE_VAL) {
        if (hi < HUGE_VAL)
            out = hi;
        return ERANGE;
    }
    // Underflow to zero takes the limit nearest zero: "1e-999" in [0.5, 2] gives 0.5.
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
    // Finite limits turn "inf" into DBL_MAX with ERANGE.
    return parse_double_range(text, -DBL_MAX, DBL_MAX, out);
}

int parse_integer(const char* text, int base, int64_t lo, int64_t hi, int64_t& out)
{
    // strtoll alone would take leading blanks, trailing text and, for an
    // unsigned conversion, wrap a minus sign around.
    if (!text || !(std::isdigit(static_cast<unsigned char>(*text)) || *text == '-' || *text == '+'))
        return EINVAL;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, base);
    if (end == text || *end != '\0')
        return EINVAL;
    // On overflow strtoll returns its extreme value, which may lie within lo and hi, so errno is
    // needed too.
    if (errno == ERANGE || v < lo || v > hi)
        return ERANGE;
    out = v;
    return 0;
}
