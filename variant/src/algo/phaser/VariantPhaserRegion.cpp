// Phasing one region: cluster the reads of each window of loci into local
// haplotypes, choose two paths through the windows, grow and link the
// ranges where the paths differ, and make the region's phase block.
#include <algorithm>
#include <deque>
#include <set>
#include <string>

#include "algo/phaser/CombinedBlock.h"
#include "algo/phaser/DiploidPath.h"
#include "algo/phaser/FeatureThreadPhaser.h"
#include "algo/phaser/ReadClustering.h"
#include "algo/phaser/ReadEvtThread.h"
#include "algo/phaser/RegionWindows.h"
#include "algo/phaser/VariantPhaser.h"
#include "algo/phaser/generate_phase_block.h"
#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// Turns the loci and reads of one region into at most one phase block with its BED entries. Reads
// become rows of allele codes per window of loci, and clustering the rows gives each window its
// centres, the candidate local haplotypes. Each centre then acts as an allele of its window, so a
// path search can pick two chains of centres, which are spelled back into locus alleles. Ranges of
// loci from those chains are grown, linked and made into the block. Loci, their positions and both
// haplotypes share one index and must stay in step.
enum : uint8_t {
    WINDOW_POOR = 1,
    // Set for poor windows too, since their centres are replaced by a single one before the flag
    // is taken.
    WINDOW_SINGLE = 2,
    WINDOW_BREAK = 4,
};

const char* bedWord(uint8_t flags, uint8_t bit, const char* word)
{
    return (flags & bit) ? word : "";
}

} // namespace

// phaseEvts must be sorted by position: its first and last loci give the span F to E that limits
// the reads fetched and the final block. The loci to phase come from readVariantTracker instead,
// cut to regionStart and regionEnd. Without loci, ranges or a non-empty linked block, the call
// ends with nothing added.
void VariantPhaser::Engine::execRegionByClustering(std::vector<PhaseLocus>& phaseEvts, int32_t regionStart,
                                                   int32_t regionEnd)
{
    VASSERT_TEXT(!phaseEvts.empty(), "!phaseEvts.empty()");
    const int32_t F = static_cast<int32_t>(phaseEvts.front().pos);
    const int32_t E = static_cast<int32_t>(phaseEvts.back().pos) + 1;
    const char* contig = ctx_->shard.contig;
    // Serves both as a threshold and as bits: 3 passes the >= tests but prints no cluster trace,
    // which needs bit 4.
    const int level = phaseDebugLevel;

    // Stage 1: reads, loci and read threads.
    std::vector<Read*> reads;
    // Without a read cache the list stays empty, and each window takes its no-read branch.
    if (ctx_->reads)
        ctx_->reads->getReads(static_cast<uint32_t>(F), static_cast<uint32_t>(E), param->read_flag_mask, reads);
    std::vector<PhaseLocus> loci;
    std::vector<int32_t> totLocus;
    for (const PhaseLocus& l : readVariantTracker.loci) {
        if (static_cast<int32_t>(l.pos) < regionStart)
            continue;
        // Stopping at the first locus past the region relies on the tracker's loci being sorted.
        if (static_cast<int32_t>(l.pos) >= regionEnd)
            break;
        loci.push_back(l);
        totLocus.push_back(static_cast<int32_t>(l.pos));
    }
    const int32_t n = static_cast<int32_t>(loci.size());
    if (n == 0)
        return;
    std::vector<ReadEvtThread> threads(reads.size());
    for (size_t i = 0; i < reads.size(); ++i)
        getReadEvtThread(reads[i], totLocus, threads[i]);
    if (level >= 3) {
        for (size_t i = 0; i < threads.size(); ++i) {
            const ReadEvtThread& t = threads[i];
            int mask = 0;
            const double mm = regionMismatchWeight(t, loci, mask);
            fprintf(stderr, "R%d %s (%d,%d)  mismatch %f readlen %d mask %d\n", static_cast<int>(i), t.name,
                    static_cast<int>(t.iEvt_s), static_cast<int>(t.iEvt_e), mm, t.len, mask);
        }
    }

    // Stage 2: local clustering per window.
    std::vector<std::pair<int32_t, int32_t>> windows;
    cutWindows(totLocus, windows);
    std::deque<PhaseBlock> windowBlocks;
    std::vector<uint8_t> windowFlags;
    AlleleRows rows, centres;
    std::vector<int32_t> valid, assignment, distance;
    for (const auto& [u, w] : windows) {
        const int32_t first = totLocus[u];
        // Window bounds u and w are locus indices, w exclusive. Loci at 100, 140 and 200 span 100
        // to 201, so a read starting at 200 counts and one ending at 100 does not.
        const int32_t last = totLocus[w - 1] + 1;
        valid.clear();
        for (size_t i = 0; i < threads.size(); ++i)
            if (threads[i].start < last && threads[i].end > first)
                valid.push_back(static_cast<int32_t>(i));
        rows.assign(valid.size(), std::vector<int32_t>(w - u));
        // Row r stands for thread valid[r] and column k - u for locus k; the scoring below relies
        // on the same pairing.
        for (size_t r = 0; r < valid.size(); ++r)
            for (int32_t k = u; k < w; ++k)
                rows[r][k - u] = alleleCode(threads[valid[r]], loci[k], k);
        // A window without reads skips clusterReads, so without this clearing far would count the
        // distances of the window before.
        assignment.clear();
        distance.clear();
        if (valid.empty())
            centres.assign(1, std::vector<int32_t>(w - u, 0));
        else
            clusterReads(ClusterLimits(), rows, centres, assignment, distance);
        const int32_t far =
            static_cast<int32_t>(std::count_if(distance.begin(), distance.end(), [](int32_t d) { return d > 1; }));
        const bool poor =
            isPoorWindow(static_cast<int32_t>(centres.size()), static_cast<int32_t>(valid.size()), far);
        if ((level & 4) != 0) {
            fprintf(stderr, "Region %d-%d, total reads %d, valid reads %d : ", first, last,
                    static_cast<int>(threads.size()), static_cast<int>(valid.size()));
            for (int32_t i : valid)
                fprintf(stderr, " %d", i);
            fprintf(stderr, "\nCenters for %d-%d: %d\n", first, last, static_cast<int>(centres.size()));
            fprintf(stderr, "nCenter %d, nPoorRead %d, totRead %d, %s\n", static_cast<int>(centres.size()), far,
                    static_cast<int>(valid.size()), far >= 0.1 * static_cast<double>(valid.size()) ? "PoorRegion" : "");
        }
        // -1 marks an unknown allele: the scoring skips it, so every read scores 0 here and the
        // loci stay unknown if a path runs through. This must precede the flags and the scoring,
        // which both look at centres.
        if (poor)
            centres.assign(1, std::vector<int32_t>(w - u, -1));
        windowFlags.push_back(static_cast<uint8_t>((poor ? WINDOW_POOR : 0) | (centres.size() == 1 ? WINDOW_SINGLE : 0)));

        PhaseBlock& pb = windowBlocks.emplace_back();
        pb.chr = contig;
        pb.vs = static_cast<uint32_t>(u);
        pb.ve = static_cast<uint32_t>(w);
        pb.s = static_cast<uint32_t>(first);
        pb.e = static_cast<uint32_t>(last);
        for (int32_t k = u; k < w; ++k) {
            pb.variants.push_back(loci[k]);
            pb.variant_tags.push_back(loci[k].tag);
        }
        pb.haps = centres;
        for (size_t r = 0; r < valid.size(); ++r) {
            ReadScoreEntry& entry = pb.readScores[threads[valid[r]].name];
            entry.scores.assign(centres.size(), 0.0);
            // One point off per locus where both sides are known and differ: the row {0, 1, -1}
            // scores -1 against {0, 0, 1} and 0 against {0, 1, 0}.
            for (size_t c = 0; c < centres.size(); ++c)
                for (int32_t k = 0; k < w - u; ++k)
                    if (rows[r][k] != -1 && centres[c][k] != -1 && rows[r][k] != centres[c][k])
                        entry.scores[c] -= 1;
        }
        if ((level & 8) != 0) {
            fprintf(stderr, "PhaseBlock for clustered evts %d-%d\n:", u, w);
            debugoutPhaseBlock(pb, level);
            fprintf(stderr, "\n");
        }
    }

    // Stage 3: the diploid path through the windows.
    std::vector<Feature> features;
    // The window's start position names it and the centre's index is its allele: two centres in a
    // window at 100 give 100/0 and 100/1.
    for (const PhaseBlock& pb : windowBlocks)
        for (size_t k = 0; k < pb.haps.size(); ++k)
            features.push_back({static_cast<int32_t>(pb.s), static_cast<int32_t>(k)});
    std::vector<ReadFeatureThread> readThreads(threads.size());
    for (size_t i = 0; i < threads.size(); ++i) {
        readThreads[i].name = threads[i].name;
        // Finds the first window whose exclusive end lies past the read's start, which needs
        // windows in position order. With windows 100-201 and 230-301, a read starting at 201
        // begins at the second.
        auto wb = std::upper_bound(windowBlocks.begin(), windowBlocks.end(), threads[i].start,
                                   [](int32_t p, const PhaseBlock& pb) { return p < static_cast<int32_t>(pb.e); });
        for (; wb != windowBlocks.end() && static_cast<int32_t>(wb->s) < threads[i].end; ++wb) {
            auto it = wb->readScores.find(threads[i].name);
            const int32_t allele = it == wb->readScores.end() ? -1 : bestCentre(it->second.scores);
            readThreads[i].features.push_back({static_cast<int32_t>(wb->s), allele});
        }
    }
    if ((level & 4) != 0) {
        fprintf(stderr, "Features : %d\n", static_cast<int>(features.size()));
        for (const Feature& f : features)
            fprintf(stderr, "%d_%d ", f.locus, f.allele);
        fprintf(stderr, "\nReadThreds : %d\n", static_cast<int>(readThreads.size()));
        for (size_t i = 0; i < readThreads.size(); ++i) {
            fprintf(stderr, "R%d %s :", static_cast<int>(i), readThreads[i].name.c_str());
            for (const Feature& f : readThreads[i].features)
                fprintf(stderr, " %d/%d", f.locus, f.allele);
            fprintf(stderr, "\n");
        }
    }
    FeatureThreadPhaser phaser(features, readThreads, param->prune_factor, param->prune_ratio);
    phaser.debug = (level & 4) != 0;
    phaser.name = "A" + std::to_string(F) + "_" + std::to_string(E);
    phaser.dumpDir = context().tmpdir;
    phaser.buildSplitGraph();

    std::vector<std::vector<Feature>> paths;
    std::vector<uint8_t> sameVertex;
    std::vector<std::set<int32_t>> supports;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<int32_t> hap0, hap1;
    // If no pair of paths is found, ranges stays empty and the call ends at the check after this
    // block.
    if (callDipoldyByDP(phaser, paths, sameVertex, supports)) {
        VASSERT_TEXT(paths.size() == 2, "haps.size() == 2");
        VASSERT_TEXT(paths[0].size() == paths[1].size(), "haps[0].size() == haps[1].size()");
        VASSERT(paths[0].size() == windows.size() && sameVertex.size() == windows.size());
        for (size_t l = 0; l < windows.size(); ++l)
            if (sameVertex[l])
                windowFlags[l] |= WINDOW_BREAK;
        if (level > 0) {
            for (size_t l = 0; l < windows.size(); ++l)
                fprintf(stderr, "%d%s%s%s ", sameVertex[l], (windowFlags[l] & WINDOW_POOR) ? "P" : "",
                        (windowFlags[l] & WINDOW_SINGLE) ? "" : "#",
                        paths[0][l].allele != paths[1][l].allele ? "*" : "");
            fprintf(stderr, "\n");
        }
        // Break windows leave the haplotypes unknown.
        for (size_t l = 0; l < windows.size(); ++l) {
            // Either branch adds one allele per locus of the window, so index k still means
            // loci[k]. A broken window of 3 loci, then one with chosen centres {0, 1} and {1, 0},
            // gives -1 -1 -1 0 1 and -1 -1 -1 1 0.
            const int32_t len = windows[l].second - windows[l].first;
            if (sameVertex[l]) {
                hap0.insert(hap0.end(), len, -1);
                hap1.insert(hap1.end(), len, -1);
                continue;
            }
            const std::vector<std::vector<int32_t>>& haps = windowBlocks[l].haps;
            const int32_t a = paths[0][l].allele, b = paths[1][l].allele;
            VASSERT(a >= 0 && b >= 0 && static_cast<size_t>(a) < haps.size() && static_cast<size_t>(b) < haps.size());
            hap0.insert(hap0.end(), haps[a].begin(), haps[a].end());
            hap1.insert(hap1.end(), haps[b].begin(), haps[b].end());
        }
        pathRanges(windows, sameVertex, ranges);
    }
    if (level >= 2)
        fprintf(stderr, "TotEvts %d HighConfEvtRanges %d :\n", n, static_cast<int>(ranges.size()));
    if (ranges.empty())
        return;

    // Stage 4: grow, link and update the ranges, then make the block.
    std::vector<CombinedBlock> combined(ranges.size());
    for (size_t l = 0; l < ranges.size(); ++l) {
        CombinedBlock& cb = combined[l];
        cb.evts = ranges[l].first;
        cb.evte = ranges[l].second;
        // The limits reach across the gaps up to the neighbouring ranges. With n = 20 and ranges
        // 2-6 and 9-14, the first gets 0 to 9 and the second 6 to 20, so the gap is open to both.
        cb.ext_evts = l == 0 ? 0 : ranges[l - 1].second;
        cb.ext_evte = l + 1 == ranges.size() ? n : ranges[l + 1].first;
        extend(cb, loci, threads, hap0, hap1);
    }
    CombinedBlock linked = linkCombinedBlocks(combined);
    // An empty range skips the update and leaves at the check below, which also catches a range
    // emptied by the update.
    if (linked.hc_evts < linked.hc_evte) {
        update(linked, loci, threads);
        if (level >= 2) {
            fprintf(stderr, "CombinedBlock after final update:\n");
            printCombinedBlock(linked, stderr);
        }
    }
    if (linked.hc_evts >= linked.hc_evte)
        return;

    // blocks and blockBeds are parallel, so they are pushed and popped together. pb refers into
    // blocks, which must not grow while pb is in use.
    blocks.emplace_back();
    blockBeds.emplace_back();
    PhaseBlock& pb = blocks.back();
    generatePhaseBlock(linked, *param, contig, loci, threads, readVariantTracker, pb, blockBeds.back());
    // Clipping can leave nothing: with F 1000 and E 1501, a block at 1600-1700 becomes 1600-1501
    // and is dropped below.
    pb.s = std::max(pb.s, static_cast<uint32_t>(F));
    pb.e = std::min(pb.e, static_cast<uint32_t>(E));
    if (level > 0) {
        fprintf(stderr, "PhaseBlock for %d-%d  \n", F, E);
        debugoutPhaseBlock(pb, level);
        if (level >= 2) {
            fprintf(stderr, "PhaseBlock beds %d:\n", static_cast<int>(blockBeds.back().size()));
            for (const BedEntry& b : blockBeds.back())
                fprintf(stderr, "%s:%d-%d %s %s %s %s\n", b.contig, static_cast<int>(b.start),
                        static_cast<int>(b.end), bedWord(b.flags, BED_PHASED, "Phased"),
                        bedWord(b.flags, BED_LOWCOV, "Lowcov"), bedWord(b.flags, BED_PHASEBIAS, "Bias"),
                        bedWord(b.flags, BED_POOR, "Poor"));
        }
    }
    if (pb.s < pb.e) {
        check(pb);
    } else {
        if (level > 0)
            fprintf(stderr, "Invalid block\n");
        blocks.pop_back();
        blockBeds.pop_back();
    }
}
