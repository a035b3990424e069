/*
 * Checks how breakpoint records keep their clipped and anchored bases in packed words, and how two
 * records of one junction are merged into a shared group. Sequences come from seeded generators or
 * short literals, go through packRecordSequence into a SequencePool, and are read back and
 * compared with the plain strings. The merge tests build their records with recordOf, pass pairs
 * of them with a group list to mergeDuplicateRecords, and then check the records and the list. A
 * refused merge must leave both untouched.
 */
#include "algo/onco/sv/BreakpointRecord.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "base/Exception.h"
#include "sv_test_util.h"

namespace {

using svtest::randomBases;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(BreakpointRecord, PackingRoundTrips)
{
    std::mt19937 rng(31);
    SequencePool pool;
    for (char side : {'L', 'R'}) {
        for (int length = 0; length <= 300; ++length) {
            // The remainder runs from 0 to length inclusive, so a record may be all clip or all
            // anchor. Lengths up to 300 cross several word borders.
            const int clippedLen = length == 0 ? 0 : static_cast<int>(rng() % (length + 1));
            const std::string clipped = randomBases(rng, clippedLen);
            const std::string anchored = randomBases(rng, length - clippedLen);
            BreakpointRecord r;
            r.side = side;
            packRecordSequence(r, clipped, anchored, pool);
            ASSERT_EQ(r.clippedLen, clipped.size());
            ASSERT_EQ(r.anchoredLen, anchored.size());
            ASSERT_EQ(clippedSequence(r), clipped) << side << length;
            ASSERT_EQ(anchoredSequence(r), anchored) << side << length;
            // In reference order a left clip comes before its anchor and a right clip after it.
            ASSERT_EQ(fullSequence(r), side == 'L' ? clipped + anchored : anchored + clipped);
            // stored: the clip read from its far end towards the breakpoint
            const std::string stored = unpackBases(r.seq, 0, static_cast<size_t>(length));
            // A right clip is stored turned: anchor GG with clip AA reads GGAA in full but is
            // stored as TTCC, so the clip starts at slot 0 on both sides.
            ASSERT_EQ(stored, side == 'L' ? clipped + anchored : reverseComplement(anchored + clipped));
            const size_t words = packedWordCount(static_cast<size_t>(length));
            // A word holds 32 bases of two bits each, rounded up: 32 bases take one word, 33 take
            // (33 + 31) / 32 = 2, and none take 0.
            ASSERT_EQ(words, (static_cast<size_t>(length) + 31) / 32);
            // The bits above the last base must be zero; at length 33 the second word holds one
            // base, so shifting by 2 must leave 0. Multiples of 32 fill their last word, and at
            // length 0 there is no last word to index.
            if (length % 32) {
                ASSERT_EQ(r.seq[words - 1] >> (2 * (length % 32)), 0u) << side << length;
            }
        }
    }
}

TEST(BreakpointRecord, PoolBlocks)
{
    SequencePool pool(8);
    EXPECT_EQ(pool.blockCount(), 0u);
    uint64_t* a = pool.take(3); // the first request opens a block
    EXPECT_EQ(pool.blockCount(), 1u);
    // All bits are set so that a later request overlapping these words would be noticed at the end
    // of the test.
    a[0] = a[1] = a[2] = ~0ull;
    uint64_t* b = pool.take(4); // 3 + 4 < 8: same block
    EXPECT_EQ(b, a + 3);
    EXPECT_EQ(pool.blockCount(), 1u);
    uint64_t* c = pool.take(1); // 7 + 1 fills the block exactly: a new one
    EXPECT_EQ(pool.blockCount(), 2u);
    EXPECT_NE(c, b + 4);
    uint64_t* big = pool.take(20); // larger than a block: a block of its own size
    EXPECT_EQ(pool.blockCount(), 3u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(big[i], 0u);
    EXPECT_EQ(a[2], ~0ull); // earlier words stay
}

TEST(BreakpointRecord, UnknownBasesStayInTheirSlot)
{
    SequencePool pool;
    for (char side : {'L', 'R'}) {
        BreakpointRecord r;
        r.side = side;
        CaptureStderr();
        // The clip is reported before the anchor on both sides, with the letter case kept. A right
        // clip is stored complemented, so putting in A after the complement would read back as TTT
        // instead of TAT.
        packRecordSequence(r, "TNT", "GnG", pool);
        EXPECT_EQ(GetCapturedStderr(), "Invalid base N\nInvalid base n\n");
        // reported, then taken as A on the reference strand
        EXPECT_EQ(clippedSequence(r), "TAT") << side;
        EXPECT_EQ(anchoredSequence(r), "GAG") << side;
    }
}

TEST(BreakpointRecord, OverlongSequenceIsRefused)
{
    SequencePool pool;
    BreakpointRecord r;
    const std::string half(32768, 'A');
    // 32768 + 32768 = 65536 is one base over the limit; dropping one anchored base gives 65535,
    // which is accepted in the same record.
    EXPECT_THROW(packRecordSequence(r, half, half, pool), RuntimeError);
    packRecordSequence(r, half, std::string(32767, 'C'), pool);
    EXPECT_EQ(r.clippedLen + r.anchoredLen, 65535);
}

TEST(BreakpointRecord, ActiveFlag)
{
    std::vector<MergeGroup> groups(2);
    groups[1].active = 0;
    // A fresh record has group -1, so its own flag decides. Once group is an index into the list,
    // the group's flag decides instead.
    BreakpointRecord own, inGroup, inRetiredGroup;
    inGroup.group = 0;
    inGroup.active = 0; // not read while in a group
    inRetiredGroup.group = 1;
    EXPECT_TRUE(isActive(own, groups));
    EXPECT_TRUE(isActive(inGroup, groups));
    EXPECT_FALSE(isActive(inRetiredGroup, groups));
    // For a grouped record this clears the group's flag, which retires all its members together.
    deactivate(inGroup, groups);
    EXPECT_EQ(groups[0].active, 0);
    deactivate(own, groups);
    EXPECT_FALSE(isActive(own, groups));
}

TEST(BreakpointRecord, OverlapTriesTheLargerShiftFirst)
{
    // Period two: the shifts a - b +- 1 both match, a - b does not.
    const std::string A = "ACACACACACACACACACAC", B = "ACACACACACAC";
    // a - b is 5, an odd shift, which sets A against C all along. Shifts 4 and 6 are even and both
    // match, so the split made with 6 below shows which one was taken.
    const int a = 10, b = 5;
    std::string a1, a2, b1, b2;
    ASSERT_TRUE(findBreakpointOverlap(A, B, a, b, a1, a2, b1, b2));
    std::string w1, w2, v1, v2;
    splitMergedSequence(a - b + 1, A, B, a, b, w1, w2, v1, v2);
    EXPECT_EQ(a1, w1);
    EXPECT_EQ(a2, w2);
    EXPECT_EQ(b1, v1);
    EXPECT_EQ(b2, v2);
    // Under shift 6 the breakpoint 5 of B falls on position 11 of A, one base after A's own 10.
    // The two splits differ, yet both join to the same merged sequence.
    EXPECT_EQ(b1, A.substr(0, 11));
    EXPECT_EQ(a1 + a2, b1 + b2);

    // B starting before A and reaching less far
    std::string c1, c2, d1, d2;
    ASSERT_TRUE(findBreakpointOverlap("GGTTACCA", "CAGGTTAC", 4, 6, c1, c2, d1, d2));
    EXPECT_EQ(c1 + "|" + c2, "CAGGTT|ACCA");
    EXPECT_EQ(d1 + "|" + d2, "CAGGTT|ACCA"); // the same junction
    // The stretch in common is now GGTTAC against TTTTAC, which differs in two bases, so the pair
    // is refused.
    EXPECT_FALSE(findBreakpointOverlap("GGTTACCA", "CATTTTAC", 4, 6, c1, c2, d1, d2));
}


BreakpointRecord recordOf(char side, const std::string& clipped, const std::string& anchored, SequencePool& pool)
{
    BreakpointRecord r;
    r.side = side;
    packRecordSequence(r, clipped, anchored, pool);
    return r;
}

TEST(BreakpointRecord, MergeOnTheSameStrand)
{
    std::mt19937 rng(77);
    const std::string X = randomBases(rng, 60), Y = randomBases(rng, 60);
    SequencePool pool;
    std::vector<MergeGroup> groups;
    // A: clip of 40 before the junction; B: anchored 20 before it and a clip
    // of 50 after it, so the merged sequence takes X from A and Y from B.
    BreakpointRecord A = recordOf('L', X.substr(20), Y.substr(0, 30), pool);
    BreakpointRecord B = recordOf('R', Y.substr(0, 50), X.substr(40), pool);
    ASSERT_TRUE(mergeDuplicateRecords(A, B, groups, {"chr1", 3}, {"chr2", 9}, pool));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(A.group, 0);
    EXPECT_EQ(B.group, 0);
    ASSERT_EQ(groups[0].members.size(), 2u);
    EXPECT_EQ(groups[0].members[0].contig, "chr1");
    EXPECT_EQ(groups[0].members[0].index, 3);
    EXPECT_EQ(groups[0].members[1].contig, "chr2");
    EXPECT_EQ(groups[0].members[1].index, 9);
    EXPECT_EQ(clippedSequence(A), X.substr(20));
    EXPECT_EQ(anchoredSequence(A), Y.substr(0, 50));
    // Both records now hold the same 90 bases, 40 of X and 50 of Y. B is a right clip, so the part
    // of X is its anchor where it is A's clip.
    EXPECT_EQ(anchoredSequence(B), X.substr(20));
    EXPECT_EQ(clippedSequence(B), Y.substr(0, 50));

    // A third record joins the group; the first two are never merged again.
    BreakpointRecord C = recordOf('L', X.substr(50), Y.substr(0, 10), pool);
    // Only C is ungrouped here. It takes the group of A and the already merged sequence, so its
    // clip grows from 10 to 40 bases.
    ASSERT_TRUE(mergeDuplicateRecords(C, A, groups, {"chr1", 7}, {"chr1", 3}, pool));
    EXPECT_EQ(C.group, 0);
    EXPECT_EQ(groups[0].members.size(), 3u);
    EXPECT_EQ(clippedSequence(C), X.substr(20));
    EXPECT_FALSE(mergeDuplicateRecords(A, B, groups, {"chr1", 3}, {"chr2", 9}, pool));
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), 3u);
}

TEST(BreakpointRecord, MergeOnTheOppositeStrand)
{
    std::mt19937 rng(78);
    const std::string X = randomBases(rng, 50), Y = randomBases(rng, 50);
    SequencePool pool;
    std::vector<MergeGroup> groups;
    BreakpointRecord A = recordOf('L', X, Y, pool);
    // B shows the same junction read from the other strand: its own
    // sequence is the reverse complement of part of X|Y.
    const std::string x = X.substr(30), y = Y.substr(0, 25);
    // Read from the other strand, x|y becomes the turned y followed by the turned x. The 25 bases
    // of y are then the clip and the 20 of x the anchor, so both records are left clips.
    BreakpointRecord B = recordOf('L', reverseComplement(y), reverseComplement(x), pool);
    ASSERT_TRUE(mergeDuplicateRecords(A, B, groups, {"chr1", 0}, {"chr1", 1}, pool));
    EXPECT_EQ(fullSequence(A), X + Y);
    // B's halves are those of the merged sequence, turned and swapped
    EXPECT_EQ(clippedSequence(B), reverseComplement(Y));
    EXPECT_EQ(anchoredSequence(B), reverseComplement(X));
    EXPECT_EQ(A.group, B.group);
}

TEST(BreakpointRecord, NoMergeWithoutOverlap)
{
    std::mt19937 rng(79);
    SequencePool pool;
    std::vector<MergeGroup> groups;
    BreakpointRecord A = recordOf('L', randomBases(rng, 40), randomBases(rng, 40), pool);
    BreakpointRecord B = recordOf('R', randomBases(rng, 40), randomBases(rng, 40), pool);
    const std::string before = fullSequence(B);
    EXPECT_FALSE(mergeDuplicateRecords(A, B, groups, {"chr1", 0}, {"chr1", 1}, pool));
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(B.group, -1);
    EXPECT_EQ(fullSequence(B), before);
}

TEST(BreakpointRecord, MergePastTheLengthLimitIsRefused)
{
    std::mt19937 rng(80);
    const std::string X = randomBases(rng, 30000), Y = randomBases(rng, 30000), Z = randomBases(rng, 10000);
    SequencePool pool;
    std::vector<MergeGroup> groups;
    BreakpointRecord A = recordOf('L', X, Y, pool);
    // B starts with the last 100 bases of X, so the overlap itself is good and only the length
    // stands in the way. Each record fits alone, with 60,000 and 40,100 bases.
    BreakpointRecord B = recordOf('L', X.substr(29900), Y + Z, pool); // 70,000 bases merged
    EXPECT_FALSE(mergeDuplicateRecords(A, B, groups, {"chr1", 0}, {"chr1", 1}, pool));
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(A.group, -1);
    EXPECT_EQ(fullSequence(A), X + Y);
}

} // namespace
