#ifndef VARIANT_ALGO_DEBUG_LOCI_H
#define VARIANT_ALGO_DEBUG_LOCI_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/Region.h"

// The loci of the environment's "dbgloc" setting: regions separated by
// ',', then optionally '#' and a level. Replaces texts and regions with the
// pieces that parse as regions (the others are skipped; a region whose
// contig is "*" stands for every locus); each region points into its text,
// so the two lists are kept together and not copied. Returns the level: 1
// without '#', else the decimal number after it (as atoi reads it).
int parseDebugLoci(const std::string& value, std::vector<std::string>& texts, std::vector<Region>& regions);

// Whether some region is "*" or lies on contig and overlaps [start, end).
bool debugRegionsMatch(const std::vector<Region>& regions, const char* contig, uint32_t start, uint32_t end);

#endif
