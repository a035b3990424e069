/*
 * Checks the row-major, column-major and target-weight matrices, and the panel that stores its
 * arrays in them, on inputs small enough to verify by hand. The target-weight layout also carries
 * target names, sample names and cached row and column medians, each cache with a validity flag.
 * The tests on it mostly fill the caches, edit the matrix and look at which flag survives, because
 * a stale cache would give wrong medians without any error. The panel tests then cover how arrays
 * are adopted into shapes and how a dump is written and stops on failure.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/panel_fixture.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

Target target(const char* name, uint32_t start = 0)
{
    return Target{"chr1", start, start + 100, name};
}

// 3 targets x 2 samples: rows (1, 10), (2, 20), (3, 30).
TargetWeightMatrix smallMatrix()
{
    // The second column is ten times the first, so a row starting with x has the median 5.5x, and
    // the column medians are 2 and 20. Later tests use this to tell whether values and caches
    // still belong to the same row.
    TargetWeightMatrix m(3, 2, {{1, 10}, {2, 20}, {3, 30}});
    m.sampleNames = {"s1", "s2"};
    m.targets = {target("T1", 0), target("T2", 100), target("T3", 200)};
    return m;
}

} // namespace

TEST(Matrices, TransposeOfRowMajor)
{
    RowMajorMatrix m(2, 3, {1, 2, 3, 4, 5, 6});
    RowMajorMatrix t = m.transpose();
    ASSERT_EQ(t.nRows, 3);
    ASSERT_EQ(t.nCols, 2);
    // Entry (i, j) moves to (j, i), so the rows of the result are (1, 4), (2, 5) and (3, 6).
    EXPECT_EQ(t.data, (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(Matrices, ThreeLayoutsAgree)
{
    RowMajorMatrix rm(2, 3, {1, 2, 3, 4, 5, 6});
    ColumnMajorMatrix cm(rm);
    TargetWeightMatrix tw(rm);
    std::vector<const Matrix*> all{&rm, &cm, &tw};
    for (const Matrix* m : all) {
        // Names the layout in any failure message, since the same checks run for all three.
        SCOPED_TRACE(m == &rm ? "row" : m == &cm ? "column" : "target");
        expectSameMatrix(*m, rm);
        EXPECT_EQ(m->toRowMajorArray(), rm.data);
        EXPECT_EQ(m->toColumnMajorArray(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
        EXPECT_EQ(m->toRowArrays(), (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
    }
    // Ties the stored order of the column-major matrix to the conversion of the row-major one,
    // beyond what get alone could show.
    EXPECT_EQ(cm.data, rm.toColumnMajorArray());
    // The target matrix built from a row-major one has its medians.
    EXPECT_TRUE(tw.rowMediansValid && tw.colMediansValid);
    EXPECT_EQ(tw.rowMedians, (std::vector<double>{2, 5}));
    // Each column has two values, and their median is the mean of both: (1 + 4) / 2 = 2.5.
    EXPECT_EQ(tw.colMedians, (std::vector<double>{2.5, 3.5, 4.5}));
}

// Both accesses are exactly one past the edge. The statement runs in a child process that must
// abort with the assertion text, so these checks depend on assertions being compiled in and on
// that condition's wording.
TEST(Matrices, ContiguousLayoutsStopOutsideTheShape)
{
    RowMajorMatrix rm(2, 3);
    ColumnMajorMatrix cm(2, 3);
    EXPECT_DEATH(rm.get(2, 0), "i< nRows && j < nCols");
    EXPECT_DEATH(cm.set(0, 3, 1.0), "i< nRows && j < nCols");
}

TEST(Matrices, ZeroTargetMatrixHasValidZeroMedians)
{
    TargetWeightMatrix m(2, 3);
    // No calcMedians call is needed: zeros are already the true medians of a zero matrix.
    EXPECT_TRUE(m.rowMediansValid && m.colMediansValid);
    EXPECT_EQ(m.toRowMajorArray(), std::vector<double>(6, 0.0));
    EXPECT_EQ(m.rowMedians, std::vector<double>(2, 0.0));
    EXPECT_EQ(m.colMedians, std::vector<double>(3, 0.0));
}

TEST(Matrices, SetInvalidatesAndCalcMediansFillsOnlyWhatIsAsked)
{
    TargetWeightMatrix m(1, 4, {{1, 2, 3, 10}});
    m.calcMedians("all");
    EXPECT_EQ(m.rowMedians[0], 2.5);
    // The row becomes 1, 2, 3, 4, whose median is still 2.5. The flags drop all the same, because
    // set does not look at whether a median really changed.
    m.set(0, 3, 4);
    EXPECT_FALSE(m.rowMediansValid || m.colMediansValid);
    m.calcMedians("row");
    EXPECT_TRUE(m.rowMediansValid);
    EXPECT_FALSE(m.colMediansValid);
    EXPECT_EQ(m.rowMedians[0], 2.5);
    m.set(0, 3, 0);
    // An unknown word fills neither cache and raises no error, so a misspelt argument shows only
    // in the flags.
    m.calcMedians("nonsense");
    EXPECT_FALSE(m.rowMediansValid || m.colMediansValid);
    m.calcMedians("column");
    // With one row, each column median is the value itself, including the 0 just set.
    EXPECT_EQ(m.colMedians, (std::vector<double>{1, 2, 3, 0}));
}

TEST(Matrices, RemoveSampleKeepsColumnCacheAndDropsRowCache)
{
    auto m = smallMatrix();
    m.calcMedians("all");
    // Dropping a column leaves the medians of the other columns correct, so that cache only loses
    // its entry. Row medians mix all samples and become stale.
    m.removeSample("s1");
    EXPECT_EQ(m.nCols, 1);
    EXPECT_EQ(m.sampleNames, std::vector<std::string>{"s2"});
    EXPECT_FALSE(m.rowMediansValid);
    EXPECT_TRUE(m.colMediansValid);
    EXPECT_EQ(m.colMedians, std::vector<double>{20});
    m.calcMedians("all");
    EXPECT_EQ(m.rowMedians, (std::vector<double>{10, 20, 30}));
    EXPECT_EQ(m.colMedians, std::vector<double>{20});

    auto before = smallMatrix();
    before.calcMedians("all");
    auto after = before.clone();
    // A name that is not present changes nothing, and even the row cache stays valid.
    after.removeSample("nobody");
    EXPECT_EQ(after.nCols, 2);
    EXPECT_EQ(after.sampleNames, before.sampleNames);
    EXPECT_TRUE(after.rowMediansValid && after.colMediansValid);
    expectSameMatrix(after, before);
}

// The mirror image of removing a sample: medians of the remaining rows hold, while column medians
// span the removed rows. The cases run from an empty list, which still clears the column flag, to
// dropping every row.
TEST(Matrices, RemoveTargetsKeepsRowCache)
{
    struct Case {
        std::vector<int32_t> drop;
        std::vector<std::string> kept;
    } cases[] = {{{}, {"T1", "T2", "T3"}}, {{1}, {"T1", "T3"}}, {{0, 2}, {"T2"}}, {{0, 1, 2}, {}}};
    for (const auto& c : cases) {
        auto m = smallMatrix();
        m.calcMedians("all");
        m.removeTargets(c.drop);
        // Stops here on a wrong count, since the loop below indexes the rows and targets by it.
        ASSERT_EQ(size_t(m.nRows), c.kept.size());
        EXPECT_TRUE(m.rowMediansValid);
        EXPECT_FALSE(m.colMediansValid);
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(m.targets[i].name, c.kept[i]);
            double first = m.get(int(i), 0);
            EXPECT_EQ(m.get(int(i), 1), first * 10);
            // The median of x and 10x is 5.5x, so a cached median left at its old index would not
            // match its row.
            EXPECT_EQ(m.rowMedians[i], first * 5.5);
        }
    }
}

TEST(Matrices, AppendSamplesJoinsColumns)
{
    auto m = smallMatrix();
    m.calcMedians("all");
    TargetWeightMatrix other(3, 1, {{7}, {8}, {9}});
    other.sampleNames = {"s3"};
    // Rows are joined by position: 7 goes to the end of row T1. The appended matrix has no target
    // list here, so nothing could be matched by name. Both flags are cleared, although the old
    // column medians would still hold.
    m.appendSamples(other);
    EXPECT_EQ(m.nCols, 3);
    EXPECT_EQ(m.sampleNames, (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(m.toRowMajorArray(), (std::vector<double>{1, 10, 7, 2, 20, 8, 3, 30, 9}));
    EXPECT_FALSE(m.rowMediansValid || m.colMediansValid);
    m.calcMedians("all");
    EXPECT_EQ(m.colMedians, (std::vector<double>{2, 20, 8}));
}

TEST(Matrices, AlignTargetsReordersAndZeroFills)
{
    auto m = smallMatrix();
    m.calcMedians("all");
    // The list sets the new row order and count. T2 is absent and disappears, T9 is unknown and
    // gets zeros, and the second T3 also gets zeros because the stored row goes to the first match
    // only.
    std::vector<Target> list{target("T3", 200), target("T9", 900), target("T1", 0), target("T3", 200)};
    m.alignTargets(list);
    ASSERT_EQ(m.nRows, 4);
    EXPECT_EQ(m.toRowMajorArray(), (std::vector<double>{3, 30, 0, 0, 1, 10, 0, 0}));
    ASSERT_EQ(m.targets.size(), 4u);
    EXPECT_EQ(m.targets[1].name, "T9");
    EXPECT_FALSE(m.rowMediansValid || m.colMediansValid);
    m.calcMedians("all");
    // The rows (3, 30) and (1, 10) give 16.5 and 5.5; the zero-filled rows give 0.
    EXPECT_EQ(m.rowMedians, (std::vector<double>{16.5, 0, 5.5, 0}));
}

TEST(Matrices, CloneIsIndependentAndKeepsOnlyValidCaches)
{
    auto m = smallMatrix();
    m.calcMedians("row");
    auto c = m.clone();
    EXPECT_TRUE(c.rowMediansValid);
    EXPECT_FALSE(c.colMediansValid);
    EXPECT_EQ(c.rowMedians, m.rowMedians);
    // Writes to the clone only; the original must still hold 1 in that cell.
    c.set(0, 0, 99);
    EXPECT_EQ(m.get(0, 0), 1);
    EXPECT_EQ(c.sampleNames, m.sampleNames);
    EXPECT_EQ(c.targets[2].name, "T3");
}

TEST(Matrices, ColumnMeans)
{
    EXPECT_EQ(smallMatrix().columnMeans(), (std::vector<double>{2, 20}));
}

TEST(Matrices, MultiplyAndSubtractAcrossLayouts)
{
    RowMajorMatrix a(2, 3, {1, 2, 3, 4, 5, 6});
    ColumnMajorMatrix y(RowMajorMatrix(3, 2, {7, 8, 9, 10, 11, 12}));
    TargetWeightMatrix r(2, 2);
    multiply(a, y, r);
    // The first cell is 1*7 + 2*9 + 3*11 = 58 and the last is 4*8 + 5*10 + 6*12 = 154, although
    // the three operands use three different layouts.
    EXPECT_EQ(r.toRowMajorArray(), (std::vector<double>{58, 64, 139, 154}));

    // With an inner dimension of 0 each cell is an empty sum. The result must be overwritten with
    // zeros, not left at the old fives.
    RowMajorMatrix empty(2, 0);
    RowMajorMatrix none(0, 2);
    RowMajorMatrix filled(2, 2, {5, 5, 5, 5});
    multiply(empty, none, filled);
    EXPECT_EQ(filled.data, std::vector<double>(4, 0.0));

    RowMajorMatrix x(2, 2, {10, 20, 30, 40});
    // The result is also the second operand, so each cell must be read before it is written: 10 -
    // 58 = -48.
    subtract(x, r, r);
    EXPECT_EQ(r.toRowMajorArray(), (std::vector<double>{-48, -44, -109, -114}));

    RowMajorMatrix wrong(3, 3);
    // The product would have two rows and the target has three, so the check on the result's shape
    // stops it.
    EXPECT_DEATH(multiply(a, a, wrong), "nRows == r->nRows");
    // The row counts agree at 2; it is the column counts, 3 and 2, that differ.
    EXPECT_DEATH(subtract(a, x, x), "nRows == y->nRows");
}

TEST(PanelOfNormals, ConstructorAdoptsArraysInItsShapes)
{
    // Three targets, two samples and one component. The six inverse values fill a 2 x 3 matrix
    // column by column as (1, 2), (3, 4), (5, 6), which puts 2 at (1, 0) and 5 at (0, 2). The
    // empty braces stand for an array that was not supplied.
    PanelOfNormals p(3, 2, 2, 1, {1, 2, 3, 4, 5, 6}, {4, 1}, {}, {7, 8, 9}, {target("T1")});
    // pinv is samples x targets, column-major.
    EXPECT_EQ(p.logNormalsPinv.nRows, 2);
    EXPECT_EQ(p.logNormalsPinv.nCols, 3);
    EXPECT_EQ(p.logNormalsPinv.get(1, 0), 2);
    EXPECT_EQ(p.logNormalsPinv.get(0, 2), 5);
    // A missing array is allocated in the panel's shape.
    EXPECT_EQ(p.reducedPon.nRows, 3);
    EXPECT_EQ(p.reducedPon.nCols, 1);
    EXPECT_EQ(p.reducedPon.data.size(), 3u);
    EXPECT_EQ(p.reducedPonPinv.nRows, 1);
    EXPECT_EQ(p.reducedPonPinv.get(0, 2), 9);
    EXPECT_EQ(p.singularValues, (std::vector<double>{4, 1}));
    // The list is taken as given: one target is accepted although the arrays have three rows.
    EXPECT_EQ(p.rawTargets.size(), 1u);
    EXPECT_FALSE(p.loadedFromFile);
    EXPECT_EQ(p.fntControlMatrix, nullptr);
    EXPECT_EQ(p.logNormals, nullptr);
    EXPECT_TRUE(p.targetVariances.empty() && p.targetFactors.empty());
}

TEST(PanelOfNormals, DumpWritesItsNineFiles)
{
    PanelFixture fx;
    // A prefix far longer than a 255-byte name buffer: names are never cut.
    std::string dir = testutil::scratchDir("pondump") + "/" + std::string(120, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    dir += "/" + std::string(120, 'e');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string prefix = dir + "/pon";
    ASSERT_GT(prefix.size(), 254u);
    fx.panel->dump(prefix);

    // Maps each suffix to the exact text expected. Numbers carry no trailing zeros, and a
    // coordinate such as 4000000001 does not fit a signed 32-bit integer. T3 is missing only from
    // the log-normal target list, as that list is kept apart from the raw one.
    const std::map<std::string, std::string> want{
        {"_inverse.txt", "1\t5.5\t10\n2.5\t7\t11.5\n4\t8.5\t13\n"},
        {"_reduced_counts.txt", "100\t104.5\n101.5\t106\n103\t107.5\n"},
        {"_reduced_counts_inverse.txt", "-7\t-4\t-1\n-5.5\t-2.5\t0.5\n"},
        {"_singular.txt", "9.5\n3.25\n0.5\n"},
        {"_targetVar.txt", "0.1\n0.2\n0.3\n"},
        {"_targetFactor.txt", "30.5\n40.5\n50.5\n60.5\n"},
        {"_logNormTargetList.txt", "chr1\t100\t200\tT1\nchr1\t301\t450\tT2\nchr2\t4000000001\t4000000100\tT4\n"},
        {"_rawTargetList.txt",
         "chr1\t100\t200\tT1\nchr1\t301\t450\tT2\nchr2\t1\t80\tT3\nchr2\t4000000001\t4000000100\tT4\n"},
        {"_targetList.txt",
         "chr1\t100\t200\tT1\nchr1\t301\t450\tT2\nchr2\t1\t80\tT3\nchr2\t4000000001\t4000000100\tT4\n"},
    };
    for (const auto& [suffix, text] : want)
        EXPECT_EQ(testutil::readFile(prefix + suffix), text) << suffix;
    // The comparisons above cannot notice an extra file; the count can.
    EXPECT_EQ(testutil::shellOk("ls " + testutil::quoted(dir) + " | wc -l"), "9\n");
}

TEST(PanelOfNormals, DumpStopsAtAFileItCannotWrite)
{
    PanelFixture fx;
    const std::string dir = testutil::scratchDir("pondump");
    // The third file's name is taken by a directory.
    ASSERT_EQ(mkdir((dir + "/p_reduced_counts_inverse.txt").c_str(), 0755), 0);
    try {
        fx.panel->dump(dir + "/p");
        FAIL() << "dump succeeded";
    } catch (const RuntimeError& e) {
        // The match ends at the colon and space after the path, leaving out the reason text that
        // follows.
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file " + dir + "/p_reduced_counts_inverse.txt: "),
                  std::string::npos)
            << e.what();
    }
    // Files written before the failing one stay.
    EXPECT_FALSE(testutil::readFile(dir + "/p_reduced_counts.txt").empty());
    // Shows that the dump ended at the failure and did not go on to the singular values.
    EXPECT_TRUE(testutil::readFile(dir + "/p_singular.txt").empty());
}
