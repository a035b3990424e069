#ifndef VARIANT_ALGO_ONCO_SV_THIRDSTAGESEEDS_H
#define VARIANT_ALGO_ONCO_SV_THIRDSTAGESEEDS_H

// Seeds of the breakpoint records the read-pair scan looks at, and the
// index that finds them from a read position: per clip side and contig
// ordinal, one slot per distinct upper bound (the last read start that can
// still support the record) pointing into a single list of selected
// records.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakpointRecord.h"

// k for a seed base and minimum match length: min(2 * base, minMatchLen)
// down to a multiple of 4, between 4 and 32.
int thirdStageSeedLength(int seedBase, int minMatchLen);

// The prefix seed (flankKey1, bases [0, k)), the junction seed (seedKey,
// k bases from seedOffset = clippedLen - k / 2, or the prefix seed when that
// offset is not positive) and the end seed (flankKey2, the last k bases).
// The record holds at least k bases.
void setSeeds(BreakpointRecord& record, int k);

// Last read start that can support the record: 499 past a left clip, 19
// past a right clip.
inline uint32_t recordUpperBound(const BreakpointRecord& r)
{
    return r.pos + (r.side == 'L' ? 499u : 19u);
}

inline int sideIndex(char side)
{
    return side == 'L' ? 0 : 1;
}

// The records of one side with one upper bound: `count` of them from list
// index `first` on, records of the other side skipped.
struct UpboundSlot {
    uint32_t first = 0;
    uint32_t count = 0;
};

struct UpboundIndex {
    typedef std::map<uint32_t, UpboundSlot> Slots;
    // [side][contig ordinal]
    std::array<std::vector<Slots>, 2> sides;

    explicit UpboundIndex(size_t contigs = 0)
    {
        for (auto& s : sides)
            s.resize(contigs);
    }
};

// Calls fn(index, record) for the members of a slot.
template <class Fn>
void forEachSlotMember(const UpboundSlot& slot, int side, const std::vector<BreakpointRecord*>& selected, Fn fn)
{
    const char want = side == 0 ? 'L' : 'R';
    uint32_t seen = 0;
    for (size_t i = slot.first; i < selected.size() && seen < slot.count; ++i) {
        if (selected[i]->side != want)
            continue;
        ++seen;
        fn(static_cast<uint32_t>(i), *selected[i]);
    }
}

// Selects, contig by contig in name order (contigs without an ordinal
// skipped), the records with at least minSupport reads and k bases, seeds
// them and indexes them. Records must come in position order per contig.
template <class RecordsByContig>
void selectSeedRecords(RecordsByContig& byContig, const std::map<std::string, int>& ordinals, int k,
                       int64_t minSupport, std::vector<BreakpointRecord*>& selected, UpboundIndex& index);

// The support a record needs to be seeded: 5 when more than 1,000,000
// records have more than 3 reads, else 2.
template <class RecordsByContig>
int64_t thirdStageMinSupport(const RecordsByContig& byContig)
{
    uint64_t n = 0;
    for (const auto& entry : byContig)
        for (const auto& r : entry.second)
            n += r.supportReads > 3;
    return n > 1000000 ? 5 : 2;
}

// Adds one record (list index = selected.size()) with bound checks.
void indexSeedRecord(BreakpointRecord& record, uint32_t ordinal, std::array<uint32_t, 2>& lastBound,
                     std::vector<BreakpointRecord*>& selected, UpboundIndex& index);

template <class RecordsByContig>
void selectSeedRecords(RecordsByContig& byContig, const std::map<std::string, int>& ordinals, int k,
                       int64_t minSupport, std::vector<BreakpointRecord*>& selected, UpboundIndex& index)
{
    for (auto& [name, records] : byContig) {
        auto found = ordinals.find(name);
        if (found == ordinals.end())
            continue;
        std::array<uint32_t, 2> lastBound = {0, 0};
        for (BreakpointRecord& r : records) {
            if (int64_t(r.supportReads) < minSupport || recordLength(r) < k)
                continue;
            setSeeds(r, k);
            indexSeedRecord(r, static_cast<uint32_t>(found->second), lastBound, selected, index);
        }
    }
}

// Chunk starts of a contig range [start, end): start, start + size, ...
std::vector<uint32_t> chunkStarts(uint32_t start, uint32_t end, uint32_t size);

#endif
