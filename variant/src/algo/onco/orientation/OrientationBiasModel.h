#ifndef VARIANT_ALGO_ONCO_ORIENTATION_ORIENTATIONBIASMODEL_H
#define VARIANT_ALGO_ONCO_ORIENTATION_ORIENTATIONBIASMODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class HistogramSet;
class thread_coop;

// The beta-binomial distribution of k successes in n trials.
struct BetaBinomial {
    BetaBinomial(double alpha, double beta);
    // Natural log; NaN when k > n or either is negative.
    double logProb(int n, int k) const;

    double alpha;
    double beta;
    double lnBeta; // ln B(alpha, beta)
};

// One reference site with two or more alternate reads, as the alt table
// holds it.
struct SiteCounts {
    std::string context;
    int refCount = 0;
    int altCount = 0;
    int refF1r2 = 0;
    int altF1r2 = 0;
    int depth = 0;
    char alt = 'N';

    // Moves the record to the strand of its context's canonical form.
    void canonicalize();
};

// Alt-table records by context.
typedef std::map<std::string, std::vector<SiteCounts>> AltSites;

constexpr int kOrientationStates = 12;
typedef std::array<double, kOrientationStates> StateValues;

// The prior-free part of one site's state scores: per scored state the
// allele-fraction and the orientation log-likelihood. The fit computes it
// once per example and only the priors change between iterations.
struct SiteLikelihood {
    StateValues alleleFraction;
    StateValues orientation;
    int altState = -1; // F1R2 artifact state of the alternate base, -1 for none
};

// The read-orientation mixture: per reference context, priors over twelve
// hidden states (F1R2 artifacts to A C G T, F2R1 artifacts to A C G T,
// hom_ref, germline_het, somatic_het, hom_var), each with an allele-fraction
// and an orientation beta-binomial. A model read from a table is only read
// afterwards and may be shared by threads.
class OrientationBiasModel {
public:
    static constexpr int kHomRef = 8;
    static constexpr int kNoState = 13;

    // 0..3 for A C G T, kNoState for anything else (lower case included).
    static int f1r2StateIndex(char base);
    static int f2r1StateIndex(char base);

    void initDistributions();
    // The start of a fit: every canonical context in `contexts`, flat priors
    // over the states its middle base allows, counts 0.
    void init();
    void initPriors();

    // The twelve state probabilities of one site (summing to 1). altBase is
    // one of A C G T and 0 <= altF1r2Count <= altCount <= depth. Throws
    // RuntimeError for a context without priors.
    StateValues logPosteriors(const std::string& context, char altBase, int altCount,
                              int altF1r2Count, int depth, bool excludeHomRef) const;
    // The two halves of logPosteriors: the likelihoods of a site whose
    // context has the middle base code refCode, and the posteriors they give
    // under one context's log priors.
    SiteLikelihood siteLikelihood(int refCode, char altBase, int altCount, int altF1r2Count,
                                  int depth) const;
    static StateValues posteriors(const StateValues& logPrior, const SiteLikelihood& site,
                                  bool excludeHomRef);

    // Replaces the priors by those of an orientation prior table written for
    // the tumor sample. Throws InvalidArgument / RuntimeError naming the file.
    void readPriorTable(const std::string& path, const std::string& tumorSample);

    // The expectation-maximisation fit over folded histograms and alt sites,
    // the contexts' sums on the pool when one is given (the same result).
    // Returns the contexts still changing after maxIterations.
    std::vector<std::string> learn(const HistogramSet& ref, const HistogramSet& alt,
                                   const AltSites& altSites, thread_coop* pool = nullptr);
    std::map<std::string, StateValues> refPosteriorSums(const HistogramSet& ref) const;
    std::map<std::string, StateValues> altDepthOnePosteriorSums(const HistogramSet& alt) const;
    std::map<std::string, StateValues> altTablePosteriorSums(const AltSites& altSites) const;

    int maxIterations = 20;
    double tolerance = 1e-4;
    double artifactAfAlpha = 1.0;
    double artifactAfBeta = 9.0;
    double homRefAfAlpha = 3.0;
    double homRefAfBeta = 10000.0;
    double germlineHetAf = 5.0;
    double nonArtifactOrientation = 10.0;
    double somaticHetAfAlpha = 2.0;
    double somaticHetAfBeta = 5.0;
    double artifactOrientationStrong = 100.0;
    double artifactOrientationWeak = 1.0;

    std::vector<std::string> contexts; // still being fitted
    std::map<std::string, StateValues> pseudoCounts;
    std::map<std::string, StateValues> priors;
    std::map<std::string, StateValues> logPriors;
    std::map<std::string, int64_t> numRefExamples;
    std::map<std::string, int64_t> numAltExamples;
    std::map<std::string, int64_t> numExamples;
    std::vector<BetaBinomial> alleleFractionDists;
    std::vector<BetaBinomial> orientationDists;
};

#endif
