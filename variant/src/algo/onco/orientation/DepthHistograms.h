#ifndef VARIANT_ALGO_ONCO_ORIENTATION_DEPTHHISTOGRAMS_H
#define VARIANT_ALGO_ONCO_ORIENTATION_DEPTHHISTOGRAMS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Bins of read depth 1 .. maxDepth, one per depth; deeper sites share the
// last bin, shallower ones (depth 0) the first.
struct DepthBinning {
    explicit DepthBinning(int maxDepth) : binCount(maxDepth) {}
    int binOf(int64_t depth) const
    {
        if (depth < 1)
            return 0;
        return depth < binCount ? static_cast<int>(depth - 1) : binCount - 1;
    }
    // The depth a bin stands for.
    static int depthOf(int bin) { return bin + 1; }

    int binCount;
};

struct DepthHistogram {
    std::vector<int64_t> counts; // by bin
    int64_t total = 0;
};

// Named histograms over one binning, in a fixed order of names.
class HistogramSet {
public:
    HistogramSet(const std::vector<std::string>& names, const DepthBinning& binning);

    // Null when the set has no histogram of that name.
    DepthHistogram* find(const std::string& name);
    const DepthHistogram* find(const std::string& name) const;
    void add(DepthHistogram& h, int64_t depth, int64_t count) const;

    // Adds the histogram of each name's partner on the other strand into the
    // name's own and drops the partner; the set then holds `canonical` only.
    void foldStrands(const std::vector<std::string>& canonical,
                     std::string (*partner)(const std::string&));

    // "depth", a column per name, then one row per depth 1 .. the last bin.
    void writeTable(FILE* out) const;

    std::vector<std::string> names;
    const DepthBinning* binning;
    std::map<std::string, DepthHistogram> histograms;
};

#endif
