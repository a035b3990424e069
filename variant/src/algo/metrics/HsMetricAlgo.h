#ifndef VARIANT_ALGO_METRICS_HSMETRICALGO_H
#define VARIANT_ALGO_METRICS_HSMETRICALGO_H

#include <memory>
#include <string>

#include "algo/metrics/HsMetric.h"

class FAHandle;

// The algo "HsMetricAlgo": hybrid-selection metrics of the reads against a
// target and a bait interval file (one file serves as both when only one
// is given).
class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(AlgoContext& ctx, int argc, char** argv);
    ~HsMetricAlgo() override;

private:
    // Loads, merges and exports one interval file.
    void loadIntervals(const std::string& path, IntervalList& list, HsIntervalMap& out) const;

    std::unique_ptr<IntervalList> targets_;
    std::unique_ptr<IntervalList> baits_;
};

// The bait-set description of merged targets and baits on a reference: the
// name from the bait file's path, territories, genome size and the GC
// fraction of every target.
BaitSetInfo describeBaitSet(const std::string& baitPath, const HsIntervalMap& targets,
                            const HsIntervalMap& baits, FAHandle& reference);

#endif
