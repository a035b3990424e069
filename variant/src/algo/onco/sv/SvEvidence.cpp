/*
 * Gathers structural-variant evidence from the reads of one window and prints two kinds of line:
 * abnormal pairs, placed at the mate, and soft-clip breakpoints. collectEvidence writes the pairs,
 * turns tumor clips into events, files them by nearby position and reduces a locus side to its
 * best-supported sequence. evaluateClipSupport then tests that sequence against the other reads,
 * and the survivors are printed in position order. Clip events hold pointers into the decoded
 * bases of their reads, so the reads must outlive them. Evaluation may run on a thread pool, where
 * a task changes just its own consensus record.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/sv/VAdi.h"
#include "base/coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"

namespace {

// One abnormal read of a pair.
struct PairEvidence {
    Read* read;
    int category; // 0 discordant distance or contigs, 1 same strand, 2 mate unmapped
    int sample;   // 0 normal, 1 tumor
    int strand;   // 0 reverse, 1 forward
};

// One breakpoint line before printing: ref holds the anchored bases and alt the clipped ones; type
// is 'L' for a clip left of the breakpoint, 'R' for one right of it. start is 0-based and printing
// adds 1.
struct ClipEvidenceLine {
    uint32_t start;
    uint32_t end;
    char type;
    std::string ref;
    std::string alt;
    uint32_t readCount;
    uint32_t mapqSum;
    uint32_t depth;
};

// The part of a read's span its fragment covers: a read of a proper-looking
// pair stops where its mate's fragment ends.
void fragmentSpan(const Read* r, uint32_t& s, uint32_t& e)
{
    s = r->pos;
    e = r->end;
    const bool oppositeStrands = ((r->flag & 0x10) != 0) != ((r->flag & 0x20) != 0);
    // Unpaired reads, unmapped mates, same-strand pairs and a zero isize give no usable fragment
    // end, so the whole alignment stands.
    if (r->isize == 0 || !(r->flag & 0x1) || (r->flag & 0xC) || !oppositeStrands)
        return;
    if (!(r->flag & 0x10)) {
        // A forward read stops at pos + |isize|: pos 100, end 250 and isize 120 give [100, 220).
        if (int64_t(r->mpos) + r->isize >= int64_t(r->pos))
            e = static_cast<uint32_t>(std::min<int64_t>(r->end, int64_t(r->pos) + std::llabs(r->isize)));
    } else if (uint64_t(r->mpos) + 1 < r->end) {
        // A reverse read begins no earlier than its mate: pos 100, mpos 130 and end 250 give [130,
        // 250).
        s = std::max(r->pos, r->mpos);
    }
}

// '*' is returned for a read that is not a BAMRead or has no contig name, so fprintf is not handed
// a null string.
const char* contigOf(const Read* r, bool mate)
{
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    const char* name = b ? (mate ? b->mateContigName() : b->contigName()) : nullptr;
    return name ? name : "*";
}

bool readLess(const Read* a, const Read* b)
{
    const BAMRead* x = dynamic_cast<const BAMRead*>(a);
    const BAMRead* y = dynamic_cast<const BAMRead*>(b);
    if (x && y)
        return bam1_compare_fields(&x->bam, &y->bam, 2) < 0;
    if (a->pos != b->pos)
        return a->pos < b->pos;
    return strcmp(a->name, b->name) < 0;
}

// Sorts entries in place, then prints one line per read at the mate's 1-based position. The read's
// own contig and span go into the last column, its start as stored, without the + 1.
void writeMateLines(FILE* out, std::vector<PairEvidence>& entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const PairEvidence& a, const PairEvidence& b) { return readLess(a.read, b.read); });
    for (const PairEvidence& e : entries) {
        const Read* r = e.read;
        fprintf(out, "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n", contigOf(r, true),
                r->mpos + 1, r->name, int(r->flag), sv_keys::kCategory, e.category, sv_keys::kSample, e.sample,
                sv_keys::kStrand, e.strand, sv_keys::kReadContig, contigOf(r, false), sv_keys::kReadPos, r->pos,
                sv_keys::kReadMapq, int(r->mapq), sv_keys::kReadEnd, int(r->end));
    }
}

// Clips of one read, before the window's filing.
struct ReadClips {
    // Clips met at either end of the read, counted even when the window or splitClip turns them
    // away; syn_mode uses this to spot reads clipped at both ends.
    int endEvents = 0;
    bool rejected = false;
    // Room for one leading and one trailing clip; kept tells how many are filled.
    SoftClipStruct events[2];
    int kept = 0;
};

// The clipped part [cb, ce) and the anchored part [ab, ae) of a read, both
// cut at 'N' runs next to the breakpoint; false when the clip is refused.
bool splitClip(const char* bases, int cb, int ce, int ab, int ae, bool clipFirst, SoftClipStruct& ev)
{
    // Clip and anchor are both scanned outwards from the breakpoint and cut at the nearest 'N'.
    // Only their outer ends move, so the two stay adjacent in the read, which the breakpoint shift
    // in collectEvidence relies on.
    if (clipFirst) {
        for (int i = ce - 1; i >= cb; --i)
            if (bases[i] == 'N') {
                cb = i + 1;
                break;
            }
        for (int i = ab; i < ae; ++i)
            if (bases[i] == 'N') {
                ae = i;
                break;
            }
    } else {
        for (int i = ae - 1; i >= ab; --i)
            if (bases[i] == 'N') {
                ab = i + 1;
                break;
            }
        for (int i = cb; i < ce; ++i)
            if (bases[i] == 'N') {
                ce = i;
                break;
            }
    }
    const int c = ce - cb, a = ae - ab;
    // An empty part is refused, and so is a clip of 1.5 times the anchor or more: with 40 anchored
    // bases a clip of 59 passes and one of 60 does not.
    if (c <= 0 || a <= 0 || float(c) >= 1.5f * float(a))
        return false;
    // These point into the read's bases and have no terminator at the end of the part, so the
    // lengths must be used with them.
    ev.clipSeq = bases + cb;
    ev.clipLen = static_cast<uint32_t>(c);
    ev.anchorSeq = bases + ab;
    ev.anchorLen = static_cast<uint32_t>(a);
    return true;
}

// Walks the insertion and soft-clip blocks of the fragment span and fills out with a leading event
// (side 0, at pos) and a trailing one (side 1, at end).
void findClips(Read* r, uint32_t winStart, uint32_t winEnd, ReadClips& out)
{
    uint32_t s, e;
    fragmentSpan(r, s, e);
    const char* bases = r->bases();
    const int len = r->len;
    BlockIter it;
    Read::initBlockIter(r, &it, s, e, BLOCK_INSERTION | BLOCK_SOFTCLIP);
    int lastInsertion = 0;
    while (Read::nextBlock(r, &it)) {
        int L = static_cast<int>(it.qend - it.qbeg);
        const bool clip = it.kind == BLOCK_SOFTCLIP;
        if (!clip) {
            // Remembered because a trailing clip directly after the insertion takes its bases in.
            lastInsertion = L;
            continue;
        }
        // A hard clip may follow a trailing soft clip as it may precede a
        // leading one.
        const bool last = it.nextKind == 0 ||
                          (it.index < uint32_t(r->n_cigar) && bam_cigar_op(r->cigar[it.index]) == BAM_CHARD_CLIP &&
                           it.index + 1 == uint32_t(r->n_cigar));
        if (it.prevKind == 0) {
            out.endEvents++;
            // The caller has already checked pos against winEnd, so just the lower bound is
            // tested.
            if (r->pos < winStart)
                continue;
            // An insertion beside the clip joins it: 20S5I75M gives L = 25 and an anchor of 75
            // bases. This nextBlock call consumes the insertion block.
            if (it.nextKind == BLOCK_INSERTION && Read::nextBlock(r, &it) && it.kind == BLOCK_INSERTION)
                L += static_cast<int>(it.qend - it.qbeg);
            SoftClipStruct ev;
            if (!splitClip(bases, 0, L, L, len, true, ev)) {
                out.rejected = true;
                continue;
            }
            ev.pos = r->pos;
            ev.side = 0;
            ev.mapqSum = r->mapq;
            if (out.kept < 2)
                out.events[out.kept++] = ev;
        } else if (last) {
            out.endEvents++;
            if (r->end < winStart || r->end > winEnd)
                continue;
            if (it.prevKind == BLOCK_INSERTION)
                L += lastInsertion;
            // For a 100-base read ending in 5I20S, L is 25 and t is 75: bases [0, 75) are the
            // anchor and [75, 100) the clip.
            const int t = len - L;
            SoftClipStruct ev;
            if (!splitClip(bases, t, len, 0, t, false, ev)) {
                out.rejected = true;
                continue;
            }
            ev.pos = r->end;
            ev.side = 1;
            ev.mapqSum = r->mapq;
            if (out.kept < 2)
                out.events[out.kept++] = ev;
        } else {
            fprintf(stderr, "Read %s has soft clips in the middle!\n", r->name);
        }
    }
}

// Matched blocks of a read over its fragment span: reference start, end and
// read offset.
struct MatchBlock {
    // rend is exclusive, and qbeg is the read offset of the base at rbeg.
    uint32_t rbeg, rend, qbeg;
};

// Compares the read's bases beyond the breakpoint with the clip, whether the aligner matched or
// clipped them. Returns n when all n comparable bases agree, the negated count when agreement
// stops early, and 0 when the read does not span the breakpoint, has no matched block there or
// differs at the first base. A tumor read must also match the anchor.
int junctionResult(Read* r, const SoftClipStruct& C, const std::vector<MatchBlock>& blocks, bool tumor)
{
    const uint32_t B = C.pos;
    const char* bases = r->bases();
    const uint32_t len = static_cast<uint32_t>(r->len);
    uint32_t n = 0, agree = 0;
    if (C.side == 1) {
        if (!(r->pos < B && B <= r->end))
            return 0;
        const MatchBlock* mb = nullptr;
        for (const MatchBlock& b : blocks)
            if (b.rbeg <= B - 1 && B - 1 < b.rend) {
                mb = &b;
                break;
            }
        if (!mb)
            return 0;
        // Offset of the first base past the breakpoint: a block with rbeg 100 and qbeg 0 and B =
        // 150 give q = 50. With a 100-base read and a 30-base clip n is 30, and a mismatch after 4
        // bases returns -4.
        const uint32_t q = mb->qbeg + (B - 1 - mb->rbeg) + 1;
        if (q >= len)
            return 0;
        if (tumor) {
            // The anchor ends at the breakpoint, so the w bases before q are held against its last
            // w.
            const uint32_t w = std::min(q, C.anchorLen);
            if (memcmp(bases + q - w, C.anchorSeq + C.anchorLen - w, w) != 0)
                return 0;
        }
        n = std::min(len - q, C.clipLen);
        while (agree < n && bases[q + agree] == C.clipSeq[agree])
            ++agree;
    } else {
        if (!(r->pos <= B && B < r->end))
            return 0;
        const MatchBlock* mb = nullptr;
        for (const MatchBlock& b : blocks)
            if (b.rbeg <= B && B < b.rend) {
                mb = &b;
                break;
            }
        if (!mb)
            return 0;
        // On this side B is the first anchored base itself, so q needs no step past it and the
        // clip lies before q.
        const uint32_t q = mb->qbeg + (B - mb->rbeg);
        if (q == 0 || q >= len)
            return 0;
        if (tumor) {
            const uint32_t w = std::min(len - q, C.anchorLen);
            if (memcmp(bases + q, C.anchorSeq, w) != 0)
                return 0;
        }
        n = std::min(q, C.clipLen);
        // Agreement is counted leftwards from the breakpoint, so both sequences are read from
        // their inner ends.
        while (agree < n && bases[q - 1 - agree] == C.clipSeq[C.clipLen - 1 - agree])
            ++agree;
    }
    if (n == 0 || agree == 0)
        return 0;
    return agree == n ? static_cast<int>(n) : -static_cast<int>(agree);
}

} // namespace

// Adds the evidence of the other reads to one consensus record. Status 1 means the record still
// stands, 2 that syn_mode ruled it out because of a read from another sample. With no reads to
// test, it keeps status 1.
void evaluateClipSupport(const std::vector<Read*>& others, SoftClipStruct& C, const ClipExtents& extents,
                         int minMutLen, int tumorId, int synMode)
{
    C.status = 1;
    const uint32_t lo = extents.lo[C.side], hi = extents.hi[C.side];
    if (lo >= hi || others.empty())
        return;
    // The probe is m clip bases and up to m anchor bases around the breakpoint: minMutLen 10 with
    // a 30-base clip and a 50-base anchor gives 20 bases.
    const uint32_t m = std::min(C.clipLen, static_cast<uint32_t>(std::max(minMutLen, 0)));
    const uint32_t a = std::min(C.anchorLen, m);
    std::string junction;
    if (C.side == 0)
        junction.append(C.clipSeq + C.clipLen - m, m).append(C.anchorSeq, a);
    else
        junction.append(C.anchorSeq + C.anchorLen - a, a).append(C.clipSeq, m);

    std::vector<MatchBlock> blocks;
    for (Read* r : others) {
        // Reads wholly outside the stretch covered by the locus's own clips and anchors are passed
        // over.
        if (r->end < lo || r->pos > hi)
            continue;
        uint32_t s, e;
        fragmentSpan(r, s, e);
        blocks.clear();
        BlockIter it;
        Read::initBlockIter(r, &it, s, e, BLOCK_ALIGNED);
        while (Read::nextBlock(r, &it))
            blocks.push_back({it.rbeg, it.rend, it.qbeg});
        if (blocks.empty())
            continue;
        const bool tumor = readSampleNumber(r) == tumorId;
        int k = 0;
        // A non-tumor read that holds the probe anywhere in its sequence counts as m agreeing
        // bases, even where its alignment does not cross the breakpoint.
        if (!tumor && !junction.empty() &&
            std::string_view(r->bases(), static_cast<size_t>(r->len)).find(junction) != std::string_view::npos)
            k = static_cast<int>(m);
        else
            k = junctionResult(r, C, blocks, tumor);
        if (k == 0)
            continue;
        if (tumor) {
            // In a tumor read full agreement is support, while partial agreement is filed by its
            // length as an intrusion.
            if (k > 0) {
                C.readCount += 1;
                C.mapqSum += r->mapq;
            } else {
                C.intrusionCounts[static_cast<uint32_t>(-k)] += 1;
            }
            continue;
        }
        // For other samples the sign is dropped: full and partial agreement both count against the
        // clip, by length.
        const uint32_t ak = static_cast<uint32_t>(std::abs(k));
        if (synMode) {
            uint32_t L, edge;
            if (C.side == 1) {
                L = static_cast<uint32_t>(r->len) - blocks.back().qbeg;
                edge = blocks.back().rend;
            } else {
                L = blocks.front().qbeg;
                edge = blocks.front().rbeg;
            }
            // One such read is enough to rule the record out: it agrees over minMutLen or
            // supportClipLen bases, or its own alignment breaks at the same position with L above
            // minMutLen. Clearing readCount also takes this side out of the locus sum tested
            // later.
            if (ak >= static_cast<uint32_t>(minMutLen) || ak >= C.supportClipLen ||
                (L > static_cast<uint32_t>(minMutLen) && edge == C.pos)) {
                C.status = 2;
                C.readCount = 0;
                return;
            }
        }
        C.intrusionCounts[ak] += 1;
    }
}

// Returns true when at least one clip line was written; mate lines do not affect the result.
bool collectEvidence(const EvidenceSink& out, const char* contig, uint32_t winStart, uint32_t winEnd,
                     std::vector<Read*>& reads, const VAdi::NumericParams& p, int tumorId, uint32_t fetchStart,
                     uint32_t fetchEnd, thread_coop* pool, FAHandle* reference)
{
    // 1. Abnormal pairs and tumor coverage.
    std::vector<Read*> buckets[3][2][2];
    const uint32_t span = fetchEnd > fetchStart ? fetchEnd - fetchStart : 0;
    // A difference array with one extra slot, so a read reaching fetchEnd can put its -1 at index
    // span. With fetchStart 1000, a read over [1010, 1050) adds 1 at 10 and takes 1 away at 50;
    // the running sum below turns this into depth.
    std::vector<int64_t> coverage(span + 1, 0);
    const uint8_t minMapq = static_cast<uint8_t>(p.min_mapQ);
    for (Read* r : reads) {
        const bool tumor = readSampleNumber(r) == tumorId;
        // Depth is counted before the mapping quality filter, so poorly mapped tumor reads are
        // part of it.
        if (tumor && span) {
            const uint32_t b = std::max(r->pos, fetchStart), e = std::min(r->end, fetchEnd);
            if (b < e) {
                coverage[b - fetchStart] += 1;
                coverage[e - fetchStart] -= 1;
            }
        }
        // 255 is the SAM value for an unavailable mapping quality, so it is refused although it is
        // above the minimum.
        if (r->pos < winStart || r->pos >= winEnd || r->mapq < minMapq || r->mapq == 255 || !(r->flag & 0x1) ||
            (r->flag & 0x4))
            continue;
        // A mate line lies at the mate: without a mate contig (RNEXT '*')
        // there is nowhere to put it.
        if (r->mtid < 0)
            continue;
        int category;
        const bool reverse = r->flag & 0x10;
        if (r->flag & 0x8) {
            category = 2;
        } else if (reverse != ((r->flag & 0x20) != 0)) {
            // A mate on another contig is translocation evidence whatever
            // the positions say.
            const int32_t d = reverse ? int32_t(r->pos - r->mpos) : int32_t(r->mpos - r->pos);
            // d runs from the forward read to the reverse one, so both reads of a pair on one
            // contig get the same value: starts 1000 and 1300 give 300 from either side. A pair
            // facing outwards gives a negative d. Distances strictly between the limits are
            // normal.
            if (r->mtid != r->tid || d <= p.min_isize || d >= p.max_isize)
                category = 0;
            else
                continue;
        } else {
            category = 1;
        }
        buckets[category][tumor ? 1 : 0][reverse ? 0 : 1].push_back(r);
    }
    for (uint32_t i = 1; i < span; ++i)
        coverage[i] += coverage[i - 1];

    // 2. Mate lines.
    std::vector<PairEvidence> pairs;
    for (int c = 0; c < 3; ++c)
        for (int s = 0; s < 2; ++s)
            for (int o = 0; o < 2; ++o)
                for (Read* r : buckets[c][s][o])
                    pairs.push_back({r, c, s, o});
    writeMateLines(out.mate, pairs);

    // 3. Clip events. Bases are decoded here, before any evaluation task.
    std::vector<Read*> others;
    // Events by locus key and side. The key is the position of the event that opened the locus, so
    // later members may lie up to max_locus_gap away from it.
    std::map<uint32_t, std::vector<SoftClipStruct>[2]> loci;
    const uint32_t gap = static_cast<uint32_t>(p.max_locus_gap);
    for (Read* r : reads) {
        r->bases();
        if (readSampleNumber(r) != tumorId) {
            others.push_back(r);
            continue;
        }
        // Tumor reads dropped here take no part at all, neither as clips nor as test reads.
        if (r->end <= winStart || r->pos >= winEnd || (p.syn_mode == 0 && r->mapq == 255))
            continue;
        ReadClips clips;
        findClips(r, winStart, winEnd, clips);
        // In syn_mode a read clipped at both ends proposes no breakpoint and becomes a test read
        // instead.
        if (p.syn_mode && clips.endEvents > 1)
            clips.kept = 0;
        if (clips.kept == 0) {
            // Without syn_mode, a tumor read whose clips were refused or fell outside the window
            // is left out; one with no end clips joins the test reads.
            if (p.syn_mode || (clips.endEvents == 0 && !clips.rejected))
                others.push_back(r);
            continue;
        }
        for (int i = 0; i < clips.kept; ++i) {
            SoftClipStruct& ev = clips.events[i];
            uint32_t key = ev.pos;
            // The lowest existing key within gap is taken: keys 98 and 104 with a gap of 5 send an
            // event at 101 to 98. Events closer than gap to the contig start skip the search and
            // use their own position.
            if (ev.pos >= gap) {
                for (uint64_t k = ev.pos - gap; k <= uint64_t(ev.pos) + gap; ++k) {
                    if (loci.count(static_cast<uint32_t>(k))) {
                        key = static_cast<uint32_t>(k);
                        break;
                    }
                }
            }
            loci[key][ev.side].push_back(ev);
        }
    }

    // 4. One consensus per locus and side.
    std::map<uint32_t, ClipExtents> extents;
    std::map<uint32_t, std::vector<SoftClipStruct>> consensus;
    const uint32_t minMut = static_cast<uint32_t>(std::max(p.min_mut_len, 0));
    const int initSupport = p.init_min_read_support;
    // Limit on the anchor bases compared when reads are grouped; syn_mode compares the full common
    // length.
    const size_t cap = p.syn_mode ? SIZE_MAX : 25;
    for (auto& [key, sides] : loci) {
        ClipExtents& ext = extents[key];
        for (int side = 0; side < 2; ++side) {
            std::vector<SoftClipStruct>& evs = sides[side];
            if (evs.empty())
                continue;
            // The shared breakpoint B is the one deepest in the anchors: the highest position on
            // side 0, the lowest on side 1. lo and hi span the clips and anchors as they were
            // before the shift.
            uint32_t lo = UINT32_MAX, hi = 0, B = side == 0 ? 0 : UINT32_MAX;
            for (const SoftClipStruct& ev : evs) {
                if (side == 0) {
                    lo = std::min(lo, ev.pos - std::min(ev.clipLen, ev.pos));
                    hi = std::max(hi, ev.pos + ev.anchorLen);
                    B = std::max(B, ev.pos);
                } else {
                    lo = std::min(lo, ev.pos - std::min(ev.anchorLen, ev.pos));
                    hi = std::max(hi, ev.pos + ev.clipLen);
                    B = std::min(B, ev.pos);
                }
            }
            ext.lo[side] = lo;
            ext.hi[side] = hi;
            for (SoftClipStruct& ev : evs) {
                // Bases between an event's own position and B pass from anchor to clip. On side 0
                // with positions 100 and 103, B is 103 and the first read moves 3 bases, so a
                // 20-base clip becomes 23. An anchor shorter than the shift rules the event out.
                const uint32_t delta = side == 0 ? B - ev.pos : ev.pos - B;
                if (delta > ev.anchorLen) {
                    ev.status = 2;
                    continue;
                }
                if (delta) {
                    // Side 0's clip grows at its end, so its pointer stays; side 1's grows at the
                    // front and has to step back.
                    if (side == 0)
                        ev.anchorSeq += delta;
                    else
                        ev.clipSeq -= delta;
                    ev.clipLen += delta;
                    ev.anchorLen -= delta;
                }
                ev.status = 0;
                ev.pos = B;
            }
            if (static_cast<int64_t>(evs.size()) <= initSupport)
                continue;
            // Longest clips first: a later clip is then no longer than the seed's, which keeps the
            // comparisons below inside the seed's bases. The break on minMut relies on this order
            // too.
            std::stable_sort(evs.begin(), evs.end(),
                             [](const SoftClipStruct& a, const SoftClipStruct& b) { return a.clipLen > b.clipLen; });
            if (evs.front().clipLen < minMut)
                continue;
            bool haveBest = false;
            SoftClipStruct best;
            for (size_t i = 0; i < evs.size(); ++i) {
                const SoftClipStruct& S = evs[i];
                if (S.clipLen < minMut)
                    break;
                // An event absorbed by an earlier seed starts no group of its own, though it may
                // still join a later one.
                if (S.status != 0)
                    continue;
                SoftClipStruct G = S;
                G.supportClipLen = 0;
                int members = 1;
                for (size_t j = i + 1; j < evs.size(); ++j) {
                    SoftClipStruct& E = evs[j];
                    if (E.status == 2)
                        continue;
                    const size_t mm = std::min<size_t>({E.anchorLen, S.anchorLen, cap});
                    bool same;
                    // The whole of E's clip must equal the seed's bases next to the breakpoint,
                    // which lie at the clip's end on side 0 and at its start on side 1.
                    if (side == 0)
                        same = memcmp(E.clipSeq, S.clipSeq + S.clipLen - E.clipLen, E.clipLen) == 0 &&
                               memcmp(E.anchorSeq, S.anchorSeq, mm) == 0;
                    else
                        same = memcmp(E.clipSeq, S.clipSeq, E.clipLen) == 0 &&
                               memcmp(E.anchorSeq + E.anchorLen - mm, S.anchorSeq + S.anchorLen - mm, mm) == 0;
                    if (!same)
                        continue;
                    G.readCount += 1;
                    G.mapqSum += E.mapqSum;
                    if (E.anchorLen > S.anchorLen) {
                        G.anchorSeq = E.anchorSeq;
                        G.anchorLen = E.anchorLen;
                    }
                    // Clips come in falling length, so this is a length that initSupport + 1
                    // members reach: with initSupport 2 and clips of 40, 35, 30 and 22 it is 30.
                    if (++members == initSupport + 1)
                        G.supportClipLen = E.clipLen;
                    E.status = 1;
                }
                // On equal counts the earlier group stays, whose seed clip is at least as long.
                if (static_cast<int64_t>(G.readCount) > initSupport && (!haveBest || G.readCount > best.readCount)) {
                    best = G;
                    haveBest = true;
                }
            }
            if (haveBest) {
                best.intrusionLen = 0;
                consensus[key].push_back(best);
            }
        }
    }

    // 5. Support and contradiction of every consensus.
    std::vector<std::pair<SoftClipStruct*, const ClipExtents*>> work;
    // These pointers lead into the map's vectors, so consensus must not gain or lose records until
    // the evaluation is over.
    for (auto& [key, list] : consensus)
        for (SoftClipStruct& c : list)
            work.push_back({&c, &extents[key]});
    if (work.size() > 100 && pool) {
        std::vector<std::future<void>> tasks;
        tasks.reserve(work.size());
        for (auto& [c, ext] : work)
            tasks.push_back(pool->submit([&others, c = c, ext = ext, &p, tumorId] {
                evaluateClipSupport(others, *c, *ext, p.min_mut_len, tumorId, p.syn_mode);
            }));
        // The tasks hold references to others and p, so they have to finish before this function
        // goes on.
        pool->wait(tasks);
    } else {
        for (auto& [c, ext] : work)
            evaluateClipSupport(others, *c, *ext, p.min_mut_len, tumorId, p.syn_mode);
    }

    // 7. Lines of the consensus records that few reads contradict.
    const uint32_t T = p.intrusionThresGiven ? static_cast<uint32_t>(p.SVIntrusionThres) : 1;
    std::vector<ClipEvidenceLine> lines;
    for (auto& [key, list] : consensus) {
        // In syn_mode the sides of a locus are judged together: their summed reads must exceed
        // min_read_support.
        if (p.syn_mode) {
            uint64_t sum = 0;
            for (const SoftClipStruct& c : list)
                sum += c.readCount;
            if (static_cast<int64_t>(sum) <= p.min_read_support)
                continue;
        }
        for (SoftClipStruct& C : list) {
            int64_t sum = 0;
            // Adds up reads from the longest intrusion down and stops at the length that T reads,
            // or 80% of the support, reach. With T = 2, 10 supporting reads and counts of 5 at
            // length 3, 1 at 8 and 1 at 12, intrusionLen becomes 8.
            for (auto it = C.intrusionCounts.rbegin(); it != C.intrusionCounts.rend(); ++it) {
                sum += it->second;
                if (sum >= int64_t(T) || double(sum) >= 0.8 * double(C.readCount)) {
                    C.intrusionLen = it->first;
                    break;
                }
            }
            // At least minMut clip bases must remain beyond the intrusion: with minMut 10 and a
            // 15-base clip, an intrusion of 5 passes and one of 6 does not.
            if (C.status != 1 || C.intrusionLen >= minMut || double(C.intrusionLen) >= 0.8 * double(C.clipLen) ||
                uint64_t(C.intrusionLen) + minMut > C.clipLen || C.intrusionLen > C.pos)
                continue;
            uint32_t start = C.pos;
            std::string ref(C.anchorSeq, C.anchorLen), alt(C.clipSeq, C.clipLen);
            if (reference && C.anchorLen >= 2) {
                // A breakpoint beside reference 'N's moves past them.
                auto isN = [&](uint32_t at) {
                    char b = 0;
                    return reference->getSequence(contig, at, at + 1, &b) == 1 && b == 'N';
                };
                uint32_t n = 0;
                // The n anchor bases lying on reference 'N' move to the inner end of the clip. The
                // anchorLen - 1 bound leaves at least one anchor base.
                if (C.side == 0) {
                    while (n < C.anchorLen - 1 && isN(start + n))
                        ++n;
                    if (n) {
                        start += n;
                        alt += ref.substr(0, n);
                        ref.erase(0, n);
                    }
                } else if (start > 0) {
                    // Side 1's position is just past the anchor, so the test begins at start - 1
                    // and moves left, no further than the contig start.
                    while (n < C.anchorLen - 1 && n < start && isN(start - 1 - n))
                        ++n;
                    if (n) {
                        start -= n;
                        alt = ref.substr(ref.size() - n) + alt;
                        ref.erase(ref.size() - n);
                    }
                }
            }
            uint32_t depth = 0;
            if (span) {
                // A start outside the fetched range takes the depth of the nearest edge.
                const uint32_t at = std::min(std::max(start, fetchStart), fetchEnd - 1);
                depth = static_cast<uint32_t>(coverage[at - fetchStart]);
            }
            lines.push_back({start, start + 1, C.side == 0 ? 'L' : 'R', std::move(ref), std::move(alt), C.readCount,
                             C.mapqSum, depth});
        }
    }

    // 8. In position order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const ClipEvidenceLine& a, const ClipEvidenceLine& b) { return a.start < b.start; });
    for (const ClipEvidenceLine& l : lines)
        fprintf(out.data, "%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", contig, l.start + 1,
                sv_keys::kEnd, l.end + 1, sv_keys::kReadCount, l.readCount, sv_keys::kType, l.type, sv_keys::kRef,
                l.ref.c_str(), sv_keys::kAlt, l.alt.c_str(), sv_keys::kMapqSum, l.mapqSum, sv_keys::kDepth, l.depth);
    return !lines.empty();
}
