#ifndef VARIANT_ALGO_DEMO_LOCUSCOLLECTOR_H
#define VARIANT_ALGO_DEMO_LOCUSCOLLECTOR_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/demo/ScoreFile.h"
#include "readdata/merge_sorted_vcfs.h"

class Read;
class VcfChunkSorter;

// The first pass of duplicate marking: writes the score file, one line per
// read whose mate lies far away. Each engine buffers its lines in a chunk
// sorter that spills sorted runs to temporary files; finish merges all runs
// into the sorted, indexed output. Dedup embeds one for its score_info mode.
class LocusCollector : public Algo {
public:
    class Engine;
    class Result;

    LocusCollector(AlgoContext& ctx, int argc, char** argv);
    ~LocusCollector() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    void destroyEngine(Algo::Engine* engine) override;

    int32_t readahead() const { return readahead_; }
    int32_t readbehind() const { return readbehind_; }
    const ScoreWriterParams& params() const { return params_; }
    int32_t fixmate() const { return fixmate_; }
    uint32_t scoreFlagMask() const { return scoreFlagMask_; }
    const std::string& output() const { return output_; }

private:
    ScoreWriterParams params_;
    int32_t readbehind_ = 0;
    int32_t readahead_ = 0;
    int32_t function_ = 0; // 0 score_info, 1 fixmate
    int32_t fixmate_ = 0;
    uint32_t scoreFlagMask_ = 0;
    std::string output_;
    std::unique_ptr<VCFWriter> writer_; // opened at init, filled at finish
    std::mutex lock_;  // guards chunkFiles_
    VcfRunMap chunkFiles_;
};

class LocusCollector::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, LocusCollector& algo);
    ~Engine() override;

    // Widens the shard by readbehind before and readahead after.
    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;
    // Writes the lines of the reads that start in [start, end).
    void collect(uint32_t start, uint32_t end, const std::vector<Read*>& reads);
    // Writes the last run; the runs then go to the algo.
    void close();
    VcfRunMap& runs();

private:
    LocusCollector& collector() const { return static_cast<LocusCollector&>(*algo_); }

    std::unique_ptr<VcfChunkSorter> sorter_;
    ScoreRecordWriter writer_;
    std::vector<Read*> list_;
};

class LocusCollector::Result : public Algo::Result {};

#endif
