/*
 * Averages base quality per sequencing cycle and reports first and second reads as one run of
 * cycle numbers. The algo adds two builders, whose metrics differ in whether they stand for
 * original qualities. handleRead adds to sums and counts kept apart for first and second reads,
 * and merge adds up those of two metrics. Division waits until getTextOutputs, so merged parts
 * weigh by their counts.
 */
#include "algo/metrics/MeanQualityByCycle.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s mq_metrics.txt\n\n";

} // namespace

MeanQualityByCycle::MeanQualityByCycle(AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0])
{
    if (!parseCommandLine(argc, argv, kUsage))
        return;
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(
        MeanQualityByCycleMetricBuilder::Settings{false, true, false}));
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(
        MeanQualityByCycleMetricBuilder::Settings{false, true, true}));
}

ReadMetrics* MeanQualityByCycleMetricBuilder::create() const
{
    // The metric keeps a pointer to these settings, so the builder must outlive it.
    return new MeanQualityByCycleMetric(settings_);
}

// Testing firstSum_ alone is enough, because the four arrays are resized only here, together, and
// are cleared together.
void MeanQualityByCycleMetric::grow(size_t n)
{
    if (firstSum_.size() >= n)
        return;
    firstSum_.resize(n, 0.0);
    secondSum_.resize(n, 0.0);
    firstCount_.resize(n, 0);
    secondCount_.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(Read& read, const std::string&, uint32_t)
{
    const uint16_t flag = read.flag;
    if (!metricTakesRead(flag, settings_->passFilterOnly, settings_->alignedOnly))
        return;
    ++readCount_;
    // Reads are counted before this return, so the original-quality metric has a read count while
    // its arrays stay empty.
    if (settings_->originalQualities)
        return;
    const int32_t len = read.len;
    const uint8_t* q = len > 0 ? read.quals() : nullptr;
    // A read without qualities adds no cycle.
    if (!q || q[0] == kNoQuality)
        return;
    const size_t n = static_cast<size_t>(len);
    grow(n);
    const bool second = (flag & 0x1) && (flag & 0x80);
    double* sum = second ? secondSum_.data() : firstSum_.data();
    int64_t* count = second ? secondCount_.data() : firstCount_.data();
    const bool reverse = flag & 0x10;
    for (size_t k = 0; k < n; ++k) {
        if (q[k] == kNoQuality)
            continue;
        // SAM stores a reverse-strand read turned round, so its last stored quality is cycle 1:
        // with n 100, k 99 goes to index 0.
        const size_t i = reverse ? n - 1 - k : k;
        sum[i] += q[k];
        ++count[i];
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other)
{
    const auto& o = static_cast<const MeanQualityByCycleMetric&>(other);
    readCount_ += o.readCount_;
    // After growing, this side may be the longer one, so the loop is bounded by the other's
    // length.
    grow(o.firstSum_.size());
    for (size_t i = 0; i < o.firstSum_.size(); ++i) {
        firstSum_[i] += o.firstSum_[i];
        secondSum_[i] += o.secondSum_[i];
        firstCount_[i] += o.firstCount_[i];
        secondCount_[i] += o.secondCount_[i];
    }
}

void MeanQualityByCycleMetric::reset()
{
    firstSum_.clear();
    secondSum_.clear();
    firstCount_.clear();
    secondCount_.clear();
    readCount_ = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& out) const
{
    if (!settings_->originalQualities)
        out.emplace_back("CYCLE\tMEAN_QUALITY");
    else
        out.emplace_back(firstSum_.empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY");
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    std::vector<std::string>& lines = out.emplace_back();
    const size_t n = firstSum_.size();
    // A cycle no read of the group reached: not a number, the same one on
    // every machine.
    auto mean = [](double sum, int64_t count) {
        return count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
    };
    char buf[64];
    auto add = [&](size_t cycle, double value) {
        std::snprintf(buf, sizeof buf, "%d\t%lf", static_cast<int>(cycle), value);
        lines.emplace_back(buf);
    };
    for (size_t i = 0; i < n; ++i)
        add(i + 1, mean(firstSum_[i], firstCount_[i]));
    bool anySecond = false;
    for (int64_t c : secondCount_)
        anySecond = anySecond || c > 0;
    // Second reads are numbered on from the longest read of either end: with n 150 their first
    // cycle is 151. Without any second-read quality these rows are left out.
    if (anySecond)
        for (size_t j = 0; j < n; ++j)
            add(n + j + 1, mean(secondSum_[j], secondCount_[j]));
}

REGISTER_ALGO(MeanQualityByCycle, "MeanQualityByCycle", "MeanQualityByCycle", nullptr);
