#include "base/http/text_util.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

std::vector<std::string> splitString(const std::string& text, char ch)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(ch, start);
        if (end == std::string::npos) {
            out.emplace_back(text, start);
            return out;
        }
        out.emplace_back(text, start, end - start);
        start = end + 1;
    }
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

void parseKeyValueList(const std::string& text, std::map<std::string, std::string>& map, char sep,
                       char kv)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos)
            end = text.size();
        size_t split = std::find(text.begin() + start, text.begin() + end, kv) - text.begin();
        if (split == end)
            map.emplace(text.substr(start, end - start), std::string());
        else
            map.emplace(text.substr(start, split - start), text.substr(split + 1, end - split - 1));
        start = end + 1;
    }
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

int base64Decode(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.resize(text.size());
    if (text.empty())
        return 0;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (text.find('\n') == std::string::npos)
        BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    int total = 0;
    int r = 0;
    while (total < static_cast<int>(bytes.size())) {
        r = BIO_read(chain, bytes.data() + total, static_cast<int>(bytes.size()) - total);
        if (r <= 0)
            break;
        total += r;
    }
    BIO_free_all(chain);
    return r < 0 ? r : total;
}
