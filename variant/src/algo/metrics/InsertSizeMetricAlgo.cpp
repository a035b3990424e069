/*
 * Tallies the absolute template length of read pairs in one ordered histogram per pair
 * orientation, and turns the histograms into a summary table and a histogram table. The
 * constructor parses the options into the settings of a factory, and each metric the factory
 * creates carries its own copy. Reads fill the histograms and merging adds them up; finalize then
 * fixes the pair counts and the threshold, computes the statistics and cuts the long tails. Titles
 * and text come after finalize, because its counts decide which orientations they show.
 */
#include "algo/metrics/InsertSizeMetricAlgo.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/metrics/histogram_median.h"
#include "base/Exception.h"
#include "base/OptionParser.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "\t\t  --algo %s is_metrics\n\n";

const OptionDef kOptions[] = {
    {"deviation", 1, 0, "Maximum multiples of standard deviation before it is cut (Default: 10)",
     OptionKind::Real, 0, DBL_MAX},
    {"hist_width", 1, 0, "Histogram width (Default: 0 for automatically determined)",
     OptionKind::Int, 0, INT32_MAX},
    {"min_read_ratio", 1, 0,
     "Minimum ratio of reads for a read category to be included in the output histogram "
     "(Default 0.05)",
     OptionKind::Real, 0, 0.5},
    {nullptr, 0, 0, nullptr},
};

// Indexed by PairOrientation, as is the table below, so the order has to follow kFR, kTandem, kRF.
const char* const kOrientationNames[kOrientations] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[kOrientations] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count",
                                                  "\tAll_Reads.rf_count"};

// Each product is formed in 64 bits, since size times count can exceed 32. Two pairs of 100 and
// one of 200 give 400 / 3 = 133.3; an empty histogram gives 0.
double mean(const std::map<int32_t, int64_t>& h)
{
    double sum = 0, n = 0;
    for (const auto& [size, count] : h) {
        sum += static_cast<double>(static_cast<int64_t>(size) * count);
        n += static_cast<double>(count);
    }
    return n > 0 ? sum / n : 0;
}

// Sample deviation with n - 1; m has to be the mean of the same histogram. For two pairs of 100
// and one of 200 the squares sum to 6666.7, and the root of half of that is 57.7. Fewer than two
// pairs give 0.
double standardDeviation(const std::map<int32_t, int64_t>& h, double m)
{
    double ss = 0, n = 0;
    for (const auto& [size, count] : h) {
        const double d = size - m;
        ss += static_cast<double>(count) * d * d;
        n += static_cast<double>(count);
    }
    return n > 1 ? std::sqrt(ss / (n - 1)) : 0;
}

} // namespace

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0])
{
    InsertSizeMetricBuilder::Settings s;
    auto option = [&](int c, int, const OptionParser& parser) {
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        const char* opt = parser.row().name;
        if (std::strcmp(opt, "deviation") == 0)
            s.deviation = parser.realValue();
        else if (std::strcmp(opt, "min_read_ratio") == 0)
            s.minReadRatio = parser.realValue();
        else
            s.histWidth = parser.intValue();
    };
    optionRefusal_ = [this](const OptionDef& row, const char* value, OptionRefused why) {
        refuseOptionValue(name_, row, value, why);
    };
    // When parsing returns false, no factory is added.
    if (!parseCommandLine(argc, argv, kUsage, kOptions, option))
        return;
    addFactory(std::make_unique<InsertSizeMetricBuilder>(s));
}

ReadMetrics* InsertSizeMetricBuilder::create() const
{
    return new InsertSizeMetric(settings_);
}

PairOrientation pairOrientation(const Read& read)
{
    const bool reverse = read.flag & 0x10;
    // 0x10 is this read's strand and 0x20 its mate's; equal bits mean one strand.
    if (reverse == static_cast<bool>(read.flag & 0x20))
        return kTandem;
    // Signed positions: a mate that ends before a forward read's start is RF.
    if (!reverse)
        return static_cast<int64_t>(read.pos) < static_cast<int64_t>(read.pos) + read.isize ? kFR
                                                                                         : kRF;
    // Here the mate is the forward read, so its start is compared with this read's end, where a
    // reverse read has its 5' end. A mate at 100 and an end at 400 give FR.
    return read.mpos < read.end ? kFR : kRF;
}

void InsertSizeMetric::handleRead(Read& read, const std::string&, uint32_t)
{
    // Each pair once, through its second read; both mapped, no duplicate.
    const uint16_t flag = read.flag;
    // The mask also drops secondary (0x100) and supplementary (0x800) lines, which would count a
    // pair again. A length of 0 stands for an unavailable size, as for mates on different
    // references.
    if (!(flag & 0x1) || (flag & (0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800)) || read.isize == 0)
        return;
    const int32_t insert = read.isize < 0 ? -read.isize : read.isize;
    ++histograms_[pairOrientation(read)][insert];
}

// Only the histograms are added, so merging belongs before finalize, which derives the counts from
// them and cuts their tails. The cast is unchecked: other must be an InsertSizeMetric.
void InsertSizeMetric::merge(const ReadMetrics& other)
{
    const auto& o = static_cast<const InsertSizeMetric&>(other);
    for (int k = 0; k < kOrientations; ++k)
        for (const auto& [size, count] : o.histograms_[k])
            histograms_[k][size] += count;
}

void InsertSizeMetric::reset()
{
    for (auto& h : histograms_)
        h.clear();
}

void InsertSizeMetric::finalize()
{
    totalPairs_ = 0;
    for (int o = 0; o < kOrientations; ++o) {
        pairCounts_[o] = 0;
        for (const auto& entry : histograms_[o])
            pairCounts_[o] += entry.second;
        totalPairs_ += pairCounts_[o];
    }
    // Needs the total over all orientations, hence the second loop. 1000 pairs at 0.05 give 50, so
    // an orientation needs 51 pairs to be written. With no pairs at all nothing passes, which
    // keeps empty histograms away from computeOrientationStats.
    threshold_ = static_cast<int64_t>(static_cast<double>(totalPairs_) * settings_.minReadRatio);
    for (int o = 0; o < kOrientations; ++o)
        if (written(o))
            computeOrientationStats(o);
}

void InsertSizeMetric::computeOrientationStats(int o)
{
    std::map<int32_t, int64_t>& h = histograms_[o];
    InsertSizeStats& st = stats_[o];
    st.readPairs = pairCounts_[o];
    st.min = h.begin()->first;
    st.max = h.rbegin()->first;
    st.median = countHistogramMedian(h);
    st.mad = countHistogramMedianAbsDev(h, st.median);
    st.mean = mean(h);
    st.sd = standardDeviation(h, st.mean);

    // The narrowest window centred on the median holding each fraction of
    // the pairs, widened by one size on each side per step.
    static const double kFractions[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    const auto at = [&h](int64_t size) {
        const auto it = h.find(static_cast<int32_t>(size));
        return it == h.end() ? 0 : it->second;
    };
    // With one pair of 100, two of 101, one of 102 and a median of 101, width 1 covers 2 of 4
    // pairs and fills the 10% to 50% entries; width 3 covers all and fills the rest.
    int64_t low = static_cast<int64_t>(st.median), high = low, covered = 0;
    for (;;) {
        covered += at(low);
        // In the first step both ends are the same size, which must count once.
        if (high != low)
            covered += at(high);
        const double fraction = static_cast<double>(covered) / static_cast<double>(st.readPairs);
        const int64_t width = high - low + 1;
        // A width is at least 1, so 0 marks an entry not yet reached, and the first width to reach
        // it stays.
        for (int k = 0; k < 9; ++k)
            if (fraction >= kFractions[k] && st.widths[k] == 0)
                st.widths[k] = width;
        if (fraction >= 0.99) {
            st.widths[9] = width;
            break;
        }
        if (!(low > st.min || high < st.max))
            break;
        --low;
        ++high;
    }

    // The long tail leaves the histogram and the mean.
    // A huge --deviation reaches past every size.
    const double limit = settings_.histWidth != 0 ? settings_.histWidth
                                                  : st.median + settings_.deviation * st.mad;
    // Clamped first, because converting a double beyond the int32_t range is undefined. A median
    // of 300, a MAD of 40 and a deviation of 10 keep sizes up to 700.
    const int32_t keep = limit >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit);
    for (auto it = h.upper_bound(keep); it != h.end();)
        it = h.erase(it);
    // Mean and deviation describe the trimmed histogram, whereas median, MAD, extremes, widths and
    // pair count keep describing the whole one. A histogram width below the smallest size leaves
    // nothing and gives 0 for both.
    st.mean = mean(h);
    st.sd = standardDeviation(h, st.mean);
}

void InsertSizeMetric::getTitles(std::vector<std::string>& out) const
{
    out.emplace_back("MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\t"
                     "MAX_INSERT_SIZE\tMEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\t"
                     "PAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
                     "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\t"
                     "WIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\t"
                     "WIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT");
    std::string hist = "insert_size";
    for (int o = 0; o < kOrientations; ++o)
        if (written(o))
            hist += kCountColumns[o];
    out.push_back(hist);
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    // Grown before the two references are taken, since a later resize could invalidate them.
    out.resize(out.size() + 2);
    std::vector<std::string>& summary = out[out.size() - 2];
    std::vector<std::string>& hist = out.back();
    std::map<int32_t, int64_t> sizes;
    char buf[4096];
    for (int o = 0; o < kOrientations; ++o) {
        if (!written(o))
            continue;
        const InsertSizeStats& st = stats_[o];
        const auto w = [&st](int k) { return static_cast<long>(st.widths[k]); };
        std::snprintf(buf, sizeof buf,
                      "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld"
                      "\t%ld",
                      st.median, st.mad, st.min, st.max, st.mean, st.sd,
                      static_cast<long>(st.readPairs), kOrientationNames[o], w(0), w(1), w(2), w(3),
                      w(4), w(5), w(6), w(7), w(8), w(9));
        summary.emplace_back(buf);
        // Collects the union of sizes: if FR has only 200 and RF only 300, both sizes get a row,
        // with 0 in the column that lacks them.
        for (const auto& entry : histograms_[o])
            sizes[entry.first] = 0;
    }
    for (const auto& entry : sizes) {
        std::string line = std::to_string(entry.first);
        for (int o = 0; o < kOrientations; ++o) {
            if (!written(o))
                continue;
            const auto it = histograms_[o].find(entry.first);
            line += '\t';
            line += std::to_string(it == histograms_[o].end() ? 0 : it->second);
        }
        hist.push_back(std::move(line));
    }
}

REGISTER_ALGO(InsertSizeMetricAlgo, "InsertSizeMetricAlgo", "InsertSizeMetricAlgo", kOptions);
