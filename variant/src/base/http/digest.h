#ifndef VARIANT_BASE_HTTP_DIGEST_H
#define VARIANT_BASE_HTTP_DIGEST_H

#include <string>
#include <vector>

// Digests and MACs of request signing; results are raw bytes unless named
// otherwise.
std::string sha256(const std::string& data);
// Of the lines joined by "\n".
std::string sha256Lines(const std::vector<std::string>& lines);
std::string hmacSha256(const std::string& key, const std::string& data);
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines);
std::string md5(const std::string& data);
// Base64 (one line) of the HMAC-SHA1 of data under key.
std::string hmacSha1Base64(const std::string& key, const std::string& data);
// Two lower-case hexadecimal digits per byte.
std::string hexLower(const std::string& bytes);

#endif
