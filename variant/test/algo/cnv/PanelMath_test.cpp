// The panel-of-normals maths: component count, pseudo-inverses, the
// creation filters, tangent normalisation and its file, and the check for
// drifting normals.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "algo/cnv/PanelMath.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/cnv_stats.h"
#include "base/Exception.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

// Builds a reproducible panel input: the fixed seed gives the same matrix on each run. Entries lie
// in [0.5, 2), so none is zero and each has a finite log2. Targets alternate between chr1 and chr2
// and are 50 bases long, and row i is named T followed by i, which the file test below relies on.
TargetWeightMatrix randomMatrix(int32_t rows, int32_t cols, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.5, 2.0);
    TargetWeightMatrix m(rows, cols);
    for (int32_t i = 0; i < rows; ++i) {
        m.targets.push_back({"chr" + std::to_string(i % 2 + 1), uint32_t(100 * i), uint32_t(100 * i + 50),
                             "T" + std::to_string(i)});
        for (int32_t j = 0; j < cols; ++j)
            m.set(i, j, u(rng));
    }
    for (int32_t j = 0; j < cols; ++j)
        m.sampleNames.push_back("s" + std::to_string(j));
    return m;
}

// Guards against an infinity or a NaN left behind by dividing by a vanishing singular value.
bool allFinite(const std::vector<double>& v)
{
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

TEST(PanelMath, EigenSampleCount)
{
    // The mean of the values is 4.125; 10 and 5 lie above it and 1 and 0.5 far below, so -1, the
    // automatic choice, keeps two.
    EXPECT_EQ(eigenSampleCount({10, 5, 1, 0.5}, -1), 2);
    EXPECT_EQ(eigenSampleCount({3, 3, 3}, 0), 3);
    // A request larger than the number of singular values is cut to that number, here from 5 to 3.
    EXPECT_EQ(eigenSampleCount({3, 3, 3}, 5), 3);
    EXPECT_EQ(eigenSampleCount({10, 5, 1, 0.5}, 1), 1);
    EXPECT_EQ(eigenSampleCount({}, -1), 0);
}

// With 8 rows and 4 independent columns the pseudo-inverse is a left inverse, so pinv times panel
// is the 4 x 4 identity. The reverse product would be 8 x 8 with rank 4 and could not be an
// identity.
TEST(PanelMath, PseudoInverseTimesPanelIsIdentity)
{
    const TargetWeightMatrix m = randomMatrix(8, 4, 7);
    const auto panel = buildPanel(m, 4);
    ASSERT_EQ(panel->numEigenSamples, 4);
    ASSERT_EQ(panel->logNormalsPinv.nRows, 4);
    ASSERT_EQ(panel->logNormalsPinv.nCols, 8);
    RowMajorMatrix product(4, 4);
    multiply(panel->logNormalsPinv, m, product);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(product.get(i, j), i == j ? 1.0 : 0.0, 1e-10) << i << "," << j;
    // The reduced panel's inverse undoes the reduced panel.
    RowMajorMatrix reduced(4, 4);
    // Only the diagonal is looked at here, after the full identity was checked for the unreduced
    // panel.
    multiply(panel->reducedPonPinv, panel->reducedPon, reduced);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(reduced.get(i, i), 1.0, 1e-10);
    EXPECT_EQ(panel->rawTargets.size(), 8u);
}

TEST(PanelMath, DuplicateNormalsAndZeroPanel)
{
    // Copying column 1 into column 2 leaves three columns of rank 2, so one singular value is zero
    // up to rounding. Inverting it as it stands would fill the pseudo-inverse with huge or
    // infinite entries.
    TargetWeightMatrix m = randomMatrix(6, 3, 11);
    for (int32_t i = 0; i < 6; ++i)
        m.set(i, 2, m.get(i, 1));
    const auto panel = buildPanel(m, 3);
    EXPECT_TRUE(allFinite(panel->logNormalsPinv.data));
    EXPECT_TRUE(allFinite(panel->reducedPonPinv.data));
    // The pseudo-inverse still reproduces the matrix: A pinv A = A.
    RowMajorMatrix pa(3, 3), apa(6, 3);
    // With rank 2 the product pinv A cannot be the identity, so the test goes on to multiply it by
    // A again and compares the result with the input.
    multiply(panel->logNormalsPinv, m, pa);
    multiply(m, pa, apa);
    for (int32_t i = 0; i < 6; ++i)
        for (int32_t j = 0; j < 3; ++j)
            EXPECT_NEAR(apa.get(i, j), m.get(i, j), 1e-10);

    // A new matrix holds zeros, so there is no component to build a panel from, and the automatic
    // count must end in an error rather than an empty panel.
    TargetWeightMatrix zero(5, 3);
    EXPECT_THROW(buildPanel(zero, -1), RuntimeError);
}

TEST(PanelMath, RoundingAndTargetFactors)
{
    // The number of decimals kept depends on the size of the value: four for 0.123456, three for
    // 12.34567 and seven for 0.00012345. A value as small as 5e-11 becomes plain zero.
    const std::pair<double, double> cases[] = {
        {0.123456, 0.1235}, {12.34567, 12.346}, {0.5, 0.5}, {0, 0}, {5e-11, 0}, {0.00012345, 0.0001235}};
    for (auto [in, out] : cases)
        EXPECT_DOUBLE_EQ(roundCount(in), out) << in;

    // Threshold = 25th percentile of the row medians; a zero median divides
    // into zeros, not NaN.
    TargetWeightMatrix m(5, 1);
    // With one sample each row median is the value itself. Sorted they are 999.98, 999.995, 1000,
    // 2000, 4000, and the 50 passed below picks the middle one.
    const double values[] = {1000, 999.995, 999.98, 2000, 4000};
    for (int i = 0; i < 5; ++i) {
        m.set(i, 0, values[i]);
        m.targets.push_back({"c", uint32_t(i * 10), uint32_t(i * 10 + 5), "t" + std::to_string(i)});
    }
    m.sampleNames = {"s"};
    // The threshold is 1000: 0.0005 % below it stays, 0.002 % below goes.
    const std::vector<double> f = calcTargetFactors(m, 50);
    ASSERT_EQ(m.nRows, 4);
    EXPECT_EQ(m.targets[1].name, "t1");
    EXPECT_EQ(m.targets[2].name, "t3");
    EXPECT_EQ(f, (std::vector<double>{1000, 999.995, 2000, 4000}));
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(m.get(i, 0), 1.0);

    // Row 0 is all zeros with median 0, and row 1 has the median of 4 and 6, which is 5.
    // Percentile 0 puts the threshold at the smallest median, 0, so the zero row stays and its
    // division is exercised; 6 / 5 gives the 1.2 below.
    TargetWeightMatrix z(2, 2);
    z.set(1, 0, 4);
    z.set(1, 1, 6);
    z.targets = {{"c", 0, 5, "a"}, {"c", 10, 15, "b"}};
    z.sampleNames = {"x", "y"};
    const std::vector<double> zf = calcTargetFactors(z, 0);
    ASSERT_EQ(zf, (std::vector<double>{0, 5}));
    EXPECT_EQ(z.get(0, 0), 0.0);
    EXPECT_EQ(z.get(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(z.get(1, 1), 1.2);
}

TEST(PanelMath, FilterImputesZerosAndCentres)
{
    // Row 0 holds one zero: it takes the median of 4, 2, 8.
    TargetWeightMatrix m(3, 4);
    const double v[3][4] = {{0, 4, 2, 8}, {3, 5, 2, 6}, {7, 1, 9, 3}};
    for (int i = 0; i < 3; ++i) {
        m.targets.push_back({"c", uint32_t(i), uint32_t(i + 1), "t" + std::to_string(i)});
        for (int j = 0; j < 4; ++j)
            m.set(i, j, v[i][j]);
    }
    m.sampleNames = {"a", "b", "c", "d"};
    TargetWeightMatrix filtered = m.clone();
    // The limits of 100 percent tolerate zeros in samples and targets, and the two zeros at the
    // end keep the other filters from removing anything, so the shape stays 3 x 4.
    filterAndNormalize(filtered, 100, 100, 0, 0);
    ASSERT_EQ(filtered.nRows, 3);
    ASSERT_EQ(filtered.nCols, 4);
    // Without the zero, sample a's column is 4, 3, 7: its log ratio to its
    // median at row 0 is log2(4 / 4) less the centre.
    filtered.calcMedians("column");
    std::vector<double> medians = filtered.colMedians;
    // Centring makes the median of the four column medians zero; a single column's median need not
    // be.
    EXPECT_NEAR(median(medians.data(), 4, true), 0.0, 1e-12);
    // Recovers the shift that centring added, from a row without imputation: row 1 of sample a is
    // log2(3 / 4) plus the shift. Row 0 must then equal the shift alone, because log2(4 / 4) is 0.
    const double centre = filtered.get(1, 0) - std::log2(3.0 / 4.0);
    EXPECT_NEAR(filtered.get(0, 0) - centre, 0.0, 1e-12);

    // Too many zeros: with 40 targets and 2 %, one zero is allowed.
    TargetWeightMatrix z(40, 3);
    for (int i = 0; i < 40; ++i) {
        z.targets.push_back({"c", uint32_t(i), uint32_t(i + 1), "t" + std::to_string(i)});
        for (int j = 0; j < 3; ++j)
            z.set(i, j, 1.0 + i + j);
    }
    z.sampleNames = {"one", "two", "none"};
    // Target 5 is zero in two of three samples; the target limit of 100 percent keeps that from
    // mattering.
    z.set(5, 0, 0);
    z.set(5, 1, 0);
    z.set(6, 1, 0);
    filterAndNormalize(z, 2, 100, 0, 0);
    EXPECT_EQ(z.sampleNames, (std::vector<std::string>{"one", "none"}));

    TargetWeightMatrix allZero(3, 2);
    allZero.targets = {{"c", 0, 1, "a"}, {"c", 1, 2, "b"}, {"c", 2, 3, "c"}};
    allZero.sampleNames = {"x", "y"};
    try {
        filterAndNormalize(allZero, 2, 5, 2.5, 0.1);
        // Reached only when nothing was thrown; it fails the test and leaves it.
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "All samples are removed. Cannot perform CNV PoN creation. Exiting.");
    }
}

TEST(PanelMath, TangentNormalisationAndFile)
{
    const TargetWeightMatrix normals = randomMatrix(8, 5, 3);
    TargetWeightMatrix logNormals = normals.clone();
    // Writes through the rows directly instead of calling set, which would have marked the cached
    // medians stale. The two flags therefore have to be cleared by hand after the loop.
    for (auto& row : logNormals.rows)
        for (double& x : row)
            x = std::log2(x);
    logNormals.rowMediansValid = logNormals.colMediansValid = false;
    const auto panel = buildPanel(logNormals, 2);
    // The sample is passed on the linear scale, unlike the panel input; its one zero has no finite
    // logarithm and must come out as a very low log ratio, below -28.
    TargetWeightMatrix sample = randomMatrix(8, 2, 9);
    sample.set(3, 1, 0);
    const TangentResult r = tangentNormalize(sample, *panel);
    ASSERT_EQ(r.tangentNormals.nRows, 8);
    ASSERT_EQ(r.betaHats.nRows, 2);
    // Centred: every pre-projection column has median 0.
    TargetWeightMatrix pre = r.preTangent.clone();
    // Marks the clone's cached column medians stale, so that the check rests on medians worked out
    // from the values.
    pre.colMediansValid = false;
    pre.calcMedians("column");
    EXPECT_NEAR(pre.colMedians[0], 0.0, 1e-12);
    EXPECT_NEAR(pre.colMedians[1], 0.0, 1e-12);
    EXPECT_LT(r.preTangent.get(3, 1), -28.0);
    // A sample inside the panel's span leaves nothing but noise-free zeros.
    TargetWeightMatrix wrong = randomMatrix(7, 1, 1);
    // Seven rows do not fit a panel built from eight targets, so the call is refused.
    EXPECT_THROW(tangentNormalize(wrong, *panel), RuntimeError);

    const std::string dir = testutil::scratchDir("tangent");
    writeTangentNormalization(r, dir + "/x");
    std::ifstream in(dir + "/x.tn.tsv");
    std::string header, first;
    std::getline(in, header);
    std::getline(in, first);
    EXPECT_EQ(header, "contig\tstart\tstop\tname\ts0\ts1");
    // T0 starts at 0 in memory and at 1 in the file, while its end of 50 is unchanged. The
    // comparison stops at the tab after the name, because the ratios that follow come from random
    // input.
    EXPECT_EQ(first.substr(0, first.find("\tT0\t") + 4), "chr1\t1\t50\tT0\t");
    // The projection coefficients are held in the result but not written to a file of their own.
    std::ifstream beta(dir + "/x.betaHats.txt");
    EXPECT_FALSE(beta.good());
    testutil::shellOut("rm -rf " + testutil::quoted(dir));
}

// Makes a result by hand for findSuspiciousSamples. Ratios are given on the linear scale, one row
// per contig entry, and stored as log2. The beta and pre-projection matrices keep their initial
// zeros. At least one row is needed, since the column count is read from ratios[0].
TangentResult driftResult(const std::vector<std::string>& contigs, const std::vector<std::vector<double>>& ratios)
{
    const auto rows = int32_t(contigs.size()), cols = int32_t(ratios[0].size());
    TangentResult r{RowMajorMatrix(rows, cols), RowMajorMatrix(1, cols), TargetWeightMatrix(rows, cols),
                    TargetWeightMatrix(rows, cols)};
    for (int32_t i = 0; i < rows; ++i) {
        r.input.targets.push_back({contigs[size_t(i)], uint32_t(i), uint32_t(i + 1), "t" + std::to_string(i)});
        for (int32_t j = 0; j < cols; ++j)
            r.tangentNormals.set(i, j, std::log2(ratios[size_t(i)][size_t(j)]));
    }
    for (int32_t j = 0; j < cols; ++j)
        r.input.sampleNames.push_back("s" + std::to_string(j));
    return r;
}

TEST(PanelMath, SuspiciousSamples)
{
    // The 0.88 case sits on the edge of the limit, so its result means something only if the trip
    // through log2 and back is exact on this platform.
    ASSERT_EQ(std::exp2(std::log2(0.88)), 0.88);
    // Four targets of one contig, three samples; the block median is 1.
    struct Case {
        double drift;
        bool flagged;
    };
    for (const Case c : {Case{0.88, true}, Case{0.8801, false}, Case{1.5, true}}) {
        std::vector<std::vector<double>> v(4, std::vector<double>(3, 1.0));
        // A single drifting target out of four is enough to flag s1. In this layout the verdict
        // changes between 0.88 and 0.8801, and a gain of 1.5 is flagged as well as a loss.
        v[2][1] = c.drift;
        const auto found = findSuspiciousSamples(driftResult({"A", "A", "A", "A"}, v));
        EXPECT_EQ(found, c.flagged ? std::vector<std::string>{"s1"} : std::vector<std::string>{}) << c.drift;
    }
    // A, A, B, B, B, B, B: the block tested is A, A, B, B; the three last
    // B targets are never tested.
    std::vector<std::vector<double>> v(7, std::vector<double>(3, 1.0));
    // Sample s0 drifts threefold in rows 4 to 6, which lie outside the tested block of rows 0 to
    // 3, so nothing is reported.
    v[6][0] = 3.0;
    v[5][0] = 3.0;
    v[4][0] = 3.0;
    const std::vector<std::string> contigs = {"A", "A", "B", "B", "B", "B", "B"};
    EXPECT_TRUE(findSuspiciousSamples(driftResult(contigs, v)).empty());
    // These two rows are inside the block. The names come back in column order, s0 before s2.
    v[1][2] = 2.0;
    v[0][0] = 2.0;
    EXPECT_EQ(findSuspiciousSamples(driftResult(contigs, v)), (std::vector<std::string>{"s0", "s2"}));

    // A sample flagged once is not listed again.
    std::vector<std::vector<double>> twice(8, std::vector<double>(3, 1.0));
    // Rows 0 and 7 fall into different blocks, A and B, so s0 is found twice.
    twice[0][0] = 2.0;
    twice[7][0] = 2.0;
    EXPECT_EQ(findSuspiciousSamples(driftResult({"A", "A", "A", "A", "B", "B", "B", "B"}, twice)),
              (std::vector<std::string>{"s0"}));

    TangentResult bad = driftResult({"A", "A", "A", "A"}, std::vector<std::vector<double>>(4, {1.0, 1.0}));
    // Leaves one name for two columns; a flagged column could then have no name, so the mismatch
    // is refused.
    bad.input.sampleNames.pop_back();
    EXPECT_THROW(findSuspiciousSamples(bad), InvalidArgument);
}

} // namespace
