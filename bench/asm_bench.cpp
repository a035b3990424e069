// Read-threading assembly speed on simulated active regions: a random
// 300-base window, a diploid SNP and 3-base deletion, 100-base reads with
// 0.5% substitution errors, kmer sizes 10 and 25, prune factor 2. One line
// per depth: what, regions per second. No other assembler is run as a peer.
//   asm_bench [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/region_sim.h"

namespace {

size_t assemble(const asmtest::SimRegion& region, const std::vector<int>& kmerSizes)
{
    GenomeLoc loc;
    loc.start = 100000;
    loc.end = loc.start + static_cast<int>(region.ref.size());
    loc.contigName = "chr1";
    Haplotype ref(region.ref.data(), region.ref.size(), loc, true);
    ref.cigar.add(static_cast<uint32_t>(region.ref.size()), BAM_CMATCH);
    HCLocalAssembler assembler(&kmerSizes, 10);
    assembler.pruneFactor = 2;
    std::unique_ptr<GraphSequenceSet> input = assembler.collectSequences(region.clips, ref, {}, nullptr, kmerSizes[0]);
    AssemblyResultSet results;
    assembler.runLocalAssembly(input.get(), ref, &results);
    return results.getHaplotypeCount();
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
        size_t done = 0, haplotypes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        double elapsed = 0;
        while (elapsed < seconds) {
            haplotypes += assemble(regions[done % regions.size()], kmerSizes);
            ++done;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        std::printf("assemble 300bp region %dx (%.1f haplotypes each): %.0f regions/s\n", depth,
                    static_cast<double>(haplotypes) / static_cast<double>(done), static_cast<double>(done) / elapsed);
    }
    return 0;
}
