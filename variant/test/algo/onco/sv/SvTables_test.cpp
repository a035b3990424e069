/*
 * Pins down the tables and small functions that SV calling rests on: base codes, packed reverse
 * complements, kind names and masks, the scores, and the counts of breakend positions. The score
 * tests build on each other: first the ramp of each of the ten segments, then their sum for a
 * breakend pair, then the score worked out from the counts and distances of both sides. The
 * expected scores follow from the segment bounds and weights, so a change to one segment shows up
 * in several tests. Functions that report bad input write to stderr, so their tests compare the
 * message as well as the result.
 */
#include "algo/onco/sv/SvTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Only the four upper-case bases have a code; lower case is rejected like N. The message is
// compared for valid bases too, where it must be empty.
TEST(SvTables, BaseIndex)
{
    const struct {
        char c;
        int code;
        const char* message;
    } cases[] = {
        {'A', 0, ""}, {'C', 1, ""}, {'G', 2, ""}, {'T', 3, ""},
        {'a', -1, "Invalid base a\n"}, {'N', -1, "Invalid base N\n"}, {'-', -1, "Invalid base -\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(baseIndex(c.c), c.code) << c.c;
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.c;
    }
}

// The eight bases of a table index, base 0 first.
std::string basesOf(unsigned code)
{
    // Base i sits in bits 2i and 2i + 1, so the lowest bits hold the first base: code 1 is
    // CAAAAAAA, not AAAAAAAC.
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += "ACGT"[(code >> (2 * i)) & 3];
    return s;
}

TEST(SvTables, PackedReverseComplement)
{
    EXPECT_EQ(packedRevCompTable[0], 65535);
    EXPECT_EQ(packedRevCompTable[65535], 0);
    // Code 1 is CAAAAAAA and its reverse complement TTTTTTTG. The G, 2, lands in the top two bits:
    // 2 * 16384 + 16383 = 49151.
    EXPECT_EQ(packedRevCompTable[1], 49151);
    EXPECT_EQ(basesOf(58596), "ACGTACGT");
    // ACGTACGT is its own reverse complement, so the entry maps to itself.
    EXPECT_EQ(packedRevCompTable[58596], 58596);
    // The whole table is checked in two ways: applying it twice must give the index back, and each
    // entry must agree with a reverse complement built base by base. The first check alone would
    // also accept a table that maps each index to itself.
    for (unsigned x = 0; x < 65536; ++x) {
        ASSERT_EQ(packedRevCompTable[packedRevCompTable[x]], x);
        std::string rc;
        // Inserting at the front reverses the order while the conditional complements each base.
        for (char c : basesOf(x))
            rc.insert(rc.begin(), c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A');
        ASSERT_EQ(basesOf(packedRevCompTable[x]), rc) << x;
    }
}

TEST(SvTables, NamesAndPrefixKinds)
{
    const char* names[] = {"INV", "DEL", "DUP", "FUS", "INS", "BND", "L", "R"};
    // The list above needs an entry for each index below SV_NAME_COUNT. These indexes are not the
    // bit positions of the type mask: INV is index 0 here but has mask bit 2, and DEL is index 1
    // but has bit 1.
    for (int i = 0; i < SV_NAME_COUNT; ++i)
        EXPECT_STREQ(svTypeNames[i], names[i]);
    const std::map<std::string, int> kinds = {{"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3},
                                              {"ID", 4}, {"FS", 5}, {"FD", 6}};
    EXPECT_EQ(realignPrefixKinds, kinds);
}

// Removals apply after all additions, so "-INV,ALL" equals "ALL,-INV", while a minus before ALL
// removes nothing. An unknown name is reported and adds nothing, but the rest of the list still
// counts. INS and BND have names in the table yet cannot be selected.
TEST(SvTables, ParseTypeList)
{
    const uint32_t all = SV_BIT_ALL;
    const struct {
        const char* text;
        uint32_t mask;
        const char* message;
    } cases[] = {
        {"del", 1, ""},
        {"DeL", 1, ""},
        {"DEL", 1, ""},
        {"inv", 2, ""},
        {"Dup", 4, ""},
        {"fus", 8, ""},
        {"ALL", all, ""},
        {"all", all, ""},
        {"ALL,-INV", all & ~2u, ""},
        {"-INV,ALL", all & ~2u, ""},
        {"-INV,DEL", 1, ""},
        {"DEL,-DUP", 1, ""},
        {"DEL,DUP", 5, ""},
        {"ALL,-INV,-FUS", all & ~10u, ""},
        {"-ALL", all, ""},
        {"DEL,xyz", 1, "Error: unrecognized SV Type: XYZ\n"},
        {"foo,DUP", 4, "Error: unrecognized SV Type: FOO\n"},
        {"INS", 0, "Error: unrecognized SV Type: INS\n"},
        {"BND", 0, "Error: unrecognized SV Type: BND\n"},
        {"DEL, DUP", 1, "Error: unrecognized SV Type:  DUP\n"}, // blanks are not trimmed
        {"DELETION", 0, "Error: unrecognized SV Type: DELETION\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(parseSVTypeList(c.text), c.mask) << c.text;
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.text;
    }
    // A name ends at its length or at a NUL.
    EXPECT_EQ(parseSVTypeName("DUPLICATE", 3), 4u);
    // The length of 6 covers the NUL and the two letters after it, so only stopping at the NUL
    // yields INV.
    EXPECT_EQ(parseSVTypeName("INV\0XX", 6), 2u);
}

// A term is 0 up to low, rises or falls in a straight line to its largest value at high, and stays
// there. The weight is the slope: the first segment gives 11 over 40 - 6 = 34. Segments 3 and 8
// have a negative largest value and act as penalties.
TEST(SvTables, ScoreSegments)
{
    const struct {
        double low, high, largest;
    } expected[10] = {
        {6.0, 40.0, 11.0}, {20.0, 40.0, 2.0},   {10.0, 20.0, 14.0},    {0.0, 2.0, -30.0}, {0.0, 10.0, 32.0},
        {-600.0, 0.0, 10.0}, {-1000.0, -500.0, 10.0}, {5.0, 10.0, 1.0}, {0.0, 20.0, -30.0}, {20.0, 50.0, 10.0},
    };
    const SVScoreParams p = SVScoreParams::standard();
    for (int i = 0; i < 10; ++i) {
        const SVScoreSegment& s = p.segment[i];
        const auto& e = expected[i];
        EXPECT_EQ(s.low, e.low) << i;
        EXPECT_EQ(s.high, e.high) << i;
        EXPECT_EQ(svScoreTerm(e.low - 1.0, s), 0.0) << i;
        EXPECT_EQ(svScoreTerm(e.low, s), 0.0) << i;
        EXPECT_NEAR(svScoreTerm(e.high, s), e.largest, 1e-12) << i;
        // Beyond high the term must not grow, so one extreme feature cannot outweigh the others
        // without limit.
        EXPECT_EQ(svScoreTerm(e.high + 7.0, s), svScoreTerm(e.high, s)) << i;
        EXPECT_NEAR(svScoreTerm((e.low + e.high) / 2, s), e.largest / 2, 1e-12) << i;
    }
    EXPECT_EQ(p.segment[0].weight, 11.0 / 34.0);
    EXPECT_EQ(p.segment[5].weight, 1.0 / 60.0);
    EXPECT_EQ(p.segment[9].weight, 1.0 / 3.0);
}

// Features at which every breakend-pair term is 0; the two distances are
// "none".
constexpr double kNone = 2147483647.0;

double bndScore(std::initializer_list<std::pair<int, double>> set, int flag = 1)
{
    // Seven features start at the low end of their segments. The two distances enter negated, so a
    // very large one falls far below the low end and also gives 0. Any score above 0 thus comes
    // from the features a case sets.
    double x[9] = {6.0, 20.0, 10.0, 0.0, 0.0, kNone, kNone, 5.0, 0.0};
    for (const auto& [i, v] : set)
        x[i] = v;
    return svScore(SVScoreParams::standard(), flag, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8]);
}

// The terms are summed: a full fifth feature gives 32 and a full fourth takes off 30, leaving 2.
// With flag 0 the ninth term counts a tenth, 32 - 3 = 29; with 1 or 7 it counts in full. A sum
// that is negative or not a number ends as 0.
TEST(SvTables, BreakendPairScore)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::initializer_list<std::pair<int, double>> features;
        int flag;
        double score;
    } cases[] = {
        {{}, 1, 0.0},
        {{{0, 40.0}}, 1, 11.0},
        {{{1, 40.0}}, 1, 2.0},
        {{{2, 20.0}}, 1, 14.0},
        {{{4, 10.0}}, 1, 32.0},
        {{{5, 0.0}}, 1, 10.0},   // a distance of 0 counts fully
        {{{5, 300.0}}, 1, 5.0},  // enters negated
        {{{6, 500.0}}, 1, 10.0},
        {{{7, 10.0}}, 1, 1.0},
        {{{4, 10.0}, {3, 2.0}}, 1, 2.0},
        {{{4, 10.0}, {8, 20.0}}, 0, 29.0}, // the ninth term counts a tenth
        {{{4, 10.0}, {8, 20.0}}, 1, 2.0},
        {{{4, 10.0}, {8, 20.0}}, 7, 2.0},
        {{{3, 2.0}}, 1, 0.0}, // a negative sum is floored
        {{{4, 10.0}, {0, nan}}, 1, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(bndScore(c.features, c.flag), c.score, 1e-12);
}

// The weaker of the two sides sets the score. Counts are divided by 10 as integers, so 95 and 99
// both give 9, nine tenths of 32 or 28.8, while 100 gives the full 32. A clipped length of 50 adds
// 10, and one extra takes off 15, so 38.8 becomes 23.8.
TEST(SvTables, PairQualityScore)
{
    const SVScoreParams p = SVScoreParams::standard();
    const uint64_t none = 2147483647;
    auto score = [&](uint64_t e0, uint64_t e1, uint64_t q0, uint64_t q1, uint64_t r0, uint64_t r1, double clipped,
                     double posDiff) {
        // Index 0 and index 1 of each array belong to the two sides of the pair.
        const uint64_t extra[2] = {e0, e1}, count[2] = {q0, q1}, distance[2] = {r0, r1};
        return pairQualityScore(p, extra, count, distance, 12345, 6.0, 20.0, clipped, 5.0, posDiff);
    };
    const struct {
        double got, want;
    } cases[] = {
        {score(0, 0, 0, 0, 0, 0, 20, 0), 10.0},          // both sides from their distance terms
        {score(0, 0, 95, 200, none, none, 20, 0), 28.8}, // the weaker side's count term, 95 / 10 = 9
        {score(0, 0, 99, 200, none, none, 20, 0), 28.8},
        {score(0, 0, 100, 200, none, none, 20, 0), 32.0},
        {score(0, 0, 0, 0, 0, none, 20, 0), 0.0}, // one side with nothing
        {score(0, 0, 0, 0, 300, 0, 20, 0), 5.0},
        {score(0, 0, 95, 200, none, none, 50, 0), 38.8},
        {score(1, 0, 95, 200, none, none, 50, 0), 23.8},
        {score(0, 0, 95, 200, none, none, 50, 20), 35.8}, // the position difference counts a tenth
        {score(2, 0, 0, 0, 0, 0, 20, 0), 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.got, c.want, 1e-12);
    // The clipped length of 50 would add 10 on its own, so the 0 shows that a NaN feature cancels
    // the whole score.
    const uint64_t zero[2] = {0, 0};
    EXPECT_EQ(pairQualityScore(p, zero, zero, zero, 0, std::numeric_limits<double>::quiet_NaN(), 40, 50, 10, 0), 0.0);
}

// Positions are counted per side and contig, so adding the same one twice gives a count of 2, not
// two entries.
TEST(SvTables, BreakendPositionIndex)
{
    BreakendPositionIndex index;
    index.add('L', "chr1", 100);
    index.add('L', "chr1", 100);
    index.add('R', "chr1", 90);
    index.add('X', "chr2", 5); // any side but 'L' is the second entry
    EXPECT_EQ(index.entries[0].at("chr1"), (std::map<uint32_t, uint32_t>{{100, 2}}));
    EXPECT_EQ(index.entries[1].at("chr1"), (std::map<uint32_t, uint32_t>{{90, 1}}));
    EXPECT_EQ(index.entries[1].at("chr2"), (std::map<uint32_t, uint32_t>{{5, 1}}));
    // count() checks for the contig without creating an empty entry, as operator[] would.
    EXPECT_EQ(index.entries[0].count("chr2"), 0u);
}

} // namespace
