// The summary files of CoverageMetrics: per region the interval summary and
// interval statistics, over the run the sample summary, the depth
// statistics and the cumulative coverage, and per gene the gene summary.

#include <algorithm>
#include <functional>

#include "algo/metrics/CoverageMetrics.h"
#include "readdata/RefSeqTable.h"

namespace {

// Means print with a little added, so that an exact .xx5 rounds up.
constexpr double kNudge = 1e-12;

} // namespace

// Cells follow the order of thresholds_, as the header writers do, which keeps the columns
// aligned.
void CoverageMetrics::writeThresholds(FILE* f, const DepthHistogram& h) const
{
    for (int32_t t : thresholds_)
        std::fprintf(f, "\t%.1f", h.percentAbove(t) + kNudge);
}

// The cells start with a tab and end without a newline, so the caller writes the row label before
// them and ends the row after them.
void CoverageMetrics::writeGroupCells(FILE* f, const GroupStats& g, int64_t denominator) const
{
    // A zero sum prints 0.00 without dividing, so a group that saw no loci may pass a denominator
    // of 0.
    const double mean =
        g.sum ? static_cast<double>(g.sum) / static_cast<double>(denominator) + kNudge : 0.0;
    std::fprintf(f, "\t%ld\t%.2f\t%s\t%s\t%s", static_cast<long>(g.sum), mean,
                 g.hist.quantile(0.25).c_str(), g.hist.quantile(0.5).c_str(),
                 g.hist.quantile(0.75).c_str());
    writeThresholds(f, g.hist);
}

// The five columns per group and the threshold columns after them must match the cells of
// writeGroupCells in number and order. The total and average columns in front are filled by the
// callers themselves.
void CoverageMetrics::writeGroupHeader(FILE* f, const char* first, const Partition& p) const
{
    std::fprintf(f, "%s\ttotal_coverage\taverage_coverage", first);
    for (const std::string& text : p.texts) {
        const char* t = text.c_str();
        std::fprintf(f, "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3",
                     t, t, t, t, t);
        for (int32_t th : thresholds_)
            std::fprintf(f, "\t%s_%%_above_%d", t, th);
    }
    std::fputc('\n', f);
}

// Handles one region in two ways: its group medians go into histograms kept until
// writeIntervalStatistics, and its depths become one row in the file of each partition. It
// finishes by crediting the region to genes.
void CoverageMetrics::writeIntervalSummary(const RegionCopy& region, const CoverageStats& stats)
{
    for (const auto& [mask, groups] : stats.groups) {
        // The region's group medians, largest first, one per histogram.
        std::vector<DepthHistogram>& hists = intervalHistograms_[mask];
        // The histograms are sized by the first region that has this mask; later regions add to
        // the same ones.
        if (hists.empty()) {
            hists.resize(groups.size());
            for (DepthHistogram& h : hists)
                h.init(layout_);
        }
        std::vector<int32_t> medians;
        for (const GroupStats& g : groups)
            medians.push_back(g.hist.median());
        // Sorting drops the link to the group and leaves only the rank. Medians 12, 30 and 7 add
        // 30 to the first histogram, 12 to the second and 7 to the third, so a suffix sum of the
        // second counts regions where at least two groups reach a depth.
        std::sort(medians.begin(), medians.end(), std::greater<>());
        for (size_t i = 0; i < medians.size() && i < hists.size(); ++i)
            hists[i].add(medians[i]);

        // This skips only the row; the medians are already counted, and creditGenes still runs
        // after the loop.
        if (omitIntervalStat_)
            continue;
        const Partition& p = partition(mask);
        std::unique_ptr<TextFile>& file = intervalFiles_[mask];
        // The file is opened and given its header at the first row, then stays in the map so that
        // later regions append to it.
        if (!file) {
            file = std::make_unique<TextFile>(partitionFileName(mask, kIntervalSummary), name_);
            writeGroupHeader(file->file(), "Target", p);
        }
        FILE* f = file->file();
        // The start is printed plus one and the end unchanged, so a region from 99 to 200 reads
        // 100-200.
        std::fprintf(f, "%s:%u-%u\t%ld\t%.2f", region.contig.c_str(), region.start + 1, region.end,
                     static_cast<long>(stats.total),
                     static_cast<double>(stats.total) / static_cast<double>(stats.loci) + kNudge);
        for (const GroupStats& g : groups)
            writeGroupCells(f, g, stats.loci);
        std::fputc('\n', f);
    }
    creditGenes(region, stats);
}

// Writes a file per partition of the run totals, with a row per group and a closing row over all
// groups. Texts and statistics are both indexed by the group's place in the partition, so the two
// orders must agree.
void CoverageMetrics::writeSampleSummary()
{
    if (omitSampleStat_)
        return;
    for (const auto& [mask, groups] : total_.groups) {
        const Partition& p = partition(mask);
        TextFile file(partitionFileName(mask, kSampleSummary), name_);
        FILE* f = file.file();
        std::fputs("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3", f);
        for (int32_t t : thresholds_)
            std::fprintf(f, "\t%%_bases_above_%d", t);
        std::fputc('\n', f);
        for (size_t g = 0; g < groups.size(); ++g) {
            std::fputs(p.texts[g].c_str(), f);
            writeGroupCells(f, groups[g], total_.loci);
            std::fputc('\n', f);
        }
        std::fprintf(f, "%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", static_cast<long>(total_.total),
                     static_cast<double>(total_.total) / static_cast<double>(total_.loci) + kNudge);
        // The explicit close is what reports write errors and moves the file to its final name.
        file.close();
    }
}

void CoverageMetrics::writeStatistics()
{
    if (omitSampleStat_)
        return;
    for (const auto& [mask, groups] : total_.groups) {
        const Partition& p = partition(mask);
        TextFile file(partitionFileName(mask, kStatistics), name_);
        FILE* f = file.file();
        // The bin count comes from the first group, since the groups share one layout; without
        // groups the layout supplies it.
        const size_t n = groups.empty() ? layout_.binCount() : groups[0].hist.bins.size();
        std::fputs("Source_of_reads", f);
        // Each label pairs a bin's lower bound with the next one, which is excluded, and the last
        // bin is open. Bounds 0, 2, 5 give from_0_to_2), from_2_to_5) and from_5_to_inf.
        for (size_t k = 1; k < n; ++k)
            std::fprintf(f, "\tfrom_%d_to_%d)", layout_.bound(k - 1), layout_.bound(k));
        if (n)
            std::fprintf(f, "\tfrom_%d_to_inf", layout_.bound(n - 1));
        std::fputc('\n', f);
        for (size_t g = 0; g < groups.size(); ++g) {
            std::fprintf(f, "sample_%s", p.texts[g].c_str());
            for (int64_t c : groups[g].hist.bins)
                std::fprintf(f, "\t%ld", static_cast<long>(c));
            std::fputc('\n', f);
        }
        file.close();
    }
}

namespace {

// Header cells over the bins of the first histogram: prefix and bound.
void writeBoundHeader(FILE* f, const char* format, const HistogramLayout& layout, size_t bins)
{
    for (size_t k = 0; k < bins; ++k)
        std::fprintf(f, format, layout.bound(k));
    std::fputc('\n', f);
}

// One row per histogram: the label with j + 1, then its suffix sums.
void writeSuffixRows(FILE* f, const char* label, const std::vector<DepthHistogram>& hists)
{
    for (size_t j = 0; j < hists.size(); ++j) {
        std::fprintf(f, label, static_cast<unsigned long>(j + 1));
        for (int64_t s : hists[j].suffixSums())
            std::fprintf(f, "\t%ld", static_cast<long>(s));
        std::fputc('\n', f);
    }
}

} // namespace

// The counts file comes from the ranked per-locus histograms: row NSamples_2 under gte_5 holds the
// loci where at least two groups have a depth of 5 or more. The proportions file comes from the
// per-group histograms and has a row per group.
void CoverageMetrics::writeCumulativeCoverage()
{
    if (omitLocusStat_)
        return;
    for (const auto& [mask, hists] : total_.locusHistograms) {
        TextFile file(partitionFileName(mask, kCumulativeCounts), name_);
        writeBoundHeader(file.file(), "\tgte_%d", layout_, hists.empty() ? 0 : hists[0].bins.size());
        writeSuffixRows(file.file(), "NSamples_%lu", hists);
        file.close();
    }
    for (const auto& [mask, groups] : total_.groups) {
        const Partition& p = partition(mask);
        TextFile file(partitionFileName(mask, kCumulativeProportions), name_);
        FILE* f = file.file();
        writeBoundHeader(f, "\tgte_%d", layout_, groups.empty() ? 0 : groups[0].hist.bins.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            std::fputs(p.texts[g].c_str(), f);
            const std::vector<int64_t> sums = groups[g].hist.suffixSums();
            // The first suffix sum covers all the group's values, so rows start at 1.00 and never
            // rise: bins 1, 2, 1 give sums 4, 3, 1 and print 1.00, 0.75, 0.25.
            for (int64_t s : sums)
                std::fprintf(f, "\t%.2f", static_cast<double>(s) / static_cast<double>(sums[0]));
            std::fputc('\n', f);
        }
        file.close();
    }
}

// Prints the ranked medians gathered by writeIntervalSummary, so it has to run after the last
// region was passed there.
void CoverageMetrics::writeIntervalStatistics()
{
    if (omitIntervalStat_)
        return;
    for (const auto& [mask, hists] : intervalHistograms_) {
        TextFile file(partitionFileName(mask, kIntervalStatistics), name_);
        writeBoundHeader(file.file(), "\tdepth>=%d", layout_,
                         hists.empty() ? 0 : hists[0].bins.size());
        writeSuffixRows(file.file(), "At_least_%lu_samples", hists);
        file.close();
    }
}

// ---------------------------------------------------------------- genes

void CoverageMetrics::creditGenes(const RegionCopy& region, const CoverageStats& stats)
{
    if (!genes_)
        return;
    std::vector<const RefSeqTable::Gene*> listed;
    const bool found = region.hasContig &&
                       genes_->query(region.contig.c_str(), static_cast<int32_t>(region.start),
                                     static_cast<int32_t>(region.end), listed, perTranscript_);
    // The gene summary prints the group statistics alone: a gene keeps no
    // per-locus histograms (two per group and gene otherwise).
    if (!found) {
        // Entry 0 collects regions without a contig and those the query does not find.
        mergeGroupStats(geneStats_[0], stats);
        return;
    }
    // Gene indices shift by one because entry 0 is taken by "UNKNOWN".
    for (const RefSeqTable::Gene* g : listed)
        mergeGroupStats(geneStats_[static_cast<size_t>(g->index) + 1], stats);
}

// Walks genes outside and partitions inside, so the files of all partitions stay open together and
// each fills in gene order. They are closed only once the last gene is written.
void CoverageMetrics::writeGeneSummary()
{
    if (!genes_)
        return;
    std::map<uint32_t, std::unique_ptr<TextFile>> files;
    for (size_t e = 0; e < geneStats_.size(); ++e) {
        const CoverageStats& entry = geneStats_[e];
        for (const auto& [mask, groups] : entry.groups) {
            std::unique_ptr<TextFile>& file = files[mask];
            if (!file) {
                file = std::make_unique<TextFile>(partitionFileName(mask, kGeneSummary), name_);
                writeGroupHeader(file->file(), "Gene", partition(mask));
            }
            FILE* f = file->file();
            // A gene that no region was credited to has zero loci, and the test on the total keeps
            // it from dividing by them.
            const double mean =
                entry.total ? static_cast<double>(entry.total) / static_cast<double>(entry.loci) +
                                  kNudge
                            : 0.0;
            std::fprintf(f, "%s\t%ld\t%.2f", geneNames_[e].c_str(), static_cast<long>(entry.total),
                         mean);
            // The mean is taken over the number of values in the group's own histogram.
            for (const GroupStats& g : groups)
                writeGroupCells(f, g, g.hist.count);
            std::fputc('\n', f);
        }
    }
    for (auto& [mask, file] : files)
        file->close();
}
