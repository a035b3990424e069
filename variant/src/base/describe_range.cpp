/*
 * Words the complaint about an out-of-range number, leaving out an end that equals the type's
 * limit.
 */
#include "base/describe_range.h"

#include <cfloat>
#include <cstdio>
#include <limits>

namespace {

std::string format(const char* kind, bool openLow, bool openHigh, const std::string& lo,
                   const std::string& hi)
{
    // With both ends open, or neither, the full interval is printed.
    if (openHigh && !openLow)
        return std::string("not ") + kind + " >= " + lo;
    if (openLow && !openHigh)
        return std::string("not ") + kind + " <= " + hi;
    return "out of range [" + lo + ", " + hi + "]";
}

std::string fixed(double v)
{
    // DBL_MAX takes 309 digits before the point.
    char buf[DBL_MAX_10_EXP + 32];
    // The buffer has 340 bytes; the longest finite value needs 318: sign, 309 digits, point, six
    // decimals and terminator.
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

} // namespace

std::string describeRange(int32_t lo, int32_t hi)
{
    return format("an integer", lo == std::numeric_limits<int32_t>::min(),
                  hi == std::numeric_limits<int32_t>::max(), std::to_string(lo),
                  std::to_string(hi));
}

std::string describeRange(double lo, double hi)
{
    return format("a double", lo == -DBL_MAX, hi == DBL_MAX, fixed(lo), fixed(hi));
}
