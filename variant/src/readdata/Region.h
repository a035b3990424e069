#ifndef VARIANT_READDATA_REGION_H
#define VARIANT_READDATA_REGION_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One stretch of one contig, 0-based and half-open. Text forms are 1-based
// and inclusive: "chr1", "chr1:", "chr1:100", "chr1:100-200", "chr1:100+50",
// "chr1:100-", and "NO_COOR" for the unmapped reads.
struct Region {
    static constexpr uint32_t END_OF_CONTIG = 0xffffffffu;

    const char* contig = nullptr; // not owned
    uint32_t start = 0;
    uint32_t end = END_OF_CONTIG;

    // Parses text in place: the colon before the position is overwritten so
    // that contig points at the bare name inside text. The contig name is
    // everything before the last ':'. On failure start and end may have
    // changed; the caller reports the text.
    static bool parse(Region& region, char* text);
    // "NO_COOR", or "contig:start+1-end".
    static std::string toString(const Region& region);
};

// The pseudo-contig of the unmapped reads.
extern const char* const NO_COOR_CONTIG;
bool isNoCoor(const char* contig);

using RegionMap = std::map<std::string, std::vector<Region>>;

// Parses a comma-separated list of region strings (text is cut in place) and
// appends each region to its contig's vector; region contigs point at the
// map keys. Stops at the first bad piece ("Failed to parse interval string"),
// keeping the regions added before it.
bool parse_region_list(char* text, RegionMap& regions);

// Sorts each contig's regions and joins overlapping or touching ones; empty
// regions and empty contig entries are dropped. Returns the regions left.
size_t merge_region_map(RegionMap& regions);

#endif
