/*
 * Declares the base-quality histogram metric, its factory and the algo that runs them. The factory
 * owns the settings and its metrics only point at them, so a factory must outlive the metrics it
 * made.
 */
#ifndef VARIANT_ALGO_METRICS_QUALDISTRIBUTION_H
#define VARIANT_ALGO_METRICS_QUALDISTRIBUTION_H

#include <cstdint>

#include "algo/metrics/MultiLevelMetrics.h"

// The algo "QualDistribution": how many bases carry each base quality.
class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(AlgoContext& ctx, int argc, char** argv);
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool alignedOnly = false;
        bool passFilterOnly = true;
        // When false, bases '.', 'N' and 'n' are left out of the histogram.
        bool includeNoCalls = false;
        // Original qualities: takes no read at all.
        bool originalQualities = false;
    };
    explicit QualityDistributionMetricBuilder(Settings s) : settings_(s) {}
    ReadMetrics* create() const override;

private:
    Settings settings_;
};

class QualityDistributionMetric : public ReadMetrics {
public:
    // Entries 0 to 127; handleRead drops higher values instead of clamping them.
    static constexpr int kQualities = 128;

    explicit QualityDistributionMetric(const QualityDistributionMetricBuilder::Settings& s)
        : settings_(&s)
    {
    }
    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return readCount_; }

    // No range check: quality must be from 0 to kQualities - 1.
    int64_t count(int quality) const { return histogram_[quality]; }

private:
    const QualityDistributionMetricBuilder::Settings* settings_;
    int64_t histogram_[kQualities] = {};
    int64_t readCount_ = 0;
};

#endif
