// The amplicon table: its lines, its errors with their line numbers, and
// the index over it.

#include "algo/primer/Amplicon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kGood = "chr1\t100\t300\ta\tb\tc\t120\t280\n";

// One table text with the result expected of loading it; err is the whole of stderr, compared
// exactly.
struct TableCase {
    const char* name;
    std::string text;
    bool ok;
    std::string err;
};

class AmpliconTableTest : public ::testing::Test {
protected:
    // Each call writes a new numbered file, so a test may load several tables. The capture ends
    // before returning, which lets the next call start its own.
    bool load(const std::string& text, std::vector<Amplicon>& out, std::string& err)
    {
        const std::string path = dir.file("t" + std::to_string(++files) + ".txt");
        spit(path, text);
        CaptureStderr();
        const bool ok = loadAmpliconTable(path.c_str(), out);
        err = GetCapturedStderr();
        return ok;
    }

    ScratchDir dir{"amptable"};
    int files = 0;
};

TEST_F(AmpliconTableTest, LinesAndTheirErrors)
{
    // Three fields a line, so each of the twelve fails to parse; only the first ten may be
    // reported.
    std::string twelveBad;
    for (int i = 0; i < 12; ++i)
        twelveBad += "chr1\t1\t2\n";
    std::string tenMessages;
    for (int i = 1; i <= 10; ++i)
        tenMessages += "Failed to parse line " + std::to_string(i) + "\n";
    // Numbers follow C prefixes: 0x64 is 100 and 0454 is 300, while 120abc reads as 120.
    // 4294967296 is 2^32, one more than 32 bits hold. A duplicate is the same contig and PCR
    // range, whatever the names and insert. In the skipping case four ignored lines and a good one
    // come first, so the bad line is number 6.
    const TableCase cases[] = {
        {"good", kGood, true, ""},
        {"skipped lines still count", "#c\nbrowser x\ntrack y\n  \n" + kGood + "chr1\t1\n", false,
         "Failed to parse line 6\n"},
        {"7 fields", "chr1\t100\t300\ta\tb\t120\t280\n", false, "Failed to parse line 1\n"},
        {"9 fields", "chr1\t100\t300\ta\tb\tc\t120\t280\tz\n", false, "Failed to parse line 1\n"},
        {"two tabs", "chr1\t100\t\t300\ta\tb\tc\t120\t280\n", false, "Failed to parse line 1\n"},
        {"tab then blank", "chr1\t 100\t300\ta\tb\tc\t120\t280\n", false, "Failed to parse line 1\n"},
        {"blanks and tabs", "  chr1 100   300\ta b c\t120 280 \r\n", true, ""},
        {"bases and trailing text", "chr1\t0x64\t0454\ta\tb\tc\t120abc\t280\n", true, ""},
        {"bad numbers", "chr1\tx\t300\ta\tb\tc\t-1\t4294967296\n", false,
         "Invalid PCR start value x at line 1\nInvalid insert start value -1 at line 1\n"
         "Invalid insert end value 4294967296 at line 1\n"},
        {"every order check", "chr1\t300\t100\ta\tb\tc\t90\t80\n", false,
         "PCR start > PCR end at line 1\ninsert end < insert start at line 1\n"
         "insert start < PCR start at line 1\n"},
        {"insert past the PCR end", "chr1\t100\t300\ta\tb\tc\t120\t301\n", false,
         "PCR end < insert end at line 1\n"},
        {"duplicate", kGood + "chr1\t100\t300\tx\ty\tz\t130\t270\n", false,
         "Duplictated amplicon at line 2\n"},
        {"errors after an error are still reported", "chr1\t1\n" + kGood + "chr1\t5\t1\ta\tb\tc\t1\t1\n",
         false, "Failed to parse line 1\nPCR start > PCR end at line 3\ninsert start < PCR start at line 3\n"},
        {"reading stops at the tenth error", twelveBad, false, tenMessages},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Amplicon> out;
        std::string err;
        EXPECT_EQ(load(c.text, out, err), c.ok);
        EXPECT_EQ(err, c.err);
        // One bad line empties the whole result, even when others were good, as in the duplicate
        // case.
        EXPECT_EQ(out.empty(), !c.ok);
    }
}

TEST_F(AmpliconTableTest, FieldsOrdinalsAndIndex)
{
    std::vector<Amplicon> out;
    std::string err;
    // The second line is split by spaces alone and shares its PCR start, 0x64 or 100, with the
    // first, which sets up the equal keys looked up below.
    ASSERT_TRUE(load(kGood + "chr1 0x64 0455 d e f 130 270\nchr2\t5\t50\tg\th\ti\t10\t40\n", out, err));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].contig, "chr1");
    EXPECT_EQ(out[0].pcrStart, 100u);
    EXPECT_EQ(out[0].pcrEnd, 300u);
    EXPECT_EQ(out[0].col4 + out[0].col5 + out[0].col6, "abc");
    EXPECT_EQ(out[0].insertStart, 120u);
    EXPECT_EQ(out[0].insertEnd, 280u);
    EXPECT_EQ(out[1].pcrEnd, 301u); // 0455 is octal
    // Ordinals count amplicons from 0 across the table, not within a contig.
    EXPECT_EQ(out[2].ordinal, 2);

    AmpliconIndex index;
    buildAmpliconIndex(out, index);
    ASSERT_EQ(index.size(), 2u);
    const AmpliconPositions& chr1 = index.at("chr1");
    // Two entries for each of the two amplicons on chr1.
    ASSERT_EQ(chr1.size(), 4u);
    // Equal keys in table order.
    auto [b, e] = chr1.equal_range(100);
    // Has to stop the test on failure, since the lines below dereference both entries.
    ASSERT_EQ(std::distance(b, e), 2);
    EXPECT_EQ(b->second->ordinal, 0);
    EXPECT_EQ(std::next(b)->second->ordinal, 1);
}

// The compressed half runs only where bgzip is installed; the missing-file half runs regardless.
TEST_F(AmpliconTableTest, CompressedAndMissingFiles)
{
    int st = -1;
    testutil::shellOut("bgzip --version >/dev/null 2>&1", &st);
    if (st == 0) {
        const std::string path = dir.file("t.txt");
        // The first four letters of kGood are its contig, so this adds a second chr1 amplicon with
        // a PCR range of its own.
        spit(path, kGood + kGood.substr(0, 4) + "\t400\t500\ta\tb\tc\t420\t480\n");
        // bgzip replaces the plain file with path.gz, the name loaded next.
        ASSERT_EQ(shell("bgzip -f " + testutil::quoted(path)), 0);
        std::vector<Amplicon> out;
        EXPECT_TRUE(loadAmpliconTable((path + ".gz").c_str(), out));
        EXPECT_EQ(out.size(), 2u);
    }
    std::vector<Amplicon> out;
    const std::string missing = dir.file("none.txt");
    CaptureStderr();
    EXPECT_FALSE(loadAmpliconTable(missing.c_str(), out));
    EXPECT_EQ(GetCapturedStderr(), "Failed to open file " + missing + ": No such file or directory\n");
}

TEST_F(AmpliconTableTest, LongLinesAreReadInPieces)
{
    // 1023 bytes a piece: a 1500-byte line is two lines for the numbering.
    const std::string longLine = "chr1\t1\t2\t" + std::string(1491, 'x') + "\n";
    std::vector<Amplicon> out;
    std::string err;
    EXPECT_FALSE(load(longLine + kGood.substr(0, 4) + "\t1\n", out, err));
    EXPECT_EQ(err, "Failed to parse line 1\nFailed to parse line 2\nFailed to parse line 3\n");
}

} // namespace
