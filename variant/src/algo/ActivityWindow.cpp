/*
 * Smooths activity values over neighbouring positions, sums them in a sliding array and cuts the
 * sums into regions. addRange passes positive values to spread, which writes through slot, and
 * then raises settled to the point later values cannot reach. popRegion returns regions ending at
 * or before settled and erases them. A walk runs upward: reset, then addRange and popRegion in
 * turn, then truncate so that the remainder can be popped.
 */
#include "algo/ActivityWindow.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const double SQRT_2PI = 2.5066282746310002;

// Fills one side of a symmetric kernel. Distance 0 counts once and the others twice, so both sides
// together sum to one: half 1 and sigma 1 give 0.399 and 0.242, which become 0.452 and 0.274.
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
    // Weights fall with distance, so the first one from the outside to reach the limit sets the
    // half width. If none does, the full width stays.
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
    erase(0, UINT64_MAX);
}

std::map<uint32_t, double> ActivityWindow::entries() const
{
    std::map<uint32_t, double> out;
    for (size_t i = lo_; i < hi_; ++i)
        if (held_[i])
            out.emplace(static_cast<uint32_t>(positionOf(i)), values_[i]);
    return out;
}

// The reference holds only until the next call, which may move or grow the array.
double& ActivityWindow::slot(uint32_t position)
{
    if (lo_ == hi_) {
        // Empty: start the array at this position.
        base_ = position;
        lo_ = hi_ = 0;
    } else if (position < base_) {
        // Behind the array (not on the walk's path): open room in front.
        const size_t d = static_cast<size_t>(base_ - position);
        values_.insert(values_.begin(), d, 0.0);
        held_.insert(held_.begin(), d, 0);
        base_ = position;
        lo_ += d;
        hi_ += d;
    }
    size_t i = static_cast<size_t>(position - base_);
    if (i >= values_.size() && lo_ > 0) {
        // Slide the held stretch to the front before growing.
        std::copy(values_.begin() + static_cast<std::ptrdiff_t>(lo_),
                  values_.begin() + static_cast<std::ptrdiff_t>(hi_), values_.begin());
        std::copy(held_.begin() + static_cast<std::ptrdiff_t>(lo_), held_.begin() + static_cast<std::ptrdiff_t>(hi_),
                  held_.begin());
        // With 8 slots, lo_ 5 and hi_ 8, index 8 becomes 3 and nothing grows. The vacated slots
        // must be cleared, because slots outside the held stretch are taken to be zero.
        const size_t n = hi_ - lo_;
        std::fill(values_.begin() + static_cast<std::ptrdiff_t>(n), values_.begin() + static_cast<std::ptrdiff_t>(hi_),
                  0.0);
        std::fill(held_.begin() + static_cast<std::ptrdiff_t>(n), held_.begin() + static_cast<std::ptrdiff_t>(hi_), 0);
        base_ += lo_;
        i -= lo_;
        lo_ = 0;
        hi_ = n;
    }
    if (i >= values_.size()) {
        const size_t size = std::max(i + 1, 2 * values_.size());
        values_.resize(size, 0.0);
        held_.resize(size, 0);
    }
    lo_ = std::min(lo_, i);
    hi_ = std::max(hi_, i + 1);
    held_[i] = 1;
    return values_[i];
}

void ActivityWindow::erase(uint64_t from, uint64_t to)
{
    if (lo_ == hi_ || to <= from)
        return;
    const size_t a = from <= positionOf(lo_) ? lo_ : static_cast<size_t>(std::min<uint64_t>(from - base_, hi_));
    const size_t b = to >= positionOf(hi_) ? hi_ : static_cast<size_t>(std::max<uint64_t>(to, base_) - base_);
    if (a >= b)
        return;
    std::fill(values_.begin() + static_cast<std::ptrdiff_t>(a), values_.begin() + static_cast<std::ptrdiff_t>(b),
              0.0);
    std::fill(held_.begin() + static_cast<std::ptrdiff_t>(a), held_.begin() + static_cast<std::ptrdiff_t>(b), 0);
    // Holes in the middle stay; only the ends move in, so lo_ and hi_ - 1 are held entries again.
    while (lo_ < hi_ && !held_[lo_])
        ++lo_;
    while (hi_ > lo_ && !held_[hi_ - 1])
        --hi_;
    if (lo_ == hi_)
        lo_ = hi_ = 0;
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
        double& e = slot(position);
        for (uint32_t c = 0; c < count; ++c)
            e += value;
        return;
    }
    // Repeated additions, not one scaled addition, so the sums round exactly
    // as the same value added count times.
    const int64_t h = static_cast<int64_t>(kernel.size()) - 1;
    // Nothing lands before start, and the mass cut off is lost. With start 100 and h 3, position
    // 101 covers 100 to 104, and position 98 gives lo 2 and covers 100 and 101.
    const int64_t lo = -std::min<int64_t>(h, static_cast<int64_t>(position) - start);
    if (lo > h)
        return;
    // Both ends first, so the array is sized before the pointer is taken.
    slot(static_cast<uint32_t>(position + lo));
    slot(static_cast<uint32_t>(position + h));
    const size_t first = static_cast<size_t>(position + lo - base_);
    double* e = values_.data() + first;
    uint8_t* held = held_.data() + first;
    for (int64_t i = lo; i <= h; ++i, ++e, ++held) {
        const double add = kernel[static_cast<size_t>(i < 0 ? -i : i)] * value;
        *held = 1;
        for (uint32_t c = 0; c < count; ++c)
            *e += add;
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
            // Adds the value at p once per position of the band, which is cut at position 0: p
            // 1000 and band 10 give 21 additions.
            const uint32_t band = std::min(static_cast<uint32_t>(s), reach);
            spread(p, v, band + std::min(p, band) + 1);
        } else {
            const uint32_t band = std::min(static_cast<uint32_t>(s), static_cast<uint32_t>(maxEventSpread));
            for (uint32_t q = p - std::min(p, band); q <= p + band; ++q)
                spread(q, v, 1);
        }
    }
    // Ranges must come in ascending order: later values then lie at end or beyond, so positions
    // below end - reach are final. End 1000, event spread 50 and kernel half width 30 give 920.
    settled = end > reach ? end - reach : 0;
    lastAdded = end;
}

void ActivityWindow::truncate(uint32_t position)
{
    lastAdded = std::min(lastAdded, position);
    erase(position, UINT64_MAX);
    settled = UINT32_MAX;
}

// On false both outputs hold one position: 0, settled, or the start of an active region that is
// still waiting.
bool ActivityWindow::popRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize,
                               uint32_t maxSize)
{
    if (settled <= maxSize) {
        regionStart = regionEnd = 0;
        return false;
    }
    regionStart = regionEnd = settled;
    // Drop the settled positions before the first active one.
    size_t i = lo_;
    while (i < hi_ && positionOf(i) < settled && !(held_[i] && values_[i] > activeThreshold))
        ++i;
    if (i < hi_)
        erase(positionOf(lo_), positionOf(i));
    else
        erase(0, UINT64_MAX);
    if (lo_ == hi_ || positionOf(i = lo_) >= settled)
        return false;
    regionStart = static_cast<uint32_t>(positionOf(i));
    const uint64_t limit = static_cast<uint64_t>(regionStart) + maxSize;
    // The cut may fall anywhere up to limit, so even a short region waits until maxSize positions
    // from its start are settled.
    if (settled < limit) {
        regionEnd = regionStart;
        return false;
    }

    uint64_t endPos = static_cast<uint64_t>(regionStart) + 1;
    // f is the value at endPos - 1 and l the one before it. As l starts at 0, the first position
    // is no minimum.
    double f = values_[i], l = 0, best = DBL_MAX;
    uint64_t cut = regionStart;
    for (++i; i < hi_ && held_[i] && endPos < limit && values_[i] > activeThreshold; ++i) {
        const double t = values_[i];
        // The position before endPos is a local minimum; later equal ones win.
        if (l > f && t >= f && f <= best && endPos >= static_cast<uint64_t>(regionStart) + minSize) {
            // The minimum becomes the region's last position. Values 0.9, 0.5, 0.7, 0.8 from 100
            // with minSize 2 and maxSize 4 give the region [100, 102).
            cut = endPos;
            best = f;
        }
        ++endPos;
        l = f;
        f = t;
    }
    // A region that ends before limit is not cut, whatever minima it has.
    if (endPos == limit && cut > regionStart) {
        // Keep the full length when its last position is itself the best
        // local minimum.
        const bool lastIsMin = i < hi_ && held_[i] && f <= best && values_[i] >= f && l > f;
        if (!lastIsMin)
            endPos = cut;
    }
    regionEnd = static_cast<uint32_t>(endPos);
    // What follows a cut stays held, so the next call can start there.
    erase(0, regionEnd);
    return true;
}
