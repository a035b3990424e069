#ifndef VARIANT_BASE_HTTP_HTTPPROXYOPENER_H
#define VARIANT_BASE_HTTP_HTTPPROXYOPENER_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/HTTPClient.h"

// A proxy named by http_proxy (else HTTP_PROXY): [scheme://][user[:password]@]host[:port][/...].
// Without a scheme it is "http"; without a port the scheme names the service.
struct ProxySetting {
    std::string scheme, host, port, user, password;
};
ProxySetting parseProxyValue(const std::string& value);

// The opener the proxy environment asks for: an HTTPProxyOpener for "http",
// a SOCKS5Opener for "socks"/"socks5", else (also unset or empty) direct.
HTTPOpener* makeOpenerFromEnvironment();

// True when host is excluded from proxying: an entry "*", or an entry that
// equals the end of host ignoring case (no dot boundary; "" matches all).
bool bypassProxy(const std::string& host, const std::vector<std::string>& entries);
inline bool bypassProxy(const std::string& host) { return bypassProxy(host, noProxyList()); }

// One challenge of a Proxy-Authenticate value; names lower-cased.
struct AuthChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};
// False on a malformed value or one without any challenge.
bool parseChallenges(const std::string& text, std::vector<AuthChallenge>& challenges);

// Tunnels through an HTTP proxy with CONNECT, answering its first Basic
// challenge; from then on every CONNECT carries the credentials.
class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(std::string host, std::string port, std::string user, std::string password);
    ~HTTPProxyOpener() override;

    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    void installAuth(HTTPAuth* auth);

    std::string host_, port_, user_, password_;
    std::atomic<HTTPAuth*> auth_{nullptr};
    // Authenticators replaced by a racing thread may still be in use: they
    // live until the opener goes.
    std::mutex retiredMutex_;
    std::vector<std::unique_ptr<HTTPAuth>> retired_;
};

// Tunnels through a SOCKS5 proxy, with user/password authentication when a
// user is given.
class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(std::string host, std::string port, std::string user, std::string password);

    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    std::string host_, port_, user_, password_;
};

#endif
