/*
 * Masks secrets in URLs and copies all other text unchanged. Free text is scanned for URLs, each
 * is cut out and has its user part hidden, and the remainder goes through the query step; a target
 * without "://" goes straight to that step. Output grows by appending consecutive ranges to one
 * string, so each step has to start exactly where the previous one stopped.
 */
#include "base/redact.h"

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace {

bool isSchemeChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isSpace(char c)
{
    // The cast matters because a negative char passed to isspace is undefined behaviour.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Query keys that carry a secret in signed URLs (S3/OSS/GCS presigned URLs,
// Azure SAS tokens, OAuth tokens).
bool isSecretKey(const std::string& key)
{
    const std::string k = toLower(key);
    static const char* const parts[] = {"signature", "credential", "token", "accesskeyid",
                                        "secret", "password"};
    for (const char* p : parts)
        if (k.find(p) != std::string::npos)
            return true;
    // Matched whole, since as a substring it would also hit keys such as "design".
    return k == "sig";
}

// Appends url[from, end) to out with the values of the secret parameters of
// its query (which starts at the '?' at query, npos for none) redacted.
void appendRedactedQuery(const std::string& url, size_t from, size_t query, std::string& out)
{
    if (query == std::string::npos) {
        out.append(url, from, std::string::npos);
        return;
    }
    out.append(url, from, query + 1 - from);
    size_t fragment = url.find('#', query);
    if (fragment == std::string::npos)
        fragment = url.size();
    size_t p = query + 1;
    // p can equal fragment when the query is empty or ends in '&'; that pass appends nothing, then
    // p moves beyond fragment and the loop ends.
    while (p <= fragment) {
        size_t amp = url.find('&', p);
        if (amp == std::string::npos || amp > fragment)
            amp = fragment;
        const std::string param = url.substr(p, amp - p);
        const size_t eq = param.find('=');
        // The key and '=' stay readable: "sig=ab&x=1" becomes "sig=***&x=1".
        if (eq != std::string::npos && isSecretKey(param.substr(0, eq)))
            out += param.substr(0, eq + 1) + "***";
        else
            out += param;
        if (amp < fragment)
            out += '&';
        p = amp + 1;
    }
    out.append(url, fragment, std::string::npos);
}

// Redacts one URL text [p, end) (no blanks inside) into out.
void redactUrl(const std::string& url, std::string& out)
{
    const size_t sep = url.find("://");
    size_t auth = sep + 3;
    size_t authEnd = url.find_first_of("/?#", auth);
    if (authEnd == std::string::npos)
        authEnd = url.size();
    // Takes the last '@' before the path, query or fragment, so a password containing '@' is
    // hidden whole.
    const size_t at = url.rfind('@', authEnd - 1);
    out.append(url, 0, auth);
    if (at != std::string::npos && at >= auth && at < authEnd) {
        out += "***";
        // Copying resumes at the '@' itself, so "u:p@host" becomes "***@host".
        auth = at;
    }
    appendRedactedQuery(url, auth, url.find('?', authEnd), out);
}

} // namespace

std::string redactCredentials(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        size_t begin = pos;
        // The bound at done keeps the scheme from reaching back into text already written.
        while (begin > done && isSchemeChar(text[begin - 1]))
            --begin;
        if (begin == pos) { // no scheme before "://"
            // done stays put, so the skipped characters are copied with the next range.
            pos += 3;
            continue;
        }
        size_t end = pos + 3;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        out.append(text, done, begin - done);
        redactUrl(text.substr(begin, end - begin), out);
        done = pos = end;
    }
    out.append(text, done, std::string::npos);
    return out;
}

std::string redactRequestTarget(const std::string& target)
{
    if (target.find("://") != std::string::npos)
        return redactCredentials(target);
    std::string out;
    out.reserve(target.size());
    appendRedactedQuery(target, 0, target.find('?'), out);
    return out;
}
