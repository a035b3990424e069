#ifndef VARIANT_ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H
#define VARIANT_ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H

#include <cstdint>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"

// The algo "BaseDistributionByCycle": per sequencing cycle and read end, the
// percentages of A, C, G, T and other bases.
class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(AlgoContext& ctx, int argc, char** argv);
};

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool alignedOnly = false;
        bool passFilterOnly = false;
    };
    explicit BaseDistributionByCycleMetricsBuilder(Settings s) : settings_(s) {}
    ReadMetrics* create() const override;

private:
    Settings settings_;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
public:
    static constexpr int kCodes = 5; // A, C, G, T, anything else

    explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder::Settings& s)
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
    // Counts of one read end, indexed by cycle - 1.
    struct End {
        std::vector<double> counts[kCodes];
        std::vector<int64_t> totals;
    };
    // Both ends to n cycles; they never shrink.
    void grow(size_t n);

    const BaseDistributionByCycleMetricsBuilder::Settings* settings_;
    End ends_[2];
    int64_t readCount_ = 0;
};

#endif
