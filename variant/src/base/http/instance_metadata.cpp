#include "base/http/instance_metadata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"

std::string settingOr(EnvKnob setting, const char* fallback)
{
    const char* value = envKnob(setting);
    return value && *value ? value : fallback;
}

bool fetchInstanceMetadata(const std::string& address, const std::string& path, std::string& body)
{
    HTTPClient client;
    HTTPRequest request;
    request.setUrl("http://" + address + path);
    request.direct = true;
    request.closeAfter = true;
    HTTPResponse response;
    if (!performHttpRequest(client, request, response, defaultHTTPAuth()) || response.status != 200)
        return false;
    body = std::move(response.body);
    return true;
}

bool acceptRoleName(std::string& name)
{
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return !name.empty() && name.find_first_of("/\r\n") == std::string::npos;
}

int fetchRoleDocument(const std::string& address, const std::string& base, std::string role,
                      const int64_t* expiry, std::string& body)
{
    if (expiry && *expiry >= time(nullptr) + 300)
        return 1;
    if (role.empty() && (!fetchInstanceMetadata(address, base, role) || !acceptRoleName(role)))
        return -1;
    if (!fetchInstanceMetadata(address, base + role, body))
        return -1;
    return 0;
}

bool parseCompactUtc(const std::string& text, int64_t& seconds)
{
    struct tm tm = {};
    const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    if (!end || *end)
        return false;
    seconds = timegm(&tm);
    return true;
}

int checkReloadStamp(const std::string& path, int64_t* stamp)
{
    if (!stamp)
        return 0;
    if (time(nullptr) <= *stamp + 300)
        return 1;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    if (st.st_mtime <= *stamp)
        return 1;
    *stamp = st.st_mtime;
    return 0;
}

std::string credentialHome(bool useEnvironment)
{
    if (useEnvironment) {
        const char* home = getenv("HOME");
        if (home)
            return home;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return std::string();
}

std::string credentialValue(const std::map<std::string, std::string>& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}
