#ifndef VARIANT_BASE_STRING_PARSE_H
#define VARIANT_BASE_STRING_PARSE_H

// Number and flag parsing; splitting and key-value lists are in text.h.

// Result codes: 0 ok, 22 (EINVAL) not a value, 34 (ERANGE) out of range.
int parse_bool(const char* text, bool& out);
int parse_double_range(const char* text, double lo, double hi, double& out);
int parse_double(const char* text, double& out);

#endif
