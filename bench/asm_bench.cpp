// Local assembly speed on simulated active regions: a random 300-base
// window, a diploid SNP and 3-base deletion, 100-base reads with 0.5%
// substitution errors, kmer sizes 10 and 25 (the multi-k-mer assembler
// starts at 10), prune factor 2. One line per depth and assembler: what,
// regions per second; the multi-k-mer lines take the read-threading
// assembler on the same regions as their peer.
//   asm_bench [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/region_sim.h"

namespace {

std::unique_ptr<Haplotype> referenceHaplotype(const asmtest::SimRegion& region)
{
    GenomeLoc loc;
    loc.start = 100000;
    loc.end = loc.start + static_cast<int>(region.ref.size());
    loc.contigName = "chr1";
    auto ref = std::make_unique<Haplotype>(region.ref.data(), region.ref.size(), loc, true);
    ref->cigar.add(static_cast<uint32_t>(region.ref.size()), BAM_CMATCH);
    return ref;
}

size_t readThreading(const asmtest::SimRegion& region, const std::vector<int>& kmerSizes)
{
    const std::unique_ptr<Haplotype> ref = referenceHaplotype(region);
    HCLocalAssembler assembler(&kmerSizes, 10);
    assembler.pruneFactor = 2;
    std::unique_ptr<GraphSequenceSet> input = assembler.collectSequences(region.clips, *ref, {}, nullptr, kmerSizes[0]);
    AssemblyResultSet results;
    assembler.runLocalAssembly(input.get(), *ref, &results);
    return results.getHaplotypeCount();
}

size_t multiKmer(const asmtest::SimRegion& region, int depth, bool coalign)
{
    const std::unique_ptr<Haplotype> ref = referenceHaplotype(region);
    MultiKmerAssembler assembler(10, 10);
    assembler.pruneFactor = 2;
    assembler.coalignHap = coalign;
    MultiKmerParam param;
    MultiKmerParam::init(10, 2, param, 0.25, 1e-9, 80);
    assembler.setParam(param, depth);
    std::vector<ReadClip> clips;
    downsampleReadClips(region.clips, clips, static_cast<int>(region.ref.size()), 1000);
    std::unique_ptr<GraphSequenceSet> input = assembler.collectSequences(clips, *ref, {}, nullptr, 10, {});
    AssemblyResultSet results;
    assembler.runLocalAssembly(input.get(), *ref, &results);
    return results.getHaplotypeCount();
}

// Regions per second and haplotypes per region.
std::pair<double, double> measure(double seconds, const std::vector<asmtest::SimRegion>& regions,
                                  const std::function<size_t(const asmtest::SimRegion&)>& assemble)
{
    size_t done = 0, haplotypes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        haplotypes += assemble(regions[done % regions.size()]);
        ++done;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return {static_cast<double>(done) / elapsed, static_cast<double>(haplotypes) / static_cast<double>(done)};
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::vector<int> kmerSizes{10, 25};
    for (int depth : {30, 100}) {
        // Distinct regions, so caches see fresh data as in a genome walk.
        std::vector<asmtest::SimRegion> regions(64);
        for (size_t i = 0; i < regions.size(); ++i) {
            asmtest::Rng rng(1000 + i);
            regions[i] = asmtest::plantEvents(rng, 300, 110, 190, 3);
            asmtest::sampleReads(regions[i], rng, 100, depth, 0.5, 0.005);
        }
        const auto rt = measure(seconds, regions, [&](const asmtest::SimRegion& r) { return readThreading(r, kmerSizes); });
        std::printf("assemble 300bp region %dx, read threading (%.1f haplotypes each): %.0f regions/s\n", depth,
                    rt.second, rt.first);
        for (bool coalign : {false, true}) {
            const auto mk =
                measure(seconds, regions, [&](const asmtest::SimRegion& r) { return multiKmer(r, depth, coalign); });
            std::printf("assemble 300bp region %dx, multi-k-mer%s (%.1f haplotypes each): %.0f regions/s, peer read "
                        "threading %.0f, ratio %.2f\n",
                        depth, coalign ? " iterative" : "", mk.second, mk.first, rt.first, mk.first / rt.first);
        }
    }
    return 0;
}
