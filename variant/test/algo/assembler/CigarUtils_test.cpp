#include "algo/assembler/CigarUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const Cigar& c) { return cigarOpsToString(c); }

TEST(CigarParse, TextRoundTripAndMalformedInput)
{
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"*", ""},
        {"0M", ""},
        {"5Q", ""},
        {"5", ""},
        {"M", ""},
        {"-3M", ""},
        {"3M2", ""},
        {"268435456M", ""}, // beyond the 28-bit length field
        {"3M2M1I", "5M1I"},
        {"5M1I4M", "5M1I4M"},
        {"2S3=1X4N1H2P1B", "2S3=1X4N1H2P1B"},
        {"268435455M", "268435455M"},
        // Runs too long for one packed word stay apart.
        {"268435455M1M", "268435455M1M"},
        {std::string("5M\0" "3M", 5), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(parseCigar(c.in)), c.out) << c.in;
}

TEST(CigarParse, LengthsFollowConsumption)
{
    const Cigar c = parseCigar("2S10M3I4D5N1H2P3=4X1B");
    EXPECT_EQ(c.getReadLength(), 2 + 10 + 3 + 3 + 4);
    EXPECT_EQ(c.getReferenceLength(), 10 + 4 + 5 + 3 + 4);
    EXPECT_EQ(c[1], (10u << 4 | 0u));
}

TEST(CigarTrim, CutsByReadPositions)
{
    struct Case {
        const char* cigar;
        int start, end;
        const char* out;
    } cases[] = {
        {"2S10M3D5M", 2, 12, "10M3D"},
        // The deletion comes before any later read base ends the walk.
        {"2S10M3D5M", 0, 5, "2S3M3D"},
        {"2S10M3D5M", 12, 17, "3D5M"},
        // A deletion before the window's start is dropped.
        {"4M2D6M", 5, 8, "3M"},
        {"4M2I6M", 3, 7, "1M2I1M"},
        {"4M2I6M", 4, 6, "2I"},
        {"5M", 0, 0, ""},
        {"3M3M", 1, 5, "4M"},
    };
    for (const Case& c : cases) {
        Cigar cig = parseCigar(c.cigar);
        trimCigar(cig, c.start, c.end);
        EXPECT_EQ(text(cig), c.out) << c.cigar << " [" << c.start << "," << c.end << ")";
    }
}

TEST(CigarTrimDeathTest, RejectsOperationsWithoutReadPositions)
{
    Cigar c = parseCigar("3M2N3M");
    EXPECT_DEATH(trimCigar(c, 0, 6), "Assertion `0' failed");
}

TEST(CigarLeftAlign, MovesEachIndelWithinItsMatchRun)
{
    struct Case {
        const char* ref;
        const char* read;
        const char* cigar;
        bool requireRefMatch;
        const char* out;
    } cases[] = {
        // Deleting the second T of TT moves onto the first.
        {"ACGTTACGT", "ACGTACGT", "4M1D4M", false, "3M1D5M"},
        // A deletion in a repeat goes to the repeat's start.
        {"ACACACGT", "ACACGT", "4M2D2M", false, "2D6M"},
        {"GGGGA", "GGGA", "3M1D1M", false, "1D4M"},
        // The inserted A repeats the read base before it: it moves left,
        // but the reference holds C there, so not with requireRefMatch.
        {"ACGT", "AAACGT", "1M2I3M", false, "2I4M"},
        {"CCGT", "CAAAGT", "2M2I2M", false, "1M2I3M"},
        {"CCGT", "CAAAGT", "2M2I2M", true, "2M2I2M"},
        // Only the match run directly before an indel is used; a soft clip
        // or an X run stops it.
        {"AAAAT", "AAAAAT", "2S1I3M", false, "2S1I3M"},
        {"AATT", "AATTT", "2X1I2M", false, "2X1I2M"},
        // Each indel moves on its own, in order.
        {"ACGTTACGTTA", "ACGTACGTA", "4M1D4M1D1M", false, "3M1D4M1D2M"},
        {"ACGT", "ACGT", "4M", false, "4M"},
    };
    for (const Case& c : cases) {
        Cigar out;
        leftAlignCigarSequentially(parseCigar(c.cigar), c.ref, c.read, 0, 0, out, c.requireRefMatch);
        EXPECT_EQ(text(out), c.out) << c.cigar << " on " << c.ref;
    }
}

TEST(CigarLeftAlign, StartsAtTheGivenIndexesAndMayWorkInPlace)
{
    // The CIGAR covers ref[3..) and read[1..).
    Cigar c = parseCigar("4M1D4M");
    leftAlignCigarSequentially(c, "xxxACGTTACGT", "yACGTACGT", 3, 1, c, false);
    EXPECT_EQ(text(c), "3M1D5M");
}

TEST(CigarProject, ReadThroughHaplotypeOntoReference)
{
    struct Case {
        const char* read;
        const char* hap;
        int start;
        const char* out;
        int offset;
    } cases[] = {
        {"5M", "4M2D6M", 3, "1M2D4M", 3},
        {"4M", "4M2I6M", 4, "2I2M", 4},
        // The read begins after the deletion.
        {"3M", "4M2D6M", 4, "3M", 6},
        // A read deletion over haplotype-inserted bases disappears.
        {"1M2D1M", "1M2I3M", 0, "2M", 0},
        // A leading read deletion moves the start.
        {"2D3M", "10M", 1, "3M", 3},
        // Read insertions and clips pass unchanged.
        {"2S3M1I2M", "10M", 2, "2S3M1I2M", 2},
        // A haplotype deletion under the read shows in the read's CIGAR.
        {"6M", "3M1D7M", 0, "3M1D3M", 0},
        // The haplotype runs out: the rest of the read is copied.
        {"6M", "4M", 1, "6M", 1},
        // The read starts beyond the haplotype: a plain copy.
        {"3M", "4M", 5, "3M", 5},
    };
    for (const Case& c : cases) {
        Cigar out;
        const int offset = projectCigarToReference(parseCigar(c.read), parseCigar(c.hap), out, c.start);
        EXPECT_EQ(text(out), c.out) << c.read << " at " << c.start << " on " << c.hap;
        EXPECT_EQ(offset, c.offset) << c.read << " at " << c.start << " on " << c.hap;
    }
}

} // namespace
