#ifndef VARIANT_ALGO_CNV_ACNVMODELLER_H
#define VARIANT_ALGO_CNV_ACNVMODELLER_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/MergedSegment.h"
#include "algo/cnv/PosteriorSummary.h"
#include "base/JavaRandom.h"

class AllelicFraction;
class OutputFile;

// The joint copy-ratio and allele-fraction model over the joint segments:
// a fit samples both models by MCMC (each chain seeded with 42, so fits are
// reproducible) and summarises every segment's posteriors; merging joins
// neighbours whose posteriors agree; the output writes the segments and
// both models' global parameters.
class ACNVModeller {
public:
    // counts: copy-ratio samples, copy-ratio burn-in, allele-fraction
    // samples, allele-fraction burn-in.
    ACNVModeller(std::vector<MergedSegment> segments, AllelicFraction* alleleFraction,
                 const std::array<int32_t, 4>& counts);
    virtual ~ACNVModeller() = default;

    // Refits both models over the current segments and replaces both
    // summary lists.
    void fit();
    // One left-to-right pass joining each segment into the last kept one
    // when both posteriors agree within the thresholds (in interval widths).
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // prefix.seg, prefix.af.param and prefix.cr.param, from the samples of
    // the last fit.
    void writeOutput(const std::string& outputPrefix, const std::string& sampleName);
    // The same into files the caller claimed; each is committed once all
    // three are written.
    void writeOutput(OutputFile& seg, OutputFile& alleleFractionParams, OutputFile& copyRatioParams,
                     const std::string& sampleName);

    const std::vector<MergedSegment>& segments() const { return segments_; }
    const std::vector<PosteriorSummary>& copyRatioSummaries() const { return copyRatioSummaries_; }
    const std::vector<PosteriorSummary>& alleleFractionSummaries() const { return alleleFractionSummaries_; }
    const CopyRatioModeller& copyRatioModeller() const { return copyRatioModeller_; }
    const AllelicFractionModeller& alleleFractionModeller() const { return alleleFractionModeller_; }
    // For tests: the summaries merging compares.
    void setSummaries(std::vector<PosteriorSummary> copyRatio, std::vector<PosteriorSummary> alleleFraction);

private:
    std::vector<MergedSegment> segments_;
    AllelicFraction* alleleFraction_;
    JavaUtil::Random random_{42};
    int32_t numCopyRatioSamples_;
    int32_t numCopyRatioBurnin_;
    int32_t numAlleleFractionSamples_;
    int32_t numAlleleFractionBurnin_;
    std::vector<PosteriorSummary> copyRatioSummaries_;
    std::vector<PosteriorSummary> alleleFractionSummaries_;
    CopyRatioModeller copyRatioModeller_;
    AllelicFractionModeller alleleFractionModeller_;
};

// The order of fits and merging passes: a fit, then up to `iterations`
// passes (merge returns the segment counts before and after it), each followed by a fit
// when the count did not change (which ends the passes), after the last
// pass, or when resampleAfter is not 0 and divides the pass number. With
// debug the passes are reported on standard error.
void runMergingSchedule(int32_t iterations, int32_t resampleAfter, bool debug, const std::function<void()>& fit,
                        const std::function<std::pair<size_t, size_t>()>& merge);

// The output tables' header lines.
extern const char kSegmentFileHeader[];
extern const char kParameterFileHeader[];

#endif
