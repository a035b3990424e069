#ifndef VARIANT_ALGO_METRICS_ALIGNMENTSTAT_H
#define VARIANT_ALGO_METRICS_ALIGNMENTSTAT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"

// The algo "AlignmentStat": a summary of the primary alignments (pass-filter
// and aligned reads, error rates, pairing, strand balance, chimeras, adapter
// reads, bad cycles) per read category.
class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(AlgoContext& ctx, int argc, char** argv);
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        const std::vector<std::string>* adapterKmers = nullptr;
        int maxInsertSize = 100000;
    };
    // The distinct 16-mers of the adapters and their reverse complements;
    // windows with more than one N are left out.
    explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters);
    // The settings point into the builder.
    AlignmentSummaryMetricBuilder(const AlignmentSummaryMetricBuilder&) = delete;
    AlignmentSummaryMetricBuilder& operator=(const AlignmentSummaryMetricBuilder&) = delete;
    ReadMetrics* create() const override;

    const std::vector<std::string>& adapterKmers() const { return kmers_; }

private:
    std::vector<std::string> kmers_;
    Settings settings_;
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder::Settings& s)
        : settings_(&s)
    {
    }
    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return c_.totalReads; }
    size_t bytes() const override
    {
        // A map node is about four pointers beside its pair.
        return sizeof(*this) + badCycleCounts_.capacity() * sizeof(int64_t) +
               hqMismatchHistogram_.size() * (4 * sizeof(void*) + 2 * sizeof(int64_t));
    }

    // Whether the first 16 stored bases are within one substitution of a k-mer.
    static bool matchesAdapter(const char* bases, int32_t len,
                               const std::vector<std::string>& kmers);

private:
    struct Counts {
        int64_t totalReads = 0, readBases = 0, pfReads = 0, pfNoiseReads = 0, adapterReads = 0;
        int64_t pfAlignedReads = 0, pfPositiveStrandReads = 0, readsAlignedInPairs = 0;
        int64_t chimeraCandidates = 0, chimeras = 0, pfHqAlignedReads = 0, pfAlignedBases = 0;
        int64_t pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0, mismatches = 0, indelEvents = 0;
    };
    struct Derived {
        double pctPfReads = 0, pctPfReadsAligned = 0, hqMedianMismatches = 0, mismatchRate = 0;
        double hqErrorRate = 0, indelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0;
        int64_t badCycles = 0;
        double strandBalance = 0, pctChimeras = 0, pctAdapter = 0;
    };
    void countChimera(Read& read);
    void countAlignedBases(Read& read, const std::string& ref, uint32_t refStart);
    // No-calls of a read that is not aligned (or fails QC) are bad bases.
    void countNoCalls(Read& read);
    // Room for the cycles of a read of len bases.
    void reserveCycles(int32_t len)
    {
        if (badCycleCounts_.size() <= static_cast<size_t>(len))
            badCycleCounts_.resize(static_cast<size_t>(len) + 1);
    }

    const AlignmentSummaryMetricBuilder::Settings* settings_;
    Counts c_;
    // Bad bases by cycle (1-based; slot 0 unused): dense, as long reads
    // have bad bases at nearly every cycle.
    std::vector<int64_t> badCycleCounts_;
    std::map<int64_t, int64_t> hqMismatchHistogram_; // mismatches per read -> reads
    Derived d_;
};

using MultiCategoryAlignmentSummaryMetric =
    MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters)
        : builder_(adapters)
    {
    }
    ReadMetrics* create() const override { return new MultiCategoryAlignmentSummaryMetric(builder_); }

private:
    AlignmentSummaryMetricBuilder builder_;
};

#endif
