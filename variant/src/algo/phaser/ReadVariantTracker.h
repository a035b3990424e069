#ifndef VARIANT_ALGO_PHASER_READVARIANTTRACKER_H
#define VARIANT_ALGO_PHASER_READVARIANTTRACKER_H

#include <cstdint>
#include <deque>
#include <vector>

#include "algo/phaser/PhaseBlock.h"

// An input-VCF locus waiting to be cut into a region, with the extent of the
// reads covering it and how many of them reach back to the locus before it.
struct PendingLocus : PhaseLocus {
    int32_t spanStart = 0;
    int32_t spanEnd = 0;
    int32_t linkCount = 0;
};

struct ReadSpan {
    int32_t start = 0;
    int32_t end = 0; // exclusive
};

// Loci, per-position read coverage and read extents collected behind the
// windows of one engine, from getStart() to collectedEnd().
class ReadVariantTracker {
public:
    uint32_t getStart() const { return start; }
    uint32_t collectedEnd() const { return start + static_cast<uint32_t>(coverage.size()); }
    // Drops everything before p.
    void trimTo(uint32_t p);
    // Replaces out by the spans ending after a, up to the first starting at
    // or after b.
    void spansCovering(int32_t a, int32_t b, std::vector<ReadSpan>& out) const;
    void reset();
    void setStart(uint32_t p) { start = p; }

    uint32_t start = 0;
    std::deque<int32_t> coverage;
    std::deque<PhaseLocus> loci;
    std::deque<ReadSpan> readSpans;
};

// Pile-up counts of one position, aligned bases of quality 10 or more.
struct PileupCounts {
    int32_t depth = 0;
    int32_t bases[5] = {}; // A, C, G, T, other
    int32_t mismatches = 0;
    int32_t deletions = 0;
};

// A site where the reads disagree enough to be worth phasing; false when the
// counts make none, or the reference letter is unknown (zero). Any other
// letter outside ACGT gives a zero reference letter and leaves all four
// letters as possible alternatives.
bool pileupCandidate(const PileupCounts& counts, char refLetter, PhaseLocus& out);

// Cuts the next region off the front of the queue: loci linked by at least
// minLink reads, up to maxSize bases or maxVars loci, complete once every
// read of its last locus is collected (collectedEnd) or when final. False
// when no region is ready; the queue is then unchanged.
bool nextRegion(std::deque<PendingLocus>& pending, uint32_t collectedEnd, int32_t maxSize, int32_t maxVars,
                int32_t minLink, bool final, std::vector<PhaseLocus>& loci, int32_t& regionStart,
                int32_t& regionEnd);

#endif
