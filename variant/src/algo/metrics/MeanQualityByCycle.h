#ifndef VARIANT_ALGO_METRICS_MEANQUALITYBYCYCLE_H
#define VARIANT_ALGO_METRICS_MEANQUALITYBYCYCLE_H

#include <cstdint>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"

// The algo "MeanQualityByCycle": the mean base quality at each sequencing
// cycle, the cycles of second reads numbered after those of first reads.
class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(AlgoContext& ctx, int argc, char** argv);
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool alignedOnly = false;
        bool passFilterOnly = true;
        // Original qualities: counts reads, takes no quality.
        bool originalQualities = false;
    };
    explicit MeanQualityByCycleMetricBuilder(Settings s) : settings_(s) {}
    ReadMetrics* create() const override;

private:
    Settings settings_;
};

class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder::Settings& s)
        : settings_(&s)
    {
    }
    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return readCount_; }

private:
    void grow(size_t n);

    const MeanQualityByCycleMetricBuilder::Settings* settings_;
    // Indexed by cycle - 1; all four of one length.
    std::vector<double> firstSum_, secondSum_;
    std::vector<int64_t> firstCount_, secondCount_;
    int64_t readCount_ = 0;
};

#endif
