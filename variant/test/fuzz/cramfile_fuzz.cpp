// A whole CRAM file as a reader meets it: definition, header container,
// containers, slices and records decoded into packed records to the end,
// against a small reference of one contig "c1"; then the records of c1 read
// again through a range. Bit 0 of the first byte skips CRC checks after the
// header, so damage reaches the decoders.

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"

namespace {

// The bases of c1, position i (0-based): "ACGTTGCAAC"[i * 7 % 10].
FAHandle* reference()
{
    static std::unique_ptr<FAHandle> fa = [] {
        std::string bases;
        for (int i = 0; i < 600; ++i)
            bases += "ACGTTGCAAC"[(i * 7) % 10];
        std::string text = ">c1\n";
        for (size_t i = 0; i < bases.size(); i += 60)
            text += bases.substr(i, 60) + "\n";
        const std::string path = fuzz::writeScratch(".fa", text);
        fuzz::writeScratch(".fa.fai", "c1\t600\t4\t60\t61\n");
        return FAHandle::open(path.c_str());
    }();
    return fa.get();
}

int readAll(cram_file* fd)
{
    bam1_t* b = nullptr;
    int n = 0;
    while (n < 100000 && cram_next_bam_record(fd, &b) >= 0)
        ++n;
    bam1_destroy(b);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FAHandle* fa = reference();
    for (int pass = 0; pass < 2; ++pass) {
        IOHandle* io = new MemoryIOHandle(data + 1, static_cast<int64_t>(size - 1));
        cram_file* fd = cram_dopen(io, "fuzz.cram", "r");
        if (!fd) {
            delete io;
            return 0;
        }
        fd->ignore_crc32 = data[0] & 1;
        fd->refs->provider = getCramRef(fa);
        if (pass == 1)
            fd->range = cram_range{0, 1, 600};
        readAll(fd);
        // A close that fails keeps the file for a second try, which frees it.
        if (cram_close_file(fd) != 0)
            (void)cram_close_file(fd);
    }
    return 0;
}
