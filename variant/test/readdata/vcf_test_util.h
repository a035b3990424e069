#ifndef VARIANT_TEST_READDATA_VCF_TEST_UTIL_H
#define VARIANT_TEST_READDATA_VCF_TEST_UTIL_H

#include <cstdio>
#include <string>

#include "readdata/IOHandle.h"

namespace vcftest {

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string capture(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// What a write-mode memory stream holds.
inline std::string contents(const MallocIOHandle& h)
{
    return std::string(h.data() ? h.data() : "", h.length());
}

// Text read through a memory stream.
struct TextStream {
    explicit TextStream(std::string t) : text(std::move(t)), h(text.data(), text.size()) {}
    std::string text;
    MemoryIOHandle h;
};

} // namespace vcftest

#endif
