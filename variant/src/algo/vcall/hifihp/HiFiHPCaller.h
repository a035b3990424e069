#ifndef VARIANT_ALGO_VCALL_HIFIHP_HIFIHPCALLER_H
#define VARIANT_ALGO_VCALL_HIFIHP_HIFIHPCALLER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/hifihp/RepeatGenotyper.h"
#include "algo/vcall/hifihp/RepeatModelTable.h"
#include "algo/vcall/hifihp/RepeatScan.h"
#include "readdata/ReadClip.h"

class TextOutput;
class VCFCache;

// Germline caller of tandem-repeat length changes: finds the repeats of the
// reference, measures the length each spanning read shows and genotypes the
// lengths with the learned repeat model of RepeatModel (a Poisson model
// where the model has no entry). Without reads, --model_param packs a
// repeat model into a model file.
class HiFiHPCaller : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    struct Param {
        int32_t ploidy = 2;
        uint32_t read_flag_mask = 0x370704;
        // Unmapped, secondary and QC-failed reads stay dropped whatever
        // --read_flag_mask says.
        uint32_t read_flag_fixed = 0x360204;
        RepeatScanOptions scan; // unit size, copy counts, mapping quality
        double lambda = 0.01;   // copies gained or lost per copy (Poisson model)
        double beta = 0.0;      // log10 bonus of homozygous genotypes
    };

    HiFiHPCaller(AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPCaller() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    // A model file's "repeat_model" text becomes the model text.
    bool loadModel(std::string_view text) override;
    // The param file's document with the model text as its "repeat_model",
    // written as a model file.
    void writeModelBundle(const std::string& paramPath, const std::string& path);

    Param param;
    std::string modelText;
    RepeatModelTable table;
    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    std::string repeatStatPath;

private:
    void parseOptions(OptionParser& parser, int argc, char** argv);
    void readModelText(const std::string& path);

    std::unique_ptr<TextOutput> repeatStat_;
};

class HiFiHPCaller::Result : public VariantCallAlgo::Result {
public:
    size_t memorySize() const override { return VariantCallAlgo::Result::memorySize() + repeatStats.size(); }

    std::string repeatStats; // the shard's lines of the repeat-statistics file
};

class HiFiHPCaller::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext& ctx, HiFiHPCaller& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // The loci found by the last exec: slot i is anchored at start + i.
    const std::vector<RepeatSite>& sites() const { return sites_; }

protected:
    VariantCallAlgo::Result* newResult() override { return new HiFiHPCaller::Result; }

private:
    // Measures the repeat anchored at p in the reads; false when too few
    // reads show it cleanly.
    bool gatherEvidence(uint32_t p, const RepeatSite& site);
    void writeStats(uint32_t p, const RepeatSite& site);
    void genotype(uint32_t p, const RepeatSite& site);

    const Param& param_;
    const RepeatModelTable& table_;
    const bool keepStats_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<uint32_t> blocked_;
    std::vector<RepeatSite> sites_;
    std::vector<Read*> reads_;
    std::vector<uint32_t> errors_;
    std::string stats_;

    // The current locus.
    RepeatLengths lengths_;
    std::vector<ReadClip> clips_;
    std::vector<int32_t> observed_;
    std::vector<int32_t> quals_;
    std::vector<int> rowSample_;
    uint32_t rejected_ = 0;

    // Genotyping.
    std::vector<char> alleleBases_;
    std::vector<int32_t> alleleLengths_;
    std::vector<AlleleSpan> alts_;
    std::vector<double> matrix_;
    std::vector<std::vector<double>> rows_;
    std::vector<GenotypeLikelihoods> likelihoods_;
    AlleleCount genotype_;
};

#endif
