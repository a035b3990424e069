#ifndef VARIANT_BASE_HTTP_AWSAUTH_H
#define VARIANT_BASE_HTTP_AWSAUTH_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "base/http/HTTPAuth.h"

struct AWSKeys {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
};

// Access keys and region for S3, from (in rising precedence) the shared
// configuration file, the shared credential file, the instance-metadata
// service and the environment; refreshed from the file or the metadata
// service they came from.
class AWSCredentials {
public:
    enum Source { METADATA = 1, FILES = 2, ENVIRONMENT = 4 };

    // Throws RuntimeError when a named file cannot be read or no key pair
    // is found.
    AWSCredentials(int sources, const char* profile);

    // Reloads a changed credential file or nearly expired role credentials;
    // false (old keys kept) when the source cannot be read.
    bool refresh();
    // The three keys, read consistently with a concurrent refresh.
    AWSKeys keys() const;

    // The process-wide object, built with all sources on first use.
    static AWSCredentials* instance();

    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::string region;
    // A credential file, "." for role credentials, empty for nothing to refresh.
    std::string credentialsPath;
    std::string profile;
    // The credential file's modification time at its last load, or the role
    // credentials' expiry.
    int64_t stamp = 0;
    int sources;
};

// Signs every attempt with Signature Version 4 (Authorization header) and
// learns the bucket's region or endpoint from the store's redirects.
class AWSAuth : public HTTPAuth {
public:
    AWSAuth(AWSCredentials* credentials, std::string service, std::string region);
    void sign(HTTPRequest& request) override;
    // Follows only redirects that stay inside the store's domain.
    bool redirect(HTTPRequest& request, const HTTPResponse& response) override;

    AWSCredentials* credentials() const { return credentials_; }
    const std::string& service() const { return service_; }
    const std::string& region() const { return region_; }

private:
    AWSCredentials* credentials_;
    std::string service_;
    std::string region_;
};

// Completes the host to the bucket's virtual-hosted endpoint and sets the
// X-Amz-* headers and Authorization for the time now.
void signRequestV4(HTTPRequest& request, const std::string& service, const std::string& region,
                   const AWSKeys& keys, time_t now);
// The domain suffix of the store's endpoints.
std::string awsEndpointSuffix();

// Reads one section of an INI-style profile file into map. 0 loaded (also
// when the section is absent), 1 not reloaded (see checkReloadStamp), -1 the
// file cannot be read or has a key line without separator in the section.
int loadIniSection(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& map, int64_t* stamp);
// Role credentials from the metadata service: 0 fetched (string members in
// map), 1 still valid (expiry at least 300 s ahead), -1 failure.
int fetchAwsRoleCredentials(std::map<std::string, std::string>& map, int64_t* expiry);
// The metadata service's credential document: 0 with the string members in
// map and the expiry moved, -1 when it is not a successful one.
int parseAwsRoleCredentials(const std::string& body, std::map<std::string, std::string>& map,
                            int64_t* expiry);

// The text without leading and trailing blanks and tabs.
std::string trimBlanks(const std::string& text);

#endif
