#include "base/http/instance_metadata.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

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
