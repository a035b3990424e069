/*
 * Tallies depth, bases and deletions for each locus of a reference window, in one flat array per
 * slot that holds kDepthSlots neighbouring integers for each position. A caller sets the window
 * with reset, adds reads singly or as mate pairs, then takes the totals from at. Both ways of
 * adding turn a read into a Walk over its aligned and deleted blocks and pass stretches to
 * countBlock, while countOverlap settles positions two mates share. Indexing starts at start_, so
 * totals must be taken before the next reset.
 */
#include "algo/metrics/LocusDepthCounter.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "readdata/BamHeader.h"

namespace {

constexpr std::array<int8_t, 256> makeBaseSlots()
{
    std::array<int8_t, 256> t{};
    // Every byte starts as N, so a letter outside the list still lands in a valid slot. The list
    // must keep the order of SLOT_A to SLOT_D in DepthSlot.
    for (auto& v : t)
        v = SLOT_N - SLOT_A;
    const char* letters = "ACGTND";
    for (int k = 0; letters[k]; ++k) {
        t[static_cast<uint8_t>(letters[k])] = static_cast<int8_t>(k);
        t[static_cast<uint8_t>(letters[k] - 'A' + 'a')] = static_cast<int8_t>(k);
    }
    return t;
}

constexpr std::array<int8_t, 256> kBaseSlots = makeBaseSlots();
static_assert(kBaseSlots['D'] == SLOT_D - SLOT_A && kBaseSlots['x'] == SLOT_N - SLOT_A);

} // namespace

int baseCountSlot(char letter)
{
    return kBaseSlots[static_cast<uint8_t>(letter)];
}

// end must not lie below start, as the length is an unsigned difference. Arrays past slots may
// keep counts of an earlier window; countsOf does not hand them out, because it checks against
// slots_.
void LocusDepthCounter::reset(uint32_t start, uint32_t end, size_t slots)
{
    start_ = start;
    end_ = end;
    slots_ = slots;
    if (counts_.size() < slots)
        counts_.resize(slots);
    const size_t n = static_cast<size_t>(end - start) * kDepthSlots;
    for (size_t g = 0; g < slots; ++g)
        counts_[g].assign(n, 0);
}

// Null means the read is left out: no read group, a negative index, an index the map does not
// cover or maps below zero, or a slot not in use. With an empty map the index itself is the slot.
int32_t* LocusDepthCounter::countsOf(const Read* r)
{
    const auto* b = dynamic_cast<const BAMRead*>(r);
    const ReadGroup* rg = b ? b->rg : nullptr;
    if (!rg || rg->index < 0)
        return nullptr;
    size_t slot = static_cast<size_t>(rg->index);
    if (!slotOf_.empty()) {
        if (slot >= slotOf_.size() || slotOf_[slot] < 0)
            return nullptr;
        slot = static_cast<size_t>(slotOf_[slot]);
    }
    return slot < slots_ ? counts_[slot].data() : nullptr;
}

bool LocusDepthCounter::Walk::next()
{
    has = Read::nextBlock(read, &it);
    // b is a copy, so countMatePairs can cut its front away without disturbing the iterator.
    if (has)
        b = Block{it.rbeg, it.rend, it.qbeg, it.kind};
    return has;
}

void LocusDepthCounter::startWalk(Walk& w, Read* r)
{
    w.read = r;
    w.counts = countsOf(r);
    Read::initBlockIter(r, &w.it, start_, end_, BLOCK_ALIGNED | BLOCK_DELETION);
    // A fragment shorter than a read: the bases past the mate's end read
    // adapter, not reference.
    const int64_t t = r->isize;
    const uint16_t f = r->flag;
    // Only the upper limit is tested, so negative lengths pass too and the reverse mate is cut as
    // well. With a length of 60, a forward read at 1000 stops at 1060, and its reverse mate,
    // spanning 960 to 1060 with mpos 1000, starts at 1000.
    if (t != 0 && t <= 100 && (f & 0x1) && !(f & 0x4) && !(f & 0x8) &&
        !(f & 0x10) != !(f & 0x20)) {
        const int64_t mpos = r->mpos;
        if (!(f & 0x10)) {
            if (mpos + t >= r->pos)
                w.it.wend = static_cast<uint32_t>(
                    std::min<int64_t>(w.it.wend, static_cast<int64_t>(r->pos) + std::llabs(t)));
        } else if (r->end > mpos + 1) {
            w.it.wbeg = static_cast<uint32_t>(std::max<int64_t>(w.it.wbeg, mpos));
        }
    }
    w.has = false;
    if (w.it.wbeg < w.it.wend)
        w.next();
}

void LocusDepthCounter::countBlock(Walk& w, const Block& b, uint32_t first, uint32_t last)
{
    if (!w.counts || !mapQualOk(w.read))
        return;
    int32_t* c = w.counts + static_cast<size_t>(first - start_) * kDepthSlots;
    if (b.kind == BLOCK_DELETION) {
        if (options_.ignoreDelSites)
            return;
        for (uint32_t i = first; i < last; ++i, c += kDepthSlots) {
            c[SLOT_D] += 1;
            c[SLOT_DEPTH] += options_.includeDel;
        }
        return;
    }
    const uint8_t* quals = w.read->quals();
    // Moves the read offset along with first: a block at 105 with qbeg 5, counted from 110, starts
    // at base 10.
    uint32_t q = b.qbeg + (first - b.rbeg);
    // Never past the bases the record holds, whatever its CIGAR says.
    const uint32_t len = static_cast<uint32_t>(std::max(w.read->len, 0));
    if (q >= len)
        return;
    last = std::min(last, first + (len - q));
    if (!options_.baseCounts) {
        for (uint32_t i = first; i < last; ++i, ++q, c += kDepthSlots)
            c[SLOT_DEPTH] += baseQualOk(quals[q]);
        return;
    }
    const char* bases = w.read->bases();
    for (uint32_t i = first; i < last; ++i, ++q, c += kDepthSlots) {
        if (!baseQualOk(quals[q]))
            continue;
        c[SLOT_DEPTH] += 1;
        c[SLOT_A + kBaseSlots[static_cast<uint8_t>(bases[q])]] += 1;
    }
}

void LocusDepthCounter::countSingleReads(const std::vector<Read*>& reads)
{
    Walk w;
    for (Read* r : reads) {
        if (!mapQualOk(r))
            continue;
        startWalk(w, r);
        for (; w.has; w.next())
            countBlock(w, w.b, w.b.rbeg, w.b.rend);
    }
}

// Takes [lo, hi) inside an aligned block of both mates. A position where the letters differ counts
// for neither, even if just one mate passes the mapping quality. An agreed one counts once, for a
// if its quality passes, else for b.
void LocusDepthCounter::countOverlap(Walk& a, Walk& b, uint32_t lo, uint32_t hi)
{
    const bool passA = a.counts && mapQualOk(a.read);
    const bool passB = b.counts && mapQualOk(b.read);
    if (!passA && !passB)
        return;
    const char* basesA = a.read->bases();
    const char* basesB = b.read->bases();
    const uint8_t* qualsA = a.read->quals();
    const uint8_t* qualsB = b.read->quals();
    uint32_t qa = a.b.qbeg + (lo - a.b.rbeg);
    uint32_t qb = b.b.qbeg + (lo - b.b.rbeg);
    const uint32_t lenA = static_cast<uint32_t>(std::max(a.read->len, 0));
    const uint32_t lenB = static_cast<uint32_t>(std::max(b.read->len, 0));
    for (uint32_t i = lo; i < hi && qa < lenA && qb < lenB; ++i, ++qa, ++qb) {
        if (basesA[qa] != basesB[qb])
            continue;
        int32_t* c;
        if (passA && baseQualOk(qualsA[qa]))
            c = a.counts;
        else if (passB && baseQualOk(qualsB[qb]))
            c = b.counts;
        else
            continue;
        c += static_cast<size_t>(i - start_) * kDepthSlots;
        c[SLOT_DEPTH] += 1;
        c[SLOT_A + kBaseSlots[static_cast<uint8_t>(basesA[qa])]] += 1;
    }
}

void LocusDepthCounter::countMatePairs(const std::vector<std::pair<Read*, Read*>>& pairs)
{
    Walk a, b;
    auto whole = [&](Walk& w) {
        countBlock(w, w.b, w.b.rbeg, w.b.rend);
        w.next();
    };
    for (const auto& [first, second] : pairs) {
        startWalk(a, first);
        startWalk(b, second);
        while (a.has || b.has) {
            if (!b.has) {
                for (; a.has; a.next())
                    countBlock(a, a.b, a.b.rbeg, a.b.rend);
                break;
            }
            if (a.has && a.b.kind == BLOCK_DELETION) {
                whole(a);
                continue;
            }
            // The a.has test must come before the comparisons below, since a finished walk still
            // holds its last block.
            if (b.b.kind == BLOCK_DELETION || !a.has) {
                whole(b);
                continue;
            }
            if (a.b.rend <= b.b.rbeg) {
                whole(a);
                continue;
            }
            if (b.b.rend <= a.b.rbeg) {
                whole(b);
                continue;
            }
            const uint32_t lo = std::max(a.b.rbeg, b.b.rbeg);
            const uint32_t hi = std::min(a.b.rend, b.b.rend);
            if (a.b.rbeg < lo)
                countBlock(a, a.b, a.b.rbeg, lo);
            if (b.b.rbeg < lo)
                countBlock(b, b.b, b.b.rbeg, lo);
            if (options_.countType == 1 || first->pos == second->pos)
                countBlock(a, a.b, lo, hi);
            else
                countOverlap(a, b, lo, hi);
            // Both blocks go on from hi, their read offsets moved alike.
            for (Walk* w : {&a, &b}) {
                // qbeg must move before rbeg, from which its step is measured. With a at [100,
                // 150) and b at [120, 170), a counts alone to 120, the overlap ends at 150, a
                // steps to its next block and b goes on as [150, 170) with qbeg 30 higher.
                w->b.qbeg += hi - w->b.rbeg;
                w->b.rbeg = hi;
                if (w->b.rend == hi)
                    w->next();
            }
        }
    }
}
