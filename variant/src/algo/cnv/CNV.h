#ifndef VARIANT_ALGO_CNV_CNV_H
#define VARIANT_ALGO_CNV_CNV_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/cnv/PanelOfNormals.h"

class IntervalList;
class Read;

// Copy number for targeted sequencing: counts reads per target and sample
// during the walk, then writes the count table (coverage mode), builds a
// panel of normals (panel mode) or calls against one (calling mode).
class CNV : public Algo {
public:
    class Engine;
    class Result;
    // Row number to one count per sample column: the rows a shard touched.
    using Counts = std::map<int32_t, std::vector<int32_t>>;

    CNV(AlgoContext& ctx, int argc, char** argv);
    ~CNV() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    void printParameters(FILE* out) const;
    // The contig's targets sorted by position, or null.
    const std::vector<Target>* contigTargets(const std::string& contig) const;

    uint32_t readFlagMask() const { return readFlagMask_; }
    bool noInputReads() const { return noInputReads_; }
    const std::map<std::string, int32_t>& sampleIndex() const { return sampleIndex_; }
    const std::map<std::string, int32_t>& targetIndex() const { return targetIndex_; }
    int32_t numSamples() const { return static_cast<int32_t>(samples_.size()); }
    const TargetWeightMatrix* countMatrix() const { return countMatrix_.get(); }

    // The count table's path.
    const std::string& targetWeightsPath() const { return targetWeightsPath_; }

private:
    void parseOptions(int argc, char** argv);
    void prepareTargets();
    void setTargets(std::vector<Target> list);
    // Panel mode: target filter, a QC pass that drops drifting samples, the
    // final panel written to the output path.
    void createPanel();
    // Calling mode: the counts (rows in target order) normalised against
    // the panel, then segmented and called into the segment table.
    void callCopyNumber(TargetWeightMatrix& matrix);
    // Throws when a filter left too few samples or targets for a panel.
    void checkPanelSize(const TargetWeightMatrix& m) const;

    std::string outputPath_;
    std::string targetWeightsPath_;
    std::string targetFile_;
    std::map<std::string, int32_t> targetIndex_;
    std::vector<Target> targets_;
    std::map<std::string, std::vector<Target>> contigTargets_;
    std::vector<std::string> samples_;
    std::map<std::string, int32_t> sampleIndex_;
    uint32_t readFlagMask_ = 0x220604;
    bool createPon_ = false;
    bool createCoverage_ = false;
    bool noInputReads_ = false;
    std::unique_ptr<PanelOfNormals> panel_;
    std::string ponFile_;
    std::string coverageFile_;
    bool noQc_ = false;
    bool dumpPon_ = false;
    std::unique_ptr<TargetWeightMatrix> countMatrix_;
    std::unique_ptr<TargetWeightMatrix> coverageMatrix_;
    bool coverageFromReads_ = false;
    double minMedianTargetPercentile_ = 25;
    double maxZeroSamplePercentile_ = 2;
    double maxZeroTargetPercentile_ = 5;
    double outlierMedianSamplePercentile_ = 2.5;
    double truncatePercentile_ = 0.1;
    int32_t numEigenSamples_ = -1;
    int32_t targetPadding_ = 250;
    int32_t targetMinSplit_ = 500;
    int32_t minTargetPerSegment_ = 2;
    double alpha_ = 0.01;
    int32_t nperm_ = 10000;
    int32_t kmax_ = 25;
    int32_t nmin_ = 200;
    double eta_ = 0.05;
    double trim_ = 0.025;
    double undoPrune_ = 0.05;
    int32_t undoSD_ = 3;
    std::string undoSplits_;
    double outlierCutoff_ = 0.1;
    double neutralThreshold_ = 2;
    std::unique_ptr<IntervalList> targetList_;
};

class CNV::Result : public Algo::Result {
public:
    explicit Result(Counts c) : counts(std::move(c)) {}
    Counts counts;
};

class CNV::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, CNV& algo);
    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

private:
    void countRead(const Read& read, int32_t column, const std::vector<Target>& list);
    // Lets the read source free the reads that end before start.
    void dropPassedReads(uint32_t start, uint32_t mask);

    Counts counts_;
    int32_t numSamples_;
    size_t targetCursor_ = 0;
    std::string cursorContig_;
    bool haveCursor_ = false;
    std::vector<char> baseBuffer_;
    std::map<std::string, int32_t> sampleIndex_;
    std::map<std::string, int32_t> targetIndex_;
    std::vector<Read*> reads_;
};

#endif
