#ifndef VARIANT_BASE_HTTP_TEXT_UTIL_H
#define VARIANT_BASE_HTTP_TEXT_UTIL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Fields between occurrences of ch; empty fields are kept, also a trailing
// one, and the empty text is one empty field.
std::vector<std::string> splitString(const std::string& text, char ch);
// ch goes before a string only once the text built so far is non-empty.
std::string joinStrings(const std::vector<std::string>& strings, char ch);
// Fields separated by sep, each split at its first kv into key and value (no
// kv: the whole field is the key). The first occurrence of a key wins, also
// over what the map held before.
void parseKeyValueList(const std::string& text, std::map<std::string, std::string>& map, char sep,
                       char kv);

// Standard Base64 with '=' padding; lines of 64 characters, each ended by
// "\n", unless noLineBreaks.
std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks);
// Decodes into bytes (resized to the text's length, never shrunk) and
// returns the number of bytes decoded; 0 or negative when it does not decode.
int base64Decode(const std::string& text, std::vector<uint8_t>& bytes);

#endif
