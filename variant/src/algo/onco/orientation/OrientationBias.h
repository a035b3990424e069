#ifndef VARIANT_ALGO_ONCO_ORIENTATION_ORIENTATIONBIAS_H
#define VARIANT_ALGO_ONCO_ORIENTATION_ORIENTATIONBIAS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/orientation/DepthHistograms.h"
#include "algo/onco/orientation/OrientationBiasModel.h"

class OutputFile;
class Read;
class ReadFilterChain;

// Learns, for one tumor sample, how often each reference trinucleotide
// carries substitutions seen on reads of one orientation only (F1R2 or
// F2R1), and writes the fitted priors as an orientation prior table.
// Engines count each window's tumor bases; reference and single-alternate
// sites become histogram counts by context and depth, sites of two or more
// alternate reads whole lines of the alt table. Finish fits the model.
class OrientationBias : public Algo {
public:
    class Engine;
    class Result;

    OrientationBias(AlgoContext& ctx, int argc, char** argv);
    ~OrientationBias() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // The alt table's records, each moved to its canonical strand; lines of
    // another context are left out.
    AltSites readAltTable(const std::string& path) const;
    void writeOrientationPriorTable(const OrientationBiasModel& model, const std::string& path) const;

    int minBaseQual = 20;
    int minMapQual = 20;
    int minMedianMapQual = 50;
    int maxDepth = 200;
    int trimItrErrors = 1;
    float maxIndelRatio = 0.01f;
    uint32_t readFlagMask = 0x360704;
    static constexpr uint32_t kFixedReadFlagBits = 0x360204;
    std::string tumorSample;
    int tumorSampleIndex = -1;

private:
    void parseOptions(int argc, char** argv);
    void writeHistogram(const HistogramSet& set, const std::string& path) const;
    void closeAltTable();

    std::string output_;
    std::string statsPrefix_;
    std::string refHistogramPath_, altHistogramPath_, altTablePath_;
    std::unique_ptr<ReadFilterChain> chain_;
    std::unique_ptr<OutputFile> altTableOutput_; // with a stats prefix only
    FILE* altTable_ = nullptr;
    std::string altTableWritePath_;
    std::unique_ptr<DepthBinning> binning_;
    std::unique_ptr<HistogramSet> refSet_, altSet_;
    // The histograms of allContexts / allArtifactNames, by index.
    std::vector<DepthHistogram*> refByIndex_, altByIndex_;
};

// What one shard's engine counted: the non-zero histogram bins by context
// (index in allContexts) or artifact (index in allArtifactNames), and the
// sites of two or more alternate reads in genome order.
class OrientationBias::Result : public Algo::Result {
public:
    struct BinCount {
        uint32_t name;
        uint32_t bin;
        uint32_t count;
    };
    size_t size() const override;

    std::vector<BinCount> refCounts;
    std::vector<BinCount> altCounts;
    std::vector<SiteCounts> altRecords;
};

// Bin counts of one engine: dense up to a depth most sites stay below, in a
// map beyond it, so that a large max_depth costs no memory per engine.
class DepthCounter {
public:
    DepthCounter(size_t names, int bins);
    void add(uint32_t name, int bin)
    {
        if (bin < width_)
            ++dense_[name * static_cast<size_t>(width_) + static_cast<size_t>(bin)];
        else
            ++deep_[{name, bin}];
    }
    // Moves the non-zero bins out, leaving all counts 0.
    void drain(std::vector<OrientationBias::Result::BinCount>& out);

private:
    int width_;
    std::vector<uint32_t> dense_;
    std::map<std::pair<uint32_t, int>, uint32_t> deep_;
};

class OrientationBias::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, OrientationBias& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // The counts of one reference position. Of the mapping qualities (one
    // per counted base and per deleted position) only what decides whether
    // their median reaches min_median_map_qual is kept: how many fall below
    // it, the largest of those and the smallest of the others.
    struct Site {
        int counts[4];
        int f1r2[4];
        int indelCount;
        int deletedMapQuals;
        int mapQualsBelow;
        uint8_t maxBelow;
        uint8_t minAtLeast;
    };

private:
    void countRead(Read* read, uint32_t windowStart, uint32_t fetchEnd);
    void classify(size_t index);
    bool medianMapQualReached(const Site& s, int depth) const;
    Site* siteAt(uint32_t pos)
    {
        const int64_t i = static_cast<int64_t>(pos) - (static_cast<int64_t>(refStart_) + 1);
        return i >= 0 && i < static_cast<int64_t>(siteCount_) ? &sites_[static_cast<size_t>(i)] : nullptr;
    }

    OrientationBias& algo_;
    std::unique_ptr<ReadFilterChain> chain_;
    std::vector<char> ref_;
    uint32_t refStart_ = 0;
    uint32_t lastPos_ = 0;
    std::vector<Site> sites_;
    size_t siteCount_ = 0;
    std::vector<Read*> reads_;
    DepthCounter refCounts_, altCounts_;
    std::vector<SiteCounts> altRecords_;
};

#endif
