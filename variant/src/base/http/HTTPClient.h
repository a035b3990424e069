#ifndef VARIANT_BASE_HTTP_HTTPCLIENT_H
#define VARIANT_BASE_HTTP_HTTPCLIENT_H

#include <openssl/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/HTTPRequest.h"

class HTTPAuth;

// Opens the connection (an OpenSSL BIO chain: buffer, TLS for https, socket)
// for one exchange and pools finished keep-alive connections per target.
// The base connects directly.
//
// TLS verifies the server's certificate and name (SNI sent) against the
// system CA store, or against the file named by VARIANT_CA_FILE, read at the
// first TLS handshake.
class HTTPOpener {
public:
    HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;
    virtual ~HTTPOpener();

    // A connection ready for the request text, or null with the reason in
    // the response (status 400, or a proxy's own refusal; no status after a
    // failed TLS handshake, whose reason is in OpenSSL's error queue).
    virtual BIO* open(const HTTPRequest& request, HTTPResponse& response);
    // Names the route: "DIRECT" or the proxy, credentials redacted.
    virtual std::string describe() const;

    // Pools or frees a connection after a complete exchange.
    void release(BIO* connection, const HTTPRequest& request, const HTTPResponse& response);
    // A pooled connection for the key that is idle and clean, or null.
    BIO* takeIdle(const std::string& key);
    // Runs a TLS handshake for host over connection; frees the whole chain
    // and returns null on failure.
    BIO* startTls(BIO* connection, const std::string& host);

    // host + ":" + (port, or the scheme when the port is empty).
    static std::string connectionKey(const HTTPRequest& request);

protected:
    // Pool, else connect (TLS for "https") and push a buffer on top.
    BIO* openDirect(const HTTPRequest& request, HTTPResponse& response);

private:
    SSL_CTX* context_ = nullptr; // made by the first TLS handshake
    std::once_flag tlsSetup_;
    bool verifyLoaded_ = false;
    std::mutex poolMutex_;
    std::multimap<std::string, BIO*> idle_;
};

// The address actually dialled for a request: connectTo, else host and port
// (the scheme when the port is empty).
void dialTarget(const HTTPRequest& request, std::string& host, std::string& service);

// A TCP connection (keep-alive on) wrapped in a socket BIO that closes it;
// null with status 400 and the reason in the response.
BIO* connectTcp(const std::string& host, const std::string& service, HTTPResponse& response);

// True when the socket has bytes or an end waiting, or the chain holds
// unread bytes: such a connection is not clean for the next exchange.
bool connectionReadable(BIO* connection);

// The no_proxy (else NO_PROXY) entries, split at ',' and read once.
const std::vector<std::string>& noProxyList();

class HTTPClient {
public:
    // The opener that the proxy environment asks for.
    HTTPClient();
    // Takes ownership of opener.
    explicit HTTPClient(HTTPOpener* opener);
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;
    ~HTTPClient();

    HTTPOpener& opener() { return *opener_; }

private:
    HTTPOpener* opener_;
};

// The client shared by every remote file, built before main.
HTTPClient& processHTTPClient();

// One exchange over a connection from the client's opener.
bool performOnce(HTTPClient& client, HTTPRequest& request, HTTPResponse& response);
// Up to 5 attempts following redirects (301, 302, 303, 307) and waiting out
// 429. True when a response stands in the record, whatever its status.
bool performHttpRequest(HTTPClient& client, HTTPRequest& request, HTTPResponse& response,
                        HTTPAuth& auth);
// Milliseconds waited before repeating a request answered with 429.
int tooManyRequestsWaitMs();

#endif
