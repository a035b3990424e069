#ifndef VARIANT_ALGO_METRICS_COVERAGESTATS_H
#define VARIANT_ALGO_METRICS_COVERAGESTATS_H

// The depth statistics of the coverage metrics: partitions of the read
// groups, the shared bin layout of the depth histograms, and the per-group
// statistics of a shard, a region, a gene or the whole run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Partition kinds in kind order; a partition is the OR of its kinds' bits.
enum PartitionKind : uint32_t {
    PARTITION_SAMPLE = 1,
    PARTITION_READGROUP = 2,
    PARTITION_LIBRARY = 4,
    PARTITION_PLATFORM = 8,
    PARTITION_CENTER = 16,
};
constexpr int kPartitionKinds = 5;
// "sample", "readgroup", "library", "platform", "center".
extern const char* const kPartitionKindNames[kPartitionKinds];
// "sm", "rg", "lb", "pl", "cn".
extern const char* const kPartitionShortNames[kPartitionKinds];

// Per read group, the index of its SM, ID, LB, PL and CN value in that
// kind's name table; -1 for a missing tag.
using ReadGroupRow = std::array<int32_t, kPartitionKinds>;

// One group of a partition: the read groups whose rows agree on every kind
// of the mask. row is the first read group, in header order, of the group.
struct GroupKey {
    ReadGroupRow row;
    uint32_t mask;
};
// Kind by kind in kind order, as signed indices (a missing tag first).
int compareGroupKeys(const GroupKey& a, const GroupKey& b);

// The kind names of the mask joined with "_" (mask 5: "sample_library").
std::string partitionTitle(uint32_t mask);

// The depth bins every histogram of a run shares: lower bounds, ascending;
// the last bin holds high and everything above.
class HistogramLayout {
public:
    // bins: the bin count asked for (it may shrink: at most one bin per
    // depth step); logScale: bounds spaced on a log10 scale from low.
    void build(int32_t low, int32_t high, int32_t bins, bool logScale);

    int32_t low() const { return low_; }
    int32_t high() const { return high_; }
    size_t binCount() const { return bounds_.size(); }
    // Lower bound of bin k; high for k at or past the end.
    int32_t bound(size_t k) const { return k < bounds_.size() ? bounds_[k] : high_; }
    const std::vector<int32_t>& bounds() const { return bounds_; }
    size_t binOf(int64_t depth) const
    {
        if (depth < 0)
            return 0;
        if (depth >= high_)
            return bounds_.size() - 1;
        if (static_cast<uint64_t>(depth) < lookup_.size())
            return static_cast<size_t>(lookup_[static_cast<size_t>(depth)]);
        return searchBin(depth);
    }

private:
    size_t searchBin(int64_t depth) const;

    int32_t low_ = 0, high_ = 0;
    std::vector<int32_t> bounds_;
    // Bin by depth from 0, up to high or 65536 depths; a search above.
    std::vector<int16_t> lookup_;
};

// Counts of values per bin of a layout; no layout (and no bins) until it is
// first given one.
struct DepthHistogram {
    const HistogramLayout* layout = nullptr;
    std::vector<int64_t> bins;
    int64_t count = 0;

    void init(const HistogramLayout& l)
    {
        layout = &l;
        bins.assign(l.binCount(), 0);
        count = 0;
    }
    void add(int64_t value)
    {
        ++bins[layout->binOf(value)];
        ++count;
    }
    // Adds other's counts; takes its layout when this one has no bins yet.
    void merge(const DepthHistogram& other);

    // The upper edge of the bin holding the q-quantile ("1" without a
    // layout; ">high" for the last bin).
    std::string quantile(double q) const;
    // Percent of the values at or above t (0 without values).
    double percentAbove(int32_t t) const;
    // Entry k: the values in bins k and up.
    std::vector<int64_t> suffixSums() const;
    // Lower bound of the bin where half the values are reached (0 without
    // values).
    int32_t median() const;
};

// One group's per-locus depths and their sum.
struct GroupStats {
    DepthHistogram hist;
    int64_t sum = 0;
};

// Statistics of some loci. A partition entry exists once a locus was
// counted (or, for genes, from the start); its vectors are indexed by the
// group's place in the partition's group order, which is fixed for a run,
// so two entries of one mask always line up.
struct CoverageStats {
    int64_t loci = 0;
    int64_t total = 0;
    std::map<uint32_t, std::vector<GroupStats>> groups;
    // Entry j counts per locus the (j+1)-th largest group depth.
    std::map<uint32_t, std::vector<DepthHistogram>> locusHistograms;
};

void mergeCoverageStats(CoverageStats& into, const CoverageStats& from);
// The same without the per-locus histograms.
void mergeGroupStats(CoverageStats& into, const CoverageStats& from);
// Bytes the statistics hold, for the scheduler's memory cap.
size_t coverageStatsBytes(const CoverageStats& stats);

#endif
