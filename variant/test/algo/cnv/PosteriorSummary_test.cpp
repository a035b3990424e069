/*
 * Checks how a list of posterior samples is reduced to a mode, an interval and nine deciles, and
 * how two such summaries are compared and merged. Inputs are chosen so that the expected order
 * statistics, widths and weights can be worked out by hand. NaN is followed through each step: it
 * spreads through a summary of samples, counts as similar in a comparison, and gives way to a real
 * mode in a merge.
 */
#include "algo/cnv/PosteriorSummary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <string>
#include <vector>

#include "acnv_fixture.h"
#include "base/Exception.h"

namespace {

using acnvtest::summary;

// Returns the message so that one line can compare it. Only InvalidArgument is caught; another
// exception type escapes and fails the test.
std::string errorOf(const std::vector<double>& samples, double alpha)
{
    try {
        summarizePosterior(samples, alpha);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

TEST(PosteriorSummary, RefusesNoSamplesAndAlphaOutsideTheOpenInterval)
{
    EXPECT_EQ(errorOf({}, 0.05), "Cannot get posterior for zero-length dataset.");
    // The empty list is tested first.
    EXPECT_EQ(errorOf({}, 0), "Cannot get posterior for zero-length dataset.");
    // Both bounds are excluded. NaN is in the list because it fails every ordered comparison, so a
    // check written as alpha <= 0 or alpha >= 1 would let it through.
    for (double alpha : {0.0, 1.0, -0.5, 2.0, std::nan("")})
        EXPECT_EQ(errorOf({1, 2, 3}, alpha), "Alpha should be within 0 and 1.") << alpha;
}

TEST(PosteriorSummary, DecilesInterpolateAtNPlusOne)
{
    std::vector<double> nine = {9, 3, 1, 7, 5, 2, 8, 4, 6};
    const std::vector<double> copy = nine;
    const PosteriorSummary s = summarizePosterior(nine, 0.05);
    // The input arrives unsorted and must be unchanged afterwards, so any sorting has to happen on
    // a copy.
    EXPECT_EQ(nine, copy);
    // With n = 9 the position is p * 10 / 100, a whole number for each decile, so no interpolation
    // takes place and decile j is the value j + 1.
    for (int j = 0; j < 9; ++j)
        EXPECT_DOUBLE_EQ(s.deciles[j], j + 1.0);
    // n = 4: r = p * 5 / 100; 10% and 20% clamp to the smallest, 90% to the
    // largest.
    const PosteriorSummary f = summarizePosterior({10, 20, 30, 40}, 0.05);
    EXPECT_EQ(f.deciles[0], 10);
    // For 30% the position is 1.5, halfway between 10 and 20. For 50% it is 2.5, halfway between
    // 20 and 30, and for 90% it is 4.5, beyond the fourth sample.
    EXPECT_DOUBLE_EQ(f.deciles[2], 10 + 0.5 * 10);
    EXPECT_DOUBLE_EQ(f.deciles[4], 20 + 0.5 * 10);
    EXPECT_EQ(f.deciles[8], 40);
}

TEST(PosteriorSummary, EqualSamplesAndNotANumber)
{
    // 0.25 sums exactly, so the mean is the value itself.
    const PosteriorSummary s = summarizePosterior(std::vector<double>(20, 0.25), 0.05);
    EXPECT_EQ(s.mode, 0.25);
    EXPECT_EQ(s.lower, 0.25);
    EXPECT_EQ(s.upper, 0.25);
    for (double d : s.deciles)
        EXPECT_EQ(d, 0.25);

    const PosteriorSummary n = summarizePosterior(std::vector<double>(10, std::nan("")), 0.05);
    EXPECT_TRUE(std::isnan(n.mode));
    EXPECT_TRUE(std::isnan(n.lower));
    EXPECT_TRUE(std::isnan(n.upper));
    for (double d : n.deciles)
        EXPECT_TRUE(std::isnan(d));

    // A single NaN among four samples is enough to make the mode and both bounds NaN. The deciles
    // are not checked for this input.
    const PosteriorSummary m = summarizePosterior({1, 2, std::nan(""), 4}, 0.05);
    EXPECT_TRUE(std::isnan(m.mode));
    EXPECT_TRUE(std::isnan(m.lower));
    EXPECT_TRUE(std::isnan(m.upper));
}

TEST(PosteriorSummary, ShortestIntervalOfOrderStatistics)
{
    // 50 samples: k = 47, windows i = 0, 1, 2 of 48 order statistics
    // with widths s47 - s0, s48 - s1, s49 - s2. The middle is 11.5 .. 33.
    struct Case {
        const char* name;
        std::vector<double> ends; // s0, s1, s2, s47, s48, s49
        double lower, upper;
    };
    // In the second case the widths are 40, 36 and 54, so the interval starts at s1. In the third
    // they are 47.5, 47 and 39.5. In the last all three are 40, and the lowest start wins.
    const std::vector<Case> cases = {
        {"first narrowest", {0, 1, 2, 40, 60, 70}, 0, 40},
        {"middle narrowest", {0, 5, 6, 40, 41, 60}, 5, 41},
        {"last narrowest", {0, 1, 10.5, 47.5, 48, 50}, 10.5, 50},
        {"tie keeps the first", {0, 1, 2, 40, 41, 42}, 0, 40},
    };
    for (const Case& c : cases) {
        std::vector<double> v(50);
        for (int i = 3; i < 47; ++i)
            v[i] = 10 + 0.5 * i;
        // The six end values lie outside 11.5 .. 33, so they really are the three smallest and
        // three largest once sorted.
        for (int j = 0; j < 3; ++j) {
            v[j] = c.ends[j];
            v[47 + j] = c.ends[3 + j];
        }
        // Order must not matter.
        std::swap(v[0], v[30]);
        const PosteriorSummary s = summarizePosterior(v, 0.05);
        EXPECT_EQ(s.lower, c.lower) << c.name;
        EXPECT_EQ(s.upper, c.upper) << c.name;
    }
    // 100 samples: k = 95, 96 order statistics.
    std::vector<double> hundred(100);
    for (int i = 0; i < 100; ++i)
        hundred[i] = i;
    // There are five windows. The first four have width 95 and the last, 4 to 1000, has 996, so
    // the tie goes to 0 .. 95 and the outlier is left out.
    hundred[99] = 1000;
    const PosteriorSummary h = summarizePosterior(hundred, 0.05);
    EXPECT_EQ(h.lower, 0);
    EXPECT_EQ(h.upper, 95);
}

TEST(PosteriorSummary, ModeIsTheKernelDensityPeak)
{
    // Most samples near 2, a tail towards 10: the mode sits near 2, well
    // below the mean.
    std::vector<double> v;
    // Gives 80 values between 1.96 and 2.04. The 20 tail values run from 4 to 9.7 and pull the
    // mean up to about 2.97, which the tolerance around 2 excludes.
    for (int i = 0; i < 80; ++i)
        v.push_back(2 + 0.01 * (i % 9 - 4));
    for (int i = 0; i < 20; ++i)
        v.push_back(4 + 0.3 * i);
    const PosteriorSummary s = summarizePosterior(v, 0.05);
    EXPECT_NEAR(s.mode, 2, 0.15);
    // These bounds are the smallest and largest sample: the peak may not lie outside the data.
    EXPECT_GE(s.mode, 1.96);
    EXPECT_LE(s.mode, 9.7);

    // Without samples the density is 0, not 0 / 0. One sample at distance 0 and width 1 gives the
    // peak of the standard normal curve, 1 / sqrt(2 pi).
    EXPECT_EQ(kernelDensity(0, {}, 1), 0);
    EXPECT_NEAR(kernelDensity(0, {0}, 1), 0.3989422804014327, 1e-15);
    // Both samples are half a width away, so each adds 0.35207, and the sum is divided by n times
    // the width, 2 * 2.
    EXPECT_NEAR(kernelDensity(1, {0, 2}, 2), 0.17603266338214976, 1e-15);
}

TEST(PosteriorSummary, SimilarAndCombine)
{
    const double nan = std::nan("");
    struct Case {
        PosteriorSummary a, b;
        double threshold;
        bool similar;
    };
    // A NaN mode on either side makes the pair similar even at threshold 0, whereas two identical
    // summaries are not, since the comparison is strict and 0 is not below 0.
    const std::vector<Case> cases = {
        {summary(0, -1, 1), summary(3, 2, 4), 2, true},   // 2 * 2 > 3
        {summary(0, -1, 1), summary(4, 3, 5), 2, false},  // 4 not below 4
        {summary(0, -0.1, 0.1), summary(1, 0, 2), 1, true}, // b's width counts too
        {summary(nan, nan, nan), summary(9, 9, 9), 0, true},
        {summary(1, 0, 2), summary(nan, nan, nan), 0, true},
        {summary(1, 0, 2), summary(1, 0, 2), 0, false}, // threshold 0: only NaN modes
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(similarPosteriors(cases[i].a, cases[i].b, cases[i].threshold), cases[i].similar) << i;

    // Equal half-widths h: the mean of the modes, half-width h / sqrt(2).
    const PosteriorSummary c = combinePosteriors(summary(1, 0, 2), summary(3, 2, 4));
    EXPECT_DOUBLE_EQ(c.mode, 2);
    EXPECT_DOUBLE_EQ(c.upper - c.mode, 1 / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(c.mode - c.lower, 1 / std::sqrt(2.0));
    // Precision weights: the narrower summary pulls harder.
    const PosteriorSummary w = combinePosteriors(summary(0, -1, 1), summary(3, 1, 5));
    // The half-widths 1 and 2 give weights 1 and 1/4, so the mode is 0.75 / 1.25 = 0.6, much
    // nearer to 0 than to 3.
    EXPECT_DOUBLE_EQ(w.mode, 3.0 / 4 / (1 + 1.0 / 4));
    // A missing mode yields to the other.
    EXPECT_EQ(combinePosteriors(summary(nan, nan, nan), summary(3, 2, 4)).mode, 3);
    EXPECT_EQ(combinePosteriors(summary(3, 2, 4), summary(nan, nan, nan)).mode, 3);
    EXPECT_TRUE(std::isnan(combinePosteriors(summary(nan, 1, 1), summary(nan, 2, 2)).mode));
    // When both modes are missing the bounds are not averaged: the lower bound is that of the
    // first argument.
    EXPECT_EQ(combinePosteriors(summary(nan, 1, 1), summary(nan, 2, 2)).lower, 1);
}

} // namespace
