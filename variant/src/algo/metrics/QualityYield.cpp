/*
 * Totals reads, bases, bases of quality 20 and 30 and summed quality, both for the reads taken and
 * for those of them without the QC-fail flag, and prints one row. handleRead and merge work on
 * plain sums in v_; finalize then turns some of them into the printed values. It has to run once,
 * after the last merge, since it overwrites the sums it divides.
 */
#include "algo/metrics/QualityYield.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OptionParser.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s qy_metrics.txt\n\n";

const OptionDef kOptions[] = {
    {"include_secondary", 1, 0,
     "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0,
     "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

QualityYield::QualityYield(AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0])
{
    QualityYieldMetricsBuilder::Settings s;
    // Runs inside parseCommandLine and fills s by reference, so s is complete when it is copied
    // into the factory below. With two rows in kOptions, a name other than include_secondary can
    // only be include_supplementary; a third option needs its own case.
    auto option = [&](int c, int, const OptionParser& parser) {
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        const char* opt = parser.row().name;
        (std::strcmp(opt, "include_secondary") == 0 ? s.includeSecondary
                                                    : s.includeSupplementary) =
            trueOrFalse(opt, parser.text());
    };
    if (!parseCommandLine(argc, argv, kUsage, kOptions, option))
        return;
    addFactory(std::make_unique<QualityYieldMetricsBuilder>(s));
}

ReadMetrics* QualityYieldMetricsBuilder::create() const
{
    return new QualityYieldMetrics(settings_);
}

void QualityYieldMetrics::handleRead(Read& read, const std::string&, uint32_t)
{
    const uint16_t flag = read.flag;
    if ((flag & 0x100) && !settings_->includeSecondary)
        return;
    if ((flag & 0x800) && !settings_->includeSupplementary)
        return;
    const bool pf = !(flag & 0x200);
    const int64_t n = read.len > 0 ? read.len : 0;
    ++v_[kTotalReads];
    v_[kTotalBases] += n;
    if (pf) {
        ++v_[kPfReads];
        v_[kPfBases] += n;
    }
    if (n == 0)
        return;
    const uint8_t* q = read.quals();
    int64_t q20 = 0, q30 = 0, sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        // A read stored without qualities has none to count.
        if (q[i] == kNoQuality)
            continue;
        // Qualities 10, 20 and 30 give sum 60, q20 2 and q30 1; finalize later makes the yield 60
        // / 20 = 3.
        sum += q[i];
        q20 += q[i] >= 20;
        q30 += q[i] >= 30;
    }
    v_[kQ20Yield] += sum;
    v_[kQ20Bases] += q20;
    v_[kQ30Bases] += q30;
    if (pf) {
        v_[kPfQ20Yield] += sum;
        v_[kPfQ20Bases] += q20;
        v_[kPfQ30Bases] += q30;
    }
}

void QualityYieldMetrics::merge(const ReadMetrics& other)
{
    const auto& o = static_cast<const QualityYieldMetrics&>(other);
    // The read length is an average and cannot be added; finalize works it out from the merged
    // totals.
    for (int k = 0; k < kColumns; ++k)
        if (k != kReadLength)
            v_[k] += o.v_[k];
}

void QualityYieldMetrics::reset()
{
    for (int64_t& v : v_)
        v = 0;
}

void QualityYieldMetrics::finalize()
{
    // Integer division drops the remainder: 301 bases in 2 reads give a length of 150. Without
    // reads it is 0.
    v_[kReadLength] = v_[kTotalReads] ? v_[kTotalBases] / v_[kTotalReads] : 0;
    v_[kQ20Yield] /= 20;
    v_[kPfQ20Yield] /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& out) const
{
    out.emplace_back("TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\t"
                     "PF_Q20_BASES\tQ30_BASES\tPF_Q30_BASES\tQ20_EQUIVALENT_YIELD\t"
                     "PF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    std::string line;
    char buf[32];
    for (int k = 0; k < kColumns; ++k) {
        // k walks the column enum, so the enum's order has to match the title line.
        std::snprintf(buf, sizeof buf, k ? "\t%ld" : "%ld", static_cast<long>(v_[k]));
        line += buf;
    }
    out.push_back({line});
}

REGISTER_ALGO(QualityYield, "QualityYield", "QualityYield", kOptions);
