#ifndef VARIANT_BASE_HTTP_INSTANCE_METADATA_H
#define VARIANT_BASE_HTTP_INSTANCE_METADATA_H

#include <cstdint>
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

// "%Y%m%dT%H%M%SZ" read as UTC; false unless the whole text matches.
bool parseCompactUtc(const std::string& text, int64_t& seconds);

// The reload test of a credential file: 0 (load) without a stamp; with one,
// 1 (keep) while now is within 300 s of it or the file is not newer, -1 when
// the file cannot be examined, else 0 after moving the stamp to the file's
// modification time.
int checkReloadStamp(const std::string& path, int64_t* stamp);

#endif
