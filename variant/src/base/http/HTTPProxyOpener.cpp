/*
 * Picks a route from the environment and opens connections through an HTTP CONNECT proxy or a
 * SOCKS5 proxy. Both proxy openers take the same path: go direct for exempt hosts, turn the port
 * into a number, try the pool, then negotiate a tunnel and start TLS inside it for https. Tunnels
 * are looked up in the pool by target, not by proxy, so a reused one needs no new negotiation. The
 * HTTP variant also holds an authentication object, installed when a proxy first asks for it and
 * used for the tunnels that follow.
 */
#include "base/http/HTTPProxyOpener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/http/HTTPAuth.h"
#include "base/text.h"

namespace {

void failOpen(HTTPResponse& response, std::string body)
{
    response.status = 400;
    response.reason = "Failed to open connection";
    response.body = std::move(body);
}

// The target port as a number: decimal, else a TCP service name.
bool resolvePort(const std::string& text, int& port, HTTPResponse& response)
{
    char* end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    // "8443" is taken as it is. "https" stops strtol at its first letter, so it goes to the
    // services lookup below, which normally gives 443. A number above 65535 goes there too and
    // usually ends as an unknown port.
    if (!text.empty() && *end == '\0' && n >= 0 && n <= 65535) {
        port = static_cast<int>(n);
        return true;
    }
    struct servent entry;
    struct servent* found = nullptr;
    char buf[1024];
    // The reentrant call keeps its result in buf, so threads do not overwrite each other's. It may
    // return 0 without a match, hence the test of found.
    if (getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
        port = ntohs(static_cast<uint16_t>(found->s_port));
        return true;
    }
    failOpen(response, "Unknown port " + text + "\n");
    return false;
}

std::string routeText(const char* scheme, const std::string& host, const std::string& port,
                      const std::string& user, const std::string& password)
{
    std::string text = scheme;
    if (!user.empty() || !password.empty())
        text += user + ":" + (password.empty() ? "" : "***") + "@";
    text += host;
    if (!port.empty())
        text += ":" + port;
    return text;
}

// Swaps the buffer on top of a tunnel for TLS under a new buffer.
BIO* tlsInsideTunnel(HTTPOpener& opener, BIO* connection, const std::string& host)
{
    // BIO_pop unlinks the buffer and returns the layers below it, so freeing the buffer leaves the
    // socket open. Bytes held in the buffer are lost, so the proxy's reply must be read to its end
    // first; the target sends nothing early because the client speaks first in TLS.
    BIO* tunnel = BIO_pop(connection);
    BIO_free(connection);
    // On failure startTls has already freed the tunnel.
    BIO* tls = opener.startTls(tunnel, host);
    if (!tls)
        return nullptr;
    return BIO_push(BIO_new(BIO_f_buffer()), tls);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The listed characters are the separators of HTTP header syntax, so a token ends at the first
// blank, comma or equals sign.
bool isTokenChar(char c) { return !strchr("\"(),/:;<=>?@[\\]{} \t", c) && c != '\0'; }

}  // namespace

ProxySetting parseProxyValue(const std::string& value)
{
    ProxySetting p;
    std::string rest;
    size_t sep = value.find("://");
    if (sep != std::string::npos) {
        p.scheme = value.substr(0, sep);
        rest = value.substr(sep + 3);
    } else {
        p.scheme = "http";
        rest = value;
    }
    // The path is cut off first so that an '@' or ':' inside it is not taken for part of the
    // address.
    size_t slash = rest.find('/');
    if (slash != std::string::npos)
        rest.resize(slash);
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        std::string info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = info.find(':');
        if (colon != std::string::npos) {
            p.user = info.substr(0, colon);
            p.password = info.substr(colon + 1);
        } else {
            p.user = info;
        }
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        p.host = rest.substr(0, colon);
        p.port = rest.substr(colon + 1);
    } else {
        p.host = rest;
        // The scheme name stands in as a service name: plain "gate" gives host gate and port
        // "http", which the address lookup turns into a number.
        p.port = p.scheme;
    }
    return p;
}

HTTPOpener* makeOpenerFromEnvironment()
{
    const char* value = getenv("http_proxy");
    if (!value)
        value = getenv("HTTP_PROXY");
    // An empty value names no proxy rather than one without a host.
    if (!value || !*value)
        return new HTTPOpener();
    ProxySetting p = parseProxyValue(value);
    if (p.scheme == "http")
        return new HTTPProxyOpener(p.host, p.port, p.user, p.password);
    if (p.scheme == "socks" || p.scheme == "socks5")
        return new SOCKS5Opener(p.host, p.port, p.user, p.password);
    // Any other scheme selects direct connections.
    return new HTTPOpener();
}

bool bypassProxy(const std::string& host, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        if (entry == "*")
            return true;
        if (entry.size() <= host.size() &&
            strcasecmp(host.c_str() + (host.size() - entry.size()), entry.c_str()) == 0)
            return true;
    }
    return false;
}

// Walks the header value once with a single cursor, pos, which the helpers below move forward. On
// false the vector may already hold some challenges, so the caller should ignore it.
bool parseChallenges(const std::string& text, std::vector<AuthChallenge>& challenges)
{
    challenges.clear();
    size_t pos = 0;
    const size_t end = text.size();
    auto skipBlanks = [&] {
        while (pos < end && isBlank(text[pos]))
            ++pos;
    };
    auto token = [&](std::string& out) {
        size_t start = pos;
        while (pos < end && isTokenChar(text[pos]))
            ++pos;
        size_t n = pos - start;
        // An empty token is an error, which also stops the loops below from spinning without
        // moving pos.
        if (n == 0 || n > 1023)
            return false;
        out = text.substr(start, n);
        return true;
    };
    auto quoted = [&](std::string& out) {
        out.clear();
        ++pos;  // opening quote
        while (pos < end && text[pos] != '"') {
            // A backslash is dropped and the character after it is kept, even a quote; a backslash
            // at the very end is an error.
            if (text[pos] == '\\' && ++pos >= end)
                return false;
            out += text[pos++];
            if (out.size() > 1022)
                return false;
        }
        if (pos >= end)
            return false;
        ++pos;  // closing quote
        return true;
    };

    skipBlanks();
    while (pos < end) {
        AuthChallenge challenge;
        if (!token(challenge.scheme))
            return false;
        challenge.scheme = toLower(challenge.scheme);
        if (pos < end && isBlank(text[pos])) {
            skipBlanks();
            while (pos < end) {
                size_t nameStart = pos;
                std::string name;
                if (!token(name))
                    return false;
                skipBlanks();
                if (pos >= end)
                    return false;  // a name with no value at the very end
                if (text[pos] != '=') {
                    // A comma separates both parameters and challenges, so only the next name
                    // shows which follows. In 'Digest realm="a", Basic realm="b"' the word Basic
                    // is followed by r, not '=', so pos goes back to its B and the outer loop
                    // reads it as a scheme.
                    pos = nameStart;  // the name begins the next challenge
                    break;
                }
                ++pos;
                skipBlanks();
                std::string value;
                if (pos < end && text[pos] == '"') {
                    if (!quoted(value))
                        return false;
                } else if (!token(value)) {
                    return false;
                }
                challenge.params.emplace(toLower(name), value);
                skipBlanks();
                if (pos >= end)
                    break;
                if (text[pos] != ',')
                    return false;
                ++pos;
                skipBlanks();
            }
        } else if (pos < end) {
            // A scheme without parameters ends directly at the comma, as Negotiate does in
            // 'Negotiate, Basic realm="x"'.
            if (text[pos] != ',')
                return false;
            ++pos;
            skipBlanks();
        }
        challenges.push_back(std::move(challenge));
    }
    return !challenges.empty();
}

// ------------------------------------------------------- HTTPProxyOpener

HTTPProxyOpener::HTTPProxyOpener(std::string host, std::string port, std::string user,
                                 std::string password)
    : host_(std::move(host)), port_(std::move(port)), user_(std::move(user)),
      password_(std::move(password))
{
}

HTTPProxyOpener::~HTTPProxyOpener() { delete auth_.load(); }

std::string HTTPProxyOpener::describe() const
{
    return routeText("http://", host_, port_, user_, password_);
}

void HTTPProxyOpener::installAuth(HTTPAuth* auth)
{
    // The swap is atomic because other threads may be opening tunnels. The old object is set aside
    // rather than deleted at once, since such a thread may have loaded the pointer and still be
    // signing with it.
    HTTPAuth* old = auth_.exchange(auth);
    if (old) {
        std::lock_guard<std::mutex> lock(retiredMutex_);
        retired_.emplace_back(old);
    }
}

BIO* HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (request.direct || bypassProxy(request.host))
        return openDirect(request, response);
    std::string targetHost, targetService;
    dialTarget(request, targetHost, targetService);
    int targetPort;
    // CONNECT names its target with a numeric port, so a service name such as "https" has to be
    // resolved first.
    if (!resolvePort(targetService, targetPort, response))
        return nullptr;
    if (BIO* pooled = takeIdle(connectionKey(request)))
        return pooled;  // already tunnelled, and under TLS for https

    HTTPRequest connect;
    connect.method = "CONNECT";
    // With scheme http, openDirect makes a plain connection to the proxy; TLS with the target
    // comes later, inside the tunnel.
    connect.scheme = "http";
    connect.host = host_;
    connect.port = port_;
    connect.user = user_;
    connect.password = password_;
    // For host h over https this is "h:443".
    connect.path = targetHost + ":" + std::to_string(targetPort);
    connect.headers["Host"] = targetHost;

    // Each pass returns except after Basic has just been installed. A further 407 then finds auth_
    // set and fails, so the loop cannot go round forever.
    for (;;) {
        BIO* connection = openDirect(connect, response);
        if (!connection)
            return nullptr;
        // Nothing is installed until a proxy answers 407, so credentials are sent only after it
        // has asked for them.
        if (HTTPAuth* auth = auth_.load())
            auth->sign(connect);
        response.status = 0;
        response.headers.clear();
        response.body.clear();
        if (!sendRequest(connection, connect) || !readResponse(connection, response, false)) {
            BIO_free_all(connection);
            return nullptr;
        }
        if (response.status == 407) {
            // The refused connection is dropped and the retry gets another one.
            BIO_free_all(connection);
            auto header = response.headers.find("proxy-authenticate");
            if (header == response.headers.end())
                return nullptr;
            std::vector<AuthChallenge> challenges;
            if (!parseChallenges(header->second, challenges)) {
                failOpen(response,
                         "Failed to parse authentiation challenge: " + header->second + "\n");
                return nullptr;
            }
            // An installed object counts as credentials already tried, so another 407 is final.
            if (auth_.load()) {
                failOpen(response, "Proxy authentiation failed\n");
                return nullptr;
            }
            response.body.clear();
            bool basic = false;
            for (const AuthChallenge& c : challenges) {
                // Basic is the only scheme answered here. Notes on schemes listed before it are
                // cleared below once it is found.
                if (c.scheme == "basic") {
                    installAuth(new BasicAuth(true));
                    basic = true;
                    break;
                }
                response.body += "Unsupported authentication scheme: " + c.scheme;
            }
            if (!basic)
                return nullptr;  // the 407 stays, with the schemes we cannot answer
            response.headers.clear();
            response.body.clear();
            continue;
        }
        if (response.status != 200) {
            BIO_free_all(connection);
            return nullptr;  // the proxy's refusal stays in the response
        }
        // The proxy's headers and body must not be mistaken for the target's answer.
        response.headers.clear();
        response.body.clear();
        if (request.scheme == "https")
            return tlsInsideTunnel(*this, connection, request.host);
        // Plain http requests use the CONNECT tunnel as well, so the caller sends the same request
        // text as on a direct connection.
        return connection;
    }
}

// ---------------------------------------------------------- SOCKS5Opener

SOCKS5Opener::SOCKS5Opener(std::string host, std::string port, std::string user,
                           std::string password)
    : host_(std::move(host)), port_(std::move(port)), user_(std::move(user)),
      password_(std::move(password))
{
}

std::string SOCKS5Opener::describe() const
{
    return routeText("socks5://", host_, port_, user_, password_);
}

namespace {

// Indexed by the reply code less one: code 5 is entry 4, "Connection refused".
const char* const kSocksReplies[] = {
    "General SOCKS server failure", "Connection not allowed by ruleset",
    "Network unreachable",          "Host unreachable",
    "Connection refused",           "TTL expired",
    "Command not supported",        "Address type not supported",
};

// The chain has a buffer on top, so without the flush the message could stay there while the next
// read waits for a reply.
bool writeFlush(BIO* connection, const std::string& bytes)
{
    return BIO_write(connection, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size()) &&
           BIO_flush(connection) > 0;
}

bool readBytes(BIO* connection, unsigned char* out, int n)
{
    // One BIO_read may deliver only part of the bytes, so reading goes on until n is used up.
    while (n > 0) {
        int got = BIO_read(connection, out, n);
        if (got <= 0)
            return false;
        out += got;
        n -= got;
    }
    return true;
}

// Negotiates the tunnel. 1 done; 0 refused with a message; -1 the
// connection failed outright.
int socksHandshake(BIO* c, const std::string& user, const std::string& password,
                   const std::string& host, int port, std::string& message)
{
    char text[64];
    unsigned char reply[4];
    // The greeting holds the version, the number of methods and the methods: 0 for none, 2 for
    // user and password, offered only when there is a user. The explicit lengths are needed
    // because the literals contain zero bytes.
    std::string msg =
        user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    if (!writeFlush(c, msg) || !readBytes(c, reply, 2))
        return -1;
    if (reply[0] != 5) {
        snprintf(text, sizeof text, "Unknown SOCKS version %d\n", reply[0]);
        message = text;
        return 0;
    }
    // The login exchange has its own version number, 1. User "bob" is sent as 1, 3, "bob", then
    // the password's length and the password. The caller has checked that each length fits in one
    // byte.
    if (reply[1] == 2) {
        msg.assign(1, '\x01');
        msg += static_cast<char>(user.size());
        msg += user;
        msg += static_cast<char>(password.size());
        msg += password;
        if (!writeFlush(c, msg) || !readBytes(c, reply, 2))
            return -1;
        if (reply[0] != 1) {
            snprintf(text, sizeof text, "Unknown basic auth version %d\n", reply[0]);
            message = text;
            return 0;
        }
        if (reply[1] != 0) {
            message = "Basic auth failed\n";
            return 0;
        }
    } else if (reply[1] != 0) {
        message = "Auth methods not supported\n";
        return 0;
    }

    // Version 5, command 1 for connect and a reserved zero; the address type, address and port
    // follow.
    msg.assign("\x05\x01\x00", 3);
    unsigned char addr[16];
    // Literal addresses go as 4 or 16 raw bytes. Any other host is sent as a name with its length,
    // so the proxy does the lookup and no local DNS is used.
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
        msg += '\x01';
        msg.append(reinterpret_cast<char*>(addr), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
        msg += '\x04';
        msg.append(reinterpret_cast<char*>(addr), 16);
    } else {
        msg += '\x03';
        msg += static_cast<char>(host.size());
        msg += host;
    }
    // The high byte goes first: port 443 is sent as 1 and 187, since 256 + 187 = 443.
    msg += static_cast<char>((port >> 8) & 0xff);
    msg += static_cast<char>(port & 0xff);
    if (!writeFlush(c, msg) || !readBytes(c, reply, 4))
        return -1;
    if (reply[0] != 5) {
        snprintf(text, sizeof text, "Unknown SOCKS version %d\n", reply[0]);
        message = text;
        return 0;
    }
    if (reply[1] != 0) {
        // The code is not zero here, so codes 1 to 8 map to entries 0 to 7 of the table.
        message = reply[1] <= 8 ? std::string(kSocksReplies[reply[1] - 1]) + "\n"
                                : std::string("SOCKS protocol error\n");
        return 0;
    }
    if (reply[2] != 0) {
        message = "SOCKS protocol error\n";
        return 0;
    }
    unsigned char bound[258];
    // The bound address is not used but must be read, or its bytes would look like the start of
    // the target's data. With the two port bytes it takes 4 + 2 = 6, 16 + 2 = 18, or the name
    // length + 2, at most 257, which fits in bound.
    int skip = 0;
    if (reply[3] == 1) {
        skip = 6;
    } else if (reply[3] == 4) {
        skip = 18;
    } else if (reply[3] == 3) {
        if (!readBytes(c, bound, 1))
            return -1;
        skip = bound[0] + 2;
    }
    if (skip > 0 && !readBytes(c, bound, skip))
        return -1;
    return 1;
}

}  // namespace

BIO* SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (request.direct || bypassProxy(request.host))
        return openDirect(request, response);
    std::string targetHost, targetService;
    dialTarget(request, targetHost, targetService);
    int targetPort;
    if (!resolvePort(targetService, targetPort, response))
        return nullptr;
    if (BIO* pooled = takeIdle(connectionKey(request)))
        return pooled;
    // Each field has a one-byte length in the protocol.
    if (user_.size() > 255 || password_.size() > 255 || targetHost.size() > 255) {
        failOpen(response, "SOCKS5 user, password or host name longer than 255 bytes\n");
        return nullptr;
    }
    // This dials the proxy; the target's name appears only inside the handshake.
    BIO* socket = connectTcp(host_, port_, response);
    if (!socket)
        return nullptr;
    BIO* connection = BIO_push(BIO_new(BIO_f_buffer()), socket);
    std::string message;
    int r = socksHandshake(connection, user_, password_, targetHost, targetPort, message);
    if (r <= 0) {
        // Freeing the chain also closes the socket. A result of 0 comes with a message for the
        // response, while -1 means the connection broke and has none.
        BIO_free_all(connection);
        if (r == 0)
            failOpen(response, message);
        return nullptr;
    }
    // The certificate is checked against the requested host, not the proxy or the connectTo
    // address.
    if (request.scheme == "https")
        return tlsInsideTunnel(*this, connection, request.host);
    return connection;
}
