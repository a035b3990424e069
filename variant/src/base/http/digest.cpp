#include "base/http/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/Assert.h"
#include "base/text.h"

namespace {

std::string digest(const EVP_MD* md, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    VASSERT(ok == 1);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string mac(const char* digestName, const std::string& key, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    unsigned char* r = EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, key.data(),
                                 key.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), out, sizeof out, &n);
    VASSERT(r != nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

std::string sha256(const std::string& data) { return digest(EVP_sha256(), data); }

std::string sha256Lines(const std::vector<std::string>& lines) { return sha256(joined(lines)); }

std::string hmacSha256(const std::string& key, const std::string& data)
{
    return mac("SHA256", key, data);
}

std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines)
{
    return hmacSha256(key, joined(lines));
}

std::string md5(const std::string& data) { return digest(EVP_md5(), data); }

std::string hmacSha1Base64(const std::string& key, const std::string& data)
{
    std::string m = mac("SHA1", key, data);
    return base64Encode(m.data(), m.size(), true);
}

std::string hexLower(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}
