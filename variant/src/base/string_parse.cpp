#include "base/string_parse.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Calls piece(begin, length) for each piece of text under the shared rules.
template <class F>
void forEachPiece(const char* text, size_t len, const char* sep, size_t seplen, F&& piece)
{
    size_t pos = 0;
    while (pos < len) {
        const void* hit = memmem(text + pos, len - pos, sep, seplen);
        if (!hit) {
            piece(pos, len - pos);
            return;
        }
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text);
        piece(pos, at - pos);
        pos = at + seplen;
    }
}

} // namespace

void split_in_place(char* text, const char* sep, std::vector<char*>& out)
{
    const size_t seplen = std::strlen(sep);
    forEachPiece(text, std::strlen(text), sep, seplen, [&](size_t b, size_t n) {
        out.push_back(text + b);
        if (text[b + n])
            text[b + n] = '\0';
    });
}

void split_string(const std::string& text, const std::string& sep, std::vector<std::string>& out)
{
    forEachPiece(text.data(), text.size(), sep.data(), sep.size(),
                 [&](size_t b, size_t n) { out.emplace_back(text, b, n); });
}

void split_key_value(const std::string& text, const std::string& sep, std::string& key,
                     std::string& value)
{
    size_t at = text.find(sep);
    if (at == std::string::npos) {
        key = text;
        value.clear();
        return;
    }
    key = text.substr(0, at);
    value = text.substr(at + sep.size());
}

void parse_key_values(const std::string& text, const std::string& sep, const std::string& kvsep,
                      std::map<std::string, std::string>& out)
{
    std::vector<std::string> pieces;
    split_string(text, sep, pieces);
    std::string k, v;
    for (const std::string& p : pieces) {
        split_key_value(p, kvsep, k, v);
        out[k] = v;
    }
}

void parse_key_value_list(const std::string& text, const std::string& sep,
                          const std::string& kvsep,
                          std::vector<std::pair<std::string, std::string>>& out)
{
    std::vector<std::string> pieces;
    split_string(text, sep, pieces);
    std::string k, v;
    for (const std::string& p : pieces) {
        split_key_value(p, kvsep, k, v);
        out.emplace_back(k, v);
    }
}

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
    errno = 0;
    out = std::strtod(text, &end);
    const int err = errno;
    if (err == ERANGE && out == HUGE_VAL) {
        if (hi < HUGE_VAL)
            out = hi;
        return ERANGE;
    }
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
    if (errno == ERANGE || v < lo || v > hi)
        return ERANGE;
    out = v;
    return 0;
}
