#ifndef VARIANT_ALGO_METRICS_COVERAGEMETRICS_H
#define VARIANT_ALGO_METRICS_COVERAGEMETRICS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/CoverageStats.h"
#include "algo/metrics/LocusDepthCounter.h"

class OutputFile;
class Read;
class RefSeqTable;

// Read depth at every reference locus of the run's regions, split by
// read-group attributes (the partitions). Engines write per-locus lines to
// per-shard files and gather depth histograms; merge appends the files to
// the output in shard order and adds the statistics up region by region;
// finish writes the summary files of every partition and, with a gene
// table, the gene summaries.
class CoverageMetrics : public Algo {
public:
    class Engine;
    class Result;

    // One partition: its groups in group order, and the group of every
    // counting slot.
    struct Partition {
        uint32_t mask = 0;
        std::string title;
        std::vector<GroupKey> groups;
        std::vector<std::string> texts;
        std::vector<int32_t> groupOfSlot;
    };

    // Suffixes of the files of a partition.
    static constexpr const char* kIntervalSummary = "interval_summary";
    static constexpr const char* kSampleSummary = "summary";
    static constexpr const char* kStatistics = "statistics";
    static constexpr const char* kCumulativeCounts = "cumulative_coverage_counts";
    static constexpr const char* kCumulativeProportions = "cumulative_coverage_proportions";
    static constexpr const char* kIntervalStatistics = "interval_statistics";
    static constexpr const char* kGeneSummary = "gene_summary";

    CoverageMetrics(AlgoContext& ctx, int argc, char** argv);
    ~CoverageMetrics() override;

    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // What the engines read during the walk.
    const DepthCountOptions& countOptions() const { return count_; }
    uint32_t readFlagMask() const { return readFlagMask_; }
    bool includeRefN() const { return includeRefN_; }
    bool printBaseCounts() const { return printBaseCounts_; }
    bool omitBaseOutput() const { return omitBaseOutput_; }
    bool omitLocusStat() const { return omitLocusStat_; }
    const std::vector<Partition>& partitions() const { return partitions_; }
    const HistogramLayout& layout() const { return layout_; }
    const std::string& outputPath() const { return outputPath_; }
    // Read groups in the same group of every partition are counted in one
    // slot: the slot of each read group of the merged header, by its index.
    const std::vector<int32_t>& slotOf() const { return slotOf_; }
    size_t slotCount() const { return slotCount_; }

    // The group's sample value, then "_<short name>_<value>" for each other
    // kind of its mask ("null" for a missing tag).
    std::string formatGroupKey(const GroupKey& key) const;
    // "<output>.<partition title>_<suffix>".
    std::string partitionFileName(uint32_t mask, const char* suffix) const;

    // An output text file of the algo, written under a temporary name and
    // renamed into place by close.
    class TextFile {
    public:
        // Throws InvalidArgument "<algo>: cannot open file <path>, <error>".
        TextFile(const std::string& path, const std::string& algo);
        ~TextFile();
        FILE* file() const { return file_; }
        const std::string& path() const { return path_; }
        // Write errors first, then the close; RuntimeError "Failed to close
        // file <path>: <error>".
        void close();

    private:
        std::string path_;
        std::unique_ptr<OutputFile> output_;
        FILE* file_ = nullptr;
    };

private:
    struct RegionCopy {
        bool present = false;
        bool hasContig = false;
        std::string contig;
        uint32_t start = 0, end = 0;
    };

    void parsePartition(const char* value);
    void buildNameTables();
    void buildPartitions();
    void declareOutputs();
    void writeTitle();
    const Partition& partition(uint32_t mask) const;

    // The summary writers.
    void writeIntervalSummary(const RegionCopy& region, const CoverageStats& stats);
    void writeSampleSummary();
    void writeStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void creditGenes(const RegionCopy& region, const CoverageStats& stats);
    void writeGeneSummary();
    // "\t<first>\ttotal_coverage\taverage_coverage" and the group columns.
    void writeGroupHeader(FILE* f, const char* first, const Partition& p) const;
    // Sum, mean over denominator, the three quantiles and the thresholds.
    void writeGroupCells(FILE* f, const GroupStats& g, int64_t denominator) const;
    void writeThresholds(FILE* f, const DepthHistogram& h) const;

    // Options.
    DepthCountOptions count_;
    uint32_t readFlagMask_ = 0x320704;
    bool includeRefN_ = false;
    bool printBaseCounts_ = false;
    bool omitBaseOutput_ = false;
    bool omitLocusStat_ = false;
    bool omitIntervalStat_ = false;
    bool omitSampleStat_ = false;
    bool perTranscript_ = false;
    std::vector<int32_t> thresholds_;
    std::set<uint32_t> masks_;
    HistogramLayout layout_;

    // Name tables by kind (value -> index and back) and the rows of the
    // read groups in header order.
    std::map<std::string, int32_t> names_[kPartitionKinds];
    std::vector<std::string> values_[kPartitionKinds];
    std::vector<ReadGroupRow> rows_;
    std::vector<Partition> partitions_;
    std::vector<int32_t> slotOf_;
    size_t slotCount_ = 0;

    std::string outputPath_;
    std::unique_ptr<TextFile> output_;

    CoverageStats total_;
    CoverageStats region_;
    RegionCopy current_;
    std::map<uint32_t, std::unique_ptr<TextFile>> intervalFiles_;
    std::map<uint32_t, std::vector<DepthHistogram>> intervalHistograms_;

    std::unique_ptr<RefSeqTable> genes_;
    std::vector<std::string> geneNames_; // "UNKNOWN", then the table's genes
    std::vector<CoverageStats> geneStats_;
};

// A shard's per-locus file (empty when the per-locus output is omitted) and
// statistics. A result destroyed before its merge removes the file.
class CoverageMetrics::Result : public Algo::Result {
public:
    Result(std::string path, CoverageStats stats) : tempPath(std::move(path)), stats(std::move(stats))
    {
    }
    ~Result() override;
    size_t size() const override { return sizeof(*this) + coverageStatsBytes(stats); }
    std::string tempPath;
    CoverageStats stats;
};

// One walker's engine: the depths of each window of its shards.
class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, CoverageMetrics& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

private:
    CoverageMetrics& cov() const { return static_cast<CoverageMetrics&>(*algo_); }
    void countLocus(uint32_t pos);
    void addZeroDepths();
    // The per-locus line of pos (total: its depth) into the buffer.
    void writeLine(uint32_t pos, int64_t total);
    // The most bytes a per-locus line takes after the contig prefix.
    size_t lineBoundAfterPrefix() const;
    void flushLines();
    void closeFile();

    std::string tempPath_;
    FILE* file_ = nullptr;
    LocusDepthCounter counter_;
    std::vector<Read*> reads_;
    std::vector<std::pair<Read*, Read*>> pairs_;
    std::string ref_;
    CoverageStats stats_;
    // Per partition: its entries in stats_ (null until the first counted
    // locus of the shard), the group counts of the locus and its group
    // depths.
    std::vector<std::vector<GroupStats>*> groupStats_;
    std::vector<std::vector<DepthHistogram>*> locusHistograms_;
    std::vector<std::vector<int32_t>> groupCounts_;
    std::vector<int64_t> depths_;
    // Per-locus lines waiting for the file: the first linesUsed_ bytes.
    std::vector<char> lines_;
    size_t linesUsed_ = 0;
    std::string linePrefix_; // "<contig>:"
    size_t lineBound_ = 0;   // room a line may take
};

#endif
