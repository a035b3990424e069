/*
 * Finds AWS access keys and a region, keeps the keys current, and signs HTTP requests with them.
 * For each attempt, sign refreshes the credentials, copies the keys under a lock and passes them
 * to signRequestV4, which completes the host before it computes the signature over it. When the
 * store answers with a redirect, redirect changes the request and the remembered region, and the
 * request must then be signed again. The credentials object notes the source of its keys in
 * credentialsPath, and refresh rereads that source alone. One mutex is held for a whole refresh,
 * the other just while keys are copied or replaced.
 */
#include "base/http/AWSAuth.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/http/HTTPRequest.h"
#include "base/http/digest.h"
#include "base/http/instance_metadata.h"
#include "base/text.h"

namespace {

// Guards the three keys (and publication of the process-wide object).
std::mutex& credentialsMutex()
{
    static std::mutex m;
    return m;
}

// Serialises refreshes, which move stamp.
std::mutex& refreshMutex()
{
    // Held for a whole refresh, the metadata fetch included, and taken before credentialsMutex.
    // Keep that order to avoid deadlock; keys() takes the other mutex alone, so it can still hand
    // out the old keys during a slow fetch.
    static std::mutex m;
    return m;
}

std::string awsMetadataHost() { return settingOr(EnvKnob::AwsMetadataHost, "169.254.169.254"); }

// Strips everything isspace accepts, so the newline left by getline and the carriage return of a
// CRLF file go too. The cast matters because isspace is undefined for negative char values.
std::string stripSpace(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

}  // namespace

std::string trimBlanks(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t");
    // With nothing but blanks there is no first character to keep, and substr would throw on npos.
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

std::string awsEndpointSuffix()
{
    return settingOr(EnvKnob::S3EndpointSuffix, ".amazonaws.com");
}

// ------------------------------------------------------------- signing

void signRequestV4(HTTPRequest& request, const std::string& service, const std::string& region,
                   const AWSKeys& keys, time_t now)
{
    struct tm utc;
    gmtime_r(&now, &utc);
    char amzDate[32];
    strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &utc);
    // The first eight characters are the day: 20240102T030405Z gives 20240102. Scope and signing
    // key must use the same day as X-Amz-Date, so it is cut from that string.
    std::string dateStamp(amzDate, 8);
    // An empty body is hashed like any other, so requests without a body carry the hash header
    // too.
    std::string payloadHash = hexLower(sha256(request.body));

    request.headers["X-Amz-Date"] = amzDate;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    if (!keys.sessionToken.empty())
        request.headers["X-Amz-Security-Token"] = keys.sessionToken;
    request.method = toUpper(request.method);

    // A bare bucket is completed, for example "b" with service s3 and region us-east-1 becomes
    // b.s3.us-east-1.amazonaws.com. A host that already has the suffix stays, so signing a retry
    // does not append it twice. This must precede the canonical headers, since the host is signed.
    std::string suffix = awsEndpointSuffix();
    if (!request.host.ends_with(suffix))
        request.host += "." + service + "." + region + suffix;
    request.headers["Host"] = request.host;
    request.connectTo = settingOr(EnvKnob::S3EndpointAddress, "");

    // Signature Version 4 wants lower-case names in sorted order, which the map supplies. Headers
    // not selected here can change after signing without breaking the signature.
    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : request.headers) {
        std::string lower = toLower(name);
        if (lower == "host" || lower == "content-type" || lower.compare(0, 6, "x-amz-") == 0)
            canonical[lower] = trimBlanks(value);
    }
    std::string signedHeaders;
    // Path and query go in exactly as the request holds them, so they must already be in the
    // encoded and sorted form the server will rebuild.
    std::vector<std::string> lines = {request.method, request.path, request.query};
    for (const auto& [name, value] : canonical) {
        lines.push_back(name + ":" + value);
        if (!signedHeaders.empty())
            signedHeaders += ';';
        signedHeaders += name;
    }
    // The empty line ends the header block; the canonical request format requires it before the
    // list of signed names.
    lines.push_back("");
    lines.push_back(signedHeaders);
    lines.push_back(payloadHash);
    std::string canonicalHash = hexLower(sha256Lines(lines));

    std::string scope = dateStamp + "/" + region + "/" + service + "/aws4_request";
    // Each HMAC result is the key of the next, in the order day, region, service, terminator. The
    // order must match the scope string, or the server derives another key.
    std::string key = hmacSha256("AWS4" + keys.secretAccessKey, dateStamp);
    key = hmacSha256(key, region);
    key = hmacSha256(key, service);
    key = hmacSha256(key, "aws4_request");
    std::string signature =
        hexLower(hmacSha256Lines(key, {"AWS4-HMAC-SHA256", amzDate, scope, canonicalHash}));
    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" +
                                       scope + ", SignedHeaders=" + signedHeaders +
                                       ", Signature=" + signature;
}

AWSAuth::AWSAuth(AWSCredentials* credentials, std::string service, std::string region)
    : credentials_(credentials), service_(std::move(service)), region_(std::move(region))
{
}

void AWSAuth::sign(HTTPRequest& request)
{
    // The result is ignored on purpose of the flow: after a failed refresh the old keys are still
    // in place and are used for signing.
    credentials_->refresh();
    // A region given to the constructor or learned from a redirect wins over the credentials' own.
    // That one can be read without the lock because refresh never changes it.
    signRequestV4(request, service_, region_.empty() ? credentials_->region : region_,
                  credentials_->keys(), time(nullptr));
}

// Changes are gathered in next and region and stored together at the end. With none of the three
// hints present it returns true and leaves the request unchanged.
bool AWSAuth::redirect(HTTPRequest& request, const HTTPResponse& response)
{
    // Work on a copy: a redirect that is refused leaves the request as it was.
    HTTPRequest next = request;
    std::string region = region_;
    std::string suffix = awsEndpointSuffix();
    auto bucketRegion = response.headers.find("x-amz-bucket-region");
    if (bucketRegion != response.headers.end()) {
        // Cuts the host back to the bucket: b.s3.us-east-1.amazonaws.com becomes "b". The next
        // signing then appends the region from the header.
        size_t cut = next.host.find("." + service_ + ".");
        if (cut != std::string::npos)
            next.host.resize(cut);
        region = bucketRegion->second;
    }
    const std::string& body = response.body;
    size_t open = body.find("<Endpoint>");
    size_t close = body.find("</Endpoint>");
    if (body.size() > 9 && open != std::string::npos && close != std::string::npos) {
        // The opening tag is 10 characters long. If the closing tag does not lie beyond the start
        // of the text, the host becomes empty instead of the length wrapping around.
        size_t from = open + 10;
        next.host = close > from ? body.substr(from, close - from) : std::string();
        // Signed requests go only to hosts of the store's own domain.
        if (!next.host.ends_with(suffix))
            return false;
    }
    auto location = response.headers.find("location");
    if (location != response.headers.end()) {
        if (!applyLocation(next, location->second))
            return false;
        // A location without a scheme is not checked against the suffix, because the host may at
        // this point be just the bucket name, which signing completes later.
        if (location->second.find("://") != std::string::npos && !next.host.ends_with(suffix))
            return false;
    }
    request = std::move(next);
    region_ = std::move(region);
    return true;
}

// ----------------------------------------------------------- credentials

int loadIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& map, int64_t* stamp)
{
    // A nonzero result ends the call before the file is opened, with map untouched.
    int check = checkReloadStamp(path, stamp);
    if (check != 0)
        return check;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    // getline may move the buffer as it grows it, so the struct frees whatever pointer is current,
    // on the early returns as well.
    struct LineBuffer {
        char* data = nullptr;
        size_t capacity = 0;
        ~LineBuffer() { free(data); }
    } buf;
    bool inSection = false;
    std::string key;  // the last key line, for continuations
    size_t keyIndent = 0;
    // Whole lines: a session token is often longer than any fixed piece, and
    // a cut line would read as a second key line.
    ssize_t got;
    while ((got = getline(&buf.data, &buf.capacity, f)) >= 0) {
        std::string raw(buf.data, static_cast<size_t>(got));
        // The indent is measured on the raw line, since stripping loses it and continuations are
        // recognised by it.
        size_t indent = 0;
        while (indent < raw.size() && isspace(static_cast<unsigned char>(raw[indent])))
            ++indent;
        std::string line = stripSpace(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string name = stripSpace(line.substr(1, line.size() - 2));
            // A section that appears twice is merged, with later keys replacing earlier ones. An
            // empty header name never matches.
            inSection = !name.empty() && name == section;
            key.clear();
            continue;
        }
        if (!inSection)
            continue;
        // A line indented deeper than its key belongs to that key's value. So "s3 =" followed by
        // an indented "region = x" yields s3 = "\nregion = x" and does not overwrite the profile's
        // own region.
        if (!key.empty() && indent > keyIndent) {
            map[key] += "\n" + line;
            continue;
        }
        // Splits at the first separator only, so "k = ab=c:d" gives "ab=c:d" and values may
        // contain both characters.
        size_t sep = line.find_first_of(":=");
        if (sep == std::string::npos)
            return -1;
        std::string k = line.substr(0, sep);
        while (!k.empty() && isspace(static_cast<unsigned char>(k.back())))
            k.pop_back();
        size_t v = sep + 1;
        while (v < line.size() && isspace(static_cast<unsigned char>(line[v])))
            ++v;
        map[k] = line.substr(v);
        key = k;
        keyIndent = indent;
    }
    // getline returns -1 for end of file and for a read error alike; ferror tells them apart.
    return ferror(f) ? -1 : 0;
}

int fetchAwsRoleCredentials(std::map<std::string, std::string>& map, int64_t* expiry)
{
    std::string body;
    const int r = fetchRoleDocument(awsMetadataHost(), "/latest/meta-data/iam/security-credentials/",
                                    std::string(), expiry, body);
    return r != 0 ? r : parseAwsRoleCredentials(body, map, expiry);
}

int parseAwsRoleCredentials(const std::string& body, std::map<std::string, std::string>& map,
                            int64_t* expiry)
{
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // catches.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return -1;
    // Members are copied before Code is checked, so map can hold entries even when the result is
    // -1.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.value().is_string())
            map[it.key()] = it.value().get<std::string>();
    if (credentialValue(map, "Code") != "Success")
        return -1;
    std::string expiration = credentialValue(map, "Expiration");
    int64_t seconds;
    // An expiry that is missing or cannot be parsed leaves the old value in place, and the call
    // still succeeds.
    if (expiry && !expiration.empty() && parseCompactUtc(expiration, seconds))
        *expiry = seconds;
    return 0;
}

AWSCredentials::AWSCredentials(int sourceBits, const char* profileName) : sources(sourceBits)
{
    const bool env = sources & ENVIRONMENT;
    const char* named = profileName;
    if (!named && env)
        named = getenv("AWS_PROFILE");
    std::string configSection;
    if (named) {
        profile = named;
        // The two files name sections differently: profile dev is [profile dev] in the
        // configuration file and [dev] in the credential file.
        configSection = "profile " + profile;
    } else {
        profile = configSection = "default";
    }
    std::string home = credentialHome(env);

    std::map<std::string, std::string> map;
    if (sources & FILES) {
        const char* configFile = env ? getenv("AWS_CONFIG_FILE") : nullptr;
        if (configFile) {
            if (loadIniSection(configFile, configSection, map, nullptr) < 0)
                throw RuntimeError(
                    ERRMSG_FORMAT("Failed to load from AWS_CONFIG_FILE %s", configFile));
        } else if (!home.empty()) {
            // The default file is optional, so its result is ignored, whereas a file named by the
            // environment must load.
            loadIniSection(home + "/.aws/config", configSection, map, nullptr);
        }
        if (!map.empty()) {
            accessKeyId = credentialValue(map, "aws_access_key_id");
            secretAccessKey = credentialValue(map, "aws_secret_access_key");
            sessionToken = credentialValue(map, "aws_session_token");
            region = credentialValue(map, "region");
        }

        // Without this, keys from the configuration file would mix with those of the credential
        // file.
        map.clear();
        const char* credentialsFile = env ? getenv("AWS_SHARED_CREDENTIALS_FILE") : nullptr;
        if (credentialsFile) {
            credentialsPath = credentialsFile;
            if (loadIniSection(credentialsPath, profile, map, &stamp) < 0)
                throw RuntimeError(ERRMSG_FORMAT(
                    "Failed to load from AWS_SHARED_CREDENTIALS_FILE %s", credentialsFile));
        } else if (!home.empty()) {
            credentialsPath = home + "/.aws/credentials";
            // Clearing the path lets the metadata service be tried below and keeps refresh from
            // rereading this file.
            if (loadIniSection(credentialsPath, profile, map, &stamp) < 0)
                credentialsPath.clear();
        }
        if (!map.empty()) {
            accessKeyId = credentialValue(map, "aws_access_key_id");
            secretAccessKey = credentialValue(map, "aws_secret_access_key");
            sessionToken = credentialValue(map, "aws_session_token");
        }
    }

    // Skipped once a credential file has loaded, even if that file lacks the profile's section.
    if ((sources & METADATA) && credentialsPath.empty()) {
        credentialsPath = ".";
        map.clear();
        if (fetchAwsRoleCredentials(map, &stamp) < 0)
            credentialsPath.clear();
        if (!map.empty()) {
            accessKeyId = credentialValue(map, "AccessKeyId");
            secretAccessKey = credentialValue(map, "SecretAccessKey");
            sessionToken = credentialValue(map, "Token");
        }
    }

    if (env) {
        const char* id = getenv("AWS_ACCESS_KEY_ID");
        const char* secret = getenv("AWS_SECRET_ACCESS_KEY");
        // True when exactly one of the two is set; half a pair must not be combined with a key
        // from another source.
        if (!id != !secret)
            throw RuntimeError(ERRMSG_FORMAT(
                "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"));
        if (id) {
            accessKeyId = id;
            secretAccessKey = secret;
            const char* token = getenv("AWS_SESSION_TOKEN");
            sessionToken = token ? token : "";
            // The environment outranks the other sources: a later refresh
            // from a file or the metadata service must not replace it.
            credentialsPath.clear();
        }
    }

    if (accessKeyId.empty() || secretAccessKey.empty())
        throw RuntimeError(ERRMSG_FORMAT("No aws credential configured"));

    if (env) {
        const char* r = getenv("AWS_DEFAULT_REGION");
        if (r)
            region = r;
    }
    if (region.empty() && (sources & METADATA)) {
        std::string zone;
        if (fetchInstanceMetadata(awsMetadataHost(),
                                  "/latest/meta-data/placement/availability-zone", zone)) {
            // Drops the zone letter: us-east-1a becomes us-east-1.
            while (!zone.empty() && !isdigit(static_cast<unsigned char>(zone.back())))
                zone.pop_back();
            region = zone;
        }
    }
    if (region.empty())
        region = "us-east-1";
}

// The copy is complete before the lock is released, so the three keys belong to the same set.
AWSKeys AWSCredentials::keys() const
{
    std::lock_guard<std::mutex> lock(credentialsMutex());
    return AWSKeys{accessKeyId, secretAccessKey, sessionToken};
}

bool AWSCredentials::refresh()
{
    std::lock_guard<std::mutex> serial(refreshMutex());
    if (credentialsPath.empty())
        return true;
    std::map<std::string, std::string> map;
    if (credentialsPath == ".") {
        int r = fetchAwsRoleCredentials(map, &stamp);
        // 1 means the present credentials are still valid and counts as success; -1 reports
        // failure and keeps the old keys.
        if (r != 0)
            return r > 0;
        std::lock_guard<std::mutex> lock(credentialsMutex());
        accessKeyId = credentialValue(map, "AccessKeyId");
        secretAccessKey = credentialValue(map, "SecretAccessKey");
        sessionToken = credentialValue(map, "Token");
        return true;
    }
    int r = loadIniSection(credentialsPath, profile, map, &stamp);
    if (r != 0)
        return r > 0;
    std::lock_guard<std::mutex> lock(credentialsMutex());
    accessKeyId = credentialValue(map, "aws_access_key_id");
    secretAccessKey = credentialValue(map, "aws_secret_access_key");
    sessionToken = credentialValue(map, "aws_session_token");
    return true;
}

AWSCredentials* AWSCredentials::instance()
{
    return sharedCredentials<AWSCredentials>(credentialsMutex());
}
