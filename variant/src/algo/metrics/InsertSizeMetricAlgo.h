#ifndef VARIANT_ALGO_METRICS_INSERTSIZEMETRICALGO_H
#define VARIANT_ALGO_METRICS_INSERTSIZEMETRICALGO_H

#include <cstdint>
#include <map>

#include "algo/metrics/MultiLevelMetrics.h"

// The algo "InsertSizeMetricAlgo": the distribution of |TLEN| of the pairs
// with both reads mapped, per pair orientation, each pair counted once
// through its second read.
class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(AlgoContext& ctx, int argc, char** argv);
};

enum PairOrientation { kFR = 0, kTandem = 1, kRF = 2, kOrientations = 3 };

// FR when the forward read's 5' end lies before the reverse read's; TANDEM
// when both reads are on one strand.
PairOrientation pairOrientation(const Read& read);

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        double deviation = 10.0;
        double minReadRatio = 0.05;
        int32_t histWidth = 0; // 0: median + deviation x MAD
    };
    explicit InsertSizeMetricBuilder(Settings s) : settings_(s) {}
    ReadMetrics* create() const override;

private:
    Settings settings_;
};

struct InsertSizeStats {
    int64_t readPairs = 0;
    int32_t max = 0;
    int32_t min = 0;
    double median = 0;
    double mad = 0;
    double mean = 0;
    double sd = 0;
    int64_t widths[10] = {}; // 10% ... 90%, then 99%
};

class InsertSizeMetric : public ReadMetrics {
public:
    explicit InsertSizeMetric(const InsertSizeMetricBuilder::Settings& s) : settings_(s) {}
    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Summarises every orientation above the threshold and trims its
    // histogram's long tail; once.
    void finalize() override;
    int getNumTypes() const override { return 2; }
    void getTitles(std::vector<std::string>& out) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override;
    int64_t getReadCount() const override { return totalPairs_; }

    const InsertSizeStats& stats(int orientation) const { return stats_[orientation]; }

private:
    void computeOrientationStats(int o);
    // Orientations with more pairs than the threshold.
    bool written(int o) const { return pairCounts_[o] > threshold_; }

    InsertSizeMetricBuilder::Settings settings_;
    std::map<int32_t, int64_t> histograms_[kOrientations];
    int64_t pairCounts_[kOrientations] = {};
    int64_t totalPairs_ = 0;
    int64_t threshold_ = 0;
    InsertSizeStats stats_[kOrientations];
};

#endif
