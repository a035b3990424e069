/*
 * Checks a slice sampler and the random draws beneath it. The first test pins the generator to
 * known states and values, because the later tests rely on a fixed seed giving a fixed path. The
 * sampler then runs on log densities whose outcome is known: zero width must return the clamped
 * start, a flat density can be replayed draw by draw, and a normal density must show its mean and
 * variance.
 */
#include "algo/cnv/SliceSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/JavaRandom.h"
#include "base/exp_rand.h"

namespace {

TEST(ModellerRandom, SeededDrawsAndBooleans)
{
    JavaUtil::Random r(0);
    r.setSeed(42);
    // Java's seeding XORs the seed with 0x5DEECE66D, so for 42 (0x2A) the low byte 0x6D becomes
    // 0x47.
    EXPECT_EQ(*r.state(), 0x5DEECE647ull);
    EXPECT_EQ(r.nextDouble(), 0.7275636800328681);
    EXPECT_EQ(r.nextDouble(), 0.6832234717598454);

    // nextBoolean is the top bit of the next state.
    JavaUtil::Random a(7), b(7);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(a.nextBoolean(), b.next(1) == 1);

    // The exponential variate steps the generator's own state.
    JavaUtil::Random c(42);
    uint64_t state = 0x5DEECE647ull;
    EXPECT_EQ(exp_rand(1.0, c.state()), exp_rand(1.0, &state));
    EXPECT_EQ(*c.state(), state);
}

TEST(SliceSampler, ClampsStartAndResult)
{
    const auto flat = [](double) { return 0.0; };
    struct Case {
        double lower, upper, start, width;
    };
    // Zero width leaves only the clamped start: -3 gives 1e-10, 7 gives 1 - 1e-10, and 5 in (2, 5)
    // gives 5 - 1e-10.
    for (const Case& c : std::vector<Case>{{0, 1, -3, 0}, {0, 1, 7, 0}, {0, 1, 0, 0}, {2, 5, 5, 0}}) {
        JavaUtil::Random r(42);
        const double lo = c.lower + 1e-10, hi = c.upper - 1e-10;
        const double expected = std::min(hi, std::max(lo, c.start));
        EXPECT_EQ(sliceSample(r, flat, c.lower, c.upper, c.start, c.width), expected) << c.start;
    }
    // Any width: the result stays inside the clamped range.
    JavaUtil::Random r(5);
    double x = 0.5;
    for (int k = 0; k < 200; ++k) {
        // The peak sits close to the upper bound and the width exceeds the whole range, so the
        // bounds are put to use.
        x = sliceSample(r, [](double v) { return -50 * (v - 0.999) * (v - 0.999); }, 0, 1, x, 3.0);
        EXPECT_GE(x, 1e-10);
        EXPECT_LE(x, 1 - 1e-10);
    }
}

TEST(SliceSampler, WidthZeroReturnsTheStartAndEvaluatesOnlyInside)
{
    JavaUtil::Random r(42);
    std::vector<double> at;
    const auto f = [&](double v) {
        at.push_back(v);
        return -v * v;
    };
    EXPECT_EQ(sliceSample(r, f, -1, 1, 0.25, 0), 0.25);
    for (double v : at) {
        EXPECT_GT(v, -1);
        EXPECT_LT(v, 1);
    }
}

TEST(SliceSampler, ConstantDensityTakesTheFirstCandidateInside)
{
    // With a flat density every point inside is above the level: doubling
    // goes on while an end lies strictly inside, the first candidate inside
    // is accepted. Replay the draws by hand.
    const double lower = 0, upper = 10, start = 4, width = 1;
    JavaUtil::Random r(42), replay(42);
    const double got = sliceSample(r, [](double) { return 1.5; }, lower, upper, start, width);

    // This draw must be consumed to keep both generators in step, although a flat density makes
    // its value irrelevant.
    exp_rand(1.0, replay.state());
    double left = start - replay.nextDouble() * width, right = left + width;
    for (int k = 0; k < 16 && ((left > lower) || (right < upper)); ++k) {
        if (replay.nextBoolean())
            left -= right - left;
        else
            right += right - left;
    }
    double x1 = left + replay.nextDouble() * (right - left);
    while (!(x1 > lower && x1 < upper)) {
        // A rejected candidate becomes the end on its own side of the start, so the start stays
        // inside the shrinking interval.
        if (x1 < start)
            left = x1;
        else
            right = x1;
        x1 = left + replay.nextDouble() * (right - left);
    }
    EXPECT_EQ(got, std::min(upper - 1e-10, std::max(lower + 1e-10, x1)));
    // Equal states show that both sides made the same number of draws, which equal results alone
    // would not.
    EXPECT_EQ(*r.state(), *replay.state());
}

TEST(SliceSampler, SamplesANormalDensity)
{
    JavaUtil::Random r(42);
    double x = 0, sum = 0, squares = 0;
    const int n = 4000;
    for (int k = 0; k < n; ++k) {
        x = sliceSample(r, [](double v) { return -0.5 * (v - 1) * (v - 1) / 0.25; }, -10, 10, x, 0.5);
        sum += x;
        squares += x * x;
    }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 1.0, 0.05);
    EXPECT_NEAR(squares / n - mean * mean, 0.25, 0.03);
}

} // namespace
