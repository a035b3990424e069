#ifndef VARIANT_ALGO_DEMO_LOCUSSTAT_H
#define VARIANT_ALGO_DEMO_LOCUSSTAT_H

// Statistics shared by the duplicate-marking pieces.

#include <cstdint>
#include <vector>

#include "readdata/Read.h"

// Settings of duplicate marking that the engines share.
struct DedupParams {
    int32_t pairStartDistThr = 600; // mates this far apart are far
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 1;         // 5' ends with soft clips restored
    int32_t nameTieBreak = 0; // equal scores: the smallest name stays
};

// The reads one marking window owns: those starting in [lower, end) that
// reach past start.
struct MarkingWindow {
    uint32_t lower = 0;
    uint32_t start = 0;
    uint32_t end = 0;

    bool contains(const Read& r) const { return lower <= r.pos && r.pos < end && r.end > start; }
};

// A histogram of values in bins of binsize from min, values above max
// landing in max's bin. With the defaults a value v lands in bin v - 1.
struct LocusStatHistogram {
    std::vector<int64_t> counts;
    double binsize = 1.0;
    double min = 1.0;
    double max = 2147483647.0;
    double maxValue = 1.0;

    void add(double value);
    // Empties the counts for a new shard.
    void reset();
    // Adds another histogram of the same min and binsize bin by bin.
    LocusStatHistogram& operator+=(const LocusStatHistogram& a);
    // Number of values added.
    int64_t total() const;
};

#endif
