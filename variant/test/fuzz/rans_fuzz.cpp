// rANS streams of either order as the block decoder hands them over; and
// the input itself as block data, which must come back from both orders.

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

    for (int order = 0; order < 2 && size; ++order) {
        size_t c = 0, d = 0;
        unsigned char* coded = rans_compress(data, size, &c, order);
        if (!coded)
            std::abort();
        unsigned char* back = rans_uncompress(coded, c, &d);
        if (!back || d != size || std::memcmp(back, data, size) != 0)
            std::abort();
        std::free(back);
        std::free(coded);
    }
    return 0;
}
