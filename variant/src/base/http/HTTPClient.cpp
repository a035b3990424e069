/*
 * Runs HTTP exchanges over pooled OpenSSL BIO chains and repeats them after redirects and 429
 * answers. performHttpRequest signs the request and hands it to performOnce, which gets a
 * connection from the client's opener, sends, reads and returns the connection through release.
 * The base opener looks in its pool before it dials, adds TLS for https and puts a buffer on top.
 * The pool is shared between threads under a mutex, and a connection leaves it for as long as an
 * exchange uses it.
 */
#include "base/http/HTTPClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/env_knobs.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPProxyOpener.h"
#include "base/text.h"

namespace {

// Once per process, before the first opener: the first one is built during
// static initialisation, so this is made on first use.
void processSetup()
{
    // The initialiser of a local static runs once even if several threads build openers together.
    // Reading the no_proxy list here fixes it for the rest of the run.
    static const bool done = [] {
        noProxyList();
        // A peer that closes mid-write must fail the write, not kill us.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

void failOpen(HTTPResponse& response, std::string body)
{
    response.status = 400;
    response.reason = "Failed to open connection";
    response.body = std::move(body);
}

bool isAddressLiteral(const std::string& host)
{
    // Sized for IPv6, the larger form, so either parse can write into it; only the yes or no is
    // used.
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

std::string openSslErrors()
{
    BIO* mem = BIO_new(BIO_s_mem());
    // Printing the queue also empties it. The text is copied before BIO_free because data points
    // into the BIO's own memory.
    ERR_print_errors(mem);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string text = n > 0 ? std::string(data, n) : std::string();
    BIO_free(mem);
    return text.empty() ? std::string("TLS handshake failed\n") : text;
}

}  // namespace

const std::vector<std::string>& noProxyList()
{
    static const std::vector<std::string> entries = [] {
        const char* value = getenv("no_proxy");
        // Only an unset no_proxy falls through to NO_PROXY; one that is set but empty still wins.
        if (!value)
            value = getenv("NO_PROXY");
        return value ? splitString(value, ',') : std::vector<std::string>();
    }();
    return entries;
}

// ------------------------------------------------------------ HTTPOpener

HTTPOpener::HTTPOpener() { processSetup(); }

HTTPOpener::~HTTPOpener()
{
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        for (auto& [key, connection] : idle_)
            BIO_free_all(connection);
        idle_.clear();
    }
    SSL_CTX_free(context_);
}

std::string HTTPOpener::connectionKey(const HTTPRequest& request)
{
    // The port is kept as text: host h over https has the key "h:https" without a port and "h:443"
    // with port 443, so the two do not share connections.
    return request.host + ":" + (request.port.empty() ? request.scheme : request.port);
}

BIO* HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response)
{
    return openDirect(request, response);
}

std::string HTTPOpener::describe() const { return "DIRECT"; }

BIO* HTTPOpener::openDirect(const HTTPRequest& request, HTTPResponse& response)
{
    // A pooled connection already carries its TLS layer and buffer, so it is returned as it is.
    if (BIO* pooled = takeIdle(connectionKey(request)))
        return pooled;
    std::string host, service;
    dialTarget(request, host, service);
    BIO* connection = connectTcp(host, service, response);
    if (!connection)
        return nullptr;
    if (request.scheme == "https") {
        // startTls takes over the connection and frees it on failure, so nothing is left to close
        // here.
        connection = startTls(connection, request.host);
        if (!connection)
            return nullptr;
    }
    // Writes collect in this top layer, so a sender has to flush before it waits for an answer.
    return BIO_push(BIO_new(BIO_f_buffer()), connection);
}

BIO* HTTPOpener::startTls(BIO* connection, const std::string& host)
{
    // The context and its trust anchors are made at the first handshake: a
    // run over local files never pays for them, and the CA setting may be
    // made after the process-wide client exists.
    std::call_once(tlsSetup_, [this] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        context_ = SSL_CTX_new(TLS_client_method());
        // call_once counts the setup as done even now, so each later handshake of this opener ends
        // at the null check below.
        if (!context_)
            return;
        // Lets a read carry on after TLS records without application data, which suits the
        // blocking sockets used here.
        SSL_CTX_set_mode(context_, SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        const char* caFile = envKnob(EnvKnob::CaFile);
        if (caFile && *caFile)
            verifyLoaded_ = SSL_CTX_load_verify_locations(context_, caFile, nullptr) == 1;
        else
            verifyLoaded_ = SSL_CTX_set_default_verify_paths(context_) == 1;
    });
    if (!context_) {
        BIO_free_all(connection);
        return nullptr;
    }
    BIO* tls = BIO_new_ssl(context_, 1);
    SSL* ssl = nullptr;
    // Until the push below the two BIOs are not linked, so each has to be freed on its own.
    if (!tls || BIO_get_ssl(tls, &ssl) <= 0 || !ssl) {
        BIO_free(tls);
        BIO_free_all(connection);
        return nullptr;
    }
    bool named;
    // The expected name must be set before the handshake, which does the checking. A literal
    // address is compared with the certificate's IP entries and sends no SNI, since SNI carries
    // host names only.
    if (isAddressLiteral(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                SSL_set1_host(ssl, host.c_str()) == 1;
    }
    BIO* chain = BIO_push(tls, connection);
    if (!named || BIO_do_handshake(chain) <= 0) {
        BIO_free_all(chain);
        return nullptr;
    }
    return chain;
}

bool connectionReadable(BIO* connection)
{
    // Bytes already read into the chain are invisible to poll, so they are looked for first.
    if (BIO_pending(connection) > 0)
        return true;
    BIO* socketBio = BIO_find_type(connection, BIO_TYPE_SOCKET);
    int fd = -1;
    if (!socketBio || BIO_get_fd(socketBio, &fd) < 0 || fd < 0)
        return true;
    // poll takes any descriptor number, unlike select's fixed set.
    struct pollfd p = {fd, POLLIN, 0};
    // The zero timeout makes this a check without waiting. Only 0 means idle: data or a closed
    // peer gives 1 and a poll error gives -1, and both count as readable.
    int r = poll(&p, 1, 0);
    return r != 0;
}

BIO* HTTPOpener::takeIdle(const std::string& key)
{
    for (;;) {
        BIO* connection;
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            auto it = idle_.find(key);
            if (it == idle_.end())
                return nullptr;
            connection = it->second;
            // Removing the entry under the lock keeps other threads from getting the same
            // connection; the check and the free then run without the lock. The loop goes on until
            // an idle connection turns up or the key has none left.
            idle_.erase(it);
        }
        if (!connectionReadable(connection))
            return connection;
        BIO_free_all(connection);  // closed by the server, or unread bytes
    }
}

void HTTPOpener::release(BIO* connection, const HTTPRequest& request, const HTTPResponse& response)
{
    auto header = response.headers.find("connection");
    // The connection is freed or pooled here, so the caller must not touch it afterwards. Bytes
    // still waiting after a complete response would be read as the start of the next one, so such
    // a connection is dropped.
    if (request.closeAfter || response.version <= 10 ||
        (header != response.headers.end() && header->second == "close") ||
        connectionReadable(connection)) {
        BIO_free_all(connection);
        return;
    }
    std::lock_guard<std::mutex> lock(poolMutex_);
    idle_.emplace(connectionKey(request), connection);
}

// ------------------------------------------------------------ connecting

void dialTarget(const HTTPRequest& request, std::string& host, std::string& service)
{
    if (!request.connectTo.empty()) {
        // "box:8080" dials box on port 8080, while the Host header and the TLS name still come
        // from request.host. Without a colon only the host is replaced.
        size_t colon = request.connectTo.rfind(':');
        if (colon != std::string::npos) {
            host = request.connectTo.substr(0, colon);
            service = request.connectTo.substr(colon + 1);
            return;
        }
        host = request.connectTo;
    } else {
        host = request.host;
    }
    service = request.port.empty() ? request.scheme : request.port;
}

BIO* connectTcp(const std::string& host, const std::string& service, HTTPResponse& response)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        failOpen(response, "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
        return nullptr;
    }
    // step and err keep the latest failure, which is the one reported when no address works.
    const char* step = "connect";
    int err = ENOENT;
    int fd = -1;
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            step = "create socket";
            err = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) < 0) {
            step = "connect";
            // errno is saved before close can change it, and fd returns to -1 so that the test
            // after the loop sees a failure if this was the last address.
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
            step = "turn on keepalive";
            err = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        break;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        failOpen(response, std::string("Failed to ") + step + ": " + strerror(err) + "\n");
        return nullptr;
    }
    return BIO_new_socket(fd, BIO_CLOSE);
}

// ------------------------------------------------------------ HTTPClient

HTTPClient::HTTPClient() : opener_(makeOpenerFromEnvironment()) {}

HTTPClient::HTTPClient(HTTPOpener* opener) : opener_(opener) {}

HTTPClient::~HTTPClient() { delete opener_; }

HTTPClient& processHTTPClient()
{
    // A local static is built on the first call, so static initialisers elsewhere can call this in
    // any order.
    static HTTPClient client;
    return client;
}

namespace {
// Built before main, with the environment the process started with.
[[maybe_unused]] const bool g_clientBuilt = (processHTTPClient(), true);
}  // namespace

// ------------------------------------------------------------ exchanges

bool performOnce(HTTPClient& client, HTTPRequest& request, HTTPResponse& response)
{
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        return false;
    }
    // Zero means that nobody has reported a reason yet. If open returns null and it is still zero,
    // the text comes from OpenSSL's error queue.
    response.status = 0;
    response.headers.clear();
    response.body.clear();
    // Errors left on this thread by earlier work would otherwise appear in this exchange's
    // message.
    ERR_clear_error();
    BIO* connection = client.opener().open(request, response);
    if (!connection) {
        if (response.status == 0) {
            response.status = 400;
            response.reason = "Failed to open connection";
            response.body = openSslErrors();
        }
        return false;
    }
    // Only a complete exchange may reach release, since after a failed send or read the place in
    // the stream is unknown. A HEAD answer has no body even when its headers give a length.
    if (sendRequest(connection, request) &&
        readResponse(connection, response, request.method == "HEAD")) {
        client.opener().release(connection, request, response);
        return true;
    }
    BIO_free_all(connection);
    return false;
}

// Process 12345 waits 45 * 10 = 450 ms. The range is 0 to 990 ms and the value is fixed for a
// process, so processes refused together tend to retry at different times.
int tooManyRequestsWaitMs() { return static_cast<int>(getpid() % 100) * 10; }

bool performHttpRequest(HTTPClient& client, HTTPRequest& request, HTTPResponse& response,
                        HTTPAuth& auth)
{
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Set per attempt so that a redirect to another host names it.
        request.headers["Host"] = request.host;
        request.headers["Connection"] = request.closeAfter ? "close" : "keep-alive";
        response.headers.clear();
        response.body.clear();
        // Signing follows the two headers above and is repeated on each attempt, because a
        // redirect may have changed the host, path or query.
        auth.sign(request);
        if (!performOnce(client, request, response))
            return false;
        int status = response.status;
        // Other 3xx codes, such as 304 and 308, go back to the caller as the answer.
        if (status == 301 || status == 302 || status == 303 || status == 307) {
            if (!auth.redirect(request, response))
                return true;  // not to be followed: the redirect is the answer
        } else if (status == 429) {
            std::this_thread::sleep_for(std::chrono::milliseconds(tooManyRequestsWaitMs()));
        } else {
            return true;
        }
    }
    // All five attempts ended in a followed redirect or a 429; the last response is left for the
    // caller to judge.
    return true;
}
