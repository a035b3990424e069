// BGZF streams as the readers of compressed VCF, BED and BAM files use them:
// opened by path, read to the end in records and lines, then read again at
// virtual offsets (the ones seen on the way and some taken from the input).

#include "fuzz_util.h"
#include "readdata/bgzfhandle.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Reads a stretch of the stream in pieces whose sizes and kinds (read or
// line) follow the input bytes; false at end or on failure.
bool readSome(IOHandle& h, const uint8_t* data, size_t size, size_t& pick, int pieces,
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = fuzz::writeScratch(".gz", data, size);
    std::unique_ptr<IOHandle> h(openIOHandleGz(path.c_str(), "r"));
    if (!h)
        return 0;
    std::vector<int64_t> seen;
    size_t pick = 0;
    while (readSome(*h, data, size, pick, 64, &seen)) {
    }
    (void)h->strerror();

    // Virtual offsets from the input's last bytes: block address bounded by
    // the file, offset inside a block as given.
    for (size_t k = 0; k + 8 <= size && k < 32; k += 8) {
        uint64_t w;
        std::memcpy(&w, data + size - 8 - k, 8);
        int64_t address = static_cast<int64_t>((w >> 16) % (size + 1));
        seen.push_back(address << 16 | static_cast<int64_t>(w & 0xffff));
    }
    std::unique_ptr<IOHandle> d(h->dup());
    for (int64_t v : seen) {
        for (IOHandle* s : {h.get(), d.get()}) {
            if (!s || s->seek(v, SEEK_SET) < 0)
                continue;
            readSome(*s, data, size, pick, 3, nullptr);
        }
    }
    if (d)
        d->close();
    h->close();
    return 0;
}
