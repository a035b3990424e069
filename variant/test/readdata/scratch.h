#ifndef VARIANT_TEST_READDATA_SCRATCH_H
#define VARIANT_TEST_READDATA_SCRATCH_H

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

// A private directory under $VARIANT_TEST_TMP (or /tmp), removed afterwards,
// so tests running in parallel never share files.
class ScratchDir {
public:
    explicit ScratchDir(const char* tag)
    {
        const char* base = getenv("VARIANT_TEST_TMP");
        std::string root = base && *base ? base : "/tmp";
        std::filesystem::create_directories(root);
        std::string templ = root + "/" + tag + "XXXXXX";
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed under " + root);
        path_ = templ;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file's bytes, in one allocation where the file has a size: a stream
// copy grows its string by doubling, and tests that snapshot directories
// pay for each step in fresh pages.
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec)
        bytes.reserve(size);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        bytes.append(buf, static_cast<size_t>(in.gcount()));
    return bytes;
}

// Whether the file holds exactly these bytes, read through one buffer.
inline bool fileHolds(const std::string& path, const std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    char buf[1 << 16];
    size_t at = 0;
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        const size_t n = static_cast<size_t>(in.gcount());
        if (n > bytes.size() - at || bytes.compare(at, n, buf, n) != 0)
            return false;
        at += n;
    }
    return at == bytes.size();
}

inline void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
}

// Deterministic bytes: mixed text-like and random content, fixed seed.
inline std::string patternBytes(size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (i % 97 < 60) ? "ACGTN\t\n"[rng() % 7] : static_cast<char>(rng());
    return s;
}

// Runs a shell command and returns its exit status.
inline int shell(const std::string& cmd)
{
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

#endif
