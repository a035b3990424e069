#ifndef VARIANT_ALGO_CNV_ALLELICFRACTION_H
#define VARIANT_ALGO_CNV_ALLELICFRACTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/HetPileup.h"
#include "algo/cnv/MergedSegment.h"
#include "algo/cnv/PanelOfNormals.h"

class BrentOptimizer;
class Segments;
namespace JavaUtil {
class Random;
}

// The tumor's heterozygous sites and the allele-fraction model over them:
// reads show the alternate allele of a site whose alternate fraction is phi
// with probability phi / (phi + lambda (1 - phi)), lambda being the site's
// allelic bias, gamma-distributed with mean meanBias and variance
// biasVariance; a site is an outlier with probability outlierProbability;
// each segment has one minor-allele fraction.
class AllelicFraction {
public:
    // Sites [first, end) of `sites`.
    struct SiteRange {
        int32_t first = 0;
        int32_t end = 0;
    };

    AllelicFraction();
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;
    virtual ~AllelicFraction();

    // Fills contigRuns, sortedContigs and sites from inputSites: contigs in
    // byte order of their names, each contig's sites in input order.
    void groupSitesByContig();
    // One pseudo-target per site, then the site fractions at cacheBias;
    // seeds the tie-break generator.
    void prepareSites();

    // Per site, the minor-allele fraction that is most likely at this bias;
    // from the cache when bias is cacheBias.
    std::vector<double> siteMinorFractions(double bias) const;
    // Replaces the segmentation the model is fitted over.
    void setSegments(std::vector<SiteRange> ranges);
    const std::vector<SiteRange>& segments() const { return segmentSites_; }
    // Each segment's expected share of minor-allele reads.
    void initSegmentFractions();
    double segmentLogLikelihood(int32_t k, double meanBias, double biasVariance, double outlierProbability,
                                double minorFraction) const;
    double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;
    double fitMeanBias() const;
    double fitBiasVariance() const;
    double fitOutlierProbability() const;
    std::vector<double> fitSegmentFractions() const;
    // Fits all parameters from their initial values; the final
    // log-likelihood.
    double fitModel();

    // One segmentation of the sites by their minor fractions at meanBias
    // (their logarithms when all are positive); replaces snpSegmentation.
    void segmentSites();
    // Segmentation and model fits alternate until the boundaries repeat
    // (then one more pass) or maxIterations passes ran.
    void segmentSNPs(int32_t maxIterations);
    // The joint segments of the copy-ratio segmentation with snpSegmentation, spurious
    // middles folded into a neighbour.
    std::vector<MergedSegment> mergeSegments(const Segments& copyRatioSegments);
    std::vector<MergedSegment> mergeSegments(const Segments& copyRatioSegments, const Segments& snpSegments);
    // Folds joint segments with fewer than minWidth targets into a neighbour of
    // their contig.
    std::vector<MergedSegment> mergeSmallSegments(std::vector<MergedSegment> pieces, int32_t minWidth);
    // How much m resembles l and r: sites first, then targets, then gaps.
    std::pair<double, double> mergeSideScores(const MergedSegment& l, const MergedSegment& m,
                                              const MergedSegment& r) const;
    std::pair<double, double> alleleFractionSimilarity(const MergedSegment& l, const MergedSegment& m,
                                                       const MergedSegment& r) const;
    const Segments* snpSegmentation() const { return snpSegmentation_.get(); }
    // Boundary lists of the passes of the last segmentSNPs.
    const std::vector<std::vector<int32_t>>& boundaryHistory() const { return boundaryHistory_; }
    // Passes run by the last segmentSNPs.
    int32_t passes() const { return passes_; }

    std::vector<HetPileup> sites;
    std::vector<HetPileup> inputSites;
    std::vector<std::string> contigRuns;
    std::vector<std::string> sortedContigs;
    std::vector<Target> pseudoTargets;
    std::vector<double> segmentFractions;
    std::vector<double> siteFractionCache;
    double cacheBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    // Not 0: progress on standard error and the signal and segment files
    // of each pass in debugDir.
    int32_t debugLevel = 0;
    std::string debugDir;

private:
    bool moveLeft(const MergedSegment& l, const MergedSegment& m, const MergedSegment& r) const;
    void writeDebugFiles(const std::vector<double>& values) const;
    void writeDebugSegments() const;

    std::vector<SiteRange> segmentSites_;
    std::unique_ptr<Segments> snpSegmentation_;
    std::vector<std::vector<int32_t>> boundaryHistory_;
    int32_t passes_ = 0;
};

// Log-likelihood of a alternate and r reference reads at bias lambda when
// the minor allele has fraction f, either allele being the minor one.
double hetSiteLogLikelihood(int32_t a, int32_t r, double lambda, double f);

// The one-dimensional search every fit of the model uses.
const BrentOptimizer& alleleFractionOptimizer();
// Breaks score ties between segments; seeded by prepareSites. Main thread
// only.
JavaUtil::Random& alleleFractionTieBreaker();

#endif
