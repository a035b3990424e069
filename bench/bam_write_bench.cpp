// BAM write throughput, for bam_write_bench.sh.
//   bam_write_bench gen MB OUT                   sorted SAM text with a header
//   bam_write_bench copy IN OUT THREADS [index]  IN's records through the BAM
//                                                writer, compressed on a pool
//                                                of THREADS workers
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/BamWriter.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"

namespace {

// Either writes synthetic coordinate-sorted SAM text or pumps an existing BAM file's records
// through a writer. The text comes from a generator with a fixed seed, so repeated runs of one
// build give the same input. The copy path hands the reader's header to the writer, then the pool,
// then the records, and closes the writer before the pool shuts down.
constexpr int kContigs = 22;
constexpr long kContigLength = 200000000;

int generate(long megabytes, const char* out)
{
    FILE* w = std::fopen(out, "w");
    if (!w) {
        std::fprintf(stderr, "bam_write_bench: %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    std::fprintf(w, "@HD\tVN:1.6\tSO:coordinate\n");
    for (int c = 1; c <= kContigs; ++c)
        std::fprintf(w, "@SQ\tSN:chr%d\tLN:%ld\n", c, kContigLength);
    std::fprintf(w, "@RG\tID:rg0\tSM:s\n@RG\tID:rg1\tSM:s\n@RG\tID:rg2\tSM:s\n");
    uint64_t state = 88172645463325252ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const long target = megabytes * 1000000;
    // An even share of lines for each contig, plus one to make up for the division rounding down:
    // 1000 MB gives 1000000000 / 330 / 22 + 1 = 137742.
    const long perContig = target / 330 / kContigs + 1;  // ~330 bytes a line
    long written = 0, i = 0;
    char seq[151], qual[151];
    for (int c = 1; c <= kContigs && written < target; ++c) {
        long pos = 10000;
        for (long k = 0; k < perContig && written < target; ++k, ++i) {
            // Steps of 0 to 39 never go backwards, which keeps the order the header declares;
            // equal positions can occur.
            pos += static_cast<long>(next() % 40);
            for (int b = 0; b < 150; ++b) {
                // One draw serves both strings: its low two bits pick the base, higher bits the
                // quality, which is C to F for seven draws in eight and # to 6 otherwise.
                uint64_t r = next();
                seq[b] = "ACGT"[r & 3];
                // Qualities cluster high with runs, as real ones do.
                qual[b] = static_cast<char>((r >> 8) % 8 ? 'F' - ((r >> 12) % 4) : '#' + ((r >> 16) % 20));
            }
            seq[150] = qual[150] = 0;
            int n = std::fprintf(w, "read%ld:%lu\t%d\tchr%d\t%ld\t60\t150M\t=\t%ld\t%d\t%s\t%s\tRG:Z:rg%d\tNM:i:%d\n",
                                 i, static_cast<unsigned long>(next() % 100000), (i & 1) ? 99 : 147, c,
                                 pos, pos + 200, (i & 1) ? 350 : -350, seq, qual,
                                 static_cast<int>(i % 3), static_cast<int>(next() % 4));
            if (n < 0)
                break;
            written += n;
        }
    }
    // Buffered text may reach the disk only here, so a full disk can first show up as a failed
    // close.
    if (std::fclose(w) != 0) {
        std::fprintf(stderr, "bam_write_bench: %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    return 0;
}

int copy(const char* in, const char* out, int threads, bool index)
{
    BAMImpl r(in);
    r.open("r");
    if (r.readHeader() < 0) {
        std::fprintf(stderr, "bam_write_bench: %s: %s\n", in, r.errorMessage());
        return 1;
    }
    thread_coop pool;
    for (int t = 0; t < threads; ++t)
        pool.addThread();
    {
        // The block ends the writer's life before the pool it uses is shut down.
        std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, {}, "bam"));
        w->open(nullptr, r.header(), true, index);
        // With no workers the writer gets no pool at all.
        if (threads > 0)
            w->setThreadPool(&pool);
        bam1_t* rec = nullptr;
        int n;
        // A positive result is a record, zero the end and a negative one an error, told apart
        // after the loop.
        while ((n = r.readRecord(rec)) > 0)
            if (w->write(rec) != 0) {
                std::fprintf(stderr, "bam_write_bench: %s: %s\n", out, w->errorMessage());
                return 1;
            }
        bam1_destroy(rec);
        if (n < 0) {
            std::fprintf(stderr, "bam_write_bench: %s: %s\n", in, r.errorMessage());
            return 1;
        }
        if (w->close() != 0) {
            std::fprintf(stderr, "bam_write_bench: %s: %s\n", out, w->errorMessage());
            return 1;
        }
    }
    pool.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 4 && !std::strcmp(argv[1], "gen"))
            return generate(std::atol(argv[2]), argv[3]);
        // Only the literal word index turns indexing on.
        if ((argc == 5 || argc == 6) && !std::strcmp(argv[1], "copy"))
            return copy(argv[2], argv[3], std::atoi(argv[4]), argc == 6 && !std::strcmp(argv[5], "index"));
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bam_write_bench gen MB OUT | copy IN OUT THREADS [index]\n");
    return 2;
}
