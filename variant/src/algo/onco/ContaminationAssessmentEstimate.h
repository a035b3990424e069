#ifndef VARIANT_ALGO_ONCO_CONTAMINATIONASSESSMENTESTIMATE_H
#define VARIANT_ALGO_ONCO_CONTAMINATIONASSESSMENTESTIMATE_H

// The pieces of the contamination estimate that do not touch reads: the
// population and genotype fields of the two VCFs, the per-window site index,
// the per-site evidence and the grid estimate with its 95% interval.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class thread_coop;

// What the two VCFs say about one reference position.
struct SiteInfo {
    char refBase = 'N';
    char altBase = 'N';      // the genotype VCF's ALT
    char majorAllele = 'N';  // of the population
    char minorAllele = 'N';
    double maf = 0;          // at most 0.5
};

// Reads "<population>={X=f,Y...}" from an INFO text: the population name must
// be whole (followed by one character, then '{'). f is X's frequency; the
// more frequent allele is the major one. False when the population is absent
// or its braces hold no ',' or no '='.
bool parsePopulationAlleles(const char* info, const std::string& population, SiteInfo& site);

// True when the GT of sample column sampleIndex (negative: 0) is exactly
// "1/1". format is the FORMAT text, samples the sample columns joined by tabs.
bool isHomVarGenotype(const char* format, const char* samples, int sampleIndex);

// The sites of one window [l_s, l_e), for counting the sites in a span with
// two lookups.
class EventIndex {
public:
    // positions ascending, distinct, inside [ls, le].
    void init(uint32_t ls, uint32_t le, const std::vector<uint32_t>& positions);
    // The number of sites before pos; ls <= pos <= le.
    uint64_t getEventCntBefore(uint32_t pos) const;
    uint32_t locus(uint64_t k) const { return eventLocus_[k]; }
    size_t size() const { return eventLocus_.size(); }

private:
    uint32_t ls_ = 0, le_ = 0;
    std::vector<uint64_t> cntBefore_;
    std::vector<uint32_t> eventLocus_;
};

// Counted reads of one base quality showing one of the two alleles.
struct AlleleEvidence {
    uint32_t count;
    uint8_t quality;
    uint8_t major; // 1: the population's major allele, 0: the minor one
};

// One site of one category. The site likelihood over the grid is kept as the
// reads behind it and summed when the category is estimated.
struct ContaminationData {
    const char* contig = nullptr; // the run's contig name
    uint32_t position = 0;        // 0-based
    double maf = 0;
    uint64_t basesMatching = 0;    // the individual's (minor) allele
    uint64_t basesMismatching = 0; // the population's other (major) allele
    uint64_t otherBases = 0;
    double popFit = 0;
    double p = 0; // P(other allele's share >= 0.5)
    std::vector<AlleleEvidence> evidence; // by allele, then quality

    // Adds the site's log likelihood of bins [from, to) of a grid of g bins
    // to out[0 .. to - from). errorProb: error probability by quality.
    void addLikelihoods(int g, int from, int to, const double* errorProb, double* out) const;
};

// The number of grid bins for a step of precision percent.
int contaminationGridSize(double precision);

// 1 - I_0.5(mismatching + 1, matching + 1). Throws RuntimeError naming the
// site (contig, 0-based position) when the beta function fails.
double majorAlleleProbability(uint64_t mismatching, uint64_t matching, const char* contig, uint32_t position);

struct EstimateSettings {
    double trimFrac = 0.01;
    double trimThresh = 0.95;
    int grid = 1001;
    bool debug = false; // the estimate dumps on standard error
};

struct ContaminationEstimate {
    double contamination = 0; // all in percent
    double width = 0;
    double low = 0;
    double high = 0;
    int sites = 0;
};

// The estimate of one category from its records in genome order. The bins
// are summed on the pool when one is given; the result does not depend on
// its threads.
ContaminationEstimate estimateContamination(const std::vector<ContaminationData>& records,
                                            const EstimateSettings& settings, const double* errorProb,
                                            thread_coop* pool);

// The 95% interval around the best bin of normalised weights: lo and hi
// (bin indexes, inclusive). Throws RuntimeError when it cannot be found.
void contaminationInterval(const std::vector<double>& weights, size_t maxIndex, size_t& lo, size_t& hi);

#endif
