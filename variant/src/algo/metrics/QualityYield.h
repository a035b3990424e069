#ifndef VARIANT_ALGO_METRICS_QUALITYYIELD_H
#define VARIANT_ALGO_METRICS_QUALITYYIELD_H

#include <cstdint>

#include "algo/metrics/MultiLevelMetrics.h"

// The algo "QualityYield": reads and bases of the input, those passing the
// quality checks, bases of quality 20 and 30, and the quality-weighted yield.
class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(AlgoContext& ctx, int argc, char** argv);
};

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool includeSecondary = false;
        bool includeSupplementary = false;
    };
    explicit QualityYieldMetricsBuilder(Settings s) : settings_(s) {}
    ReadMetrics* create() const override;

private:
    Settings settings_;
};

class QualityYieldMetrics : public ReadMetrics {
public:
    explicit QualityYieldMetrics(const QualityYieldMetricsBuilder::Settings& s) : settings_(&s) {}
    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Read length and the Q20-equivalent yields; once, before printing.
    void finalize() override;
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return v_[kTotalReads]; }

private:
    // The columns, in output order.
    enum {
        kTotalReads,
        kPfReads,
        kReadLength,
        kTotalBases,
        kPfBases,
        kQ20Bases,
        kPfQ20Bases,
        kQ30Bases,
        kPfQ30Bases,
        kQ20Yield,
        kPfQ20Yield,
        kColumns
    };

    const QualityYieldMetricsBuilder::Settings* settings_;
    int64_t v_[kColumns] = {};
};

#endif
