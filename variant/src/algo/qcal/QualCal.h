#ifndef VARIANT_ALGO_QCAL_QUALCAL_H
#define VARIANT_ALGO_QCAL_QUALCAL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/qcal/QualCalCollector.h"
#include "readdata/VCFCache.h"

class IOHandle;
class OutputFile;
class Read;
class ReadQualCal;

// Base-quality recalibration: measures, per read group, how far reported
// base qualities are off by quality, context and cycle, away from known
// variant sites, and writes the recalibration table. Three modes: counting
// a traversal (a partial table in sharded traversal), merging partial
// tables (--merge), and turning tables into plot data (--plot).
class QualCal : public Algo {
public:
    class Engine;
    static constexpr uint32_t kDefaultReadFlagMask = 0x3e0704;
    // Unmapped, QC-failed and marked reads are never counted.
    static constexpr uint32_t kFixedReadFlagBits = 0x3e0204;

    QualCal(AlgoContext& ctx, int argc, char** argv);
    ~QualCal() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // Counts reads [first, last) of one window into the calling thread's
    // own copy of the collector; returns 1.
    int processChunk(uint32_t base, uint32_t windowEnd, int64_t baseOffset, const char* ref,
                     int64_t refLength, const int32_t* intervals, int intervalCount,
                     Read* const* first, Read* const* last, int maxBlocks, uint32_t contigLength,
                     const std::vector<int32_t>& rgMap);
    void writePlot();

    const QualCalCollector& collector() const { return collector_; }

    int32_t chunkSize = 1000;
    uint32_t readFlagMask = kDefaultReadFlagMask;

private:
    QualCalCollector collector_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    std::vector<std::unique_ptr<QualCalCollector>> threadCollectors_;
    std::mutex mutex_;
    int64_t instance_;
    std::atomic<int64_t> readsWithoutQualities_{0};
    std::vector<std::string> knownSitePaths_;
    std::string output_;
    std::unique_ptr<OutputFile> table_; // made at init, written at finish
    std::vector<std::pair<std::string, std::string>> plotInputs_; // {path, label}
};

// Adds the rows of one table to the plot file under its label.
void writePlotRows(ReadQualCal& table, IOHandle* out, const char* label);

#endif
