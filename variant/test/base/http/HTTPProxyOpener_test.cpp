/*
 * Exercises the ways a client reaches a server through a proxy: reading proxy settings and bypass
 * lists, parsing authentication challenges, and opening HTTP CONNECT and SOCKS5 tunnels. Tests
 * with a ScriptedPeer play the proxy byte by byte, so both the exact bytes sent and the reaction
 * to odd replies can be checked. Tests with tinyproxy or microsocks run a real proxy in front of a
 * loopback server and are skipped when the tool is not installed. Requests go through
 * performHttpRequest, mostly by way of fetch, and a failure is read from the status and body of
 * the response.
 */
#include "base/http/HTTPProxyOpener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/http/HTTPAuth.h"
#include "loopback.h"

namespace {

using loopback::PyServer;
using loopback::ScopedEnv;
using loopback::ScriptedPeer;

TEST(ProxySettingTest, ParsesProxyValues)
{
    struct Case {
        const char* value;
        const char* scheme;
        const char* host;
        const char* port;
        const char* user;
        const char* password;
    } cases[] = {
        {"proxy:3128", "http", "proxy", "3128", "", ""},
        {"http://u:p@proxy:3128/ignored/path", "http", "proxy", "3128", "u", "p"},
        {"socks5://proxy", "socks5", "proxy", "socks5", "", ""},
        {"http://user@proxy", "http", "proxy", "http", "user", ""},
        {"https://proxy:1", "https", "proxy", "1", "", ""},
    };
    for (const Case& c : cases) {
        ProxySetting p = parseProxyValue(c.value);
        EXPECT_EQ(p.scheme, c.scheme) << c.value;
        EXPECT_EQ(p.host, c.host) << c.value;
        EXPECT_EQ(p.port, c.port) << c.value;
        EXPECT_EQ(p.user, c.user) << c.value;
        EXPECT_EQ(p.password, c.password) << c.value;
    }
}

TEST(ProxySettingTest, ChoosesOpenerFromEnvironment)
{
    // A null entry stands for an unset variable, which differs from an empty one: null lets the
    // upper-case variable decide, while an empty lower-case value still wins and means no proxy.
    // An unsupported scheme such as ftp also ends in a direct connection. The route masks a
    // password as ***, but an empty password shows as nothing, as in "u:@s".
    struct Case {
        const char* lower;  // http_proxy
        const char* upper;  // HTTP_PROXY
        const char* route;  // describe() of the opener
    } cases[] = {
        {nullptr, nullptr, "DIRECT"},
        {"proxy:3128", nullptr, "http://proxy:3128"},
        {nullptr, "http://u:secret@up:8080", "http://u:***@up:8080"},
        {"proxy:1", "other:2", "http://proxy:1"},  // the lower-case one wins
        {"socks5://s", nullptr, "socks5://s:socks5"},
        {"socks://u@s:1080", nullptr, "socks5://u:@s:1080"},
        {"ftp://proxy:21", nullptr, "DIRECT"},
        {"", "other:2", "DIRECT"},  // set but empty: no proxy
    };
    for (const Case& c : cases) {
        // Both variables are set before the client exists, because its opener is picked from the
        // environment. They are scoped to one pass of the loop, so a row does not see the values
        // of the row before.
        ScopedEnv lower("http_proxy", c.lower);
        ScopedEnv upper("HTTP_PROXY", c.upper);
        HTTPClient client;
        EXPECT_EQ(client.opener().describe(), c.route) << (c.lower ? c.lower : "-");
    }
    ScopedEnv lower("http_proxy", "socks5://u:p@s");
    HTTPClient client;
    // The cast of a pointer gives null for a different opener type, so the assertion below has to
    // come before the first use of socks.
    auto* socks = dynamic_cast<SOCKS5Opener*>(&client.opener());
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->port(), "socks5");
    EXPECT_EQ(socks->password(), "p");
}

TEST(ProxySettingTest, BypassListMatchesHostEndings)
{
    // An entry matches when the host ends with it, ignoring case. That is why ".b.test", one
    // character longer than the host "b.test", does not match, and why " b.test" with its leading
    // blank fails as well. An empty entry is the ending of every host and so turns the proxy off
    // for all of them, as "*" does.
    struct Case {
        std::vector<std::string> entries;
        const char* host;
        bool bypass;
    } cases[] = {
        {{"b.test"}, "x.b.test", true},
        {{"b.test"}, "ab.test", true},  // no dot boundary
        {{"b.test"}, "B.TEST", true},
        {{".b.test"}, "b.test", false},
        {{"*"}, "anything", true},
        {{"a.test", " b.test"}, "b.test", false},  // blanks are kept
        {{"a.test", ""}, "z.test", true},          // a trailing comma's empty entry
        {{"a.test"}, "b.test", false},
        {{}, "b.test", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bypassProxy(c.host, c.entries), c.bypass) << c.host;
}

TEST(ProxySettingTest, ParsesChallengeLists)
{
    // The same vector is passed to the calls below. Its size goes from 1 to 3 and then to 2, which
    // shows that a successful parse replaces the old contents instead of appending to them.
    std::vector<AuthChallenge> ch;
    ASSERT_TRUE(parseChallenges("Basic realm=\"tiny proxy\"", ch));
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].scheme, "basic");
    EXPECT_EQ(ch[0].params.at("realm"), "tiny proxy");

    // A comma separates parameters as well as challenges, so the parser must look at what follows
    // a name: "realm=" continues Digest, while "Basic" followed by a comma starts a new challenge.
    // Scheme and parameter names are found in lower case, and a backslash inside quotes is
    // removed, leaving a"b as the nonce.
    ASSERT_TRUE(parseChallenges("  Digest Realm=x, nonce=\"a\\\"b\", realm=y, Basic, NTLM", ch));
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[0].scheme, "digest");
    EXPECT_EQ(ch[0].params.at("realm"), "x");  // a repeated name keeps its first value
    EXPECT_EQ(ch[0].params.at("nonce"), "a\"b");
    EXPECT_EQ(ch[1].scheme, "basic");
    EXPECT_EQ(ch[2].scheme, "ntlm");

    ASSERT_TRUE(parseChallenges("Basic realm=a, Digest realm=b", ch));
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[1].params.at("realm"), "b");

    // A list is refused as a whole when one part is malformed. Note "Basic realm=a, Digest": a
    // lone name at the end is refused right after a parameter, although NTLM was accepted above
    // after a challenge without parameters.
    for (const char* bad : {"", "   ", "Basic realm", "Basic realm=\"open", "Basic;",
                            "Basic realm=a;", "Basic realm=a, Digest", "Basic realm=", "=x"})
        EXPECT_FALSE(parseChallenges(bad, ch)) << bad;
    // Pins the length limit on both sides: a quoted value of 1022 characters is accepted and one
    // of 1023 is refused. An unquoted name of 1024 characters is refused too.
    EXPECT_FALSE(parseChallenges("Basic realm=\"" + std::string(1023, 'a') + "\"", ch));
    EXPECT_TRUE(parseChallenges("Basic realm=\"" + std::string(1022, 'a') + "\"", ch));
    EXPECT_FALSE(parseChallenges(std::string(1024, 'a'), ch));
}

// The openers take the port as text because it may also be a service name such as "socks5".
std::string port(int p) { return std::to_string(p); }

// A client whose opener tunnels through the proxy on port.
std::unique_ptr<HTTPClient> viaHttpProxy(int proxyPort, const char* user = "user",
                                         const char* password = "pass")
{
    // The opener is handed over as a raw pointer, and nothing in these tests deletes it
    // afterwards.
    return std::make_unique<HTTPClient>(
        new HTTPProxyOpener("127.0.0.1", port(proxyPort), user, password));
}

// Builds a new request on each call, so no header survives from one fetch to the next. Whatever a
// second fetch seems to remember, such as credentials or an open tunnel, must therefore be kept by
// the client. The response belongs to the caller and may be reused for several calls.
bool fetch(HTTPClient& client, const std::string& url, HTTPResponse& r)
{
    HTTPRequest req;
    req.setUrl(url);
    return performHttpRequest(client, req, r, defaultHTTPAuth());
}

// The zero Content-Length tells the reader that the reply ends after the blank line, so it need
// not wait for a body.
const char* kChallenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(HTTPProxyOpenerTest, AnswersBasicChallengeWithOneRetry)
{
    // Each inner list is the script for one connection, in the order they are accepted, and
    // received(i) returns what arrived on connection i. The retry after the challenge uses a new
    // connection, hence the second list. That script plays both the proxy and the server behind
    // it, so nothing has to listen on port 9.
    ScriptedPeer proxy({
        {ScriptedPeer::readHead(), ScriptedPeer::write(kChallenge)},
        {ScriptedPeer::readHead(),
         ScriptedPeer::write("HTTP/1.0 200 Connection established\r\n\r\n"),
         ScriptedPeer::readHead(),
         ScriptedPeer::write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
        // The next CONNECT carries the credentials from the start.
        {ScriptedPeer::readHead(),
         ScriptedPeer::write("HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope")},
    });
    auto client = viaHttpProxy(proxy.port());
    HTTPResponse r;
    ASSERT_TRUE(fetch(*client, "http://127.0.0.1:9/x?q=1", r)) << r.body;
    EXPECT_EQ(r.body, "ok");
    // The first CONNECT goes out without credentials although the opener was given some: they are
    // sent only once the proxy has asked for them.
    EXPECT_EQ(proxy.received(0), "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Connection 1 carries the CONNECT and then the tunnelled request, so the text is cut at "GET"
    // to compare the CONNECT alone. The token is the Base64 form of "user:pass".
    EXPECT_EQ(proxy.received(1).substr(0, proxy.received(1).find("GET")),
              "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_NE(proxy.received(1).find("GET /x?q=1 HTTP/1.1\r\n"), std::string::npos);

    // Another target: a refused tunnel leaves the proxy's answer.
    EXPECT_FALSE(fetch(*client, "http://127.0.0.1:10/y", r));
    // The status and body are the proxy's own, not a message made up by the client. The changed
    // port matters: a fetch from port 9 could have used the tunnel that is already open.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "nope");
    EXPECT_NE(proxy.received(2).find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"),
              std::string::npos);
}

TEST(HTTPProxyOpenerTest, ChallengeFailures)
{
    // Two kinds of result are told apart. When credentials are refused after the retry, or the
    // challenge cannot be parsed, the client reports 400 with its own text. When it has no usable
    // challenge, the 407 stays: with unsupported schemes the body names them one after another
    // without a separator, and without any challenge header the proxy's body is passed on.
    struct Case {
        const char* what;
        // One script for each connection expected: "refused twice" needs two, because the retry
        // connects again, while the other rows fail without a retry.
        std::vector<ScriptedPeer::Script> scripts;
        int status;
        const char* body;
    } cases[] = {
        {"refused twice",
         {{ScriptedPeer::readHead(), ScriptedPeer::write(kChallenge)},
          {ScriptedPeer::readHead(), ScriptedPeer::write(kChallenge)}},
         400,
         "Proxy authentiation failed\n"},
        {"digest only",
         {{ScriptedPeer::readHead(),
           ScriptedPeer::write("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM, Digest realm=r\r\n"
                               "Content-Length: 0\r\n\r\n")}},
         407,
         "Unsupported authentication scheme: ntlmUnsupported authentication scheme: digest"},
        {"malformed",
         {{ScriptedPeer::readHead(),
           ScriptedPeer::write("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\r\n"
                               "Content-Length: 0\r\n\r\n")}},
         400,
         "Failed to parse authentiation challenge: Basic realm=\"x\n"},
        {"no challenge",
         {{ScriptedPeer::readHead(),
           ScriptedPeer::write("HTTP/1.1 407 Auth\r\nContent-Length: 1\r\n\r\n?")}},
         407,
         "?"},
    };
    for (const Case& c : cases) {
        // A new peer and a new client for each row keep remembered credentials and open
        // connections from leaking into the next one.
        ScriptedPeer proxy(c.scripts);
        auto client = viaHttpProxy(proxy.port());
        HTTPResponse r;
        EXPECT_FALSE(fetch(*client, "http://127.0.0.1:9/x", r)) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
}

TEST(HTTPProxyOpenerTest, DirectRequestsSkipTheProxy)
{
    std::string dir = testutil::scratchDir("direct");
    {
        // The inner block makes the server and the client go out of scope before the directory is
        // removed below.
        PyServer server(dir);
        server.addFile("f", "data");
        auto client = viaHttpProxy(loopback::freePort());  // nothing listens there
        HTTPRequest req;
        req.setUrl(server.url("/f"));
        req.direct = true;
        req.closeAfter = true;  // a pooled connection would serve the next request
        HTTPResponse r;
        ASSERT_TRUE(performHttpRequest(*client, req, r, defaultHTTPAuth())) << r.body;
        EXPECT_EQ(r.body, "data");
        // Only this flag changes, so the refused connection shows that it alone kept the first
        // request away from the dead proxy port.
        req.direct = false;
        EXPECT_FALSE(performHttpRequest(*client, req, r, defaultHTTPAuth()));
        EXPECT_EQ(r.body, "Failed to connect: Connection refused\n");
        // The proxy port is still dead, yet the error names the target port. The port name is thus
        // looked up before the proxy is contacted, otherwise the refused connection would be
        // reported here.
        req.port = "no-such-service";
        EXPECT_FALSE(performHttpRequest(*client, req, r, defaultHTTPAuth()));
        EXPECT_EQ(r.body, "Unknown port no-such-service\n");
    }
    std::filesystem::remove_all(dir);
}

// Asks the shell whether the tool can be run and discards the output, so only the exit status
// counts. The name is pasted into the command unquoted and has to be a plain word.
bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// tinyproxy with Basic authentication, and the loopback server behind it.
class TinyproxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here returns from SetUp and leaves out the test body, but TearDown still runs
        // and finds dir_ empty and proxy_ null.
        if (!have("tinyproxy"))
            GTEST_SKIP() << "tinyproxy not installed";
        dir_ = testutil::scratchDir("tinyproxy");
        proxyPort_ = loopback::freePort();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the proxy starts and reads it. The user and password match the
        // defaults of viaHttpProxy.
        std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << proxyPort_
                                                << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                   "BasicAuth user pass\nLogLevel Critical\n";
        // The -d option keeps tinyproxy in the foreground, so the child process held here is the
        // proxy itself and not a parent that has already exited.
        proxy_ = std::make_unique<loopback::ChildProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"},
            dir_ + "/tinyproxy.err");
        loopback::waitForPort(proxyPort_);
    }
    void TearDown() override
    {
        // The proxy goes first because its configuration and error output lie in the directory
        // removed next.
        proxy_.reset();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // Stays empty when SetUp skips the test, which TearDown uses to tell whether there is anything
    // to remove.
    std::string dir_;
    int proxyPort_ = 0;
    std::unique_ptr<loopback::ChildProcess> proxy_;
};

TEST_F(TinyproxyTest, TunnelsAndReusesTheTunnel)
{
    // The server's files lie below dir_, so TearDown removes them together with the proxy's.
    PyServer server(dir_ + "/server");
    server.addFile("f", "through the proxy");
    auto client = viaHttpProxy(proxyPort_);
    HTTPResponse r;
    ASSERT_TRUE(fetch(*client, server.url("/f"), r)) << r.status << " " << r.body;
    EXPECT_EQ(r.body, "through the proxy");
    ASSERT_TRUE(fetch(*client, server.url("/f"), r)) << r.body;
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["conn"], log[1]["conn"]);  // no second CONNECT

    // A separate client is needed here: the first one holds an open tunnel and would not have to
    // show its credentials again.
    auto refused = viaHttpProxy(proxyPort_, "user", "wrong");
    // tinyproxy turns wrong credentials away with a status of its own.
    EXPECT_FALSE(fetch(*refused, server.url("/f"), r));
    EXPECT_GE(r.status, 400);
    // The count is still 2, so the request with the wrong password did not reach the server behind
    // the proxy.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TinyproxyTest, RunsTlsInsideTheTunnel)
{
    // The server's own certificate is also given to the client as its CA file, which lets
    // verification succeed. The variable has to be set before the client opens its first TLS
    // connection.
    ScopedEnv ca("VARIANT_CA_FILE", loopback::TestCertificate::get().cert);
    PyServer::Options o;
    o.cert = loopback::TestCertificate::get().cert;
    o.key = loopback::TestCertificate::get().key;
    PyServer server(dir_ + "/server", o);
    server.addFile("f", "secret data");
    auto client = viaHttpProxy(proxyPort_);
    HTTPResponse r;
    ASSERT_TRUE(fetch(*client, server.url("/f", "https"), r)) << r.status << " " << r.body;
    EXPECT_EQ(r.body, "secret data");
    ASSERT_TRUE(fetch(*client, server.url("/f", "https"), r));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    // An equal connection number means that the second request used the same TLS session inside
    // the same tunnel.
    EXPECT_EQ(log[0]["conn"], log[1]["conn"]);
}

TEST(SOCKS5OpenerTest, TunnelsThroughMicrosocksWithPassword)
{
    if (!have("microsocks"))
        GTEST_SKIP() << "microsocks not installed";
    std::string dir = testutil::scratchDir("socks");
    {
        int proxyPort = loopback::freePort();
        loopback::ChildProcess proxy(
            {"microsocks", "-i", "127.0.0.1", "-p", port(proxyPort), "-u", "user", "-P", "pass"},
            dir + "/microsocks.err");
        // Without this wait the first fetch could run before microsocks listens, and would fail
        // with a refused connection.
        loopback::waitForPort(proxyPort);
        ScopedEnv ca("VARIANT_CA_FILE", loopback::TestCertificate::get().cert);
        PyServer::Options o;
        o.cert = loopback::TestCertificate::get().cert;
        o.key = loopback::TestCertificate::get().key;
        PyServer server(dir + "/server", o);
        server.addFile("f", "socks data");
        HTTPClient client(new SOCKS5Opener("127.0.0.1", port(proxyPort), "user", "pass"));
        HTTPResponse r;
        ASSERT_TRUE(fetch(client, server.url("/f", "https"), r)) << r.status << " " << r.body;
        EXPECT_EQ(r.body, "socks data");
        ASSERT_TRUE(fetch(client, server.url("/f", "https"), r));
        auto log = server.requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]["conn"], log[1]["conn"]);

        // A client of its own again, so that no tunnel opened with the right password can serve
        // the request.
        HTTPClient wrong(new SOCKS5Opener("127.0.0.1", port(proxyPort), "user", "bad"));
        EXPECT_FALSE(fetch(wrong, server.url("/f", "https"), r));
        EXPECT_EQ(r.body, "Basic auth failed\n");
    }
    std::filesystem::remove_all(dir);
}

// Builds a string from numbers, because a string literal passed as a C string would end at the
// first zero byte, and these messages are full of zeros. Values up to 0xff are cut down to one
// char.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

TEST(SOCKS5OpenerTest, ReportsProxyRefusals)
{
    const std::string hello = bytes({5, 0});
    // The byte counts follow from the protocol. The greeting takes 3 bytes without a user and 4
    // with one, since a second method is offered. The login for "u" and "pw" takes 1+1+1+1+2 = 6,
    // and an IPv4 connect request 4+4+2 = 10. A wrong count would make the peer wait for bytes
    // that do not come or answer too early. The connect replies stop after four bytes, so the
    // client must report the refusal without reading an address.
    struct Case {
        const char* what;
        ScriptedPeer::Script script;
        const char* user;
        const char* body;
    } cases[] = {
        {"no method",
         {ScriptedPeer::readBytes(3), ScriptedPeer::write(bytes({5, 0xff}))},
         "",
         "Auth methods not supported\n"},
        {"version",
         {ScriptedPeer::readBytes(3), ScriptedPeer::write(bytes({4, 0}))},
         "",
         "Unknown SOCKS version 4\n"},
        {"auth version",
         {ScriptedPeer::readBytes(4), ScriptedPeer::write(bytes({5, 2})),
          ScriptedPeer::readBytes(6), ScriptedPeer::write(bytes({2, 0}))},
         "u",
         "Unknown basic auth version 2\n"},
        {"refused",
         {ScriptedPeer::readBytes(3), ScriptedPeer::write(hello), ScriptedPeer::readBytes(10),
          ScriptedPeer::write(bytes({5, 5, 0, 1}))},
         "",
         "Connection refused\n"},
        {"code 9",
         {ScriptedPeer::readBytes(3), ScriptedPeer::write(hello), ScriptedPeer::readBytes(10),
          ScriptedPeer::write(bytes({5, 9, 0, 1}))},
         "",
         "SOCKS protocol error\n"},
        {"reserved",
         {ScriptedPeer::readBytes(3), ScriptedPeer::write(hello), ScriptedPeer::readBytes(10),
          ScriptedPeer::write(bytes({5, 0, 1, 1}))},
         "",
         "SOCKS protocol error\n"},
    };
    for (const Case& c : cases) {
        ScriptedPeer proxy({c.script});
        // A password is passed only along with a user; with both empty the client offers no login,
        // which the 3-byte greetings rely on.
        HTTPClient client(
            new SOCKS5Opener("127.0.0.1", port(proxy.port()), c.user, c.user[0] ? "pw" : ""));
        HTTPResponse r;
        EXPECT_FALSE(fetch(client, "http://127.0.0.1:80/x", r)) << c.what;
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_EQ(r.reason, "Failed to open connection") << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
}

TEST(SOCKS5OpenerTest, SendsAddressTypeByHost)
{
    // The fourth byte is the address type: 1 for IPv4, 4 for IPv6 and 3 for a name, which follows
    // its length, 12 for "example.test". The name is sent as it is, leaving the lookup to the
    // proxy. Port 8080 goes out high byte first: 0x1f * 256 + 0x90 = 7936 + 144.
    struct Case {
        const char* host;
        std::string request;  // what the proxy must receive after the greeting
    } cases[] = {
        {"127.0.0.1", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})},
        {"::1", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
        {"example.test", bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({0x1f, 0x90})},
    };
    for (const Case& c : cases) {
        // The login takes 1+1+3+1+3 = 9 bytes for "usr" and "pwd". Reply code 4 then ends the
        // exchange right after the connect request, so no HTTP traffic mixes with the bytes
        // compared below.
        ScriptedPeer proxy({{ScriptedPeer::readBytes(4), ScriptedPeer::write(bytes({5, 2})),
                             ScriptedPeer::readBytes(9), ScriptedPeer::write(bytes({1, 0})),
                             ScriptedPeer::readBytes(c.request.size()),
                             ScriptedPeer::write(bytes({5, 4, 0, 1}))}});
        HTTPClient client(new SOCKS5Opener("127.0.0.1", port(proxy.port()), "usr", "pwd"));
        HTTPRequest req;
        req.method = "GET";
        req.scheme = "http";
        // The fields are set directly because the colons in "::1" would clash with the split of
        // host and port in a URL.
        req.host = c.host;
        req.port = "8080";
        req.path = "/";
        HTTPResponse r;
        EXPECT_FALSE(performHttpRequest(client, req, r, defaultHTTPAuth()));
        EXPECT_EQ(r.body, "Host unreachable\n") << c.host;
        EXPECT_EQ(proxy.received(0),
                  bytes({5, 2, 0, 2}) + bytes({1, 3}) + "usr" + bytes({3}) + "pwd" + c.request)
            << c.host;
    }
}

TEST(SOCKS5OpenerTest, RefusesFieldsLongerThanTheProtocolAllows)
{
    // The protocol stores these lengths in a single byte, so 255 is the largest. The peer has no
    // script at all, and the zero count at the end shows that the check comes before any
    // connection is made.
    ScriptedPeer proxy({});
    HTTPClient longUser(
        new SOCKS5Opener("127.0.0.1", port(proxy.port()), std::string(256, 'u'), "p"));
    HTTPResponse r;
    EXPECT_FALSE(fetch(longUser, "http://127.0.0.1:80/", r));
    EXPECT_EQ(r.body, "SOCKS5 user, password or host name longer than 255 bytes\n");
    // User and password are empty this time, so only the 256-character host can cause the refusal.
    HTTPClient client(new SOCKS5Opener("127.0.0.1", port(proxy.port()), "", ""));
    HTTPRequest req;
    req.setUrl("http://" + std::string(256, 'h') + ":80/");
    EXPECT_FALSE(performHttpRequest(client, req, r, defaultHTTPAuth()));
    EXPECT_EQ(r.body, "SOCKS5 user, password or host name longer than 255 bytes\n");
    EXPECT_EQ(proxy.accepted(), 0u);
}

}  // namespace
