/*
 * Fixes the arithmetic of a region's windows on small tables: cutting loci into windows, judging a
 * window poor, choosing a centre and joining windows into ranges. Windows and ranges are half-open
 * pairs of locus indices, so {0, 3} holds loci 0 to 2. Each test stands alone and shares no state
 * with the others.
 */
#include "algo/phaser/RegionWindows.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

TEST(RegionWindowsTest, WindowHoldsLociWithinItsSpan)
{
    // The distance counts from the window's first locus: 4002 lies 2001 past 2001 and opens a
    // window, which 4003 joins.
    struct Case {
        std::vector<int32_t> positions;
        Ranges windows;
    } cases[] = {
        // 0, 1500 and 2000 after the first locus join it; 2001 starts anew.
        {{5000, 6500, 7000, 7001}, {{0, 3}, {3, 4}}},
        {{100}, {{0, 1}}},
        {{0, 2001, 4002, 4003}, {{0, 1}, {1, 2}, {2, 4}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Ranges w;
        cutWindows(c.positions, w);
        EXPECT_EQ(w, c.windows);
    }
}

TEST(RegionWindowsTest, PoorWindowRule)
{
    struct Case {
        int32_t centres, reads, far;
        bool poor;
    } cases[] = {
        {2, 5, 1, true},   // 1 >= 0.5
        {2, 10, 1, true},  // 1 >= 1.0
        {2, 11, 1, false}, // 1 < 1.1
        {2, 11, 0, false},
        {4, 11, 0, true}, // four centres whatever the reads
        {1, 0, 0, true},  // no read: 0 >= 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPoorWindow(c.centres, c.reads, c.far), c.poor) << c.centres << " " << c.reads << " " << c.far;
}

TEST(RegionWindowsTest, BestCentreIsUndecidedOnTies)
{
    EXPECT_EQ(bestCentre({-2, 0, -1}), 1);
    EXPECT_EQ(bestCentre({-1, -1, -3}), -1);
    EXPECT_EQ(bestCentre({-1, -2, -1}), -1); // the highest is shared
    EXPECT_EQ(bestCentre({-4}), 0);
    EXPECT_EQ(bestCentre({}), -1);
}

TEST(RegionWindowsTest, RangesAreRunsWherePathsDiffer)
{
    // A break drops its window and ends the run: breaks 0 1 0 0 1 lose windows 1 and 4, leaving
    // {0, 2} from window 0 and {3, 7} from windows 2 and 3.
    const Ranges windows = {{0, 2}, {2, 3}, {3, 6}, {6, 7}, {7, 9}};
    struct Case {
        std::vector<uint8_t> breaks;
        Ranges ranges;
    } cases[] = {
        {{0, 0, 0, 0, 0}, {{0, 9}}},
        {{0, 1, 0, 0, 1}, {{0, 2}, {3, 7}}},
        {{1, 0, 1, 1, 0}, {{2, 3}, {7, 9}}},
        // The paths never differ: no range, so the region makes no block.
        {{1, 1, 1, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        Ranges r;
        pathRanges(windows, c.breaks, r);
        EXPECT_EQ(r, c.ranges);
    }
}

} // namespace
