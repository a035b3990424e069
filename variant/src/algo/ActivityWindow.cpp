#include "algo/ActivityWindow.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const double SQRT_2PI = 2.5066282746310002;

void gaussian(std::vector<double>& k, int half, double sigma)
{
    k.resize(static_cast<size_t>(half) + 1);
    double sum = 0;
    for (int d = 0; d <= half; ++d) {
        k[d] = std::exp(-static_cast<double>(d) * d / (2 * sigma * sigma)) / (sigma * SQRT_2PI);
        sum += d ? 2 * k[d] : k[d];
    }
    for (double& v : k)
        v /= sum;
}

} // namespace

ActivityWindow::ActivityWindow(int filterSize, double sigma, double minProbToKeep)
{
    if (filterSize <= 0)
        return;
    gaussian(kernel, filterSize, sigma);
    int keep = filterSize;
    for (int d = filterSize; d >= 0; --d) {
        if (kernel[d] >= minProbToKeep) {
            keep = d;
            break;
        }
    }
    // Rebuilt rather than cut so the trimmed kernel sums to one again.
    gaussian(kernel, keep, sigma);
}

void ActivityWindow::reset(uint32_t position)
{
    start = position;
    lastAdded = 0;
    settled = 0;
    profile.clear();
}

uint32_t ActivityWindow::spreadDistance() const
{
    if (kernel.empty())
        return static_cast<uint32_t>(maxEventSpread);
    return static_cast<uint32_t>(maxEventSpread) + static_cast<uint32_t>(kernel.size() - 1);
}

void ActivityWindow::spread(uint32_t position, double value, uint32_t count)
{
    if (kernel.empty()) {
        double& e = profile[position];
        for (uint32_t c = 0; c < count; ++c)
            e += value;
        return;
    }
    // Repeated additions, not one scaled addition, so the sums round exactly
    // as the same value added count times.
    const int64_t h = static_cast<int64_t>(kernel.size()) - 1;
    const int64_t lo = -std::min<int64_t>(h, static_cast<int64_t>(position) - start);
    auto hint = profile.end();
    for (int64_t i = lo; i <= h; ++i) {
        const double add = kernel[static_cast<size_t>(i < 0 ? -i : i)] * value;
        hint = profile.try_emplace(hint, static_cast<uint32_t>(position + i), 0.0);
        double& e = hint->second;
        for (uint32_t c = 0; c < count; ++c)
            e += add;
        ++hint;
    }
}

void ActivityWindow::addValue(uint32_t position, double value)
{
    spread(position, value, 1);
}

void ActivityWindow::addRange(uint32_t begin, uint32_t end, const double* values, const int* spans)
{
    const uint32_t reach = spreadDistance();
    for (uint32_t p = begin; p < end; ++p) {
        const double v = values[p - begin];
        if (!(v > 0))
            continue;
        const int s = spans ? spans[p - begin] : 0;
        if (s <= 0) {
            spread(p, v, 1);
        } else if (repeatAtCentre) {
            const uint32_t band = std::min(static_cast<uint32_t>(s), reach);
            spread(p, v, band + std::min(p, band) + 1);
        } else {
            const uint32_t band = std::min(static_cast<uint32_t>(s), static_cast<uint32_t>(maxEventSpread));
            for (uint32_t q = p - std::min(p, band); q <= p + band; ++q)
                spread(q, v, 1);
        }
    }
    settled = end > reach ? end - reach : 0;
    lastAdded = end;
}

void ActivityWindow::truncate(uint32_t position)
{
    lastAdded = std::min(lastAdded, position);
    profile.erase(profile.lower_bound(position), profile.end());
    settled = UINT32_MAX;
}

bool ActivityWindow::popRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize,
                               uint32_t maxSize)
{
    if (settled <= maxSize) {
        regionStart = regionEnd = 0;
        return false;
    }
    regionStart = regionEnd = settled;
    auto it = profile.begin();
    while (it != profile.end() && it->first < settled) {
        if (it->second > activeThreshold)
            break;
        it = profile.erase(it);
    }
    if (it == profile.end() || it->first >= settled)
        return false;
    regionStart = it->first;
    const uint64_t limit = static_cast<uint64_t>(regionStart) + maxSize;
    if (settled < limit) {
        regionEnd = regionStart;
        return false;
    }

    uint64_t endPos = static_cast<uint64_t>(regionStart) + 1;
    double f = it->second, l = 0, best = DBL_MAX;
    uint64_t cut = regionStart;
    for (++it; it != profile.end() && it->first == endPos && endPos < limit && it->second > activeThreshold;
         ++it) {
        const double t = it->second;
        // The position before endPos is a local minimum; later equal ones win.
        if (l > f && t >= f && f <= best && endPos >= static_cast<uint64_t>(regionStart) + minSize) {
            cut = endPos;
            best = f;
        }
        ++endPos;
        l = f;
        f = t;
    }
    if (endPos == limit && cut > regionStart) {
        // Keep the full length when its last position is itself the best
        // local minimum.
        const bool lastIsMin =
            it != profile.end() && it->first == endPos && f <= best && it->second >= f && l > f;
        if (!lastIsMin)
            endPos = cut;
    }
    regionEnd = static_cast<uint32_t>(endPos);
    profile.erase(profile.begin(), profile.lower_bound(regionEnd));
    return true;
}
