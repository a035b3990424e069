/*
 * Walks the aligned and deleted stretches of reads inside the engine's window and settles which
 * single base stands for a read pair at each position. walkBlocks clips one read and passes its
 * blocks to a callback. resolvePair uses it to fill a row of cells per mate, lets pickMate choose
 * at each position and reports the winner in ascending order. The cells are kept in the engine's
 * mateCells_, so a callback must not start another resolvePair on the same engine.
 */
#ifndef VARIANT_ALGO_ONCO_TNSNV_TNSNVWALK_H
#define VARIANT_ALGO_ONCO_TNSNV_TNSNVWALK_H

// The read walks of the TNsnv engine that both the coverage phase and the
// candidate screens take.

#include <algorithm>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "readdata/Read.h"

template <class F>
void TNsnv::Engine::walkBlocks(const Read* r, uint32_t kinds, F&& f) const
{
    // Only the part of the adapter-clipped span inside the window is walked: window [100, 200) and
    // span [150, 260) leave [150, 200).
    const ReadSpan span = adapterClippedSpan(*r);
    const uint32_t lo = std::max(winStart, span.from);
    const uint32_t hi = std::min(winEnd, span.to);
    if (lo >= hi)
        return;
    BlockIter it;
    Read::initBlockIter(r, &it, lo, hi, kinds);
    while (Read::nextBlock(r, &it))
        f(it);
}

// The mate whose base counts where both reads of a pair may have one: 0 the
// leading read, 1 the other, -1 neither. A mate base is 0 .. 3 or kNoBase.
inline int pickMate(uint8_t b0, uint8_t q0, bool del0, uint8_t b1, uint8_t q1, bool del1, int ref, bool retain)
{
    const bool has0 = b0 != TNsnv::Engine::kNoBase, has1 = b1 != TNsnv::Engine::kNoBase;
    if (has0 && has1) {
        // Agreeing mates count once, with the higher quality; a tie goes to the leading read.
        if (b0 == b1)
            return q0 >= q1 ? 0 : 1;
        if (!retain)
            return -1;
        // With retain the non-reference base wins a disagreement. If neither base is the
        // reference, the second read wins.
        return b1 == ref ? 0 : 1;
    }
    if (has0)
        return del1 ? -1 : 0;
    if (has1) {
        if (!del0)
            return 1;
        // A base of the second read opposite a deletion in the leading one survives only with
        // retain and only if it is non-reference. The leading read's base never survives a
        // deletion in its mate.
        return retain && b1 != ref ? 1 : -1;
    }
    return -1;
}

template <class F>
void TNsnv::Engine::resolvePair(Read* lead, Read* second, bool retain, bool touch, F&& f)
{
    const uint32_t lo = std::max(winStart, std::min(lead->pos, second->pos));
    const uint32_t hi = std::min(winEnd, std::max(lead->end, second->end));
    if (lo >= hi)
        return;
    Read* mates[2] = {lead, second};
    for (int m = 0; m < 2; ++m) {
        std::vector<MateCell>& cells = mateCells_[m];
        // Every cell is reset, so positions this mate does not cover read as no base instead of
        // showing an earlier pair.
        cells.assign(hi - lo, MateCell{TNsnv::Engine::kNoBase, 0, 0});
        Read* r = mates[m];
        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        walkBlocks(r, BLOCK_ALIGNED | BLOCK_DELETION, [&](const BlockIter& it) {
            for (uint32_t p = it.rbeg; p < it.rend; ++p) {
                MateCell& c = cells[p - lo];
                if (it.kind == BLOCK_DELETION) {
                    c.del = 1;
                } else {
                    const uint32_t q = it.qbeg + (p - it.rbeg);
                    const uint8_t b = q < static_cast<uint32_t>(r->len)
                                          ? baseIndexTable[static_cast<uint8_t>(bases[q])]
                                          : TNsnv::Engine::kNoBase;
                    // A letter other than the four bases leaves the cell empty and does not mark
                    // the locus as touched.
                    if (b > 3)
                        continue;
                    c.base = b;
                    c.qual = quals[q];
                }
                // The mark is set for each mate's cell, even where pickMate later drops both.
                if (touch)
                    loci[p - winStart].flags |= LOCUS_TOUCHED;
            }
        });
    }
    for (uint32_t p = lo; p < hi; ++p) {
        const MateCell& c0 = mateCells_[0][p - lo];
        const MateCell& c1 = mateCells_[1][p - lo];
        const int ref = baseIndexTable[static_cast<uint8_t>(refAt(p))];
        const int pick = pickMate(c0.base, c0.qual, c0.del, c1.base, c1.qual, c1.del, ref, retain);
        if (pick == 0)
            f(p, lead, c0.base, c0.qual);
        else if (pick == 1)
            f(p, second, c1.base, c1.qual);
    }
}

#endif
