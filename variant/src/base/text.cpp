#include "base/text.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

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
    forEachField(text, sep, LastField::UnlessEmpty, [&](std::string_view f) {
        char* b = text + (f.data() - text);
        out.push_back(b);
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
        if (!out.empty())
            out += ch;
        out += s;
    }
    return out;
}

namespace {

std::pair<std::string_view, std::string_view> cutAt(std::string_view text, std::string_view sep)
{
    const size_t at = text.find(sep);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + sep.size())};
}

} // namespace

void split_key_value(const std::string& text, const std::string& sep, std::string& key,
                     std::string& value)
{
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
        map.emplace(k, v);
    });
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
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
    if (noLineBreaks)
        BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    const char* in = static_cast<const char*>(bytes);
    while (length > 0) {
        int piece = static_cast<int>(std::min<size_t>(length, INT_MAX / 2));
        int w = BIO_write(chain, in, piece);
        if (w <= 0)
            break;
        in += w;
        length -= w;
    }
    (void)BIO_flush(chain);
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
// The layout base64Encode writes; a text that ends before its last line
// (final false) holds whole 64-character lines only.
int decodeEncodedLayout(const char* text, size_t size, uint8_t* out, bool final = true)
{
    static constexpr std::array<int8_t, 256> kValue = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return v;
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
        const bool last = final && nl + 1 == end;
        if (length == 0 || length % 4 != 0 || length > kLine || (length < kLine && !last))
            return 0;
        size_t padding = 0;
        if (last)
            padding = p[length - 1] == '=' ? (p[length - 2] == '=' ? 2 : 1) : 0;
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
        for (size_t i = 0; i < whole; i += 4)
            if (!quad(p + i, 4))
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
    bytes.resize(text.size());
    return base64Decode(text.data(), text.size(), bytes.data());
}

int base64Decode(const char* text, size_t length, uint8_t* out)
{
    if (length == 0 || length > INT_MAX)
        return 0;
    if (const int n = decodeEncodedLayout(text, length, out); n > 0)
        return n;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, BIO_new_mem_buf(text, static_cast<int>(length)));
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
    return r < 0 ? r : total;
}

int base64Decode(const char* text, size_t length, uint8_t* out, unsigned threads)
{
    // A line of 64 characters and its newline decode to 48 bytes; a part
    // smaller than this is not worth a thread.
    constexpr size_t kLineChars = 65;
    constexpr size_t kLineBytes = 48;
    constexpr size_t kLeastPart = size_t(1) << 18;
    const size_t lines = length / kLineChars;
    const size_t parts = std::min<size_t>(std::max(threads, 1u), length / kLeastPart);
    if (parts < 2 || length > INT_MAX)
        return base64Decode(text, length, out);
    // Part i starts at a line start when the text has the encoder's layout;
    // else a part fails, and so does the whole text's layout check.
    std::vector<size_t> first(parts + 1);
    for (size_t i = 0; i < parts; i++)
        first[i] = lines * i / parts;
    std::vector<int> decoded(parts, 0);
    auto decodePart = [&](size_t i) {
        const size_t from = first[i] * kLineChars;
        const size_t to = i + 1 < parts ? first[i + 1] * kLineChars : length;
        decoded[i] = decodeEncodedLayout(text + from, to - from, out + first[i] * kLineBytes, i + 1 == parts);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    for (size_t i = 1; i < parts; i++) {
        try {
            helpers.emplace_back(decodePart, i);
        } catch (const std::system_error&) {
            decodePart(i);
        }
    }
    decodePart(0);
    for (std::thread& t : helpers)
        t.join();
    size_t total = 0;
    for (size_t i = 0; i < parts; i++) {
        const size_t whole = (i + 1 < parts ? first[i + 1] - first[i] : 0) * kLineBytes;
        if (decoded[i] <= 0 || (i + 1 < parts && static_cast<size_t>(decoded[i]) != whole))
            return base64Decode(text, length, out);
        total += static_cast<size_t>(decoded[i]);
    }
    return static_cast<int>(total);
}
