#ifndef VARIANT_ALGO_METRICS_SEQUENCEARTIFACTMETRICSALGO_H
#define VARIANT_ALGO_METRICS_SEQUENCEARTIFACTMETRICSALGO_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/LibraryArtifacts.h"

class OutputFile;
class VCFCache;

struct ArtifactOptions {
    std::string dbsnp;
    int min_base_qual = 20;
    int min_map_qual = 30;
    int min_insert_size = 60;
    int max_insert_size = 600;
    bool include_unpaired = false;
    bool include_duplicates = false;
    bool include_non_pf_reads = false;
    bool tandem_reads = false;
    int context_size = 1;
};

// Nonzero counts of a library's table, as indexes and values; an index may
// repeat.
struct SparseArtifactCounts {
    std::vector<uint32_t> index;
    std::vector<uint64_t> count;

    size_t bytes() const
    {
        return index.capacity() * sizeof(uint32_t) + count.capacity() * sizeof(uint64_t);
    }
};

// One engine's counts of one library for the shard in hand, in the layout of
// LibraryArtifacts. Counters are 32-bit: a base adds 1 to one counter, so
// none can wrap before `limit` bases; at that many the counters are moved
// into the sparse list and start again from zero.
class ArtifactShardCounts {
public:
    explicit ArtifactShardCounts(size_t size, uint64_t limit = UINT32_MAX)
        : counts_(size, 0), limit_(limit)
    {
    }

    void add(size_t index)
    {
        if (counted_ == limit_)
            spill();
        ++counts_[index];
        ++counted_;
    }
    // Everything counted since the last take, as a sparse list; the
    // counters are all zero after it.
    SparseArtifactCounts take();

private:
    void spill();

    std::vector<uint32_t> counts_;
    uint64_t limit_;
    uint64_t counted_ = 0;
    SparseArtifactCounts spilled_;
};

// The algo "SequenceArtifactMetricsAlgo": single-base substitution errors of
// each library by reference context, in the pre-adapter (fragment
// orientation) and bait-bias (reference strand) views, written as six
// tables named by the output prefix.
class SequenceArtifactMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    SequenceArtifactMetricsAlgo(AlgoContext& ctx, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;

    // Derives rates and qualities and writes the six tables.
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const ArtifactOptions& options() const { return options_; }
    const std::vector<std::string>& libraryNames() const { return libraryNames_; }
    const std::string& sampleAlias() const { return sampleAlias_; }
    const LibraryArtifacts& library(size_t i) const { return libraries_[i]; }

private:
    void parseOptions(int argc, char** argv);
    void openOutputs(const std::string& header);
    // Closes every output; commits them all when every close succeeded.
    void closeOutputs();

    std::string outputPath_;
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    // Closed before their outputs go, which removes uncommitted ones.
    std::unique_ptr<OutputFile> outputs_[kArtifactTables];
    std::unique_ptr<FILE, FileCloser> files_[kArtifactTables];
    ArtifactOptions options_;
    std::unique_ptr<VCFCache> knownSites_;
    std::vector<LibraryArtifacts> libraries_;
    std::string sampleAlias_;
    std::vector<std::string> libraryNames_;
    // Library index by the read group's index in the merged header.
    std::vector<int32_t> libraryOfGroup_;
    // A, C, G, T to 0-3; every other byte -1.
    int8_t baseCode_[256];
};

#endif
