#include "base/http/HTTPRequest.h"

#include <openssl/bio.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/redact.h"
#include "base/text.h"

namespace {

// A response-head line: at most 1022 characters, plus room for "\r\n".
constexpr int kLineBuffer = 1022 + 4;

enum class LineResult { Ok, End, TooLong };

LineResult readLine(BIO* connection, std::string& line)
{
    char buf[kLineBuffer];
    int n = BIO_gets(connection, buf, sizeof buf);
    if (n <= 0)
        return LineResult::End;
    if (n == kLineBuffer - 1 && buf[n - 1] != '\n')
        return LineResult::TooLong;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        --n;
    line.assign(buf, n);
    return LineResult::Ok;
}

// Appends exactly n bytes to body; false when the connection ends first.
bool readExact(BIO* connection, int64_t n, std::string& body)
{
    // The length comes from the peer: grow as bytes arrive, not up front.
    constexpr int64_t kPiece = 1 << 16;
    body.reserve(body.size() + static_cast<size_t>(std::min<int64_t>(n, 8 << 20)));
    while (n > 0) {
        size_t at = body.size();
        int want = static_cast<int>(std::min(n, kPiece));
        body.resize(at + want);
        int got = BIO_read(connection, body.data() + at, want);
        if (got <= 0) {
            body.resize(at);
            return false;
        }
        body.resize(at + got);
        n -= got;
    }
    return true;
}

bool isSecretHeader(const std::string& name)
{
    static const char* const kSecret[] = {"authorization", "proxy-authorization",
                                          "x-amz-security-token", "x-oss-security-token"};
    for (const char* s : kSecret)
        if (strcasecmp(name.c_str(), s) == 0)
            return true;
    return false;
}

}  // namespace

bool HTTPRequest::setUrl(const std::string& url)
{
    parseUrl(url, scheme, host, port, user, password, path, query);
    method = "GET";
    return true;
}

void parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query)
{
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();

    std::string rest;
    size_t sep = url.find("://");
    if (sep != std::string::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    } else {
        rest = url;
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        std::string info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = info.find(':');
        if (colon != std::string::npos) {
            user = info.substr(0, colon);
            password = info.substr(colon + 1);
        } else {
            user = info;
        }
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        host = rest;
    }
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
}

bool sendRequest(BIO* connection, const HTTPRequest& request)
{
    std::string text;
    text.reserve(256 + request.body.size());
    text += request.method;
    text += ' ';
    text += request.path;
    if (!request.query.empty()) {
        text += '?';
        text += request.query;
    }
    text += " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    text += "\r\n";
    text += request.body;

    size_t done = 0;
    while (done < text.size()) {
        int piece = static_cast<int>(std::min<size_t>(text.size() - done, INT_MAX / 2));
        int put = BIO_write(connection, text.data() + done, piece);
        if (put != piece)
            return false;
        done += put;
    }
    return BIO_flush(connection) > 0;
}

bool readResponse(BIO* connection, HTTPResponse& response, bool isHead)
{
    std::string line;
    if (readLine(connection, line) != LineResult::Ok)
        return false;
    if (line.compare(0, 5, "HTTP/") != 0)
        return false;
    size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return false;
    std::string version = line.substr(5, blank - 5);
    if (version == "1.1")
        response.version = 11;
    else if (version == "1.0")
        response.version = 10;
    else if (version == "0.9")
        response.version = 9;
    else
        return false;
    size_t second = line.find(' ', blank + 1);
    if (second == std::string::npos)
        return false;
    response.status = atoi(line.substr(blank + 1, second - blank - 1).c_str());
    response.reason = line.substr(second + 1);

    std::string last;  // name of the previous header, for continuation lines
    for (;;) {
        LineResult r = readLine(connection, line);
        if (r == LineResult::TooLong)
            return false;
        if (r == LineResult::End || line.empty())
            break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (last.empty())
                return false;
            response.headers[last] += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        std::string name = toLower(line.substr(0, colon));
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
            ++v;
        std::string value = line.substr(v);
        auto it = response.headers.find(name);
        if (it != response.headers.end()) {
            it->second += ',';
            it->second += value;
        } else {
            response.headers.emplace(name, value);
        }
        last = name;
    }
    if (isHead)
        return true;

    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        // A length that is no number would pass for an empty body.
        const char* text = length->second.c_str();
        char* end = nullptr;
        long long n = strtoll(text, &end, 10);
        if (end == text || n < 0)
            return false;
        if (n > 0 && !readExact(connection, n, response.body))
            return false;
    }
    auto coding = response.headers.find("transfer-encoding");
    if (coding != response.headers.end() && coding->second == "chunked") {
        // Only the zero-size chunk ends the body: a connection that ends
        // before it, or a size line without a size, has lost data.
        for (;;) {
            if (readLine(connection, line) != LineResult::Ok)
                return false;
            char* end = nullptr;
            long long size = strtoll(line.c_str(), &end, 16);
            if (end == line.c_str() || size < 0)
                return false;
            if (size > 0 && !readExact(connection, size, response.body))
                return false;
            // The line ending after the data, or after the last chunk the
            // empty line that ends the message (trailers stay unread).
            if (readLine(connection, line) != LineResult::Ok)
                return false;
            if (size == 0)
                break;
        }
    }
    return true;
}

void dumpExchange(const HTTPRequest& request, const HTTPResponse& response)
{
    fprintf(stderr, "Request %s\n", request.method.c_str());
    fprintf(stderr, "HOST: %s\n", request.host.c_str());
    fprintf(stderr, "PATH: %s\n", request.path.c_str());
    for (const auto& [name, value] : request.headers)
        fprintf(stderr, "%s: %s\n", name.c_str(),
                isSecretHeader(name) ? "<redacted>" : value.c_str());
    fprintf(stderr, "Response %d %s\n", response.status, response.reason.c_str());
    for (const auto& [name, value] : response.headers)
        fprintf(stderr, "%s: %s\n", name.c_str(),
                strcasecmp(name.c_str(), "location") == 0 ? redactRequestTarget(value).c_str() : value.c_str());
    fprintf(stderr, "\n%s", response.body.c_str());
}
