/*
 * Checks the arithmetic of the binning index: the bin a span is filed under, and the bin ranges a
 * query has to visit. The helpers fix the scheme to kIndexMinShift and kIndexLevels, so the tables
 * hold plain spans and bin numbers. Spans are zero-based and half-open.
 */
#include "readdata/binning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Widths of the bins from the lowest level up to the root, each eight times the one before.
constexpr int64_t K16 = int64_t{1} << 14, K128 = int64_t{1} << 17, M1 = int64_t{1} << 20,
                  M8 = int64_t{1} << 23, M64 = int64_t{1} << 26, M512 = int64_t{1} << 29;

uint32_t bin(int64_t beg, int64_t end)
{
    return reg2bin(beg, end, kIndexMinShift, kIndexLevels);
}

std::vector<std::pair<uint32_t, uint32_t>> walk(int64_t beg, int64_t end)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    forEachBinRange(beg, end, kIndexMinShift, kIndexLevels,
                    [&](uint32_t first, uint32_t last) { out.emplace_back(first, last); });
    return out;
}

} // namespace

// A parent is (bin - 1) / 8 rounded down: 4680 / 8 = 585, 37447 / 8 = 4680.
static_assert(binParent(4681) == 585 && binParent(37448) == 4680 && binParent(8) == 0);

// At every level edge a span that fits a bin is filed there, and one that
// crosses the edge by a single position goes up a level.
TEST(Binning, Reg2BinAtEveryLevelEdge)
{
    struct Case {
        int64_t beg, end;
        uint32_t bin;
    } cases[] = {
        {0, 1, 4681},
        {K16 - 1, K16, 4681},
        {0, K16, 4681},
        {K16, K16 + 1, 4682},
        {K16 - 1, K16 + 1, 585},
        {0, K16 + 1, 585},
        {K128, 2 * K128, 586},
        {K128 - 1, K128 + 1, 73},
        {M1, 2 * M1, 74},
        {M1 - 1, M1 + 1, 9},
        {M8, 2 * M8, 10},
        {M8 - 1, M8 + 1, 1},
        {M64, 2 * M64, 2},
        {M64 - 1, M64 + 1, 0},
        {0, M512, 0},
        // The last bin of each level ends at 2^29 - 1.
        {M512 - M64, M512, 8},
        {M512 - M8, M512, 72},
        {M512 - M1, M512, 584},
        {M512 - K128, M512, 4680},
        {M512 - K16, M512, 37448},
        {M512 - 1, M512, 37448},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(Binning, WalkListsTheOverlappingBinsOfEachLevel)
{
    typedef std::vector<std::pair<uint32_t, uint32_t>> Ranges;
    struct Case {
        int64_t beg, end;
        Ranges want;
    } cases[] = {
        {0, 1, {{0, 0}, {1, 1}, {9, 9}, {73, 73}, {585, 585}, {4681, 4681}}},
        {K16 - 1, K16 + 1, {{0, 0}, {1, 1}, {9, 9}, {73, 73}, {585, 585}, {4681, 4682}}},
        {M512 - 1, M512, {{0, 0}, {8, 8}, {72, 72}, {584, 584}, {4680, 4680}, {37448, 37448}}},
        {0, M512, {{0, 0}, {1, 8}, {9, 72}, {73, 584}, {585, 4680}, {4681, 37448}}},
        // Beyond what the scheme addresses: only the root is asked.
        {M512, M512, {{0, 0}, {9, 8}, {73, 72}, {585, 584}, {4681, 4680}, {37449, 37448}}},
    };
    // In the last case each level below the root gets a first bin above its last, which is an
    // empty range. For 64 Mb bins, 2^29 >> 26 = 8 gives first 1 + 8 = 9, while the last position
    // before the end gives 1 + 7 = 8.
    for (const Case& c : cases)
        EXPECT_EQ(walk(c.beg, c.end), c.want) << c.beg << "-" << c.end;
}
