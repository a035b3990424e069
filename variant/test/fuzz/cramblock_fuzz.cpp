// CRAM blocks as a reader meets them: read one after another from a stream,
// CRC checked, then uncompressed by whichever method they name. The first
// input byte picks the file's form: bit 0 ignores CRCs (so damage reaches
// the decoders), bit 1 makes it a 2.1 file (no CRCs at all).

#include <cstdint>
#include <memory>

#include "readdata/IOHandle.h"
#include "readdata/cram/cram_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    MemoryIOHandle io(data + 1, static_cast<int64_t>(size - 1));
    auto fd = std::make_unique<cram_file>();
    fd->fp = &io;
    fd->ignore_crc32 = data[0] & 1;
    fd->version = (data[0] & 2) ? 513 : 768;
    for (int k = 0; k < 64; ++k) {
        cram_block* b = cram_read_block(fd.get());
        if (!b)
            break;
        if (cram_uncompress_block(b) == 0) {
            // A decoded block is whole: every byte it claims is there.
            volatile unsigned char sink = b->uncomp_size ? b->data[b->uncomp_size - 1] : 0;
            (void)sink;
        }
        cram_free_block(b);
    }
    return 0;
}
