#ifndef VARIANT_ALGO_RNASPLITREADSATJUNCTION_H
#define VARIANT_ALGO_RNASPLITREADSATJUNCTION_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/ReadWriterAlgo.h"
#include "algo/SplitAtJunctions.h"
#include "algo/metrics/MetricsFile.h"

// The algo "RNASplitReadsAtJunction": rewrites spliced RNA alignments for
// callers built for DNA. Every read with N ops is replaced by its aligned
// sections, ends that run into a junction seen in another read and disagree
// with the reference are hard clipped, one mapping quality may be replaced by
// another, and the reads go into one sorted BAM or CRAM through the
// ReadWriter machinery. The reads and junctions handled per window are
// counted into two histograms.
class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    class Engine;
    class Result;
    using Histogram = std::map<int32_t, int32_t>;

    RNASplitReadsAtJunction(AlgoContext& ctx, int argc, char** argv);

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    int32_t readbehind() const { return readbehind_; }
    int32_t readahead() const { return readahead_; }
    bool ignoreOverhang() const { return ignoreOverhang_ != 0; }
    int32_t overhangMaxBases() const { return overhangMaxBases_; }
    int32_t overhangMaxMismatches() const { return overhangMaxMismatches_; }
    int32_t reassignFrom() const { return reassignFrom_; }
    int32_t reassignTo() const { return reassignTo_; }
    const Histogram& readsPerStep() const { return readsPerStep_; }
    const Histogram& splicesPerStep() const { return splicesPerStep_; }

private:
    void writeHistogramFile(const Histogram& h, MetricsFile& file);

    int32_t readbehind_ = 600;
    int32_t readahead_ = 300;
    int32_t ignoreOverhang_ = 0;
    int32_t overhangMaxBases_ = 40;
    int32_t overhangMaxMismatches_ = 1;
    int32_t reassignFrom_ = -1;
    int32_t reassignTo_ = -1;
    std::string readsHistPath_;
    std::string splicesHistPath_;
    MetricsFile readsHist_;   // opened at init when asked for
    MetricsFile splicesHist_;
    Histogram readsPerStep_;   // pieces handled in a window -> windows
    Histogram splicesPerStep_; // junctions registered in a window -> windows
};

// Writes the histogram in buckets of a round width, one "start sum" line
// each; nothing for an empty map.
void writeHistogram(const std::map<int32_t, int32_t>& h, FILE* out);

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(AlgoContext& ctx, RNASplitReadsAtJunction& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;
    // A piece kept by a window and its packed record.
    struct Piece {
        Read* read;
        bool owned;
        bam1_t* record;
    };
    // The pieces of the reads that lie in [lo, hi), split and clipped, in
    // packed-record order.
    virtual void splitWindow(int32_t lo, int32_t hi, const std::vector<Read*>& reads,
                             std::vector<Piece>& out);
    void writePieces(uint32_t ps, uint32_t pe, const std::vector<Read*>& reads);

private:
    RNASplitReadsAtJunction& rnaAlgo() const
    {
        return static_cast<RNASplitReadsAtJunction&>(*algo_);
    }

    int32_t refStart_ = 0;
    int32_t refEnd_ = 0;
    std::vector<char> refBases_;
    ReadPieces pieces_;
    OverhangClipper clipper_;
    Histogram readsPerStep_;
    Histogram splicesPerStep_;
    std::deque<ClippedRead> queue_;               // reused by every window
    std::vector<Piece> pieces_out_;               // reused by every window
    std::vector<bam1_t*> packed_;                 // records, buffers kept
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
public:
    Result(std::string partPath, WriterDataImpl* data, Histogram reads, Histogram splices)
        : ReadWriterAlgo::Result(std::move(partPath), data), readsPerStep(std::move(reads)),
          splicesPerStep(std::move(splices))
    {
    }
    Histogram readsPerStep;
    Histogram splicesPerStep;
};

#endif
