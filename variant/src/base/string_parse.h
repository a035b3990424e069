#ifndef VARIANT_BASE_STRING_PARSE_H
#define VARIANT_BASE_STRING_PARSE_H

#include <cstdint>

// Number and flag parsing; splitting and key-value lists are in text.h.

// Result codes: 0 ok, 22 (EINVAL) not a value, 34 (ERANGE) out of range.
int parse_bool(const char* text, bool& out);
int parse_double_range(const char* text, double lo, double hi, double& out);
int parse_double(const char* text, double& out);
// The whole text as one integer in [lo, hi]: an optional sign and digits in
// base (0: a "0x" prefix reads hexadecimal, a leading 0 octal), nothing
// before or after. out is set only on success.
int parse_integer(const char* text, int base, int64_t lo, int64_t hi, int64_t& out);

#endif
