#include "algo/cnv/AllelicFractionModeller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acnv_fixture.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"

namespace {

using acnvtest::JointFixture;

TEST(AllelicFractionModeller, CurvatureWidth)
{
    // Concave: sqrt(-1 / f''); f'' = -4 here.
    EXPECT_NEAR(curvatureWidth([](double x) { return -2 * x * x; }, 0.7), 0.5, 1e-3);
    // Flat or convex: a tenth of the value.
    EXPECT_EQ(curvatureWidth([](double) { return 3.0; }, 0.4), 0.4 / 10);
    EXPECT_EQ(curvatureWidth([](double x) { return x * x; }, -2.0), 0.2);
    // At 0 the step is 0, the curvature not a number, the width 0.
    EXPECT_EQ(curvatureWidth([](double x) { return -x * x; }, 0.0), 0.0);
    // The three points in the order x + s, x, x - s.
    std::vector<double> at;
    curvatureWidth(
        [&](double x) {
            at.push_back(x);
            return -x * x;
        },
        1.0);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GT(at[0], at[1]);
    EXPECT_LT(at[2], at[1]);
}

// One iteration replayed with a second generator over an identical model:
// mean bias, bias variance, outlier probability, then the fractions segment
// by segment, the segment without sites skipped.
TEST(AllelicFractionModeller, DrawOrderWithinAnIteration)
{
    JointFixture fx, replayFx;
    AllelicFractionModeller m;
    m.initialize(fx.segments, &fx.af);
    JavaUtil::Random r(42);
    m.run(r, 2, 0);
    ASSERT_EQ(m.meanBiasSamples().size(), 1u);

    AllelicFraction& af = replayFx.af;
    af.fitModel();
    double mb = af.meanBias, bv = af.biasVariance, op = af.outlierProbability;
    const std::vector<double> start = af.segmentFractions;
    const double wMean = curvatureWidth([&](double x) { return af.logLikelihood(x, bv, op); }, mb);
    const double wVar = curvatureWidth([&](double x) { return af.logLikelihood(mb, x, op); }, bv);
    const double wOut = curvatureWidth([&](double x) { return af.logLikelihood(mb, bv, x); }, op);
    EXPECT_EQ(m.meanBiasWidth(), wMean);
    EXPECT_EQ(m.biasVarianceWidth(), wVar);
    EXPECT_EQ(m.outlierProbabilityWidth(), wOut);
    ASSERT_EQ(m.minorFractionWidths().size(), 4u);

    JavaUtil::Random q(42);
    mb = sliceSample(q, [&](double x) { return af.logLikelihood(x, bv, op); }, 0, 5, mb, wMean);
    bv = sliceSample(q, [&](double x) { return af.logLikelihood(mb, x, op); }, 0, 1, bv, wVar);
    op = sliceSample(q, [&](double x) { return af.logLikelihood(mb, bv, x); }, 0, 0.1, op, wOut);
    EXPECT_EQ(m.meanBias(), mb);
    EXPECT_EQ(m.biasVariance(), bv);
    EXPECT_EQ(m.outlierProbability(), op);
    for (int k = 0; k < 3; ++k) {
        const double f = sliceSample(
            q, [&](double x) { return af.segmentLogLikelihood(k, mb, bv, op, x); }, 0, 0.5, start[k],
            m.minorFractionWidths()[k]);
        EXPECT_EQ(m.minorFractions()[k], f) << k;
    }
    EXPECT_TRUE(std::isnan(m.minorFractions()[3]));
    EXPECT_EQ(*r.state(), *q.state());
    // The model's fractions follow the chain.
    ASSERT_EQ(fx.af.segmentFractions.size(), 4u);
    EXPECT_EQ(fx.af.segmentFractions[1], m.minorFractions()[1]);
}

TEST(AllelicFractionModeller, ChainFindsTheMinorFractions)
{
    JointFixture fx;
    AllelicFractionModeller m;
    m.initialize(fx.segments, &fx.af);
    JavaUtil::Random r(42);
    m.run(r, 200, 100);
    EXPECT_EQ(m.minorFractionSamples().size(), 100u);
    EXPECT_EQ(m.meanBiasSamples().size(), 100u);
    const std::vector<PosteriorSummary> s = m.minorFractionSummaries(0.05);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_NEAR(s[0].mode, 0.5, 0.06);
    EXPECT_NEAR(s[1].mode, 1.0 / 3, 0.05);
    EXPECT_NEAR(s[2].mode, 0.5, 0.06);
    // No sites: NaN mode, bounds and deciles.
    EXPECT_TRUE(std::isnan(s[3].mode));
    EXPECT_TRUE(std::isnan(s[3].lower));
    EXPECT_TRUE(std::isnan(s[3].deciles[8]));
    for (const PosteriorSummary& p : {m.meanBiasSummary(0.05), m.biasVarianceSummary(0.05),
                                      m.outlierProbabilitySummary(0.05)})
        EXPECT_FALSE(std::isnan(p.mode));
    EXPECT_NEAR(m.meanBiasSummary(0.05).mode, 1.0, 0.2);

    // Burn-in at or past the count keeps nothing.
    AllelicFractionModeller none;
    none.initialize(fx.segments, &fx.af);
    none.run(r, 10, 10);
    EXPECT_THROW(none.minorFractionSummaries(0.05), InvalidArgument);
    EXPECT_THROW(none.meanBiasSummary(0.05), InvalidArgument);
}

} // namespace
