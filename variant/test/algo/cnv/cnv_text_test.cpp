/*
 * Writes matrices, value lists and target lists to a scratch directory and compares the bytes with
 * literal text, so separators, number format and line ends are all pinned. The failure cases go
 * through a helper that turns the thrown error into a string to search.
 */
#include "algo/cnv/cnv_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::readFile;

namespace {

// Gives the message of a RuntimeError, or a fixed text when nothing is thrown, so a missing error
// shows up as a failed search. Other exception types pass through and fail the test.
std::string thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(CnvText, MatrixLinesNeverEndWithATab)
{
    const std::string dir = testutil::scratchDir("cnvtext");
    RowMajorMatrix m(2, 3, {1, 2.5, 3, 4, 5, 1e-7});
    // An empty header writes no line, and a row whose name is empty or absent starts with its
    // first value, not a tab.
    struct Case {
        std::string header;
        std::vector<std::string> rowNames;
        std::string want;
    } cases[] = {
        {"h", {"a", ""}, "h\na\t1\t2.5\t3\n4\t5\t1e-07\n"},
        {"", {}, "1\t2.5\t3\n4\t5\t1e-07\n"},
        {"", {"", "b"}, "1\t2.5\t3\nb\t4\t5\t1e-07\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        writeMatrixText(m, dir + "/m.txt", c.header, c.rowNames);
        EXPECT_EQ(readFile(dir + "/m.txt"), c.want);
    }
    // Any layout reads through get: a column-major copy writes the same.
    writeMatrixText(ColumnMajorMatrix(m), dir + "/c.txt", "", {});
    EXPECT_EQ(readFile(dir + "/c.txt"), "1\t2.5\t3\n4\t5\t1e-07\n");
}

TEST(CnvText, ValuesAndTargetLists)
{
    const std::string dir = testutil::scratchDir("cnvtext");
    writeValuesText(dir + "/v.txt", {1.5, -2, 1e20});
    EXPECT_EQ(readFile(dir + "/v.txt"), "1.5\n-2\n1e+20\n");
    // An empty list still creates the file.
    writeValuesText(dir + "/e.txt", {});
    EXPECT_EQ(readFile(dir + "/e.txt"), "");
    // Ranges are written 1-based inclusive; ends above 2^31 stay unsigned.
    writeTargetListText(dir + "/t.txt", {{"chr1", 99, 200, "T1"}, {"chrX", 0, 4000000000u, "T2"}});
    EXPECT_EQ(readFile(dir + "/t.txt"), "chr1\t100\t200\tT1\nchrX\t1\t4000000000\tT2\n");
}

TEST(CnvText, OpenAndCloseFailuresNameTheFile)
{
    const std::string dir = testutil::scratchDir("cnvtext");
    const std::string missing = dir + "/no/such/m.txt";
    EXPECT_NE(thrown([&] { writeValuesText(missing, {1}); })
                  .find("CNV: Failed to open file " + missing + ": No such file or directory"),
              std::string::npos);
    // A full device fails when the buffered text is flushed at close.
    std::vector<double> many(100000, 1.25);
    // Linux's /dev/full opens normally and refuses the data with ENOSPC, so this error comes after
    // a successful open, unlike the one above.
    EXPECT_NE(thrown([&] { writeValuesText("/dev/full", many); })
                  .find("CNV: Failed to close file /dev/full: No space left on device"),
              std::string::npos);
}
