// Smith-Waterman alignments per second for every engine on the sizes the
// callers align: reads against haplotypes, haplotypes against the padded
// reference window, dangling branches, and a sorted batch of haplotypes
// through the stitched multiple alignment. One line per measurement:
// what, alignments per second of the thread's CPU time (steady on a shared
// machine; one thread aligns).
//   sw_bench [SECONDS_PER_MEASUREMENT]
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SWEngines.h"
#include "algo/assembler/smithwaterman.h"

using namespace SMITHWATERMAN;

namespace {

std::mt19937 rng(42);

std::string randomBases(size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// A copy of ref with a few substitutions and short indels, as haplotypes
// and reads differ from their reference.
std::string mutate(const std::string& ref, int edits)
{
    std::string s = ref;
    for (int e = 0; e < edits; ++e) {
        const size_t pos = 10 + rng() % (s.size() - 20);
        switch (rng() % 3) {
        case 0:
            s[pos] = s[pos] == 'A' ? 'C' : 'A';
            break;
        case 1:
            s.insert(pos, randomBases(1 + rng() % 4));
            break;
        default:
            s.erase(pos, 1 + rng() % 4);
        }
    }
    return s;
}

struct Pair {
    std::string ref, alt;
};

double seconds = 1.0;

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs fn repeatedly for about `seconds` of CPU time; calls per CPU second.
template <class Fn>
double rate(Fn fn)
{
    long calls = 0;
    const double t0 = cpuSeconds();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i, ++calls)
            fn(calls);
        elapsed = cpuSeconds() - t0;
    } while (elapsed < seconds);
    return static_cast<double>(calls) / elapsed;
}

void pairs(const char* what, const std::vector<Pair>& cases, const SWParameters& p, int32_t mode)
{
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    for (const char* name : {"orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar"}) {
        if (std::string(name).rfind("sse4", 0) == 0 && !cpuHasSse41())
            continue;
        std::unique_ptr<SWEngine> e = makeEngine(name);
        const double perSec = rate([&](long i) {
            const Pair& c = cases[static_cast<size_t>(i) % cases.size()];
            r.reset();
            e->align(r, c.ref.data(), static_cast<int32_t>(c.ref.size()), c.alt.data(),
                     static_cast<int32_t>(c.alt.size()), &p, mode);
        });
        std::printf("%s %s\t%.0f\n", what, name, perSec);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        seconds = std::atof(argv[1]);
    const SWParameters path = {200, -150, -260, -11};
    const SWParameters dangling = {25, -50, -110, -6};

    // Reads of 150 bases against haplotypes of 400 (read realignment).
    std::vector<Pair> reads;
    for (int i = 0; i < 64; ++i) {
        const std::string hap = randomBases(400);
        const size_t at = rng() % 250;
        reads.push_back({hap, mutate(hap.substr(at, 150), 2)});
    }
    pairs("read 150 vs haplotype 400, clip:", reads, path, SW_MODE_CLIP);

    // Haplotypes against the reference window, both padded with ten N.
    std::vector<Pair> haps;
    const std::string pad(10, 'N');
    for (int i = 0; i < 64; ++i) {
        const std::string ref = randomBases(300);
        haps.push_back({pad + ref + pad, pad + mutate(ref, 3) + pad});
    }
    pairs("haplotype 320 vs window 320, clip:", haps, path, SW_MODE_CLIP);
    pairs("haplotype 320 vs window 320, global:", haps, path, SW_MODE_GLOBAL);

    // Dangling branches of 60 bases against 120 of reference path.
    std::vector<Pair> tails;
    for (int i = 0; i < 64; ++i) {
        const std::string ref = randomBases(120);
        tails.push_back({ref, mutate(ref.substr(0, 60), 1)});
    }
    pairs("branch 60 vs path 120, anchor start:", tails, dangling, SW_MODE_ANCHOR_START);

    // The 32 haplotypes of five variant sites of one window (every subset of
    // the events), sorted, through the multiple alignment (slot 5), against
    // each aligned singly (slot 3).
    const std::string ref = randomBases(300);
    struct Event {
        size_t pos, refLen;
        std::string alt;
    };
    const Event events[] = {{40, 1, "T"}, {95, 3, "G"}, {150, 1, "ACGTA"}, {210, 1, "C"}, {260, 4, "A"}};
    std::vector<std::string> batch;
    for (int set = 0; set < 32; ++set) {
        std::string h;
        size_t at = 0;
        for (int e = 0; e < 5; ++e) {
            if (!(set >> e & 1))
                continue;
            h += ref.substr(at, events[e].pos - at) + events[e].alt;
            at = events[e].pos + events[e].refLen;
        }
        batch.push_back(pad + h + ref.substr(at) + pad);
    }
    std::sort(batch.begin(), batch.end());
    const std::string padded = pad + ref + pad;
    int32_t maxLen = 0;
    for (const std::string& b : batch)
        maxLen = std::max(maxLen, static_cast<int32_t>(b.size()));
    for (const char* name : {"base-ar", "sse4-ar"}) {
        if (std::string(name) == "sse4-ar" && !cpuHasSse41())
            continue;
        std::unique_ptr<SWEngine> e = makeEngine(name);
        Cigar cigar;
        SWResult r;
        r.cigar = &cigar;
        const double stitched = rate([&](long) {
            e->setReference(padded.data(), static_cast<int32_t>(padded.size()), maxLen, &path, SW_MODE_CLIP);
            for (const std::string& b : batch) {
                r.reset();
                e->align(b.data(), static_cast<int32_t>(b.size()), r, -1);
            }
        });
        const double single = rate([&](long) {
            for (const std::string& b : batch) {
                r.reset();
                e->align(r, padded.data(), static_cast<int32_t>(padded.size()), b.data(),
                         static_cast<int32_t>(b.size()), &path, SW_MODE_CLIP);
            }
        });
        std::printf("batch of 32 haplotypes of 5 events vs window 320, stitched %s\t%.0f\n", name, stitched * 32);
        std::printf("batch of 32 haplotypes of 5 events vs window 320, singly %s\t%.0f\n", name, single * 32);
        std::fflush(stdout);
    }
    return 0;
}
