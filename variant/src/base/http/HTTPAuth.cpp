/*
 * Gives the request loop its hooks: a signer that adds nothing, the rewriting of a request after a
 * redirect, and the Basic credentials header. The default redirect passes the location header to
 * applyLocation, which edits a copy and replaces the caller's request only once the target is
 * accepted. One stateless default object serves the requests that need no signing.
 */
#include "base/http/HTTPAuth.h"

#include "base/http/HTTPRequest.h"
#include "base/text.h"

HTTPAuth::~HTTPAuth() = default;

void HTTPAuth::sign(HTTPRequest&) {}

bool HTTPAuth::redirect(HTTPRequest& request, const HTTPResponse& response)
{
    // Without a location header the request stays unchanged and the answer is still true, so the
    // loop sends it again.
    auto it = response.headers.find("location");
    if (it == response.headers.end())
        return true;
    return applyLocation(request, it->second);
}

HTTPAuth& defaultHTTPAuth()
{
    static HTTPAuth instance;
    return instance;
}

bool applyLocation(HTTPRequest& request, const std::string& location)
{
    HTTPRequest next = request;
    std::string target;
    size_t sep = location.find("://");
    if (sep != std::string::npos) {
        next.scheme = location.substr(0, sep);
        // Never step down from TLS: the request may carry credentials.
        if (request.scheme == "https" && next.scheme != "https")
            return false;
        std::string rest = location.substr(sep + 3);
        size_t colon = rest.find(':');
        size_t slash = rest.find('/');
        if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
            next.host = rest.substr(0, colon);
            next.port = rest.substr(colon + 1, slash == std::string::npos ? std::string::npos
                                                                          : slash - colon - 1);
        } else {
            next.host = rest.substr(0, slash);
            next.port.clear();
        }
        // An authority alone names the root.
        target = slash == std::string::npos ? "/" : rest.substr(slash);
    } else if (!location.empty() && location[0] == '/') {
        target = location;
    } else {
        // Relative to the directory of the current path.
        size_t dir = request.path.rfind('/');
        // Path "/a/b" with location "c" gives "/a/c".
        target = (dir == std::string::npos ? std::string("/") : request.path.substr(0, dir + 1)) +
                 location;
    }
    size_t q = target.find('?');
    if (q != std::string::npos) {
        next.query = target.substr(q + 1);
        target.resize(q);
    } else {
        next.query.clear();
    }
    next.path = target;
    request = std::move(next);
    return true;
}

void BasicAuth::sign(HTTPRequest& request)
{
    const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
    // A header set earlier wins, so signing a repeated attempt changes nothing.
    if (request.headers.count(name))
        return;
    std::string pair = request.user + ":" + request.password;
    request.headers[name] = "Basic " + base64Encode(pair.data(), pair.size(), true);
}
