// HTTP replies as the client reads them off a connection: status line,
// headers (continuations, repeats), Content-Length and chunked bodies; then
// what the remote files take from a reply: redirects (Location, the object
// store's region header and <Endpoint> body), Last-Modified and a proxy's
// Proxy-Authenticate challenges.

#include "fuzz_util.h"

#include <openssl/bio.h>

#include <string>
#include <vector>

#include "base/http/AWSAuth.h"
#include "base/http/AliyunAuth.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPProxyOpener.h"
#include "base/http/HTTPRequest.h"
#include "readdata/S3File.h"

namespace {

// A connection as the openers build it: a buffer BIO over the bytes.
bool readFromMemory(const uint8_t* data, size_t size, bool isHead, HTTPResponse& response)
{
    BIO* source = BIO_new_mem_buf(data, static_cast<int>(size));
    BIO* chain = BIO_push(BIO_new(BIO_f_buffer()), source);
    bool ok = readResponse(chain, response, isHead);
    BIO_free_all(chain);
    return ok;
}

void touch(const HTTPResponse& response)
{
    size_t n = response.reason.size() + response.body.size();
    for (const auto& [name, value] : response.headers)
        n += name.size() + value.size();
    (void)n;
}

HTTPRequest storeRequest(const char* scheme, const char* host)
{
    HTTPRequest r;
    r.setUrl(std::string(scheme) + "://" + host + "/dir/obj.bam?x=1");
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    for (bool isHead : {false, true}) {
        HTTPResponse response;
        bool ok = readFromMemory(data, size, isHead, response);
        touch(response);
        if (!ok || isHead)
            continue;

        HTTPRequest plain = storeRequest("http", "example.org:8080");
        (void)defaultHTTPAuth().redirect(plain, response);
        AWSAuth s3(nullptr, "s3", "us-east-1");
        HTTPRequest bucket = storeRequest("https", "bucket.s3.us-east-1.amazonaws.com");
        (void)s3.redirect(bucket, response);
        AliyunAuth oss(nullptr, "oss");
        HTTPRequest object = storeRequest("https", "bucket.oss-cn-hangzhou.aliyuncs.com");
        (void)oss.redirect(object, response);
        auto challenge = response.headers.find("proxy-authenticate");
        if (challenge != response.headers.end()) {
            std::vector<AuthChallenge> challenges;
            if (parseChallenges(challenge->second, challenges))
                for (const AuthChallenge& c : challenges)
                    for (const auto& [name, value] : c.params)
                        (void)(c.scheme.size() + name.size() + value.size());
        }
        auto modified = response.headers.find("last-modified");
        if (modified != response.headers.end())
            (void)parseHttpDate(modified->second.c_str());
    }
    return 0;
}
