/*
 * Drives the HTTP client over real sockets against a scripted Python server and, for TLS, also
 * against openssl s_server. The server logs the requests it gets together with a connection
 * number, and comparing those numbers shows whether a connection was reused. Most tests go through
 * get(), which runs the full request loop on one client per test, so its pool carries over from
 * one call to the next. The pool test works on the opener directly to hold two connections at
 * once.
 */
#include "base/http/HTTPClient.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/http/HTTPAuth.h"
#include "loopback.h"

namespace {

using loopback::PyServer;
using nlohmann::json;

class HTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("httpclient");
        server_ = std::make_unique<PyServer>(dir_);
    }
    void TearDown() override
    {
        // Ends the server before its directory is removed. The pointer may be null, as it is in
        // the TLS tests that start no server through it.
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // One request loop on a client of its own (direct opener).
    bool get(const std::string& url, HTTPResponse& response, bool closeAfter = false,
             const char* method = "GET")
    {
        HTTPRequest r;
        r.setUrl(url);
        r.method = method;
        r.closeAfter = closeAfter;
        // The copy is taken before the loop runs, since following a redirect changes the request.
        // It still names the first address when a test derives the pool key from it.
        last_ = r;
        return performHttpRequest(client_, r, response, defaultHTTPAuth());
    }

    // Equal numbers for two requests mean that both travelled over the same connection. An index
    // beyond the log throws and fails the test.
    int connectionOf(size_t i) const { return server_->requests().at(i)["conn"].get<int>(); }

    std::string dir_;
    std::unique_ptr<PyServer> server_;
    HTTPClient client_{new HTTPOpener()};
    HTTPRequest last_;
};

TEST_F(HTTPClientTest, KeepAliveResponseLeavesConnectionForTheNextRequest)
{
    server_->setRoutes({{"/a", {{{"body", "one"}}}}});
    HTTPResponse r;
    ASSERT_TRUE(get(server_->url("/a"), r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "one");
    ASSERT_TRUE(get(server_->url("/a"), r));
    EXPECT_EQ(connectionOf(0), connectionOf(1));
    json first = server_->requests().at(0)["headers"];
    // The header carries the bare host, although the URL has a port.
    EXPECT_EQ(first["host"], "127.0.0.1");
    EXPECT_EQ(first["connection"], "keep-alive");
}

TEST_F(HTTPClientTest, ConnectionsThatMustCloseAreNotReused)
{
    // Three reasons against reuse: the server announces the close, the answer is HTTP/1.0 without
    // keep-alive, or the client itself asked for it with closeAfter.
    struct Case {
        const char* what;
        json response;
        bool closeAfter;
    } cases[] = {
        {"connection close",
         {{"body", "x"}, {"headers", {{"Connection", "close"}}}, {"close", true}},
         false},
        {"http/1.0", {{"body", "x"}, {"version", "HTTP/1.0"}}, false},
        {"closeAfter", {{"body", "x"}}, true},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        // Each case makes two requests, so seen runs 0, 2, 4. It serves both as a path of its own
        // and as the index of the case's first entry in the log.
        std::string path = std::string("/") + std::to_string(seen);
        server_->setRoutes({{path, {c.response}}});
        HTTPResponse r;
        ASSERT_TRUE(get(server_->url(path), r, c.closeAfter)) << c.what;
        ASSERT_TRUE(get(server_->url(path), r, c.closeAfter)) << c.what;
        EXPECT_EQ(r.body, "x") << c.what;
        EXPECT_NE(connectionOf(seen), connectionOf(seen + 1)) << c.what;
        if (c.closeAfter) {
            EXPECT_EQ(server_->requests().at(seen)["headers"]["connection"], "close");
        }
        seen += 2;
    }
}

TEST_F(HTTPClientTest, PooledConnectionClosedByServerIsDiscarded)
{
    // The server closes a moment after answering, without saying so: the
    // connection is pooled, then found closed when taken.
    server_->setRoutes({{"/a", {{{"body", "x"}, {"close", true}, {"linger", 0.3}}}}});
    HTTPResponse r;
    ASSERT_TRUE(get(server_->url("/a"), r));
    // Without this wait the connection could still be open when it is taken from the pool, and the
    // result would depend on timing.
    ASSERT_TRUE(server_->waitClosed(connectionOf(0)));
    std::string key = HTTPOpener::connectionKey(last_);
    BIO* pooled = client_.opener().takeIdle(key);
    EXPECT_EQ(pooled, nullptr);
    // Should the check above fail, the connection goes back to the pool, so the rest of the test
    // still runs and nothing leaks.
    if (pooled)
        client_.opener().release(pooled, last_, r);
    ASSERT_TRUE(get(server_->url("/a"), r));
    EXPECT_EQ(r.body, "x");
    EXPECT_NE(connectionOf(0), connectionOf(1));
}

TEST_F(HTTPClientTest, PoolHoldsSeveralConnectionsPerKey)
{
    server_->setRoutes({{"/a", {{{"body", "x"}}}}});
    HTTPRequest req;
    req.setUrl(server_->url("/a"));
    // Set by hand because this test bypasses the request loop and calls sendRequest itself.
    req.headers["Host"] = "127.0.0.1";
    HTTPOpener& opener = client_.opener();
    HTTPResponse r1, r2;
    // Both are opened before either is released; otherwise the second open could simply take the
    // first connection back out of the pool.
    BIO* c1 = opener.open(req, r1);
    BIO* c2 = opener.open(req, r2);
    ASSERT_TRUE(c1 && c2);
    ASSERT_TRUE(sendRequest(c1, req) && sendRequest(c2, req));
    // Each answer has to be read to its end before release. Bytes left on a pooled connection
    // would be taken for the start of the next answer.
    ASSERT_TRUE(readResponse(c1, r1, false) && readResponse(c2, r2, false));
    opener.release(c1, req, r1);
    opener.release(c2, req, r2);
    std::string key = HTTPOpener::connectionKey(req);
    EXPECT_EQ(key, "127.0.0.1:" + std::to_string(server_->port()));
    BIO* a = opener.takeIdle(key);
    BIO* b = opener.takeIdle(key);
    EXPECT_TRUE(a && b && a != b);
    EXPECT_EQ(opener.takeIdle(key), nullptr);
    EXPECT_EQ(opener.takeIdle("127.0.0.1:http"), nullptr);  // names are not normalised
    // A connection taken from the pool belongs to the caller, who frees it here because it is not
    // released again.
    BIO_free_all(a);
    BIO_free_all(b);
}

TEST_F(HTTPClientTest, ChunkedBodiesAndHeadOverTheWire)
{
    server_->addFile("f.txt", "0123456789");
    server_->setRoutes({{"/c", {{{"chunks", {"hello", "abc"}}}}}});
    HTTPResponse r;
    ASSERT_TRUE(get(server_->url("/c"), r));
    EXPECT_EQ(r.body, "helloabc");
    ASSERT_TRUE(get(server_->url("/f.txt"), r, false, "HEAD"));
    // A HEAD answer announces the length of the file but sends no body. The client must not wait
    // for those ten bytes, or it would hang or swallow the next answer.
    EXPECT_EQ(r.headers.at("content-length"), "10");
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(get(server_->url("/f.txt"), r));
    EXPECT_EQ(r.body, "0123456789");
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["method"], "HEAD");
    EXPECT_EQ(log[0]["conn"], log[2]["conn"]);  // the HEAD left it reusable
}

TEST_F(HTTPClientTest, RedirectsRetriesAndTheirLimits)
{
    // A path with several answers gives them in turn, so "/busy" refuses once and then succeeds. A
    // single answer is repeated, which is what keeps "/loop" going round.
    server_->setRoutes({
        {"/moved", {{{"status", 302}, {"headers", {{"Location", "/target?x=1"}}}}}},
        {"/target?x=1", {{{"body", "arrived"}}}},
        {"/loop", {{{"status", 307}, {"headers", {{"Location", "/loop"}}}}}},
        {"/busy", {{{"status", 429}}, {{"body", "done"}}}},
        {"/broken", {{{"status", 500}}}},
        {"/found-elsewhere",
         {{{"status", 301}, {"headers", {{"Location", server_->url("/target?x=1")}}}}}},
    });
    struct Case {
        const char* path;
        int status;
        const char* body;
        size_t requests;
    } cases[] = {
        {"/moved", 200, "arrived", 2}, {"/found-elsewhere", 200, "arrived", 2},
        {"/loop", 307, "", 5},      // five attempts, then the redirect is the answer
        {"/busy", 200, "done", 2},  // waits once, then repeats
        {"/broken", 500, "", 1},    // not retried here
    };
    size_t before = 0;
    for (const Case& c : cases) {
        HTTPResponse r;
        ASSERT_TRUE(get(server_->url(c.path), r)) << c.path;
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        size_t now = server_->requests().size();
        // The log grows over the whole test, so the cost of a case is the difference from the
        // count before it: "/moved" adds two entries, the redirect and its target.
        EXPECT_EQ(now - before, c.requests) << c.path;
        before = now;
    }
    EXPECT_EQ(server_->requests().at(1)["target"], "/target?x=1");
    // The wait varies from call to call, so only its bounds are checked, 0 to 990 ms.
    EXPECT_GE(tooManyRequestsWaitMs(), 0);
    EXPECT_LE(tooManyRequestsWaitMs(), 990);
}

TEST_F(HTTPClientTest, FailuresBeforeAResponse)
{
    // The port was free a moment ago and nothing listens on it, so connecting is refused at once.
    int closed = loopback::freePort();
    struct Case {
        std::string url;
        const char* reason;
        std::string body;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed) + "/", "Failed to open connection",
         "Failed to connect: Connection refused\n"},
        {"http://127.0.0.1:nosuchservice/", "Failed to open connection",
         "Failed to resolve hostname 127.0.0.1: Servname not supported for ai_socktype\n"},
        {"ftp://127.0.0.1/", "Unknown scheme ftp", ""},
    };
    for (const Case& c : cases) {
        HTTPResponse r;
        EXPECT_FALSE(get(c.url, r)) << c.url;
        // No server sent this 400. The client fills in status, reason and body itself when it gets
        // no connection, so the false return value is what tells the two apart.
        EXPECT_EQ(r.status, 400) << c.url;
        EXPECT_EQ(r.reason, c.reason) << c.url;
        EXPECT_EQ(r.body, c.body) << c.url;
    }
    // A malformed answer is no response either.
    server_->setRoutes({{"/bad", {{{"raw", "HTTP/2 200 OK\r\n\r\n"}}}}});
    HTTPResponse r;
    EXPECT_FALSE(get(server_->url("/bad"), r));
}

// TLS peers trust the test certificate through VARIANT_CA_FILE, which an
// opener reads at its first handshake.
class TLSTest : public HTTPClientTest {
protected:
    // Replaces the base version and starts no server, as each test needs one with its own
    // certificate.
    void SetUp() override { dir_ = testutil::scratchDir("tls"); }
    // Initialised after the client in the base class. That order works because the variable is
    // read at the first handshake and not when the opener is built.
    loopback::ScopedEnv ca_{"VARIANT_CA_FILE", loopback::TestCertificate::get().cert};
};

TEST_F(TLSTest, FetchesFromOpensslServer)
{
    const auto& cert = loopback::TestCertificate::get();
    // With -HTTP, s_server sends the file as the entire answer, so the status line and headers
    // have to be part of it.
    std::ofstream(dir_ + "/hello.txt") << "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    loopback::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   cert.cert, "-key", cert.key, "-HTTP", "-naccept", "1"},
                                  dir_ + "/s_server.err", dir_);
    std::string line;
    while ((line = server.readLine()).rfind("ACCEPT", 0) != 0) {
    }
    std::string port = line.substr(line.rfind(':') + 1);
    HTTPResponse r;
    ASSERT_TRUE(get("https://127.0.0.1:" + port + "/hello.txt", r)) << r.body;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, 10);
    EXPECT_EQ(r.body, "hello");
}

TEST_F(TLSTest, ReusesTlsConnections)
{
    PyServer::Options o;
    o.cert = loopback::TestCertificate::get().cert;
    o.key = loopback::TestCertificate::get().key;
    server_ = std::make_unique<PyServer>(dir_, o);
    server_->addFile("f", "data");
    HTTPResponse r;
    ASSERT_TRUE(get(server_->url("/f", "https"), r)) << r.body;
    ASSERT_TRUE(get(server_->url("/f", "https"), r)) << r.body;
    EXPECT_EQ(r.body, "data");
    EXPECT_EQ(connectionOf(0), connectionOf(1));
}

TEST_F(TLSTest, RefusesUntrustedOrMisnamedCertificates)
{
    // The first certificate carries an authority that is not trusted, the second a name that does
    // not match. Either fault alone has to stop the handshake.
    for (const auto* cert :
         {&loopback::TestCertificate::stranger(), &loopback::TestCertificate::wrongName()}) {
        PyServer::Options o;
        o.cert = cert->cert;
        o.key = cert->key;
        std::string sub = dir_ + "/" + std::to_string(reinterpret_cast<uintptr_t>(cert));
        PyServer server(sub, o);
        server.addFile("f", "data");
        // The misnamed one is trusted, so only its name can fail it.
        loopback::ScopedEnv ca("VARIANT_CA_FILE", cert == &loopback::TestCertificate::wrongName()
                                                      ? cert->cert
                                                      : loopback::TestCertificate::get().cert);
        // A new client for each round, because an opener reads the CA file at its first handshake
        // and would keep the setting of the round before.
        HTTPClient client(new HTTPOpener());
        HTTPRequest req;
        req.setUrl(server.url("/f", "https"));
        HTTPResponse r;
        EXPECT_FALSE(performHttpRequest(client, req, r, defaultHTTPAuth()));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Failed to open connection");
        EXPECT_NE(r.body.find("certificate verify failed"), std::string::npos) << r.body;
        // The refusal comes before any request is sent, so no header or path reaches a server that
        // failed the check.
        EXPECT_TRUE(server.requests().empty());
    }
}

}  // namespace
