#ifndef VARIANT_ALGO_METRICS_HISTOGRAM_MEDIAN_H
#define VARIANT_ALGO_METRICS_HISTOGRAM_MEDIAN_H

#include <cstdint>
#include <map>

// Medians of count histograms: ordered (key, count) pairs, keys ascending,
// such as a std::map from value to count. Keys with a zero count are
// ignored wherever they sit.

// With n the sum of the counts: 0 when n is 0; otherwise (low + high) / 2,
// low being the first key at which the running count reaches n/2 + n%2 and
// high the first at which it exceeds n/2 (integer halves), so an odd n
// gives the middle key and an even n the mean of the two middle keys.
template <class Histogram>
double countHistogramMedian(const Histogram& h)
{
    uint64_t n = 0;
    for (const auto& [key, count] : h)
        n += static_cast<uint64_t>(count);
    if (n == 0)
        return 0;
    const uint64_t lowAt = n / 2 + n % 2;
    const uint64_t highAbove = n / 2;
    uint64_t sum = 0;
    double low = 0;
    bool haveLow = false;
    for (const auto& [key, count] : h) {
        if (count == 0)
            continue;
        sum += static_cast<uint64_t>(count);
        if (!haveLow && sum >= lowAt) {
            low = static_cast<double>(key);
            haveLow = true;
        }
        if (sum > highAbove)
            return (low + static_cast<double>(key)) / 2;
    }
    return low; // not reached: the last key exceeds n/2
}

// The median absolute deviation from median: the median of the histogram
// that counts each key under |key - median| (equal deviations share a key).
template <class Histogram>
double countHistogramMedianAbsDev(const Histogram& h, double median)
{
    std::map<double, uint64_t> dev;
    for (const auto& [key, count] : h)
        if (count != 0) {
            const double d = static_cast<double>(key) - median;
            dev[d < 0 ? -d : d] += static_cast<uint64_t>(count);
        }
    return countHistogramMedian(dev);
}

#endif
