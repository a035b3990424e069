#ifndef VARIANT_ALGO_METRICS_WGSMETRICSALGO_H
#define VARIANT_ALGO_METRICS_WGSMETRICSALGO_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/MetricsFile.h"

class Read;
class thread_coop;

struct WgsMetricsOptions {
    int32_t min_map_qual = 20;
    int32_t min_base_qual = 20;
    int32_t coverage_cap = 250;
    bool include_unpaired = false;
    bool base_qual_histogram = false;
    int32_t sample_size = 10000;
};

// Depth thresholds of the PCT_<t>X columns.
constexpr int kWgsThresholds = 14;

// The counts of a shard, or of the run. During the walk the exclusion and
// threshold fields count bases and positions; finalize turns them into
// fractions and fills the statistics.
struct WgsMetricsCounts {
    int64_t territory = 0;
    double mean = 0, sd = 0, median = 0, mad = 0;
    double exc_mapq = 0, exc_dupe = 0, exc_unpaired = 0, exc_baseq = 0, exc_overlap = 0,
           exc_capped = 0, exc_total = 0;
    double at_least[kWgsThresholds] = {};
    double het_sensitivity = 0, het_q = 0;
    std::vector<uint64_t> baseq_histogram;            // by base quality
    std::vector<uint64_t> unfiltered_depth_histogram; // by unfiltered depth
    std::vector<uint64_t> depth_histogram;            // by capped high-quality depth

    // Zeroes the scalars and empties the histograms.
    void clear();
    // Adds a shard's walk counts (territory, exclusions, thresholds and the
    // histograms).
    void add(const WgsMetricsCounts& other);
    // Derives the summary columns; nothing when the territory is 0. The
    // sensitivity sampling runs on the pool when one is given.
    void finalize(int32_t sampleSize, thread_coop* pool = nullptr);
};

// The theoretical sensitivity to heterozygous SNPs of a sample with the
// given depth and base-quality distributions, by sampling sums of base
// qualities from a generator seeded with 51. The result does not depend on
// the pool (may be null) or its size.
double theoreticalHetSensitivity(const std::vector<double>& depth, const std::vector<double>& quality,
                                 int32_t sampleSize, double logOddsThreshold,
                                 thread_coop* pool = nullptr);

// The algo "WgsMetricsAlgo": coverage of the whole reference by usable bases,
// the bases left out by reason, and the depth histogram.
class WgsMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    WgsMetricsAlgo(AlgoContext& ctx, int argc, char** argv);

    // Finalises the run total and writes the table and the histogram.
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const WgsMetricsOptions& options() const { return options_; }
    const WgsMetricsCounts& total() const { return total_; }

private:
    WgsMetricsOptions options_;
    WgsMetricsCounts total_;
    MetricsFile out_;
};

class WgsMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, WgsMetricsAlgo& algo);
    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

private:
    // Adds the passing bases of read inside [start, end) to depth, or, with
    // group set, to the fragment counts (remembering the touched offsets).
    void countQualifiedBases(Read* read, uint32_t start, uint32_t end, bool group);

    const WgsMetricsOptions* options_;
    WgsMetricsCounts counts_;
    // Buffers reused by every window.
    std::string ref_;
    std::vector<Read*> reads_;
    std::vector<Read*> retained_;
    std::vector<uint32_t> unfiltered_;
    std::vector<uint32_t> depth_;
    std::vector<uint32_t> fragment_;
    std::vector<uint32_t> touched_;
};

class WgsMetricsAlgo::Result : public Algo::Result {
public:
    explicit Result(const WgsMetricsCounts& c) : counts(c) {}
    // The histograms grow with the deepest locus.
    size_t size() const override
    {
        return sizeof(*this) + sizeof(uint64_t) * (counts.baseq_histogram.capacity() +
                                                   counts.unfiltered_depth_histogram.capacity() +
                                                   counts.depth_histogram.capacity());
    }
    WgsMetricsCounts counts;
};

#endif
