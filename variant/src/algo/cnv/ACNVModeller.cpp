/*
 * Fits a copy-ratio and an allele-fraction model over one shared list of segments, joins
 * neighbours whose posteriors agree, and writes the result as three tables. The segments and the
 * two summary lists run in parallel, one entry per segment, and mergeSimilarSegments shortens all
 * three together. Merging works on the summaries alone and leaves the samples inside the two
 * modellers as they were, so a merge that joined segments needs another fit before writeOutput
 * accepts the state. runMergingSchedule supplies that order through callbacks and ends on a fit.
 */
#include "algo/cnv/ACNVModeller.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "algo/cnv/AllelicFraction.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/OutputFile.h"

namespace {

// Shared by fit and writeOutput, so the tables are summarised at the same level as the posteriors
// that merging compared.
constexpr double kAlpha = 0.05;

// Writes twelve columns when s holds the nine deciles the headers name. There is no trailing tab
// or newline, so a caller can put two summaries on one row.
void printSummary(FILE* out, const PosteriorSummary& s)
{
    std::fprintf(out, "%.8f\t%.8f\t%.8f", s.mode, s.lower, s.upper);
    for (double d : s.deciles)
        std::fprintf(out, "\t%.8f", d);
}

void printParameter(FILE* out, const char* name, const PosteriorSummary& s)
{
    std::fprintf(out, "%s\t", name);
    printSummary(out, s);
    std::fputc('\n', out);
}

// Closes a written table; a write or close that failed is an error naming
// the file.
void closeTable(FILE* out, const OutputFile& file)
{
    // The stream's error flag and errno are read before fclose, which ends the stream and may
    // change errno. EIO stands in when errno is 0, so a failure cannot pass as success.
    int err = std::ferror(out) ? (errno ? errno : EIO) : 0;
    // Buffered output is flushed here, so a full disk may show up only now. An earlier write error
    // takes precedence over the close error.
    if (std::fclose(out) != 0 && err == 0)
        err = errno ? errno : EIO;
    if (err != 0)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to close file %s: %s\n", file.path().c_str(), std::strerror(err)));
}

} // namespace

const char kSegmentFileHeader[] =
    "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
    "Segment_Mean_Post_Hi\tSegment_Mean_Post_10\tSegment_Mean_Post_20\tSegment_Mean_Post_30\t"
    "Segment_Mean_Post_40\tSegment_Mean_Post_50\tSegment_Mean_Post_60\tSegment_Mean_Post_70\t"
    "Segment_Mean_Post_80\tSegment_Mean_Post_90\tMAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\tMAF_Post_10\t"
    "MAF_Post_20\tMAF_Post_30\tMAF_Post_40\tMAF_Post_50\tMAF_Post_60\tMAF_Post_70\tMAF_Post_80\tMAF_Post_90\n";
const char kParameterFileHeader[] = "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\t"
                                    "Post_50\tPost_60\tPost_70\tPost_80\tPost_90\n";

// Takes over the segments but only borrows alleleFraction, which must outlive the last call of
// fit.
ACNVModeller::ACNVModeller(std::vector<MergedSegment> segments, AllelicFraction* alleleFraction,
                           const std::array<int32_t, 4>& counts)
    : segments_(std::move(segments)), alleleFraction_(alleleFraction), numCopyRatioSamples_(counts[0]),
      numCopyRatioBurnin_(counts[1]), numAlleleFractionSamples_(counts[2]), numAlleleFractionBurnin_(counts[3])
{
}

void ACNVModeller::fit()
{
    std::vector<AllelicFraction::SiteRange> ranges;
    ranges.reserve(segments_.size());
    for (const MergedSegment& s : segments_)
        ranges.push_back({s.firstSite, s.endSite});
    // The site ranges must be in place before alleleFractionModeller_.initialize, which fits the
    // allele-fraction model over them.
    alleleFraction_->setSegments(std::move(ranges));
    random_.setSeed(42);
    copyRatioModeller_.initialize(segments_);
    alleleFractionModeller_.initialize(segments_, alleleFraction_);
    copyRatioModeller_.run(random_, numCopyRatioSamples_, numCopyRatioBurnin_);
    // Seeding again makes the allele-fraction chain's draws independent of how many numbers the
    // copy-ratio chain used.
    random_.setSeed(42);
    alleleFractionModeller_.run(random_, numAlleleFractionSamples_, numAlleleFractionBurnin_);
    copyRatioSummaries_ = copyRatioModeller_.segmentMeanSummaries(kAlpha);
    alleleFractionSummaries_ = alleleFractionModeller_.minorFractionSummaries(kAlpha);
}

void ACNVModeller::setSummaries(std::vector<PosteriorSummary> copyRatio, std::vector<PosteriorSummary> alleleFraction)
{
    copyRatioSummaries_ = std::move(copyRatio);
    alleleFractionSummaries_ = std::move(alleleFraction);
}

// Compares each segment with the last kept one, whose summaries are already the combined ones. If
// A and B were joined, C is tested against the posterior of A and B together, not against B's own.
void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold)
{
    if (segments_.empty())
        return;
    std::vector<MergedSegment> segments{segments_.front()};
    std::vector<PosteriorSummary> copyRatio{copyRatioSummaries_.front()};
    std::vector<PosteriorSummary> alleleFraction{alleleFractionSummaries_.front()};
    for (size_t i = 1; i < segments_.size(); ++i) {
        const MergedSegment& b = segments_[i];
        if (b.contig == segments.back().contig &&
            similarPosteriors(copyRatio.back(), copyRatioSummaries_[i], copyRatioThreshold) &&
            similarPosteriors(alleleFraction.back(), alleleFractionSummaries_[i], alleleFractionThreshold)) {
            segments.back() = joinSegments(segments.back(), b);
            copyRatio.back() = combinePosteriors(copyRatio.back(), copyRatioSummaries_[i]);
            alleleFraction.back() = combinePosteriors(alleleFraction.back(), alleleFractionSummaries_[i]);
        } else {
            segments.push_back(b);
            copyRatio.push_back(copyRatioSummaries_[i]);
            alleleFraction.push_back(alleleFractionSummaries_[i]);
        }
    }
    segments_ = std::move(segments);
    copyRatioSummaries_ = std::move(copyRatio);
    alleleFractionSummaries_ = std::move(alleleFraction);
}

// With 10 iterations and resampleAfter 3, segment counts of 100, 80, 70 and 70 give a fit, two
// passes, a third pass that changes nothing, a last fit and the end. With 0 iterations just the
// first fit runs.
void runMergingSchedule(int32_t iterations, int32_t resampleAfter, bool debug, const std::function<void()>& fit,
                        const std::function<std::pair<size_t, size_t>()>& merge)
{
    fit();
    for (int32_t i = 1; i <= iterations; ++i) {
        const auto [before, after] = merge();
        if (debug)
            std::fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i,
                         before, after);
        // Tested ahead of the last-pass case and followed by a break, so a last pass that changes
        // nothing is fitted once. The fit is still needed, as earlier passes may have merged
        // segments without one.
        if (after == before) {
            if (debug)
                std::fprintf(stderr, "Number of segments have converged. \nPerforming final model fitting.\n");
            fit();
            break;
        }
        if (i == iterations) {
            if (debug)
                std::fprintf(stderr, "Performing final model fitting.\n");
            fit();
        } else if (resampleAfter != 0 && i % resampleAfter == 0) {
            fit();
        }
    }
}

void ACNVModeller::writeOutput(const std::string& outputPrefix, const std::string& sampleName)
{
    OutputFile seg(outputPrefix + ".seg", "TNcnv");
    OutputFile af(outputPrefix + ".af.param", "TNcnv");
    OutputFile cr(outputPrefix + ".cr.param", "TNcnv");
    writeOutput(seg, af, cr, sampleName);
}

// Computes the summaries and checks their counts before opening a file, so stale samples are
// reported with nothing opened.
void ACNVModeller::writeOutput(OutputFile& segFile, OutputFile& afFile, OutputFile& crFile,
                               const std::string& sampleName)
{
    const PosteriorSummary biasVariance = alleleFractionModeller_.biasVarianceSummary(kAlpha);
    const PosteriorSummary meanBias = alleleFractionModeller_.meanBiasSummary(kAlpha);
    const PosteriorSummary afOutliers = alleleFractionModeller_.outlierProbabilitySummary(kAlpha);
    const std::vector<PosteriorSummary> fractions = alleleFractionModeller_.minorFractionSummaries(kAlpha);
    const PosteriorSummary crOutliers = copyRatioModeller_.outlierProbabilitySummary(kAlpha);
    const std::vector<PosteriorSummary> means = copyRatioModeller_.segmentMeanSummaries(kAlpha);
    const PosteriorSummary variance = copyRatioModeller_.varianceSummary(kAlpha);
    // Merging without a refit leaves the samples of the older segments.
    if (fractions.size() != segments_.size() || means.size() != segments_.size())
        throw RuntimeError("The segments have changed since the last model fit.");

    OutputFile* files[3] = {&segFile, &afFile, &crFile};
    FILE* out[3];
    for (int k = 0; k < 3; ++k)
        out[k] = files[k]->openFile();
    // Whatever was opened is closed again when a later one failed.
    const auto closeAll = [&] {
        // The reference lets each closed slot be set to null, so a second call skips it, as it
        // skips a slot already handed to closeTable.
        for (FILE*& f : out)
            if (f) {
                std::fclose(f);
                f = nullptr;
            }
    };
    for (int k = 0; k < 3; ++k)
        if (!out[k]) {
            const std::string path = files[k]->path();
            closeAll();
            throw RuntimeError("Failed to open file " + path);
        }

    std::fputs(kSegmentFileHeader, out[0]);
    for (size_t s = 0; s < segments_.size(); ++s) {
        const MergedSegment& m = segments_[s];
        std::fprintf(out[0], "%s\t%s\t%u\t%u\t%d\t%d\t", sampleName.c_str(), m.contig.c_str(), m.start, m.end,
                     m.numTargets, m.numSites);
        printSummary(out[0], means[s]);
        std::fputc('\t', out[0]);
        printSummary(out[0], fractions[s]);
        std::fputc('\n', out[0]);
    }
    FILE* table = out[0];
    // Cleared before closeTable, which ends the stream even when it throws; otherwise closeAll in
    // the handler would close it a second time.
    out[0] = nullptr;
    try {
        closeTable(table, segFile);
        std::fputs(kParameterFileHeader, out[1]);
        printParameter(out[1], "MEAN_BIAS", meanBias);
        printParameter(out[1], "BIAS_VARIANCE", biasVariance);
        printParameter(out[1], "OUTLIER_PROBABILITY", afOutliers);
        table = out[1];
        out[1] = nullptr;
        closeTable(table, afFile);
        std::fputs(kParameterFileHeader, out[2]);
        printParameter(out[2], "VARIANCE", variance);
        printParameter(out[2], "OUTLIER_PROBABILITY", crOutliers);
        table = out[2];
        out[2] = nullptr;
        closeTable(table, crFile);
    } catch (...) {
        closeAll();
        throw;
    }
    // Reached only after all three tables closed without error, so a failed write commits none of
    // them.
    for (OutputFile* f : files)
        f->commit();
}
