#include "base/tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/temp_files.h"

namespace {

// Where part files of an output go without a temporary directory: beside
// the file the output names; for a device or pipe, the system's temporary
// directory.
std::string partDirectory(const std::string& output)
{
    const std::string target = resolveLinks(output);
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const char* tmp = std::getenv("TMPDIR");
        return tmp && *tmp ? tmp : "/tmp";
    }
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
}

} // namespace

std::string tempfile(const std::string& dir, const std::string& file, size_t slen)
{
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    VASSERT(base.size() > (size_t)slen);
    // Without a temporary directory the file goes beside the output, still
    // under a name of its own: a file already there is never replaced.
    std::string path = dir.empty() ? partDirectory(file) : dir;
    const size_t room = nameRoom(path, slen + 7); // "_XXXXXX" and the suffix
    path += '/';
    path.append(base, 0, std::min(base.size() - slen, room));
    path += "_XXXXXX";
    path.append(base, base.size() - slen, slen);
    const std::string pattern = path;
    int fd = createTempFile(path, static_cast<int>(slen));
    // The run directory is named by process number alone, so a run in
    // another container or on another host sharing the temporary directory
    // may own the same one and remove it, empty, when it ends.
    for (int tries = 0; fd < 0 && errno == ENOENT && tries < 3 && remakeTempDir(dir); ++tries) {
        path = pattern;
        fd = createTempFile(path, static_cast<int>(slen));
    }
    if (fd < 0) {
        // Never fall back to a predictable name: another process could own it.
        int err = errno;
        throw RuntimeError(ERRMSG_FORMAT("Failed to create temporary file %s: %s\n", path.c_str(),
                                         std::strerror(err)));
    }
    close(fd);
    return path;
}

size_t nameRoom(const std::string& dir, size_t tail)
{
    long limit = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    return static_cast<size_t>(limit) > tail ? static_cast<size_t>(limit) - tail : 0;
}
