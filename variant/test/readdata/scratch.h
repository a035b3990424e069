#ifndef VARIANT_TEST_READDATA_SCRATCH_H
#define VARIANT_TEST_READDATA_SCRATCH_H

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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
