/*
 * Checks how linked pairs of breakpoint ends become intervals in an index (mode 1) or VCF lines
 * (mode 0). The fixture makes the records, files candidate pairs under chr1 and wraps two
 * overloads of GenerateIntervalsFromConnectedBNDs: the one for breakend pairs returns an index,
 * the one for insertions adds to the index it is given. Both share the groups, the score settings,
 * the registered positions and the span, but number their lines separately. Mode 1 leaves records
 * active and mode 0 retires those it writes, so a test that uses both runs mode 1 first.
 */
#include "algo/onco/sv/ConnectedIntervals.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/sv/SvTables.h"
#include "sv_test_util.h"

namespace {

using svtest::makeRecord;

class ConnectedIntervals : public testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 rng(17);
        clip = svtest::randomBases(rng, 30);
        anchor = svtest::randomBases(rng, 50);
    }
    // The defaults give a mean mapping quality of 600 / 10 = 60. The records differ in side,
    // position and support but share one clip and one anchor, so the expected REF base can be read
    // from the anchor.
    BreakpointRecord* record(char side, uint32_t pos, uint32_t support = 10, uint32_t mapqSum = 600)
    {
        stored.push_back(makeRecord(pool, side, pos, clip, anchor, support, mapqSum));
        return &stored.back();
    }
    // A pair of ends A and B filed under contig chr1, key `key`.
    BndCandidate& add(BndResults& results, int key, BreakpointRecord* A, BreakpointRecord* B, int32_t bp1,
                      int32_t bp2 = 0, int32_t contig2 = 0)
    {
        BndCandidate c;
        c.first = A;
        c.second = B;
        c.contig1 = 0;
        c.contig2 = contig2;
        c.bp1 = bp1;
        c.bp2 = bp2;
        c.backLen = 30;
        c.fwdLen = 30;
        results["chr1"][key].push_back(c);
        // The reference points into the vector for this key, and a further pair under the same key
        // could move it. Tests that keep it use a key of its own.
        return results["chr1"][key].back();
    }
    PairIntervalIndex breakends(BndResults& pairs, int mode, FILE* out = nullptr)
    {
        return GenerateIntervalsFromConnectedBNDs(pairs, groups, mode, 100, true, 30.0, 30.0, 0, params, called,
                                                  out, nullptr, span, names, bndCounter);
    }
    void insertions(BndResults& pairs, int mode, PairIntervalIndex& index, FILE* out = nullptr)
    {
        GenerateIntervalsFromConnectedBNDs(pairs, mode, out, groups, called, true, 30.0, 30.0, index, params, 0,
                                           insCounter, 100, nullptr, span, names);
    }
    // Counts over all classes, sides, contigs and low bounds, so an interval filed in the wrong
    // place shows up as well.
    static size_t entries(const PairIntervalIndex& index)
    {
        size_t n = 0;
        for (const auto& pairClass : index.classes)
            for (const auto& side : pairClass)
                for (const auto& [contig, byLo] : side)
                    for (const auto& [lo, list] : byLo)
                        n += list.size();
        return n;
    }

    SequencePool pool;
    // A deque does not move its elements when more are pushed at the end, so the pointers given
    // out by record() stay valid.
    std::deque<BreakpointRecord> stored;
    std::string clip, anchor;
    SVScoreParams params = SVScoreParams::standard();
    BreakendPositionIndex called;
    std::vector<MergeGroup> groups;
    std::vector<std::string> names = {"chr1", "chr2"};
    // Starts at a value no test expects, so that a call has to set it for the checks to pass.
    uint32_t span = 77;
    uint32_t bndCounter = 0;
    uint32_t insCounter = 0;
};

TEST(EndInterval, Bounds)
{
    // For the distance 100 a left end reaches from p - 21 to p + 499 and a right end from p - 600
    // to p + 20. The values are unsigned, so a low bound that would fall below zero is held at 0:
    // a left end at 20 gives 0 and not 20 - 21.
    const struct {
        uint32_t p;
        char side;
        uint32_t lo, hi;
    } cases[] = {
        {20000, 'L', 19979, 20499}, {21, 'L', 0, 520},  {20, 'L', 0, 519},    {10000, 'R', 9400, 10020},
        {600, 'R', 0, 620},         {599, 'R', 0, 619}, {299, 'R', 0, 319},   {300, 'R', 0, 320},
    };
    for (const auto& c : cases) {
        const EndInterval e = endInterval(c.p, c.side, 100);
        EXPECT_EQ(e.lo, c.lo) << c.side << c.p;
        EXPECT_EQ(e.hi, c.hi) << c.side << c.p;
    }
}

TEST_F(ConnectedIntervals, BreakendPairClassSideAndKey)
{
    for (const char sideB : {'L', 'R'}) {
        BndResults pairs;
        BndCandidate& c = add(pairs, 3, record('R', 10001), record(sideB, 20000), 10000, 19999);
        const PairIntervalIndex index = breakends(pairs, 1);
        const int pairClass = sideB == 'L' ? INTERVAL_OPPOSITE_SIDES : INTERVAL_SAME_SIDE;
        ASSERT_EQ(entries(index), 1u) << sideB;
        const auto& list = index.of(pairClass, 'R').at(0).at(9400);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].hi1, 10020u);
        // A left end at 20000 is used as it stands: 20000 - 21 = 19979 and 20000 + 499 = 20499. A
        // right end is first moved one base back, so 19999 gives 19399 and 20019.
        EXPECT_EQ(list[0].lo2, sideB == 'L' ? 19979u : 19399u);
        EXPECT_EQ(list[0].hi2, sideB == 'L' ? 20499u : 20019u);
        EXPECT_EQ(list[0].pair, &c);
        EXPECT_EQ(span, 620u);
        // Interval mode leaves the records to the third stage.
        EXPECT_TRUE(isActive(*c.first, groups) && isActive(*c.second, groups));
    }
}

TEST_F(ConnectedIntervals, RightClipNearContigStart)
{
    // The breakend end sits one base before its position, the insertion end
    // at the insertion position itself.
    BndResults pairs;
    add(pairs, 0, record('R', 300), record('L', 5000), 299, 5000);
    PairIntervalIndex index = breakends(pairs, 1);
    EXPECT_EQ(index.of(INTERVAL_OPPOSITE_SIDES, 'R').at(0).at(0).at(0).hi1, 319u);

    BndResults ins;
    add(ins, 0, record('L', 301), record('R', 300), 300);
    insertions(ins, 1, index);
    EXPECT_EQ(index.of(INTERVAL_INSERTION, 'R').at(0).at(0).at(0).hi1, 320u);
    // Both ends of an insertion are placed from bp1, not from the record positions: the left one
    // starts at 300 - 21 = 279 although its record is at 301.
    EXPECT_EQ(index.of(INTERVAL_INSERTION, 'L').at(0).at(279).at(0).lo2, 0u);
}

TEST_F(ConnectedIntervals, InsertionFromEitherEnd)
{
    BndResults ins;
    BndCandidate& c = add(ins, 7, record('R', 5001), record('L', 5002), 5000);
    PairIntervalIndex index;
    span = 0;
    insertions(ins, 1, index);
    // One insertion is filed twice, from its right end and from its left end, each time with the
    // other end as the second interval. Both entries point to the same candidate.
    ASSERT_EQ(entries(index), 2u);
    const PairInterval& fromR = index.of(INTERVAL_INSERTION, 'R').at(0).at(4400).at(0);
    EXPECT_EQ(fromR.hi1, 5020u);
    EXPECT_EQ(fromR.lo2, 4979u);
    EXPECT_EQ(fromR.hi2, 5499u);
    EXPECT_EQ(fromR.pair, &c);
    const PairInterval& fromL = index.of(INTERVAL_INSERTION, 'L').at(0).at(4979).at(0);
    EXPECT_EQ(fromL.hi1, 5499u);
    EXPECT_EQ(fromL.lo2, 4400u);
    EXPECT_EQ(fromL.hi2, 5020u);
    EXPECT_EQ(fromL.pair, &c);
    // The interval of the right end is 5020 - 4400 = 620 wide and that of the left end 520; the
    // span keeps the wider.
    EXPECT_EQ(span, 620u);
}

TEST_F(ConnectedIntervals, RetiredRecordsAreSkipped)
{
    BndResults pairs, ins;
    BreakpointRecord* dead = record('L', 2000);
    // Retired before the candidates are used. It is the second end of one pair and the first of
    // another, and either is enough to drop the pair.
    deactivate(*dead, groups);
    add(pairs, 0, record('R', 1000), dead, 999, 2000);
    add(pairs, 1, record('R', 3000), record('L', 4000), 2999, 4000);
    add(ins, 0, dead, record('R', 2000), 1999);
    PairIntervalIndex index = breakends(pairs, 1);
    insertions(ins, 1, index);
    EXPECT_EQ(entries(index), 1u);
    // The live pair's right end is at 3000, moved back to 2999, and 2999 - 600 = 2399.
    EXPECT_EQ(index.of(INTERVAL_OPPOSITE_SIDES, 'R').at(0).count(2399), 1u);

    const std::string out = svtest::written([&](FILE* f) {
        breakends(pairs, 0, f);
        insertions(ins, 0, index, f);
    });
    // One live pair takes two numbers, one for each of its lines. It can still be written here
    // because the mode 1 run left its records active.
    EXPECT_EQ(bndCounter, 2u);
    EXPECT_EQ(insCounter, 0u);
    EXPECT_EQ(out.find("\t999\t"), std::string::npos);
}

// "CHROM POS ID REF" of each written line.
std::vector<std::string> heads(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string c, p, id, ref;
        f >> c >> p >> id >> ref;
        out.push_back(c + " " + p + " " + id + " " + ref);
    }
    return out;
}

TEST_F(ConnectedIntervals, DirectModeWritesEachLivePairOnce)
{
    svtest::SampleColumns columns(true);
    BndResults pairs, ins;
    BreakpointRecord* shared = record('L', 20000);
    add(pairs, 0, record('R', 10001), shared, 10000, 20000);
    // Shares a record with the first: gone once the first is written.
    add(pairs, 5, record('R', 15001), shared, 15000, 20000);
    add(pairs, 9, record('L', 700), record('L', 900), 700, 900, 1);
    BndCandidate& insertion = add(ins, 2, record('L', 30002), record('R', 30001), 30001);
    span = 55;
    PairIntervalIndex index;
    const std::string out = svtest::written([&](FILE* f) {
        index = breakends(pairs, 0, f);
        insertions(ins, 0, index, f);
    });
    EXPECT_EQ(entries(index), 0u);
    EXPECT_EQ(span, 0u);
    // Without a reference the REF base is the stored junction base,
    // complemented back for a right clip: the anchor base next to the clip.
    const char junctionL = anchor[0];
    const char junctionR = anchor.back();
    const std::string l(1, junctionL), r(1, junctionR);
    // Pairs are written in key order. The dropped pair takes no number, so key 9 goes on with
    // bnd_2, and insertions count from 0 on their own. Right ends are written one base before
    // their record, 10001 as 10000.
    const std::vector<std::string> expected = {
        "chr1 10000 bnd_0 " + r, "chr1 20000 bnd_1 " + l, "chr1 700 bnd_2 " + l, "chr2 900 bnd_3 " + l,
        "chr1 30001 ins_0 " + l,
    };
    EXPECT_EQ(heads(out), expected) << out;
    // stored[2] is the right end at 15001. Its pair was dropped because the shared record had
    // gone, and since it was not written itself it stays active.
    for (const BreakpointRecord& rec : stored)
        EXPECT_EQ(isActive(rec, groups), &rec == &stored[2]) << rec.pos;
    EXPECT_FALSE(isActive(*insertion.first, groups));
    // The first pair's score reaches 30 and is registered.
    EXPECT_EQ(called.entries[1].at("chr1").count(10000), 1u);
    // entries[0] takes left ends and entries[1] right ends. An insertion has one of each, so its
    // position 30001 is found in both.
    EXPECT_EQ(called.entries[0].at("chr1").count(20000), 1u);
    EXPECT_EQ(called.entries[0].at("chr1").count(30001), 1u);
    EXPECT_EQ(called.entries[1].at("chr1").count(30001), 1u);
}

TEST_F(ConnectedIntervals, DirectModeRegistersOnlyAboveThreshold)
{
    // Mean mapping quality 0 and no other term: QUAL 0, FILTER q30.
    for (SVScoreSegment& s : params.segment)
        s = {0, 0, 0};
    // With the others set to zero, only this segment can add to the score.
    params.segment[0] = {0, 100, 1};
    svtest::SampleColumns columns(false);
    BndResults pairs;
    add(pairs, 0, record('R', 1001, 10, 294), record('L', 2000, 10, 600), 1000, 2000);
    const std::string out = svtest::written([&](FILE* f) { breakends(pairs, 0, f); });
    // The first record's mean mapping quality is 294 / 10 = 29.4, shown as 29. That is under the
    // threshold of 30, so the line is still written, but with q30, and neither end is registered.
    EXPECT_NE(out.find("\t29\tq30\t"), std::string::npos) << out;
    EXPECT_TRUE(called.entries[0].empty() && called.entries[1].empty());
    EXPECT_NE(out.find("\t./.:0,10\t./.:.\n"), std::string::npos) << out;
}

} // namespace
