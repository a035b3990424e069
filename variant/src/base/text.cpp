/*
 * Cuts, joins, escapes and encodes text held in memory. The splitters all run on forEachField and
 * differ in how they store the fields; the key-value parsers add cutAt, which divides each field
 * at its first separator. Base64 goes through OpenSSL BIO chains, but decoding first tries a
 * table-driven path for the layout that base64Encode writes with line breaks. The views that
 * splitViews and cutAt return point into the caller's text and are valid only as long as it is.
 */
#include "base/text.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

void splitViews(std::string_view text, std::string_view sep, LastField last,
                std::vector<std::string_view>& out)
{
    forEachField(text, sep, last, [&](std::string_view f) { out.push_back(f); });
}

std::vector<std::string> splitString(const std::string& text, char ch)
{
    std::vector<std::string> out;
    forEachField(text, std::string_view(&ch, 1), LastField::Always,
                 [&](std::string_view f) { out.emplace_back(f); });
    return out;
}

void split_in_place(char* text, const char* sep, std::vector<char*>& out)
{
    // The view's length is measured before the first zero is written, so the scan still covers the
    // whole text. "a,,b" cut at "," becomes "a", "" and "b" in the same buffer.
    forEachField(text, sep, LastField::UnlessEmpty, [&](std::string_view f) {
        char* b = text + (f.data() - text);
        out.push_back(b);
        // The last field may already end at the text's own zero; a text without separators is
        // therefore not written to at all.
        if (b[f.size()])
            b[f.size()] = '\0';
    });
}

void split_string(const std::string& text, const std::string& sep, std::vector<std::string>& out)
{
    forEachField(text, sep, LastField::UnlessEmpty,
                 [&](std::string_view f) { out.emplace_back(f); });
}

std::string joinStrings(const std::vector<std::string>& strings, char ch)
{
    std::string out;
    for (const auto& s : strings) {
        // Leading empty strings leave no trace, later ones do: "", "a", "", "b" joined with ','
        // gives "a,,b".
        if (!out.empty())
            out += ch;
        out += s;
    }
    return out;
}

namespace {

std::pair<std::string_view, std::string_view> cutAt(std::string_view text, std::string_view sep)
{
    // Only the first occurrence counts: "k=v=w" cut at "=" gives "k" and "v=w".
    const size_t at = text.find(sep);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + sep.size())};
}

} // namespace

void split_key_value(const std::string& text, const std::string& sep, std::string& key,
                     std::string& value)
{
    // Both views point into text, so key must be a different string: v is still read after key has
    // been written.
    const auto [k, v] = cutAt(text, sep);
    key = k;
    value = v;
}

void parse_key_values(const std::string& text, const std::string& sep, const std::string& kvsep,
                      std::map<std::string, std::string>& out)
{
    forEachField(text, sep, LastField::UnlessEmpty, [&](std::string_view f) {
        const auto [k, v] = cutAt(f, kvsep);
        out[std::string(k)] = v;
    });
}

void parse_key_value_list(const std::string& text, const std::string& sep,
                          const std::string& kvsep,
                          std::vector<std::pair<std::string, std::string>>& out)
{
    forEachField(text, sep, LastField::UnlessEmpty, [&](std::string_view f) {
        const auto [k, v] = cutAt(f, kvsep);
        out.emplace_back(k, v);
    });
}

void parseKeyValueList(const std::string& text, std::map<std::string, std::string>& map, char sep,
                       char kv)
{
    forEachField(text, std::string_view(&sep, 1), LastField::UnlessEmpty, [&](std::string_view f) {
        const auto [k, v] = cutAt(f, std::string_view(&kv, 1));
        // emplace leaves an existing entry alone, so "a=1;a=2" keeps 1, where the assignment in
        // parse_key_values would keep 2.
        map.emplace(k, v);
    });
}

size_t byteOrderMarkLength(std::string_view text)
{
    return text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    // Comparing against fixed ranges keeps the result independent of the locale and leaves the
    // bytes of multi-byte UTF-8 characters untouched.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string escapeLineBreaks(std::string_view text, bool tabs)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t' && tabs)
            out += "\\t";
        else
            out += c;
    }
    return out;
}

std::string toUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, BIO_new(BIO_s_mem()));
    // BIO_push returns its first argument, so chain is the Base64 filter itself, which is where
    // this flag has to be set.
    if (noLineBreaks)
        BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    const char* in = static_cast<const char*>(bytes);
    while (length > 0) {
        // BIO_write takes its length as an int, so a larger input goes in by pieces; the filter
        // carries an incomplete group over to the next one.
        int piece = static_cast<int>(std::min<size_t>(length, INT_MAX / 2));
        int w = BIO_write(chain, in, piece);
        if (w <= 0)
            break;
        in += w;
        length -= w;
    }
    (void)BIO_flush(chain);
    // The flush has pushed out the last short group with its padding. The memory BIO still owns
    // the buffer found here, so the text is copied before the chain is freed.
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(chain, &mem);
    std::string out = mem ? std::string(mem->data, mem->length) : std::string();
    BIO_free_all(chain);
    return out;
}

namespace {

// base64Encode's own layout: the standard alphabet in lines of 64
// characters, each ended by a newline, the last one shorter, with '='
// padding at the end. Decoded by table into out, at a small fraction of the
// general decoder's cost: the number of bytes, or 0 for any other layout
// (left to the general decoder).
int decodeEncodedLayout(const char* text, size_t size, uint8_t* out)
{
    // '=' has no value here either, so padding is accepted only where the code below looks for it,
    // at the end of the last line.
    static constexpr std::array<int8_t, 256> kValue = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return v;
    }();
    // Each character's six bits in place for its position in a group of
    // four; a character outside the alphabet sets the top bit instead.
    constexpr uint32_t kBad = 0x80000000u;
    // The shifts are 18, 12, 6 and 0, so OR-ing four entries gives 24 bits: "TWFu" has the values
    // 19, 22, 5 and 46 and becomes 0x4D616E, the bytes of "Man". Bit 31 stays free for kBad.
    static constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = [] {
        std::array<std::array<uint32_t, 256>, 4> t{};
        for (int j = 0; j < 4; j++)
            for (int c = 0; c < 256; c++)
                t[j][c] = kValue[c] < 0 ? kBad : static_cast<uint32_t>(kValue[c]) << (18 - 6 * j);
        return t;
    }();
    constexpr size_t kLine = 64;
    uint8_t* const first = out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + size;
    while (p != end) {
        const unsigned char* nl = static_cast<const unsigned char*>(std::memchr(p, '\n', end - p));
        if (!nl)
            return 0;
        const size_t length = static_cast<size_t>(nl - p);
        const bool last = nl + 1 == end;
        // Only the last line may be shorter than 64. Refusing an empty line here also keeps the
        // padding test from reading before the line's start.
        if (length == 0 || length % 4 != 0 || length > kLine || (length < kLine && !last))
            return 0;
        size_t padding = 0;
        if (last)
            padding = p[length - 1] == '=' ? (p[length - 2] == '=' ? 2 : 1) : 0;
        // Decodes the padded last group from its 2 or 3 real characters. "TQ==" gives 0x4D0000:
        // three bytes are written, but out moves on by one only. The extra bytes still fit, as the
        // group's four characters have room in out.
        auto quad = [&](const unsigned char* q, size_t valid) {
            int v[4] = {0, 0, 0, 0};
            for (size_t j = 0; j < valid; j++)
                v[j] = kValue[q[j]];
            if ((v[0] | v[1] | v[2] | v[3]) < 0)
                return false;
            const uint32_t word = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
            out[0] = static_cast<uint8_t>(word >> 16);
            out[1] = static_cast<uint8_t>(word >> 8);
            out[2] = static_cast<uint8_t>(word);
            out += valid - 1;
            return true;
        };
        const size_t whole = padding > 0 ? length - 4 : length;
        // Collects the bad marks of a whole line, so that one test after the loop replaces a
        // branch for each group.
        uint32_t bad = 0;
        for (size_t i = 0; i < whole; i += 4) {
            const uint32_t word = kPlaced[0][p[i]] | kPlaced[1][p[i + 1]] | kPlaced[2][p[i + 2]] | kPlaced[3][p[i + 3]];
            bad |= word;
            out[0] = static_cast<uint8_t>(word >> 16);
            out[1] = static_cast<uint8_t>(word >> 8);
            out[2] = static_cast<uint8_t>(word);
            out += 3;
        }
        if (bad & kBad)
            return 0;
        if (padding > 0 && !quad(p + whole, 4 - padding))
            return 0;
        p = nl + 1;
    }
    return static_cast<int>(out - first);
}

} // namespace

int base64Decode(const std::string& text, std::vector<uint8_t>& bytes)
{
    // Decoded data is shorter than its text, so this is always room enough. Callers must go by the
    // returned count, not by bytes.size(): "TWFu\n" leaves 5 elements, of which 3 are data.
    bytes.resize(text.size());
    return base64Decode(text.data(), text.size(), bytes.data());
}

int base64Decode(const char* text, size_t length, uint8_t* out)
{
    if (length == 0 || length > INT_MAX)
        return 0;
    // A text in the expected layout yields at least one byte, so 0 can only mean another layout.
    // The general decoder then starts again at the beginning of out.
    if (const int n = decodeEncodedLayout(text, length, out); n > 0)
        return n;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, BIO_new_mem_buf(text, static_cast<int>(length)));
    // By default the filter expects lines ended by newlines; a text without any must be announced
    // as a single run.
    if (!std::memchr(text, '\n', length))
        BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    int total = 0;
    int r = 0;
    while (total < static_cast<int>(length)) {
        r = BIO_read(chain, out + total, static_cast<int>(length) - total);
        if (r <= 0)
            break;
        total += r;
    }
    BIO_free_all(chain);
    // A read of 0 is the normal end and gives the total; a negative one is returned in its place,
    // even after some bytes were decoded.
    return r < 0 ? r : total;
}
