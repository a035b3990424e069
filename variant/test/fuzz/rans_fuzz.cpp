// rANS streams of either order as the block decoder hands them over.

#include <cstdint>
#include <cstdlib>

#include "readdata/cram/rANS_static.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t n = 0;
    unsigned char* out = rans_uncompress(data, size, &n);
    if (out && n) {
        volatile unsigned char sink = out[n - 1];
        (void)sink;
    }
    std::free(out);
    return 0;
}
