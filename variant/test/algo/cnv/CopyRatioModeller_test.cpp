/*
 * Checks a Markov chain sampler that models each segment by a mean level, with one shared variance
 * and a shared outlier probability. The tests follow its life cycle: initialize derives the
 * starting state from the segment targets, run updates that state and records samples, and the
 * summaries condense the samples. Initialization must come first, and summaries need at least one
 * kept sample. Random generators are seeded with a fixed value, so one run can be replayed draw by
 * draw.
 */
#include "algo/cnv/CopyRatioModeller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/math/special_functions/beta.hpp>

#include "acnv_fixture.h"
#include "algo/cnv/SliceSampler.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"

namespace {

using acnvtest::JointFixture;

TEST(CopyRatioModeller, InitialStateFromTheSegmentTargets)
{
    JointFixture fx;
    CopyRatioModeller m;
    m.initialize(fx.segments);
    EXPECT_EQ(m.numTargets(), 35);
    ASSERT_EQ(m.segmentMeans().size(), 4u);
    double varianceSum = 0;
    for (size_t s = 0; s < 4; ++s) {
        const std::vector<double> v = fx.valuesOf(s);
        double sum = 0;
        for (double y : v)
            sum += y;
        const double mean = sum / v.size();
        EXPECT_NEAR(m.segmentMeans()[s], mean, 1e-15);
        double sq = 0;
        for (double y : v)
            sq += (y - mean) * (y - mean);
        varianceSum += sq / (v.size() - 1);
        EXPECT_EQ(m.outlierFlags()[s].size(), v.size());
    }
    // The starting variance is the plain average of the four sample variances, so a short segment
    // weighs as much as a long one.
    EXPECT_NEAR(m.initialVariance(), varianceSum / 4, 1e-15);
    EXPECT_EQ(m.variance(), m.initialVariance());
    EXPECT_EQ(m.outlierProbability(), 0.05);
    EXPECT_NEAR(m.varianceWidth(), std::sqrt(2 * m.initialVariance() / 35) / 10, 1e-15);
    EXPECT_NEAR(m.meanWidth(), std::sqrt(4 * m.initialVariance() / 35), 1e-15);
    EXPECT_TRUE(m.varianceSamples().empty());
}

TEST(CopyRatioModeller, ShortSegmentsStayOutOfTheInitialVariance)
{
    // A one-target segment has no sample variance; the others set it.
    JointFixture fx({10, 1, 10}, {15, 15, 15});
    CopyRatioModeller m;
    m.initialize(fx.segments);
    EXPECT_FALSE(std::isnan(m.initialVariance()));
    JavaUtil::Random r(42);
    m.run(r, 20, 10);
    // NaN compares unequal to itself, so this check alone would pass on a NaN chain; the loop
    // after it rules that out.
    EXPECT_NE(m.varianceSamples().front(), m.varianceSamples().back());
    for (double v : m.varianceSamples())
        EXPECT_FALSE(std::isnan(v));

    // No segment with two targets: refused, not a chain of NaN.
    JointFixture single({1, 1}, {15, 15});
    EXPECT_THROW(m.initialize(single.segments), RuntimeError);
}

TEST(CopyRatioModeller, LogConditionals)
{
    JointFixture fx({3, 2}, {15, 15});
    CopyRatioModeller m;
    m.initialize(fx.segments);
    // The normalizing term 0.5 * log(2 * pi) is left out because it does not depend on the
    // variance. The log(0.3) term must stay, since it does.
    double expected = 0;
    for (size_t s = 0; s < 2; ++s)
        for (double y : fx.valuesOf(s))
            expected -= (y - m.segmentMeans()[s]) * (y - m.segmentMeans()[s]) / (2 * 0.3) + 0.5 * std::log(0.3);
    EXPECT_NEAR(m.logConditionalVariance(0.3), expected, 1e-12);
    // Only the targets of segment 1 count here, and the log variance term drops out because it is
    // constant in the mean.
    double mean = 0;
    for (double y : fx.valuesOf(1))
        mean += (y - 0.1) * (y - 0.1) / (-2 * m.variance());
    EXPECT_NEAR(m.logConditionalMean(0.1, 1), mean, 1e-12);
}

// One iteration replayed by hand with a second generator: the variance's
// slice sampling, one uniform for the outlier probability, the means
// segment by segment, one uniform per target for the flags.
TEST(CopyRatioModeller, DrawOrderWithinAnIteration)
{
    JointFixture fx;
    CopyRatioModeller m;
    m.initialize(fx.segments);
    // The copy keeps the starting means, variance and widths, which run overwrites and the replay
    // needs.
    const CopyRatioModeller start = m;
    JavaUtil::Random r(42);
    // The starting state counts as the first of the two iterations, so only one round of draws
    // happens and one sample is kept.
    m.run(r, 2, 1);
    ASSERT_EQ(m.varianceSamples().size(), 1u);

    JavaUtil::Random q(42);
    const double variance = sliceSample(
        q, [&](double x) { return start.logConditionalVariance(x); }, 1e-10, 10, start.variance(),
        start.varianceWidth());
    EXPECT_EQ(m.variance(), variance);
    // With no target flagged at the start, the 35 unflagged targets add to the second parameter
    // only: Beta(5, 95 + 35). The uniform goes through the inverse distribution function.
    const double pi = boost::math::ibeta_inv(5.0, 95.0 + 35, q.nextDouble());
    EXPECT_EQ(m.outlierProbability(), pi);
    const double lo = *std::min_element(fx.values.begin(), fx.values.end());
    const double hi = *std::max_element(fx.values.begin(), fx.values.end());
    std::vector<double> means;
    for (size_t s = 0; s < 4; ++s) {
        const std::vector<double> v = fx.valuesOf(s);
        means.push_back(sliceSample(
            q,
            [&](double x) {
                // Uses the variance just drawn, not the starting one; each update conditions on
                // the newest values.
                double sum = 0;
                for (double y : v)
                    sum += (y - x) * (y - x) / (-2 * variance);
                return sum;
            },
            lo, hi, start.segmentMeans()[s], start.meanWidth()));
    }
    EXPECT_EQ(m.segmentMeans(), means);
    int flagged = 0;
    for (size_t s = 0; s < 4; ++s) {
        const std::vector<double> v = fx.valuesOf(s);
        for (size_t j = 0; j < v.size(); ++j) {
            const double d = v[j] - means[s];
            // An outlier is uniform over the data range, any other target normal around its
            // segment mean. With out = 1 and in = 3 the outlier share is 0.25, so u = 0.2 flags
            // the target and u = 0.3 does not.
            const double out = pi / (hi - lo);
            const double in = (1 - pi) * std::exp(-d * d / (2 * variance)) / std::sqrt(2 * M_PI * variance);
            const double u = q.nextDouble();
            EXPECT_EQ(m.outlierFlags()[s][j] != 0, out / (out + in) > u) << s << ' ' << j;
            flagged += m.outlierFlags()[s][j];
        }
    }
    // The planted outlier, far from its segment's mean, is flagged.
    EXPECT_EQ(m.outlierFlags()[0][4], 1);
    EXPECT_LE(flagged, 3);
    // Equal end states show that run consumed exactly the draws replayed here, none extra.
    EXPECT_EQ(*r.state(), *q.state());
}

TEST(CopyRatioModeller, ChainFindsTheSegmentLevels)
{
    JointFixture fx;
    CopyRatioModeller m;
    m.initialize(fx.segments);
    JavaUtil::Random r(42);
    m.run(r, 100, 50);
    EXPECT_EQ(m.meanSamples().size(), 50u);
    const std::vector<PosteriorSummary> s = m.segmentMeanSummaries(0.05);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_NEAR(s[0].mode, 0.0, 0.06);
    EXPECT_NEAR(s[1].mode, 0.58, 0.06);
    EXPECT_NEAR(s[2].mode, 0.02, 0.06);
    for (const PosteriorSummary& p : s) {
        EXPECT_LE(p.lower, p.mode);
        EXPECT_GE(p.upper, p.mode);
    }
    // The outlier does not inflate the variance: the noise is 0.08 * sin.
    EXPECT_LT(m.varianceSummary(0.05).mode, 0.01);
    EXPECT_GT(m.outlierProbabilitySummary(0.05).mode, 0);

    // A segment without targets keeps a NaN mean and draws nothing.
    JointFixture gap({10, 0, 10}, {15, 15, 15});
    CopyRatioModeller g;
    g.initialize(gap.segments);
    JavaUtil::Random rg(42);
    g.run(rg, 10, 5);
    const std::vector<PosteriorSummary> gs = g.segmentMeanSummaries(0.05);
    EXPECT_TRUE(std::isnan(gs[1].mode));
    EXPECT_TRUE(std::isnan(gs[1].deciles[4]));
    EXPECT_FALSE(std::isnan(gs[0].mode));

    // Nothing kept: the summaries refuse.
    CopyRatioModeller none;
    none.initialize(fx.segments);
    JavaUtil::Random rn(42);
    // The single iteration is the starting state, which is not recorded, so nothing is kept even
    // with no burn-in.
    none.run(rn, 1, 0);
    EXPECT_THROW(none.segmentMeanSummaries(0.05), InvalidArgument);
    EXPECT_THROW(none.varianceSummary(0.05), InvalidArgument);
}

} // namespace
