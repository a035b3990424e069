#ifndef VARIANT_ALGO_ONCO_CONTAMINATION_CONTAMINATIONMODEL_H
#define VARIANT_ALGO_ONCO_CONTAMINATION_CONTAMINATIONMODEL_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/contamination/KernelSegmentation.h"

class MetricsFile;
class OptionParser;
class VCFCache;
class thread_coop;

// The share of a tumor's reads that come from another individual, and the
// tumor's minor allele fractions along the genome. Engines pile up the reads
// of the tumor (and of the matched normal) at common population SNP sites;
// finish drops sites of abnormal depth, segments the allele fractions, fits
// one fraction per segment and the contamination by likelihood, and then
// counts the foreign allele at homozygous sites for the estimate and its
// error.
class ContaminationModel : public Algo {
public:
    class Engine;
    class Result;
    struct PileupRecord;
    class ContaminationSegmentation;
    class Contamination;

    ContaminationModel(AlgoContext& ctx, int argc, char** argv);
    ~ContaminationModel() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // Keeps the sites of ordinary depth, filling their totals first.
    static void filterDepth(std::vector<PileupRecord>& sites, int minDepth);

    std::string output;
    std::string tumorPileup, normalPileup, tumorSegments, vcf;
    std::string tumorSample, normalSample; // no normal: tumor-only
    uint32_t readFlagMask = 0x7f0f04;
    static constexpr uint32_t kFixedReadFlagBits = 0x7f0204;
    int minBaseQual = 0;
    int minMapQual = 50;
    int minDepth = 10;
    double minAf = 0.01;
    double maxAf = 0.2;
    std::unique_ptr<VCFCache> population;
    std::vector<PileupRecord> tumorSites, normalSites;

private:
    void parseOptions(OptionParser& parser, int argc, char** argv);
    void writePileupTable(MetricsFile* file, const std::string& sample, const std::vector<PileupRecord>& sites);
    void writeContaminationTable(MetricsFile& file, const Contamination& estimate, const std::string& sample);
    void writeSegmentationTable(MetricsFile& file, const std::string& sample, const Contamination& tumor);

    std::unique_ptr<MetricsFile> outputFile_, tumorPileupFile_, normalPileupFile_, segmentsFile_;
};

// One site of one sample.
struct ContaminationModel::PileupRecord {
    const char* contig = nullptr; // the run's contig name
    uint32_t position = 0;        // 0-based
    double alleleFrequency = 0;   // in the population
    int32_t refCount = 0;
    int32_t altCount = 0;
    int32_t otherAltCount = 0; // any other base but N
    int32_t total = 0;         // ref + alt + other; set by the depth filter
    int32_t filteredCount = 0; // low mapping quality, or a deletion here

    double altFraction() const { return static_cast<double>(altCount) / total; }
};

// One shard's sites, in position order.
class ContaminationModel::Result : public Algo::Result {
public:
    std::vector<PileupRecord> tumorSites, normalSites;
};

// Cuts a sample's sites into stretches of one minor allele fraction, contig
// by contig, from its heterozygous sites.
class ContaminationModel::ContaminationSegmentation : public KernelSegmentation<PileupRecord> {
public:
    double kernel(const PileupRecord& a, const PileupRecord& b) const override;
    void findSegments(const std::vector<PileupRecord>& sites);

    double hetLow = 0.1;
    double hetHigh = 0.9;
    double kernelVariance = 0.025;
    std::vector<std::vector<PileupRecord>> segments;
};

// The contamination of one sample's depth-filtered sites.
class ContaminationModel::Contamination {
public:
    enum Genotype { HOM_REF = 0, HET = 1, HET_MIRRORED = 2, HOM_ALT = 3 };

    explicit Contamination(const std::vector<PileupRecord>& sites);

    // Segments the sites, then fits the fractions and the contamination.
    void fit();
    // Genotypes on this object's sites, counts on counting's (may be this).
    void estimateContamination(const Contamination& counting);

    // A site's terms that do not depend on the contamination or fraction.
    struct SiteTerms {
        double lnCoeff; // ln C(n, k)
        double lnF;     // ln f
        double lnQ;     // ln (1 - f)
    };
    static SiteTerms siteTerms(const PileupRecord& site);

    // Natural logarithms throughout; the sum of the four genotype terms has
    // its largest term factored out.
    double siteLogLikelihood(const PileupRecord& site, double c, double m) const;
    double siteLogLikelihood(const PileupRecord& site, const SiteTerms& terms, double c, double m) const;
    // Over segments()[segment]; fit() must have run.
    double segmentLogLikelihood(size_t segment, double c, double m) const;
    double contaminationLogLikelihood(double c, const std::vector<int>& hetSegments) const;
    double optimizeMinorAlleleFraction(size_t segment) const;
    double optimizeContamination() const;
    // Per segment, the indices within it of the sites whose genotype g has a
    // posterior above one half; segments of fraction x or less are empty.
    std::vector<std::vector<int>> findHomSites(int g, double x) const;
    std::vector<int> matchSites(const std::vector<std::vector<int>>& lists, const Contamination& counting) const;
    std::pair<int, double> genotypePosterior(const PileupRecord& site, int g, double c, double m) const;

    const std::vector<std::vector<PileupRecord>>& segments() const { return segmentation.segments; }

    std::vector<PileupRecord> sites;
    double errorRate = 0;
    int iterations = 3;
    std::vector<double> startingContaminations{0.02, 0.05, 0.1, 0.2};
    ContaminationSegmentation segmentation;
    std::vector<double> minorAlleleFractions;
    double contamination = 0;
    double error = 1;
    // Likelihood sums run on it when set; they add up fixed chunks in order,
    // so the result is the same at any thread count.
    thread_coop* pool = nullptr;

private:
    struct Chunk {
        const PileupRecord* first;
        const PileupRecord* last;
        const SiteTerms* terms;
        double minorAlleleFraction;
    };
    std::array<double, 4> logTerms(const PileupRecord& site, const SiteTerms& terms, double c, double m) const;
    std::pair<int, double> genotypePosterior(const PileupRecord& site, const SiteTerms& terms, int g, double c,
                                             double m) const;
    void addChunks(size_t segment, double m, std::vector<Chunk>& chunks) const;
    std::vector<std::vector<SiteTerms>> segmentTerms_; // parallel to segments()
    double sumChunks(const std::vector<Chunk>& chunks, double c) const;
};

// The threshold on segment fractions: 0.4 down in steps of 0.04, in double
// precision, as both the fit and the estimate walk it.
double contaminationThresholdStep(int step);

#endif
