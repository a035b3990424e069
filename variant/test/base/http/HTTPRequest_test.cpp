/*
 * Checks the HTTP message layer without a network: splitting URLs, writing requests, reading
 * responses, printing an exchange with its secrets hidden, following redirects and adding Basic
 * credentials. Requests and responses pass through OpenSSL memory BIOs, wrapped by the helpers
 * written and parse. The parse helper also returns the unread input, because a connection can be
 * reused only if the reader stops exactly at the end of a message. Many tests are tables whose
 * rows include malformed input next to the valid forms.
 */
#include "base/http/HTTPRequest.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <string>

#include "base/http/HTTPAuth.h"

namespace {

// The members after url stand in the order of parseUrl's output parameters, so a row reads like
// the call.
struct UrlCase {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* path;
    const char* query;
};

TEST(ParseUrlTest, SplitsEveryPart)
{
    // Parts missing from the URL come back empty; no default port or path is filled in here. The
    // port is split off without a scheme too: "h:80/p" gives host "h" and port "80". A colon
    // inside the path does not count.
    const UrlCase cases[] = {
        {"https://u:p@h:8443/a/b?x=1", "https", "h", "8443", "u", "p", "/a/b", "x=1"},
        {"http://h/x", "http", "h", "", "", "", "/x", ""},
        // No "://": the whole authority is the host.
        {"h:80/p", "", "h", "80", "", "", "/p", ""},
        {"://h", "", "h", "", "", "", "", ""},
        // A '@' after the first '/' stays in the path.
        {"http://h/a@b", "http", "h", "", "", "", "/a@b", ""},
        {"http://u@h", "http", "h", "", "u", "", "", ""},
        // A '?' before any '/' stays part of the host.
        {"http://h?q", "http", "h?q", "", "", "", "", ""},
        {"s3://bucket/key/with:colon?v=1&w", "s3", "bucket", "", "", "", "/key/with:colon",
         "v=1&w"},
    };
    for (const UrlCase& c : cases) {
        // The outputs start with a dummy value, so a row that expects an empty string also proves
        // that parseUrl clears what was there before.
        std::string scheme = "stale", host = "stale", port = "stale", user = "stale",
                    password = "stale", path = "stale", query = "stale";
        parseUrl(c.url, scheme, host, port, user, password, path, query);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(user, c.user) << c.url;
        EXPECT_EQ(password, c.password) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(query, c.query) << c.url;
    }
}

TEST(ParseUrlTest, SetUrlKeepsFlagsAndHeaders)
{
    HTTPRequest r;
    r.method = "HEAD";
    r.closeAfter = true;
    r.headers["Range"] = "bytes=0-1";
    EXPECT_TRUE(r.setUrl("http://h/p"));
    // setUrl puts the method back to GET while it keeps the flags and headers. A caller that wants
    // another method has to set it after the URL.
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.closeAfter);
    EXPECT_EQ(r.headers.at("Range"), "bytes=0-1");
}

std::string written(const HTTPRequest& r)
{
    BIO* mem = BIO_new(BIO_s_mem());
    // The ASSERT macros work only in functions returning void, so this helper uses EXPECT and goes
    // on after a failure.
    EXPECT_TRUE(sendRequest(mem, r));
    char* data = nullptr;
    // The call yields a pointer into the BIO's own buffer, so the bytes are copied into a string
    // before the BIO is freed.
    long n = BIO_get_mem_data(mem, &data);
    std::string s(data, n);
    BIO_free(mem);
    return s;
}

TEST(SendRequestTest, WritesLineHeadersInNameOrderAndBody)
{
    HTTPRequest r;
    r.method = "GET";
    r.path = "/a";
    r.query = "x=1";
    r.headers["Range"] = "bytes=0-9";
    r.headers["Host"] = "h";
    // Host comes before Range although it was added later: the order is that of the map. The
    // question mark appears only when there is a query, as the next request shows.
    EXPECT_EQ(written(r), "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n\r\n");
    r.query.clear();
    r.headers.clear();
    r.method = "CONNECT";
    r.path = "h:443";
    r.body = "xyz";
    // The request is written as it stands: no Host or Content-Length is added, even with a body.
    // Callers have to supply such headers themselves.
    EXPECT_EQ(written(r), "CONNECT h:443 HTTP/1.1\r\n\r\nxyz");
}

struct Parsed {
    bool ok;
    HTTPResponse response;
    std::string rest;  // what the reader left unread
};

// The BIO reads straight from text without copying it, so text has to outlive it; it does, as the
// BIO is freed before returning. With isHead set, the reader expects no body whatever the headers
// say.
Parsed parse(const std::string& text, bool isHead = false)
{
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Parsed p;
    p.ok = readResponse(mem, p.response, isHead);
    char buf[4096];
    int n;
    // Collects what readResponse left behind. At the end of the input BIO_read returns zero or a
    // negative number, and both end the loop.
    while ((n = BIO_read(mem, buf, sizeof buf)) > 0)
        p.rest.append(buf, n);
    BIO_free(mem);
    return p;
}

TEST(ReadResponseTest, StatusLines)
{
    // The version is kept as major * 10 + minor, so 1.1 becomes 11 and 0.9 becomes 9. "HTTP/2" has
    // no minor number and is refused. The reason may be empty, but the blank before it must be
    // there.
    struct Case {
        const char* text;
        bool ok;
        int version, status;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 11, 200, "OK"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, 10, 404, "Not Found"},
        {"HTTP/0.9 200 \r\n\r\n", true, 9, 200, ""},
        {"HTTP/2 200 OK\r\n\r\n", false, 0, 0, ""},
        {"HTTP/1.1 200\r\n\r\n", false, 0, 0, ""},  // no reason: no second blank
        {"ICY 200 OK\r\n\r\n", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.ok, c.ok) << c.text;
        // In the rows that fail, version, status and reason are only fillers and are not compared.
        if (c.ok) {
            EXPECT_EQ(p.response.version, c.version) << c.text;
            EXPECT_EQ(p.response.status, c.status) << c.text;
            EXPECT_EQ(p.response.reason, c.reason) << c.text;
        }
    }
}

TEST(ReadResponseTest, HeaderLines)
{
    Parsed p =
        parse("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Type:\t text/plain  \r\nX-Long: a\r\n"
              "\tb\r\n\r\n");
    ASSERT_TRUE(p.ok);
    // Names are found in lower case, and a repeated header is joined to the first value with a
    // comma. Blanks and tabs before a value are dropped while those after it stay, and a
    // continuation line is appended together with its leading tab.
    EXPECT_EQ(p.response.headers.at("x-a"), "1,2");
    EXPECT_EQ(p.response.headers.at("content-type"), "text/plain  ");
    EXPECT_EQ(p.response.headers.at("x-long"), "a\tb");

    // A line that starts with a blank continues the header before it, so it is an error when there
    // is none yet.
    EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\n continued\r\n\r\n").ok);
    EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\nno colon\r\n\r\n").ok);
    // The end of input also ends the headers.
    EXPECT_TRUE(parse("HTTP/1.1 200 OK\r\nA: b").ok);
    // Lines past 1022 characters are refused.
    EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\nA: " + std::string(1100, 'x') + "\r\n\r\n").ok);
    // Exactly at the limit: "A: " takes 3 characters, and 3 + 1019 = 1022.
    EXPECT_TRUE(parse("HTTP/1.1 200 OK\r\nA: " + std::string(1019, 'x') + "\r\n\r\n").ok);
}

TEST(ReadResponseTest, Bodies)
{
    struct Case {
        const char* what;
        std::string text;
        bool isHead;
        bool ok;
        // Checked for failing rows as well: the bytes that arrived before the error stay in the
        // body, such as "hel" from a chunk of 5 that was cut short.
        const char* body;
        // Compared only when the read succeeds. In the last row neither header gives a length, so
        // the reader takes no body and leaves "until close" in the input.
        const char* rest;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", false, true, "hello",
         "NEXT"},
        {"short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, false, "hello", ""},
        {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, "", ""},
        {"head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, true, "", ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nNEXT",
         false, true, "helloabc", "NEXT"},
        // One line is read after the last chunk: here the trailer field.
        {"trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nT: 1\r\n\r\n", false,
         true, "x", "\r\n"},
        // Only the zero-size chunk ends a body; anything else has lost data.
        {"chunk end at size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", false, false, "x", ""},
        {"chunk size without digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\nzz\r\n\r\n", false, false,
         "x", ""},
        {"chunk size empty",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, false, "x", ""},
        {"length without digits", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nhello", false, false,
         "", ""},
        {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, false,
         "hel", ""},
        {"chunk without line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx",
         false, false, "x", ""},
        {"length then chunks",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab1\r\nc\r\n0\r\n\r\n",
         false, true, "abc", ""},
        {"neither", "HTTP/1.1 200 OK\r\n\r\nuntil close", false, true, "", "until close"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text, c.isHead);
        EXPECT_EQ(p.ok, c.ok) << c.what;
        EXPECT_EQ(p.response.body, c.body) << c.what;
        if (c.ok) {
            EXPECT_EQ(p.rest, c.rest) << c.what;
        }
    }
}

TEST(ReadResponseTest, BinaryBodyOfManyPieces)
{
    std::string body;
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so zeros and line
    // ends occur in the body too. A reader that treated it as text, or lost a piece between two
    // reads, would not give back an equal string.
    for (int i = 0; i < 300000; ++i)
        body += static_cast<char>(i * 7);
    Parsed p = parse("HTTP/1.1 206 Partial\r\nContent-Length: 300000\r\n\r\n" + body);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.response.body, body);
}

TEST(DumpExchangeTest, PrintsExchangeWithCredentialsRedacted)
{
    HTTPRequest r;
    r.method = "GET";
    r.host = "h";
    r.path = "/p";
    // The query must not show up in the output below: the PATH line prints "/p" alone.
    r.query = "secret=q";
    r.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=AK/x, Signature=abc";
    r.headers["x-amz-security-token"] = "TOKEN";
    r.headers["X-OSS-Security-Token"] = "TOKEN2";
    r.headers["Proxy-Authorization"] = "Basic dTpw";
    r.headers["Range"] = "bytes=0-1";
    HTTPResponse resp;
    resp.status = 404;
    resp.reason = "Not Found";
    resp.headers["content-length"] = "4";
    resp.body = "gone";
    testing::internal::CaptureStderr();
    dumpExchange(r, resp);
    std::string out = testing::internal::GetCapturedStderr();
    // The headers come in the byte order of their names, which puts upper case before lower case:
    // "X-OSS-Security-Token" precedes "x-amz-security-token". The body follows a blank line
    // without an added line end.
    EXPECT_EQ(
        out, "Request GET\nHOST: h\nPATH: /p\nAuthorization: <redacted>\n"
             "Proxy-Authorization: <redacted>\nRange: bytes=0-1\nX-OSS-Security-Token: <redacted>\n"
             "x-amz-security-token: <redacted>\nResponse 404 Not Found\ncontent-length: 4\n\ngone");
}

TEST(DumpExchangeTest, RedirectTargetsAreShownWithoutTheirSecrets)
{
    // A target is masked only in part, so that it stays useful for tracing: user and password
    // together become ***, signature values become ***, and harmless parameters such as part=1 are
    // kept.
    struct Case {
        const char* location;
        const char* shown;
    };
    const Case cases[] = {
        {"/b/x.bam", "/b/x.bam"},
        {"/b/x.bam?X-Amz-Signature=s3cr3t&part=1", "/b/x.bam?X-Amz-Signature=***&part=1"},
        {"https://u:s3cr3t@h2/x.bam?sig=s3cr3t&a=1", "https://***@h2/x.bam?sig=***&a=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HTTPRequest r;
        r.method = "GET";
        r.host = "h";
        r.path = "/p";
        HTTPResponse resp;
        resp.status = 302;
        resp.reason = "Found";
        resp.headers["location"] = c.location;
        testing::internal::CaptureStderr();
        dumpExchange(r, resp);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(std::string("location: ") + c.shown + "\n"), std::string::npos) << out;
        // Independent of the exact format: the secret may not appear anywhere in the output, not
        // just on the location line.
        EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    }
}

TEST(RedirectTest, FollowsLocations)
{
    // An absolute target replaces everything, so a port it does not name becomes empty instead of
    // staying 443, and a missing path becomes "/". A target without a host keeps scheme, host and
    // port; "rel" replaces the last part of /dir/file, giving /dir/rel. The old query q=1 is
    // dropped in each followed case. A refused redirect leaves the request as it was.
    struct Case {
        const char* location;
        bool followed;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
    } cases[] = {
        {"https://other:8443/new/p", true, "https", "other", "8443", "/new/p", ""},
        {"https://other/new/p?x=2", true, "https", "other", "", "/new/p", "x=2"},
        {"https://other:99", true, "https", "other", "99", "/", ""},
        {"https://other", true, "https", "other", "", "/", ""},
        {"/abs?y=1", true, "https", "h", "443", "/abs", "y=1"},
        {"rel", true, "https", "h", "443", "/dir/rel", ""},
        // Never from https down to http.
        {"http://other/p", false, "https", "h", "443", "/dir/file", "q=1"},
    };
    for (const Case& c : cases) {
        HTTPRequest r;
        // redirect changes the request in place, so each row starts from a new one.
        r.setUrl("https://h:443/dir/file?q=1");
        HTTPResponse resp;
        resp.status = 302;
        resp.headers["location"] = c.location;
        EXPECT_EQ(defaultHTTPAuth().redirect(r, resp), c.followed) << c.location;
        EXPECT_EQ(r.scheme, c.scheme) << c.location;
        EXPECT_EQ(r.host, c.host) << c.location;
        EXPECT_EQ(r.port, c.port) << c.location;
        EXPECT_EQ(r.path, c.path) << c.location;
        EXPECT_EQ(r.query, c.query) << c.location;
    }
    HTTPRequest r;
    r.setUrl("http://h/p");
    HTTPResponse noLocation;
    // Without a location header the call still reports success and leaves the request alone, so
    // the result does not tell whether the target changed.
    EXPECT_TRUE(defaultHTTPAuth().redirect(r, noLocation));
    EXPECT_EQ(r.path, "/p");
    EXPECT_TRUE(applyLocation(r, "https://up/p"));  // http to https is fine
    EXPECT_EQ(r.scheme, "https");
}

TEST(BasicAuthTest, SignsOnceFromRequestCredentials)
{
    HTTPRequest r;
    r.user = "user";
    r.password = "pass";
    // The flag selects the header: true signs for the proxy, false for the server itself. The
    // credentials come from the request and are sent as the Base64 form of "user:pass".
    BasicAuth(true).sign(r);
    EXPECT_EQ(r.headers.at("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_EQ(r.headers.count("Authorization"), 0u);
    r.password = "other";
    BasicAuth(true).sign(r);  // already there: kept
    EXPECT_EQ(r.headers.at("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
    // The other header is not there yet, so this call does sign, and with the new password: the
    // value encodes "user:other". To replace a header that exists, a caller has to remove it
    // first.
    BasicAuth(false).sign(r);
    EXPECT_EQ(r.headers.at("Authorization"), "Basic dXNlcjpvdGhlcg==");
}

}  // namespace
