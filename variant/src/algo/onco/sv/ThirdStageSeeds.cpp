/*
 * Sets the three seeds of each breakpoint record and files it under its upper bound, so that a
 * scan can go from a read position to records.
 */
#include "algo/onco/sv/ThirdStageSeeds.h"

#include <algorithm>

#include "algo/onco/sv/PackedSequence.h"
#include "base/Assert.h"

int thirdStageSeedLength(int seedBase, int minMatchLen)
{
    // Clearing the low two bits rounds down: base 11 with minMatchLen 30 gives 22, then 20.
    const int k = std::min(2 * seedBase, minMatchLen) & ~3;
    // Shorter seeds would match almost anywhere.
    return std::clamp(k, 4, 32);
}

void setSeeds(BreakpointRecord& r, int k)
{
    const int length = recordLength(r);
    VASSERT(k >= 1 && k <= BASE_PER_DATA && k <= length);
    r.flankKey1 = packedBases(r.seq, 0, k);
    // With 30 clipped bases and k = 20 the seed covers bases 20 to 39, ten either side of the
    // junction.
    r.seedOffset = static_cast<int16_t>(int(r.clippedLen) - k / 2);
    r.seedKey = r.seedOffset > 0 ? packedBases(r.seq, size_t(r.seedOffset), k) : r.flankKey1;
    r.flankKey2 = packedBases(r.seq, size_t(length - k), k);
}

void indexSeedRecord(BreakpointRecord& r, uint32_t ordinal, std::array<uint32_t, 2>& lastBound,
                     std::vector<BreakpointRecord*>& selected, UpboundIndex& index)
{
    const uint32_t u = recordUpperBound(r);
    const int s = sideIndex(r.side);
    VASSERT_TEXT(u >= lastBound[s], "Upbound>=LastUp[Dir]");
    UpboundIndex::Slots& slots = index.sides[s].at(ordinal);
    // Bounds never fall, so an equal one extends the newest slot.
    if (u > lastBound[s] || slots.empty()) {
        slots[u] = {static_cast<uint32_t>(selected.size()), 1};
        lastBound[s] = u;
    } else {
        ++slots[u].count;
    }
    selected.push_back(&r);
}

std::vector<uint32_t> chunkStarts(uint32_t start, uint32_t end, uint32_t size)
{
    std::vector<uint32_t> starts;
    // 64 bits keep the last step from wrapping.
    for (uint64_t s = start; s < end; s += size)
        starts.push_back(static_cast<uint32_t>(s));
    return starts;
}
