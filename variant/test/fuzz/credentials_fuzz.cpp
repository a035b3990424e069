// Cloud credential files and the metadata services' credential replies:
// the AWS shared config and credential files (INI), the OSS profile file
// (~/.aliyun/config.json) and the role-credential JSON of both metadata
// services. Pieces: AWS config, AWS credentials, OSS profile file, reply.

#include "fuzz_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/http/AWSAuth.h"
#include "base/http/AliyunAuth.h"

namespace {

std::string g_home;

void touch(const std::string& a, const std::string& b, const std::string& c)
{
    (void)(a.size() + b.size() + c.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Only the files below are sources: no keys or profiles from outside.
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "AWS_PROFILE", "AWS_DEFAULT_REGION", "ALI_PROFILE"})
        unsetenv(name);
    g_home = fuzz::scratchPath("-home");
    mkdir(g_home.c_str(), 0700);
    mkdir((g_home + "/.aliyun").c_str(), 0700);
    setenv("HOME", g_home.c_str(), 1);
    // Leave no per-process files behind in the shared scratch place.
    std::atexit([] {
        std::remove((g_home + "/.aliyun/config.json").c_str());
        rmdir((g_home + "/.aliyun").c_str());
        rmdir(g_home.c_str());
        std::remove(fuzz::scratchPath("-aws-config").c_str());
        std::remove(fuzz::scratchPath("-aws-credentials").c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto chunks = fuzz::splitInput(data, size, 4);
    std::string config = fuzz::writeScratch("-aws-config", chunks[0]);
    std::string credentials = fuzz::writeScratch("-aws-credentials", chunks[1]);
    setenv("AWS_CONFIG_FILE", config.c_str(), 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", credentials.c_str(), 1);
    for (const char* profile : {static_cast<const char*>(nullptr), "p1"}) {
        fuzz::expectCleanRefusal([&] {
            AWSCredentials c(AWSCredentials::FILES | AWSCredentials::ENVIRONMENT, profile);
            touch(c.accessKeyId, c.secretAccessKey, c.sessionToken);
            touch(c.region, c.profile, c.credentialsPath);
        });
    }

    std::string profiles = g_home + "/.aliyun/config.json";
    {
        FILE* f = std::fopen(profiles.c_str(), "wb");
        if (!f)
            std::abort();
        if (!chunks[2].empty())
            std::fwrite(chunks[2].data(), 1, chunks[2].size(), f);
        std::fclose(f);
    }
    for (const char* profile : {static_cast<const char*>(nullptr), "p1"}) {
        fuzz::expectCleanRefusal([&] {
            AliyunCredentials c(AliyunCredentials::FILES | AliyunCredentials::ENVIRONMENT, profile);
            touch(c.accessKeyId, c.accessKeySecret, c.securityToken);
            touch(c.region, c.profile, c.configPath);
        });
    }

    std::string reply(chunks[3]);
    std::map<std::string, std::string> map;
    int64_t expiry = 0;
    if (parseAwsRoleCredentials(reply, map, &expiry) == 0)
        for (const auto& [k, v] : map)
            touch(k, v, "");
    std::string id, secret, token;
    if (parseRamRoleCredentials(reply, id, secret, token, &expiry) == 0)
        touch(id, secret, token);
    return 0;
}
