/*
 * Loads Alibaba Cloud credentials from a JSON profile or the instance's RAM role, and signs OSS
 * requests with an HMAC-SHA1 Authorization header. The constructor settles the mode, the region
 * and the refresh source; configPath then holds a file path, "." for role credentials, or nothing.
 * For each attempt, sign calls refresh, takes a locked copy of the keys and lets signRequestOss
 * fill in host and headers. A redirect that is accepted alters the request, which must be signed
 * again. Refreshes run one at a time, and a second mutex covers the moment the keys are swapped.
 */
#include "base/http/AliyunAuth.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/http/HTTPRequest.h"
#include "base/http/digest.h"
#include "base/http/instance_metadata.h"
#include "base/text.h"

namespace {

// The OSS credentials mutex: the three keys and publication.
std::mutex& credentialsMutex()
{
    static std::mutex m;
    return m;
}

// Serialises refreshes and guards stamp. It is taken before credentialsMutex and held during the
// fetch, while keys() needs just the other one.
std::mutex& refreshMutex()
{
    static std::mutex m;
    return m;
}

std::string ossMetadataHost() { return settingOr(EnvKnob::OssMetadataHost, "100.100.100.200"); }

// Modes whose keys stand in the profile itself, as opposed to those fetched for a role.
bool isKeyMode(const std::string& mode) { return mode == "AK" || mode == "StsToken"; }

}  // namespace

std::string ossEndpointSuffix()
{
    return settingOr(EnvKnob::OssEndpointSuffix, ".aliyuncs.com");
}

// ------------------------------------------------------------- signing

void signRequestOss(HTTPRequest& request, const std::string& service, const std::string& region,
                    const AliyunKeys& keys, time_t now)
{
    struct tm utc;
    gmtime_r(&now, &utc);
    char date[64];
    // Gives for example "Tue, 02 Jan 2024 03:04:05 GMT". The same text is sent as the header and
    // signed below, so the two cannot differ.
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &utc);
    request.headers["Date"] = date;

    std::string contentMd5, contentType;
    if (!request.body.empty()) {
        std::string digest = md5(request.body);
        contentMd5 = base64Encode(digest.data(), digest.size(), true);
        request.headers["Content-MD5"] = contentMd5;
        // operator[] adds an empty Content-Type if the request has none, and the signed text then
        // has an empty line in its place.
        contentType = request.headers["Content-Type"];
    } else {
        // Without a body both fields are signed as empty lines, so headers left on the request
        // must go or the signature would not match.
        request.headers.erase("Content-MD5");
        request.headers.erase("Content-Type");
    }
    if (!keys.securityToken.empty())
        request.headers["X-OSS-Security-Token"] = keys.securityToken;
    else
        request.headers.erase("X-OSS-Security-Token");
    request.method = toUpper(request.method);

    // The signed resource needs the bucket name. From a complete host such as
    // b.oss-cn-hangzhou.aliyuncs.com it is the first label; otherwise the host is the bare bucket
    // "b" and is completed to that form.
    std::string suffix = ossEndpointSuffix();
    std::string bucket;
    if (request.host.ends_with(suffix)) {
        bucket = request.host.substr(0, request.host.find('.'));
    } else {
        bucket = request.host;
        request.host += "." + service + "-" + region + suffix;
    }
    // Must come before the resource is built, which has to contain the path as it is sent.
    if (request.path.empty())
        request.path = "/";
    request.headers["Host"] = request.host;
    request.connectTo = settingOr(EnvKnob::OssEndpointAddress, "");

    // Takes in the security token set above, so that step has to come first. The lines follow the
    // iteration order of request.headers.
    std::string canonicalHeaders;
    for (const auto& [name, value] : request.headers) {
        const std::string lower = toLower(name);
        if (lower.compare(0, 6, "x-oss-") == 0)
            canonicalHeaders += lower + ":" + value + "\n";
    }
    std::string resource = "/" + bucket + request.path;
    if (!request.query.empty()) {
        // The map sorts the parameters by name for the signature: b=2&a=1 is signed as ?a=1&b=2,
        // while the query that is sent keeps its order.
        std::map<std::string, std::string> params;
        parseKeyValueList(request.query, params, '&', '=');
        char sep = '?';
        for (const auto& [key, value] : params) {
            resource += sep + key + "=" + value;
            sep = '&';
        }
    }
    // The order and the newlines are fixed by the OSS signature format. canonicalHeaders ends its
    // own lines, so the resource follows it directly.
    std::string toSign = request.method + "\n" + contentMd5 + "\n" + contentType + "\n" + date +
                         "\n" + canonicalHeaders + resource;
    request.headers["Authorization"] =
        "OSS " + keys.accessKeyId + ":" + hmacSha1Base64(keys.accessKeySecret, toSign);
}

AliyunAuth::AliyunAuth(AliyunCredentials* credentials, std::string service)
    : credentials_(credentials), service_(std::move(service))
{
}

void AliyunAuth::sign(HTTPRequest& request)
{
    // A failed refresh is not fatal: the old keys remain and are used. The region is read without
    // the lock because refresh does not touch it.
    credentials_->refresh();
    signRequestOss(request, service_, credentials_->region, credentials_->keys(), time(nullptr));
}

bool AliyunAuth::redirect(HTTPRequest& request, const HTTPResponse& response)
{
    auto location = response.headers.find("location");
    if (location == response.headers.end())
        return true;
    // Edits a copy, so a refused location leaves the caller's request unchanged.
    HTTPRequest next = request;
    if (!applyLocation(next, location->second))
        return false;
    // Signed requests go only to hosts of the store's own domain.
    if (location->second.find("://") != std::string::npos &&
        !next.host.ends_with(ossEndpointSuffix()))
        return false;
    request = std::move(next);
    return true;
}

// ----------------------------------------------------------- credentials

int loadAliyunProfile(const std::string& path, const std::string& profile,
                      std::map<std::string, std::string>& map, int64_t* stamp)
{
    // Nonzero means nothing is read: 1 for no reload needed, -1 for failure.
    int check = checkReloadStamp(path, stamp);
    if (check != 0)
        return check;
    std::ifstream in(path);
    if (!in)
        return -1;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return -1;
    std::string name = profile;
    // An empty profile name follows the file's "current" entry. It is looked up at each load, so a
    // refresh picks up a switch to another profile.
    if (name.empty()) {
        auto current = doc.find("current");
        if (current == doc.end() || !current->is_string())
            return -1;
        name = current->get<std::string>();
    }
    auto profiles = doc.find("profiles");
    if (profiles == doc.end() || !profiles->is_array())
        return -1;
    // The first entry with the name wins, and map is filled from that one alone. Entries without a
    // string name are passed over, but an element that is not an object fails the whole load.
    for (const auto& entry : *profiles) {
        if (!entry.is_object())
            return -1;
        auto n = entry.find("name");
        if (n == entry.end() || !n->is_string() || n->get<std::string>() != name)
            continue;
        for (auto it = entry.begin(); it != entry.end(); ++it)
            if (it.value().is_string())
                map[it.key()] = it.value().get<std::string>();
        return 0;
    }
    // Unlike loadIniSection, a profile that is not found is a failure.
    return -1;
}

int fetchRamRoleCredentials(std::string& accessKeyId, std::string& accessKeySecret,
                            std::string& securityToken, const std::string& roleName,
                            int64_t* expiry)
{
    std::string body;
    const int r = fetchRoleDocument(ossMetadataHost(), "/latest/meta-data/ram/security-credentials/",
                                    roleName, expiry, body);
    return r != 0 ? r : parseRamRoleCredentials(body, accessKeyId, accessKeySecret, securityToken,
                                                expiry);
}

int parseRamRoleCredentials(const std::string& body, std::string& accessKeyId,
                            std::string& accessKeySecret, std::string& securityToken,
                            int64_t* expiry)
{
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return -1;
    auto code = doc.find("Code");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "Success")
        return -1;
    auto expiration = doc.find("Expiration");
    int64_t seconds = 0;
    bool haveExpiry = false;
    if (expiration != doc.end()) {
        // An expiration of the wrong type rejects the document, while a string that cannot be
        // parsed just leaves *expiry as it was.
        if (!expiration->is_string())
            return -1;
        haveExpiry = parseCompactUtc(expiration->get<std::string>(), seconds);
    }
    // All three must be there before any output changes.
    auto id = doc.find("AccessKeyId");
    auto secret = doc.find("AccessKeySecret");
    auto token = doc.find("SecurityToken");
    if (id == doc.end() || !id->is_string() || secret == doc.end() || !secret->is_string() ||
        token == doc.end() || !token->is_string())
        return -1;
    if (expiry && haveExpiry)
        *expiry = seconds;
    accessKeyId = id->get<std::string>();
    accessKeySecret = secret->get<std::string>();
    securityToken = token->get<std::string>();
    return 0;
}

AliyunCredentials::AliyunCredentials(int sourceBits, const char* profileName) : sources(sourceBits)
{
    const bool env = sources & ENVIRONMENT;
    if (profileName) {
        profile = profileName;
    } else if (env) {
        const char* p = getenv("ALI_PROFILE");
        profile = p ? p : "";
    }
    std::string home = credentialHome(env);

    std::map<std::string, std::string> map;
    if ((sources & FILES) && !home.empty()) {
        configPath = home + "/.aliyun/config.json";
        // No stamp is passed, so this load records no modification time for later refreshes.
        if (loadAliyunProfile(configPath, profile, map, nullptr) != 0)
            configPath.clear();
    }
    // With no profile loaded, the instance's role is assumed.
    std::string mode = map.empty() ? std::string("EcsRamRole") : credentialValue(map, "mode");
    if (isKeyMode(mode)) {
        accessKeyId = credentialValue(map, "access_key_id");
        accessKeySecret = credentialValue(map, "access_key_secret");
        securityToken = credentialValue(map, "sts_token");
        region = credentialValue(map, "region_id");
    } else if (mode == "EcsRamRole") {
        ramRoleName = credentialValue(map, "ram_role_name");
        region = credentialValue(map, "region_id");
        // A role profile is not refreshed from its file; the path becomes "." only if the fetch
        // below succeeds. If it fails, the keys stay empty and the check further down throws.
        configPath.clear();
        // Role credentials come only from the metadata service.
        if ((sources & METADATA) &&
            fetchRamRoleCredentials(accessKeyId, accessKeySecret, securityToken, ramRoleName,
                                    &stamp) == 0)
            configPath = ".";
    } else {
        throw RuntimeError(ERRMSG_FORMAT("Unsupported auth mode %s", mode.c_str()));
    }
    if (accessKeyId.empty() || accessKeySecret.empty())
        throw RuntimeError(ERRMSG_FORMAT("No aliyun credential configured"));

    if (region.empty() && (sources & METADATA)) {
        std::string id;
        if (fetchInstanceMetadata(ossMetadataHost(), "/latest/meta-data/region-id", id))
            region = id;
    }
    if (region.empty())
        region = "cn-hangzhou";
    // Role credentials go with the internal endpoint: cn-hangzhou becomes cn-hangzhou-internal,
    // and the host b.oss-cn-hangzhou-internal.aliyuncs.com. It follows the default so that the
    // fallback region gets the ending too.
    if (mode == "EcsRamRole")
        region += "-internal";
}

AliyunCredentials::~AliyunCredentials() = default;

AliyunKeys AliyunCredentials::keys() const
{
    std::lock_guard<std::mutex> lock(credentialsMutex());
    return AliyunKeys{accessKeyId, accessKeySecret, securityToken};
}

bool AliyunCredentials::refresh()
{
    std::lock_guard<std::mutex> serial(refreshMutex());
    if (configPath.empty())
        return true;
    if (configPath == ".") {
        // Fetched into locals, so the key lock is held just for the three moves and not during the
        // network call.
        std::string id, secret, token;
        int r = fetchRamRoleCredentials(id, secret, token, ramRoleName, &stamp);
        if (r != 0)
            return r > 0;
        std::lock_guard<std::mutex> lock(credentialsMutex());
        accessKeyId = std::move(id);
        accessKeySecret = std::move(secret);
        securityToken = std::move(token);
        return true;
    }
    std::map<std::string, std::string> map;
    int r = loadAliyunProfile(configPath, profile, map, &stamp);
    if (r != 0)
        return r > 0;
    // If the file has since changed to another mode, it holds no usable keys; the old ones stay
    // and the caller gets false.
    if (!isKeyMode(credentialValue(map, "mode")))
        return false;
    std::lock_guard<std::mutex> lock(credentialsMutex());
    accessKeyId = credentialValue(map, "access_key_id");
    accessKeySecret = credentialValue(map, "access_key_secret");
    securityToken = credentialValue(map, "sts_token");
    return true;
}

AliyunCredentials* AliyunCredentials::instance()
{
    return sharedCredentials<AliyunCredentials>(credentialsMutex());
}
