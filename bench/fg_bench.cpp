// Local assembly speed on simulated active regions: a random 300-base
// window, a diploid SNP and 3-base deletion, 100-base reads with 0.5%
// substitution errors. Read threading (kmer sizes 10 and 25, prune factor 2):
// one line per depth, what and regions per second. Feature graph (default
// settings) on aligned reads of the same regions, with read threading on the
// same reads as the peer: one line per depth, what, ours, peer, ratio
// (microseconds per region; below 1 is faster).
//   fg_bench [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/feature_fixture.h"
#include "algo/assembler/region_sim.h"

namespace {

constexpr uint32_t kWindowStart = 100000;
constexpr int kSnp = 110, kDel = 190, kDelLength = 3;

std::unique_ptr<Haplotype> referenceHaplotype(const std::string& bases)
{
    return asmtest::referenceHaplotype(bases, static_cast<int32_t>(kWindowStart));
}

size_t assemble(const std::string& refBases, const std::vector<ReadClip>& clips, const std::vector<int>& kmerSizes)
{
    const std::unique_ptr<Haplotype> ref = referenceHaplotype(refBases);
    HCLocalAssembler assembler(&kmerSizes, 10);
    assembler.pruneFactor = 2;
    std::unique_ptr<GraphSequenceSet> input = assembler.collectSequences(clips, *ref, {}, nullptr, kmerSizes[0]);
    AssemblyResultSet results;
    assembler.runLocalAssembly(input.get(), *ref, &results);
    return results.getHaplotypeCount();
}

size_t assembleFeatures(const std::string& refBases, const std::vector<ReadClip>& clips)
{
    const std::unique_ptr<Haplotype> ref = referenceHaplotype(refBases);
    const FeatureGraphAssembler::Param param;
    AssemblyResultSet results;
    FeatureGraphAssembler(&param, 0).assemble(*ref, clips, &results);
    return results.getHaplotypeCount();
}

// Reads as sampleReads draws them, aligned: alternate reads across the
// deletion carry it in their CIGAR.
void sampleAlignedReads(const asmtest::SimRegion& r, asmtest::AlignedReads& out, asmtest::Rng& rng, int readLength,
                        double depth, double errorRate)
{
    const int n = static_cast<int>(depth * static_cast<double>(r.ref.size()) / readLength + 0.5);
    for (int i = 0; i < n; ++i) {
        const bool alt = rng.unit() < 0.5;
        const std::string& hap = alt ? r.alt : r.ref;
        const int start = rng.below(static_cast<int>(hap.size()) - readLength + 1);
        std::string b = hap.substr(static_cast<size_t>(start), static_cast<size_t>(readLength));
        for (char& c : b)
            if (rng.unit() < errorRate)
                c = asmtest::otherBase(c, rng);
        std::string cigar = std::to_string(readLength) + "M";
        int refStart = start;
        if (alt && start > kDel)
            refStart += kDelLength;
        else if (alt && start + readLength - 1 > kDel)
            cigar = std::to_string(kDel - start + 1) + "M" + std::to_string(kDelLength) + "D" +
                    std::to_string(start + readLength - 1 - kDel) + "M";
        out.add(kWindowStart + static_cast<uint32_t>(refStart), cigar, b);
    }
}

template <class F>
double timePerRegion(double seconds, size_t& done, size_t& haplotypes, F&& run)
{
    done = haplotypes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        haplotypes += run(done);
        ++done;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return elapsed / static_cast<double>(done);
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
            regions[i] = asmtest::plantEvents(rng, 300, kSnp, kDel, kDelLength);
            asmtest::sampleReads(regions[i], rng, 100, depth, 0.5, 0.005);
        }
        size_t done = 0, haplotypes = 0;
        double t = timePerRegion(seconds, done, haplotypes, [&](size_t k) {
            const asmtest::SimRegion& r = regions[k % regions.size()];
            return assemble(r.ref, r.clips, kmerSizes);
        });
        std::printf("assemble 300bp region %dx (%.1f haplotypes each): %.0f regions/s\n", depth,
                    static_cast<double>(haplotypes) / static_cast<double>(done), 1 / t);

        std::vector<asmtest::AlignedReads> aligned(regions.size());
        for (size_t i = 0; i < regions.size(); ++i) {
            asmtest::Rng rng(2000 + i);
            sampleAlignedReads(regions[i], aligned[i], rng, 100, depth, 0.005);
        }
        size_t fgHaplotypes = 0;
        const double ours = timePerRegion(seconds, done, fgHaplotypes, [&](size_t k) {
            return assembleFeatures(regions[k % regions.size()].ref, aligned[k % regions.size()].clips);
        });
        const double fgDone = static_cast<double>(done);
        const double peer = timePerRegion(seconds, done, haplotypes, [&](size_t k) {
            return assemble(regions[k % regions.size()].ref, aligned[k % regions.size()].clips, kmerSizes);
        });
        std::printf("feature graph 300bp region %dx (%.1f haplotypes each) vs read threading (%.1f), us/region: "
                    "%.1f %.1f %.3f\n",
                    depth, static_cast<double>(fgHaplotypes) / fgDone,
                    static_cast<double>(haplotypes) / static_cast<double>(done), ours * 1e6, peer * 1e6, ours / peer);
    }
    return 0;
}
