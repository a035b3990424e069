#ifndef VARIANT_ALGO_ASSEMBLER_READFEATUREWALK_H
#define VARIANT_ALGO_ASSEMBLER_READFEATUREWALK_H

// The walk of one read clip along its alignment that feature collection and
// scaffold building share: it yields, per reference position, the sequence
// the read shows there. A base counts when its quality is above the floor;
// inserted bases are placed at the position of the aligned base after them,
// together with that base (taken whatever its quality).

#include <algorithm>
#include <string>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace featurewalk {

// What a deletion does when no base of the read is pending before it.
enum class Deletions {
    Always,         // every deleted position shows the empty allele
    AfterShownBase, // only when a pending feature precedes it (phasing)
};

// The quality of read offset x, capped where the clip overlaps its mate.
inline int baseQual(const ReadClip& clip, const uint8_t* quals, int32_t x)
{
    return clip.mate ? ReadClip::getQual(clip, x) : quals[x];
}

// One pending feature. Inserted bases stay open until the base they precede
// arrives (or a deletion takes that base's place); an open feature is never
// taken, so a read never shows inserted bases in place of a base it does
// not cover.
struct Pending {
    bool active = false;
    bool open = false;
    Locus pos = 0;
    std::string text; // reused across reads

    template <class Take>
    void take(Take& onTake)
    {
        if (active && !open)
            onTake(pos, static_cast<const std::string&>(text));
        active = false;
    }
    void start(Locus p, bool isOpen)
    {
        active = true;
        open = isOpen;
        pos = p;
        text.clear();
    }
};

// Walks clip over [max(hapStart, rstart), min(rstop, hapEnd)) with the
// block kinds asked for. onTake(pos, text) receives each feature the read
// shows; onSoftClip(iterator) each soft-clip block anchored in the window.
template <class Take, class SoftClip>
void walk(const ReadClip& clip, Locus hapStart, Locus hapEnd, int minBaseQual, uint32_t kinds, Deletions deletions,
          Pending& p, Take&& onTake, SoftClip&& onSoftClip)
{
    Read* read = clip.read;
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    p.active = false;
    BlockIter it;
    Read::initBlockIter(read, &it, std::max(hapStart, clip.rstart), std::min(clip.rstop, hapEnd), kinds);
    bool more = true;
    while (more && Read::nextBlock(read, &it)) {
        switch (it.kind) {
        case BLOCK_ALIGNED:
            for (uint32_t k = it.rbeg, q = it.qbeg; k < it.rend && k < hapEnd; ++k, ++q) {
                if (p.active && p.pos == k) {
                    p.text += bases[q];
                    p.open = false;
                    continue;
                }
                p.take(onTake);
                if (baseQual(clip, quals, static_cast<int32_t>(q)) > minBaseQual) {
                    p.start(k, false);
                    p.text += bases[q];
                }
            }
            break;
        case BLOCK_INSERTION: {
            const Locus r = it.rbeg;
            if (r >= hapEnd) {
                more = false;
                break;
            }
            if (!(p.active && p.pos == r)) {
                p.take(onTake);
                p.start(r, true);
            }
            p.text.append(bases + it.qbeg, it.qend - it.qbeg);
            break;
        }
        case BLOCK_DELETION:
            for (Locus k = it.rbeg; k < it.rend && k < hapEnd; ++k) {
                if (p.active && p.pos == k) {
                    p.open = false; // inserted bases in place of the deleted one
                    continue;
                }
                if (deletions == Deletions::AfterShownBase && !p.active)
                    continue;
                p.take(onTake);
                p.start(k, false);
            }
            break;
        case BLOCK_SOFTCLIP:
            if (it.rbeg >= hapEnd)
                more = false;
            else if (it.rbeg >= hapStart)
                onSoftClip(static_cast<const BlockIter&>(it));
            break;
        default:
            break;
        }
    }
    p.take(onTake);
}

} // namespace featurewalk

#endif
