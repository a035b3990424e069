#ifndef VARIANT_ALGO_METRICS_GCBIAS_H
#define VARIANT_ALGO_METRICS_GCBIAS_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/MetricsFile.h"
#include "algo/metrics/MultiLevelMetrics.h"

struct ReadGroup;

// One group of output lines: a level, its value and whether duplicates
// are left out.
struct GCBiasLevel {
    std::string level; // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool unique = false;
    std::string value; // "All Reads", or the sample, library or platform unit
};

struct GCBiasOptions {
    int32_t windowSize = 100;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> accumLevels = {"ALL_READS"};
    const std::vector<GCBiasLevel>* levels = nullptr;
};

struct GCBiasBin {
    int32_t gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int32_t meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

struct GCBiasLevelCounts {
    static constexpr int kBins = 101;
    int64_t windows[kBins] = {};
    int64_t readStarts[kBins] = {};
    int64_t bases[kBins] = {};
    int64_t errors[kBins] = {};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;
    bool finalized = false;
    std::vector<GCBiasBin> bins;
    double atDropout = 0;
    double gcDropout = 0;
    double bandCoverage[5] = {};
};

// The level entries of a run, from the accumulation levels and the merged
// header's read groups: ALL_READS first, then SAMPLE, LIBRARY and
// READ_GROUP entries in header order, each followed by its UNIQUE twin when
// duplicates are also left out.
std::vector<GCBiasLevel> gcBiasLevels(const GCBiasOptions& options,
                                      const std::vector<ReadGroup>& readGroups);
// Whether a read of group rg (null: none) counts for the entry.
bool gcBiasLevelMatches(const GCBiasLevel& level, const ReadGroup* rg);

class GCBiasMetric : public ReadMetrics {
public:
    explicit GCBiasMetric(const GCBiasOptions& options);
    // Reads are counted by the engine, a batch at a time.
    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override {}
    void finalize() override;
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return 0; }
    // One set of counts per level entry: thousands with read-group levels.
    size_t bytes() const override { return sizeof(*this) + counts_.capacity() * sizeof(GCBiasLevelCounts); }
    void getSummaryTitles(std::string& out) const;
    void getSummaryOutputs(std::vector<std::string>& out) const;

    std::vector<GCBiasLevelCounts>& counts() { return counts_; }
    const std::vector<GCBiasLevelCounts>& counts() const { return counts_; }

private:
    // Bins, dropouts and band coverages of entry i; true when it has reads.
    bool finalizeLevel(size_t i);
    // The display name, the reads used and the three level fields.
    std::string levelFields(size_t i) const;
    std::string groupFields(size_t i) const;

    const GCBiasOptions* options_;
    std::vector<GCBiasLevelCounts> counts_;
    std::vector<int32_t> written_;
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit GCBiasMetricMetricBuilder(GCBiasOptions options) : options_(std::move(options)) {}
    ReadMetrics* create() const override { return new GCBiasMetric(options_); }
    const GCBiasOptions& options() const { return options_; }

private:
    GCBiasOptions options_;
};

// The algo "GCBias": reads per reference window of each GC percentage
// against the windows there are, per accumulation level; a detail table in
// the output and a summary table in the --summary file.
class GCBias : public ReadMetricsAlgo {
public:
    class Engine;

    GCBias(AlgoContext& ctx, int argc, char** argv);
    void finish() override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

private:
    std::string summaryPath_;
    MetricsFile summary_;
    std::vector<GCBiasLevel> levels_;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(AlgoContext& ctx, GCBias& algo, const GCBiasOptions& options);
    void init() override;
    // Counts the windows that start in [start, end), then the reads.
    void exec(uint32_t start, uint32_t end) override;
    void processReads(std::vector<Read*>& reads, uint32_t lowBound, uint32_t windowEnd,
                      uint32_t maxEnd) override;

private:
    // The reference holds [lo, hi) (cut at the contig end) from here on;
    // what lies before lo is released.
    void reach(uint32_t lo, uint32_t hi);
    // GC of the window starting at s; -1 when it is not used or lies
    // outside what is held.
    int gcAt(uint32_t s);
    int countMismatchesWithInsDel(Read* read);

    const GCBiasOptions* options_;
    // Level entries by read-group index; [-1] (the last) for reads without.
    std::vector<std::vector<size_t>> entriesOfGroup_;
    uint32_t contigLength_ = 0;
    uint32_t refStart_ = 0;
    std::string seq_;          // reference from refStart_
    std::vector<int8_t> gc_;   // GC of the windows from refStart_, as evaluated
    size_t evaluated_ = 0;     // gc_ entries evaluated, from 0 on
    int gcCount_ = 0, nCount_ = 0; // of the window evaluated last
};

#endif
