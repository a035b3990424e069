#ifndef VARIANT_BASE_HTTP_INSTANCE_METADATA_H
#define VARIANT_BASE_HTTP_INSTANCE_METADATA_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/env_knobs.h"

// The value of a setting (the VARIANT_S3_*, VARIANT_OSS_* and metadata-host
// knobs, which let a private deployment or a test point the object stores
// and the cloud host's instance-metadata services elsewhere), or fallback
// when it is unset or empty. Each is read when used.
std::string settingOr(EnvKnob setting, const char* fallback);

// GET http://<address><path> direct (never proxied), closing the
// connection; true with the body when the service answered 200.
bool fetchInstanceMetadata(const std::string& address, const std::string& path, std::string& body);

// A role name listed by a metadata service is used in the next path: only
// one line (a single trailing newline is dropped) without '/' is accepted.
bool acceptRoleName(std::string& name);

// The role credentials document of a metadata service whose roles are listed
// under the path base: role, or the first listed role when role is empty.
// 0 fetched into body, 1 still valid (expiry at least 300 s ahead), -1
// failure.
int fetchRoleDocument(const std::string& address, const std::string& base, std::string role,
                      const int64_t* expiry, std::string& body);

// "%Y%m%dT%H%M%SZ" read as UTC; false unless the whole text matches.
bool parseCompactUtc(const std::string& text, int64_t& seconds);

// The reload test of a credential file: 0 (load) without a stamp; with one,
// 1 (keep) while now is within 300 s of it or the file is not newer, -1 when
// the file cannot be examined, else 0 after moving the stamp to the file's
// modification time.
int checkReloadStamp(const std::string& path, int64_t* stamp);

// Where the credential files are: $HOME when useEnvironment and it is set,
// else the user database's home; empty when neither is known.
std::string credentialHome(bool useEnvironment);

// The value of key, empty when absent.
std::string credentialValue(const std::map<std::string, std::string>& map, const char* key);

// The process-wide credentials of a kind, built with all sources on first
// use. Built outside the lock (it may talk to the metadata service) and
// published once under mutex, which also guards the keys.
template <class Credentials>
Credentials* sharedCredentials(std::mutex& mutex)
{
    static std::atomic<Credentials*> published{nullptr};
    if (Credentials* c = published.load(std::memory_order_acquire))
        return c;
    auto built = std::make_unique<Credentials>(
        Credentials::METADATA | Credentials::FILES | Credentials::ENVIRONMENT, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    if (Credentials* c = published.load(std::memory_order_acquire))
        return c;
    published.store(built.get(), std::memory_order_release);
    return built.release();
}

#endif
