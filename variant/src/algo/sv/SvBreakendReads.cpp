// The reads at the two breakends of a candidate: the offset of each
// breakend on each read, and one pair of offsets per read name.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "algo/sv/SvBetweenBreakends.h"
#include "algo/sv/SvBreakendVcf.h"
#include "algo/sv/SvStageFiles.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// Copied out of the iterator because readOffsetReverse walks the list from its right end, while
// nextBlock hands the blocks out in CIGAR order.
struct OffsetBlock {
    int64_t refBeg, refEnd, readBeg, readEnd;
    uint32_t kind;
    bool firstOp, lastOp; // no CIGAR operation but hard clips before / after it
};

// The blocks of the read within 200 bases of refPos, in CIGAR order; returns
// the read's leading hard clip.
int32_t blocksNear(const Read& read, int32_t refPos, std::vector<OffsetBlock>& blocks)
{
    blocks.clear();
    // Both limits are worked out in 64 bits and clamped before the cast: a refPos of 150 gives a
    // window from 0 to 350 instead of one that wraps below zero.
    const int64_t lo = std::max<int64_t>(int64_t{refPos} - 200, 0);
    const int64_t hi = int64_t{refPos} + 200;
    BlockIter it;
    Read::initBlockIter(&read, &it, static_cast<uint32_t>(lo), static_cast<uint32_t>(std::min<int64_t>(hi, UINT32_MAX)),
                        BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION | BLOCK_SOFTCLIP);
    const int32_t n = read.n_cigar;
    auto onlyHardClips = [&](int32_t from, int32_t to) {
        for (int32_t i = from; i < to; ++i)
            if (bam_cigar_op(read.cigar[i]) != BAM_CHARD_CLIP)
                return false;
        return true;
    };
    while (Read::nextBlock(&read, &it)) {
        // A soft clip has no reference span, so its walk index is exact.
        const int32_t at = static_cast<int32_t>(it.index) - 1;
        const bool clip = it.kind == BLOCK_SOFTCLIP;
        // The flags can be true for soft clips only, and hard clips outside them do not count: in
        // 5H10S90M the soft clip is operation 1 with only 5H before it, so firstOp is true and
        // lastOp is false.
        blocks.push_back({it.rbeg, it.rend, it.qbeg, it.qend, it.kind, clip && onlyHardClips(0, at),
                          clip && onlyHardClips(at + 1, n)});
    }
    // Block read positions leave hard-clipped bases out, but the final offsets are measured on the
    // unclipped read, so both callers add this leading length.
    int32_t lead = 0, trail = 0;
    read.hardClipLengths(lead, trail);
    return lead;
}

// Accepts an offset strictly between 0 and the unclipped length: with 100 bases, 1 to 99 pass,
// while 0 and 100 fail. The output is written even when the answer is false, so callers must go by
// the return value.
bool offsetInRead(const Read& read, int64_t offset, int32_t& out)
{
    out = static_cast<int32_t>(offset);
    return offset > 0 && offset < unclippedLength(read);
}

} // namespace

// Scans the blocks from left to right and takes the first that covers refPos, letting inserted or
// clipped bases stand for the reference positions to their right. A position that only a deletion
// covers gets no offset, as this direction has no case for deletions.
bool readOffsetForward(const Read& read, int32_t refPos, int32_t& offset)
{
    std::vector<OffsetBlock> blocks;
    const int32_t lead = blocksNear(read, refPos, blocks);
    // A soft clip that comes first in the window has no aligned bases to its left to extend from,
    // so the read is given up here.
    if (blocks.empty() || blocks.front().kind == BLOCK_SOFTCLIP)
        return false;
    for (const OffsetBlock& b : blocks) {
        switch (b.kind) {
        case BLOCK_ALIGNED:
            if (b.refBeg <= refPos && refPos < b.refEnd)
                return offsetInRead(read, refPos - b.refBeg + b.readBeg + lead, offset);
            break;
        case BLOCK_SOFTCLIP:
            if (b.firstOp)
                return false;
            [[fallthrough]];
        case BLOCK_INSERTION:
            // The bases laid out to the right of where they sit.
            if (b.refBeg <= refPos && refPos < b.refBeg + (b.readEnd - b.readBeg))
                return offsetInRead(read, refPos - b.refBeg + b.readBeg + lead, offset);
            break;
        default:
            break;
        }
    }
    return false;
}

// The mirror image of readOffsetForward: the blocks are scanned from right to left, and inserted
// or clipped bases stand for the positions to their left. Unlike the forward scan it also resolves
// positions inside a deletion.
bool readOffsetReverse(const Read& read, int32_t refPos, int32_t& offset)
{
    std::vector<OffsetBlock> blocks;
    const int32_t lead = blocksNear(read, refPos, blocks);
    if (blocks.empty() || blocks.back().kind == BLOCK_SOFTCLIP)
        return false;
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
        switch (b->kind) {
        case BLOCK_ALIGNED:
            if (b->refBeg <= refPos && refPos < b->refEnd)
                return offsetInRead(read, refPos - b->refBeg + b->readBeg + lead, offset);
            break;
        case BLOCK_DELETION:
            // Counts back from the read position where the deletion sits: for a deletion of 100 to
            // 120 with readEnd 50, refPos 115 lies 5 before the end and gives 45 plus the hard
            // clip.
            if (b->refBeg <= refPos && refPos < b->refEnd)
                return offsetInRead(read, b->readEnd - (b->refEnd - refPos) + lead, offset);
            break;
        case BLOCK_SOFTCLIP:
            if (b->lastOp)
                return false;
            [[fallthrough]];
        case BLOCK_INSERTION:
            // The bases laid out to the left of where they sit.
            if (b->refEnd - (b->readEnd - b->readBeg) < refPos && refPos < b->refEnd)
                return offsetInRead(read, b->readEnd - (b->refEnd - refPos) + lead, offset);
            break;
        default:
            break;
        }
    }
    return false;
}

bool readOffsetAt(const Read& read, int32_t refPos, bool forward, int32_t& offset)
{
    return forward ? readOffsetForward(read, refPos, offset) : readOffsetReverse(read, refPos, offset);
}

namespace {

// The reads of cache within five bases of pos that pass the mask and the
// mapping-quality floor; none for a contig the cache does not know.
void readsNear(ReadCache* cache, const char* contig, int32_t pos, const LongReadSV::Param& param,
               std::vector<Read*>& reads)
{
    reads.clear();
    if (!cache || !contig || !cache->setContig(contig))
        return;
    // Clamped at zero before the cast, so that a position of 3 asks for 0 to 8. The cache has to
    // be filled for the same range before the reads are taken from it.
    const uint32_t beg = static_cast<uint32_t>(std::max(pos - 5, 0));
    const uint32_t end = static_cast<uint32_t>(std::max(pos + 5, 0));
    cache->fill(beg, end);
    cache->getReads(beg, end, param.read_flag_mask, reads);
    std::erase_if(reads, [&](const Read* r) { return r->mapq < param.min_map_qual; });
}

void printHits(const std::vector<ClipBoundary>& hits, const char* head, const char* contig, int32_t pos)
{
    for (const ClipBoundary& h : hits) {
        std::fprintf(stderr, "%s%s:%d(%d/%d) ", head, contig, pos, h.read->len, unclippedLength(*h.read));
        printClipBoundary(h, stderr);
        std::fputc('\n', stderr);
    }
}

} // namespace

bool collectBreakendReads(SvCaller::Worker& worker, const SVCalledCandidate& cand, const BndAllele& left,
                          const BndAllele& right, BreakendReads& found)
{
    const LongReadSV::Param& param = worker.owner->param;
    const int debug = param.debug;
    const auto& contigs = worker.owner->contigs;
    // An allele with an empty ref stands for no refined breakend on that side, and the candidate's
    // own edge position is used instead.
    found.leftPos = left.ref.empty() ? static_cast<int32_t>(cand.end1.pos) : left.pos;
    found.rightPos = right.ref.empty() ? static_cast<int32_t>(cand.end2.pos) : right.pos;
    // Carries the candidate's distance over to the alleles' positions: with end1 at 1000, end2 at
    // 2000, dist_off 50 and alleles at 990 and 2005, the result is 50 + 10 + 5 = 65.
    found.expDist = static_cast<int32_t>(cand.end1.pos) + cand.dist_off - left.pos + right.pos -
                    static_cast<int32_t>(cand.end2.pos);
    if (debug >= 2)
        std::fprintf(stderr, "Adjusted exp dist=%d\n", found.expDist);
    // Only a distance that turned negative through the move to the alleles rejects the pair, such
    // as dist_off 5 with the left allele 10 bases to the right. A candidate whose dist_off was
    // negative from the start goes on. On this return and the depth return below, found.pairs and
    // found.combined keep their former contents.
    if (found.expDist < 0 && cand.dist_off >= 0) {
        if (debug >= 2)
            std::fputs("Skip due to bad matched bnd\n", stderr);
        return false;
    }

    // A tid outside the contig table gives null, which readsNear turns into an empty list of
    // reads.
    auto contigName = [&](int32_t tid) {
        return tid >= 0 && static_cast<size_t>(tid) < contigs.size() ? contigs[static_cast<size_t>(tid)].name
                                                                     : nullptr;
    };
    const char* leftContig = contigName(cand.end1.tid);
    const char* rightContig = contigName(cand.end2.tid);
    std::vector<Read*> leftReads, rightReads;
    if (debug >= 2)
        std::fprintf(stderr, "Clip left bnd : mem=%d \n", peakMemoryMiB());
    readsNear(worker.reads1.get(), leftContig, found.leftPos, param, leftReads);
    if (debug >= 2)
        std::fprintf(stderr, "Clip right bnd : mem=%d \n", peakMemoryMiB());
    // The right side goes through the worker's second cache, so setting its contig and range is
    // not done on the cache that leftReads came from.
    readsNear(worker.reads2.get(), rightContig, found.rightPos, param, rightReads);
    const size_t maxDepth = static_cast<size_t>(std::max(param.max_depth, 0));
    // Both sides must be over the limit to give up; one deep side alone is accepted. A negative
    // max_depth counts as 0, so then a single read on each side is enough to stop.
    if (leftReads.size() > maxDepth && rightReads.size() > maxDepth)
        return false;

    std::vector<ClipBoundary> leftHits, rightHits;
    auto hits = [](const std::vector<Read*>& reads, int32_t pos, bool forward, std::vector<ClipBoundary>& out) {
        for (Read* r : reads) {
            // Reads without a usable offset at the breakend are dropped; for the others
            // readOffsetAt fills in h.off. The plus flag of the candidate's edge chooses the scan
            // direction.
            ClipBoundary h{r, false, pos, 0};
            if (readOffsetAt(*r, pos, forward, h.off))
                out.push_back(h);
        }
    };
    hits(leftReads, found.leftPos, cand.end1.plus, leftHits);
    hits(rightReads, found.rightPos, cand.end2.plus, rightHits);
    if (debug >= 2) {
        printHits(leftHits, "Clip left bnd ", leftContig ? leftContig : "", found.leftPos);
        printHits(rightHits, "Clip right bnd ", rightContig ? rightContig : "", found.rightPos);
    }

    // Slot 0 of a pair is the left breakend and slot 1 the right. The pairs start empty on each
    // call, so none from an earlier candidate remain.
    found.pairs = ClipPairs();
    for (const ClipBoundary& h : leftHits)
        found.pairs.pairOf(h.read).bnds[0] = h;
    for (const ClipBoundary& h : rightHits)
        found.pairs.pairOf(h.read).bnds[1] = h;
    if (debug >= 2) {
        std::fprintf(stderr, "org read clips : mem=%d \n", peakMemoryMiB());
        for (const auto& [index, pair] : found.pairs.pairs) {
            std::fprintf(stderr, "R%u ", index);
            printClipPair(pair, stderr);
            std::fputc('\n', stderr);
        }
    }
    combineClipPairs(found.pairs, debug, found.combined);
    if (debug >= 2) {
        std::fprintf(stderr, "combined read clips : mem=%d \n", peakMemoryMiB());
        auto tf = [](bool b) { return b ? 't' : 'f'; };
        for (const auto& [name, pair] : found.combined) {
            printClipPair(pair, stderr);
            // A reversed boundary flips the direction: forward 1 on a reversed boundary prints f,
            // and forward 0 prints t.
            std::fprintf(stderr, " l_bnd.forward %c r_bnd.forward %c l_ori_on_read %c r_ori_on_read %c\n",
                         tf(left.forward), tf(right.forward), tf((left.forward != 0) != pair.bnds[0].reversed),
                         tf((right.forward != 0) != pair.bnds[1].reversed));
        }
    }
    return true;
}
