/*
 * Checks how a read's clip is cut into pieces that can go into the graph. addRead breaks the range
 * at N and at low-quality bases, drops short runs and updates the totals, while addSequence stores
 * an entry and leaves the totals alone. The entries are compared through their text form.
 */
#include "algo/assembler/GraphSequenceSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/Read.h"

namespace {

struct PieceCase {
    const char* name;
    const char* bases;
    std::vector<uint8_t> quals;
    // Half-open range within the read; the offsets in pieces count from begin, not from the read's
    // start.
    int begin, end;
    std::vector<std::string> pieces; // GraphSequence text of each entry
    int maxLength;
    int totalLength;
};

TEST(GraphSequenceSet, AddReadKeepsTheRunsOfUsableBases)
{
    const PieceCase cases[] = {
        {"whole clip", "ACGTACGT", {30, 30, 30, 30, 30, 30, 30, 30}, 0, 8, {"r:0-8:1:ACGTACGT:-"}, 8, 8},
        {"an N splits the clip", "ACGTNCGTAC", {30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, 0, 10,
         {"r:0-4:1:ACGT:-", "r:5-10:1:CGTAC:-"}, 5, 9},
        {"a low quality splits and a short piece drops", "ACGTACGTAC", {30, 30, 5, 30, 30, 30, 30, 30, 30, 30}, 0,
         10, {"r:3-10:1:TACGTAC:-"}, 7, 7},
        {"offsets count from the clip start", "GGACGTACGG", {30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, 2, 8,
         {"r:0-6:1:ACGTAC:-"}, 6, 6},
        {"all qualities low", "ACGTACGT", {9, 9, 9, 9, 9, 9, 9, 9}, 0, 8, {}, 0, 0},
    };
    for (const PieceCase& c : cases) {
        // Read takes raw pointers, so these copies give it writable storage that outlives its use.
        std::string bases = c.bases;
        std::vector<uint8_t> quals = c.quals;
        Read r;
        r.name = "r";
        r.bases_ = bases.data();
        r.quals_ = quals.data();
        r.len = static_cast<int32_t>(bases.size());
        // With these limits a run of 2 bases drops and quality 9 is too low, while 30 passes.
        GraphSequenceSet set(3, 10);
        // The quality pointer is moved to the clip's start, whereas begin and end still index the
        // whole read.
        set.addRead(r, c.begin, c.end, quals.data() + c.begin);
        std::vector<std::string> got;
        for (const auto& e : set.entries) {
            got.push_back(e.sequence.toString());
            EXPECT_EQ(e.sampleName, nullptr) << c.name; // a read without read group
        }
        EXPECT_EQ(got, c.pieces) << c.name;
        EXPECT_EQ(set.count, static_cast<int>(c.pieces.size())) << c.name;
        EXPECT_EQ(set.maxLength, c.maxLength) << c.name;
        EXPECT_EQ(set.totalLength, c.totalLength) << c.name;
    }
}

TEST(GraphSequenceSet, AddSequenceDoesNotCountAsARead)
{
    GraphSequenceSet set(3, 10);
    set.addSequence("ref", UNNAMED_SAMPLE, "ACGTAC", 0, 6, 1, true);
    ASSERT_EQ(set.entries.size(), 1u);
    EXPECT_EQ(set.entries[0].sequence.toString(), "ref:0-6:1:ACGTAC:r");
    EXPECT_STREQ(set.entries[0].sampleName, "XXX_UNNAMED_XXX");
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(set.totalLength, 0);
}

} // namespace
