// Plain gzip streams (any number of members) through the sequential gzip
// reader, read to the end in records and lines.

#include "fuzz_util.h"
#include "readdata/BGZFHandle.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = fuzz::writeScratch(".gz", data, size);
    std::unique_ptr<IOHandle> h(openGzipHandle(path.c_str(), "r"));
    if (!h)
        return 0;
    size_t pick = 0;
    while (fuzz::readSome(*h, data, size, pick, 64, nullptr)) {
    }
    (void)h->error();
    (void)h->strerror();
    (void)h->close(); // a reader: only that it does not crash matters
    return 0;
}
