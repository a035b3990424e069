#ifndef VARIANT_TEST_TEST_UTIL_H
#define VARIANT_TEST_TEST_UTIL_H

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_paths.h"

namespace testutil {

// A fresh directory under $VARIANT_TEST_TMP (or /tmp), unique per call, so
// tests running in parallel never share files.
inline std::string scratchDir(const std::string& name)
{
    const char* base = std::getenv("VARIANT_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/" + name + "_XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot create scratch dir under " + root);
    return tmpl;
}

// A path (or any text) as one shell word, for commands run through the
// shell: a build directory's path may hold spaces or quotes.
inline std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// The names in dir, hidden ones too, sorted; none when it cannot be read.
inline std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// File addresses of the blocks of a BGZF file, from their BSIZE fields.
inline std::vector<int64_t> bgzfBlockStarts(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<int64_t> starts;
    int64_t at = 0;
    unsigned char h[18];
    while (in.seekg(at) && in.read(reinterpret_cast<char*>(h), sizeof h)) {
        starts.push_back(at);
        at += (h[16] | (h[17] << 8)) + 1;
    }
    return starts;
}

inline std::string sourceDir()
{
    return kSourceDir;
}

// Model files sealed and opened with the repository's key pair, named
// through the settings as a site names its own.
inline void useRepositoryModelKeys()
{
    const std::string dir = sourceDir() + "/variant/data/model_keys";
    setenv("QUORVANE_MODEL_CERT", (dir + "/model_cert.der").c_str(), 1);
    setenv("QUORVANE_MODEL_KEY", (dir + "/model_key.der").c_str(), 1);
}

} // namespace testutil

#endif
