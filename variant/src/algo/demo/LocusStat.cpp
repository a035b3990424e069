/*
 * Fills, empties and adds up histograms whose bin vector grows on demand, so two of them may
 * differ in length when they are summed.
 */
#include "algo/demo/LocusStat.h"

#include <algorithm>
#include <cmath>

#include "base/Assert.h"

void LocusStatHistogram::add(double value)
{
    maxValue = std::max(maxValue, value);
    // The clamp applies to the bin, not to maxValue. With the defaults 2.5 gives ceil(1.5) = 2,
    // and values at or below min go to bin 0.
    double bin = std::ceil((std::min(max, value) - min) / binsize);
    if (!(bin > 0))
        bin = 0;
    const size_t b = static_cast<size_t>(bin);
    if (counts.size() < b + 1)
        counts.resize(b + 1, 0);
    counts[b] += 1;
}

void LocusStatHistogram::reset()
{
    counts.clear();
    maxValue = min;
}

LocusStatHistogram& LocusStatHistogram::operator+=(const LocusStatHistogram& a)
{
    VASSERT(a.min == min && a.binsize == binsize);
    if (counts.size() < a.counts.size())
        counts.resize(a.counts.size(), 0);
    for (size_t i = 0; i < a.counts.size(); ++i)
        counts[i] += a.counts[i];
    maxValue = std::max(maxValue, a.maxValue);
    return *this;
}

int64_t LocusStatHistogram::total() const
{
    int64_t sum = 0;
    for (int64_t c : counts)
        sum += c;
    return sum;
}
