/*
 * Keeps the loci of a debug setting and answers range queries with their one shared level, or 0
 * without a match.
 */
#include "algo/DebugLoci.h"

#include "algo/debug_loci.h"
#include "readdata/Region.h"

void DebugLoci::parse(const char* text)
{
    std::vector<std::string> texts;
    std::vector<Region> regions;
    level_ = parseDebugLoci(text ? text : "", texts, regions);
    loci_.clear();
    for (const Region& r : regions)
        loci_.push_back({r.contig, r.start, r.end});
}

int DebugLoci::levelFor(const char* contig, uint32_t start, uint32_t end) const
{
    for (const Locus& l : loci_) {
        if (l.contig == "*")
            return level_;
        // Half-open: [100, 200) misses [200, 300). A null contig can match "*" alone.
        if (contig && l.contig == contig && l.start < end && start < l.end)
            return level_;
    }
    return 0;
}
