#ifndef VARIANT_BASE_HTTP_HTTPREQUEST_H
#define VARIANT_BASE_HTTP_HTTPREQUEST_H

#include <openssl/types.h>

#include <map>
#include <string>

// One HTTP/1.1 request. Headers are written in the map's order of names,
// spelled as the caller wrote them.
struct HTTPRequest {
    std::string method;
    std::string scheme;  // "http" or "https"
    std::string host;    // without port
    std::string port;    // number or service name; empty: the scheme names the service
    std::string user;
    std::string password;
    std::string path;   // from '/', without the query
    std::string query;  // without '?'
    // "host:port" dialled in place of host and port (a store gateway); the
    // connection key, the Host header and the TLS name stay those of host.
    std::string connectTo;
    bool direct = false;      // never through a proxy
    bool closeAfter = false;  // "Connection: close", never pooled
    std::map<std::string, std::string> headers;
    std::string body;

    // Splits the URL into the address fields and sets the method to "GET".
    bool setUrl(const std::string& url);
};

struct HTTPResponse {
    int version = 0;  // 11, 10 or 9
    int status = 0;   // 400 for local failures
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Clears all outputs, then splits scheme://user:password@host:port/path?query
// (every part optional; no percent-decoding, no bracketed IPv6).
void parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);

// Writes the request line, the headers and the body, then flushes.
bool sendRequest(BIO* connection, const HTTPRequest& request);
// Reads status line, headers and (unless isHead) a Content-Length or chunked
// body. False on malformed or short input; the response keeps what was read.
bool readResponse(BIO* connection, HTTPResponse& response, bool isHead);

// Prints a failed exchange on stderr, credentials redacted.
void dumpExchange(const HTTPRequest& request, const HTTPResponse& response);

#endif
