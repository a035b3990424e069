/*
 * Holds one depth histogram per name, adds counts to them, merges strand partners and prints them
 * as a table. The names vector sets the column order, while the map holds the data. Folding
 * changes both, so partner names merged away can no longer be found afterwards.
 */
#include "algo/onco/orientation/DepthHistograms.h"

#include <cinttypes>

// Only the address of the binning is stored, so it must outlive the set.
HistogramSet::HistogramSet(const std::vector<std::string>& n, const DepthBinning& b)
    : names(n), binning(&b)
{
    for (const std::string& name : names)
        histograms[name].counts.assign(static_cast<size_t>(b.binCount), 0);
}

DepthHistogram* HistogramSet::find(const std::string& name)
{
    auto it = histograms.find(name);
    return it == histograms.end() ? nullptr : &it->second;
}

const DepthHistogram* HistogramSet::find(const std::string& name) const
{
    auto it = histograms.find(name);
    return it == histograms.end() ? nullptr : &it->second;
}

void HistogramSet::add(DepthHistogram& h, int64_t depth, int64_t count) const
{
    // The total moves together with the bins, so it stays their sum.
    h.counts[static_cast<size_t>(binning->binOf(depth))] += count;
    h.total += count;
}

void HistogramSet::foldStrands(const std::vector<std::string>& canonical,
                               std::string (*partner)(const std::string&))
{
    for (const std::string& name : canonical) {
        auto other = histograms.find(partner(name));
        if (other == histograms.end())
            continue;
        // Creates an empty histogram when only the partner was present, which is why the bins may
        // need to grow below.
        DepthHistogram& h = histograms[name];
        if (h.counts.size() < other->second.counts.size())
            h.counts.resize(other->second.counts.size(), 0);
        for (size_t i = 0; i < other->second.counts.size(); ++i)
            h.counts[i] += other->second.counts[i];
        h.total += other->second.total;
        histograms.erase(other);
    }
    names = canonical;
}

void HistogramSet::writeTable(FILE* out) const
{
    std::fputs("depth", out);
    for (const std::string& name : names)
        std::fprintf(out, "\t%s", name.c_str());
    std::fputc('\n', out);
    for (int bin = 0; bin < binning->binCount; ++bin) {
        std::fprintf(out, "%d", DepthBinning::depthOf(bin));
        for (const std::string& name : names) {
            const DepthHistogram* h = find(name);
            // A missing histogram or bin prints as 0, so each row has a value for every name.
            const int64_t v = h && static_cast<size_t>(bin) < h->counts.size()
                                  ? h->counts[static_cast<size_t>(bin)]
                                  : 0;
            std::fprintf(out, "\t%" PRId64, v);
        }
        std::fputc('\n', out);
    }
}
