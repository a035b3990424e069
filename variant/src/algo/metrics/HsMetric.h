#ifndef VARIANT_ALGO_METRICS_HSMETRIC_H
#define VARIANT_ALGO_METRICS_HSMETRIC_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"
#include "readdata/IntervalList.h"

// Hybrid-selection metrics: how well a capture concentrated the reads on its
// baits and targets. Reads are classified against the baits (on, near or off
// bait) and counted toward the read and base totals; their high-quality
// bases build per-target depths, from which the coverage, penalty and
// dropout figures are derived at the end.

struct HsMetricOptions {
    int32_t nearDistance = 250; // a read within this of a bait is near bait
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    bool clipOverlappingReads = true;
    int32_t coverageCap = 200; // 1..32767, the last line of the histogram
};

// Merged intervals per contig, sorted by start; contigs in byte order.
using HsIntervalMap = std::map<std::string, std::vector<NamedInterval>>;

struct BaitSetInfo {
    std::string name; // BAIT_SET
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    // One GC fraction per merged target, in the order of the target map.
    std::map<std::string, std::vector<double>> targetGc;
};

// The bait-set name of an interval file: its base name without the last
// extension.
std::string baitSetName(const std::string& path);

// Estimated library size from read pairs and unique read pairs (0 when
// there are no duplicates).
int64_t hsLibrarySize(int64_t pairs, int64_t uniquePairs);

class HsMetricBuilder : public ReadMetricsFactory {
public:
    // The targets and baits of one contig, and the number of the contig's
    // first target among all targets (in map order).
    struct ContigIntervals {
        const std::vector<NamedInterval>* targets = nullptr;
        const std::vector<NamedInterval>* baits = nullptr;
        uint32_t firstTarget = 0;
    };

    HsMetricBuilder(const HsMetricOptions& options, BaitSetInfo info, HsIntervalMap targets,
                    HsIntervalMap baits, int64_t loadedTargets);
    ReadMetrics* create() const override;

    const HsMetricOptions& options() const { return options_; }
    const BaitSetInfo& info() const { return info_; }
    const HsIntervalMap& targets() const { return targets_; }
    int64_t loadedTargets() const { return loadedTargets_; }
    // Null for a contig with neither targets nor baits.
    const ContigIntervals* find(const char* contig) const;

private:
    HsMetricOptions options_;
    BaitSetInfo info_;
    HsIntervalMap targets_;
    HsIntervalMap baits_;
    int64_t loadedTargets_;
    std::map<std::string, ContigIntervals, std::less<>> contigs_;
};

// The accumulating part of the target metrics.
class TargetMetric : public ReadMetrics {
public:
    static constexpr int16_t kMaxDepth = 32767;

    explicit TargetMetric(const HsMetricBuilder& builder);

    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;

protected:
    const HsMetricBuilder& builder_;
    const HsMetricOptions& opt_;

    int64_t TOTAL_READS = 0, PF_READS = 0, pf_read_bases = 0, PF_UNIQUE_READS = 0;
    int64_t selected_pairs = 0, selected_unique_pairs = 0;
    int64_t PF_UQ_READS_ALIGNED = 0, PF_UQ_BASES_ALIGNED = 0;
    int64_t ON_BAIT_BASES = 0, NEAR_BAIT_BASES = 0, OFF_BAIT_BASES = 0;
    int64_t ON_TARGET_BASES = 0, on_target_paired_bases = 0;

    // High-quality depth per position of each target a read reached, by
    // the target's number in map order; saturates at kMaxDepth.
    std::map<uint32_t, std::vector<int16_t>> coverage_;
    std::vector<int64_t> baseQualHist_;  // coverage cap + 1 entries; higher qualities in the last
    std::vector<int64_t> cappedDepthHist_; // filled by finalize

    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0;
    double PCT_SELECTED_BASES = 0, PCT_OFF_BAIT = 0, ON_BAIT_VS_SELECTED = 0;
    double MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0, MEAN_TARGET_COVERAGE = 0;
    double ZERO_CVG_TARGETS_PCT = 0;
    int64_t PF_BASES_ALIGNED = 0;
    // Base counts while reads come in, fractions of PF_BASES_ALIGNED after.
    double exc_dupe = 0, exc_mapq = 0, exc_baseq = 0, exc_overlap = 0, exc_off_target = 0;
    double FOLD_80_BASE_PENALTY = 0;
    double PCT_TARGET_BASES[8] = {}; // 1, 2, 10, 20, 30, 40, 50, 100X
    double AT_DROPOUT = 0, GC_DROPOUT = 0;

private:
    // Candidates of one kind for a read span, from a forward-only cursor.
    void sweep(const std::vector<NamedInterval>* list, uint32_t& cursor, int64_t pad,
               uint32_t start, uint32_t end, std::vector<uint32_t>& out) const;
    // Bases to clip from the read's end where its mate overlaps it.
    static int64_t mateOverlap(const Read& read);
    void targetCoverage();
    void dropouts();

    // The contig of the last read and the sweep cursors on it.
    int32_t tid_ = -2;
    const HsMetricBuilder::ContigIntervals* contig_ = nullptr;
    uint32_t lastStart_ = 0;
    uint32_t targetCursor_ = 0, baitCursor_ = 0;
    // Per-read scratch, reused.
    std::vector<uint32_t> targetHits_, baitHits_;
};

class HsMetric : public TargetMetric {
public:
    explicit HsMetric(const HsMetricBuilder& builder) : TargetMetric(builder) {}

    void reset() override;
    void finalize() override;
    int getNumTypes() const override { return 2; }
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return TOTAL_READS; }

private:
    // Fold over-sequencing needed to reach a mean coverage goal; -1 when
    // there is no answer, 0 without duplicates.
    double hsPenalty(int64_t librarySize, int goal) const;

    double BAIT_DESIGN_EFFICIENCY = 0;
    double PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64_t HS_LIBRARY_SIZE = 0;
    double HS_PENALTY[6] = {}; // 10, 20, 30, 40, 50, 100X
};

#endif
