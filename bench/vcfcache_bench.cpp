// Region reader throughput on one indexed VCF, for vcfcache_bench.sh.
//   vcfcache_bench gen LINES OUT          deterministic sorted GVCF-like text
//   vcfcache_bench walk VCF WINDOW        every contig in adjacent windows
//   vcfcache_bench regions VCF BED        each region of a BED file
// walk and regions print the number of events and their bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/VCFCache.h"
#include "readdata/IOHandle.h"

namespace {

uint64_t rngState = 88172645463325252ull;
// Xorshift step on a global state. The fixed start value makes the sequence, and so the output of
// gen, repeatable. The state must never become zero, because shifts and xors of zero stay zero.
uint64_t next()
{
    rngState ^= rngState << 13;
    rngState ^= rngState >> 7;
    rngState ^= rngState << 17;
    return rngState;
}

// Cuts all fields of a record from one draw by different shifts, so each record costs one call to
// next. The result is the exit status: 1 if the output cannot be opened or its close fails.
int generate(long lines, const char* out)
{
    std::unique_ptr<IOHandle> w(openIOHandle(out, "w"));
    if (!w) {
        perror(out);
        return 1;
    }
    const int contigs = 4;
    w->printf("##fileformat=VCFv4.2\n");
    for (int c = 1; c <= contigs; c++)
        w->printf("##contig=<ID=chr%d,length=250000000>\n", c);
    w->printf("##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
              "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Quality\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    for (int c = 1; c <= contigs; c++) {
        long pos = 1;
        // Integer division: 10 lines over 4 contigs give 2 records each, 8 in all.
        for (long i = 0; i < lines / contigs; i++) {
            uint64_t r = next();
            if (r % 5) {
                long len = 1 + (r >> 8) % 80;
                w->printf("chr%d\t%ld\t.\t%c\t<NON_REF>\t.\t.\tEND=%ld\tGT:DP:GQ:PL\t0/0:%d:%d:0,%d,%d\n", c, pos,
                          "ACGT"[r & 3], pos + len - 1, static_cast<int>((r >> 16) % 60),
                          static_cast<int>((r >> 24) % 99), static_cast<int>((r >> 32) % 99),
                          static_cast<int>((r >> 40) % 300));
                // END is inclusive, so a block at 1 of length 80 ends at 80 and the next record
                // starts at 81. Records stay sorted, without gaps or overlaps.
                pos += len;
            } else {
                // REF, ALT and NON_REF are three alleles, hence six PL values for a diploid
                // sample, with the 0 at genotype 0/1.
                w->printf("chr%d\t%ld\trs%lu\t%c\t%c,<NON_REF>\t%d.%02d\t.\tDP=%d\tGT:DP:GQ:PL\t0/1:%d:%d:%d,0,%d,%d,%d,%d\n",
                          c, pos, static_cast<unsigned long>(r % 100000000), "ACGT"[r & 3], "ACGT"[(r >> 2) & 3],
                          static_cast<int>((r >> 8) % 900), static_cast<int>((r >> 20) % 100),
                          static_cast<int>((r >> 28) % 60), static_cast<int>((r >> 28) % 60),
                          static_cast<int>((r >> 36) % 99), static_cast<int>((r >> 40) % 500),
                          static_cast<int>((r >> 44) % 500), static_cast<int>((r >> 48) % 500),
                          static_cast<int>((r >> 50) % 500), static_cast<int>((r >> 52) % 500));
                pos += 1;
            }
        }
    }
    return w->close() < 0 ? 1 : 0;
}

struct Totals {
    unsigned long events = 0, bytes = 0;
};

// Moves the cache to the window before asking for its events. An event starting at 90 that is
// returned again for the window from 100 to 200 is skipped there, since 90 < 100.
void take(VCFCache& cache, uint32_t s, uint32_t e, std::vector<const VCFCache::Event*>& ev, Totals& t)
{
    cache.advance(s, e);
    ev.clear();
    cache.getEvents(s, e, ev);
    // Each line counts once: in the window where it starts.
    for (const VCFCache::Event* x : ev)
        if (static_cast<uint32_t>(x->start) >= s) {
            t.events++;
            t.bytes += x->offsets[VCFCache::Event::END_OF_LINE];
        }
}

int walk(const char* path, uint32_t window)
{
    VCFCache cache(path, GenomeIndex::Param());
    cache.fixIndexContigs();
    std::vector<const VCFCache::Event*> ev;
    Totals t;
    for (const Contig& c : cache.index()->contigs()) {
        cache.setContig(c.name);
        // A contig without a positive length is walked up to 2 to the power 29. The window is the
        // loop's step, so it must be at least 1; the last one may run past the contig's end.
        uint32_t length = c.length > 0 ? static_cast<uint32_t>(c.length) : 536870912u;
        for (uint32_t s = 0; s < length; s += window)
            take(cache, s, s + window, ev, t);
    }
    printf("%lu %lu\n", t.events, t.bytes);
    return 0;
}

int regions(const char* path, const char* bed)
{
    VCFCache cache(path, GenomeIndex::Param());
    std::ifstream in(bed);
    std::string chrom;
    uint32_t s, e;
    std::vector<const VCFCache::Event*> ev;
    Totals t;
    // Each round takes three whitespace-separated fields, so lines must hold just chrom, start and
    // end. The first failed read ends the loop.
    while (in >> chrom >> s >> e) {
        cache.setContig(chrom.c_str());
        cache.advance(s, e);
        ev.clear();
        cache.getEvents(s, e, ev);
        // No filter on the start here: an event returned for two regions counts twice, unlike in
        // walk.
        t.events += ev.size();
    }
    printf("%lu %lu\n", t.events, t.bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A known mode with the wrong number of arguments falls through to the usage text and status
    // 2; an Exception gives status 1.
    try {
        if (argc == 4 && !strcmp(argv[1], "gen"))
            return generate(atol(argv[2]), argv[3]);
        if (argc == 4 && !strcmp(argv[1], "walk"))
            return walk(argv[2], static_cast<uint32_t>(atol(argv[3])));
        if (argc == 4 && !strcmp(argv[1], "regions"))
            return regions(argv[2], argv[3]);
    } catch (const Exception& e) {
        fprintf(stderr, "vcfcache_bench: %s", e.what());
        return 1;
    }
    fprintf(stderr, "usage: vcfcache_bench gen LINES OUT | walk VCF WINDOW | regions VCF BED\n");
    return 2;
}
