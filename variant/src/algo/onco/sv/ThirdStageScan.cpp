/*
 * Windows of reads are turned into evidence held in a ChunkState that lives for one chunk.
 * scanChunk() sets the contig on both caches, then for each window scanWindow() loads reads and
 * mate events, credits second-stage intervals, and either matches a read against record pairs or
 * counts it as insertion evidence. pruneRecords() follows each window to free per-record tables.
 * Insertion ends are paired only after the last window, when their counts are complete. The
 * second-stage pairs are shared between chunks and so are raised atomically; everything else
 * written here belongs to the chunk until it is returned.
 */
#include "algo/onco/sv/ThirdStageScan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>

#include "algo/onco/sv/ConnectedIntervals.h"
#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/PairSupport.h"
#include "algo/onco/sv/ReverseKmerIndex.h"
#include "algo/onco/sv/ThirdStagePairing.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

namespace {

// Caps the search range on the mate side, which is not cut at the chunk's bound.
constexpr uint64_t kNoLimit = 2147483647;
// Clips shorter than this do not make insertions.
constexpr uint16_t kMinInsertionClip = 20;

// A record's reverse-complemented sequence and its k-mers, built once per
// chunk.
struct ReversedRecord {
    std::vector<uint64_t> words;
    ReverseKmerIndex keys;
    // Points at `keys` and `words` above, so a built object must stay where it is; the map holds
    // it through a unique_ptr.
    PartialMatchQuery query;
};

typedef std::map<uint32_t, std::vector<PairInterval>> IntervalsByLow;

struct ActiveRange {
    IntervalsByLow::const_iterator begin, end;
    // While this is true the iterators are unset and must not be compared or followed.
    bool empty = true;
};

// What the windows of one chunk share.
struct ChunkState {
    const ThirdStageScan& scan;
    const ChunkSpan& span;
    uint64_t bound = 0; // B: bounds at or past it belong to the next chunk
    uint64_t kmerMask = 0;
    // This table and the next two are keyed by the list index of record x.
    std::unordered_map<uint32_t, std::unique_ptr<ReversedRecord>> reversed;
    // Partners y that failed to join x, kept so that later reads do not repeat the test.
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> tried;
    // x -> y -> candidate. Both levels are ordered, which gives scanChunk() its output order
    // without a sort.
    std::map<uint32_t, std::map<uint32_t, BndCandidate>> found;
    std::array<std::map<uint32_t, InsertionEvidence>, 2> evidence; // by side
    std::vector<Read*> reads;
    std::vector<const VCFCache::Event*> events;
    MateRecordMap mates;

    ChunkState(const ThirdStageScan& s, const ChunkSpan& c) : scan(s), span(c) {}
};

// Relaxed order is enough because nothing else is read on the strength of the count. Any other
// access made while chunks run has to be atomic too.
void raise(int32_t& counter)
{
    // Second-stage pairs are shared by the chunks running at once.
    std::atomic_ref<int32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

// Slots of the index with bounds in [from, to).
template <class Fn>
void forEachBoundRecord(const ThirdStageScan& scan, int side, uint32_t ordinal, uint64_t from, uint64_t to, Fn fn)
{
    const auto& bySide = scan.bounds->sides[size_t(side)];
    // A reversed range has to leave here: the loop below would start beyond `last` and never meet
    // it. The 64-bit limits let callers add margins without wrapping, and they are clamped before
    // the 32-bit lookups.
    if (ordinal >= bySide.size() || from >= to)
        return;
    const UpboundIndex::Slots& slots = bySide[ordinal];
    const auto last = slots.lower_bound(static_cast<uint32_t>(std::min<uint64_t>(to, UINT32_MAX)));
    for (auto it = slots.lower_bound(static_cast<uint32_t>(std::min<uint64_t>(from, UINT32_MAX))); it != last; ++it)
        forEachSlotMember(it->second, side, *scan.selected, fn);
}

// A slot exists only where a record was indexed, so one lookup answers the question without
// touching the records.
bool hasBoundIn(const ThirdStageScan& scan, int side, uint32_t ordinal, uint64_t from, uint64_t to)
{
    const auto& bySide = scan.bounds->sides[size_t(side)];
    if (ordinal >= bySide.size() || from >= to || from > UINT32_MAX)
        return false;
    const UpboundIndex::Slots& slots = bySide[ordinal];
    auto it = slots.lower_bound(static_cast<uint32_t>(from));
    return it != slots.end() && it->first < to;
}

ReversedRecord& reversedRecord(ChunkState& st, uint32_t index, const BreakpointRecord& r)
{
    // Built on first use. The returned reference survives growth of the map, since only the
    // pointer lives in it.
    auto& slot = st.reversed[index];
    if (!slot) {
        slot = std::make_unique<ReversedRecord>();
        slot->words.resize(packedWordCount(size_t(recordLength(r))));
        int length = 0;
        slot->keys = buildReverseKmerIndex(r, st.scan.k, slot->words.data(), length);
        // `length` is filled in by the call above, so the query comes last. Its final field is the
        // number of unused base places in the words: were BASE_PER_DATA 32, 70 bases in 3 words
        // would leave 26.
        slot->query = {&slot->keys, slot->words.data(), length,
                       static_cast<int>(slot->words.size()) * BASE_PER_DATA - length};
    }
    return *slot;
}

void creditIntervals(const ActiveRange& range, int32_t mateOrdinal, uint32_t pos, int pairClass, int isTumor,
                     int side, uint32_t matePos)
{
    if (range.empty)
        return;
    // Buckets are ordered by their low end, so the walk can stop at the first one that starts
    // after the read. Each interval is half open: a read at hi1 is outside.
    for (auto it = range.begin; it != range.end && it->first <= pos; ++it)
        for (const PairInterval& iv : it->second) {
            if (pos >= iv.hi1)
                continue;
            BndCandidate& c = *iv.pair;
            // For unmapped mates the four fields hold counts per side: backLen and fwdLen are
            // tumor reads of side 1 and side 0, hits1 and hits2 the normal ones. The other classes
            // use only hits1 for tumor and hits2 for normal, and need the mate inside the second
            // interval as well.
            if (pairClass == PAIR_MATE_UNMAPPED) {
                if (isTumor)
                    raise(side == 1 ? c.backLen : c.fwdLen);
                else
                    raise(side == 1 ? c.hits1 : c.hits2);
            } else if (c.contig2 == mateOrdinal && iv.lo2 <= matePos && matePos < iv.hi2) {
                raise(isTumor ? c.hits1 : c.hits2);
            }
        }
}

void countBreakendRead(BndCandidate& c, int isTumor)
{
    // A plain increment will do here, unlike raise(), because these candidates are still private
    // to the chunk.
    ++(isTumor ? c.hits1 : c.hits2);
}

// Reads whose pair may join record x (near the read) to record y (near the
// mate).
void matchDiscordantRead(ChunkState& st, const PairRead& pr, int side, uint32_t mateOrdinal)
{
    const ThirdStageScan& scan = st.scan;
    // A same-strand pair needs two records clipped on the same side, any other pair one of each.
    const int mateSide = pr.pairClass == PAIR_SAME_STRAND ? side : 1 - side;
    const uint64_t j = pr.position, i = pr.matePosition;
    // Only x is held to the chunk's own range; y may lie anywhere on the mate's contig. With the
    // default margin of 620 for side 1, a read at 1000 takes bounds 1001 to 1620, which are 'R'
    // records at positions 982 to 1601.
    const uint64_t xFrom = std::max<uint64_t>(j + 1, st.span.start);
    const uint64_t xTo = std::min<uint64_t>(st.bound, scan.margins[size_t(side)] + j + 1);
    const uint64_t yFrom = i + 1;
    const uint64_t yTo = std::min<uint64_t>(kNoLimit, scan.margins[size_t(mateSide)] + i + 1);
    // Checked first so that no reverse index is built for a read whose mate has no record nearby.
    if (!hasBoundIn(scan, mateSide, mateOrdinal, yFrom, yTo))
        return;
    forEachBoundRecord(scan, side, st.span.ordinal, xFrom, xTo, [&](uint32_t xi, BreakpointRecord& x) {
        auto& pairs = st.found[xi];
        ReversedRecord& rx = reversedRecord(st, xi, x);
        auto& tried = st.tried[xi];
        if (recordLength(x) < scan.minMatchLen)
            return;
        forEachBoundRecord(scan, mateSide, mateOrdinal, yFrom, yTo, [&](uint32_t yi, BreakpointRecord& y) {
            // Only the earlier record of the list acts as x. The mate read meets the same two
            // records with the roles exchanged and is skipped here, so one read pair is not
            // counted twice. This also keeps a record from pairing with itself.
            if (yi <= xi || tried.count(yi))
                return;
            // Once two records are joined, further reads only add to the count.
            if (auto known = pairs.find(yi); known != pairs.end()) {
                countBreakendRead(known->second, pr.isTumor);
                return;
            }
            // Stays empty when the records do not join. The test uses the records and not the
            // read, so a failure can be remembered for the rest of the scan.
            std::optional<BndCandidate> c;
            tryPartialPartner(x, y, rx.query, int32_t(st.span.ordinal), int32_t(mateOrdinal), *scan.groups,
                              scan.minSvSize, scan.maxSvSize, c, scan.minMatchLen, scan.minFlank, scan.shiftRange,
                              scan.k, st.kmerMask);
            if (!c) {
                tried.insert(yi);
                return;
            }
            countBreakendRead(*c, pr.isTumor);
            pairs.emplace(yi, std::move(*c));
        });
    });
}

void scanWindow(ChunkState& st, VCFCache* mates, ReadCache& cache, uint32_t a, uint32_t b)
{
    const ThirdStageScan& scan = st.scan;
    const ChunkSpan& span = st.span;
    st.reads.clear();
    cache.fill(a, b);
    cache.getReads(a, b, scan.readMask, st.reads);
    st.mates.clear();
    if (mates) {
        st.events.clear();
        mates->advance(a, b);
        mates->getEvents(a, b, st.events);
        // Events that began before the window are left out of the lookup by ID.
        for (const VCFCache::Event* e : st.events)
            if (e->start >= int64_t(a))
                st.mates[e->column(VCFCache::Event::ID)].push_back(*e);
    }

    // Second-stage intervals whose first end starts in this window's reach.
    std::array<std::array<ActiveRange, 2>, 3> active;
    bool anyActive = false;
    if (scan.intervals) {
        // An interval that starts before the window can still hold one of its reads, so the search
        // goes back by the longest span: a window at 5000 with a span of 700 looks from 4300. The
        // test against `a` prevents unsigned wrap near the contig start. Cutting to the chunk
        // leaves intervals starting elsewhere to other chunks.
        const uint64_t lo = std::max<uint64_t>(span.start, a > scan.maxIntervalSpan ? a - scan.maxIntervalSpan : 0);
        const uint64_t hi = std::min<uint64_t>(st.bound, b);
        for (int cls = 0; cls < 3; ++cls)
            for (int side = 0; side < 2; ++side) {
                const PairIntervalsByContig& byContig = scan.intervals->classes[size_t(cls)][size_t(side)];
                auto found = byContig.find(span.ordinal);
                if (found == byContig.end() || lo >= hi)
                    continue;
                ActiveRange& r = active[size_t(cls)][size_t(side)];
                r.begin = found->second.lower_bound(static_cast<uint32_t>(lo));
                r.end = found->second.lower_bound(static_cast<uint32_t>(std::min<uint64_t>(hi, UINT32_MAX)));
                // When the range above is empty the entry keeps its default, and creditIntervals()
                // returns at once.
                r.empty = r.begin == r.end;
                anyActive |= !r.empty;
            }
    }

    // Whether any record of a side can take reads of this window: [class 0
    // and 1, class 2][side].
    bool sideOn[2][2];
    bool anySide = false;
    for (int side = 0; side < 2; ++side) {
        // These limits enclose those of each read in the window: the first read at `a` reaches
        // bounds from a + 1, the last at b - 1 stops before b + margin.
        const uint64_t from = std::max<uint64_t>(uint64_t(a) + 1, span.start);
        const uint64_t reach = uint64_t(b) + scan.margins[size_t(side)];
        sideOn[0][side] = hasBoundIn(scan, side, span.ordinal, from, std::min<uint64_t>(st.bound, reach));
        sideOn[1][side] =
            hasBoundIn(scan, side, span.ordinal, from, std::min<uint64_t>(st.bound + span.trailing, reach));
        anySide |= sideOn[0][side] || sideOn[1][side];
    }
    // With no interval and no record in reach, the reads need not be classified.
    if (!anyActive && !anySide)
        return;

    // The fallback is static so that `excluded` can refer to either set without a copy.
    static const std::unordered_set<std::string> noNames;
    const std::unordered_set<std::string>& excluded = scan.excludedNames ? *scan.excludedNames : noNames;
    PairRead pr;
    for (Read* read : st.reads) {
        if (!classifyPairRead(read, a, a, b, span.contig, excluded, pr, st.mates, scan.tumorId,
                              scan.minMapq))
            continue;
        // Forward reads look for 'R' records (side 1), the others for 'L' records (side 0).
        const int side = pr.forward ? 1 : 0;
        uint32_t mateOrdinal = 0;
        // Without a mapped mate there is no contig to look up; mateOrdinal stays 0 and
        // creditIntervals() ignores it for that class. A mapped mate on a contig without an
        // ordinal drops the read.
        if (pr.pairClass != PAIR_MATE_UNMAPPED) {
            auto found = scan.ordinals->find(pr.mateContig);
            if (found == scan.ordinals->end())
                continue;
            mateOrdinal = static_cast<uint32_t>(found->second);
        }
        // Comes before the side and option tests, so second-stage pairs get their credit even when
        // the read cannot support a new candidate. The pair class is used directly as an index and
        // has to be 0, 1 or 2.
        creditIntervals(active[size_t(pr.pairClass)][size_t(side)], int32_t(mateOrdinal), pr.position, pr.pairClass,
                        pr.isTumor, side, pr.matePosition);
        const bool insertion = pr.pairClass == PAIR_MATE_UNMAPPED;
        if (!sideOn[insertion ? 1 : 0][side])
            continue;
        if (insertion) {
            if (!scan.callInsertions)
                continue;
            // Evidence is also gathered for records past the chunk's bound, so that both ends of
            // an insertion can be seen together. An 'L' bound is 499 past its clip and an 'R'
            // bound 19, a difference of 480. With the default insertion distance of 10 the
            // partner's bound may be 490 further on, which is the default `trailing`.
            const uint64_t from = std::max<uint64_t>(uint64_t(pr.position) + 1, span.start);
            const uint64_t to = std::min<uint64_t>(st.bound + span.trailing,
                                                   uint64_t(scan.margins[size_t(side)]) + pr.position + 1);
            forEachBoundRecord(scan, side, span.ordinal, from, to, [&](uint32_t xi, BreakpointRecord&) {
                InsertionEvidence& e = st.evidence[size_t(side)][xi];
                e.record = xi;
                ++(pr.isTumor ? e.tumor : e.normal);
            });
        } else if (scan.callBreakends) {
            matchDiscordantRead(st, pr, side, mateOrdinal);
        }
    }
}

// Drops the per-record tables of records no later read can reach.
void pruneRecords(ChunkState& st, uint32_t windowEnd)
{
    for (auto it = st.reversed.begin(); it != st.reversed.end();) {
        // Windows advance and a read only takes bounds after its own position, so these records
        // are finished. `found` and `evidence` stay because they are results. A record needed
        // again would simply be rebuilt, so pruning affects memory and work, not the candidates.
        if (recordUpperBound(*(*st.scan.selected)[it->first]) < windowEnd) {
            // Has to precede the next line, which invalidates `it`.
            st.tried.erase(it->first);
            it = st.reversed.erase(it);
        } else {
            ++it;
        }
    }
}

void pairChunkInsertions(ChunkState& st, ChunkResult& result)
{
    const auto& rights = st.evidence[1];
    const auto& lefts = st.evidence[0];
    if (rights.empty() || lefts.empty())
        return;
    const ThirdStageScan& scan = st.scan;
    // Both maps run in list order, which within a contig is position order. Leaving the inner loop
    // at the first partner that is too far is therefore correct, and each end of the outer map
    // joins at most one partner per walk.
    auto walk = [&](const std::map<uint32_t, InsertionEvidence>& from, const std::map<uint32_t, InsertionEvidence>& to,
                    bool swap) {
        for (const auto& [i1, e1] : from)
            for (const auto& [i2, e2] : to)
                if (pairInsertionEnds(e1, e2, *scan.selected, st.span.ordinal, scan.insertionDistance,
                                      scan.minReadPairSupport, result.insertions, swap))
                    break;
    };
    // The first walk finds a right clip followed by a left clip, the second the opposite order.
    walk(rights, lefts, false);
    walk(lefts, rights, true);
}

} // namespace

bool pairInsertionEnds(const InsertionEvidence& e1, const InsertionEvidence& e2,
                       const std::vector<BreakpointRecord*>& selected, uint32_t ordinal, uint32_t maxDistance,
                       uint32_t minTumor, std::map<uint32_t, std::vector<BndCandidate>>& calls, bool swap)
{
    BreakpointRecord& r1 = *selected[e1.record];
    BreakpointRecord& r2 = *selected[e2.record];
    const uint32_t p1 = r1.pos, p2 = r2.pos;
    // Ends at equal positions are left to the walk without swap, so the second walk does not call
    // them again. False moves the caller on to the next e2.
    if (p2 < p1 || (p1 == p2 && swap))
        return false;
    // The subtraction cannot wrap because p2 < p1 has already returned.
    if (p2 - p1 > maxDistance)
        return true;
    if (r1.clippedLen < kMinInsertionClip || r2.clippedLen < kMinInsertionClip)
        return false;
    // Summed in 64 bits so that two large counts cannot wrap to a small one.
    if (uint64_t(e1.normal) + e2.normal >= 2 || e1.tumor < minTumor || e2.tumor < minTumor)
        return false;
    // Whatever the walk, `a` is the 'R' end and `b` the 'L' end from here on.
    const InsertionEvidence& a = swap ? e2 : e1;
    const InsertionEvidence& b = swap ? e1 : e2;
    BndCandidate c;
    c.first = selected[a.record];
    c.second = selected[b.record];
    c.contig1 = int32_t(ordinal);
    const uint32_t pa = c.first->pos, pb = c.second->pos;
    // Ends at 1000 ('R') and 1003 ('L') give 999; 1005 and 1000 give 1000. A `pa` of 0 wraps to
    // the largest value, so `pb` is taken.
    c.bp1 = int32_t(std::min(pa - 1, pb));
    // Same layout as creditIntervals() uses for unmapped mates: tumor counts in the two length
    // fields, normal counts in the hits.
    c.backLen = int32_t(a.tumor);
    c.fwdLen = int32_t(b.tumor);
    c.hits1 = int32_t(a.normal);
    c.hits2 = int32_t(b.normal);
    // Read before `c` is moved from.
    const uint32_t at = uint32_t(c.bp1);
    calls[at].push_back(std::move(c));
    return true;
}

std::vector<uint32_t> chunkWindowStarts(const ChunkSpan& span, uint32_t size)
{
    std::vector<uint32_t> starts;
    const uint64_t end = uint64_t(span.end) + span.trailing;
    // Subtracts without going below zero: start 300 with lead-in 620 gives 0. For a chunk [5000,
    // 7000) with the default lead-in and trailing and size 1000, the starts are 4380, 5380, 6380
    // and 7380, provided the contig reaches that far. `size` must not be 0, or the loop would not
    // advance.
    uint64_t s = std::max(span.start, span.leadIn) - span.leadIn;
    while (s < end && s < span.contigEnd) {
        starts.push_back(static_cast<uint32_t>(s));
        const uint64_t u = s + size;
        if (u >= end || u >= span.contigEnd)
            break;
        s = u;
    }
    return starts;
}

ChunkResult scanChunk(const ThirdStageScan& scan, const ChunkSpan& span, VCFCache* mates, ReadCache& reads)
{
    ChunkState st(scan, span);
    st.bound = std::min<uint64_t>(uint64_t(span.contigEnd) + 1 + scan.margins[1], span.end);
    st.kmerMask = packedBaseMask(scan.k);
    if (mates)
        mates->setContig(span.contig.c_str());
    // If the contig cannot be set, no window is scanned and the result comes back empty.
    if (reads.setContig(span.contig.c_str()))
        for (uint32_t a : chunkWindowStarts(span, scan.windowSize)) {
            const uint32_t b = a + scan.windowSize;
            scanWindow(st, mates, reads, a, b);
            pruneRecords(st, b);
        }

    ChunkResult result;
    // Follows the order of the nested maps, so equal input gives the same sequence whichever
    // thread ran the chunk.
    if (scan.callBreakends)
        for (auto& [x, byY] : st.found)
            for (auto& [y, c] : byY)
                result.breakends.push_back(std::move(c));
    if (scan.callInsertions)
        pairChunkInsertions(st, result);
    return result;
}
