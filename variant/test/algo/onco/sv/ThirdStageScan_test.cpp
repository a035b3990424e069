/*
 * Checks two steps of a contig scan: splitting a chunk, widened by its margins, into window
 * starts, and joining a right-clipped and a left-clipped end into an insertion call. The insertion
 * tests register records through add(), pass their indexes in selected as evidence to
 * pairInsertionEnds, and read the outcome from its return value and from calls, which is keyed by
 * breakpoint.
 */
#include "algo/onco/sv/ThirdStageScan.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "sv_test_util.h"

namespace {

using svtest::makeRecord;

TEST(ThirdStageScan, WindowStarts)
{
    // Windows run from start less leadIn, not below 0, in steps of 1000 while they begin before
    // the smaller of end plus trailing and contigEnd. For 5000 to 6000 that is 4380 up to 6490, so
    // 6380 is the last; a contig of 2000 bases gets no window at 2000.
    const struct {
        uint32_t start, end, contigEnd, leadIn;
        std::vector<uint32_t> windows;
    } cases[] = {
        {0, 1000000, 1500, 620, {0, 1000}},
        {1000000, 2000000, 1002500, 620, {999380, 1000380, 1001380, 1002380}},
        {0, 1000000, 2000, 900, {0, 1000}},
        {500, 1000000, 2000, 620, {0, 1000}},
        {5000, 6000, 50000, 620, {4380, 5380, 6380}}, // the last window reaches the trailing margin
    };
    for (const auto& c : cases) {
        ChunkSpan span;
        span.start = c.start;
        span.end = c.end;
        span.contigEnd = c.contigEnd;
        span.leadIn = c.leadIn;
        span.trailing = 490;
        EXPECT_EQ(chunkWindowStarts(span, 1000), c.windows) << c.start << " " << c.contigEnd;
    }
}

class InsertionEnds : public testing::Test {
protected:
    uint32_t add(char side, uint32_t pos, int clip = 25)
    {
        std::mt19937 rng(pos);
        stored.push_back(makeRecord(pool, side, pos, svtest::randomBases(rng, clip), svtest::randomBases(rng, 40)));
        selected.push_back(&stored.back());
        return uint32_t(selected.size() - 1);
    }
    SequencePool pool;
    std::deque<BreakpointRecord> stored;
    std::vector<BreakpointRecord*> selected;
    std::map<uint32_t, std::vector<BndCandidate>> calls;
};

TEST_F(InsertionEnds, JoinsNeighbouringClips)
{
    // (R position, tumor, normal; L position, tumor, normal; clip of L)
    const struct {
        uint32_t posR, tumorR, normalR, posL, tumorL, normalL;
        int clipL;
        // stop is the return value: true after a join or once the ends are too far apart, false
        // when this pair is turned down but a further one may still fit.
        bool stop, joined;
    } cases[] = {
        {100, 2, 1, 110, 2, 0, 25, true, true},
        {100, 2, 0, 100, 2, 0, 25, true, true},   // same position
        {100, 2, 0, 111, 2, 0, 25, true, false},  // 11 apart: stop
        {100, 2, 1, 110, 2, 1, 25, false, false}, // two normal reads
        {100, 1, 0, 110, 2, 0, 25, false, false}, // tumor below 2
        {100, 2, 0, 110, 2, 0, 19, false, false}, // short clip
        {100, 2, 0, 95, 2, 0, 25, false, false},  // 'L' before 'R': keep walking
    };
    for (const auto& c : cases) {
        calls.clear();
        const InsertionEvidence r{add('R', c.posR), c.tumorR, c.normalR};
        const InsertionEvidence l{add('L', c.posL, c.clipL), c.tumorL, c.normalL};
        EXPECT_EQ(pairInsertionEnds(r, l, selected, 3, 10, 2, calls, false), c.stop) << c.posL;
        ASSERT_EQ(calls.size(), c.joined ? 1u : 0u) << c.posL;
        if (!c.joined)
            continue;
        const BndCandidate& got = calls.begin()->second.at(0);
        EXPECT_EQ(calls.begin()->first, std::min(c.posR - 1, c.posL));
        EXPECT_EQ(got.bp1, int32_t(calls.begin()->first));
        EXPECT_EQ(got.first, selected[r.record]);
        EXPECT_EQ(got.second, selected[l.record]);
        EXPECT_EQ(got.contig1, 3);
        // For insertions backLen and fwdLen carry the tumor read counts of the 'R' and 'L' ends,
        // and hits1 and hits2 the normal ones.
        EXPECT_EQ(got.backLen, int32_t(c.tumorR));
        EXPECT_EQ(got.fwdLen, int32_t(c.tumorL));
        EXPECT_EQ(got.hits1, int32_t(c.normalR));
        EXPECT_EQ(got.hits2, int32_t(c.normalL));
    }
}

TEST_F(InsertionEnds, SwappedWalkKeepsTheRightClipFirst)
{
    // Walking from the 'L' end: the 'R' end must lie strictly after it.
    const InsertionEvidence l{add('L', 100), 3, 0};
    // Walking from the 'R' end accepts equal positions, so a pair at one position is joined from
    // one direction alone.
    const InsertionEvidence same{add('R', 100), 3, 0};
    EXPECT_FALSE(pairInsertionEnds(l, same, selected, 0, 10, 2, calls, true));
    EXPECT_TRUE(calls.empty());
    const InsertionEvidence r{add('R', 104), 4, 1};
    EXPECT_TRUE(pairInsertionEnds(l, r, selected, 0, 10, 2, calls, true));
    ASSERT_EQ(calls.size(), 1u);
    const BndCandidate& got = calls.at(100).at(0); // min(104 - 1, 100)
    EXPECT_EQ(got.first, selected[r.record]);
    EXPECT_EQ(got.second, selected[l.record]);
    // The counts follow the ends, not the argument order: 4 belongs to the 'R' end, passed second.
    EXPECT_EQ(got.backLen, 4);
    EXPECT_EQ(got.fwdLen, 3);
    EXPECT_EQ(got.hits1, 1);
    EXPECT_EQ(got.hits2, 0);
}

} // namespace
