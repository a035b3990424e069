// Local assembly of simulated 300-base active regions by the multi-k-mer
// assembler, with the read-threading assembler as its peer on the same
// regions. Two kinds of region: random sequence with a SNP and a 3-base
// deletion, and one with a SNP and an extra unit in a tandem repeat of 36
// to 60 bases; diploid, 100-base reads with 0.5% substitution errors, at
// 30x and 100x. Read threading uses kmer sizes 10 and 25, the multi-k-mer
// assembler starts at 10 (prune factor 2 for both) and thins the clips as
// Haplotyper does. One line per measurement: what, ours (multi-k-mer),
// peer (read threading), ratio (ours / peer): regions per second (higher
// is faster), haplotypes per region, and the share of the planted events
// that some candidate carries (a caller cannot call the others).
// Then the memory traffic of each assembler: calls of operator new and
// microseconds per region, one region at a time as Haplotyper's tasks run
// them, with the assembly arena (ours) against every block from the system
// allocator (peer).
//   asm_bench [SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyArena.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/region_sim.h"

// Every operator new of the process, counted.
std::atomic<uint64_t> g_news{0};

void* operator new(size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using asmtest::SimRegion;

const std::vector<int> KMER_SIZES{10, 25};

std::unique_ptr<Haplotype> referenceHaplotype(const SimRegion& region)
{
    return asmtest::referenceHaplotype(region.ref, 100000);
}

// A planted event: its kind, the window offsets where its (left-aligned)
// anchor may lie, and its alternate allele's length with the anchor base.
struct Planted {
    int32_t type;
    int first, last;
    int altLength;
};

struct Region {
    SimRegion sim;
    std::vector<Planted> planted;
};

// What one assembly gave: its candidates, and how many planted events
// they carry.
struct Outcome {
    size_t haplotypes = 0;
    size_t found = 0;
};

Outcome outcome(const Region& region, const Haplotype& ref, const AssemblyResultSet& results)
{
    Outcome o;
    o.haplotypes = results.getHaplotypeCount();
    EventMap events;
    for (const Haplotype* h : results.haplotypes)
        h->getEvents(ref, events, 0);
    for (const Planted& p : region.planted) {
        const auto hit = [&](const HaplotypeEvent& e) {
            const int at = e.loc.start - ref.genomeLoc.start;
            return e.type == p.type && at >= p.first && at <= p.last && e.altLength == p.altLength;
        };
        o.found += std::any_of(events.begin(), events.end(), hit);
    }
    return o;
}

Outcome readThreading(const Region& region)
{
    const std::unique_ptr<Haplotype> ref = referenceHaplotype(region.sim);
    HCLocalAssembler assembler(&KMER_SIZES, 10);
    assembler.pruneFactor = 2;
    std::unique_ptr<GraphSequenceSet> input =
        assembler.collectSequences(region.sim.clips, *ref, {}, nullptr, KMER_SIZES[0]);
    AssemblyResultSet results;
    assembler.runLocalAssembly(input.get(), *ref, &results);
    return outcome(region, *ref, results);
}

// As Haplotyper runs it with its defaults (ploidy 2, expect_dcov_MK 1000).
Outcome multiKmer(const Region& region, int depth, bool coalign)
{
    const std::unique_ptr<Haplotype> ref = referenceHaplotype(region.sim);
    MultiKmerAssembler assembler(10, 10);
    assembler.pruneFactor = 2;
    assembler.coalignHap = coalign;
    MultiKmerParam param;
    MultiKmerParam::init(10, 2, param, 0.25, 1e-9, 80);
    assembler.setParam(param, depth);
    std::vector<ReadClip> clips;
    downsampleReadClips(region.sim.clips, clips, static_cast<int>(region.sim.ref.size()), 1000);
    std::unique_ptr<GraphSequenceSet> input = assembler.collectSequences(clips, *ref, {}, nullptr, 10, {});
    AssemblyResultSet results;
    assembler.runLocalAssembly(input.get(), *ref, &results);
    return outcome(region, *ref, results);
}

typedef std::function<Outcome(const Region&)> Assembler;

// Regions per second over at least the given time.
double speed(double seconds, const std::vector<Region>& regions, const Assembler& assemble)
{
    size_t done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        assemble(regions[done % regions.size()]);
        ++done;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return static_cast<double>(done) / elapsed;
}

// Haplotypes per region and the percentage of the planted events found,
// each region assembled once.
std::pair<double, double> quality(const std::vector<Region>& regions, const Assembler& assemble)
{
    size_t haplotypes = 0, found = 0, planted = 0;
    for (const Region& r : regions) {
        const Outcome o = assemble(r);
        haplotypes += o.haplotypes;
        found += o.found;
        planted += r.planted.size();
    }
    return {static_cast<double>(haplotypes) / static_cast<double>(regions.size()),
            100.0 * static_cast<double>(found) / static_cast<double>(planted)};
}

void line(const std::string& what, double ours, double peer)
{
    std::printf("%-68s %10.1f %10.1f %8.2f\n", what.c_str(), ours, peer, ours / peer);
}

// A random window with a SNP at 110 and a deletion of 3 bases after 190.
Region snpAndDeletion(asmtest::Rng& rng)
{
    Region r;
    r.sim = asmtest::plantEvents(rng, 300, 110, 190, 3);
    r.planted = {{HaplotypeEvent::SUBSTITUTION, 110, 110, 1}, {HaplotypeEvent::DELETION, 190, 190, 1}};
    return r;
}

// A random window whose middle holds a tandem repeat of 36 to 60 bases;
// alt has a SNP at 70 and one more unit in the repeat, which may be placed
// anywhere in it.
Region repeatInsertion(asmtest::Rng& rng)
{
    const int unit = 2 + rng.below(5);
    const int copies = (36 + rng.below(25)) / unit;
    const std::string motif = asmtest::randomBases(rng, unit);
    std::string repeat;
    for (int i = 0; i < copies; ++i)
        repeat += motif;
    Region r;
    SimRegion& s = r.sim;
    s.ref = asmtest::randomBases(rng, 130) + repeat;
    s.ref += asmtest::randomBases(rng, 300 - static_cast<int>(s.ref.size()));
    s.alt = s.ref;
    s.alt[70] = asmtest::otherBase(s.alt[70], rng);
    s.alt.insert(130, motif);
    r.planted = {{HaplotypeEvent::SUBSTITUTION, 70, 70, 1},
                 {HaplotypeEvent::INSERTION, 129 - unit, 130 + static_cast<int>(repeat.size()), unit + 1}};
    return r;
}

// Calls of operator new and microseconds per region, each region in its
// own arena scope, after one warm-up pass.
std::pair<double, double> traffic(double seconds, const std::vector<Region>& regions, const Assembler& assemble)
{
    for (const Region& r : regions) {
        AssemblyArena::Scope scope;
        assemble(r);
    }
    size_t done = 0;
    const uint64_t news = g_news.load();
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        {
            AssemblyArena::Scope scope;
            assemble(regions[done % regions.size()]);
        }
        ++done;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double n = static_cast<double>(done);
    return {static_cast<double>(g_news.load() - news) / n, elapsed * 1e6 / n};
}

void arenaTraffic(double seconds)
{
    for (int depth : {30, 100}) {
        std::vector<Region> regions(64);
        for (size_t i = 0; i < regions.size(); ++i) {
            asmtest::Rng rng(1000 + i);
            regions[i] = snpAndDeletion(rng);
            asmtest::sampleReads(regions[i].sim, rng, 100, depth, 0.5, 0.005);
        }
        const std::pair<const char*, Assembler> assemblers[] = {
            {"read threading", readThreading},
            {"multi-k-mer", [&](const Region& r) { return multiKmer(r, depth, false); }},
        };
        for (const auto& [name, assemble] : assemblers) {
            const auto arena = traffic(seconds, regions, assemble);
            AssemblyArena::local().setPassThrough(true);
            const auto system = traffic(seconds, regions, assemble);
            AssemblyArena::local().setPassThrough(false);
            const std::string what = std::string(name) + " " + std::to_string(depth) + "x, arena / system allocator: ";
            line(what + "operator new per region", arena.first, system.first);
            line(what + "us per region", arena.second, system.second);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::printf("%-68s %10s %10s %8s\n", "what", "ours", "peer", "ratio");
    for (const char* kind : {"SNP+deletion", "repeat insertion"}) {
        const bool repeats = kind[0] == 'r';
        for (int depth : {30, 100}) {
            // Distinct regions, so caches see fresh data as in a genome walk.
            std::vector<Region> regions(64);
            for (size_t i = 0; i < regions.size(); ++i) {
                asmtest::Rng rng(1000 + i);
                regions[i] = repeats ? repeatInsertion(rng) : snpAndDeletion(rng);
                asmtest::sampleReads(regions[i].sim, rng, 100, depth, 0.5, 0.005);
            }
            const std::string where = std::string(kind) + " " + std::to_string(depth) + "x";
            const double rtSpeed = speed(seconds, regions, readThreading);
            const auto rt = quality(regions, readThreading);
            for (bool coalign : {false, true}) {
                const Assembler mk = [&](const Region& r) { return multiKmer(r, depth, coalign); };
                const std::string what = where + (coalign ? ", multi-k-mer iterative" : ", multi-k-mer");
                line(what + ": regions/s", speed(seconds, regions, mk), rtSpeed);
                const auto q = quality(regions, mk);
                line(what + ": haplotypes/region", q.first, rt.first);
                line(what + ": planted events found (%)", q.second, rt.second);
            }
        }
    }
    arenaTraffic(seconds);
    return 0;
}
