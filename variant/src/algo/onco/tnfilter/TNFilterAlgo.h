#ifndef VARIANT_ALGO_TNFILTER_TNFILTERALGO_H
#define VARIANT_ALGO_TNFILTER_TNFILTERALGO_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/onco/tnfilter/TNFilterThreshold.h"
#include "readdata/Contig.h"
#include "readdata/VCFHeader.h"

class VCFCache;
class VCFWriter;
struct OptionDef;

// The algo "TNfilter": rates every ALT allele of a somatic call set with the
// tumor-normal filters, learns the somatic clustering model and a threshold
// from the call set in three passes of its own over the pool, then rewrites
// the call set with per-allele and site filter status in the genome walk,
// and writes the expected error counts beside it.
class TNFilterAlgo : public Algo {
public:
    class Engine;
    class Result;

    TNFilterAlgo(AlgoContext& ctx, int argc, char** argv);
    ~TNFilterAlgo() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;

    // The algo's rows, then every filter's.
    static const OptionDef* options();

    // The "callable" entry of the caller's statistics file; the algo name
    // starts the messages.
    static double readCallable(const std::string& path, const std::string& name);

private:
    void runLearningPass(const std::vector<Shard>& shards, std::vector<AlgoContext>& contexts);
    // A reader of the call set for an engine, made once and passed on from
    // engine to engine through the passes: its buffers are warm.
    std::unique_ptr<VCFCache> takeReader();
    void returnReader(std::unique_ptr<VCFCache> reader);

    bool debugProb_ = false;
    std::string inputVcf_;
    std::string output_;
    std::string commandLine_;
    VCFHeader header_;
    std::unique_ptr<VCFCache> input_;
    // Copies of input_, destroyed before it.
    std::mutex readersMutex_;
    std::vector<std::unique_ptr<VCFCache>> spareReaders_;
    std::unique_ptr<VCFWriter> writer_;
    std::vector<Contig> contigs_;
    std::map<std::string, int> contigMap_;
    std::vector<std::unique_ptr<TNFilter>> filters_;
    // The enabled filters with their options, made in init: some read side
    // tables, which must wait until the run has checked its outputs.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> filterSpecs_;
    std::string inputStats_;
    double callable_ = 0;
    TNFilterStats totals_;
    std::string tumorSample_;
    std::string normalSample_;
    std::unique_ptr<SomaticClustering> clustering_;
    TNFilterThreshold threshold_;
    std::string outputStats_;
    FILE* debugOut_ = stdout;
};

#endif
