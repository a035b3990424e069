/*
 * Reduces offsets to their median and the median distance from it, reordering the caller's vector.
 */
#include "algo/onco/tnsnv/median_and_mad.h"

#include <algorithm>
#include <cmath>

void medianAndMad(std::vector<uint64_t>& values, double& median, double& mad)
{
    if (values.empty()) {
        median = mad = -1;
        return;
    }
    std::sort(values.begin(), values.end());
    // For 3, 4, 9, 10 the median is 6.5; the sorted deviations 2.5, 2.5, 3.5, 3.5 give a mad of 3.
    const size_t n = values.size();
    if (n % 2)
        median = static_cast<double>(values[n / 2]);
    else
        median = static_cast<double>(static_cast<float>(values[n / 2 - 1] + values[n / 2]) * 0.5f);
    std::vector<double> deviations(n);
    for (size_t i = 0; i < n; ++i)
        deviations[i] = std::fabs(median - static_cast<double>(values[i]));
    std::sort(deviations.begin(), deviations.end());
    mad = n % 2 ? deviations[n / 2] : (deviations[n / 2 - 1] + deviations[n / 2]) / 2;
}
