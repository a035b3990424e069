/*
 * Counts the bases of the accepted reads by letter, sequencing cycle and read end, and prints them
 * as percentages. The constructor turns the options into settings held by a factory, and the
 * metrics objects it creates point to those settings. handleRead and merge add plain counts;
 * division waits until getTextOutputs, so partial results can be summed first. The arrays of both
 * ends grow together to one shared length, which merging and printing rely on.
 */
#include "algo/metrics/BaseDistributionByCycle.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OptionParser.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s bd_metrics.txt\n\n";

const OptionDef kOptions[] = {
    {"aligned_reads_only", 1, 0,
     "Calculate the base distribution over aligned reads only\n(default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

// Base letter -> code: A, C, G, T in either case, 4 for anything else.
struct BaseCodes {
    uint8_t code[256];
    constexpr BaseCodes() : code()
    {
        // Everything starts as 4, so N and any other symbol land in the fifth column without a
        // test in the read loop.
        for (int i = 0; i < 256; ++i)
            code[i] = 4;
        const char* bases = "ACGT";
        for (int b = 0; b < 4; ++b) {
            code[static_cast<unsigned char>(bases[b])] = static_cast<uint8_t>(b);
            // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form: 'A' is
            // 0x41, 'a' is 0x61.
            code[static_cast<unsigned char>(bases[b] | 0x20)] = static_cast<uint8_t>(b);
        }
    }
};
constexpr BaseCodes kBaseCodes;

} // namespace

BaseDistributionByCycle::BaseDistributionByCycle(AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0])
{
    BaseDistributionByCycleMetricsBuilder::Settings s;
    auto option = [&](int c, int, const OptionParser& parser) {
        // Both options lack a short letter, so a valid one arrives as 0 and is told apart by its
        // row.
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        const char* opt = parser.row().name;
        (std::strcmp(opt, "aligned_reads_only") == 0 ? s.alignedOnly : s.passFilterOnly) =
            trueOrFalse(opt, parser.text());
    };
    if (!parseCommandLine(argc, argv, kUsage, kOptions, option))
        return;
    addFactory(std::make_unique<BaseDistributionByCycleMetricsBuilder>(s));
}

ReadMetrics* BaseDistributionByCycleMetricsBuilder::create() const
{
    // The object keeps the address of settings_, so this builder has to outlive what it creates.
    return new BaseDistributionByCycleMetrics(settings_);
}

void BaseDistributionByCycleMetrics::grow(size_t n)
{
    // The first end's length stands for both, because each resize below covers both ends.
    if (ends_[0].totals.size() >= n)
        return;
    for (End& e : ends_) {
        for (auto& c : e.counts)
            c.resize(n, 0.0);
        e.totals.resize(n, 0);
    }
}

void BaseDistributionByCycleMetrics::handleRead(Read& read, const std::string&, uint32_t)
{
    const uint16_t flag = read.flag;
    if (!metricTakesRead(flag, settings_->passFilterOnly, settings_->alignedOnly))
        return;
    // An accepted read without bases still counts as a read.
    ++readCount_;
    if (read.len <= 0)
        return;
    const size_t n = static_cast<size_t>(read.len);
    grow(n);
    // The second end needs both the paired flag and 0x80; an unpaired read goes to the first end.
    End& e = ends_[(flag & 0x1) && (flag & 0x80) ? 1 : 0];
    // Reverse reads are stored against the sequencing order: reordered, not
    // complemented.
    const bool reverse = flag & 0x10;
    const char* b = read.bases();
    for (size_t k = 0; k < n; ++k) {
        // In a reverse read of 100 bases, the base stored at k = 0 goes to index 99, which prints
        // as cycle 100.
        const size_t cycle = reverse ? n - 1 - k : k;
        e.counts[kBaseCodes.code[static_cast<uint8_t>(b[k])]][cycle] += 1.0;
        ++e.totals[cycle];
    }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other)
{
    const auto& o = static_cast<const BaseDistributionByCycleMetrics&>(other);
    readCount_ += o.readCount_;
    // This object may already be longer than the other, so the loop below runs over the other's
    // length.
    grow(o.ends_[0].totals.size());
    for (int r = 0; r < 2; ++r) {
        const End& from = o.ends_[r];
        End& to = ends_[r];
        for (size_t i = 0; i < from.totals.size(); ++i) {
            for (int c = 0; c < kCodes; ++c)
                to.counts[c][i] += from.counts[c][i];
            to.totals[i] += from.totals[i];
        }
    }
}

void BaseDistributionByCycleMetrics::reset()
{
    for (End& e : ends_) {
        for (auto& c : e.counts)
            c.clear();
        e.totals.clear();
    }
    readCount_ = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& out) const
{
    out.emplace_back("READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    std::vector<std::string>& lines = out.emplace_back();
    const size_t cycles = ends_[0].totals.size();
    bool anySecond = false;
    // Array length cannot show whether second-end reads occurred, as both ends grow together; a
    // nonzero total can.
    for (int64_t t : ends_[1].totals)
        anySecond = anySecond || t > 0;
    char buf[256];
    for (int r = 0; r < (anySecond ? 2 : 1); ++r) {
        const End& e = ends_[r];
        for (size_t i = 0; i < cycles; ++i) {
            // A cycle no read of this end reached prints 0, not "nan".
            double pct[kCodes] = {};
            if (e.totals[i] > 0)
                for (int c = 0; c < kCodes; ++c)
                    pct[c] = e.counts[c][i] * 100 / static_cast<double>(e.totals[i]);
            // Cycles of the second end continue after the first: with 150 cycles, its first one
            // prints as 151.
            std::snprintf(buf, sizeof buf, "%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", r + 1,
                          static_cast<int>(r * cycles + i + 1), pct[0], pct[1], pct[2], pct[3],
                          pct[4]);
            lines.emplace_back(buf);
        }
    }
}

REGISTER_ALGO(BaseDistributionByCycle, "BaseDistributionByCycle", "BaseDistributionByCycle", kOptions);
