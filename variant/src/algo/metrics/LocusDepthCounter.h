#ifndef VARIANT_ALGO_METRICS_LOCUSDEPTHCOUNTER_H
#define VARIANT_ALGO_METRICS_LOCUSDEPTHCOUNTER_H

// Per read group and reference locus of one window: the depth and the
// counts of each base and of deletions, from single reads and from pairs of
// overlapping mates.

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/Read.h"

struct DepthCountOptions {
    int minMapQual = -1;
    int maxMapQual = INT_MAX;
    int minBaseQual = -1;
    int maxBaseQual = 127;
    // Overlapping mates: 0 each read on its own; 1 the earlier mate alone;
    // other values each position once, where both mates read the same base.
    int countType = 0;
    bool ignoreDelSites = false;
    bool includeDel = false;
    // Off: only depths and deletions are kept, and the bases of single
    // reads are never decoded.
    bool baseCounts = true;
};

// Slots of one locus's counts.
enum DepthSlot : int { SLOT_DEPTH, SLOT_A, SLOT_C, SLOT_G, SLOT_T, SLOT_N, SLOT_D, kDepthSlots };

// The base-count slot of a read letter, from 0 (A) to 5 (D); N for any
// letter that is none of them.
int baseCountSlot(char letter);

class LocusDepthCounter {
public:
    explicit LocusDepthCounter(const DepthCountOptions& options) : options_(options) {}

    // Read groups that no caller tells apart share one slot of counts:
    // slotOf[i] is the slot of read group i (by its index in the merged
    // header). Without a map each read group has a slot of its own.
    void mapReadGroups(std::vector<int32_t> slotOf) { slotOf_ = std::move(slotOf); }
    // Starts the window [start, end) with every count of the slots at zero;
    // the buffers are kept from window to window.
    void reset(uint32_t start, uint32_t end, size_t slots);
    // Reads of any read group in the merged header (by its index) that has
    // a slot; others are left out.
    void countSingleReads(const std::vector<Read*>& reads);
    // Pairs of overlapping mates, the earlier first.
    void countMatePairs(const std::vector<std::pair<Read*, Read*>>& pairs);

    // The kDepthSlots counts of a slot at pos (in the window).
    const int32_t* at(size_t slot, uint32_t pos) const
    {
        return &counts_[slot][static_cast<size_t>(pos - start_) * kDepthSlots];
    }
    size_t slots() const { return slots_; }

private:
    struct Block {
        uint32_t rbeg, rend, qbeg, kind;
    };
    struct Walk {
        Read* read;
        int32_t* counts; // of its read group, null when it has none
        BlockIter it;
        Block b;
        bool has;
        bool next();
    };

    bool mapQualOk(const Read* r) const
    {
        return r->mapq >= options_.minMapQual && r->mapq <= options_.maxMapQual;
    }
    bool baseQualOk(uint8_t q) const
    {
        return q >= options_.minBaseQual && q <= options_.maxBaseQual;
    }
    int32_t* countsOf(const Read* r);
    // The block walk of a read over the window, its short-fragment part cut.
    void startWalk(Walk& w, Read* r);
    // Counts [first, last) of a block.
    void countBlock(Walk& w, const Block& b, uint32_t first, uint32_t last);
    void countOverlap(Walk& a, Walk& b, uint32_t lo, uint32_t hi);

    DepthCountOptions options_;
    uint32_t start_ = 0, end_ = 0;
    size_t slots_ = 0;
    std::vector<int32_t> slotOf_;
    std::vector<std::vector<int32_t>> counts_;
};

#endif
