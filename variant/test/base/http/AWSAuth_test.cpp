/*
 * Runs the AWS signer, the credential lookup and the INI reader against scratch files, environment
 * variables and a loopback metadata server. Expected signatures come from a Python script run as a
 * child process, so the C++ signer is never measured against itself. The credential tests share a
 * fixture that shuts out the machine's own settings. Each test puts its sources in place before it
 * constructs AWSCredentials, because the constructor already does the lookup and throws when it
 * finds no keys. Refreshes are then provoked by changing a file, a stamp or the served routes.
 * Redirect handling is checked by alternating sign and redirect on one request.
 */
#include "base/http/AWSAuth.h"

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
#include "loopback.h"
#include "test_util.h"

namespace {

using loopback::PyServer;
using loopback::ScopedEnv;
using testing::HasSubstr;

// stdout of a command, without its last newline.
std::string capture(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    // The output may be longer than the buffer, so pieces are appended until fread returns 0,
    // which it does at the end of the output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Single quotes make the shell take semicolons and runs of blanks literally. The text must not
// hold a single quote itself, as that would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Cuts out the text between "name=" and the next comma, or up to the end for the last field. In
// "SignedHeaders=host;x-amz-date, Signature=ab", asking for SignedHeaders gives "host;x-amz-date",
// and Signature, with no comma after it, gives "ab". The name has to be present in the string.
std::string field(const std::string& auth, const std::string& name)
{
    size_t at = auth.find(name + "=");
    size_t end = auth.find(',', at);
    return auth.substr(at + name.size() + 1,
                       end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// A fixed instant keeps the date header, the day in the credential scope and therefore the
// signature equal on every run.
constexpr time_t kClock = 1704164645;  // 2024-01-02 03:04:05 UTC

TEST(SignRequestV4Test, SignatureEqualsIndependentComputation)
{
    // The suffix takes the place of amazonaws.com in the completed host. The address shows up only
    // in connectTo, so a request can be sent to a local port while host and the signed Host header
    // keep the store's name.
    ScopedEnv suffix("VARIANT_S3_ENDPOINT_SUFFIX", ".vtest");
    ScopedEnv address("VARIANT_S3_ENDPOINT_ADDRESS", "127.0.0.1:9");
    HTTPRequest r;
    r.method = "get";
    r.scheme = "https";
    r.host = "bkt";
    r.path = "/dir/key.bam";
    r.query = "versionId=3";
    r.headers["Range"] = "bytes=0-99";
    r.headers["Connection"] = "keep-alive";
    // Blanks and tabs at both ends have to go before signing, while the two blanks inside stay.
    // The script is therefore given "a  b" as the value.
    r.headers["X-Amz-Meta-Odd"] = " \t a  b \t";
    AWSKeys keys{"AKID", "SECRET/KEY+1", "TOKEN"};
    signRequestV4(r, "s3", "us-test-1", keys, kClock);

    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.host, "bkt.s3.us-test-1.vtest");
    EXPECT_EQ(r.headers.at("Host"), r.host);
    EXPECT_EQ(r.connectTo, "127.0.0.1:9");
    EXPECT_EQ(r.headers.at("X-Amz-Date"), "20240102T030405Z");
    std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(r.headers.at("X-Amz-Content-SHA256"), emptyHash);
    EXPECT_EQ(r.headers.at("X-Amz-Security-Token"), "TOKEN");
    std::string auth = r.headers.at("Authorization");
    // The scope joins the key id, the day, the region, the service and a fixed ending. The day
    // 20240102 has to agree with the date part of X-Amz-Date, since both derive from kClock.
    EXPECT_EQ(auth.substr(0, auth.find(", ")),
              "AWS4-HMAC-SHA256 Credential=AKID/20240102/us-test-1/s3/aws4_request");
    // Names are in lower case, sorted and joined by semicolons. Range and Connection were set
    // above but are not in the list, so changing them does not invalidate the signature.
    EXPECT_EQ(field(auth, "SignedHeaders"),
              "host;x-amz-content-sha256;x-amz-date;x-amz-meta-odd;x-amz-security-token");
    // The script takes the secret, method, path, query, time, region and service in this order,
    // followed by the signed headers as name:value. The headers must be the same five, in the same
    // order, as in SignedHeaders, or the two computations sign different texts.
    std::string expected =
        capture(loopback::python() + " -S -E " + testutil::quoted(loopback::serverScript()) +
                " sigv4 'SECRET/KEY+1' GET /dir/key.bam versionId=3 20240102T030405Z us-test-1 s3 "
                "host:bkt.s3.us-test-1.vtest x-amz-content-sha256:" +
                emptyHash + " x-amz-date:20240102T030405Z " + quoted("x-amz-meta-odd:a  b") +
                " x-amz-security-token:TOKEN");
    // SHA-256 gives 32 bytes, so 64 hex digits. If the script could not run, the output has
    // another length and the test stops here instead of reporting a misleading signature mismatch.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(field(auth, "Signature"), expected);

    // Signing again keeps the completed host.
    signRequestV4(r, "s3", "us-test-1", keys, kClock);
    EXPECT_EQ(r.host, "bkt.s3.us-test-1.vtest");
    // The request still carries the headers of the first pass, Authorization among them. An equal
    // signature for the same clock shows that they do not leak into the second one, which matters
    // because a request is signed again after a redirect.
    EXPECT_EQ(field(r.headers.at("Authorization"), "Signature"), expected);
}

// No endpoint variables are set here, so the host gets the default domain and connectTo stays
// empty. The keys have an empty session token, which must produce no header at all, not an empty
// one; otherwise it would also turn up in SignedHeaders.
TEST(SignRequestV4Test, SignsOnlyHostContentTypeAndAmzHeaders)
{
    HTTPRequest r;
    r.method = "HEAD";
    r.host = "b";
    r.path = "/k";
    r.body = "payload";
    r.headers["Range"] = "bytes=0-1";
    r.headers["Connection"] = "close";
    signRequestV4(r, "s3", "r", AWSKeys{"A", "S", ""}, kClock);
    EXPECT_EQ(r.host, "b.s3.r.amazonaws.com");
    EXPECT_EQ(r.connectTo, "");
    EXPECT_EQ(field(r.headers.at("Authorization"), "SignedHeaders"),
              "host;x-amz-content-sha256;x-amz-date");
    EXPECT_EQ(r.headers.count("X-Amz-Security-Token"), 0u);
    EXPECT_EQ(r.headers.at("X-Amz-Content-SHA256"), hexLower(sha256("payload")));
    // Only the ends are trimmed, of blanks as well as tabs; the tab inside stays. A string of
    // nothing but blanks becomes empty.
    EXPECT_EQ(trimBlanks(" \t a \t b\t "), "a \t b");
    EXPECT_EQ(trimBlanks(" \t"), "");
}

// Every test starts from a home without profile files, no AWS variables and
// a metadata address where nothing listens.
class AWSCredentialsTest : public ::testing::Test {
protected:
    // The directory exists for each test, but HOME points at dir_/nohome until a test calls
    // useHome(). Files written here are thus out of sight for tests that want no profile.
    void SetUp() override { std::filesystem::create_directories(dir_ + "/home/.aws"); }
    void TearDown() override
    {
        // The server was given a directory below dir_, so it is ended before that tree is deleted.
        metadata_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The stream is a temporary that closes at the end of the statement, so the text is complete
    // on disk before the next line of a test reads it. An earlier file of that name is replaced.
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_ + "/home/.aws/" + name) << text;
    }

    // Must run before AWSCredentials is constructed, since the constructor already asks the
    // service. The counter gives each server a directory of its own.
    void startMetadata(const nlohmann::json& routes)
    {
        metadata_ = std::make_unique<PyServer>(dir_ + "/metadata" + std::to_string(++servers_));
        metadata_->setRoutes(routes);
        metadataEnv_.reset();  // restores before the next one saves
        metadataEnv_ = std::make_unique<ScopedEnv>(
            "VARIANT_AWS_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata_->port()));
    }

    // Serves the three steps of a role lookup: the role's name, the document with its keys, and
    // the zone from which the region is derived. Each path maps to a list of answers, here with
    // one entry.
    static nlohmann::json roleRoutes(const std::string& role, const nlohmann::json& document)
    {
        return {
            {"/latest/meta-data/iam/security-credentials/", {{{"body", role}}}},
            {"/latest/meta-data/iam/security-credentials/" + role, {{{"body", document.dump()}}}},
            {"/latest/meta-data/placement/availability-zone", {{{"body", "us-test-1b"}}}}};
    }

    // Declared first because the initialisers of home_ and vars_ are built in declaration order,
    // and home_ already uses the path.
    std::string dir_ = testutil::scratchDir("aws");
    int servers_ = 0;
    ScopedEnv home_{"HOME", dir_ + "/nohome"};
    // A null value leaves the variable unset. The last entry names a port where nothing listens,
    // so a lookup that falls through to the metadata service fails quickly and cannot pick up real
    // credentials from the machine running the tests.
    ScopedEnv vars_[9] = {
        {"AWS_PROFILE", nullptr},
        {"AWS_CONFIG_FILE", nullptr},
        {"AWS_SHARED_CREDENTIALS_FILE", nullptr},
        {"AWS_ACCESS_KEY_ID", nullptr},
        {"AWS_SECRET_ACCESS_KEY", nullptr},
        {"AWS_SESSION_TOKEN", nullptr},
        {"AWS_DEFAULT_REGION", nullptr},
        {"VARIANT_S3_ENDPOINT_SUFFIX", ".vtest"},
        {"VARIANT_AWS_METADATA_HOST", "127.0.0.1:" + std::to_string(loopback::freePort())}};
    std::unique_ptr<PyServer> metadata_;
    // Declared after vars_, so it is destroyed first: it puts back the closed port, and only then
    // does vars_ restore the value from outside the test.
    std::unique_ptr<ScopedEnv> metadataEnv_;
    // The caller has to keep the returned guard in a local variable. A discarded one would restore
    // HOME at the end of the statement.
    ScopedEnv useHome() { return ScopedEnv("HOME", dir_ + "/home"); }
};

constexpr int kAll = AWSCredentials::METADATA | AWSCredentials::FILES | AWSCredentials::ENVIRONMENT;

// The config file names its section "profile prod" while the credentials file uses plain "prod",
// and one profile name has to find both. Keys come from one file and the region from the other.
// Both "=" and ":" are used as separators.
TEST_F(AWSCredentialsTest, ProfileSelectsSectionsOfBothFiles)
{
    auto home = useHome();
    write("config", "[default]\nregion = us-def-1\n[profile prod]\nregion=eu-prod-1\n");
    write(
        "credentials",
        "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n"
        "[prod]\naws_access_key_id: PROD\naws_secret_access_key: prodsecret\naws_session_token = tok\n");
    {
        AWSCredentials c(kAll, nullptr);
        EXPECT_EQ(c.profile, "default");
        EXPECT_EQ(c.accessKeyId, "DEF");
        EXPECT_EQ(c.region, "us-def-1");
        EXPECT_EQ(c.credentialsPath, dir_ + "/home/.aws/credentials");
    }
    ScopedEnv profile("AWS_PROFILE", "prod");
    AWSCredentials c(kAll, nullptr);
    EXPECT_EQ(c.profile, "prod");
    EXPECT_EQ(c.accessKeyId, "PROD");
    EXPECT_EQ(c.secretAccessKey, "prodsecret");
    EXPECT_EQ(c.sessionToken, "tok");
    EXPECT_EQ(c.region, "eu-prod-1");
    // The constructor's argument outranks AWS_PROFILE, which is still "prod" at this point.
    AWSCredentials named(kAll, "default");
    EXPECT_EQ(named.accessKeyId, "DEF");
}

TEST_F(AWSCredentialsTest, EnvironmentOutranksFilesAndStaysInForce)
{
    auto home = useHome();
    write("credentials",
          "[default]\naws_access_key_id = FILE\naws_secret_access_key = filesecret\n");
    ScopedEnv id("AWS_ACCESS_KEY_ID", "ENV");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "envsecret");
    ScopedEnv region("AWS_DEFAULT_REGION", "ap-env-1");
    AWSCredentials c(kAll, nullptr);
    EXPECT_EQ(c.accessKeyId, "ENV");
    EXPECT_EQ(c.secretAccessKey, "envsecret");
    EXPECT_EQ(c.sessionToken, "");
    EXPECT_EQ(c.region, "ap-env-1");
    // A later change of the file must not replace them.
    write("credentials", "[default]\naws_access_key_id = NEWFILE\naws_secret_access_key = s\n");
    // A stamp of 0 rules out the quiet time as the reason for not rereading the file. If the keys
    // stay, it is because they came from the environment.
    c.stamp = 0;
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.keys().accessKeyId, "ENV");
}

TEST_F(AWSCredentialsTest, ConstructionErrors)
{
    auto home = useHome();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> env;
        const char* message;
    } cases[] = {
        {"nothing", {}, "No aws credential configured"},
        {"one key",
         {{"AWS_ACCESS_KEY_ID", "A"}},
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"},
        {"one secret",
         {{"AWS_SECRET_ACCESS_KEY", "S"}},
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"},
        {"config file",
         {{"AWS_CONFIG_FILE", dir_ + "/missing.ini"}},
         "Failed to load from AWS_CONFIG_FILE "},
        {"credentials file",
         {{"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/missing.ini"}},
         "Failed to load from AWS_SHARED_CREDENTIALS_FILE "},
    };
    for (const Case& c : cases) {
        // Held by pointer, the guards stay in place while the vector grows. They live until the
        // end of the loop body, so the variables of one case are gone before the next begins.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        // The exception is caught by hand because its text is checked too. Reaching ADD_FAILURE
        // means that the constructor accepted the setup.
        try {
            AWSCredentials creds(kAll, nullptr);
            ADD_FAILURE() << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
    }
    // A credential section holding only a region still replaces the keys.
    write("config", "[default]\naws_access_key_id = CFG\naws_secret_access_key = cfgsecret\n");
    // This shows that the config file alone is enough to supply keys, so the throw after the next
    // write can only come from the added credentials section.
    EXPECT_EQ(AWSCredentials(kAll, nullptr).accessKeyId, "CFG");
    write("credentials", "[default]\nregion = x\n");
    EXPECT_THROW(AWSCredentials(kAll, nullptr), RuntimeError);
}

TEST_F(AWSCredentialsTest, RoleCredentialsFromMetadataService)
{
    // Neither files nor variables offer keys here, so the lookup gets as far as the metadata
    // service. LastUpdated is a number, which shows that a field the lookup does not need may have
    // another type.
    startMetadata(roleRoutes("role-a", {{"Code", "Success"},
                                        {"AccessKeyId", "ROLEKEY"},
                                        {"SecretAccessKey", "rolesecret"},
                                        {"Token", "roletoken"},
                                        {"Expiration", "20990101T000000Z"},
                                        {"LastUpdated", 7}}));
    AWSCredentials c(kAll, nullptr);
    EXPECT_EQ(c.credentialsPath, ".");
    EXPECT_EQ(c.accessKeyId, "ROLEKEY");
    EXPECT_EQ(c.secretAccessKey, "rolesecret");
    EXPECT_EQ(c.sessionToken, "roletoken");
    // The expiry becomes the stamp, in seconds since 1970: 20990101T000000Z is 47117 days, times
    // 86400 gives 4070908800. As it lies in the future, the refresh below sends no request.
    EXPECT_EQ(c.stamp, 4070908800);
    EXPECT_EQ(c.region, "us-test-1");  // the zone without its letter
    auto log = metadata_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["target"], "/latest/meta-data/iam/security-credentials/role-a");
    EXPECT_EQ(log[0]["headers"]["connection"], "close");
    // Still valid: refreshing asks nothing.
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(metadata_->requests().size(), 3u);
}

TEST_F(AWSCredentialsTest, RefreshKeepsKeysWhenTheServiceFails)
{
    startMetadata(roleRoutes(
        "role-a", {{"Code", "Success"}, {"AccessKeyId", "K1"}, {"SecretAccessKey", "S1"}}));
    AWSCredentials c(kAll, nullptr);
    EXPECT_EQ(c.stamp, 0);  // no expiry: fetched again at every refresh
    metadata_->setRoutes(roleRoutes(
        "role-a", {{"Code", "Failed"}, {"AccessKeyId", "K2"}, {"SecretAccessKey", "S2"}}));
    // A refused document must not cost the caller working keys: refresh reports false and K1 stays
    // in use until a later fetch succeeds with K3.
    EXPECT_FALSE(c.refresh());
    EXPECT_EQ(c.keys().accessKeyId, "K1");
    metadata_->setRoutes(roleRoutes(
        "role-a", {{"Code", "Success"}, {"AccessKeyId", "K3"}, {"SecretAccessKey", "S3"}}));
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.keys().accessKeyId, "K3");
    EXPECT_EQ(c.keys().sessionToken, "");
}

TEST_F(AWSCredentialsTest, RoleNamesAreOneLineWithoutSlash)
{
    nlohmann::json doc = {{"Code", "Success"}, {"AccessKeyId", "K"}, {"SecretAccessKey", "S"}};
    startMetadata(roleRoutes("x", doc));
    // A slash would steer the second request to another path of the service, a line break inside
    // the name would split the request line, and an empty name would ask for the list again.
    for (const char* role : {"../../user-data", "a\nb", ""}) {
        auto routes = roleRoutes("x", doc);
        routes["/latest/meta-data/iam/security-credentials/"] = {{{"body", role}}};
        metadata_->setRoutes(routes);
        size_t before = metadata_->requests().size();
        std::map<std::string, std::string> map;
        EXPECT_EQ(fetchAwsRoleCredentials(map, nullptr), -1) << role;
        EXPECT_EQ(metadata_->requests().size() - before, 1u)
            << role;  // the role is never asked for
    }
    auto routes = roleRoutes("role-b", doc);
    // One line break at the end is tolerated and dropped before the name goes into the path,
    // unlike the one inside "a\nb" above.
    routes["/latest/meta-data/iam/security-credentials/"] = {{{"body", "role-b\n"}}};
    metadata_->setRoutes(routes);
    std::map<std::string, std::string> map;
    EXPECT_EQ(fetchAwsRoleCredentials(map, nullptr), 0);
    EXPECT_EQ(map["AccessKeyId"], "K");
}

TEST_F(AWSCredentialsTest, SignerLearnsRegionAndEndpointFromRedirects)
{
    ScopedEnv id("AWS_ACCESS_KEY_ID", "A");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "S");
    ScopedEnv region("AWS_DEFAULT_REGION", "us-test-1");
    AWSCredentials creds(AWSCredentials::ENVIRONMENT, nullptr);
    // The empty region makes the signer use the one from the credentials, us-test-1.
    AWSAuth auth(&creds, "s3", "");
    HTTPRequest r;
    r.method = "GET";
    r.scheme = "https";
    r.host = "bkt";
    r.path = "/k";
    auth.sign(r);
    EXPECT_EQ(r.host, "bkt.s3.us-test-1.vtest");

    // A bucket region in the answer replaces the signer's region and puts the host back to the
    // bare bucket. The next sign can then complete it afresh; with the old full host left in place
    // it would keep pointing at us-test-1.
    HTTPResponse moved;
    moved.status = 301;
    moved.headers["x-amz-bucket-region"] = "eu-test-2";
    ASSERT_TRUE(auth.redirect(r, moved));
    EXPECT_EQ(r.host, "bkt");
    EXPECT_EQ(auth.region(), "eu-test-2");
    auth.sign(r);
    EXPECT_EQ(r.host, "bkt.s3.eu-test-2.vtest");
    EXPECT_THAT(r.headers.at("Authorization"), HasSubstr("/eu-test-2/s3/aws4_request"));

    // An endpoint from the body is taken as the full host. It already ends in the store's suffix,
    // so signing leaves it as it is.
    HTTPResponse endpoint;
    endpoint.status = 307;
    endpoint.body = "<Error><Endpoint>bkt.s3-alt.vtest</Endpoint></Error>";
    ASSERT_TRUE(auth.redirect(r, endpoint));
    EXPECT_EQ(r.host, "bkt.s3-alt.vtest");
    auth.sign(r);
    EXPECT_EQ(r.host, "bkt.s3-alt.vtest");

    // Nothing leads a signed request out of the store's domain.
    HTTPRequest before = r;
    HTTPResponse foreign;
    foreign.status = 301;
    foreign.body = "<Endpoint>collector.example</Endpoint>";
    EXPECT_FALSE(auth.redirect(r, foreign));
    HTTPResponse away;
    away.status = 302;
    away.headers["location"] = "https://collector.example/k";
    EXPECT_FALSE(auth.redirect(r, away));
    // The host is acceptable here but the scheme drops from https to http, which would send the
    // signed headers unencrypted. It is refused like a foreign host, and the request stays as it
    // was.
    away.headers["location"] = "http://bkt.s3.eu-test-2.vtest/k";
    EXPECT_FALSE(auth.redirect(r, away));
    EXPECT_EQ(r.host, before.host);
    EXPECT_EQ(r.path, before.path);
    away.headers["location"] = "https://bkt.s3.eu-test-2.vtest/k2";
    EXPECT_TRUE(auth.redirect(r, away));
    EXPECT_EQ(r.path, "/k2");
}

struct IniCase {
    const char* what;
    const char* text;
    const char* section;
    int result;
    std::map<std::string, std::string> map;
};

TEST(LoadIniSectionTest, ReadsOneSection)
{
    std::string dir = testutil::scratchDir("ini");
    // An indented line continues the value above it, joined by a line break without its indent.
    // The first separator splits, so "k=v:w=x" gives "v:w=x". A line without a separator is an
    // error only inside the wanted section. A section that is absent or has an empty name is no
    // error: the result is 0 with an empty map.
    const IniCase cases[] = {
        {"keys",
         "# c\n; c\n[a]\nk1 = v1\nk2:v2\n  \n[b]\nk1 = other\n",
         "a",
         0,
         {{"k1", "v1"}, {"k2", "v2"}}},
        {"continuation",
         "[a]\nk = first\n    second\n  third\nn = 1\n",
         "a",
         0,
         {{"k", "first\nsecond\nthird"}, {"n", "1"}}},
        {"no separator inside", "[a]\nbroken line\n", "a", -1, {}},
        {"no separator elsewhere", "[b]\nbroken line\n[a]\nk=v\n", "a", 0, {{"k", "v"}}},
        {"padded name", "[  profile p  ]\nk=v\n", "profile p", 0, {{"k", "v"}}},
        {"empty name", "[]\nk=v\n", "", 0, {}},
        {"first separator", "[a]\nk=v:w=x\n", "a", 0, {{"k", "v:w=x"}}},
        {"absent", "[b]\nk=v\n", "a", 0, {}},
    };
    for (const IniCase& c : cases) {
        std::string path = dir + "/f.ini";
        std::ofstream(path) << c.text;
        std::map<std::string, std::string> map;
        EXPECT_EQ(loadIniSection(path, c.section, map, nullptr), c.result) << c.what;
        // After an error the contents of the map are not specified by these cases, so it is
        // compared only on success.
        if (c.result == 0) {
            EXPECT_EQ(map, c.map) << c.what;
        }
    }
    // Session tokens run past a thousand characters: a long line stays one
    // key line, whole.
    const std::string token = std::string(1500, 'T') + "=" + std::string(1500, 'U');
    std::ofstream(dir + "/long.ini") << "[a]\naws_session_token = " << token << "\nk=v\n";
    std::map<std::string, std::string> longMap;
    EXPECT_EQ(loadIniSection(dir + "/long.ini", "a", longMap, nullptr), 0);
    EXPECT_EQ(longMap, (std::map<std::string, std::string>{{"aws_session_token", token}, {"k", "v"}}));

    std::map<std::string, std::string> map;
    EXPECT_EQ(loadIniSection(dir + "/missing", "a", map, nullptr), -1);
    std::filesystem::remove_all(dir);
}

TEST(LoadIniSectionTest, ReloadsOnlyNewerFilesAfterTheQuietTime)
{
    std::string dir = testutil::scratchDir("ini");
    std::string path = dir + "/f.ini";
    std::ofstream(path) << "[a]\nk=v\n";
    time_t now = time(nullptr);
    struct utimbuf times = {now - 1000, now - 1000};
    utime(path.c_str(), &times);
    std::map<std::string, std::string> map;
    // Result 1 means that nothing was loaded. The path does not exist, so any attempt to open it
    // would have given -1 instead.
    int64_t stamp = now - 100;  // within 300 s: not even looked at
    EXPECT_EQ(loadIniSection(dir + "/missing", "a", map, &stamp), 1);
    stamp = now - 500;  // the file is older than the stamp
    EXPECT_EQ(loadIniSection(path, "a", map, &stamp), 1);
    EXPECT_TRUE(map.empty());
    // Now the file, changed 1000 s ago, is newer than the stamp of 2000 s ago and is loaded. The
    // stamp becomes the file's modification time, not the time of loading, so a later change of
    // the file still compares as newer.
    stamp = now - 2000;
    EXPECT_EQ(loadIniSection(path, "a", map, &stamp), 0);
    EXPECT_EQ(stamp, now - 1000);
    EXPECT_EQ(map["k"], "v");
    stamp = now - 2000;
    EXPECT_EQ(loadIniSection(dir + "/missing", "a", map, &stamp), -1);
    std::filesystem::remove_all(dir);
}

}  // namespace
