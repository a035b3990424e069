/*
 * Sorts depths into shared bins and adds up the statistics built on them. HistogramLayout::build
 * fixes the bin bounds and a table from depth to bin, and binOf falls back on searchBin for depths
 * past the table. A histogram points to its layout without owning it, so the layout must be built
 * first and must outlive it. Merges work position by position and check nothing, so both sides
 * need the same layout and group order. Quantiles and medians come out as bin bounds, not as exact
 * depths.
 */
#include "algo/metrics/CoverageStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log10_tables.h"

namespace {

constexpr size_t kLookupDepths = 1 << 16;

} // namespace

const char* const kPartitionKindNames[kPartitionKinds] = {"sample", "readgroup", "library",
                                                          "platform", "center"};
const char* const kPartitionShortNames[kPartitionKinds] = {"sm", "rg", "lb", "pl", "cn"};

// Only a's mask selects the kinds compared, so both keys must belong to the same partition.
int compareGroupKeys(const GroupKey& a, const GroupKey& b)
{
    for (int k = 0; k < kPartitionKinds; ++k) {
        if (!(a.mask & (1u << k)))
            continue;
        if (a.row[k] != b.row[k])
            return a.row[k] < b.row[k] ? -1 : 1;
    }
    return 0;
}

std::string partitionTitle(uint32_t mask)
{
    std::string title;
    for (int k = 0; k < kPartitionKinds; ++k) {
        if (!(mask & (1u << k)))
            continue;
        if (!title.empty())
            title += '_';
        title += kPartitionKindNames[k];
    }
    return title;
}

// ---------------------------------------------------------------- HistogramLayout

void HistogramLayout::build(int32_t low, int32_t high, int32_t bins, bool logScale)
{
    bounds_.clear();
    if (!logScale) {
        double w = static_cast<double>(high - low) / bins;
        // Bounds are integers, so a step below 1 would repeat some; the bin count drops to one per
        // depth instead. With low 0, high 10 and 4 bins the step is 2.5 and rint gives the bounds
        // 0, 2, 5, 8, 10.
        if (w < 1) {
            bins = high - low;
            w = 1;
        }
        if (low > 0)
            bounds_.push_back(0);
        for (int32_t i = 0; i <= bins; ++i)
            bounds_.push_back(low + static_cast<int32_t>(std::rint(i * w)));
    } else {
        bounds_.push_back(0);
        // Zero is already a bound, so a low of 0 moves to 1 to keep the bounds distinct; low()
        // then returns 1.
        if (low == 0)
            low = 1;
        bounds_.push_back(low);
        // One bin per depth step at most: more would push the bounds past
        // high, out of order.
        bins = std::min(bins, high - low);
        if (bins >= 2) {
            const double c = std::log10(static_cast<double>(high - low)) / bins;
            int32_t p = low;
            for (int32_t i = 2; i <= bins; ++i) {
                // The max forces each bound past the previous one where the scale grows by less
                // than a whole depth. For low 1, high 101 and 5 bins, c is 0.4 and the bounds
                // become 0, 1, 2, 3, 7, 16, 101.
                const int32_t e = low + static_cast<int32_t>(std::floor(pow10_d((i - 2) * c)));
                p = std::max(p + 1, e);
                bounds_.push_back(p);
            }
        }
        bounds_.push_back(high);
    }
    low_ = low;
    high_ = high;

    // A table for the depths of everyday data; a high of millions would
    // make it large for nothing.
    lookup_.clear();
    const size_t n = bounds_.size();
    // The table index equals the depth only because the first bound is 0.
    for (size_t k = 1; k < n && lookup_.size() < kLookupDepths; ++k)
        for (int32_t d = bounds_[k - 1]; d < bounds_[k] && lookup_.size() < kLookupDepths; ++d)
            lookup_.push_back(static_cast<int16_t>(k - 1));
    if (lookup_.size() < kLookupDepths)
        lookup_.push_back(static_cast<int16_t>(n - 1));
}

size_t HistogramLayout::searchBin(int64_t depth) const
{
    // The last bound at or below depth.
    const auto it = std::upper_bound(bounds_.begin(), bounds_.end(), depth);
    // The subtraction cannot wrap, since binOf answers negative depths itself and the first bound
    // is 0.
    return static_cast<size_t>(it - bounds_.begin()) - 1;
}

// ---------------------------------------------------------------- DepthHistogram

void DepthHistogram::merge(const DepthHistogram& other)
{
    // An empty target adopts the other side whole, so default-constructed histograms can start a
    // sum without init.
    if (bins.empty()) {
        bins = other.bins;
        count = other.count;
        layout = other.layout;
        return;
    }
    if (bins.size() < other.bins.size())
        bins.resize(other.bins.size(), 0);
    for (size_t k = 0; k < other.bins.size(); ++k)
        bins[k] += other.bins[k];
    count += other.count;
}

std::string DepthHistogram::quantile(double q) const
{
    if (!layout)
        return "1";
    const size_t n = layout->binCount();
    const double x = static_cast<double>(count) * std::min(q, 1.0);
    size_t a = 1;
    if (x > 0) {
        size_t i = 0;
        int64_t run = 0;
        // The last bin is left untested, so i stops there if the target is not reached earlier.
        // With bounds 0, 2, 5, 8, 10, bins 1, 2, 3, 0, 0 and q 0.5, x is 3, the run reaches it at
        // i = 1, and the result is "5".
        for (; i + 1 < bins.size(); ++i) {
            run += bins[i];
            if (static_cast<double>(run) >= x)
                break;
        }
        a = i + 1;
    }
    char buf[24];
    if (a < n)
        std::snprintf(buf, sizeof buf, "%d", layout->bound(a));
    else
        std::snprintf(buf, sizeof buf, ">%d", layout->high());
    return buf;
}

double DepthHistogram::percentAbove(int32_t t) const
{
    if (count == 0 || !layout)
        return 0;
    int64_t above = 0;
    // Whole bins are summed from the one holding t, so the resolution is the bin width.
    for (size_t k = layout->binOf(t); k < bins.size(); ++k)
        above += bins[k];
    return 100.0 * static_cast<double>(above) / static_cast<double>(count);
}

std::vector<int64_t> DepthHistogram::suffixSums() const
{
    std::vector<int64_t> sums(bins.size(), 0);
    int64_t run = 0;
    // Running from the top needs one pass: bins 1, 2, 3 give 6, 5, 3, and entry 0 is the sum of
    // all bins.
    for (size_t k = bins.size(); k-- > 0;) {
        run += bins[k];
        sums[k] = run;
    }
    return sums;
}

int32_t DepthHistogram::median() const
{
    if (count == 0 || !layout)
        return layout ? layout->bound(0) : 0;
    // Half is rounded up: 5 values need a run of 3, and 4 values need 2.
    const int64_t half = count / 2 + count % 2;
    int64_t run = 0;
    for (size_t k = 0; k < bins.size(); ++k) {
        run += bins[k];
        if (run >= half)
            return layout->bound(k);
    }
    return layout->bound(bins.size() - 1);
}

// ---------------------------------------------------------------- CoverageStats

void mergeGroupStats(CoverageStats& into, const CoverageStats& from)
{
    into.loci += from.loci;
    into.total += from.total;
    for (const auto& [mask, groups] : from.groups) {
        std::vector<GroupStats>& to = into.groups[mask];
        // A new or shorter entry grows with empty groups, which then adopt the histograms merged
        // into them.
        if (to.size() < groups.size())
            to.resize(groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            to[g].hist.merge(groups[g].hist);
            to[g].sum += groups[g].sum;
        }
    }
}

void mergeCoverageStats(CoverageStats& into, const CoverageStats& from)
{
    mergeGroupStats(into, from);
    for (const auto& [mask, hists] : from.locusHistograms) {
        std::vector<DepthHistogram>& to = into.locusHistograms[mask];
        if (to.size() < hists.size())
            to.resize(hists.size());
        for (size_t j = 0; j < hists.size(); ++j)
            to[j].merge(hists[j]);
    }
}

size_t coverageStatsBytes(const CoverageStats& stats)
{
    const auto histogramBytes = [](const DepthHistogram& h) {
        return sizeof(DepthHistogram) + h.bins.capacity() * sizeof(int64_t);
    };
    size_t n = sizeof(CoverageStats);
    for (const auto& [mask, groups] : stats.groups) {
        n += 64; // map node
        // GroupStats embeds its histogram, whose size histogramBytes already includes, so it is
        // subtracted once here.
        for (const GroupStats& g : groups)
            n += sizeof(GroupStats) - sizeof(DepthHistogram) + histogramBytes(g.hist);
    }
    for (const auto& [mask, hists] : stats.locusHistograms) {
        n += 64;
        for (const DepthHistogram& h : hists)
            n += histogramBytes(h);
    }
    return n;
}
