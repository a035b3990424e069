#ifndef VARIANT_ALGO_TNFILTER_TNFILTERENGINE_H
#define VARIANT_ALGO_TNFILTER_TNFILTERENGINE_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/TNFilterAlgo.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"
#include "readdata/VCFWriter.h"

// One shard's records and expected counts of the writing pass.
class TNFilterAlgo::Result : public Algo::Result, public VCFWriter::Result {
public:
    TNFilterStats stats;
};

// Rates the records that start in each window. A learning engine (made
// while the algo has no writer) works on private copies of the filters, the
// clustering model and the threshold samples, which fold() hands back to the
// algo; a writing engine reads the algo's and writes each record with its
// filter status to the shard's temporary file.
class TNFilterAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, TNFilterAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // Learning kind: adds what this engine learnt to the algo's state.
    void fold(TNFilterAlgo& algo);

    // The combined error probability of each ALT allele and the per-type
    // maxima, from the filters' predictions; values past the n-th and values
    // that are not numbers are ignored.
    static void combine(const TNPredictions& predictions, size_t n, std::vector<double>& combined,
                        std::array<std::vector<double>, 3>& maxima);
    // Sets AS_FilterStatus and FILTER from the predictions and the clamped
    // threshold.
    static void setStatus(VCFRecord& record, const TNPredictions& predictions, double threshold);

private:
    // The window's bases, with the margins the filters look at, from windowStart_.
    void readReference(uint32_t start, uint32_t end);
    void rateRecord();
    void learnRecord();
    void writeRecord();
    void printDebugHeader() const;

    TNFilterAlgo& algo_;
    const bool learning_;
    const std::string& outputPath_;
    bool readsReference_ = false;
    std::unique_ptr<VCFCache> reader_;
    std::unique_ptr<VCFWriter> writer_;
    std::vector<std::unique_ptr<TNFilter>> ownFilters_;
    std::vector<TNFilter*> filters_;
    std::unique_ptr<SomaticClustering> ownClustering_;
    SomaticClustering* clustering_;
    TNFilterThreshold ownThreshold_;
    TNFilterThreshold* threshold_;
    TNFilterStats stats_;

    // Per window and per record, reused.
    std::string contig_;
    uint32_t windowStart_ = 0;
    std::string refBases_;
    std::vector<const VCFCache::Event*> events_;
    VCFRecord record_;
    TNPredictions predictions_;
    std::vector<double> combined_;
    std::array<std::vector<double>, 3> maxima_;
    std::string line_;
};

#endif
