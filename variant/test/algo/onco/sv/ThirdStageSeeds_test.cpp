/*
 * Checks how records are prepared for the seed search: the seed length, the three keys of a
 * record, the choice of records and their slots in the index, the chunk starts and the minimum
 * read support. selectSeedRecords takes records by contig and fills two linked results, a list of
 * record pointers and an index whose slots refer to positions in that list, so the records must
 * stay in place while either is used.
 */
#include "algo/onco/sv/ThirdStageSeeds.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvEventCalls.h"
#include "sv_test_util.h"

namespace {

using svtest::makeRecord;

TEST(ThirdStageSeeds, SeedLength)
{
    // The rows fit twice base or minMatchLen, whichever is smaller, rounded down to a multiple of
    // 4 and kept within 4 to 32. So 10 and 18 give 16, 10 and 25 give 20, 20 and 100 give 32, and
    // 10 and 3 give 4.
    const struct {
        int base, minMatchLen, k;
    } cases[] = {
        {10, 18, 16}, {10, 25, 20}, {10, 20, 20}, {10, 23, 20}, {20, 100, 32}, {10, 7, 4}, {10, 3, 4}, {1, 50, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thirdStageSeedLength(c.base, c.minMatchLen), c.k) << c.base << " " << c.minMatchLen;
}

TEST(ThirdStageSeeds, SeedsOfARecord)
{
    std::mt19937 rng(12);
    SequencePool pool;
    // (side, clipped bases, anchored bases, k): the junction seed starts k/2
    // before the junction unless that is not past the first base.
    const struct {
        char side;
        int clipped, anchored, k;
    } cases[] = {
        {'L', 30, 40, 20}, {'R', 30, 40, 20}, {'L', 10, 40, 20}, {'L', 11, 40, 20}, {'R', 8, 50, 16},
        {'L', 40, 25, 32}, // seeds straddle a word boundary
    };
    // With k = 20, a clip of 11 puts the junction seed at base 1, while a clip of 10 would put it
    // at 0, where it equals the first flank key. In the last row the seed covers bases 24 to 55
    // and so crosses from one 32-base word into the next.
    for (const auto& c : cases) {
        BreakpointRecord r = makeRecord(pool, c.side, 500, svtest::randomBases(rng, c.clipped),
                                        svtest::randomBases(rng, c.anchored));
        setSeeds(r, c.k);
        const int len = c.clipped + c.anchored;
        EXPECT_EQ(r.flankKey1, packedBases(r.seq, 0, c.k));
        EXPECT_EQ(r.flankKey2, packedBases(r.seq, size_t(len - c.k), c.k));
        EXPECT_EQ(r.seedOffset, c.clipped - c.k / 2);
        if (c.clipped <= c.k / 2)
            EXPECT_EQ(r.seedKey, r.flankKey1) << c.clipped;
        else
            EXPECT_EQ(r.seedKey, packedBases(r.seq, size_t(c.clipped - c.k / 2), c.k)) << c.clipped;
    }
}

class SeedIndex : public testing::Test {
protected:
    BreakpointRecord rec(char side, uint32_t pos, uint32_t support = 5)
    {
        std::mt19937 rng(pos);
        return makeRecord(pool, side, pos, svtest::randomBases(rng, 25), svtest::randomBases(rng, 30), support);
    }
    SequencePool pool;
};

TEST_F(SeedIndex, SlotsBySideAndBound)
{
    RecordLists records;
    records["chr2"] = {rec('L', 100), rec('R', 100), rec('L', 100), rec('L', 300, 1), rec('R', 600)};
    records["chrX"] = {rec('L', 50)}; // no ordinal
    records["chr1"] = {rec('R', 10)};
    const std::map<std::string, int> ordinals = {{"chr1", 0}, {"chr2", 1}};
    std::vector<BreakpointRecord*> selected;
    UpboundIndex index(2);
    selectSeedRecords(records, ordinals, 20, 2, selected, index);

    ASSERT_EQ(selected.size(), 5u); // the 1-read record left out
    EXPECT_EQ(selected[0], &records["chr1"][0]);
    EXPECT_EQ(selected[1], &records["chr2"][0]);
    // The first index is the side, 0 for 'L' and 1 for 'R', and the second the contig ordinal. The
    // slot key is an upper bound on position: here an 'R' record at 10 gets 10 + 19 = 29 and an
    // 'L' record at 100 gets 100 + 499 = 599.
    EXPECT_EQ(index.sides[1][0].size(), 1u);
    EXPECT_EQ(index.sides[1][0].at(29).first, 0u);

    // Two 'L' records at 100 share one slot with the 'R' one between them.
    const auto& left = index.sides[0][1];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at(599).first, 1u);
    EXPECT_EQ(left.at(599).count, 2u);
    std::vector<uint32_t> members;
    // The slot spans list entries 1 to 3, so the walk has to skip entry 2, which is an 'R' record.
    forEachSlotMember(left.at(599), 0, selected, [&](uint32_t i, BreakpointRecord& r) {
        members.push_back(i);
        EXPECT_EQ(r.side, 'L');
    });
    EXPECT_EQ(members, (std::vector<uint32_t>{1, 3}));

    const auto& right = index.sides[1][1];
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right.at(119).first, 2u);
    EXPECT_EQ(right.at(619).first, 4u);
    EXPECT_TRUE(index.sides[0][0].empty());
}

TEST_F(SeedIndex, ShortRecordsAreNotSeeded)
{
    RecordLists records;
    std::mt19937 rng(3);
    // 5 + 14 = 19 bases fall short of the minimum of 20, and 5 + 15 = 20 just meet it.
    records["chr1"] = {makeRecord(pool, 'L', 100, svtest::randomBases(rng, 5), svtest::randomBases(rng, 14)),
                       makeRecord(pool, 'L', 200, svtest::randomBases(rng, 5), svtest::randomBases(rng, 15))};
    std::vector<BreakpointRecord*> selected;
    UpboundIndex index(1);
    selectSeedRecords(records, {{"chr1", 0}}, 20, 2, selected, index);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]->pos, 200u);
}

TEST_F(SeedIndex, UnsortedRecordsStopTheRun)
{
    RecordLists records;
    records["chr1"] = {rec('L', 500), rec('L', 100)};
    std::vector<BreakpointRecord*> selected;
    UpboundIndex index(1);
    // The bounds must not decrease along a contig, and 'L' at 500 before 'L' at 100 breaks that.
    // The call runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(selectSeedRecords(records, {{"chr1", 0}}, 20, 2, selected, index), "Upbound>=LastUp");
}

TEST(ThirdStageSeeds, ChunkStarts)
{
    // The end is exclusive: 2500000 gives a short third chunk, but an end of exactly 1000000
    // starts no second one.
    EXPECT_EQ(chunkStarts(0, 2500000, 1000000), (std::vector<uint32_t>{0, 1000000, 2000000}));
    EXPECT_EQ(chunkStarts(0, 1000000, 1000000), (std::vector<uint32_t>{0}));
    EXPECT_EQ(chunkStarts(500, 1500, 1000), (std::vector<uint32_t>{500}));
    EXPECT_TRUE(chunkStarts(7, 7, 1000).empty());
}

TEST(ThirdStageSeeds, MinimumSupport)
{
    RecordLists few;
    few["chr1"].resize(10);
    for (BreakpointRecord& r : few["chr1"])
        r.supportReads = 9;
    EXPECT_EQ(thirdStageMinSupport(few), 2);
    RecordLists many;
    many["chr1"].resize(1000001);
    for (BreakpointRecord& r : many["chr1"])
        r.supportReads = 4;
    // 1000001 records with 4 reads raise the minimum from 2 to 5. Lowering one of them to 3 leaves
    // exactly 1000000 with 4, and the minimum drops back to 2.
    EXPECT_EQ(thirdStageMinSupport(many), 5);
    many["chr1"][7].supportReads = 3;
    EXPECT_EQ(thirdStageMinSupport(many), 2);
}

} // namespace
