#ifndef VARIANT_ALGO_CNV_TNCNV_H
#define VARIANT_ALGO_CNV_TNCNV_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/HetPileup.h"
#include "algo/cnv/PanelOfNormals.h"

class OutputFile;
class Read;
class Segments;

// Tumor-normal allelic copy number. During the walk it counts the bases of
// both samples inside the target intervals and keeps the sites where the
// normal looks heterozygous; at the end it writes both samples' sites and
// models the tumor's sites by allele fraction. Without read inputs the
// tumor's sites come from a het-site file.
class TNcnv : public Algo {
public:
    class Engine;
    class Result;
    // [start, end) on one contig.
    struct Interval {
        uint32_t start;
        uint32_t end;
    };

    TNcnv(AlgoContext& ctx, int argc, char** argv);
    ~TNcnv() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // The contig's target intervals, sorted and disjoint; null when none.
    const std::vector<Interval>* contigIntervals(const std::string& contig) const;
    bool hetFileMode() const { return hetFileMode_; }
    uint32_t readFlagMask() const { return readFlagMask_; }
    const std::string& tumorSample() const { return tumorSample_; }
    const std::string& normalSample() const { return normalSample_; }
    int32_t minMapQual() const { return minMapQual_; }
    int32_t minBaseQual() const { return minBaseQual_; }
    int32_t minRawReads() const { return minRawReads_; }
    double pThresh() const { return pThresh_; }

    // What init and finish leave for the modelling.
    const std::vector<Target>& orderedTargets() const { return orderedTargets_; }
    const TargetWeightMatrix& tangentNormal() const { return *tangentNormal_; }
    int32_t tumorColumn() const { return tumorColumn_; }
    const std::vector<HetPileup>& normalSites() const { return normalSites_; }
    const std::vector<HetPileup>& tumorSites() const { return tumorSites_; }
    const AllelicFraction& allelicFraction() const { return allelicFraction_; }
    // The joint segments after finish: those written.
    const std::vector<MergedSegment>& mergedSegments() const { return mergedSegments_; }
    // The copy-ratio segments of the call file, over orderedTargets().
    const Segments& cnvSegments() const { return *cnvSegments_; }

private:
    void parseOptions(int argc, char** argv);
    void orderTargets();
    void claimModelFiles();
    void writeHetFile(std::unique_ptr<OutputFile> file, const std::vector<HetPileup>& sites, bool normal);

    std::string outputPath_;
    std::string tumorHetPath_;
    std::map<std::string, std::vector<Interval>> targetIntervals_;
    std::vector<Target> orderedTargets_;
    uint32_t readFlagMask_ = 0x220f04;
    bool hetFileMode_ = false;
    std::string tumorSample_;
    std::string normalSample_;
    std::vector<HetPileup> normalSites_;
    std::vector<HetPileup> tumorSites_;
    int32_t minMapQual_ = 30;
    int32_t minBaseQual_ = 20;
    int32_t minRawReads_ = 15;
    double pThresh_ = 0.05;
    std::unique_ptr<TargetWeightMatrix> tangentNormal_;
    int32_t tumorColumn_ = -1;
    // The tumor's column in orderedTargets_ order; cnvSegments_ reads it.
    std::vector<double> tumorValues_;
    std::unique_ptr<Segments> cnvSegments_;
    std::string tangentNormalPath_;
    std::string cnvPath_;
    bool noMergeNeutral_ = false;
    int32_t maxSnpIterations_ = 25;
    int32_t minSnpWidth_ = 3;
    AllelicFraction allelicFraction_;
    std::vector<MergedSegment> mergedSegments_;
    // Copy-ratio samples, copy-ratio burn-in, allele-fraction samples,
    // allele-fraction burn-in: handed on as one block.
    std::array<int32_t, 4> mcmcCounts_ = {100, 50, 200, 100};
    double copyRatioThreshold_ = 2.0;
    double alleleFractionThreshold_ = 2.0;
    int32_t segmentMergingIterations_ = 2;
    int32_t resampleAfterIterations_ = 1;
    IntervalList* intervals_ = nullptr;
    std::unique_ptr<OutputFile> normalFile_;
    std::unique_ptr<OutputFile> tumorFile_;
    // .seg, .af.param, .cr.param
    std::array<std::unique_ptr<OutputFile>, 3> modelFiles_;
};

class TNcnv::Result : public Algo::Result {
public:
    std::vector<HetPileup> tumorSites;
    std::vector<HetPileup> normalSites;
    size_t size() const override
    {
        return 1024 + (tumorSites.size() + normalSites.size()) * sizeof(HetPileup);
    }
};

class TNcnv::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, TNcnv& algo);
    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // The normal's (reference, alternate) counts when the counters (A, C,
    // G, T, N) at a position with reference base index refIndex (0-3) look
    // heterozygous, else (0, 0).
    static std::pair<int32_t, int32_t> testNormalSite(const int32_t* counts, int refIndex, int32_t minRawReads,
                                                      double pThresh);

private:
    void countRead(Read& read, int32_t* counts, uint32_t start, uint32_t stop) const;

    const TNcnv& tn_;
    std::vector<char> refBases_;
    size_t intervalCursor_ = 0;
    std::string currentContig_;
    // Five counters per window position (A, C, G, T, N); marked_ tells the
    // positions inside target intervals.
    std::vector<int32_t> tumorCounts_;
    std::vector<int32_t> normalCounts_;
    std::vector<uint8_t> marked_;
    std::vector<HetPileup> normalSites_;
    std::vector<HetPileup> tumorSites_;
    std::vector<Read*> reads_;
};

// Base letter to counter index: A 0, C 1, G 2, T 3 (either case), else 4.
int tncnvBaseIndex(char base);

// The last column named sample, -1 when none.
int32_t lastSampleColumn(const std::vector<std::string>& names, const std::string& sample);
// The rows' targets in the order of contigs: a contig's targets are the
// first run of rows on it; targets on other contigs are dropped.
std::vector<Target> targetsInContigOrder(const std::vector<Target>& rows, const std::vector<std::string>& contigs);

#endif
