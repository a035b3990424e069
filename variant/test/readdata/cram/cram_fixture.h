/*
 * Lets codec tests run without files on disk, by putting a cram_file over an in-memory handle and
 * by building blocks from strings. A MemCram needs startWriting or startReading before anything
 * uses its fp; each installs a new handle and sets the mode, so one object can write and then
 * read.
 */
#ifndef VARIANT_TEST_READDATA_CRAM_CRAM_FIXTURE_H
#define VARIANT_TEST_READDATA_CRAM_CRAM_FIXTURE_H

#include <memory>
#include <random>
#include <string>

#include "readdata/IOHandle.h"
#include "readdata/cram/cram_io.h"

// A codec file over memory: written into a growing buffer, read from bytes.
struct MemCram {
    // Deleted directly, not closed with cram_close_file; fp merely borrows the handle that io
    // owns.
    std::unique_ptr<cram_file> fd = std::make_unique<cram_file>();
    std::unique_ptr<MemoryIOHandle> io;
    std::string bytes;  // what a reader reads

    explicit MemCram(int version = 768) { fd->version = version; }

    void startWriting()
    {
        io = std::make_unique<MallocIOHandle>();
        fd->fp = io.get();
        fd->mode = 'w';
    }
    std::string written() const { return std::string(io->data(), io->length()); }

    void startReading(std::string b)
    {
        bytes = std::move(b);
        // The handle gets a pointer into bytes, so bytes is a member and must stay unchanged while
        // reading.
        io = std::make_unique<MemoryIOHandle>(bytes.data(), static_cast<int64_t>(bytes.size()));
        fd->fp = io.get();
        fd->mode = 'r';
    }
};

struct BlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using BlockPtr = std::unique_ptr<cram_block, BlockDeleter>;

inline BlockPtr blockWith(const std::string& data, int type = EXTERNAL, int id = 7)
{
    BlockPtr b(cram_new_block(type, id));
    if (!data.empty())
        cram_block_append(b.get(), data.data(), data.size());
    return b;
}

inline std::string blockData(const cram_block* b)
{
    // Appending to a raw block sets uncomp_size and not comp_size, so the size is chosen by
    // method.
    size_t n = b->method == RAW ? b->uncomp_size : b->comp_size;
    return n ? std::string(reinterpret_cast<const char*>(b->data), n) : std::string();
}

// Deterministic byte patterns that exercise the coders differently.
inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Quality-like: a few symbols with runs and strong dependence on the
// previous byte.
inline std::string qualityBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    char q = 'F';
    for (char& c : s) {
        // Of 16 draws, one picks a new symbol, two return to 'F' and thirteen repeat the previous
        // byte.
        unsigned r = rng() % 16;
        if (r == 0)
            q = static_cast<char>('#' + rng() % 40);
        else if (r < 3)
            q = 'F';
        c = q;
    }
    return s;
}

#endif
