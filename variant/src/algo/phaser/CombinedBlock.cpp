// Growing, re-calling and linking the high-confidence ranges of a region.
#include "algo/phaser/CombinedBlock.h"

#include <algorithm>
#include <utility>

#include "algo/phaser/ReadEvtThread.h"
#include "base/Assert.h"

namespace {

// Loci nearer than this to the range's end are walked at any depth of 2 or
// more once the range has grown in a pass; farther ones need kFarDepth.
constexpr int32_t kNearDistance = 4000;
constexpr int32_t kFarDepth = 10;
// With fewer reads than this a locus is not called: a walk stops there, and update marks the locus
// as low depth.
constexpr int32_t kMinDepth = 2;

// Base slot to allele: the reference letter 0, the alternatives their
// 1-based index (a later one wins on a shared slot).
std::array<int32_t, 5> alleleMap(const PhaseLocus& locus)
{
    // Slots without an allele at this locus stay -1, which callEvent takes as no call. Reference A
    // with alternatives C and T maps A to 0, C to 1 and T to 2.
    std::array<int32_t, 5> map;
    map.fill(-1);
    map[baseIndex[static_cast<uint8_t>(locus.ref)]] = 0;
    for (size_t k = 0; k < locus.alts.size(); ++k)
        map[baseIndex[static_cast<uint8_t>(locus.alts[k])]] = static_cast<int32_t>(k) + 1;
    return map;
}

// A locus with equal alleles on both haplotypes, which includes one uncalled on both, cannot tell
// them apart and so may not end a range.
bool unusable(const CombinedBlock& block, int32_t j)
{
    return (block.evtFlags[j] & kUnusableLocus) != 0 || block.haps[0][j] == block.haps[1][j];
}

// phase_ret is 0 for an undecided read and otherwise 1 or 2 for its haplotype. The flags go as
// well, so no read stays excluded from scoring.
void resetReads(CombinedBlock& block, size_t nReads)
{
    block.phase_ret.assign(nReads, 0);
    block.readFlags.assign(nReads, 0);
    block.wt.assign(nReads, 0);
}

void scoreRead(CombinedBlock& block, const std::vector<PhaseLocus>& loci, const ReadEvtThread& t, size_t i,
               int64_t from, int64_t to, VerdictRule rule)
{
    const PairVerdict v = compareWithHaplotypes(t, loci, block.haps[0], block.haps[1], from, to, rule,
                                                &block.evtFlags, static_cast<int>(i));
    block.phase_ret[i] = v.phase;
    block.wt[i] = v.weight;
    if (v.poor)
        block.readFlags[i] |= READ_POOR;
}

// Range-rule scoring of the reads overlapping the current range; skip
// excludes reads by their flags.
void scoreRangeReads(CombinedBlock& block, const std::vector<PhaseLocus>& loci,
                     const std::vector<ReadEvtThread>& threads, uint8_t skip, bool markInside)
{
    for (size_t i = 0; i < threads.size(); ++i) {
        const ReadEvtThread& t = threads[i];
        // The half-open read and range must share a locus; reads without loci drop out here too.
        if (!(t.iEvt_s < block.hc_evte && t.iEvt_s < t.iEvt_e && block.hc_evts < t.iEvt_e))
            continue;
        if (block.readFlags[i] & skip)
            continue;
        const int64_t from = std::max<int64_t>(block.hc_evts, t.iEvt_s);
        const int64_t to = std::min<int64_t>(block.hc_evte, t.iEvt_e);
        VASSERT_TEXT(from < to, "r_hc_evts < r_hc_evte");
        // Loci inside the range are not re-called while it grows, so the verdict of a read that
        // lies wholly inside is final and later passes of extend can skip it.
        if (markInside && t.iEvt_s >= block.hc_evts && t.iEvt_e <= block.hc_evte)
            block.readFlags[i] |= READ_INSIDE;
        scoreRead(block, loci, t, i, from, to, VerdictRule::Range);
    }
}

// Calls locus j and prints the per-locus debug lines.
EventCall callLocus(const CombinedBlock& block, const std::vector<PhaseLocus>& loci, int32_t j)
{
    const bool debug = phaseDebugLevel >= 4;
    if (debug)
        fprintf(stderr, "E%d %d exp %d/%d depth %d ", j, static_cast<int>(loci[j].pos), block.haps[0][j],
                block.haps[1][j], block.depth[j][0] + block.depth[j][1]);
    const EventCall c = callEvent(loci[j], block.base_wt[j], block.tot_wt[j]);
    if (debug) {
        // Only the debug line uses this; an allele not yet called (-1) is no mismatch.
        const bool mismatch = (block.haps[0][j] != -1 && block.haps[0][j] != c.call0) ||
                              (block.haps[1][j] != -1 && block.haps[1][j] != c.call1);
        fprintf(stderr, "called %d/%d %s %s %s\n", c.call0, c.call1, (c.flags & TAG_POOR) ? "POOR" : "",
                (c.flags & TAG_BIASED) ? "BIAS" : "", mismatch ? "MISMATCH" : "");
    }
    return c;
}

// One step of a walk away from the range: false when the walk stops.
bool walkLocus(CombinedBlock& block, const std::vector<PhaseLocus>& loci, int32_t j, bool moved, bool far,
               bool& het)
{
    het = false;
    const int32_t depth = block.depth[j][0] + block.depth[j][1];
    // The depth limit for far loci applies only after this walk has found a heterozygous locus in
    // the current pass. Until then a depth of 2 is enough at any distance.
    if (depth < kMinDepth || (moved && depth < kFarDepth && far))
        return false;
    const EventCall c = callLocus(block, loci, j);
    // A poor locus is stepped over without storing its call, while a biased one ends the walk. A
    // locus with both tags is stepped over, because poor is tested first.
    if (c.flags & TAG_POOR)
        return true;
    if (c.flags & TAG_BIASED)
        return false;
    // Homozygous calls are stored as well, although only a heterozygous one lets the caller move
    // the range.
    block.haps[0][j] = c.call0;
    block.haps[1][j] = c.call1;
    het = c.call0 != c.call1;
    return true;
}

int32_t endPos(const std::vector<PhaseLocus>& loci, int32_t e)
{
    return e > 0 ? static_cast<int32_t>(loci[e - 1].pos) + 1 : 0;
}

// An index one past the last locus is valid, as ranges are half-open, and gives the end position.
int32_t locusPos(const std::vector<PhaseLocus>& loci, int32_t j)
{
    return j < static_cast<int32_t>(loci.size()) ? static_cast<int32_t>(loci[j].pos) : endPos(loci, j);
}

} // namespace

// Picks for each haplotype the base with the most weight and turns it into an allele number, then
// tags the call by how clear the evidence is. It changes no block; callers decide whether to store
// the result.
EventCall callEvent(const PhaseLocus& locus, const BaseWeights& baseWt, const std::array<double, 2>& totWt)
{
    const std::array<int32_t, 5> map = alleleMap(locus);
    int32_t calls[2];
    double best[2];
    for (int h = 0; h < 2; ++h) {
        // The comparison is strict, so the lowest slot wins a tie. A haplotype without weight
        // keeps slot 0 and is tagged biased below if the other one has weight.
        int slot = 0;
        for (int b = 1; b < 5; ++b)
            if (baseWt[h][b] > baseWt[h][slot])
                slot = b;
        calls[h] = map[slot];
        best[h] = baseWt[h][slot];
    }
    // A base that is no allele of the locus takes over the other haplotype's call, making the
    // locus homozygous; if both are unknown the call is 0/0.
    if (calls[0] == -1 && calls[1] == -1)
        calls[0] = calls[1] = 0;
    else if (calls[0] == -1)
        calls[0] = calls[1];
    else if (calls[1] == -1)
        calls[1] = calls[0];
    EventCall c;
    c.call0 = calls[0];
    c.call1 = calls[1];
    // Poor means that over a tenth of a haplotype's weight disagrees with its winner: 8.5 of 10
    // leaves 1.5, above the limit of 1.
    const bool poor = totWt[0] - best[0] > 0.1 * totWt[0] || totWt[1] - best[1] > 0.1 * totWt[1];
    const double sum = best[0] + best[1];
    // Biased means that one winner holds less than a fifth of the combined weight: 9 and 2 are
    // biased (2 < 2.2), 9 and 3 are not.
    const bool biased = !(best[0] >= 0.2 * sum && best[1] >= 0.2 * sum);
    if (poor)
        c.flags |= TAG_POOR;
    if (biased)
        c.flags |= TAG_BIASED;
    if (phaseDebugLevel >= 4)
        fprintf(stderr, "evidence %f/%f err %f/%f tot_wt  %s %s ", best[0], best[1], totWt[0] - best[0],
                totWt[1] - best[1], poor ? "P" : "", biased ? "B" : "");
    return c;
}

// Rebuilds the per-locus tallies from zero out of phase_ret and wt, so the reads must be scored
// first. Undecided reads add nothing.
void buildEvidence(CombinedBlock& block, size_t nLoci, const std::vector<ReadEvtThread>& threads)
{
    block.depth.assign(nLoci, {0, 0});
    block.tot_wt.assign(nLoci, {0.0, 0.0});
    BaseWeights zero{};
    block.base_wt.assign(nLoci, zero);
    for (size_t i = 0; i < threads.size(); ++i) {
        const int32_t h = block.phase_ret[i];
        const ReadEvtThread& t = threads[i];
        if (h == 0 || t.iEvt_s >= t.iEvt_e)
            continue;
        const double w = block.wt[i];
        // A read counts at all its loci, not just those in the range that decided its phase. That
        // is how evidence reaches the loci beyond the range which extend then walks.
        for (int64_t j = t.iEvt_s; j < t.iEvt_e; ++j) {
            ++block.depth[j][h - 1];
            // The total takes every base and base_wt only the matching slot, so total minus best
            // is the weight that contradicts a call.
            block.tot_wt[j][h - 1] += w;
            block.base_wt[j][h - 1][baseIndex[static_cast<uint8_t>(t.base(j))]] += w;
        }
    }
}

// Grows the block's high-confidence range outwards from its core [evts, evte), within [ext_evts,
// ext_evte). Each pass phases reads against the current range, tallies them and walks both ways
// from the range's ends. hap0 and hap1 must cover the core's indexes.
void extend(CombinedBlock& block, const std::vector<PhaseLocus>& loci, const std::vector<ReadEvtThread>& threads,
            const std::vector<int32_t>& hap0, const std::vector<int32_t>& hap1)
{
    const size_t n = loci.size();
    const bool debug = phaseDebugLevel >= 4;
    // Only the core takes the given haplotypes; loci outside it start uncalled.
    for (int h = 0; h < 2; ++h)
        block.haps[h].assign(n, -1);
    for (int32_t j = block.evts; j < block.evte; ++j) {
        block.haps[0][j] = hap0[j];
        block.haps[1][j] = hap1[j];
    }
    block.evtFlags.assign(n, 0);
    block.hc_evts = block.evts;
    block.hc_evte = block.evte;
    resetReads(block, threads.size());
    if (debug) {
        fprintf(stderr, "HighConfEvtRange %d/%d-%d/%d ext_range ", block.evts, locusPos(loci, block.evts),
                block.evte, endPos(loci, block.evte));
        fprintf(stderr, "%d/%d-%d/%d\n", block.ext_evts, locusPos(loci, block.ext_evts), block.ext_evte,
                endPos(loci, block.ext_evte));
    }

    bool moved = true;
    // A pass repeats only if an end moved, and ends move only outwards within the ext bounds, so
    // the loop finishes.
    for (int pass = 0; moved; ++pass) {
        moved = false;
        // Distances in this pass are measured from the range that the evidence was built on, not
        // from an end that has moved during the walk.
        const int32_t S = locusPos(loci, block.hc_evts);
        const int32_t T = endPos(loci, block.hc_evte) - 1;
        if (debug)
            fprintf(stderr, "Step %d highconf evt (%d-%d) range (%d-%d)\n", pass, block.hc_evts, block.hc_evte, S,
                    T + 1);
        // Reads marked poor or inside in an earlier pass are not scored again, but they keep their
        // phase and weight and still count in buildEvidence.
        scoreRangeReads(block, loci, threads, READ_POOR | READ_INSIDE, true);
        buildEvidence(block, n, threads);

        bool headMoved = false;
        const int32_t head = block.hc_evts;
        for (int32_t j = head - 1; j >= block.ext_evts; --j) {
            bool het = false;
            // With S at 10000 a locus at 6000 is near and one at 5999 is far.
            const bool far = static_cast<int32_t>(loci[j].pos) + kNearDistance < S;
            if (!walkLocus(block, loci, j, headMoved, far, het))
                break;
            // Only a heterozygous locus moves the end, as it alone can tell the haplotypes apart.
            // Homozygous loci passed on the way are taken in once a heterozygous one lies beyond
            // them.
            if (het) {
                block.hc_evts = j;
                headMoved = true;
            }
        }
        if (headMoved && debug)
            fprintf(stderr, "ext_head to %d\n", block.hc_evts);

        bool tailMoved = false;
        const int32_t tail = block.hc_evte;
        for (int32_t j = tail; j < block.ext_evte; ++j) {
            bool het = false;
            // With T at 20000 a locus at 24001 is near and one at 24002 is far.
            const bool far = static_cast<int32_t>(loci[j].pos) > T + kNearDistance + 1;
            if (!walkLocus(block, loci, j, tailMoved, far, het))
                break;
            if (het) {
                block.hc_evte = j + 1;
                tailMoved = true;
            }
        }
        if (tailMoved && debug)
            fprintf(stderr, "ext_tail to %d\n", block.hc_evte);
        moved = headMoved || tailMoved;
    }

    if (debug) {
        fprintf(stderr, "Final highConf_evt (%d-%d) range (%d-%d)\n", block.hc_evts, block.hc_evte,
                locusPos(loci, block.hc_evts), endPos(loci, block.hc_evte));
        for (size_t i = 0; i < threads.size(); ++i)
            if (block.phase_ret[i] != 0)
                fprintf(stderr, "R%d phase_ret %d wt %f %s\n", static_cast<int>(i), block.phase_ret[i], block.wt[i],
                        (block.readFlags[i] & READ_INSIDE) ? "" : "*");
    }
}

// Re-calls every locus from the reads phased on the current range, re-scores the reads on the new
// haplotypes and trims the range. The order matters: the second scoring needs the new calls and
// flags, and the trimming needs them too.
void update(CombinedBlock& block, const std::vector<PhaseLocus>& loci, const std::vector<ReadEvtThread>& threads)
{
    const int32_t n = static_cast<int32_t>(loci.size());
    resetReads(block, threads.size());
    block.evtFlags.assign(n, 0);
    // Nothing is skipped here: the reset has cleared all read flags, so each read overlapping the
    // range gets a new verdict.
    scoreRangeReads(block, loci, threads, 0, false);
    buildEvidence(block, n, threads);
    for (int32_t j = 0; j < n; ++j) {
        if (block.depth[j][0] + block.depth[j][1] >= kMinDepth) {
            const EventCall c = callLocus(block, loci, j);
            // Unlike in extend, poor and biased calls are stored too, and their flags record the
            // doubt.
            block.evtFlags[j] |= c.flags;
            block.haps[0][j] = c.call0;
            block.haps[1][j] = c.call1;
        } else {
            block.evtFlags[j] = TAG_LOW_DEPTH | TAG_POOR;
            block.haps[0][j] = block.haps[1][j] = -1;
        }
    }

    // The earlier verdicts used the old haplotypes. Reads are now judged over their whole span,
    // even outside the range, with the final rule.
    resetReads(block, threads.size());
    for (size_t i = 0; i < threads.size(); ++i) {
        const ReadEvtThread& t = threads[i];
        if (t.iEvt_s < t.iEvt_e)
            scoreRead(block, loci, t, i, t.iEvt_s, t.iEvt_e, VerdictRule::Final);
    }

    // Only the ends are trimmed; unusable loci in the middle stay. If no locus is usable, the
    // start runs to n and the end to 0, which leaves an empty range.
    while (block.hc_evts < n && unusable(block, block.hc_evts))
        ++block.hc_evts;
    if (block.hc_evte >= 1)
        while (block.hc_evte > 0 && unusable(block, block.hc_evte - 1))
            --block.hc_evte;
}

// Joins the blocks from left to right into a copy of the first one, flipping what has been joined
// so far where the shared reads ask for it. The list must not be empty, and all blocks must index
// the same loci and reads.
CombinedBlock linkCombinedBlocks(const std::vector<CombinedBlock>& blocks)
{
    VASSERT(!blocks.empty());
    const bool debug = phaseDebugLevel >= 2;
    auto clearOutside = [](CombinedBlock& b) {
        for (int32_t j = 0; j < static_cast<int32_t>(b.haps[0].size()); ++j)
            if (j < b.hc_evts || j >= b.hc_evte)
                b.haps[0][j] = b.haps[1][j] = -1;
    };
    CombinedBlock a = blocks[0];
    clearOutside(a);
    if (debug) {
        fprintf(stderr, "Init combinedBlock:\n");
        printCombinedBlock(a, stderr);
    }
    for (size_t l = 1; l < blocks.size(); ++l) {
        CombinedBlock b = blocks[l];
        if (debug) {
            fprintf(stderr, "Link %d Block:\n", static_cast<int>(l));
            printCombinedBlock(b, stderr);
        }
        double keep = 0, flip = 0;
        for (size_t i = 0; i < a.phase_ret.size(); ++i) {
            // Only reads that both blocks have phased can tell how their haplotypes correspond.
            if (a.phase_ret[i] == 0 || b.phase_ret[i] == 0)
                continue;
            // A read votes with its weaker weight: weights 5 and 2 give a vote of 2.
            const double v = std::min(b.wt[i], a.wt[i]);
            (a.phase_ret[i] == b.phase_ret[i] ? keep : flip) += v;
        }
        // A tie keeps the orientation, and so does having no shared reads.
        const bool flipped = flip > keep;
        if (flipped) {
            std::swap(a.haps[0], a.haps[1]);
            // 3 - p exchanges 1 and 2. The joined part is turned to fit b, so its reads must
            // change along with its haplotypes.
            for (int32_t& p : a.phase_ret)
                if (p != 0)
                    p = 3 - p;
        }
        // The link is poor if the losing side has at least 5% of the winning weight: 40 against 3
        // is poor, 40 against 1 is not. Without shared reads 0 >= 0 holds, so that is poor too.
        const bool poor = std::min(keep, flip) >= 0.05 * std::max(keep, flip);
        if (debug)
            fprintf(stderr, "Link block %d k_wt %f f_wt %f %s %s\n", static_cast<int>(l), keep, flip,
                    flipped ? "FLIP" : "KEEP", poor ? "POOR" : "");
        if (poor) {
            // On a poor link both blocks fall back to their own core at the joint, dropping what
            // was called beyond it. They are still merged below.
            a.hc_evte = a.evte;
            b.hc_evts = b.evts;
            clearOutside(a);
            clearOutside(b);
        }
        // Loci called in both must agree on both haplotypes, otherwise the locus is cleared. A
        // later block may fill it again, since -1 reads as not called.
        for (int32_t j = b.hc_evts; j < b.hc_evte; ++j) {
            if (b.haps[0][j] == -1)
                continue;
            if (a.haps[0][j] == -1) {
                a.haps[0][j] = b.haps[0][j];
                a.haps[1][j] = b.haps[1][j];
            } else if (a.haps[0][j] != b.haps[0][j] || a.haps[1][j] != b.haps[1][j]) {
                a.haps[0][j] = a.haps[1][j] = -1;
            }
        }
        // Reads follow the same rule: a phase from one side is taken over, agreement keeps the
        // larger weight, and a conflict makes the read undecided.
        for (size_t i = 0; i < b.phase_ret.size(); ++i) {
            if (b.phase_ret[i] == 0)
                continue;
            if (a.phase_ret[i] == 0) {
                a.phase_ret[i] = b.phase_ret[i];
                a.wt[i] = b.wt[i];
            } else if (a.phase_ret[i] == b.phase_ret[i]) {
                a.wt[i] = std::max(a.wt[i], b.wt[i]);
            } else {
                a.phase_ret[i] = 0;
            }
        }
        // The right ends come from b and the left ones stay with the first block, so the blocks
        // have to be passed in ascending order.
        a.evte = b.evte;
        a.ext_evte = b.ext_evte;
        a.hc_evte = b.hc_evte;
        if (debug) {
            fprintf(stderr, "CombinedBlock %d:\n", static_cast<int>(l));
            printCombinedBlock(a, stderr);
        }
    }
    return a;
}

void printCombinedBlock(const CombinedBlock& block, FILE* out)
{
    fprintf(out, "PhaseBlock %d-%d ext %d-%d hc %d-%d\n", block.evts, block.evte, block.ext_evts, block.ext_evte,
            block.hc_evts, block.hc_evte);
    fprintf(out, "Evts: ");
    // The range is cut to the loci that exist, and a missing flag entry prints as none, so a block
    // not fully filled can be printed too.
    for (int32_t j = std::max(block.hc_evts, 0); j < block.hc_evte && j < static_cast<int32_t>(block.haps[0].size());
         ++j) {
        const uint8_t f = j < static_cast<int32_t>(block.evtFlags.size()) ? block.evtFlags[j] : 0;
        fprintf(out, "%d:%d/%d%s%s ", j, block.haps[0][j], block.haps[1][j], (f & TAG_POOR) ? "P" : "",
                (f & TAG_BIASED) ? "B" : "");
    }
    fprintf(out, "\nReads: ");
    for (size_t i = 0; i < block.phase_ret.size(); ++i)
        if (block.phase_ret[i] != 0)
            fprintf(out, "%d:%d ", static_cast<int>(i), block.phase_ret[i]);
    fprintf(out, "\n");
}
