#ifndef VARIANT_ALGO_QCAL_RECAL_TEXT_H
#define VARIANT_ALGO_QCAL_RECAL_TEXT_H

#include <cstdint>
#include <limits>
#include <string>

// Numbers in recalibration table files. A numeric field holds a number and
// nothing else: "abc" or "12x" read by their leading part would count as 0
// or 12 and quietly change every quality the row reaches.

// The leading decimal integer (blanks and a sign allowed), saturated.
int64_t leadingInteger(const char* text);

// The whole field as a decimal integer (a sign, then digits), saturated,
// within [lo, hi]; otherwise false after "Error: <column> <text> is not an
// integer" or "... is out of range [lo, hi]", and " in this line: <line>".
bool integerField(const std::string& text, const char* column, const std::string& line,
                  int64_t& out, int64_t lo = std::numeric_limits<int64_t>::min(),
                  int64_t hi = std::numeric_limits<int64_t>::max());
// The whole field as a decimal number (sign, digits, fraction, exponent; no
// infinities, NaNs or hexadecimal forms), at least lo; otherwise false after
// the same kind of message.
bool decimalField(const std::string& text, const char* column, const std::string& line,
                  double& out, double lo = -std::numeric_limits<double>::max());

#endif
