#ifndef VARIANT_BASE_HTTP_HTTPAUTH_H
#define VARIANT_BASE_HTTP_HTTPAUTH_H

#include <string>

struct HTTPRequest;
struct HTTPResponse;

// The request-signing hook of the request loop. The base signs nothing and
// follows redirects by the response's location.
class HTTPAuth {
public:
    virtual ~HTTPAuth();
    // Adds authentication before every attempt.
    virtual void sign(HTTPRequest& request);
    // Rewrites the request after a redirect status; false when the redirect
    // must not be followed (the request is then left as it was).
    virtual bool redirect(HTTPRequest& request, const HTTPResponse& response);
};

// The stateless default, shared by plain requests.
HTTPAuth& defaultHTTPAuth();

// Points the request at a location header value: scheme://host[:port]/path
// or a path. Refuses (false, request untouched) a step from https to
// anything else. The location's query replaces the request's.
bool applyLocation(HTTPRequest& request, const std::string& location);

// "Authorization: Basic ..." (or "Proxy-Authorization" for a proxy) from the
// request's user and password, unless the header is already there.
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy_(proxy) {}
    void sign(HTTPRequest& request) override;

private:
    bool proxy_;
};

#endif
