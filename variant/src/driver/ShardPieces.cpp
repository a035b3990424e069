/*
 * Works out which stretches of the contigs a run covers and cuts them by the optional shard
 * regions. buildRegionList turns the contig list and the intervals into regions, and
 * buildShardPieces makes the pieces from those. Each piece points into the regions vector and
 * carries its index there as group, so that vector must neither grow nor go away while the pieces
 * are in use.
 */
#include "driver/ShardPieces.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/IntervalList.h"

namespace {

uint32_t contigEnd(const Contig& c)
{
    return static_cast<uint32_t>(c.length); // -1 (unknown) reaches any position
}

Shard makePiece(const Region& region, uint32_t start, uint32_t end, int group)
{
    Shard p;
    p.contig = region.contig;
    p.start = start;
    p.end = end;
    p.group = group;
    p.number = 0;
    p.region = &region;
    return p;
}

uint64_t length(uint32_t start, uint32_t end)
{
    // The comparison has to come first because the unsigned difference would wrap: start 120 and
    // end 100 would give 4294967276 instead of 0.
    return end > start ? end - start : 0;
}

} // namespace

void buildRegionList(const std::vector<Contig>& contigs, const IntervalList* intervals,
                     std::vector<Region>& regions)
{
    regions.clear();
    if (!intervals) {
        for (const Contig& c : contigs) {
            Region r;
            r.contig = c.name;
            r.start = static_cast<uint32_t>(c.start);
            r.end = contigEnd(c);
            regions.push_back(r);
        }
        return;
    }
    RegionMap map;
    intervals->toMap(map);
    for (const Contig& c : contigs) {
        auto it = map.find(c.name);
        if (it == map.end())
            continue;
        for (const Region& pair : it->second) {
            Region r;
            // The name is taken from the contig list because the local map is gone once the
            // function returns.
            r.contig = c.name;
            // On a contig from 0 to 100, the interval 80-150 becomes 80-100, while 120-150 becomes
            // 120-100, an empty region with its start above its end.
            r.start = std::max(pair.start, static_cast<uint32_t>(c.start));
            r.end = std::min(pair.end, contigEnd(c));
            regions.push_back(r);
        }
        // Dropping each matched contig leaves just the names that no contig claimed, which are
        // reported below.
        map.erase(it);
    }
    for (const auto& [name, list] : map)
        std::fprintf(stderr, "Unknown contig %s, ignored\n", name.c_str());
}

bool buildShardPieces(const std::vector<Contig>& contigs, const std::vector<Region>& regions,
                      const RegionMap& shardRegions, std::vector<Shard>& pieces, uint64_t& bases)
{
    pieces.clear();
    bases = 0;
    if (shardRegions.empty()) {
        for (size_t i = 0; i < regions.size(); ++i) {
            const Region& r = regions[i];
            pieces.push_back(makePiece(r, r.start, r.end, static_cast<int>(i)));
            // An interval past its contig's end starts above its end.
            bases += length(r.start, r.end);
        }
        return true;
    }

    // Merging works on a copy, as the caller's map is const.
    RegionMap shards(shardRegions);
    merge_region_map(shards);

    // The shard regions must run unbroken through the contig list.
    const Region* previous = nullptr;
    size_t previousContig = 0;
    for (size_t i = 0; i < contigs.size(); ++i) {
        auto it = shards.find(contigs[i].name);
        if (it == shards.end())
            continue;
        const std::vector<Region>& list = it->second;
        const Region* before = nullptr;
        const Region* after = nullptr;
        // The stretch breaks when a contig was skipped, when the previous one is not covered to
        // its end, or when this one is not covered from 0. If A is 1000 long, A:0-900 followed by
        // B:0-500 fails because 900 is below 1000.
        if (previous &&
            (i != previousContig + 1 || previous->end < contigEnd(contigs[previousContig]) ||
             list.front().start != 0)) {
            before = previous;
            after = &list.front();
        } else if (list.size() >= 2) {
            // More than one region left in a contig after the merge counts as a gap, and the first
            // two are enough to name it.
            before = &list[0];
            after = &list[1];
        }
        if (before) {
            std::fprintf(stderr, "Discontinuity between shard %s and %s\n",
                         Region::toString(*before).c_str(), Region::toString(*after).c_str());
            return false;
        }
        previous = &list.back();
        previousContig = i;
    }

    const std::vector<Region>* current = nullptr;
    size_t next = 0;
    const char* contig = nullptr;
    for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        const int group = static_cast<int>(i);
        // next moves only forward within a contig, so the regions of one contig must stand
        // together in ascending order; a new name starts again at the contig's first shard region.
        if (!contig || std::strcmp(contig, r.contig) != 0) {
            contig = r.contig;
            auto it = shards.find(r.contig);
            current = it == shards.end() ? nullptr : &it->second;
            next = 0;
        }
        if (!current)
            continue;
        if (isNoCoor(r.contig)) {
            // NO_COOR gets at most one piece here, and it adds nothing to bases.
            if (next < current->size()) {
                const Region& s = (*current)[next];
                pieces.push_back(
                    makePiece(r, std::max(s.start, r.start), std::min(s.end, r.end), group));
            }
            continue;
        }
        // Ends are exclusive: a shard region ending at 500 shares nothing with a region starting
        // at 500.
        while (next < current->size() && (*current)[next].end <= r.start)
            ++next;
        while (next < current->size() && (*current)[next].start < r.end) {
            const Region& s = (*current)[next];
            const uint32_t start = std::max(s.start, r.start);
            const uint32_t end = std::min(s.end, r.end);
            pieces.push_back(makePiece(r, start, end, group));
            bases += length(start, end);
            // Shard region 0-1000 with regions 100-300 and 800-1200: the first gives piece 100-300
            // and stops here with next unchanged, the second gives 800-1000, and bases grows by
            // 400.
            if (s.end > r.end)
                break; // the next region of this contig starts from it
            ++next;
        }
    }
    return true;
}

std::string contigLogLine(size_t regions, uint64_t bases)
{
    // Two 20-digit numbers and the text need 67 bytes with the terminator.
    char buf[96];
    std::snprintf(buf, sizeof(buf), "contig: %zu intervals %llu bases\n", regions,
                  static_cast<unsigned long long>(bases));
    return buf;
}
