#ifndef VARIANT_READDATA_BINNING_H
#define VARIANT_READDATA_BINNING_H

#include <cstdint>

// The bins of BAI and TBI indexes. Level 0 is one bin over all positions;
// each deeper level cuts every bin of the one above into 8, down to
// `levels`, whose bins are 2^minShift positions wide. Bins are numbered
// level by level from 0; a span is filed under the smallest bin holding it.

// BAI and TBI: 16 kb bins at the deepest of levels 0..5, below 2^29.
constexpr int kIndexMinShift = 14;
constexpr int kIndexLevels = 5;
constexpr int64_t kIndexMaxPos = int64_t{1} << (kIndexMinShift + 3 * kIndexLevels);

// First bin of a level.
constexpr uint32_t binFirst(int level)
{
    return ((uint32_t{1} << 3 * level) - 1) / 7;
}
// The bin of the level above that holds bin (bin > 0).
constexpr uint32_t binParent(uint32_t bin)
{
    return (bin - 1) >> 3;
}
// Width shift of the bins of a level.
constexpr int binShift(int level, int minShift, int levels)
{
    return minShift + 3 * (levels - level);
}
// The per-contig metadata bin: one past the first bin a level below the last
// would have, so no span is ever filed there.
constexpr uint32_t pseudoBin(int levels)
{
    return binFirst(levels + 1) + 1;
}

static_assert(binFirst(kIndexLevels) == 4681 && binFirst(kIndexLevels + 1) - 1 == 37448);
static_assert(pseudoBin(kIndexLevels) == 37450);
static_assert(kIndexMaxPos == 536870912);

// Smallest bin holding [beg, end); an empty span counts as its position
// before beg (end - 1). Positions at or past the scheme's extent give
// numbers beyond the deepest level, as the formula has them.
uint32_t reg2bin(int64_t beg, int64_t end, int minShift, int levels);

// The bin walk of a query over [beg, end): visit(first, last) once per
// level, from level 0 down, with the range of that level's bins that overlap
// it (level 0 is always bin 0; other ranges are empty, first > last, when
// beg lies past end - 1).
template <class F>
void forEachBinRange(int64_t beg, int64_t end, int minShift, int levels, F&& visit)
{
    visit(uint32_t{0}, uint32_t{0});
    for (int level = 1; level <= levels; ++level) {
        const int shift = binShift(level, minShift, levels);
        visit(static_cast<uint32_t>(binFirst(level) + (beg >> shift)),
              static_cast<uint32_t>(binFirst(level) + ((end - 1) >> shift)));
    }
}

#endif
