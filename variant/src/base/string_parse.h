#ifndef VARIANT_BASE_STRING_PARSE_H
#define VARIANT_BASE_STRING_PARSE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Separators are non-empty strings, matched left to right without overlap.
// Empty pieces are kept except the one after a trailing separator.

// Writes a zero over the first byte of each separator occurrence and appends
// a pointer to each piece.
void split_in_place(char* text, const char* sep, std::vector<char*>& out);
void split_string(const std::string& text, const std::string& sep, std::vector<std::string>& out);
// Key before the first separator, value after it (or whole text and "").
void split_key_value(const std::string& text, const std::string& sep, std::string& key,
                     std::string& value);
void parse_key_values(const std::string& text, const std::string& sep, const std::string& kvsep,
                      std::map<std::string, std::string>& out);
void parse_key_value_list(const std::string& text, const std::string& sep,
                          const std::string& kvsep,
                          std::vector<std::pair<std::string, std::string>>& out);

// Result codes: 0 ok, 22 (EINVAL) not a value, 34 (ERANGE) out of range.
int parse_bool(const char* text, bool& out);
int parse_double_range(const char* text, double lo, double hi, double& out);
int parse_double(const char* text, double& out);
// The whole text as one integer in [lo, hi]: an optional sign and digits in
// base (0: a "0x" prefix reads hexadecimal, a leading 0 octal), nothing
// before or after. out is set only on success.
int parse_integer(const char* text, int base, int64_t lo, int64_t hi, int64_t& out);

#endif
