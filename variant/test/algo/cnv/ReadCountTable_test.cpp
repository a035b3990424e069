/*
 * Checks that read count tables load, write and match as expected, using small text files created
 * in a scratch directory. One fixture supplies the directory and the file writer. Tables go in as
 * literal text and come back through loadTargetTable to be compared field by field, while the
 * output of writeReadCounts is compared as exact text. Failures are judged by the message of the
 * RuntimeError, so rewording a message breaks these tests.
 */
#include "algo/cnv/ReadCountTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/Exception.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

class ReadCountTableTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testutil::scratchDir("readcounts"); }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, so the file is flushed and closed when the statement ends and
        // the loader can open it at once. Reusing a name replaces the old content.
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
};

// Turns the outcome of a load into text, so success and failure fit in one table: "loaded" means
// nothing was thrown. Other exception types are not caught and fail the test.
std::string loadError(const std::string& path, bool oneBased = false)
{
    try {
        loadTargetTable(path, oneBased);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "loaded";
}

const char* kHeader = "contig\tstart\tstop\tname\ts1\n";

} // namespace

TEST_F(ReadCountTableTest, LoadErrors)
{
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"comments and header only", "# a\n#b\n" + std::string(kHeader), "Incorrect input target weights file."},
        {"empty", "", "Incorrect input target weights file."},
        {"four-field header", "contig\tstart\tstop\tname\nchr1\t0\t100\tT1\n", "Incomplete header in the input file."},
        {"data before header", "chr1\t0\t100\tT1\t5\n" + std::string(kHeader), "Ill-constructed input data file."},
        {"blank before header", "\n" + std::string(kHeader) + "chr1\t0\t100\tT1\t5\n",
         "Ill-constructed input data file."},
        {"octal-looking start stays decimal", std::string(kHeader) + "chr1\t010\t100\tT1\t5\n", "loaded"},
        {"hex start refused", std::string(kHeader) + "chr1\t0x10\t100\tT1\t5\n",
         "Error: CNV: Invalid start at line 2 of "},
        {"negative end refused", std::string(kHeader) + "chr1\t0\t-1\tT1\t5\n",
         "Error: CNV: Invalid end at line 2 of "},
        {"header after a row", std::string(kHeader) + "chr1\t0\t100\tT1\t5\ncontig\tstart\tstop\tname\ts2\n",
         "Error: CNV: Invalid header at line 3 of "},
        // NaN passed the range test and, normalised, made segmentation
        // recurse until the stack ran out; 1e308 overflowed into the same.
        {"NaN count refused", std::string(kHeader) + "chr1\t0\t100\tT1\tnan\n", "Error: CNV: Invalid value at line 2 of "},
        {"count near DBL_MAX refused", std::string(kHeader) + "chr1\t0\t100\tT1\t1e308\n",
         "Error: CNV: Invalid value at line 2 of "},
        {"infinite count refused", std::string(kHeader) + "chr1\t0\t100\tT1\tinf\n",
         "Error: CNV: Invalid value at line 2 of "},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string err = loadError(write("t" + std::to_string(n++), c.text));
        // Compared as a prefix: expected texts ending in "of " stop before the file path, which
        // changes from case to case.
        EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.what << ": " << err;
    }
    std::string missing = loadError(dir_ + "/absent.tsv");
    // The system's own reason is part of the message, so the loader must keep the error code until
    // the text is built.
    EXPECT_NE(missing.find("Failed to open file " + dir_ + "/absent.tsv: No such file or directory"),
              std::string::npos)
        << missing;
    // A 1-based start cannot be 0.
    std::string zero = loadError(write("zero", std::string(kHeader) + "chr1\t0\t100\tT1\t5\n"), true);
    EXPECT_NE(zero.find("Invalid start at line 2"), std::string::npos) << zero;
}

TEST_F(ReadCountTableTest, HeadersShortLinesAndLineEnds)
{
    // Six lines give two rows, as the comment, the header, the three-field line and the empty line
    // add none. Carriage returns must go, or the last column would be named "s1\r". Start 010 is
    // ten, not octal eight, and the field after the single sample column is ignored.
    auto m = loadTargetTable(write("t",
                                   "##c\r\n"
                                   "contig\tstart\tstop\tname\ts1\r\n"
                                   "chr1\t010\t100\tT1\t5\r\n"
                                   "chr1\t100\t200\n"
                                   "\n"
                                   "chr2\t0\t50\tT2\t1.5\textra\r\n"),
                             false);
    ASSERT_EQ(m.nRows, 2);
    ASSERT_EQ(m.nCols, 1);
    EXPECT_EQ(m.sampleNames, std::vector<std::string>{"s1"});
    EXPECT_EQ(m.targets[0].start, 10u);
    EXPECT_EQ(m.targets[0].name, "T1");
    EXPECT_EQ(m.targets[1].contig, "chr2");
    EXPECT_EQ(m.targets[1].end, 50u);
    EXPECT_EQ(m.get(1, 0), 1.5);

    // A second header adds columns.
    auto two = loadTargetTable(write("two", std::string(kHeader) + "contig\tstart\tstop\tname\ts2\n"
                                                                   "chr1\t0\t100\tT1\t5\t6\n"),
                               false);
    // Both headers precede the first row, so their samples are joined in order and the row's
    // second value, 6, lands in column 1.
    EXPECT_EQ(two.sampleNames, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(two.get(0, 1), 6);
}

TEST_F(ReadCountTableTest, OneBasedStarts)
{
    // Bases 101 to 200 counted from 1 are the half-open range [100, 200) counted from 0, so the
    // start drops by one and the end stays.
    auto m = loadTargetTable(write("t", std::string(kHeader) + "chr1\t101\t200\tT1\t5\n"), true);
    ASSERT_EQ(m.nRows, 1);
    EXPECT_EQ(m.targets[0].contig, "chr1");
    EXPECT_EQ(m.targets[0].start, 100u);
    EXPECT_EQ(m.targets[0].end, 200u);
    EXPECT_EQ(m.targets[0].name, "T1");
    EXPECT_EQ(m.get(0, 0), 5);
}

TEST_F(ReadCountTableTest, RoundTrip)
{
    // The chrX start of 4000000000 fits an unsigned 32-bit integer but not a signed one, and 1e-7
    // and 123456 check how small and large values are printed.
    TargetWeightMatrix m(2, 2, {{1.25, 1e-7}, {-3, 123456}});
    m.sampleNames = {"a", "b"};
    m.targets = {Target{"chr1", 0, 100, "T1"}, Target{"chrX", 4000000000u, 4000000100u, "T2"}};
    std::string path = dir_ + "/out.tsv";
    writeReadCounts(m, path);
    EXPECT_EQ(slurp(path), "##fileFormat  = tsv\n##title= Read counts per target and sample\n"
                           "contig\tstart\tstop\tname\ta\tb\n"
                           "chr1\t0\t100\tT1\t1.25\t1e-07\n"
                           "chrX\t4000000000\t4000000100\tT2\t-3\t123456\n");
    auto back = loadTargetTable(path, false);
    EXPECT_EQ(back.sampleNames, m.sampleNames);
    EXPECT_TRUE(matchTargets(back, m.targets, true));
    // Compared exactly: the printed forms, such as 1e-07, must parse back to the same doubles.
    EXPECT_EQ(back.toRowMajorArray(), m.toRowMajorArray());
    EXPECT_EQ(columnValues(back, 1), (std::vector<double>{1e-7, 123456}));

    // Stays empty if nothing is thrown, and then the search below fails.
    std::string err;
    try {
        writeReadCounts(m, dir_ + "/no/such/dir.tsv");
    } catch (const RuntimeError& e) {
        err = e.what();
    }
    EXPECT_NE(err.find("CNV: Failed to open file " + dir_ + "/no/such/dir.tsv: No such file or directory"),
              std::string::npos)
        << err;
}

TEST_F(ReadCountTableTest, MatchTargets)
{
    TargetWeightMatrix m(3, 1);
    m.targets = {Target{"chr1", 0, 100, "T1"}, Target{"chr1", 100, 200, "T2"}, Target{"chr2", 0, 100, "T3"}};
    auto list = m.targets;
    EXPECT_TRUE(matchTargets(m, list, true));
    // The same three targets in another order: refused when the last argument asks for matching
    // order, accepted when it does not.
    std::swap(list[0], list[2]);
    EXPECT_FALSE(matchTargets(m, list, true));
    EXPECT_TRUE(matchTargets(m, list, false));
    list[1].end = 201;
    EXPECT_FALSE(matchTargets(m, list, false));
    // Undo the changed end first, so that the name is the sole difference in the next check.
    list[1].end = 200;
    list[1].name = "T9";
    EXPECT_FALSE(matchTargets(m, list, false));
    list.pop_back();
    EXPECT_FALSE(matchTargets(m, list, false));
    // A name may match the same row twice.
    EXPECT_TRUE(matchTargets(m, {m.targets[0], m.targets[0], m.targets[2]}, false));

    // The level is global, so it is set back to 0 below; otherwise later tests would print
    // mismatches too.
    cnvDebugLevel = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(matchTargets(m, {m.targets[1], m.targets[0], m.targets[2]}, true));
    EXPECT_FALSE(matchTargets(m, {m.targets[1]}, true));
    // The first message has no newline, so the second follows directly. Both name the given list
    // first and the matrix second: 1 target against 3 rows.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mismatch row: chr1:100-200 vs. chr1:0-100Number of rows do not match: 1 vs. 3.\n");
    cnvDebugLevel = 0;
}
