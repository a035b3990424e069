// Decodes every record of a CRAM file into packed records, as the reader
// hands them out: prints "records seconds".
//   cram_decode_bench FILE.cram REF.fa

#include <chrono>
#include <cstdio>
#include <memory>

#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"

// Times one pass over the file, reusing one record pointer for each call and counting the results.
// The clock covers opening the reference and closing the file as well as decoding, and the figures
// are printed only when both the decoding and the close succeeded.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE.cram REF.fa\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<FAHandle> fa = FAHandle::open(argv[2]);
    cram_file* fd = cram_open(argv[1], "rb");
    if (!fd) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    fd->refs->provider = getCramRef(fa.get());
    bam1_t* b = nullptr;
    long n = 0;
    while (cram_next_bam_record(fd, &b) >= 0)
        ++n;
    // The loop ends on a negative result, for the end and for errors alike; err tells them apart
    // and is read while fd is still open.
    const int err = fd->err;
    bam1_destroy(b);
    if (cram_close_file(fd) != 0 || err) {
        std::fprintf(stderr, "decoding %s failed\n", argv[1]);
        return 1;
    }
    fa->release();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%ld %.6f\n", n, s);
    return 0;
}
