/*
 * Checks the three power calculators against edge cases with known answers and against binomial
 * sums worked out elsewhere. In each test init() comes first, because power(n) depends on the
 * settings it stores. Depths below the size given to init() have table entries and larger ones are
 * computed on request, and the tests hold both routes to the same result. A table entry of -1 in
 * minAltCount means that no alternate count reaches the threshold at that depth, and the power is
 * then 0. The last test runs one list of parameter rows through all three calculators and compares
 * the one each row names.
 */
#include "algo/onco/tnsnv/PowerCalc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const double kError = 0.0010000000474974513; // the single-precision 0.001

TEST(PowerCalc, DepthZero)
{
    TumorPowerCalc tumor;
    tumor.init(10, kError, 0, 6.3, 0.3, 1);
    EXPECT_EQ(tumor.power(0), 0);
    StrandBiasPowerCalc strand;
    // The strand calculator takes no allele fraction here: it is passed to each power() call, so
    // one table can serve several fractions. The tumor calculator fixes its fraction in init().
    strand.init(10, kError, 0, 2, 1);
    EXPECT_EQ(strand.minAltCount[0], -1);
    EXPECT_EQ(strand.power(0, 0.3), 0);
    // A normal without reads passes exactly the thresholds at or below 0.
    for (double lod : {2.2, 0.5, 1e-9})
        EXPECT_EQ(calcNormalPower(0, kError, lod), 0) << lod;
    for (double lod : {0.0, -1.0})
        EXPECT_EQ(calcNormalPower(0, kError, lod), 1) << lod;
}

TEST(PowerCalc, DepthWithoutAQualifyingCount)
{
    StrandBiasPowerCalc strand;
    // The threshold of 50 is set out of reach for the depths 0 to 7, so each entry must hold the
    // -1 mark with a fraction of 0, not a leftover count.
    strand.init(8, kError, 0, 50, 1);
    TumorPowerCalc tumor;
    tumor.init(8, kError, 0, 50, 0.3, 1);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(strand.minAltCount[static_cast<size_t>(n)], -1) << n;
        EXPECT_EQ(strand.interpolationFraction[static_cast<size_t>(n)], 0) << n;
        EXPECT_EQ(strand.power(n, 0.9), 0) << n;
        EXPECT_EQ(tumor.power(n), 0) << n;
    }
    EXPECT_EQ(calcNormalPower(5, kError, 50), 0);
}

TEST(PowerCalc, ThresholdCountZeroAddsNoInterpolation)
{
    // A threshold at or below 0 is met by no alternate read at all: every
    // outcome counts, and the count below it does not exist.
    for (double lod : {0.0, -1.0}) {
        StrandBiasPowerCalc strand;
        strand.init(40, kError, 0, lod, 1);
        TumorPowerCalc tumor;
        tumor.init(40, kError, 0, lod, 0.3, 1);
        for (int n : {1, 7, 39}) {
            EXPECT_EQ(strand.minAltCount[static_cast<size_t>(n)], 0) << n;
            EXPECT_NEAR(strand.power(n, 0.2), 1, 1e-12) << n;
            EXPECT_NEAR(tumor.power(n), 1, 1e-12) << n;
        }
    }
}

TEST(PowerCalc, CountsAtOrBelowTheCapNeverQualify)
{
    // The log odds is 0 while the observed fraction is within the cap.
    StrandBiasPowerCalc capped;
    // With a cap of 0.5 a count must exceed half the depth. At depth 7, n / 2 is 3, and 3 of 7 is
    // still within the cap, so the smallest count that can qualify is 4.
    capped.init(60, kError, 0.5, 0.1, 1);
    StrandBiasPowerCalc whole;
    // No observed fraction exceeds a cap of 1, so even a threshold as small as 1e-12 stays unmet
    // at every depth.
    whole.init(60, kError, 1.0, 1e-12, 1);
    for (int n = 1; n < 60; ++n) {
        EXPECT_GT(capped.minAltCount[static_cast<size_t>(n)], n / 2) << n;
        EXPECT_EQ(whole.minAltCount[static_cast<size_t>(n)], -1) << n;
    }
}

TEST(PowerCalc, DepthsBeyondTheTableEqualWhatInitStores)
{
    TumorPowerCalc tumorSmall, tumorLarge;
    tumorSmall.init(16, kError, 0.02, 6.3, 0.3, 1);
    tumorLarge.init(1100, kError, 0.02, 6.3, 0.3, 1);
    StrandBiasPowerCalc strandNone, strandLarge;
    // A size of 0 stores nothing, which makes every later power() call on this object take the
    // computed route.
    strandNone.init(0, kError, 0, 2, 1);
    strandLarge.init(1100, kError, 0, 2, 1);
    EXPECT_TRUE(strandNone.minAltCount.empty());
    EXPECT_TRUE(strandNone.interpolationFraction.empty());
    NormalPowerCalc normalSmall, normalLarge;
    normalSmall.init(16, kError, 2.2);
    normalLarge.init(1100, kError, 2.2);
    // Depth 16 is the first one past the small tables and 1099 the last one inside the large ones.
    // The comparison is exact, so both routes must do the same arithmetic in the same order.
    for (int n : {16, 17, 101, 500, 1099}) {
        EXPECT_EQ(tumorSmall.power(n), tumorLarge.power(n)) << n;
        EXPECT_EQ(strandNone.power(n, 0.1), strandLarge.power(n, 0.1)) << n;
        EXPECT_EQ(normalSmall.power(n), normalLarge.power(n)) << n;
    }
    // Asking for depths past the table must not grow it.
    EXPECT_EQ(tumorSmall.powers.size(), 16u);
    EXPECT_EQ(normalSmall.powers.size(), 16u);
}

// From reference_values.py: the threshold search restated, binomial sums
// from scipy.stats.binom. Depths 1, 8, 20, 60, 150, 300, 1000.
enum class Calc { Tumor, Strand, Normal };
// One row of parameters with its expected powers. Fields that the row's calculator does not take
// are filled with 0 or false: errorInAlt matters to Tumor rows, errorShare to Strand rows, and
// Normal rows use just the error rate and the threshold.
struct PowerCase {
    Calc calc;
    double errorRate, alleleFracCap, lodThreshold, alleleFrac;
    bool errorInAlt;
    double errorShare;
    std::vector<double> powers;
};

const PowerCase kPowerCases[] = {
    {Calc::Tumor, 0.0010000000474974513, 0.0, 6.3, 0.30000001192092896, true, 0, {0.0, 0.4942874175911641, 0.9352725122262798, 0.9999956893966676, 1.0, 1.0, 1.0}},
    {Calc::Tumor, 0.0010000000474974513, 0.02, 6.3, 0.30000001192092896, true, 0, {0.0, 0.0541371863491618, 0.3874067760811157, 0.9879431510134282, 0.9999999922252233, 1.0, 1.0}},
    {Calc::Tumor, 0.001, 0.05, 4.0, 0.1, false, 0, {0.0, 0.0012119517172907348, 0.0018570348712022783, 0.008960009174108486, 0.05479282916003937, 0.23815440499083743, 0.9664534425841569}},
    {Calc::Strand, 0.0010000000474974513, 0.0, 2.0, 0.05, false, 1.0, {0.3671750057025584, 0.3048838197815557, 0.5060662978976109, 0.8380947739908724, 0.990721676317271, 0.9999598371279783, 0.9999999999999999}},
    {Calc::Strand, 0.0010000000474974513, 0.0, 2.0, 0.3, false, 1.0, {0.533532434918968, 0.9169998147959479, 0.9966582258561258, 0.9999999888185416, 1.0, 1.0, 1.0}},
    {Calc::Strand, 0.001, 0.0, 2.0, 0.3, false, 0.0, {0.53306570385021, 0.9164190226482135, 0.9965993791476495, 0.9999999881648406, 1.0, 1.0, 1.0}},
    {Calc::Normal, 0.0010000000474974513, 0, 2.2, 0, false, 0, {0.0, 0.9925702484458284, 0.999862803057933, 0.9999999999654499, 1.0, 1.0, 1.0}},
    {Calc::Normal, 0.0010000000474974513, 0, 3.5, 0, false, 0, {0.0, 0.0, 0.9966219816087805, 0.9999999991558746, 1.0, 1.0, 1.0}},
    {Calc::Normal, 0.01, 0, 0.5, 0, false, 0, {0.0, 0.9927397749299026, 0.999690804033154, 0.9999999965900881, 1.0, 1.0, 1.0}},
};

TEST(PowerCalc, BinomialSumsAgreeWithScipy)
{
    // The order must match the powers of each row, since both are read with the same index. A row
    // with more than seven powers would read past this array.
    const int depths[] = {1, 8, 20, 60, 150, 300, 1000};
    int row = 0;
    for (const PowerCase& c : kPowerCases) {
        SCOPED_TRACE("case " + std::to_string(row++));
        // Depths from 300 on are computed past the table.
        TumorPowerCalc tumor;
        StrandBiasPowerCalc strand;
        NormalPowerCalc normal;
        // All three calculators are set up for each row, but only the one named by calc is
        // compared.
        tumor.init(256, c.errorRate, c.alleleFracCap, c.lodThreshold, c.alleleFrac, c.errorInAlt ? 1 : 0);
        strand.init(256, c.errorRate, c.alleleFracCap, c.lodThreshold, c.errorShare);
        normal.init(256, c.errorRate, c.lodThreshold);
        for (size_t i = 0; i < c.powers.size(); ++i) {
            const int n = depths[i];
            const double power = c.calc == Calc::Tumor    ? tumor.power(n)
                                 : c.calc == Calc::Strand ? strand.power(n, c.alleleFrac)
                                                          : normal.power(n);
            EXPECT_NEAR(power, c.powers[i], 1e-12) << "depth " << n;
        }
    }
}

} // namespace
