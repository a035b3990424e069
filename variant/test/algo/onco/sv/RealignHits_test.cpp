/*
 * Feeds small SAM texts to the realignment reader and checks how each hit changes the soft-clip
 * hit lists and the four candidate lists. The prefix of a read name picks the list and the rest of
 * the name picks the entry. The fixture owns the lists, so within a test each run builds on what
 * earlier runs left, and several tables below depend on the order of their rows. Other tests cover
 * the choice by coverage ratio with two samples, the pairing of two-sided halves, error messages
 * and line endings.
 */
#include "algo/onco/sv/RealignHits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/EventCandidate.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

// One SAM alignment line of the realignment output.
std::string sam(const std::string& qname, int flag, const std::string& rname, int pos, int mapq = 60)
{
    // The CIGAR and the ten bases are the same for each line; the expected positions below come
    // from POS and from the lengths stored in the candidate, not from these columns.
    return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" +
           std::to_string(mapq) + "\t10M\t*\t0\t0\tACGTACGTAC\tACGTACGTAC\n";
}

// A one-sided inversion candidate on chr1 whose first breakpoint is moved
// by hits after pos2.
EventCandidate inversionAfter(int32_t pos2)
{
    // A hit moves pos1 to POS plus len1, so POS 2000 gives 2030. The starting pos1 of 3000 is the
    // distance a better hit has to beat.
    EventCandidate is;
    is.contig = "chr1";
    is.pos1 = 3000;
    is.pos2 = pos2;
    is.len1 = 30;
    is.kind = 1;
    return is;
}

// Holds one record at 1000 on each of two contigs, with one empty hit slot for each, so index 0 is
// the sole valid index of an RS read.
class RealignHits : public testing::Test {
protected:
    void SetUp() override
    {
        dir = testutil::scratchDir("svhits");
        path = dir + "/out.sam";
        for (const char* contig : {"chr1", "chrUn_gl000220"}) {
            BreakpointRecord r;
            r.pos = 1000;
            r.side = 'R';
            stored.push_back(r);
            hits[contig].resize(1);
        }
        // The pointers are taken after the loop because a push_back into the vector may move the
        // records.
        records["chr1"] = {&stored[0]};
        records["chrUn_gl000220"] = {&stored[1]};
    }

    // Runs the reader over text; the messages go to err.
    int run(const std::string& text, bool crossContig = true, uint32_t maxSize = 5000)
    {
        // The temporary stream is destroyed at the end of this statement, so the text is on disk
        // before the reader opens it. Binary mode keeps CRLF bytes as given.
        std::ofstream(path, std::ios::binary) << text;
        testing::internal::CaptureStderr();
        const int rc = readRealignmentHits(path, records, maps, prefixes, hits, invSingle, invDouble, delDupSingle,
                                           delDupDouble, maxSize, crossContig);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    std::string dir, path, err;
    std::vector<BreakpointRecord> stored;
    SelectedRecords records;
    RealignHitLists hits;
    std::vector<CoverageFileMap> maps;
    std::vector<std::string> prefixes;
    std::vector<EventCandidate> invSingle, invDouble, delDupSingle, delDupDouble;
};

// Distances from the record at 1000 decide between hits on its own contig: 1040 is 40 away, 990 is
// 10 away and wins, 1010 is also 10 away and changes nothing. A hit on another contig fills an
// empty slot but gives way to any own-contig hit, even when its own position is exactly 1000.
TEST_F(RealignHits, SoftClipKeepsTheNearestOwnContigHit)
{
    // Record at 1000 on chr1; each line is read on top of the hits before it.
    const struct {
        std::string line;
        const char* contig;
        int32_t pos;
        int32_t mapq;
    } steps[] = {
        {sam("RS_chr1_0", 4, "*", 0), "", kNoRealignHit, 0},       // unmapped
        {sam("RS_chr1_0", 0, "chr2", 500, 20), "chr2", 500, 20},   // first hit, any contig
        {sam("RS_chr1_0", 16, "chr2", 1000, 30), "chr2", 500, 20}, // another contig never replaces
        {sam("RS_chr1_0", 0, "chr1", 1040, 40), "chr1", 1040, 40}, // own contig beats another
        {sam("RS_chr1_0", 16, "chr1", 990, 50), "chr1", 990, 50},  // 10 replaces 40
        {sam("RS_chr1_0", 0, "chr1", 1010, 7), "chr1", 990, 50},   // a tie keeps the first
        {sam("RS_chr1_0", 0, "chr3", 1000, 7), "chr1", 990, 50},
        {sam("RS_chr1_0", 0, "chr1", 3000, 7), "chr1", 990, 50},
    };
    // The hits are not reset between rows, so reordering the table changes the expected values.
    for (const auto& s : steps) {
        ASSERT_EQ(run(s.line), 0) << s.line << err;
        const RealignHit& h = hits["chr1"][0];
        EXPECT_EQ(h.hitContig, s.contig) << s.line;
        EXPECT_EQ(h.hitPos, s.pos) << s.line;
        EXPECT_EQ(h.hitMapq, s.mapq) << s.line;
    }
    // Contig names holding '_' keep their calls.
    ASSERT_EQ(run(sam("RS_chrUn_gl000220_0", 0, "chrUn_gl000220", 5000)), 0) << err;
    // The name has three underscores here, so the contig must be everything between the prefix and
    // the last underscore.
    EXPECT_EQ(hits["chrUn_gl000220"][0].hitPos, 5000);
    EXPECT_EQ(hits["chrUn_gl000220"][0].hitContig, "chrUn_gl000220");
}

TEST_F(RealignHits, SoftClipWithoutCrossContig)
{
    // With cross-contig hits off, the chr2 line and the reverse-strand chr1 line both leave the
    // slot empty; the same chr1 position on the forward strand is then taken.
    ASSERT_EQ(run(sam("RS_chr1_0", 0, "chr2", 500) + sam("RS_chr1_0", 16, "chr1", 900), false), 0);
    EXPECT_EQ(hits["chr1"][0].hitPos, kNoRealignHit);
    ASSERT_EQ(run(sam("RS_chr1_0", 0, "chr1", 900), false), 0);
    EXPECT_EQ(hits["chr1"][0].hitPos, 900);
}

// Each row starts from the ends the earlier rows left. The DS end goes from 5000 to 3000, after
// which 4000 is further from pos1 and is refused. For IS, POS 500 gives 530, which lies 470 before
// pos2, while POS 2000 gives 2030, a distance of 1030 that passes with a limit of 1030 and fails
// with 1029.
TEST_F(RealignHits, SingleSidedCandidates)
{
    EventCandidate ds;
    ds.contig = "chr1";
    ds.pos1 = 1000;
    ds.pos2 = 5000;
    delDupSingle = {ds};
    invSingle = {inversionAfter(1000)};
    const struct {
        std::string line;
        uint32_t maxSize;
        int32_t dsPos2, isPos1;
    } steps[] = {
        {sam("DS_chr1_0", 16, "chr1", 2000), 5000, 5000, 3000}, // reverse strand: skipped
        {sam("DS_chr1_0", 0, "chr2", 2000), 5000, 5000, 3000},  // another contig: skipped
        {sam("DS_chr1_0", 0, "chr1", 9001), 5000, 5000, 3000},  // further than the current end
        {sam("DS_chr1_0", 0, "chr1", 3000), 5000, 3000, 3000},
        {sam("DS_chr1_0", 0, "chr1", 4000), 5000, 3000, 3000},
        {sam("IS_chr1_0", 0, "chr1", 500), 5000, 3000, 3000},   // before pos2: negative distance
        {sam("IS_chr1_0", 0, "chr1", 2000), 1029, 3000, 3000},  // 1030 past pos2: above the limit
        {sam("IS_chr1_0", 16, "chr1", 2000), 5000, 3000, 3000}, // reverse strand
        {sam("IS_chr1_0", 0, "chr1", 2000), 1030, 3000, 2030},  // at the limit
        {sam("IS_chr1_0", 0, "chr1", 2500), 5000, 3000, 2030},  // further than the current one
    };
    for (const auto& s : steps) {
        ASSERT_EQ(run(s.line, true, s.maxSize), 0) << s.line << err;
        EXPECT_EQ(delDupSingle[0].pos2, s.dsPos2) << s.line;
        EXPECT_EQ(invSingle[0].pos1, s.isPos1) << s.line;
    }
}

// With coverage from two samples the ratio decides rather than the distance. Both reads propose
// 1970 + 30 = 2000, where the ratio is 5 / 10 = 0.5. The first candidate already holds 0.5 and
// stays; the second holds 2.0 and is moved, although its pos1 already equals its pos2.
TEST_F(RealignHits, SingleSidedInversionWithTwoSamples)
{
    // Tumor over normal is 0.5 on chr1.
    prefixes = {dir + "/normal", dir + "/tumor"};
    maps.resize(2);
    svtest::writeCoverage(prefixes[0] + "_chr1.bpu", std::vector<uint32_t>(4000, 10));
    svtest::writeCoverage(prefixes[1] + "_chr1.bpu", std::vector<uint32_t>(4000, 5));
    EventCandidate is = inversionAfter(1000);
    is.ratio1 = 0.5f; // not beaten by an equal ratio
    invSingle = {is, is};
    invSingle[1].ratio1 = 2.0f;
    invSingle[1].kind = -1;
    // A candidate of kind -1 is moved to a place before pos2, so pos2 lies above the proposed 2000
    // here.
    invSingle[1].pos2 = 3000;
    ASSERT_EQ(run(sam("IS_chr1_0", 0, "chr1", 1970) + sam("IS_chr1_1", 0, "chr1", 1970)), 0) << err;
    EXPECT_EQ(invSingle[0].pos1, 3000);
    EXPECT_EQ(invSingle[1].pos1, 2000);
    EXPECT_FLOAT_EQ(invSingle[1].ratio1, 0.5f);
    // Coverage is stored in the order of the prefixes, normal and then tumor, and just for the end
    // that moved.
    EXPECT_EQ(invSingle[1].cov1, (std::vector<float>{10, 5}));
    EXPECT_TRUE(invSingle[1].cov2.empty());
}

TEST_F(RealignHits, TwoSidedHalvesPair)
{
    EventCandidate dd;
    dd.seq1 = std::string(50, 'A');
    dd.seq2 = std::string(40, 'C');
    dd.pos1 = 0;
    // The wide starting span lets a much shorter pair, such as 1050 to 3000, replace it.
    dd.pos2 = 100000;
    delDupDouble = {dd, dd};
    EventCandidate id;
    id.seq1 = std::string(60, 'A');
    id.seq2 = std::string(60, 'C');
    id.len1 = 20;
    id.len2 = 25;
    id.pos1 = 0;
    id.pos2 = 100000;
    invDouble = {id};
    // A forward left half ends at POS plus the length of seq1, 1000 + 50, and its right half
    // starts at POS. On the reverse strand the roles swap: the left half's 1040 becomes pos2 and
    // the right half's 4035 becomes pos1. Halves pair by index, so DD_R_1 cannot use the left half
    // of candidate 0. FS and FD lines are passed over silently, while an unknown prefix is
    // reported without failing the run.
    const std::string text = sam("DD_L_0", 0, "chr1", 1000) + // half at 1050, forward list
                             sam("DD_R_0", 0, "chr1", 3000) + // pairs with it
                             sam("DD_R_1", 0, "chr1", 3000) + // no left half of its own
                             sam("ID_L_0", 16, "chr1", 1000) + // 1000 + 60 - 20
                             sam("ID_R_0", 16, "chr1", 4000) + // 4000 + 60 - 25
                             sam("FS_chr1_0", 0, "chr1", 10) + sam("FD_L_0", 0, "chr1", 10) +
                             sam("XX_chr1_0", 0, "chr1", 10);
    ASSERT_EQ(run(text), 0) << err;
    EXPECT_EQ(delDupDouble[0].pos1, 1050);
    EXPECT_EQ(delDupDouble[0].pos2, 3000);
    EXPECT_EQ(delDupDouble[0].contig, "chr1");
    EXPECT_EQ(delDupDouble[1].pos1, 0);
    EXPECT_EQ(delDupDouble[1].pos2, 100000);
    EXPECT_EQ(invDouble[0].pos1, 4035);
    EXPECT_EQ(invDouble[0].pos2, 1040);
    EXPECT_EQ(err, "Unrecognized SV prefix: XX\n");
}

// Covers too few columns, names with too few parts, an index past the list, an unknown contig, a
// non-numeric index, an empty candidate list and a non-numeric flag. The messages print the split
// fields joined by spaces, not by the original tabs or underscores.
TEST_F(RealignHits, Failures)
{
    const struct {
        std::string text;
        std::string message; // start of standard error
    } cases[] = {
        {"r1\t0\tchr1\t5\n", "Wrong line from: " + path + ": r1 0 chr1 5\n"},
        {sam("RS_chr1", 0, "chr1", 5), "Wrong Qname: RS chr1\n"},
        {sam("RS", 0, "chr1", 5), "Wrong Qname: RS\n"},
        {sam("RS_chr1_1", 0, "chr1", 5), "No realignment candidate for read RS_chr1_1"},
        {sam("RS_chr9_0", 0, "chr1", 5), "No realignment candidate for read RS_chr9_0"},
        {sam("DD_L_x", 0, "chr1", 5), "No realignment candidate for read DD_L_x"},
        {sam("IS_chr1_0", 0, "chr1", 5), "No realignment candidate for read IS_chr1_0"},
        {"r1\tzero\tchr1\t5\t60\t10M\t*\t0\t0\tA\tA\n", "Wrong line from: "},
    };
    for (const auto& c : cases) {
        // A good line first: what it changed stays.
        hits["chr1"][0] = RealignHit();
        // Reading stops with -1 at the bad line, but there is no rollback: the hit from the line
        // before it remains.
        EXPECT_EQ(run(sam("RS_chr1_0", 0, "chr1", 1000) + c.text), -1) << c.text;
        EXPECT_EQ(err.substr(0, c.message.size()), c.message) << c.text;
        EXPECT_EQ(hits["chr1"][0].hitPos, 1000);
    }
    testing::internal::CaptureStderr();
    // Called directly because run() would first create the file it reads.
    EXPECT_EQ(readRealignmentHits(dir + "/missing.sam", records, maps, prefixes, hits, invSingle, invDouble,
                                  delDupSingle, delDupDouble, 5000, true),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.sam"), std::string::npos);
}

TEST_F(RealignHits, HeaderOnlyAndLineEnds)
{
    EXPECT_EQ(run("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:5000\n@PG\tID:mapper\n"), 0);
    EXPECT_EQ(hits["chr1"][0].hitPos, kNoRealignHit);
    EXPECT_TRUE(err.empty());
    // CRLF lines and a last line without its newline keep every field whole.
    std::string line = sam("RS_chr1_0", 0, "chr1", 1000, 33);
    // Removes the newline that sam() appends, so the text ends within the last field.
    line.pop_back();
    EXPECT_EQ(run("@HD\tVN:1.6\r\n" + line), 0) << err;
    EXPECT_EQ(hits["chr1"][0].hitPos, 1000);
    // Emptied so that the quality of 33 checked below must come from the CRLF line and not from
    // the run before.
    hits["chr1"][0] = RealignHit();
    EXPECT_EQ(run(line + "\r\n"), 0) << err;
    EXPECT_EQ(hits["chr1"][0].hitMapq, 33);
}

} // namespace
