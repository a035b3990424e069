#ifndef VARIANT_DRIVER_SHARDPIECES_H
#define VARIANT_DRIVER_SHARDPIECES_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/Shard.h"
#include "readdata/Contig.h"
#include "readdata/Region.h"

class IntervalList;

// What the run covers, in contig-list order; a region's index is its group.
// With an interval list: its intervals clipped to their contigs (kept even
// when that leaves them empty), unmapped reads only when it names NO_COOR;
// interval contigs missing from the list are reported and left out.
// Without: every contig whole, NO_COOR last. Region names point at the
// contig list's texts.
void buildRegionList(const std::vector<Contig>& contigs, const IntervalList* intervals,
                     std::vector<Region>& regions);

// The pieces the sharder cuts. Without shard regions one piece per region.
// With them only the parts of the regions inside the shard regions, which
// must form one unbroken stretch of the contig list: a gap prints
// "Discontinuity between shard ..." and returns false. bases gets the bases
// the pieces cover.
bool buildShardPieces(const std::vector<Contig>& contigs, const std::vector<Region>& regions,
                      const RegionMap& shardRegions, std::vector<Shard>& pieces, uint64_t& bases);

// "contig: <regions> intervals <bases> bases\n".
std::string contigLogLine(size_t regions, uint64_t bases);

#endif
