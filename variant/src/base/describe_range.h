#ifndef VARIANT_BASE_DESCRIBE_RANGE_H
#define VARIANT_BASE_DESCRIBE_RANGE_H

#include <cstdint>
#include <string>

// What a numeric option's value must be, for its error message: an open end
// of the range (the 32-bit limits, or the largest finite double and its
// negative) is left unsaid. Integers print in decimal, doubles as "%f".
//   [1, INT32_MAX]  -> "not an integer >= 1"
//   [INT32_MIN, 9]  -> "not an integer <= 9"
//   [0, 100]        -> "out of range [0, 100]"
std::string describeRange(int32_t lo, int32_t hi);
std::string describeRange(double lo, double hi);

#endif
