/*
 * Tests a queue that holds one value per position from start onwards, looking at its public start,
 * width and values. Each test calls reset first, because it sets the start and window width that
 * the later assign, slide, minWindowMean and copyRange calls work from.
 */
#include "algo/PositionQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(PositionQueue, ResetKeepsHalfAWindowBehindThePosition)
{
    PositionQueue<int> q;
    // Start is the position less half the width in integer division, held at 0: 10 - 4/2 = 8,
    // while 1 - 5/2 would be -1 and gives 0.
    q.reset(10, 4);
    EXPECT_EQ(q.start, 8u);
    EXPECT_EQ(q.width, 4);
    q.reset(1, 5);
    EXPECT_EQ(q.start, 0u);
    PositionQueue<double> d;
    d.reset(10);
    EXPECT_EQ(d.start, 10u);
    EXPECT_EQ(d.width, 0);
}

TEST(PositionQueue, SlideDropsFromTheFrontOnlyForward)
{
    PositionQueue<int> q;
    q.reset(10, 4);
    const int v[] = {1, 2, 3, 4, 5, 6};
    q.assign(8, 14, v);
    q.slide(9); // behind the start
    EXPECT_EQ(q.start, 8u);
    EXPECT_EQ(q.values.size(), 6u);
    // The new start is 13 - 4/2 = 11, so the values at 8, 9 and 10 are dropped.
    q.slide(13);
    EXPECT_EQ(q.start, 11u);
    EXPECT_EQ(std::vector<int>(q.values.begin(), q.values.end()), (std::vector<int>{4, 5, 6}));
    q.slide(100);
    EXPECT_EQ(q.start, 98u);
    EXPECT_TRUE(q.values.empty());
}

TEST(PositionQueue, AssignResizesToEndAndSkipsPositionsBeforeStart)
{
    PositionQueue<int> q;
    q.reset(10);
    const int a[] = {1, 2, 3};
    q.assign(12, 15, a);
    EXPECT_EQ(std::vector<int>(q.values.begin(), q.values.end()), (std::vector<int>{0, 0, 1, 2, 3}));
    const int b[] = {7, 8, 9};
    // Position 10 is the only one left between start and the new end 11; 7 and 8 belong to
    // positions 8 and 9 and are skipped.
    q.assign(8, 11, b);
    EXPECT_EQ(std::vector<int>(q.values.begin(), q.values.end()), (std::vector<int>{9}));
}

TEST(PositionQueue, MinWindowMeanOverCentresInRange)
{
    PositionQueue<int> q;
    q.reset(10, 4); // start 8; windows cover c-2 .. c+1
    const int v[] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
    // Values end at position 17, so the last window that fits is centred on 16 and covers 14 to
    // 17.
    q.assign(8, 18, v);
    // Window sums by centre: 10:9 11:11 12:19 13:17 14:22 15:22 16:16.
    struct Case {
        uint32_t first, last;
        int mean;
    } cases[] = {
        {0, 100, 3},  // 9/4 rounded up
        {11, 11, 0},  // a single centre is not a range
        {11, 16, 3},  // 11/4 up
        {12, 16, 4},  // includes the window centred on last: 16/4
        {12, 15, 5},  // 17/4 up
        {17, 30, 0},  // no window fits
        {0, 9, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q.minWindowMean(c.first, c.last), c.mean) << c.first << ".." << c.last;

    PositionQueue<int> small;
    small.reset(10, 4);
    small.assign(8, 12, v);
    EXPECT_EQ(small.minWindowMean(0, 100), 0); // width not below the count
}

TEST(PositionQueue, CopyRangeFillsHeldPositionsAndZeroesTheRest)
{
    PositionQueue<double> q;
    q.reset(100);
    const double v[] = {0.5, 0.25, 0.125};
    q.assign(100, 103, v);
    // The old content and size must not show in the result, since copyRange sets both.
    std::vector<double> out{9, 9};
    q.copyRange(98, 105, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0.5, 0.25, 0.125, 0, 0}));
    q.copyRange(101, 102, out);
    EXPECT_EQ(out, (std::vector<double>{0.25}));
    q.copyRange(5, 5, out);
    EXPECT_TRUE(out.empty());
    q.copyRange(7, 5, out);
    EXPECT_TRUE(out.empty());
}

} // namespace
