#ifndef VARIANT_ALGO_CNV_COPYRATIOMODELLER_H
#define VARIANT_ALGO_CNV_COPYRATIOMODELLER_H

#include <cstdint>
#include <vector>

#include "algo/cnv/MergedSegment.h"
#include "algo/cnv/PosteriorSummary.h"

namespace JavaUtil {
class Random;
}

// The copy-ratio half of the joint segment model: each segment's targets
// are normal around the segment's mean with one shared variance, except
// outliers, which are uniform over the observed range. A Gibbs chain
// slice-samples the variance and the means, draws the outlier probability
// from its beta posterior and each target's outlier flag.
class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;

    // Starting state from the segments' targets; the samples are emptied.
    // Throws RuntimeError when no segment has two targets (no variance).
    void initialize(const std::vector<MergedSegment>& segments);
    // numSamples - 1 iterations; iteration i >= burnin keeps its sample.
    void run(JavaUtil::Random& random, int32_t numSamples, int32_t burnin);

    std::vector<PosteriorSummary> segmentMeanSummaries(double alpha) const;
    PosteriorSummary varianceSummary(double alpha) const;
    PosteriorSummary outlierProbabilitySummary(double alpha) const;

    double logConditionalVariance(double x) const;
    double logConditionalMean(double x, uint64_t segment) const;

    const std::vector<double>& segmentMeans() const { return segmentMeans_; }
    double variance() const { return variance_; }
    double outlierProbability() const { return outlierProbability_; }
    const std::vector<std::vector<uint8_t>>& outlierFlags() const { return outlierFlags_; }
    const std::vector<std::vector<double>>& meanSamples() const { return meanSamples_; }
    const std::vector<double>& varianceSamples() const { return varianceSamples_; }
    const std::vector<double>& outlierProbabilitySamples() const { return outlierProbabilitySamples_; }
    double initialVariance() const { return initialVariance_; }
    double varianceWidth() const { return varianceWidth_; }
    double meanWidth() const { return meanWidth_; }
    int32_t numTargets() const { return numTargets_; }

private:
    std::vector<double> sampleMeans(JavaUtil::Random& random) const;
    std::vector<std::vector<uint8_t>> sampleOutlierFlags(JavaUtil::Random& random) const;

    std::vector<double> segmentMeans_;
    std::vector<std::vector<uint8_t>> outlierFlags_;
    double variance_ = 0;
    double outlierProbability_ = 0;
    std::vector<std::vector<double>> meanSamples_;
    std::vector<double> varianceSamples_;
    std::vector<double> outlierProbabilitySamples_;
    std::vector<MergedSegment> segments_;
    std::vector<std::vector<double>> segmentValues_;
    double initialVariance_ = 0;
    double varianceWidth_ = 0;
    double minValue_ = 0;
    double maxValue_ = 0;
    double meanWidth_ = 0;
    double outlierLogDensity_ = 0;
    int32_t numTargets_ = 0;
};

#endif
