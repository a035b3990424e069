/*
 * Builds the phase block of a region from per-read phases and per-locus flags. Poor reads enter
 * only the coverage counts; the others set the covered range, the run of loci and the read scores.
 * Coverage is counted first, then the range is cut so that it stops short of the loci next to the
 * run, and each position left gets a BED entry from positionFlags. Last come the variants with
 * both haplotypes, and a mismatch score of each read that is not poor against either haplotype.
 */
#include "algo/phaser/generate_phase_block.h"

#include <algorithm>
#include <array>
#include <climits>

#include "algo/phaser/CombinedBlock.h"
#include "algo/phaser/ReadEvtThread.h"
#include "base/Assert.h"
#include "readdata/Read.h"

namespace {

// Per position: poor reads, then reads of phase 0, 1 and 2.
using PhaseCoverage = std::array<int32_t, 4>;

uint8_t positionFlags(const PhaseCoverage& c, const VariantPhaser::Param& param, const ReadVariantTracker& tracker,
                      uint32_t p)
{
    // Only phases 1 and 2 are weighed against each other; reads of phase 0, in c[1], affect no
    // flag.
    const int32_t poor = c[0], n1 = c[2], n2 = c[3];
    uint8_t flags = n1 + n2 > 0 ? BED_PHASED : 0;
    const double rel = param.min_phase_relative_ratio;
    // With a ratio of 0.25, counts of 2 and 10 are biased, since 2.5 > 2, while 3 and 10 are not.
    // Two zero counts never are.
    if (rel * n2 > n1 || rel * n1 > n2)
        flags |= BED_PHASEBIAS;
    // The tracker has a depth only for positions in its collected range, so the index below is
    // valid only inside it.
    if (p >= tracker.getStart() && p < tracker.collectedEnd()) {
        const double d = tracker.coverage[p - tracker.getStart()];
        const double minDepth = param.min_phase_depth_ratio * d;
        // Both phases must reach both limits. At a ratio of 0.2 and a depth of 50, a phase with 9
        // reads is already low.
        if (n1 < minDepth || n2 < minDepth || n1 < param.min_phase_depth || n2 < param.min_phase_depth)
            flags |= BED_LOWCOV;
        if (poor > param.max_poor_depth_ratio * d)
            flags |= BED_POOR;
    } else {
        flags |= BED_EXT_LOWCOV;
    }
    return flags;
}

} // namespace

void generatePhaseBlock(const CombinedBlock& block, const VariantPhaser::Param& param, const char* contig,
                        const std::vector<PhaseLocus>& loci, const std::vector<ReadEvtThread>& threads,
                        const ReadVariantTracker& tracker, PhaseBlock& pb, BedList& beds)
{
    const int32_t n = static_cast<int32_t>(loci.size());
    beds.clear();
    pb.chr = contig;
    pb.s = block.hc_evts < n ? loci[block.hc_evts].pos : 0;
    pb.e = block.hc_evte > 0 ? loci[block.hc_evte - 1].pos + 1 : 0;
    pb.haps.assign(2, {});
    pb.variants.clear();
    pb.variant_tags.clear();

    // Taken over all reads, poor ones too, because the coverage array counts both kinds and is
    // indexed from L.
    int32_t L = INT32_MAX, R = INT32_MIN;
    for (const ReadEvtThread& t : threads) {
        L = std::min(L, t.start);
        R = std::max(R, t.end);
    }
    int32_t S0 = INT32_MAX, E0 = INT32_MIN;
    int64_t I0 = INT64_MAX, I1 = INT64_MIN;
    for (size_t i = 0; i < threads.size(); ++i) {
        if (block.readFlags[i] & READ_POOR)
            continue;
        S0 = std::min(S0, threads[i].start);
        E0 = std::max(E0, threads[i].end);
        I0 = std::min(I0, threads[i].iEvt_s);
        I1 = std::max(I1, threads[i].iEvt_e);
    }
    // Also taken when there are no threads, as the limits then keep their start values. It must
    // come before the coverage array is sized from R - L.
    if (S0 > E0) {
        // Every read is poor: nothing to phase.
        pb.e = pb.s;
        return;
    }

    std::vector<PhaseCoverage> cov(static_cast<size_t>(R - L), PhaseCoverage{});
    BlockIter it;
    for (size_t i = 0; i < threads.size(); ++i) {
        const ReadEvtThread& t = threads[i];
        // Slot 0 is for poor reads, so phases 0 to 2 move up to slots 1 to 3. The phase is
        // asserted before it serves as an index.
        const int slot = (block.readFlags[i] & READ_POOR) ? 0 : block.phase_ret[i] + 1;
        if (!(block.readFlags[i] & READ_POOR))
            VASSERT_TEXT(block.phase_ret[i] >= 0 && block.phase_ret[i] < 3, "(phase>=0)&&(phase<3)");
        Read::initBlockIter(t.read, &it, static_cast<uint32_t>(t.start), static_cast<uint32_t>(t.end),
                            BLOCK_ALIGNED | BLOCK_DELETION);
        while (Read::nextBlock(t.read, &it)) {
            // A deletion longer than the limit adds no coverage: with a limit of 5, 100 to 106 is
            // skipped but 100 to 105 counts. A negative limit lets every deletion count.
            if (it.kind == BLOCK_DELETION && param.ignore_del_len >= 0 &&
                static_cast<int64_t>(it.rbeg) + param.ignore_del_len < static_cast<int64_t>(it.rend))
                continue;
            for (uint32_t p = it.rbeg; p < it.rend; ++p)
                ++cov[p - L][slot];
        }
    }

    // f and g close in on the first and last usable locus touched by the reads that are not poor.
    // I1 is exclusive, hence the - 1. Unusable loci between f and g stay in the run.
    int32_t f = static_cast<int32_t>(I0);
    while (f < n && (block.evtFlags[f] & kUnusableLocus))
        ++f;
    int32_t g = static_cast<int32_t>(I1) - 1;
    while (g >= 0 && g < n && (block.evtFlags[g] & kUnusableLocus))
        --g;
    // The extended range starts right after locus f - 1 and ends before locus g + 1, but never
    // leaves the reads. With S0 = 100, a previous locus at 120 gives X = 121, and one at 90 leaves
    // X = 100.
    int32_t X = S0, Y = E0;
    if (f > 0)
        X = std::max(S0, static_cast<int32_t>(loci[std::min(f, n) - 1].pos) + 1);
    if (g + 1 >= 0 && g + 1 < n)
        Y = std::min(E0, static_cast<int32_t>(loci[g + 1].pos));
    pb.rs = static_cast<uint32_t>(S0);
    pb.re = static_cast<uint32_t>(E0);
    pb.ext_s = static_cast<uint32_t>(X);
    // Keeps the range from being reversed when Y falls below X; the loop over positions then does
    // nothing.
    pb.ext_e = static_cast<uint32_t>(std::max(X, Y));
    pb.s = std::max(pb.s, pb.ext_s);
    pb.e = std::min(pb.e, pb.ext_e);

    for (int32_t p = X; p < Y; ++p) {
        BedEntry entry;
        entry.contig = contig;
        entry.start = static_cast<uint32_t>(p);
        entry.end = static_cast<uint32_t>(p) + 1;
        entry.flags = positionFlags(cov[p - L], param, tracker, static_cast<uint32_t>(p));
        appendBedEntry(beds, entry);
    }

    // The variants, their tags and both haplotype rows grow together, so one index fits all four.
    for (int32_t j = f; j <= g; ++j) {
        pb.variants.push_back(loci[j]);
        pb.variants.back().tag |= block.evtFlags[j];
        pb.variant_tags.push_back(block.evtFlags[j]);
        pb.haps[0].push_back(block.haps[0][j]);
        pb.haps[1].push_back(block.haps[1][j]);
    }

    for (size_t i = 0; i < threads.size(); ++i) {
        if (block.readFlags[i] & READ_POOR)
            continue;
        const ReadEvtThread& t = threads[i];
        ReadScoreEntry& entry = pb.readScores[t.name];
        entry.start = static_cast<uint32_t>(t.start);
        entry.end = static_cast<uint32_t>(t.end);
        if (entry.scores.size() < 2)
            entry.scores.resize(2, 0.0);
        for (int64_t j = t.iEvt_s; j < t.iEvt_e; ++j) {
            if (block.evtFlags[j] & kUnusableLocus)
                continue;
            // An allele of -1 takes the value of the other haplotype, so the locus costs both
            // scores the same and favours neither. If both are -1, allele 0 is used for both.
            int32_t a0 = block.haps[0][j], a1 = block.haps[1][j];
            if (a0 == -1 && a1 == -1)
                a0 = a1 = 0;
            else if (a0 == -1)
                a0 = a1;
            else if (a1 == -1)
                a1 = a0;
            if (t.quality(j) < 10)
                continue;
            const char b = t.base(j);
            // Each mismatch costs one point, so the haplotype with the score closer to zero fits
            // the read better.
            if (b != alleleLetter(loci[j], a0))
                entry.scores[0] -= 1;
            if (b != alleleLetter(loci[j], a1))
                entry.scores[1] -= 1;
        }
    }
}
