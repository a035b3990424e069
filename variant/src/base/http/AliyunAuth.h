#ifndef VARIANT_BASE_HTTP_ALIYUNAUTH_H
#define VARIANT_BASE_HTTP_ALIYUNAUTH_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "base/http/HTTPAuth.h"

struct AliyunKeys {
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken;
};

// Access keys and region for OSS, from the profile file
// ~/.aliyun/config.json (modes "AK", "StsToken", "EcsRamRole") and, for the
// RAM-role mode, the instance-metadata service; refreshed from where they
// came from.
class AliyunCredentials {
public:
    enum Source { METADATA = 1, FILES = 2, ENVIRONMENT = 4 };

    // Throws RuntimeError for an unsupported mode or when no key pair is found.
    AliyunCredentials(int sources, const char* profile);
    ~AliyunCredentials();

    // False (old keys kept) when the source cannot be read or no longer has
    // a key mode.
    bool refresh();
    // The three keys, read consistently with a concurrent refresh.
    AliyunKeys keys() const;

    // The process-wide object, built with all sources on first use.
    static AliyunCredentials* instance();

    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken;
    std::string region;
    // The profile file, "." for RAM-role credentials, empty for nothing to refresh.
    std::string configPath;
    std::string profile;  // empty: the file's "current" profile
    std::string ramRoleName;
    int64_t stamp = 0;
    int sources;
};

// Signs every attempt with the OSS header signature; follows only redirects
// that stay inside the store's domain.
class AliyunAuth : public HTTPAuth {
public:
    AliyunAuth(AliyunCredentials* credentials, std::string service);
    void sign(HTTPRequest& request) override;
    bool redirect(HTTPRequest& request, const HTTPResponse& response) override;

    AliyunCredentials* credentials() const { return credentials_; }
    const std::string& service() const { return service_; }

private:
    AliyunCredentials* credentials_;
    std::string service_;
};

// Completes the host to the bucket's endpoint and sets Date, Content-MD5,
// the security token and Authorization for the time now.
void signRequestOss(HTTPRequest& request, const std::string& service, const std::string& region,
                    const AliyunKeys& keys, time_t now);
// The domain suffix of the store's endpoints.
std::string ossEndpointSuffix();

// The string members of one profile of the JSON profile file: 0 loaded, 1
// not reloaded (see checkReloadStamp), -1 unreadable, malformed or no such
// profile (empty profile: the file's "current").
int loadAliyunProfile(const std::string& path, const std::string& profile,
                      std::map<std::string, std::string>& map, int64_t* stamp);
// RAM-role credentials (the first listed role when roleName is empty): 0
// fetched, 1 still valid, -1 failure (outputs untouched).
int fetchRamRoleCredentials(std::string& accessKeyId, std::string& accessKeySecret,
                            std::string& securityToken, const std::string& roleName,
                            int64_t* expiry);
// The metadata service's credential document: 0 taken, -1 when it is not a
// successful one with all three keys (outputs untouched).
int parseRamRoleCredentials(const std::string& body, std::string& accessKeyId,
                            std::string& accessKeySecret, std::string& securityToken,
                            int64_t* expiry);

#endif
