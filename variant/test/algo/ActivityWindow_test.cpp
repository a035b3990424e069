/*
 * Tests how an ActivityWindow spreads values over a profile of positions and how regions are cut
 * from it. The calls follow a walk: reset() sets the start, addRange() adds values and moves the
 * settled mark, truncate() ends the walk, and popRegion() takes regions from the settled part.
 * flatWindow() and popAll() build a profile without smoothing and drain it, so the cuts can be
 * worked out by hand. The last two tests run the whole path with the kernel on.
 */
#include "algo/ActivityWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// The kernel holds the centre and one side, so entries past the first count twice: {0.5, 0.25}
// sums to 1.
double symmetricSum(const std::vector<double>& k)
{
    double s = 0;
    for (size_t d = 0; d < k.size(); ++d)
        s += d ? 2 * k[d] : k[d];
    return s;
}

TEST(ActivityWindowKernel, CallersKernelHas51UntrimmedEntries)
{
    ActivityWindow w(50, 17, 1e-5);
    // The centre plus distances 1 to 50. The outermost weight, about 0.00031, is far above the
    // floor of 1e-5, so nothing is trimmed.
    ASSERT_EQ(w.kernel.size(), 51u);
    EXPECT_NEAR(w.kernel[0], 0.0235, 0.0001);
    EXPECT_NEAR(w.kernel[50], 0.00031, 0.000005);
    EXPECT_NEAR(symmetricSum(w.kernel), 1.0, 1e-12);
    for (size_t d = 1; d < w.kernel.size(); ++d) {
        EXPECT_LT(w.kernel[d], w.kernel[d - 1]);
        // Gaussian shape: the ratio to the centre is exp(-d^2 / (2 sigma^2)).
        EXPECT_NEAR(w.kernel[d] / w.kernel[0], std::exp(-double(d * d) / (2 * 17.0 * 17.0)), 1e-12);
    }
    // The kernel's reach of 50 plus the largest event spread of 50.
    EXPECT_EQ(w.spreadDistance(), 100u);
    EXPECT_EQ(w.maxEventSpread, 50);
    EXPECT_DOUBLE_EQ(w.activeThreshold, 0.002);
    EXPECT_TRUE(w.repeatAtCentre);
}

TEST(ActivityWindowKernel, NarrowKernelIsTrimmedAndRenormalised)
{
    // sigma 2: distance 8 weighs about 6.7e-5, distance 9 about 8e-6.
    ActivityWindow w(50, 2, 1e-5);
    // Distance 9 is the first below the floor, so 0 to 8 remain. The spread distance follows the
    // trimmed kernel: 8 + 50 = 58.
    ASSERT_EQ(w.kernel.size(), 9u);
    EXPECT_NEAR(symmetricSum(w.kernel), 1.0, 1e-12);
    EXPECT_EQ(w.spreadDistance(), 58u);
}

TEST(ActivityWindowKernel, NoEntryReachingTheFloorKeepsFullWidth)
{
    // With sigma 3 no weight comes near a floor of 1.0. Trimming by it would leave no kernel, so
    // all 11 entries stay.
    ActivityWindow w(10, 3, 1.0);
    EXPECT_EQ(w.kernel.size(), 11u);
    EXPECT_NEAR(symmetricSum(w.kernel), 1.0, 1e-12);
}

TEST(ActivityWindowKernel, SizeZeroMeansNoSmoothing)
{
    ActivityWindow w(0, 17, 1e-5);
    EXPECT_TRUE(w.kernel.empty());
    // Without a kernel the event spread of 50 is all that remains.
    EXPECT_EQ(w.spreadDistance(), 50u);
    w.addValue(7, 0.25);
    w.addValue(7, 0.5);
    ASSERT_EQ(w.entries().size(), 1u);
    EXPECT_DOUBLE_EQ(w.entries().at(7), 0.75);
}

TEST(ActivityWindowAdd, KernelSpreadsMassAndStopsAtWalkStart)
{
    ActivityWindow w(50, 17, 1e-5);
    w.reset(0);
    w.addValue(1000, 1.0);
    // 50 positions on either side and the centre, 950 to 1050.
    ASSERT_EQ(w.entries().size(), 101u);
    EXPECT_EQ(w.entries().begin()->first, 950u);
    EXPECT_EQ(w.entries().rbegin()->first, 1050u);
    EXPECT_DOUBLE_EQ(w.entries().at(1000), w.kernel[0]);
    EXPECT_DOUBLE_EQ(w.entries().at(963), w.kernel[37]);
    double total = 0;
    for (const auto& e : w.entries())
        total += e.second;
    EXPECT_NEAR(total, 1.0, 1e-12);

    // A new walk drops the old profile. Starting at 990 cuts the left side to 10 positions, which
    // leaves 10 + 1 + 50 = 61 entries.
    w.reset(990);
    EXPECT_TRUE(w.entries().empty());
    w.addValue(1000, 1.0);
    EXPECT_EQ(w.entries().size(), 61u);
    EXPECT_EQ(w.entries().begin()->first, 990u);
}

TEST(ActivityWindowAdd, NonPositiveValuesAddNothingEvenWithASpan)
{
    ActivityWindow w(50, 17, 1e-5);
    w.reset(0);
    // NaN is among the values because it compares false with everything; it must be left out like
    // zero and negatives, and its span must not bring it back.
    const double values[] = {0.0, -1.0, std::nan("")};
    const int spans[] = {10, 10, 10};
    w.addRange(500, 503, values, spans);
    EXPECT_TRUE(w.entries().empty());
    // The marks move although no mass was added: 503 less the spread distance of 100 is 403.
    EXPECT_EQ(w.settled, 403u);
    EXPECT_EQ(w.lastAdded, 503u);
}

// One value of 1 added at pos with an event span. The mass either piles up at pos or is laid once
// on each position of the band.
struct SpanCase {
    const char* name;
    bool repeatAtCentre;
    uint32_t pos;
    int span;
    uint32_t first, last; // every position in [first, last] holds `each`
    double each;
};

TEST(ActivityWindowAdd, SpansRepeatAtCentreOrSpreadOverABand)
{
    // No kernel, so every addValue lands where it is aimed.
    const SpanCase cases[] = {
        // Band 10 at position 3: offsets -3..10, 14 repeats at the centre.
        {"centre clipped at 0", true, 3, 10, 3, 3, 14.0},
        // Band capped at the spread distance (50): 101 repeats.
        {"centre capped", true, 100, 80, 100, 100, 101.0},
        {"band clipped at 0", false, 3, 10, 0, 13, 1.0},
        // Band capped at the largest event spread (50).
        {"band capped", false, 100, 80, 50, 150, 1.0},
        {"no span", true, 100, 0, 100, 100, 1.0},
        {"negative span", false, 100, -4, 100, 100, 1.0},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityWindow w(0, 17, 1e-5);
        w.repeatAtCentre = c.repeatAtCentre;
        w.reset(0);
        const double v = 1.0;
        w.addRange(c.pos, c.pos + 1, &v, &c.span);
        // Compared before the loop, because operator[] on a map would create a missing position
        // and hide the gap.
        EXPECT_EQ(w.entries().size(), c.last - c.first + 1);
        for (uint32_t p = c.first; p <= c.last; ++p)
            EXPECT_DOUBLE_EQ(w.entries()[p], c.each) << p;
    }
}

TEST(ActivityWindowAdd, RepeatAtCentreMatchesRepeatedKernelAdds)
{
    ActivityWindow a(50, 17, 1e-5), b(50, 17, 1e-5);
    a.reset(0);
    b.reset(0);
    const double v = 0.3;
    const int span = 7;
    a.addRange(200, 201, &v, &span);
    // A span of 7 covers offsets -7 to 7, hence 15 adds. The profiles are compared exactly, so a
    // single add of 15 times the value could fail by rounding.
    for (int i = 0; i < 15; ++i)
        b.addValue(200, v);
    EXPECT_EQ(a.entries(), b.entries());
}

TEST(ActivityWindowAdd, RangeSettlesBehindItsEndAndTruncateSettlesAll)
{
    ActivityWindow w(50, 17, 1e-5);
    w.reset(0);
    std::vector<double> values(30, 0.0);
    w.addRange(0, 30, values.data(), nullptr);
    // 30 is less than the spread distance of 100, so the mark stays at 0 instead of going below
    // it. The next range ends at 230 and settles 130.
    EXPECT_EQ(w.settled, 0u);
    EXPECT_EQ(w.lastAdded, 30u);
    values.assign(200, 0.0);
    values[150] = 1.0;
    w.addRange(30, 230, values.data(), nullptr);
    EXPECT_EQ(w.settled, 130u);
    EXPECT_EQ(w.lastAdded, 230u);
    // 180 +- 50 holds mass.
    w.truncate(200);
    // No more values can come after the end, so everything left counts as settled. Mass from 200
    // on is cut off.
    EXPECT_EQ(w.settled, UINT32_MAX);
    EXPECT_EQ(w.lastAdded, 200u);
    EXPECT_EQ(w.entries().rbegin()->first, 199u);
    EXPECT_EQ(w.entries().begin()->first, 130u);
    // An end beyond the last added position does not move it forward.
    w.truncate(500);
    EXPECT_EQ(w.lastAdded, 200u);
}

// A profile without smoothing: active (1.0) over [from, to) except where
// overridden.
ActivityWindow flatWindow(uint32_t from, uint32_t to, std::vector<std::pair<uint32_t, double>> set,
                          std::vector<uint32_t> gaps = {})
{
    // Overrides are merged here first, because addValue() sums: adding 0.5 onto an active 1.0
    // would give 1.5 instead of a minimum.
    std::map<uint32_t, double> profile;
    for (uint32_t p = from; p < to; ++p)
        profile[p] = 1.0;
    for (const auto& [p, v] : set)
        profile[p] = v;
    for (uint32_t p : gaps)
        profile.erase(p);
    ActivityWindow w(0, 17, 1e-5);
    w.reset(0);
    // Without a kernel a single add lands as is.
    for (const auto& [p, v] : profile)
        w.addValue(p, v);
    EXPECT_EQ(w.entries(), profile);
    // Set by hand far past the profile, so popRegion() has nothing to wait for; tests of the
    // waiting set their own mark.
    w.settled = 100000;
    return w;
}

std::vector<std::pair<uint32_t, uint32_t>> popAll(ActivityWindow& w, uint32_t minSize, uint32_t maxSize)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t s, e;
    while (w.popRegion(s, e, minSize, maxSize))
        out.emplace_back(s, e);
    return out;
}

// Regions are half-open and listed in the order they are popped.
struct CutCase {
    const char* name;
    uint32_t from, to;
    std::vector<std::pair<uint32_t, double>> set;
    std::vector<uint32_t> gaps;
    uint32_t minSize, maxSize;
    std::vector<std::pair<uint32_t, uint32_t>> regions;
};

TEST(ActivityWindowPop, RegionsAreCutAtLocalMinimaOrAtMaxSize)
{
    typedef std::vector<std::pair<uint32_t, uint32_t>> R;
    // The minimum stays in the left region: in the first case the cut at 115 gives [100, 116). The
    // rest has no minimum, so it is cut at 20 to [116, 136), and the last 4 positions come out
    // although they are fewer than minSize. The value 0.002 equals the threshold and is inactive,
    // since a position must exceed it.
    const CutCase cases[] = {
        {"deepest minimum wins", 100, 140, {{110, 0.5}, {115, 0.3}}, {}, 5, 20,
         R{{100, 116}, {116, 136}, {136, 140}}},
        {"shallower later minimum loses", 100, 140, {{110, 0.3}, {115, 0.5}}, {}, 5, 20,
         R{{100, 111}, {111, 116}, {116, 136}, {136, 140}}},
        {"equal minima: the later wins", 100, 140, {{108, 0.5}, {112, 0.5}}, {}, 5, 20,
         R{{100, 113}, {113, 133}, {133, 140}}},
        {"minimum before minSize is ignored", 100, 140, {{110, 0.3}, {115, 0.5}}, {}, 15, 20,
         R{{100, 116}, {116, 136}, {136, 140}}},
        {"no minimum: cut at exactly maxSize", 100, 150, {}, {}, 5, 20,
         R{{100, 120}, {120, 140}, {140, 150}}},
        {"last position is the best minimum", 100, 140, {{110, 0.5}, {119, 0.2}}, {}, 5, 20,
         R{{100, 120}, {120, 140}}},
        {"a gap ends the stretch", 100, 120, {}, {110}, 5, 50, R{{100, 110}, {111, 120}}},
        {"an inactive entry ends the stretch", 100, 120, {{105, 0.002}}, {}, 5, 50,
         R{{100, 105}, {106, 120}}},
        {"stretch shorter than maxSize is whole", 100, 130, {{110, 0.5}}, {}, 5, 50, R{{100, 130}}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityWindow w = flatWindow(c.from, c.to, c.set, c.gaps);
        EXPECT_EQ(popAll(w, c.minSize, c.maxSize), c.regions);
        EXPECT_TRUE(w.entries().empty());
    }
}

TEST(ActivityWindowPop, NothingBeforeTheProfileSettlesPastMaxSize)
{
    ActivityWindow w = flatWindow(10, 20, {});
    // Preset to 7 to show that a failed pop also writes its outputs.
    uint32_t s = 7, e = 7;
    // A settled mark equal to maxSize is not yet enough.
    w.settled = 300;
    EXPECT_FALSE(w.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    w.settled = 0;
    EXPECT_FALSE(w.popRegion(s, e, 50, 300));
    EXPECT_EQ(w.entries().size(), 10u);
}

TEST(ActivityWindowPop, UnsettledRegionWaitsButInactiveEntriesGo)
{
    ActivityWindow w = flatWindow(101, 111, {{100, 0.001}});
    // A region from 101 could be 100 long and reach past 150, so it waits. The inactive entry at
    // 100 can start no region and is dropped at once.
    w.settled = 150;
    uint32_t s = 0, e = 0;
    EXPECT_FALSE(w.popRegion(s, e, 5, 100));
    EXPECT_EQ(s, 101u);
    EXPECT_EQ(e, 101u);
    EXPECT_EQ(w.entries().count(100), 0u);
    EXPECT_EQ(w.entries().size(), 10u);

    // Only entries below the settled position are looked at.
    ActivityWindow late = flatWindow(200, 210, {{100, 0.001}});
    // The one entry below 150 is inactive and goes, and both outputs give the settled mark, not
    // the active stretch at 200.
    late.settled = 150;
    EXPECT_FALSE(late.popRegion(s, e, 5, 20));
    EXPECT_EQ(s, 150u);
    EXPECT_EQ(e, 150u);
    EXPECT_EQ(late.entries().size(), 10u);
}

TEST(ActivityWindowPop, ShardEndReleasesEverythingSmoothed)
{
    // The callers' set-up: a shard of 1000 with two active sites, ended by
    // truncate at the shard's end.
    ActivityWindow w(50, 17, 1e-5);
    w.reset(0);
    std::vector<double> values(1000, 0.0);
    values[300] = 1.0;
    values[980] = 1.0;
    // This settles up to 900, so the site at 300 can be popped while the one at 980 must wait for
    // truncate().
    w.addRange(0, 1000, values.data(), nullptr);
    uint32_t s, e;
    ASSERT_TRUE(w.popRegion(s, e, 50, 300));
    // kernel[d] > 0.002 for d up to 37.
    EXPECT_EQ(s, 263u);
    EXPECT_EQ(e, 338u);
    EXPECT_FALSE(w.popRegion(s, e, 50, 300));
    w.truncate(1000);
    ASSERT_TRUE(w.popRegion(s, e, 50, 300));
    // The site at 980 would reach 1018 but is cut at the shard's end.
    EXPECT_EQ(s, 943u);
    EXPECT_EQ(e, 1000u);
    EXPECT_FALSE(w.popRegion(s, e, 50, 300));
}

TEST(ActivityWindowPop, LongWalkKeepsEverySiteItsOwnRegion)
{
    // Isolated sites along a long walk, added window by window: the profile
    // slides and grows under them, and each site still comes out as the
    // region it makes alone (as in the shard-end case above).
    ActivityWindow w(50, 17, 1e-5);
    w.reset(0);
    const uint32_t step = 1000, end = 200000;
    std::vector<double> values(step);
    std::vector<std::pair<uint32_t, uint32_t>> regions, expected;
    uint32_t s, e;
    for (uint32_t ws = 0; ws < end; ws += step) {
        std::fill(values.begin(), values.end(), 0.0);
        // One site per window, at a varying offset; some windows have none.
        if (ws / step % 7 != 3) {
            // The offset moves by 37 or, on wrapping at 800, by -763, so sites in neighbouring
            // windows are 1037 or 237 apart. Both exceed twice the kernel's reach of 50, so no two
            // sites share a position.
            const uint32_t site = ws + 100 + (ws / step * 37) % 800;
            values[site - ws] = 1.0;
            expected.emplace_back(site - 37, site + 38);
        }
        w.addRange(ws, ws + step, values.data(), nullptr);
        // Regions are taken during the walk, so settled entries leave while later windows are
        // added. What is left comes out after truncate().
        while (w.popRegion(s, e, 50, 300))
            regions.emplace_back(s, e);
    }
    w.truncate(end);
    while (w.popRegion(s, e, 50, 300))
        regions.emplace_back(s, e);
    EXPECT_EQ(regions, expected);
    EXPECT_TRUE(w.entries().empty());
}

} // namespace
