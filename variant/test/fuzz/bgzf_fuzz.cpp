// BGZF streams as the readers of compressed VCF, BED and BAM files use them:
// opened by path, read to the end in records and lines, then read again at
// virtual offsets (the ones seen on the way and some taken from the input).

#include "fuzz_util.h"
#include "readdata/BGZFHandle.h"

#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = fuzz::writeScratch(".gz", data, size);
    std::unique_ptr<IOHandle> h(openIOHandleGz(path.c_str(), "r"));
    if (!h)
        return 0;
    std::vector<int64_t> seen;
    size_t pick = 0;
    while (fuzz::readSome(*h, data, size, pick, 64, &seen)) {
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
            fuzz::readSome(*s, data, size, pick, 3, nullptr);
        }
    }
    // Readers: only that closing does not crash matters.
    if (d)
        (void)d->close();
    (void)h->close();
    return 0;
}
