/*
 * Counts how often each base quality occurs over the reads of a run and prints the counts as a
 * two-column table. The constructor adds two factories that differ only in originalQualities, so a
 * shard fills two metrics, and the second takes no read and prints an empty title without rows.
 * handleRead fills a histogram per shard, merge adds the shards up, and the text methods read the
 * sums.
 */
#include "algo/metrics/QualDistribution.h"

#include <cstdio>
#include <memory>

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s qd_metrics.txt\n\n";

} // namespace

QualDistribution::QualDistribution(AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0])
{
    if (!parseCommandLine(argc, argv, kUsage))
        return;
    // The settings are positional. Unmapped reads are counted; QC-failed reads and no-call bases
    // are not.
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(
        QualityDistributionMetricBuilder::Settings{false, true, false, false}));
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(
        QualityDistributionMetricBuilder::Settings{false, true, false, true}));
}

ReadMetrics* QualityDistributionMetricBuilder::create() const
{
    return new QualityDistributionMetric(settings_);
}

void QualityDistributionMetric::handleRead(Read& read, const std::string&, uint32_t)
{
    if (!metricTakesRead(read.flag, settings_->passFilterOnly, settings_->alignedOnly) ||
        settings_->originalQualities)
        return;
    // Counted before the length and quality checks, so a read without bases still counts as taken.
    ++readCount_;
    if (read.len <= 0)
        return;
    const uint8_t* q = read.quals();
    const char* b = settings_->includeNoCalls ? nullptr : read.bases();
    if (!q)
        return;
    for (int32_t i = 0; i < read.len; ++i) {
        // Bases ACNT with qualities 30, 30, 2, 40 add two to entry 30 and one to entry 40; the N
        // is skipped.
        if (b && (b[i] == '.' || b[i] == 'N' || b[i] == 'n'))
            continue;
        // Past the table: 255 where the read has no qualities.
        if (q[i] < kQualities)
            ++histogram_[q[i]];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other)
{
    const auto& o = static_cast<const QualityDistributionMetric&>(other);
    readCount_ += o.readCount_;
    for (int i = 0; i < kQualities; ++i)
        histogram_[i] += o.histogram_[i];
}

void QualityDistributionMetric::reset()
{
    for (int64_t& c : histogram_)
        c = 0;
    readCount_ = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& out) const
{
    if (!settings_->originalQualities)
        out.emplace_back("QUALITY\tCOUNT_OF_Q");
    else
        out.emplace_back(readCount_ > 0 ? "QUALITY\tCOUNT_OF_OQ" : "");
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    // Appended even when it stays empty, so that the tables keep pace with the titles.
    std::vector<std::string>& lines = out.emplace_back();
    if (settings_->originalQualities && readCount_ == 0)
        return;
    char buf[64];
    for (int q = 0; q < kQualities; ++q)
        if (histogram_[q] != 0) {
            std::snprintf(buf, sizeof buf, "%lu\t%ld", static_cast<unsigned long>(q),
                          static_cast<long>(histogram_[q]));
            lines.emplace_back(buf);
        }
}

REGISTER_ALGO(QualDistribution, "QualDistribution", "QualDistribution", nullptr);
