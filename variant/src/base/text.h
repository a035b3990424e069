#ifndef VARIANT_BASE_TEXT_H
#define VARIANT_BASE_TEXT_H

// Text helpers: splitting into fields, joining, key-value lists, case and
// Base64. Number parsing is in string_parse.h; a suffix test is
// std::string::ends_with.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a split yields after the last separator, the one point where the
// splitters' callers differ. Fields between separators, and before a
// leading one, are always kept, also when empty.
enum class LastField {
    Always,      // "a," gives a and ""; "" gives one empty field
    UnlessNoText, // "a," gives a and ""; "" gives nothing
    UnlessEmpty, // "a," gives a;        "" gives nothing
};

// Calls field(std::string_view) for each field of text between occurrences
// of sep (not empty), matched left to right without overlap.
template <class F>
void forEachField(std::string_view text, std::string_view sep, LastField last, F&& field)
{
    if (text.empty()) {
        if (last == LastField::Always)
            field(text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        const size_t at = text.find(sep, pos);
        if (at == std::string_view::npos) {
            if (pos < text.size() || last != LastField::UnlessEmpty)
                field(text.substr(pos));
            return;
        }
        field(text.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

// Appends the fields to out (not cleared first); they point into text.
void splitViews(std::string_view text, std::string_view sep, LastField last,
                std::vector<std::string_view>& out);

// Fields between occurrences of ch (LastField::Always).
std::vector<std::string> splitString(const std::string& text, char ch);
// The fields under LastField::UnlessEmpty, appended to out: writes a zero
// over the first byte of each separator occurrence and appends a pointer to
// each field.
void split_in_place(char* text, const char* sep, std::vector<char*>& out);
void split_string(const std::string& text, const std::string& sep, std::vector<std::string>& out);

// ch goes before a string only once the text built so far is non-empty.
std::string joinStrings(const std::vector<std::string>& strings, char ch);

// Key before the first separator, value after it (or whole text and "").
void split_key_value(const std::string& text, const std::string& sep, std::string& key,
                     std::string& value);
// Fields as split_string cuts them, each split with split_key_value. Into a
// map a later key replaces an earlier one; the list keeps every pair in order.
void parse_key_values(const std::string& text, const std::string& sep, const std::string& kvsep,
                      std::map<std::string, std::string>& out);
void parse_key_value_list(const std::string& text, const std::string& sep,
                          const std::string& kvsep,
                          std::vector<std::pair<std::string, std::string>>& out);
// Fields separated by sep (LastField::UnlessEmpty), each split at its first
// kv into key and value (no kv: the whole field is the key). The first
// occurrence of a key wins, also over what the map held before.
void parseKeyValueList(const std::string& text, std::map<std::string, std::string>& map, char sep,
                       char kv);

// The text with line breaks (and, with tabs, tabs) written as the escapes
// \n, \r and \t: free text such as a path or a command line that goes into
// one header line, or one field of it.
std::string escapeLineBreaks(std::string_view text, bool tabs);

// Length of the UTF-8 byte-order mark a Windows editor puts before a text
// file's first line (3), or 0 when text does not start with one.
size_t byteOrderMarkLength(std::string_view text);

// ASCII case mapping; other bytes stay as they are.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Standard Base64 with '=' padding; lines of 64 characters, each ended by
// "\n", unless noLineBreaks.
std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks);
// Decodes into bytes (resized to the text's length, never shrunk) and
// returns the number of bytes decoded; 0 or negative when it does not decode.
int base64Decode(const std::string& text, std::vector<uint8_t>& bytes);
// The same into out, which has room for length bytes.
int base64Decode(const char* text, size_t length, uint8_t* out);

#endif
