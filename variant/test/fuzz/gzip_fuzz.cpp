// Plain gzip streams (any number of members) through the sequential gzip
// reader, read to the end in records and lines.

#include "fuzz_util.h"
#include "readdata/bgzfhandle.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = fuzz::writeScratch(".gz", data, size);
    std::unique_ptr<IOHandle> h(openGzipHandle(path.c_str(), "r"));
    if (!h)
        return 0;
    static char buf[1 << 17];
    size_t pick = 0;
    for (;;) {
        uint8_t sel = size ? data[pick++ % size] : 0;
        size_t n = 1 + (static_cast<size_t>(sel) * 541) % sizeof buf;
        int64_t r = (sel & 1) ? h->read_until(buf, n, '\n') : h->read(buf, n);
        if (r <= 0)
            break;
        volatile char sink = buf[r - 1];
        (void)sink;
    }
    (void)h->error();
    (void)h->strerror();
    h->close();
    return 0;
}
