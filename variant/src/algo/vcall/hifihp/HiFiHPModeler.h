#ifndef VARIANT_ALGO_VCALL_HIFIHP_HIFIHPMODELER_H
#define VARIANT_ALGO_VCALL_HIFIHP_HIFIHPMODELER_H

#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vcall/hifihp/RepeatKey.h"
#include "algo/vcall/hifihp/RepeatScan.h"

class VCFCache;

// Learns how often reads show a tandem repeat with more or fewer copies than
// the reference, and writes per unit and copy count the insertion and
// deletion qualities that make the pair-HMM expect what the reads showed.
class HiFiHPModeler : public Algo {
public:
    class Engine;
    class Result;

    static constexpr uint32_t kDefaultReadFlagMask = 0x370704;
    static constexpr uint32_t kFixedReadFlagBits = 0x360204;

    HiFiHPModeler(AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPModeler() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const RepeatScanOptions& options() const { return opt_; }
    uint32_t readFlagMask() const { return readFlagMask_; }
    double minDecay() const { return opt_.minDecay; }
    int32_t minGroupCount() const { return minGroupCount_; }
    const RepeatHistograms& histograms() const { return histograms_; }

private:
    RepeatScanOptions opt_;
    uint32_t readFlagMask_ = kDefaultReadFlagMask;
    int32_t minGroupCount_ = 100;
    std::string output_;
    std::string detail_;
    std::vector<std::string> knownSitePaths_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    RepeatHistograms histograms_;
};

class HiFiHPModeler::Result : public Algo::Result {
public:
    RepeatHistograms histograms;
};

#endif
