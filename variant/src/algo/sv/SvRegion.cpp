// Region calling: quiet flanks, one clip per spanning read, consensus
// clusters, haplotypes against the reference and their indels as records.
#include "algo/sv/SvRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/sv/SvStageFiles.h"
#include "algo/vcall/HapRead.h"
#include "algo/vcall/RealignedRead.h"
#include "base/Assert.h"
#include "base/coop.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/bam_record.h"

namespace {

// Haplotypes against the reference, and one haplotype through another.
const SMITHWATERMAN::SWParameters HAPLOTYPE_SW_PARAMETERS{4, -3, -50, -1};

// The reads of [beg, end) that pass the flag mask and the mapping quality.
void fetchReads(ReadCache& cache, const LongReadSV::Param& param, uint32_t beg, uint32_t end,
                std::vector<Read*>& reads)
{
    // Earlier contents are dropped, so one vector can serve several windows. A read with exactly
    // min_map_qual stays.
    reads.clear();
    cache.getReads(beg, end, param.read_flag_mask, reads);
    reads.erase(std::remove_if(reads.begin(), reads.end(),
                               [&](const Read* r) { return r->mapq < param.min_map_qual; }),
                reads.end());
}

void printPairs(const char* title, const ClipPairs& pairs)
{
    std::fprintf(stderr, "%s : mem=%d \n", title, peakMemoryMiB());
    for (const auto& [index, pair] : pairs.pairs) {
        std::fprintf(stderr, "R%d ", static_cast<int>(index));
        printClipPair(pair, stderr);
        std::fputc('\n', stderr);
    }
}

// Gives 0 for a cigar without indels. Neighbouring operations are measured one by one, not added
// up.
int32_t largestIndel(const Cigar& cigar)
{
    int32_t m = 0;
    for (CigarOp op : cigar)
        if (cigarOpCode(op) == BAM_CINS || cigarOpCode(op) == BAM_CDEL)
            m = std::max(m, static_cast<int32_t>(cigarOpLength(op)));
    return m;
}

// offset is where the alignment starts on the reference side; a global alignment is expected to
// have 0, which checkSpansBoth asserts.
struct Alignment {
    Cigar cigar;
    int32_t score = 0;
    int32_t offset = 0;
};

// alt against ref, both ends consumed.
Alignment alignGlobal(const char* ref, size_t refLen, const char* alt, size_t altLen,
                      const SMITHWATERMAN::SWParameters& params)
{
    Alignment a;
    if (refLen == 0 || altLen == 0) {
        // The engines need a base on both sides.
        a.cigar.add(static_cast<uint32_t>(refLen), BAM_CDEL);
        a.cigar.add(static_cast<uint32_t>(altLen), BAM_CINS);
        return a;
    }
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::SW_MODE_GLOBAL);
    SMITHWATERMAN::SWResult result;
    // The engine writes into a's own cigar, so the pointer has to be set before the alignment
    // runs.
    result.cigar = &a.cigar;
    result.reset();
    sw.align(result, ref, static_cast<int32_t>(refLen), alt, static_cast<int32_t>(altLen), &params);
    a.score = result.score;
    a.offset = result.offset;
    return a;
}

// Two neighbouring I or D operations that are both long.
bool hasLinkedIndel(const Cigar& cigar, int32_t minSvSize)
{
    // With minSvSize 50, 60I80D counts as linked, while 60I5M80D does not because the two are not
    // neighbours.
    auto longIndel = [&](CigarOp op) {
        const uint32_t code = cigarOpCode(op);
        return (code == BAM_CINS || code == BAM_CDEL) && static_cast<int32_t>(cigarOpLength(op)) >= minSvSize;
    };
    for (size_t i = 1; i < cigar.size(); ++i)
        if (longIndel(cigar[i - 1]) && longIndel(cigar[i]))
            return true;
    return false;
}

// Called in the verbose paths alone: the cigar has to consume both sequences completely.
void checkSpansBoth(const Alignment& a, size_t refLen, size_t altLen)
{
    const Cigar& c = a.cigar;
    VASSERT_TEXT(a.offset == 0 && c.getReferenceLength() == static_cast<int64_t>(refLen) &&
                     c.getReadLength() == static_cast<int64_t>(altLen),
                 "0");
}

} // namespace

// ---------------------------------------------------------------- window

void addBreakCosts(const Read& read, uint32_t sPadding, uint32_t start, uint32_t end, int32_t minSvSize,
                   std::vector<int32_t>& cost)
{
    // Entry i of cost stands for position sPadding + i. The indices are worked out in 64 bits and
    // then clamped, so a start or end outside the array cannot wrap.
    const int64_t n = static_cast<int64_t>(cost.size());
    const int64_t startIndex = std::clamp<int64_t>(int64_t{start} - sPadding, 0, n);
    const int64_t endIndex = std::clamp<int64_t>(int64_t{end} - sPadding, 0, n);
    auto add = [&](int64_t lo, int64_t hi, int32_t v) {
        for (int64_t i = lo; i < hi; ++i)
            cost[static_cast<size_t>(i)] += v;
    };
    BlockIter it;
    Read::initBlockIter(&read, &it, sPadding, sPadding + static_cast<uint32_t>(n),
                        BLOCK_INSERTION | BLOCK_DELETION | BLOCK_SOFTCLIP);
    while (Read::nextBlock(&read, &it)) {
        // The block is widened by 100 bases on both sides, which keeps the window's edge at a
        // distance from it, and cut to the array.
        const int64_t lo = std::max<int64_t>(int64_t{it.rbeg} - (int64_t{sPadding} + 100), 0);
        const int64_t hi = std::min<int64_t>(int64_t{it.rend} + 100 - sPadding, n);
        const int64_t readSpan = int64_t{it.qend} - it.qbeg, refSpan = int64_t{it.rend} - it.rbeg;
        if (it.kind == BLOCK_SOFTCLIP) {
            // Soft clips shorter than the smallest event say nothing about a break and cost
            // nothing.
            if (readSpan < minSvSize)
                continue;
            // Clips cost 10 and fill the stretch between the clip and the region, not the region
            // itself. With sPadding 1000, start 2000 and a leading clip at 1500, positions 1400 to
            // 1999 go up by 10, so extendWindow moves the left edge to before 1400 if it is
            // cheaper there.
            if (it.index == 1)
                add(lo, startIndex, 10); // leading clip
            else
                add(endIndex, hi, 10);
        } else if (refSpan > 4 || readSpan > 4) {
            // Indels longer than 4 bases on either side cost 1 around them; smaller ones are
            // ignored as noise.
            add(lo, hi, 1);
        }
    }
}

// Picks the quietest place for each edge. It starts 100 bases outside the region, finds the lowest
// cost between there and the end of the padding, and walks outwards to the nearest position with
// that cost. The cost array has to cover sPadding up to ePadding.
RegionWindow extendWindow(const std::vector<int32_t>& cost, uint32_t sPadding, uint32_t ePadding, uint32_t start,
                          uint32_t end)
{
    RegionWindow w;
    auto at = [&](uint32_t pos) { return cost[pos - sPadding]; };
    // Subtracting from a start below 100 would wrap, hence the test.
    w.sExt = std::max(start < 100 ? 0u : start - 100, sPadding);
    w.minH = at(w.sExt);
    for (uint32_t p = sPadding; p < w.sExt; ++p)
        w.minH = std::min(w.minH, at(p));
    // Stops at sPadding at the latest, and earlier at the first position that has the minimum.
    while (w.sExt > sPadding && at(w.sExt) > w.minH)
        --w.sExt;

    w.eExt = std::min(end + 100, ePadding);
    // eExt is exclusive and may equal ePadding, where the array has no entry, so that case is kept
    // away from the lookup.
    w.minT = w.eExt < ePadding ? at(w.eExt) : 0;
    for (uint32_t p = w.eExt; p < ePadding; ++p)
        w.minT = std::min(w.minT, at(p));
    while (w.eExt < ePadding && at(w.eExt) > w.minT)
        ++w.eExt;
    return w;
}

// Keeps the windows of successive calls from covering the same events twice. A negative flank
// turns the check off.
bool clearOfPrevious(RegionWindow& w, uint32_t lastLoc, int32_t flank, int debug)
{
    if (flank < 0)
        return true;
    // The window ends before the last one did, so there is nothing new in it.
    if (w.eExt <= lastLoc) {
        if (debug >= 2)
            std::fprintf(stderr, "skip due to e_ext(%d) <= last_loc(%d)\n", static_cast<int>(w.eExt),
                         static_cast<int>(lastLoc));
        return false;
    }
    // An overlap of up to flank bases is allowed. With lastLoc 5000 and flank 100, a window from
    // 4800 is moved to 4900, while one from 4950 stays. The test also ensures that lastLoc exceeds
    // flank, so the subtraction does not wrap.
    if (w.sExt + static_cast<uint32_t>(flank) < lastLoc) {
        w.sExt = lastLoc - static_cast<uint32_t>(flank);
        if (debug >= 2)
            std::fprintf(stderr, "adjust s_ext to last_loc(%d)\n", static_cast<int>(w.sExt));
    }
    return true;
}

// Records for each read where it crosses the window's two edges. A side stays unset if the read
// does not come close enough to it, and such reads can still serve as one-sided support in
// selectClusters.
void regionClipPairs(const std::vector<Read*>& reads, uint32_t sExt, uint32_t eExt, int32_t minSvSize,
                     ClipPairs& pairs)
{
    // A read may miss an edge by less than minSvSize. With a window from 1000 to 3000 and a size
    // of 50, it has to start before 1050 and stop after 2950.
    const int64_t leftReach = int64_t{sExt} + minSvSize, rightReach = int64_t{eExt} - minSvSize;
    for (Read* r : reads) {
        const uint32_t index = pairs.number(r);
        int32_t lead = 0, trail = 0;
        r->hardClipLengths(lead, trail);
        // The full read length with its hard clips. Offsets count from the start of the full read,
        // so that several alignments of one read can be compared.
        const int64_t u = int64_t{lead} + r->len + trail;
        ReadClip clip;
        ClipPair pair;
        if (ReadClip::clipToWindow(r, sExt, eExt, clip)) {
            if (clip.rstart < leftReach) {
                const int64_t o = int64_t{lead} + clip.qstart;
                // An offset outside the read drops the read altogether, not just this end.
                if (o < 0 || o >= u)
                    continue;
                pair.bnds[0] = {r, false, static_cast<int32_t>(clip.rstart), static_cast<int32_t>(o)};
            }
            if (clip.rstop > rightReach) {
                const int64_t o = int64_t{lead} + clip.qstop;
                if (o < 0 || o >= u)
                    continue;
                pair.bnds[1] = {r, false, static_cast<int32_t>(clip.rstop), static_cast<int32_t>(o)};
            }
        }
        // Also stored when the read does not clip to the window; the pair then has neither end.
        pairs.pairs[index] = pair;
    }
}

// ---------------------------------------------------------------- clusters

bool clipMatches(const LongReadSV::Param& param, const ConsensusClip& clip, size_t consensusLength, bool oneSided)
{
    // One large gap rules a clip out, however many bases match.
    if (clip.maxGap > param.max_clip_gap)
        return false;
    double span = static_cast<double>(consensusLength);
    if (oneSided) {
        // A one-sided clip is measured against the part of the consensus it covers. If it spans
        // 410 of 1000 bases with 380 matches, a share of 0.9 asks for 369 matches instead of 900.
        int64_t covered = 0;
        for (CigarOp op : clip.cigar)
            if (cigarConsumesRef(cigarOpCode(op)))
                covered += cigarOpLength(op);
        span = static_cast<double>(covered);
    }
    const double clipLength = static_cast<double>(int64_t{clip.rc.qstop} - clip.rc.qstart);
    // The matches have to reach the share of both lengths. With 0.9, a consensus of 1000 and a
    // clip of 950, 900 matches pass and 890 do not. Testing both sides keeps a short clip from
    // matching a long consensus, and the reverse.
    return clip.nMatch >= param.min_clip_match * span && clip.nMatch >= param.min_clip_match * clipLength;
}

// A cheap test before the alignment: false means that clipMatches could not accept the clip, true
// promises nothing. It has to follow clipMatches; if that becomes more lenient and this does not,
// clips that match are lost unaligned.
bool mayMatchEndToEnd(const LongReadSV::Param& param, const ConsensusWords& words, const std::string& seq,
                      size_t consensusLength)
{
    const int64_t q = ConsensusWords::kWord;
    const int64_t L = static_cast<int64_t>(consensusLength), n = static_cast<int64_t>(seq.size());
    // The fewest matched bases a match has; no more than the shorter side
    // can match.
    const double least = std::max(param.min_clip_match * static_cast<double>(L),
                                  param.min_clip_match * static_cast<double>(n));
    // More matches would be needed than the shorter sequence has bases.
    if (least > static_cast<double>(std::min(L, n)))
        return false;
    const int64_t t = static_cast<int64_t>(std::ceil(least));
    // Then at most n - t bases are mismatched or inserted and L - t deleted,
    // and the intact words lie on diagonals -(n - t) to L - t.
    const int64_t need = (n - q + 1) - q * (n - t) - (q - 1) * (L - t);
    return need <= 0 || words.inBand(seq, -(n - t), L - t, need) >= need;
}

bool mayMatchOneSided(const LongReadSV::Param& param, const ConsensusWords& words, const std::string& seq)
{
    const double p = param.min_clip_match;
    // Without a required share nothing can be ruled out, and the division by p below needs p above
    // 0.
    if (!(p > 0))
        return true;
    const int64_t q = ConsensusWords::kWord;
    const int64_t n = static_cast<int64_t>(seq.size());
    const double least = p * static_cast<double>(n);
    if (least > static_cast<double>(n))
        return false;
    const int64_t t = static_cast<int64_t>(std::ceil(least));
    // At most n - t bases mismatched, inserted or clipped; the deleted ones
    // are bounded by the share of the covered span that must match.
    const int64_t deleted = static_cast<int64_t>(std::floor(static_cast<double>(n) * (1 - p) / p)) + 1;
    const int64_t need = (n - q + 1) - q * (n - t) - (q - 1) * deleted;
    return need <= 0 || words.inWindow(seq, (n - t) + deleted) >= need;
}

// Greedy clustering: the first remaining clip becomes the consensus, the clips that match it leave
// the list with it, and the rest go round again. readClips is used up and ends empty. The order of
// the clips decides the seeds, so it affects the result.
void clusterConsensus(const LongReadSV::Param& param, std::vector<ConsensusClip>& readClips,
                      std::vector<ClipCluster>& clusters, thread_coop* pool)
{
    const bool verbose = param.debug >= 2;
    // Verbose runs stay on one thread so that the trace comes out in order.
    if (verbose)
        pool = nullptr;
    std::vector<ConsensusClip> unmatched;
    std::vector<char> aligned;
    while (!readClips.empty()) {
        clusters.emplace_back();
        ClipCluster& cluster = clusters.back();
        const ConsensusClip& first = readClips.front();
        const char* bases = first.rc.read->bases();
        VASSERT_TEXT(bases, "c.rc.read->getBases()");
        // A copy, because the clips are moved out of readClips further down.
        cluster.consensus.assign(bases + first.rc.qstart, bases + first.rc.qstop);
        if (verbose)
            std::fprintf(stderr, "Align to consensus %d %s\n", static_cast<int>(clusters.size() - 1),
                         cluster.consensus.c_str());
        // Only whether a clip matches counts here (refinement aligns the
        // members again): clips that cannot match are not aligned, unless
        // every alignment is to be shown.
        const ConsensusWords words(cluster.consensus);
        // One char per clip and not a vector<bool>, whose packed bits could not be written by
        // several threads at once.
        aligned.assign(readClips.size(), 1);
        forEachIndex(pool, readClips.size(), [&](size_t i) {
            ConsensusClip& c = readClips[i];
            std::string seq;
            clipSequence(c, seq);
            if (!verbose && !mayMatchEndToEnd(param, words, seq, cluster.consensus.size()))
                aligned[i] = 0;
            else
                alignToConsensus(cluster.consensus, c, verbose, SMITHWATERMAN::SW_MODE_GLOBAL);
        });
        unmatched.clear();
        for (size_t i = 0; i < readClips.size(); ++i) {
            ConsensusClip& c = readClips[i];
            // aligned is tested first: a clip that was skipped has no result for this consensus,
            // and may still hold that of an earlier round.
            const bool match = aligned[i] && clipMatches(param, c, cluster.consensus.size(), false);
            if (verbose)
                std::fputc(match ? '*' : '.', stderr);
            (match ? cluster.clips : unmatched).push_back(std::move(c));
        }
        if (verbose)
            std::fprintf(stderr, "\nMatched %d unMatched %d\n", static_cast<int>(cluster.clips.size()),
                         static_cast<int>(unmatched.size()));
        // The seed always matches itself; a clip without bases matches
        // nothing, so it is dropped rather than seeded again.
        if (cluster.clips.empty() && !unmatched.empty())
            unmatched.erase(unmatched.begin());
        // The unmatched clips keep their order, and the next round seeds from the first of them.
        readClips.swap(unmatched);
    }
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (verbose)
            std::fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", static_cast<int>(i),
                         peakMemoryMiB());
        // Refinement waits until the clusters are complete, so membership depends on the seeds
        // alone. Clusters left without bases or clips have nothing to refine.
        if (!clusters[i].consensus.empty() && !clusters[i].clips.empty())
            refineConsensus(clusters[i].consensus, clusters[i].clips, param.debug, pool);
    }
}

// Keeps at most two clusters, one for each possible haplotype, and then lets reads that reach one
// edge of the window join them. Clips of the other clusters, and one-sided reads without a clear
// home, go to unsupported.
void selectClusters(const LongReadSV::Param& param, std::vector<ClipCluster>& clusters,
                    const std::map<std::string, ClipPair>& combined, uint32_t sExt, uint32_t eExt,
                    std::vector<ConsensusClip>& unsupported, thread_coop* pool)
{
    const bool verbose = param.debug >= 2;
    if (verbose)
        pool = nullptr;
    unsupported.clear();
    if (clusters.size() >= 2) {
        std::vector<size_t> size(clusters.size());
        for (size_t i = 0; i < clusters.size(); ++i)
            size[i] = clusters[i].clips.size();
        // The lowest index wins a tie. Sizes 5, 8, 8 give index 1, and once that size is zeroed
        // the same search gives index 2.
        auto largest = [&] {
            size_t best = 0;
            for (size_t i = 1; i < size.size(); ++i)
                if (size[i] > size[best])
                    best = i;
            return best;
        };
        const size_t first = largest();
        size[first] = 0;
        const size_t second = largest();
        // Has to run before the kept clusters are moved out, while the indices still hold.
        for (size_t i = 0; i < clusters.size(); ++i)
            if (i != first && i != second)
                for (ConsensusClip& c : clusters[i].clips)
                    unsupported.push_back(std::move(c));
        std::vector<ClipCluster> kept;
        kept.push_back(std::move(clusters[first]));
        kept.push_back(std::move(clusters[second]));
        clusters.swap(kept);
    }

    std::vector<ConsensusWords> words;
    // Verbose runs align everything, so words stays empty and the test that uses words[j] is
    // skipped there.
    if (!verbose)
        for (const ClipCluster& c : clusters)
            words.emplace_back(c.consensus);
    // Every entry with one end is tested on its own; the reads' bases are
    // produced before the tests are shared out.
    struct OneSided {
        // Points into combined, which must not change while the tests exist.
        const ClipPair* pair;
        ConsensusClip t;
        std::vector<size_t> matched;
    };
    std::vector<OneSided> tests;
    for (const auto& [name, pair] : combined) {
        const bool left = pair.bnds[0].read != nullptr, right = pair.bnds[1].read != nullptr;
        // Pairs with both ends have had their chance in clusterConsensus, and pairs with none
        // offer nothing to align.
        if (left == right)
            continue;
        pair.bnds[left ? 0 : 1].read->bases();
        tests.push_back({&pair, {}, {}});
    }
    // A task writes to its own entry of tests and merely reads the clusters; the clips are handed
    // out afterwards on the calling thread.
    forEachIndex(pool, tests.size(), [&](size_t k) {
        const ClipPair& pair = *tests[k].pair;
        ConsensusClip& t = tests[k].t;
        std::vector<size_t>& matched = tests[k].matched;
        const bool left = pair.bnds[0].read != nullptr;
        const ClipBoundary& b = pair.bnds[left ? 0 : 1];
        Read* read = b.read;
        int32_t lead = 0, trail = 0;
        read->hardClipLengths(lead, trail);
        std::string seq;
        for (size_t j = 0; j < clusters.size(); ++j) {
            const int64_t L = static_cast<int64_t>(clusters[j].consensus.size());
            t = ConsensusClip();
            t.rc.read = read;
            t.rc.rstart = sExt;
            t.rc.rstop = eExt;
            // Takes as many bases as the consensus has, starting at the known edge and going into
            // the window, but not past the bases the record holds. With a consensus of 2000, no
            // hard clips, a read of 10000 and a left offset of 9200, the clip is 9200 to 10000.
            // From the right edge it runs backwards, down to the leading hard clip.
            if (left) {
                t.rc.qstart = b.off;
                t.rc.qstop = static_cast<int32_t>(b.off + std::min<int64_t>(L, int64_t{lead} + read->len - b.off));
            } else {
                t.rc.qstop = b.off;
                t.rc.qstart = static_cast<int32_t>(b.off - std::min<int64_t>(L, int64_t{b.off} - lead));
            }
            clipSequence(t, seq);
            if (!verbose && !mayMatchOneSided(param, words[j], seq))
                continue;
            alignToConsensus(clusters[j].consensus, t, verbose, SMITHWATERMAN::SW_MODE_CLIP);
            if (clipMatches(param, t, clusters[j].consensus.size(), true))
                matched.push_back(j);
        }
        if (verbose) {
            std::fputs("Test left/right-only clips ", stderr);
            printClipPair(pair, stderr);
            std::fprintf(stderr, " matched %d clusters : ", static_cast<int>(matched.size()));
            for (size_t j : matched)
                std::fprintf(stderr, " %d", static_cast<int>(j));
            std::fputc('\n', stderr);
        }
    });
    if (!clusters.empty())
        for (OneSided& test : tests) {
            // A read that fits both clusters does not tell them apart, so it supports neither and
            // does not count towards an allele's depth.
            if (test.matched.size() == 1)
                clusters[test.matched[0]].clips.push_back(std::move(test.t));
            else
                unsupported.push_back(std::move(test.t));
        }
    if (verbose) {
        std::fprintf(stderr, "Selected %d clusters : \n", static_cast<int>(clusters.size()));
        for (size_t i = 0; i < clusters.size(); ++i)
            std::fprintf(stderr, "cluster %d surpporting reads %d consensus=%s \n", static_cast<int>(i),
                         static_cast<int>(clusters[i].clips.size()), clusters[i].consensus.c_str());
        std::fprintf(stderr, "unsupporting reads : %d ", static_cast<int>(unsupported.size()));
    }
}

// ---------------------------------------------------------------- haplotypes

void leftAnchorCigar(Cigar& cigar)
{
    // Gives a cigar that opens with an indel a matched base in front, so the event has an anchor
    // inside the window: 30I100M becomes 1M30I99M. The lengths consumed on both sides stay the
    // same.
    if (cigar.size() < 2)
        return;
    const uint32_t first = cigarOpCode(cigar[0]);
    if ((first != BAM_CINS && first != BAM_CDEL) || cigarOpCode(cigar[1]) != BAM_CMATCH)
        return;
    const uint32_t k = cigarOpLength(cigar[1]);
    Cigar out;
    out.add(1, BAM_CMATCH);
    out.add(cigarOpLength(cigar[0]), first);
    out.add(k - 1, BAM_CMATCH);
    for (size_t i = 2; i < cigar.size(); ++i)
        out.add(cigarOpLength(cigar[i]), cigarOpCode(cigar[i]));
    cigar.swap(out);
}

// The haplotypes are owned through plain pointers and freed here, so copies of the vector must not
// outlive this object.
RegionHaplotypes::~RegionHaplotypes()
{
    for (Haplotype* h : haplotypes)
        delete h;
}

// Sets up the reference and up to two consensus haplotypes, each with a cigar against the
// reference. haps.reference has to be filled before the call. Entry i of hapReads belongs to
// haplotype i.
void buildRegionHaplotypes(const LongReadSV::Param& param, const std::vector<ClipCluster>& clusters,
                           const char* contig, uint32_t sExt, uint32_t eExt, RegionHaplotypes& haps,
                           thread_coop* pool)
{
    const bool verbose = param.debug >= 2;
    const GenomeLoc loc{static_cast<int32_t>(sExt), static_cast<int32_t>(eExt), contig};
    const std::string& ref = haps.reference;
    auto* refHap = new Haplotype(ref.data(), ref.size(), loc, true);
    // The reference has to be entry 0: unsupported clips, the allele groups and the phase slots
    // count on it.
    haps.haplotypes.push_back(refHap);
    refHap->cigar.add(static_cast<uint32_t>(ref.size()), BAM_CMATCH);
    haps.hapReads.assign(1, {});
    for (const ClipCluster& c : clusters) {
        // A consensus identical to the reference adds no haplotype; its reads become the
        // reference's depth.
        if (c.consensus == ref) {
            haps.hapReads[0] = c.clips;
            continue;
        }
        haps.haplotypes.push_back(new Haplotype(c.consensus.data(), c.consensus.size(), loc, false));
        haps.hapReads.push_back(c.clips);
    }

    std::vector<Haplotype*>& h = haps.haplotypes;
    auto toReference = [&](size_t i) {
        Alignment a = alignGlobal(ref.data(), ref.size(), h[i]->bases, h[i]->length, HAPLOTYPE_SW_PARAMETERS);
        h[i]->cigar = a.cigar;
        return a;
    };
    if (h.size() == 2) {
        const Alignment a = toReference(1);
        if (verbose) {
            std::fprintf(stderr, "hap 1 align to ref at %d, cigar %s, matching score (%d) \n", a.offset,
                         cigarOpsToString(a.cigar).c_str(), a.score);
            checkSpansBoth(a, ref.size(), h[1]->length);
        }
    } else if (h.size() == 3) {
        Alignment a[2];
        // The two tasks write to separate entries and separate haplotypes.
        forEachIndex(pool, 2, [&](size_t k) { a[k] = toReference(k + 1); });
        const Alignment &a1 = a[0], &a2 = a[1];
        const int32_t m1 = largestIndel(a1.cigar), m2 = largestIndel(a2.cigar);
        if (verbose) {
            std::fprintf(stderr, "hap 1 align to ref at %d, cigar %s, matching score (%d), maxindel %d \n",
                         a1.offset, cigarOpsToString(a1.cigar).c_str(), a1.score, m1);
            checkSpansBoth(a1, ref.size(), h[1]->length);
            std::fprintf(stderr, "hap 2 align to ref at %d, cigar %s, matching score (%d), maxindel %d \n",
                         a2.offset, cigarOpsToString(a2.cigar).c_str(), a2.score, m2);
            checkSpansBoth(a2, ref.size(), h[2]->length);
        }
        // The haplotype with the smaller event may share the larger one's.
        const size_t small = m1 < m2 ? 1 : 2, large = m1 < m2 ? 2 : 1;
        const int32_t ownScore = m1 < m2 ? a1.score : a2.score;
        const Alignment through = alignGlobal(h[large]->bases, h[large]->length, h[small]->bases,
                                              h[small]->length, HAPLOTYPE_SW_PARAMETERS);
        if (verbose)
            std::fprintf(stderr, "hap %d align to hap%d at %d, cigar %s, matching score (%d) \n",
                         static_cast<int>(small), static_cast<int>(large), through.offset,
                         cigarOpsToString(through.cigar).c_str(), through.score);
        // A better score through the other haplotype means the two share sequence that the
        // reference lacks or places differently. Composing the cigars then describes the shared
        // event the same way in both, so they meet at one locus in callRegionAlleles.
        if (ownScore < through.score) {
            Cigar projected;
            // If the large haplotype is 500M300D500M and the small one 600M20I400M against it, the
            // small one becomes 500M300D100M20I400M on the reference.
            const int newStart = projectCigarToReference(through.cigar, h[large]->cigar, projected, through.offset);
            if (verbose)
                std::fprintf(stderr, "comine hap%dtohap%d(%s) on hap%d cigar(%s) and get final hap%d cigar %s\n",
                             static_cast<int>(small), static_cast<int>(large),
                             cigarOpsToString(through.cigar).c_str(), static_cast<int>(large),
                             cigarOpsToString(h[large]->cigar).c_str(), static_cast<int>(small),
                             cigarOpsToString(projected).c_str());
            // The direct alignment is kept if the composed one does not begin at the window's
            // start, or puts two long indels side by side.
            if (newStart != 0 || hasLinkedIndel(projected, param.min_sv_size)) {
                if (verbose)
                    std::fputs("newStart!=0 or hasLinkedIndel in combined cigar, skip\n", stderr);
            } else {
                h[small]->cigar = projected;
            }
        }
    }
    // Anchoring comes last, because the projection above needs the cigars as they were aligned.
    for (Haplotype* hap : h)
        leftAnchorCigar(hap->cigar);
    if (verbose)
        for (size_t i = 0; i < h.size(); ++i) {
            std::fprintf(stderr, "H%d : ", static_cast<int>(i));
            h[i]->printEvents(stderr, *h[0], false);
            std::fputc('\n', stderr);
        }
}

// Writes the haplotypes first, then the unsupported clips, then the clips of each haplotype. tmpl
// supplies the read that the haplotype records are modelled on.
void makeHaplotypeRecords(const RegionHaplotypes& haps, std::vector<ConsensusClip>& unsupported, Read& tmpl,
                          uint32_t sExt, uint32_t eExt, std::vector<bam1_t*>& out, thread_coop* pool)
{
    char tag[64];
    auto push = [&](Read& read, int32_t hap, int64_t minPos) {
        // The record is freed if one of the checks throws; release passes it on to out, whose
        // holder has to destroy it.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        read.toBam(b.get());
        VASSERT(b->core.pos >= minPos);
        // Clips without a haplotype get -1, for example A1000_3000_H-1.
        std::snprintf(tag, sizeof tag, "A%u_%u_H%d", sExt, eExt, hap);
        // The length of a Z tag includes its terminating zero.
        if (bam1_aux_append(b.get(), "ZH", 'Z', static_cast<int>(std::strlen(tag)) + 1,
                            reinterpret_cast<const uint8_t*>(tag)) < 0)
            throw RuntimeError(ERRMSG_FORMAT("Read %s cannot be stored as a BAM record\n", bam1_qname(b.get())));
        out.push_back(b.release());
    };

    const std::vector<Haplotype*>& h = haps.haplotypes;
    for (size_t i = 0; i < h.size(); ++i) {
        HapRead hr(*h[i], tmpl);
        push(hr, static_cast<int32_t>(i), sExt);
    }
    // Each clip realigned to its haplotype (the reference for clips of
    // none), on the pool; the records follow in clip order. The reads'
    // bases are produced before the alignments are shared out.
    struct Realignment {
        // Points into unsupported or haps.hapReads, so neither may change until the records are
        // written.
        const ConsensusClip* clip;
        int32_t hap;
        std::string seq;
        uint32_t start = 0;
        Cigar cigar;
    };
    std::vector<Realignment> jobs;
    auto add = [&](const ConsensusClip& c, int32_t hap) {
        const char* bases = c.rc.read->bases();
        // The max turns a reversed range into an empty sequence, which gets no record.
        std::string seq(bases + c.rc.qstart, bases + std::max(c.rc.qstart, c.rc.qstop));
        if (!seq.empty())
            jobs.push_back({&c, hap, std::move(seq), 0, {}});
    };
    for (const ConsensusClip& c : unsupported)
        add(c, -1);
    for (size_t i = 0; i < h.size(); ++i)
        for (const ConsensusClip& c : haps.hapReads[i])
            add(c, static_cast<int32_t>(i));
    forEachIndex(pool, jobs.size(), [&](size_t k) {
        Realignment& r = jobs[k];
        const Haplotype& on = *h[r.hap < 0 ? 0 : static_cast<size_t>(r.hap)];
        const Alignment a = alignGlobal(on.bases, on.length, r.seq.data(), r.seq.size(), PATH_SW_PARAMETERS);
        // Clips of no haplotype were aligned to the reference window, so offset and cigar hold as
        // they are. The others were aligned to their haplotype and have to be carried over to the
        // reference through its cigar.
        if (r.hap < 0) {
            r.start = sExt + static_cast<uint32_t>(a.offset);
            r.cigar = a.cigar;
        } else {
            r.start = sExt + static_cast<uint32_t>(projectCigarToReference(a.cigar, on.cigar, r.cigar, a.offset));
        }
    });
    for (Realignment& r : jobs) {
        ReadClip rc = r.clip->rc;
        RealignedRead read(rc, r.start, r.cigar, r.hap, true);
        read.rg = nullptr;
        push(read, r.hap, r.start);
    }
}

// ---------------------------------------------------------------- alleles

namespace {

// ref and alt point into the bases of the haplotypes and are not owned, so the haplotypes have to
// outlive the list.
struct LocusAllele {
    int32_t haplotype = 0;
    const char* ref = nullptr;
    int32_t refLength = 0;
    const char* alt = nullptr;
    int32_t altLength = 0;
    int32_t kind = 1;
};

bool plainBases(const char* s, int32_t n)
{
    // Lower-case letters and N count as not plain. An empty stretch passes.
    for (int32_t i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T')
            return false;
    return true;
}

} // namespace

// Collects the indels of the haplotypes by position, and turns each position with a large enough
// event into one record with its alleles, depths and haplotype groups. The map is ordered, so
// records come out by ascending position.
void callRegionAlleles(const LongReadSV::Param& param, const RegionHaplotypes& haps, int32_t tid,
                       const char* contig, uint32_t sExt, uint32_t eExt, std::deque<SVCalledCandidate>& out)
{
    const std::vector<Haplotype*>& h = haps.haplotypes;
    const Haplotype& refHap = *h[0];
    std::map<uint32_t, std::vector<LocusAllele>> loci;
    EventMap events;
    for (size_t i = 0; i < h.size(); ++i) {
        events.clear();
        // The reference haplotype has no events against itself; it reaches the records through
        // group 0.
        if (i != 0)
            h[i]->getEvents(refHap, events, 0);
        // Reset for each haplotype, so that events are joined within one haplotype and not across
        // two.
        int64_t previous = -1;
        for (const HaplotypeEvent& e : events) {
            if (e.type != HaplotypeEvent::INSERTION && e.type != HaplotypeEvent::DELETION)
                continue;
            const char* ref = refHap.bases + (e.loc.start - static_cast<int32_t>(sExt));
            const int32_t refLength = e.loc.end - e.loc.start;
            const char* alt = h[i]->bases + e.altOffset;
            if (!plainBases(ref, refLength) || !plainBases(alt, e.altLength))
                continue;
            const uint32_t pos = static_cast<uint32_t>(e.loc.start);
            std::vector<LocusAllele>& list = loci[pos];
            if (previous == e.loc.start && !list.empty()) {
                // A second event of the same haplotype at this position is folded into the first.
                // Lengths of 1 to 301 and 81 to 1 become one allele that replaces 81 bases by 301.
                list.back().refLength = std::max(list.back().refLength, refLength);
                list.back().altLength = std::max(list.back().altLength, e.altLength);
            } else {
                list.push_back({static_cast<int32_t>(i), ref, refLength, alt, e.altLength, 1});
            }
            previous = e.loc.start;
        }
    }

    const bool verbose = param.debug >= 2;
    for (const auto& [pos, list] : loci) {
        int32_t R = 0, D = 0;
        const LocusAllele* rep = nullptr;
        for (const LocusAllele& a : list) {
            // R becomes the longest reference stretch at the locus, and with it the record's REF.
            if (a.refLength >= R) {
                R = a.refLength;
                rep = &a;
            }
            D = std::max(D, std::abs(a.refLength - a.altLength));
        }
        // One allele of sufficient size keeps the whole locus, including smaller alleles of the
        // other haplotype.
        if (D < param.min_sv_size)
            continue;
        std::vector<std::string> alleles;
        std::vector<std::vector<int32_t>> groups(1);
        std::vector<bool> marked(h.size(), false);
        for (const LocusAllele& a : list) {
            if (a.altLength == 0)
                continue;
            marked[static_cast<size_t>(a.haplotype)] = true;
            // Alleles are brought to the common REF of R bases: the anchor base, the rest of the
            // alternate, then the reference bases this event does not replace. With R = 81, a
            // deletion of 81 to 1 gives 1 base, and an insertion of 1 to 31 gives 31 + 80 = 111.
            std::string allele(1, a.ref[0]);
            allele.append(a.alt + 1, static_cast<size_t>(a.altLength - 1));
            allele.append(a.ref + a.refLength, static_cast<size_t>(R - a.refLength));
            const auto found = std::find(alleles.begin(), alleles.end(), allele);
            if (found != alleles.end()) {
                // Groups are one ahead of alleles, because group 0 is the reference. Haplotypes
                // with the same allele share a group.
                groups[static_cast<size_t>(found - alleles.begin()) + 1].push_back(a.haplotype);
            } else {
                alleles.push_back(std::move(allele));
                groups.push_back({a.haplotype});
            }
        }
        // Haplotypes without an allele here count as reference at this locus, haplotype 0 among
        // them.
        for (size_t i = 0; i < h.size(); ++i)
            if (!marked[i])
                groups[0].push_back(static_cast<int32_t>(i));
        std::vector<int32_t> ad;
        // Depth is the number of clips behind a group's haplotypes. With 12, 9 and 4 clips and
        // groups {0, 2} and {1}, the depths are 16 and 9.
        for (const std::vector<int32_t>& g : groups) {
            int32_t n = 0;
            for (int32_t k : g)
                n += static_cast<int32_t>(haps.hapReads[static_cast<size_t>(k)].size());
            ad.push_back(n);
        }
        if (verbose) {
            std::fprintf(stderr, "Events at loc %u\n[%.*s*", pos + 1, R, rep->ref);
            for (const std::string& a : alleles)
                std::fprintf(stderr, ", %s", a.c_str());
            std::fputs("]\n", stderr);
            for (size_t g = 0; g < groups.size(); ++g) {
                for (size_t k = 0; k < groups[g].size(); ++k)
                    std::fprintf(stderr, k ? " %d" : "%d", groups[g][k]);
                std::fprintf(stderr, "\t: %d\n", ad[g]);
            }
        }
        SVCalledCandidate rec;
        rec.end1 = {tid, pos, true};
        // The ends enclose exactly the R bases of REF, which formatRecord reads back from the
        // reference.
        rec.end2 = {tid, pos + static_cast<uint32_t>(R), false};
        rec.dist_off = 0;
        rec.junction = true;
        rec.consensuses = std::move(alleles);
        rec.ad = std::move(ad);
        // Identical for the records of one window, which marks them as phased together.
        rec.pid = std::string(contig) + "_" + std::to_string(sExt) + "_" + std::to_string(eExt);
        rec.hapCount = static_cast<uint32_t>(h.size());
        rec.hapGroups = std::move(groups);
        out.push_back(std::move(rec));
    }
}

// ---------------------------------------------------------------- the call

int SvRegionBaseCaller::callRegionBases(int32_t tid, uint32_t start, uint32_t end,
                                        std::deque<SVCalledCandidate>& out)
{
    // The leading :: picks the free function; without it the member would be looked up first.
    return ::callRegionBases(worker_, tid, start, end, out);
}

// Calls bases over the candidate's position ranges and leaves out empty if it does not qualify.
void SvRegionBaseCaller::callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out)
{
    out.clear();
    const LongReadSV::Param& param = worker_.owner->param;
    if (cand.junction && !worker_.owner->isLinear(cand))
        return;
    // The wider of the two ranges. For 1000 to 1040 and 1200 to 1290 it is 90, and with
    // min_sv_size 50 the region from 1000 to 1290 is called.
    const uint32_t span = std::max(cand.pos1Max - cand.pos1Min, cand.pos2Max - cand.pos2Min);
    if (param.indel_ignore_bnd || static_cast<int64_t>(span) > param.min_sv_size) {
        const int rc = callRegionBases(cand.end1.tid, std::min(cand.pos1Min, cand.pos2Min),
                                       std::max(cand.pos1Max, cand.pos2Max), out);
        if (rc == 0 || rc == 1)
            return;
    }
    out.clear();
}

// Returns 0 when the region was called, even if no record came out; 1 when it was skipped, being
// past the contig's end, too deep or covered by the previous window; and 2 when too few reads span
// it. out is filled in the first case alone.
int callRegionBases(SvCaller::Worker& worker, int32_t tid, uint32_t start, uint32_t end,
                    std::deque<SVCalledCandidate>& out)
{
    const LongReadSV::Param& param = worker.owner->param;
    const int debug = param.debug;
    const char* contig = worker.owner->contigs[static_cast<size_t>(tid)].name;
    out.clear();
    if (debug != 0)
        std::fprintf(stderr, "Call region %s:%d-%d , peakmem=%d\n", contig, static_cast<int>(start),
                     static_cast<int>(end), peakMemoryMiB());

    // A candidate file read back in stage 2 may hold positions past the
    // contig end; the cost array below must not grow with them.
    const int32_t contigLength = worker.owner->contigs[static_cast<size_t>(tid)].length;
    // A length of 0 counts as unknown and turns the limits off.
    if (contigLength > 0) {
        const uint32_t length = static_cast<uint32_t>(contigLength);
        if (start >= length)
            return 1;
        end = std::min(end, length);
    }

    // Reads of the padded window, and the cost of a break at each position.
    const uint32_t pad = static_cast<uint32_t>(std::max(param.call_cluster_pad, 0));
    // Cut at 0, since the unsigned subtraction would wrap.
    const uint32_t sPadding = start < pad ? 0 : start - pad;
    uint32_t ePadding = end + pad;
    // The window stays on the contig, so that the reference covers it.
    if (contigLength > 0)
        ePadding = std::max(std::min(ePadding, static_cast<uint32_t>(contigLength)), std::max(end, sPadding + 1));
    // Has at least one entry on a contig of known length, because ePadding is kept above sPadding.
    std::vector<int32_t> cost(ePadding - sPadding, 0);
    ReadCache& cache = *worker.reads1;
    // The contig has to be set and the range filled before reads are fetched. The final window
    // lies inside this range, so the later fetch needs no second fill.
    cache.setContig(contig);
    cache.fill(sPadding, ePadding);
    std::vector<Read*> reads;
    fetchReads(cache, param, sPadding, ePadding, reads);
    const int depth = static_cast<int>(reads.size());
    for (const Read* r : reads)
        addBreakCosts(*r, sPadding, start, end, param.min_sv_size, cost);
    // Counts the filtered reads of the padded window, not of the region alone.
    if (depth > param.max_depth) {
        if (debug >= 2)
            std::fprintf(stderr, "skip due to high depth %d\n", depth);
        return 1;
    }

    RegionWindow w = extendWindow(cost, sPadding, ePadding, start, end);
    if (debug >= 2)
        std::fprintf(stderr, "s_padding=%d e_padding=%d min_h=%d min_t=%d s_ext=%d e_ext=%d\n",
                     static_cast<int>(sPadding), static_cast<int>(ePadding), w.minH, w.minT,
                     static_cast<int>(w.sExt), static_cast<int>(w.eExt));
    if (!clearOfPrevious(w, worker.last_loc, param.flank, debug))
        return 1;

    // One pair of flank offsets per read, one per name on its main read.
    fetchReads(cache, param, w.sExt, w.eExt, reads);
    // From here on, reads holds those of the final window, not of the padded one.
    ClipPairs pairs;
    regionClipPairs(reads, w.sExt, w.eExt, param.min_sv_size, pairs);
    if (debug >= 2)
        printPairs("org read clips", pairs);
    std::map<std::string, ClipPair> combined;
    combineClipPairs(pairs, debug, combined);
    if (debug >= 2) {
        std::fprintf(stderr, "combined read clips : mem=%d \n", peakMemoryMiB());
        for (const auto& [name, pair] : combined) {
            printClipPair(pair, stderr);
            std::fputc('\n', stderr);
        }
    }

    std::vector<ConsensusClip> readClips;
    // The map is ordered by read name, so the clips, and with them the cluster seeds, come in the
    // same order on repeated runs.
    for (const auto& [name, pair] : combined) {
        // Clustering needs a read that crosses both edges with bases in between; one-sided pairs
        // are used later, in selectClusters.
        if (!pair.complete() || pair.bnds[0].off >= pair.bnds[1].off)
            continue;
        VASSERT_TEXT(pair.bnds[0].read == pair.bnds[1].read, "c0.bnds[0].read == c0.bnds[1].read");
        ConsensusClip c;
        c.rc.read = pair.bnds[0].read;
        c.rc.qstart = pair.bnds[0].off;
        c.rc.qstop = pair.bnds[1].off;
        c.rc.rstart = static_cast<uint32_t>(pair.bnds[0].pos);
        c.rc.rstop = static_cast<uint32_t>(pair.bnds[1].pos);
        // Asking for the bases here also has them produced on this thread, before the clips are
        // shared out over the pool.
        VASSERT_TEXT(c.rc.read->bases(), "c.rc.read->getBases()");
        readClips.push_back(std::move(c));
    }
    if (static_cast<int64_t>(readClips.size()) < param.min_dp)
        return 2;
    if (debug >= 2) {
        std::fprintf(stderr, "Read clips matched SV : mem=%d\n", peakMemoryMiB());
        for (const ConsensusClip& c : readClips)
            std::fprintf(stderr, "%s len=%d Off:%d-%d\n", c.rc.read->name, c.rc.read->len, c.rc.qstart,
                         c.rc.qstop);
    }

    std::vector<ClipCluster> clusters;
    // The region's alignments are shared out over the pool, which the
    // threads of other regions join once their own work is done.
    thread_coop* pool = worker.owner->pool;
    clusterConsensus(param, readClips, clusters, pool);
    std::vector<ConsensusClip> unsupported;
    selectClusters(param, clusters, combined, w.sExt, w.eExt, unsupported, pool);

    RegionHaplotypes haps;
    haps.reference.resize(w.eExt - w.sExt);
    const int64_t got = worker.reference->getSequence(contig, w.sExt, w.eExt, haps.reference.data());
    // A short or failed read leaves fewer bases, and the haplotypes are then built on that length.
    haps.reference.resize(got > 0 ? static_cast<size_t>(got) : 0);
    buildRegionHaplotypes(param, clusters, contig, w.sExt, w.eExt, haps, pool);
    // Without a read there is no template for the records (min_dp 0).
    if (worker.owner->bamWriter && !reads.empty())
        makeHaplotypeRecords(haps, unsupported, *reads.front(), w.sExt, w.eExt, worker.bamRecords, pool);
    callRegionAlleles(param, haps, tid, contig, w.sExt, w.eExt, out);

    // Moved forward after a completed call alone, so a skipped region does not block the next one.
    worker.last_loc = w.eExt;
    return 0;
}
