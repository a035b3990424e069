#ifndef VARIANT_ALGO_ONCO_CONTAMINATIONASSESSMENT_H
#define VARIANT_ALGO_ONCO_CONTAMINATIONASSESSMENT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/ContaminationAssessmentEstimate.h"
#include "algo/onco/tnsnv/SnvQualTables.h"

class MetricsFile;
class OptionParser;
class Read;
class VCFCache;

// The share of reads from a foreign individual, per sample, read group or
// for all reads, from sites where the examined individual is homozygous for
// the population's minor allele: reads of the major allele there are errors
// or contamination. Engines turn reads into per-site evidence; finish trims
// the doubtful sites and writes the best fraction on a grid with its 95%
// interval. Everything but the merged result is read-only during the walk.
class ContaminationAssessment : public Algo {
public:
    class Engine;
    class Result;

    enum Type { SAMPLE = 0, READGROUP = 1, META = 2 };

    ContaminationAssessment(AlgoContext& ctx, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    // Writes the table. When there is nothing to estimate the table keeps
    // its header (and the lines written) and a RuntimeError carrying the
    // run's exit status (1 to 4) follows.
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // The category a read belongs to, -1 for none.
    int categoryOf(const Read* read) const;
    size_t categoryCount() const { return categories.size(); }

    std::string popVcf, genotypeVcf;
    int genotypeSampleIndex = -1;
    std::string output;
    std::string baseReport;
    std::unique_ptr<VCFCache> popCache, genotypeCache;
    int debugFlags = 0;
    int type = META;
    int minBaseQual = 20;
    int minMapQual = 20;
    double trimFrac = 0.01;
    double trimThresh = 0.95;
    double precision = 0.1;
    int minBasecount = 500;
    std::string population = "CEU";
    int trimInterval = 0;
    int minDepth = 0;
    int minGenotypeDepth = 50;
    double minGenotypeRatio = 0.8;
    double minUgLikelihood = 5.0;
    uint32_t readFlagMask = 0x320704;
    static constexpr uint32_t kFixedReadFlagBits = 0x320204;

    // Category names in header order.
    std::vector<std::string> categories;
    int grid = 1001;
    // Error probability by base quality.
    SnvQualTables tables;

private:
    void parseOptions(OptionParser& parser, int argc, char** argv);
    void closeOutputs();
    // Ends the run with status after the table's lines so far.
    [[noreturn]] void endWithStatus(const char* message, int status);

    std::unique_ptr<MetricsFile> outputFile_;
    std::unique_ptr<MetricsFile> baseReportFile_;
    std::unique_ptr<Result> mergedResult_;
};

class ContaminationAssessment::Result : public Algo::Result {
public:
    ~Result() override;

    std::string tempName; // the shard's base report part, empty when none
    uint64_t baseCount = 0;
    uint64_t popSiteCount = 0;
    uint64_t homVarSiteCount = 0;
    uint64_t coveredCount = 0;
    uint64_t recordCount = 0;
    std::vector<std::vector<ContaminationData>> siteData; // per category, genome order
};

#endif
