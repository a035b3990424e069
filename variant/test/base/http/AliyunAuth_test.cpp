/*
 * Runs the OSS signer and the Aliyun credential lookup against a scratch config file, environment
 * variables and a loopback metadata server. The signing tests list the exact lines of the string
 * to sign and let a Python script compute the signature, so a wrong line shows up as a mismatch.
 * The credential tests go from construction through refresh, each placing its file or routes first
 * because the constructor does the lookup. The last test joins both halves, signing with loaded
 * keys and following redirects.
 */
#include "base/http/AliyunAuth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/http/HTTPRequest.h"
#include "base/http/digest.h"
#include "base/text.h"
#include "loopback.h"
#include "test_util.h"

namespace {

using loopback::PyServer;
using loopback::ScopedEnv;
using nlohmann::json;
using testing::HasSubstr;

constexpr time_t kClock = 1704164645;  // 2024-01-02 03:04:05 UTC
// The same instant as kClock in the HTTP date form. It goes into the Date header and into the
// signed lines, so the two constants have to be changed together.
const char* const kDate = "Tue, 02 Jan 2024 03:04:05 GMT";

// The signature loopback_server.py computes for the lines of a string to sign.
std::string expectedSignature(const std::string& secret, const std::vector<std::string>& lines)
{
    std::string cmd =
        loopback::python() + " -S -E " + testutil::quoted(loopback::serverScript()) + " oss '" + secret + "'";
    // Each line is an argument of its own in single quotes, so empty lines, such as a missing
    // digest, still reach the script and keep their position. The lines and the secret must not
    // contain a single quote.
    for (const auto& l : lines)
        cmd += " '" + l + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    // fread goes on until it has 255 bytes or the output ends, so one call takes the whole
    // signature line even if it arrives in pieces.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class SignRequestOssTest : public ::testing::Test {
protected:
    ScopedEnv suffix_{"VARIANT_OSS_ENDPOINT_SUFFIX", ".vtest"};
    ScopedEnv address_{"VARIANT_OSS_ENDPOINT_ADDRESS", nullptr};

    // The method is in lower case so that the tests can see the signer raise it, which it must do
    // before the method goes into the string to sign.
    static HTTPRequest request(const std::string& host, const std::string& path)
    {
        HTTPRequest r;
        r.method = "get";
        r.scheme = "https";
        r.host = host;
        r.path = path;
        return r;
    }
};

TEST_F(SignRequestOssTest, EmptyBodyGetOfABucket)
{
    HTTPRequest r = request("b", "/dir/k");
    // Both headers are leftovers, as on a request that is signed again. With no body and no token
    // in the keys they have to be removed; otherwise they would be sent without matching what was
    // signed.
    r.headers["Content-Type"] = "stale";
    r.headers["X-OSS-Security-Token"] = "stale";
    signRequestOss(r, "oss", "r1", AliyunKeys{"AK", "secret", ""}, kClock);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.host, "b.oss-r1.vtest");
    EXPECT_EQ(r.headers.at("Host"), "b.oss-r1.vtest");
    EXPECT_EQ(r.headers.at("Date"), kDate);
    EXPECT_EQ(r.headers.count("Content-MD5"), 0u);
    EXPECT_EQ(r.headers.count("Content-Type"), 0u);
    EXPECT_EQ(r.headers.count("X-OSS-Security-Token"), 0u);
    // The signed lines are the method, the digest, the content type, the date and the resource.
    // Digest and type are empty but keep their lines. The resource is the bucket plus the path,
    // "/b/dir/k", and not the host.
    EXPECT_EQ(r.headers.at("Authorization"),
              "OSS AK:" + expectedSignature("secret", {"GET", "", "", kDate, "/b/dir/k"}));
}

TEST_F(SignRequestOssTest, HeadersQueryTokenAndBody)
{
    HTTPRequest r = request("b.oss-r1.vtest", "");
    // The signed resource sorts the names, keeps the first value of a repeated one and adds "=" to
    // a name without a value, so this query becomes "a=1&b=2&c=".
    r.query = "b=2&a=1&a=3&c";
    r.headers["X-OSS-Meta-A"] = " v ";
    r.headers["Range"] = "bytes=0-1";
    // The host is already complete, so the region "elsewhere" leaves no trace in it. The x-oss-
    // headers are signed in lower case and sorted, the blanks around " v " are kept, and Range is
    // not signed.
    signRequestOss(r, "oss", "elsewhere", AliyunKeys{"AK", "s3cr3t", "TOK"}, kClock);
    EXPECT_EQ(r.host, "b.oss-r1.vtest");  // already complete
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.headers.at("X-OSS-Security-Token"), "TOK");
    EXPECT_EQ(r.headers.at("Authorization"),
              "OSS AK:" +
                  expectedSignature("s3cr3t", {"GET", "", "", kDate, "x-oss-meta-a: v ",
                                               "x-oss-security-token:TOK", "/b/?a=1&b=2&c="}));

    HTTPRequest put = request("b", "/k");
    put.method = "put";
    put.body = "hello";
    put.headers["Content-Type"] = "text/plain";
    signRequestOss(put, "oss", "r1", AliyunKeys{"AK", "s", ""}, kClock);
    // With a body, the digest header holds the base64 form of the raw MD5 bytes, and the content
    // type is kept. Both fill the lines that were empty for the GET.
    std::string digest = md5("hello");
    std::string contentMd5 = base64Encode(digest.data(), digest.size(), true);
    EXPECT_EQ(put.headers.at("Content-MD5"), contentMd5);
    EXPECT_EQ(put.headers.at("Authorization"),
              "OSS AK:" + expectedSignature("s", {"PUT", contentMd5, "text/plain", kDate, "/b/k"}));
}

class AliyunCredentialsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The variable is restored and the server ended before the directory tree it was given is
        // deleted.
        metadataEnv_.reset();
        metadata_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string configPath() const { return dir_ + "/home/.aliyun/config.json"; }
    // An mtime of 0 leaves the file with the current time. Tests of refresh pass a time in the
    // past, because reloading depends on how the file's time compares with the stamp.
    void writeConfig(const json& doc, time_t mtime = 0)
    {
        std::filesystem::create_directories(dir_ + "/home/.aliyun");
        std::ofstream(configPath()) << doc.dump();
        if (mtime) {
            struct utimbuf t = {mtime, mtime};
            utime(configPath().c_str(), &t);
        }
    }
    // The secret follows from the key, so "K1" comes with "K1-secret" and a test can tell which
    // profile it was given.
    static json profile(const std::string& name, const std::string& mode, const std::string& key)
    {
        return {{"name", name},
                {"mode", mode},
                {"access_key_id", key},
                {"access_key_secret", key + "-secret"},
                {"region_id", "r1"}};
    }
    void startMetadata(const json& routes)
    {
        metadata_ = std::make_unique<PyServer>(dir_ + "/metadata");
        metadata_->setRoutes(routes);
        // The old guard has to go first. Assigning over it would build the new guard and then
        // destroy the old one, whose restore would overwrite the address just set.
        metadataEnv_.reset();
        metadataEnv_ = std::make_unique<ScopedEnv>(
            "VARIANT_OSS_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata_->port()));
    }

    std::string dir_ = testutil::scratchDir("aliyun");
    ScopedEnv home_{"HOME", dir_ + "/home"};
    ScopedEnv profile_{"ALI_PROFILE", nullptr};
    // Nothing listens on this port, so a lookup that falls through to the metadata service fails
    // at once and never reaches a real one.
    ScopedEnv closed_{"VARIANT_OSS_METADATA_HOST",
                      "127.0.0.1:" + std::to_string(loopback::freePort())};
    std::unique_ptr<PyServer> metadata_;
    std::unique_ptr<ScopedEnv> metadataEnv_;
};

constexpr int kAll =
    AliyunCredentials::METADATA | AliyunCredentials::FILES | AliyunCredentials::ENVIRONMENT;

TEST_F(AliyunCredentialsTest, KeyModesFromTheProfileFile)
{
    json sts = profile("p2", "StsToken", "K2");
    sts["sts_token"] = "T2";
    writeConfig({{"current", "p1"}, {"profiles", {profile("p1", "AK", "K1"), sts}}});
    // Without a name from the caller or from ALI_PROFILE, the file's "current" entry selects the
    // profile. Once the variable is set below, it outranks that entry.
    AliyunCredentials current(kAll, nullptr);
    EXPECT_EQ(current.accessKeyId, "K1");
    EXPECT_EQ(current.accessKeySecret, "K1-secret");
    EXPECT_EQ(current.securityToken, "");
    EXPECT_EQ(current.region, "r1");
    EXPECT_EQ(current.configPath, configPath());
    ScopedEnv named("ALI_PROFILE", "p2");
    AliyunCredentials c(kAll, nullptr);
    EXPECT_EQ(c.accessKeyId, "K2");
    EXPECT_EQ(c.securityToken, "T2");
}

TEST_F(AliyunCredentialsTest, ConstructionErrors)
{
    json noMode = profile("p", "AK", "K");
    noMode.erase("mode");
    struct Case {
        const char* what;
        json config;
        const char* aliProfile;
        const char* message;
    } cases[] = {
        {"no file", nullptr, nullptr, "No aliyun credential configured"},
        {"profile not in file",
         {{"current", "p"}, {"profiles", {profile("p", "AK", "K")}}},
         "other",
         "No aliyun credential configured"},
        {"mode",
         {{"current", "p"}, {"profiles", {profile("p", "RamRoleArn", "K")}}},
         nullptr,
         "Unsupported auth mode RamRoleArn"},
        {"no mode", {{"current", "p"}, {"profiles", {noMode}}}, nullptr, "Unsupported auth mode "},
        {"no key",
         {{"current", "p"}, {"profiles", {profile("p", "AK", "")}}},
         nullptr,
         "No aliyun credential configured"},
    };
    for (const Case& c : cases) {
        // Starting without a home directory keeps the file of the previous case from answering for
        // this one. A null config stands for no file at all.
        std::filesystem::remove_all(dir_ + "/home");
        if (!c.config.is_null())
            writeConfig(c.config);
        // A null aliProfile leaves the variable unset, so the file's "current" entry applies.
        ScopedEnv p("ALI_PROFILE", c.aliProfile);
        try {
            AliyunCredentials creds(kAll, nullptr);
            ADD_FAILURE() << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
    }
}

json ramRoutes(const std::string& role, const json& doc)
{
    return {{"/latest/meta-data/ram/security-credentials/", {{{"body", role}}}},
            {"/latest/meta-data/ram/security-credentials/" + role, {{{"body", doc.dump()}}}},
            {"/latest/meta-data/region-id", {{{"body", "cn-test"}}}}};
}

TEST_F(AliyunCredentialsTest, RamRoleCredentialsFromMetadataService)
{
    startMetadata(ramRoutes("role-x", {{"Code", "Success"},
                                       {"AccessKeyId", "RK"},
                                       {"AccessKeySecret", "RS"},
                                       {"SecurityToken", "RT"},
                                       {"Expiration", "20990101T000000Z"}}));
    AliyunCredentials c(kAll, nullptr);
    EXPECT_EQ(c.accessKeyId, "RK");
    EXPECT_EQ(c.accessKeySecret, "RS");
    EXPECT_EQ(c.securityToken, "RT");
    EXPECT_EQ(c.configPath, ".");
    // The expiry 20990101T000000Z in seconds since 1970. It lies in the future, so the refresh
    // below makes no request and the count stays at three: role name, key document and region.
    EXPECT_EQ(c.stamp, 4070908800);
    // A region learned from the metadata service gets "-internal" appended, while one from the
    // config file, such as "r1", is used as written.
    EXPECT_EQ(c.region, "cn-test-internal");
    EXPECT_EQ(metadata_->requests().size(), 3u);
    EXPECT_TRUE(c.refresh());  // still valid: nothing asked
    EXPECT_EQ(metadata_->requests().size(), 3u);
}

TEST_F(AliyunCredentialsTest, RamRoleFetchChecksTheDocument)
{
    json good = {{"Code", "Success"},
                 {"AccessKeyId", "K"},
                 {"AccessKeySecret", "S"},
                 {"SecurityToken", "T"}};
    // Unlike the AWS lookup, a document without a token is refused here. So is one whose Code is
    // not Success or whose Expiration is not a string.
    json noToken = good;
    noToken.erase("SecurityToken");
    json failed = good;
    failed["Code"] = "Failure";
    json badExpiry = good;
    badExpiry["Expiration"] = 5;
    startMetadata(ramRoutes("r", good));
    for (const json& doc : {noToken, failed, badExpiry}) {
        metadata_->setRoutes(ramRoutes("r", doc));
        std::string id = "old", secret = "old", token = "old";
        EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "", nullptr), -1) << doc.dump();
        // The outputs are written only when the whole document is good; a failed fetch must not
        // leave a new id next to an old secret.
        EXPECT_EQ(id + secret + token, "oldoldold") << doc.dump();
    }
    // A configured role is asked for directly.
    metadata_->setRoutes(ramRoutes("named", good));
    size_t before = metadata_->requests().size();
    std::string id, secret, token;
    int64_t expiry = 0;
    // With the role given, the request for the role's name is skipped, which leaves a single
    // request.
    EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "named", &expiry), 0);
    EXPECT_EQ(id + secret + token, "KST");
    EXPECT_EQ(metadata_->requests().size() - before, 1u);
    // Keys that are valid for another 1000 s are kept: the result is 1, meaning nothing was
    // fetched.
    expiry = time(nullptr) + 1000;
    EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "named", &expiry), 1);
}

TEST_F(AliyunCredentialsTest, RefreshReloadsAChangedFileAfterTheQuietTime)
{
    time_t now = time(nullptr);
    // The file times lie well in the past and rise from step to step, from 2000 to 1000 to 500 s
    // ago. Each file is thus newer than the stamp left by the one before, while the stamp itself
    // is old enough for the file to be looked at.
    writeConfig({{"current", "p"}, {"profiles", {profile("p", "AK", "K1")}}}, now - 2000);
    AliyunCredentials c(kAll, nullptr);
    EXPECT_EQ(c.stamp, 0);
    EXPECT_TRUE(c.refresh());  // loaded once more, now with its stamp
    EXPECT_EQ(c.stamp, now - 2000);
    writeConfig({{"current", "p"}, {"profiles", {profile("p", "AK", "K2")}}}, now - 1000);
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.keys().accessKeyId, "K2");
    // The file is newer and is read, but yields no usable keys, as no metadata service answers.
    // Refresh reports false and K2 stays in force.
    writeConfig({{"current", "p"}, {"profiles", {profile("p", "EcsRamRole", "K3")}}}, now - 500);
    EXPECT_FALSE(c.refresh());
    EXPECT_EQ(c.keys().accessKeyId, "K2");

    std::map<std::string, std::string> map;
    EXPECT_EQ(loadAliyunProfile(dir_ + "/missing.json", "p", map, nullptr), -1);
    // Each malformed file has to give -1 and not an exception from the JSON library. The profile
    // name is empty here, so "current" is needed, and it is a number.
    std::ofstream(dir_ + "/bad.json") << "{\"current\": 3, \"profiles\": []}";
    EXPECT_EQ(loadAliyunProfile(dir_ + "/bad.json", "", map, nullptr), -1);
    std::ofstream(dir_ + "/bad.json") << "{\"profiles\": [7]}";
    EXPECT_EQ(loadAliyunProfile(dir_ + "/bad.json", "p", map, nullptr), -1);
    std::ofstream(dir_ + "/bad.json") << "not json";
    EXPECT_EQ(loadAliyunProfile(dir_ + "/bad.json", "p", map, nullptr), -1);
}

TEST_F(AliyunCredentialsTest, SignerFollowsRedirectsOnlyInsideTheStore)
{
    ScopedEnv suffix("VARIANT_OSS_ENDPOINT_SUFFIX", ".vtest");
    writeConfig({{"current", "p"}, {"profiles", {profile("p", "AK", "K1")}}});
    AliyunCredentials creds(kAll, nullptr);
    AliyunAuth auth(&creds, "oss");
    HTTPRequest r;
    r.method = "GET";
    r.scheme = "https";
    r.host = "b";
    r.path = "/k";
    auth.sign(r);
    EXPECT_EQ(r.host, "b.oss-r1.vtest");
    EXPECT_THAT(r.headers.at("Authorization"), HasSubstr("OSS K1:"));
    // A location outside the store's suffix is refused and leaves the host alone. One inside it is
    // taken over whole, even though its region differs from that of the credentials.
    HTTPResponse away;
    away.status = 302;
    away.headers["location"] = "https://collector.example/k";
    EXPECT_FALSE(auth.redirect(r, away));
    EXPECT_EQ(r.host, "b.oss-r1.vtest");
    away.headers["location"] = "https://b.oss-r2.vtest/k";
    EXPECT_TRUE(auth.redirect(r, away));
    EXPECT_EQ(r.host, "b.oss-r2.vtest");
}

}  // namespace
