#ifndef VARIANT_ALGO_DEMO_DEDUP_H
#define VARIANT_ALGO_DEMO_DEDUP_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/demo/DedupMateFix.h"
#include "algo/demo/DupMetrics.h"
#include "algo/demo/DuplicateSet.h"
#include "algo/demo/LocusCollector.h"
#include "algo/demo/LocusStat.h"
#include "algo/demo/MateInfo.h"
#include "algo/ReadWriterAlgo.h"

class IOHandle;
class OutputFile;
class ReadFilter;
class StringMdbSet;
class VCFCache;

// The second pass of duplicate marking: reads the input with the score
// files of LocusCollector and writes the reads again with duplicates flagged
// 0x400 (or left out), plus the duplication metrics. Options choose the
// other jobs of the same walk: mate fixing only, writing the score file
// itself, writing the names of the duplicates instead of reads, marking the
// reads named in lists, and adding up the partial metrics of sharded runs.
// Reads are written through an inner ReadWriterAlgo; the score file through
// an inner LocusCollector.
class Dedup : public Algo {
public:
    class Engine;
    class Result;

    enum Function : int {
        FUN_SCORE_INFO = 0,
        FUN_DEDUP = 1,
        FUN_FIXMATE = 2,
        FUN_NAME_LIST = 3,
    };

    Dedup(AlgoContext& ctx, int argc, char** argv);
    ~Dedup() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    void destroyEngine(Algo::Engine* engine) override;
    // Unmapped reads are written too, except by the score collector.
    bool ignoreNoCoor() const override;
    // Adds the partial metrics files up (a --merge run).
    virtual void mergeMetricsFiles(int count, char** paths);

    int function() const { return function_; }
    bool namesMode() const { return namesMode_; }
    const DedupParams& params() const { return params_; }
    bool rmdup() const { return rmdup_ != 0; }
    int fixmate() const { return fixmate_; }
    bool fixisize() const { return fixisize_ != 0; }
    int32_t opticalDistance() const { return opticalDistance_; }
    uint32_t flagMask() const { return flagMask_; }
    const std::string& metricsPath() const { return metricsPath_; }
    const std::string& namesPath() const { return namesPath_; }
    const std::vector<std::string>& writerArgs() const { return writerArgs_; }
    const std::vector<std::string>& collectorArgs() const { return collectorArgs_; }
    const std::vector<std::string>& libraries() const { return totals_.libraries; }
    const std::vector<int32_t>& rgToLibrary() const { return rgToLibrary_; }
    const DupMetricsTotals& totals() const { return totals_; }
    ReadWriterAlgo* writerAlgo() const { return writer_.get(); }
    LocusCollector* collector() const { return collector_.get(); }
    const std::vector<std::unique_ptr<VCFCache>>& scoreFiles() const { return scoreFiles_; }
    const std::vector<std::string>& scorePaths() const { return scorePaths_; }
    const std::vector<ReadFilter*>& nameFilters() const { return nameFilters_; }

private:
    void parseOptions(int argc, char** argv);
    void setUpTraversal();
    void buildLibraries();
    void openNamesOutput();
    void mergeNames(const std::string& part);
    void closeNamesOutput();

    DedupParams params_;
    int function_ = FUN_DEDUP;
    bool namesMode_ = false;
    bool mergeRun_ = false;
    int rmdup_ = 0;
    int fixmate_ = 0;
    int fixisize_ = 0;
    int opticalHistogram_ = 0;
    int32_t opticalDistance_ = 100;
    uint32_t flagMask_ = 0x20B04;
    std::string metricsPath_;
    std::string namesPath_;
    std::string commandLine_;
    std::vector<std::string> args_; // the segment as given, for the inner writer's @PG line
    std::vector<std::string> positionals_;
    std::vector<std::string> writerArgs_;
    std::vector<std::string> collectorArgs_;
    std::vector<std::string> scorePaths_;
    std::vector<std::string> nameListPaths_;

    std::unique_ptr<ReadWriterAlgo> writer_;
    std::unique_ptr<LocusCollector> collector_;
    std::vector<std::unique_ptr<VCFCache>> scoreFiles_;
    std::vector<int32_t> rgToLibrary_;
    DupMetricsTotals totals_;

    std::unique_ptr<OutputFile> metricsOutput_;
    std::unique_ptr<OutputFile> namesOutput_;
    std::unique_ptr<IOHandle> namesText_;
    std::unique_ptr<StringMdbSet> namesDb_;
    std::vector<ReadFilter*> nameFilters_; // owned
};

// One walker's worker: per exec window it fetches the reads around the
// window, learns the far mates from the score files, and writes the reads
// of a marking window that lags readahead bases behind.
class Dedup::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, Dedup& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    void exec_no_coor() override;
    Algo::Result* finish() override;

    // The marking window of the exec window [start, end): it lags readahead
    // bases, starts no earlier than the shard and ends with it; its reads
    // are those not taken by an earlier window of the shard.
    MarkingWindow markingWindow(uint32_t start, uint32_t end);
    // Hands the marking window to the function of the algo's mode.
    virtual void processWindow(const MarkingWindow& window);
    void markWindow(const MarkingWindow& window);
    void fixMatesWindow(const MarkingWindow& window);
    void applyNameListWindow(const MarkingWindow& window);
    // Writes one packed record; throws RuntimeError on a failure.
    void writeRecord(const bam1_t* record);

    Algo::Engine* collectorEngine() const { return collector_; }
    const std::vector<LibraryDupCounters>& counters() const { return counters_; }

private:
    Dedup& dedup() const { return static_cast<Dedup&>(*algo_); }
    // True when one of the engine's name filters drops the read.
    bool listed(Read* read);
    LibraryDupCounters& countersOf(const Read& read);
    void openNamesFile();
    void closeNamesFile();

    std::unique_ptr<ReadWriterAlgo::Engine> writer_;
    Algo::Engine* collector_ = nullptr; // destroyed by the collector
    std::vector<LibraryDupCounters> counters_;
    std::vector<LocusStatHistogram> histograms_;
    std::string namesTemp_;
    FILE* namesFile_ = nullptr;
    std::set<std::string> windowNames_;

    std::vector<Read*> reads_;
    DuplicateReadSet duplicates_;
    MateFixMap fixes_;
    MateInfoByVcf mateInfo_;
    ScoreEvents events_;
    DuplicateSetBuilder builder_;
    std::vector<Read*> candidates_; // scratch of mate fixing
    ReadPairs pairs_;
    std::vector<std::unique_ptr<VCFCache>> scoreFiles_;
    std::vector<std::unique_ptr<ReadFilter>> filters_;
    bam1_t* scratch_ = nullptr;
    uint32_t owned_ = 0; // reads starting before this were taken by an earlier window
};

// A shard's part file or score result, its counters and its names file.
class Dedup::Result : public Algo::Result {
public:
    Result(Algo::Result* written, Algo::Result* collected, std::vector<LibraryDupCounters> counters,
           std::vector<LocusStatHistogram> histograms, std::string namesPath)
        : written(written), collected(collected), counters(std::move(counters)),
          histograms(std::move(histograms)), namesPath(std::move(namesPath))
    {
    }

    std::unique_ptr<Algo::Result> written;
    std::unique_ptr<Algo::Result> collected;
    std::vector<LibraryDupCounters> counters;
    std::vector<LocusStatHistogram> histograms;
    std::string namesPath; // empty: no duplicates named in the shard
};

#endif
