// Throughput of the BGZF stream on one file, for bgzf_bench.sh.
//   bgzf_bench gen MB OUT                 deterministic SAM-like text
//   bgzf_bench compress IN OUT THREADS    BGZF at the default level
//   bgzf_bench decompress IN OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/coop.h"
#include "readdata/BGZFHandle.h"

namespace {

// Streams bytes between files and a BGZFHandle, which wraps the output when compressing and the
// input when decompressing. Both directions loop over reads of up to 1 MiB until the count is zero
// or negative. I/O failures end in die, which takes its text from the given handle, or from errno
// when there is none, and returns 1 for the caller to pass on as the exit status.
int die(const char* what, IOHandle* h)
{
    fprintf(stderr, "bgzf_bench: %s: %s\n", what, h ? h->strerror() : strerror(errno));
    return 1;
}

int generate(long megabytes, const char* out)
{
    std::unique_ptr<IOHandle> w(openIOHandle(out, "w"));
    if (!w)
        return die(out, nullptr);
    uint64_t state = 88172645463325252ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const long target = megabytes * 1000000;
    long written = 0, pos = 10000;
    char seq[151], qual[151];
    // Whole lines are written until the count reaches the target, so the output runs over it by
    // less than one line.
    for (long i = 0; written < target; ++i) {
        pos += next() % 40;
        for (int k = 0; k < 150; ++k) {
            uint64_t r = next();
            seq[k] = "ACGT"[r & 3];
            // Qualities cluster high with runs, as real ones do.
            qual[k] = static_cast<char>((r >> 8) % 8 ? 'F' - ((r >> 12) % 4) : '#' + ((r >> 16) % 20));
        }
        seq[150] = qual[150] = 0;
        // The position is not reset between contigs: 120000000 / 50000000 = 2 gives chr3, and past
        // chr22 the names start again at chr1.
        int64_t n = w->printf("read%ld:%lu\t%d\tchr%d\t%ld\t60\t150M\t=\t%ld\t%d\t%s\t%s\tRG:Z:rg%d\tNM:i:%d\n", i,
                              static_cast<unsigned long>(next() % 100000), (i & 1) ? 99 : 147,
                              1 + static_cast<int>((pos / 50000000) % 22), pos, pos + 200,
                              (i & 1) ? 350 : -350, seq, qual, static_cast<int>(i % 3),
                              static_cast<int>(next() % 4));
        if (n < 0)
            return die(out, w.get());
        written += n;
    }
    return w->close() < 0 ? die(out, w.get()) : 0;
}

int compress(const char* in, const char* out, int threads)
{
    std::unique_ptr<IOHandle> r(openIOHandle(in, "r"));
    if (!r)
        return die(in, nullptr);
    IOHandle* inner = openIOHandle(out, "w");
    if (!inner)
        return die(out, nullptr);
    // Declared before w so that it is destroyed after it: on an early return the writer goes away
    // while its pool still exists.
    thread_coop pool;
    BGZFHandle w(inner, -1);
    // One thread or fewer leaves the pool empty and the writer without it.
    if (threads > 1) {
        for (int i = 0; i < threads; ++i)
            pool.addThread();
        if (w.setParallelFlush(&pool, nullptr, nullptr, nullptr) != 1)
            return die("parallel compression", &w);
    }
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    int64_t n;
    // A short write counts as a failure, as nothing here would resend the rest.
    while ((n = r->read(buf.get(), 1 << 20)) > 0)
        if (w.write(buf.get(), n) != n)
            return die(out, &w);
    if (n < 0)
        return die(in, r.get());
    // Closing comes first, while the workers still run, so work left in the stream can finish. The
    // result is kept so that the pool is shut down even when the close failed.
    int rc = w.close();
    pool.shutdown();
    return rc < 0 ? die(out, &w) : 0;
}

int decompress(const char* in, const char* out)
{
    IOHandle* inner = openIOHandle(in, "r");
    if (!inner)
        return die(in, nullptr);
    BGZFHandle r(inner, -1);
    std::unique_ptr<IOHandle> w(openIOHandle(out, "w"));
    if (!w)
        return die(out, nullptr);
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    int64_t n;
    while ((n = r.read(buf.get(), 1 << 20)) > 0)
        if (w->write(buf.get(), n) != n)
            return die(out, w.get());
    if (n < 0)
        return die(in, &r);
    return w->close() < 0 ? die(out, w.get()) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && !strcmp(argv[1], "gen"))
        return generate(atol(argv[2]), argv[3]);
    if (argc == 5 && !strcmp(argv[1], "compress"))
        return compress(argv[2], argv[3], atoi(argv[4]));
    if (argc == 4 && !strcmp(argv[1], "decompress"))
        return decompress(argv[2], argv[3]);
    fprintf(stderr,
            "usage: bgzf_bench gen MB OUT | compress IN OUT THREADS | decompress IN OUT\n");
    return 2;
}
