/*
 * Exercises the reading and writing of tab-separated pileup records that hold a contig, a position
 * and two read counts. The fixture gives each test a scratch directory and puts the input text
 * into one file there, which the reader then parses. Positions are one-based in the text and
 * zero-based in memory, so expected values are one lower than the input. The last test runs the
 * writer's output back through the reader and so ties both directions together.
 */
#include "algo/cnv/HetPileup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

class HetPileupFile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testutil::scratchDir("hetpileup"); }
    void TearDown() override { testutil::shellOut("rm -rf " + testutil::quoted(dir_)); }

    std::string write(const std::string& text)
    {
        // Reuses one path, so each call replaces the text of the call before.
        const std::string path = dir_ + "/sites.het";
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
};

TEST_F(HetPileupFile, ReadsRecordsAndSkipsHeadersCommentsAndEmptyLines)
{
    const std::string longContig(1500, 'c');
    const auto sites = readHetPileupFile(write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
                                               "chr1\t100\t7\t5\textra\n"
                                               "# a comment\n"
                                               "\n"
                                               "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
                                               "chr1\t0x1f\t0\t3\n"
                                               "chr2\t1\t4\t0\n" +
                                               longContig + "\t5\t1\t1\n"));
    // POSITION 100 becomes 99, and 0x1f, which is 31, becomes 30. The fifth column of the first
    // record is dropped, and positions within a contig may go down.
    const std::vector<HetPileup> expected = {
        {"chr1", 99, 7, 5}, {"chr1", 30, 0, 3}, {"chr2", 0, 4, 0}, {longContig, 4, 1, 1}};
    EXPECT_EQ(sites, expected);
    // Without the header the same records.
    EXPECT_EQ(readHetPileupFile(write("chr1\t100\t7\t5\n")), (std::vector<HetPileup>{{"chr1", 99, 7, 5}}));
    EXPECT_TRUE(readHetPileupFile(write("")).empty());
}

TEST_F(HetPileupFile, ByteOrderMarkAndWindowsLineEndsReadLikeTheCleanFile)
{
    // The literals below are split after the byte order mark because a hex escape takes in every
    // hex digit that follows: unsplit, the c of chr1 or the C of CONTIG would join the mark's last
    // byte.
    const std::vector<HetPileup> expected = {{"chr1", 99, 7, 5}, {"chr1", 199, 3, 4}};
    for (const std::string& text : {std::string("\xEF\xBB\xBF" "chr1\t100\t7\t5\nchr1\t200\t3\t4\n"),
                                    std::string("\xEF\xBB\xBF" "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
                                                "chr1\t100\t7\t5\nchr1\t200\t3\t4\n"),
                                    std::string("chr1\t100\t7\t5\r\nchr1\t200\t3\t4\r\n"),
                                    std::string("chr1\t100\t7\t5\nchr1\t200\t3\t4\r\n")})
        EXPECT_EQ(readHetPileupFile(write(text)), expected) << text;
}

TEST_F(HetPileupFile, RefusesMalformedRecordsNamingTheLine)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"chr1\t100\t7\n", "Ill-formed tumor pileup file. Line 1 of"},
        {"chr1\t5\t1\t1\nchr1\t0\t7\t5\n", "Line 2 of"},
        {"chr1\tabc\t7\t5\n", "POSITION abc"},
        {"chr1\t99999999999\t7\t5\n", "POSITION 99999999999"},
        {"chr1\t10\tx\t5\n", "REF_COUNT and ALT_COUNT must be counts"},
        {"chr1\t10\t7\t-5\n", "REF_COUNT and ALT_COUNT must be counts"},
        {"chr1\t10\t0\t0\n", "the site has no reads"},
        {"chr1\t10\t1\t1\nchr2\t10\t1\t1\nchr1\t20\t1\t1\n", "Line 3 of"},
    };
    for (const Case& c : cases) {
        try {
            readHetPileupFile(write(c.text));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(readHetPileupFile(dir_ + "/missing.het"), InvalidArgument);
    try {
        readHetPileupFile(dir_ + "/missing.het");
    } catch (const InvalidArgument& e) {
        // rfind with position 0 matches only at the start of the message.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open tumor pileup file.", 0), 0u) << e.what();
    }
}

TEST_F(HetPileupFile, WritesOneBasedPositionsAndTheHeaderOnlyWhenAsked)
{
    const std::vector<HetPileup> sites = {{"chr1", 999, 11, 4}, {"chr2", 0, 0, 15}};
    const std::string path = dir_ + "/out.het";
    for (bool header : {true, false}) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(writeHetPileups(f, sites, header));
        // Flushes the buffered text; the reads below could otherwise find the file short.
        std::fclose(f);
        const std::string body = "chr1\t1000\t11\t4\nchr2\t1\t0\t15\n";
        EXPECT_EQ(testutil::readFile(path), header ? "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n" + body : body);
        EXPECT_EQ(readHetPileupFile(path), sites);
    }
}

} // namespace
