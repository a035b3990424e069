#ifndef VARIANT_ALGO_QCAL_RECAL_TEXT_H
#define VARIANT_ALGO_QCAL_RECAL_TEXT_H

#include <cstdint>

// Numbers in recalibration table files are read by their leading part; a
// field that does not start with a number reads as 0.

// The leading decimal integer (blanks and a sign allowed), saturated.
int64_t leadingInteger(const char* text);
// The leading decimal number: sign, digits, fraction, exponent. No
// infinities, NaNs or hexadecimal forms; an overflow reads as infinite.
double leadingDecimal(const char* text);

#endif
