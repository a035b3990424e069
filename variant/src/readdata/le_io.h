#ifndef VARIANT_READDATA_LE_IO_H
#define VARIANT_READDATA_LE_IO_H

// Little-endian binary fields of index files, read from and written to
// byte streams.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "readdata/IOHandle.h"

static_assert(std::endian::native == std::endian::little, "index files are little-endian");

// Reads until n bytes arrived or the stream ends; the count read, or -1.
inline int64_t readFully(IOHandle* in, void* buf, int64_t n)
{
    int64_t got = 0;
    while (got < n) {
        int64_t r = in->read(static_cast<char*>(buf) + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

template <typename T>
bool readLE(IOHandle* in, T& v)
{
    static_assert(std::is_arithmetic_v<T>);
    return readFully(in, &v, sizeof v) == static_cast<int64_t>(sizeof v);
}

// Reads a zero-terminated text; false when the stream ends first.
inline bool readCString(IOHandle* in, std::string& s)
{
    s.clear();
    char c;
    for (;;) {
        if (in->read(&c, 1) != 1)
            return false;
        if (c == '\0')
            return true;
        s.push_back(c);
    }
}

// Collects fields and writes them in one go.
class LEBuffer {
public:
    template <typename T>
    void put(T v)
    {
        static_assert(std::is_arithmetic_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void append(const char* p, size_t n) { bytes_.append(p, n); }
    size_t size() const { return bytes_.size(); }
    // Writes and empties the buffer; false on a short write.
    bool flushTo(IOHandle* out)
    {
        bool ok = bytes_.empty() ||
                  out->write(bytes_.data(), bytes_.size()) == static_cast<int64_t>(bytes_.size());
        bytes_.clear();
        return ok;
    }

private:
    std::string bytes_;
};

#endif
