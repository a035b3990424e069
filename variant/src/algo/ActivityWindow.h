#ifndef VARIANT_ALGO_ACTIVITYWINDOW_H
#define VARIANT_ALGO_ACTIVITYWINDOW_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The activity profile of a haplotype caller's engine: per-position activity
// values smoothed by a Gaussian kernel, handed out as active regions once the
// profile around them can no longer change. One per engine, reset per shard.
class ActivityWindow {
public:
    // Kernel of half width filterSize and the given sigma, trimmed to the
    // entries whose normalised weight reaches minProbToKeep; filterSize 0
    // means no smoothing.
    ActivityWindow(int filterSize, double sigma, double minProbToKeep);

    // Starts a new walk at position: smoothing puts no mass before it.
    void reset(uint32_t position);
    // How far beyond a position its value can reach.
    uint32_t spreadDistance() const;
    void addValue(uint32_t position, double value);
    // Values (and optional per-position bands, <= 0 for none) of positions
    // [begin, end).
    void addRange(uint32_t begin, uint32_t end, const double* values, const int* spans);
    // Drops everything at or after position and settles the rest.
    void truncate(uint32_t position);
    // The next settled active region [regionStart, regionEnd), at most
    // maxSize long, cut at its lowest local minimum past minSize when longer.
    bool popRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize, uint32_t maxSize);

    // The values held, by position (a copy; for tests and debugging).
    std::map<uint32_t, double> entries() const;

    std::vector<double> kernel; // one side; entry d for distance d
    uint32_t start = 0;
    uint32_t lastAdded = 0;
    uint32_t settled = 0;
    int maxEventSpread = 50;
    double activeThreshold = 0.002;
    bool repeatAtCentre = true;

private:
    // Adds value (count times in a row) at position through the kernel.
    void spread(uint32_t position, double value, uint32_t count);
    // The value slot of position, marked held.
    double& slot(uint32_t position);
    // Drops the held values of positions [from, to).
    void erase(uint64_t from, uint64_t to);
    uint64_t positionOf(size_t index) const { return base_ + index; }

    // The profile as a sliding array: index i is position base_ + i, held
    // where held_[i] is set (a position can hold 0). Held entries lie in
    // [lo_, hi_); everything outside is zero and not held. A region's
    // worth of positions, reused along the shard: no allocation per value.
    std::vector<double> values_;
    std::vector<uint8_t> held_;
    uint64_t base_ = 0;
    size_t lo_ = 0;
    size_t hi_ = 0;
};

#endif
