#ifndef VARIANT_TEST_FUZZ_FUZZ_UTIL_H
#define VARIANT_TEST_FUZZ_FUZZ_UTIL_H

// Shared pieces of the fuzz targets. Each target defines
// LLVMFuzzerTestOneInput; built with clang's -fsanitize=fuzzer it is a
// fuzzer, built with replay_main.cpp it replays a corpus in the test suite.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/IOHandle.h"

namespace fuzz {

// Parsers that take a path get the input through files in a directory of
// this process's own, rewritten for every input (tmpfs when there is one:
// executions per second matter) and removed when the process exits.
class ScratchDir {
public:
    ScratchDir()
    {
        const char* t = std::getenv("TMPDIR");
        std::string base = (t && *t) ? t : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        path_ = base + "/variant-fuzz-" + std::to_string(getpid());
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!std::filesystem::create_directory(path_, ec))
            std::abort();
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string scratchPath(const char* suffix)
{
    static const ScratchDir dir;
    return dir.path() + "/in" + suffix;
}

inline std::string writeScratch(const char* suffix, const uint8_t* data, size_t size)
{
    std::string path = scratchPath(suffix);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    if (std::fclose(f) != 0)
        std::abort();
    return path;
}

inline std::string writeScratch(const char* suffix, std::string_view data)
{
    return writeScratch(suffix, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Targets that need several files (a FASTA and its .fai) cut one input at
// this line; missing pieces are empty.
constexpr std::string_view kSplit = "\n#--next-file--\n";

inline std::vector<std::string_view> splitInput(const uint8_t* data, size_t size, size_t pieces)
{
    std::vector<std::string_view> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (out.size() + 1 < pieces) {
        size_t at = rest.find(kSplit);
        if (at == std::string_view::npos)
            break;
        out.push_back(rest.substr(0, at));
        rest.remove_prefix(at + kSplit.size());
    }
    out.push_back(rest);
    out.resize(pieces);
    return out;
}

// Text fields of a record: the input cut at its first pieces - 1 tabs (the
// last piece keeps any later ones), NUL bytes dropped so each piece reads as
// a C string; missing pieces are empty.
inline std::vector<std::string> tabFields(const uint8_t* data, size_t size, size_t pieces)
{
    std::vector<std::string> out(pieces);
    size_t k = 0;
    for (size_t i = 0; i < size; i++) {
        const char c = static_cast<char>(data[i]);
        if (c == '\t' && k + 1 < pieces)
            k++;
        else if (c != '\0')
            out[k] += c;
    }
    return out;
}

// A parser's documented way to refuse input is an exception; anything else
// (a crash, an abort, a sanitizer report, a hang) is a fault.
template <class F>
inline void expectCleanRefusal(F&& f)
{
    try {
        f();
    } catch (const std::exception&) {
    }
}

// Reads a stretch of a stream in pieces whose sizes and kinds (read or
// line) follow the input bytes, noting the first positions in seen when
// given; false at end or on failure.
inline bool readSome(IOHandle& h, const uint8_t* data, size_t size, size_t& pick, int pieces,
                     std::vector<int64_t>* seen)
{
    static char buf[1 << 17];
    for (int k = 0; k < pieces; ++k) {
        if (seen && seen->size() < 32)
            seen->push_back(h.seek(0, SEEK_CUR));
        uint8_t sel = size ? data[pick++ % size] : 0;
        size_t n = 1 + (static_cast<size_t>(sel) * 541) % sizeof buf;
        int64_t r = (sel & 1) ? h.read_until(buf, n, '\n') : h.read(buf, n);
        if (r <= 0)
            return false;
        // Touch what came back.
        volatile char sink = buf[r - 1];
        (void)sink;
    }
    return true;
}

} // namespace fuzz

#endif
