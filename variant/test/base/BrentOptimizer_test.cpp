/*
 * Runs a one-dimensional search for a maximum or minimum on functions whose answer is known. The
 * function objects record or count their calls, so the tests pin the path of the search and its
 * cost as well as its result.
 */
#include "base/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// Points evaluated, in order, by a run of the method worked through by hand
// for the binomial log-likelihood 7 ln p + 13 ln(1 - p) (maximum at 0.35).
TEST(BrentOptimizer, FollowsTheExactSteps)
{
    std::vector<double> seen;
    const auto f = [&](double p) {
        seen.push_back(p);
        return 7 * std::log(p) + 13 * std::log(1 - p);
    };
    const BrentOptimizer opt(100, 1e-6, 1e-9);
    const auto [x, v] = opt.optimize(f, false, 0.001, 0.999, 0.5);
    const std::vector<double> expect = {0.5, 0.3093989685773849, 0.19160104973866704, 0.3609185903676874,
                                        0.3516120618899108, 0.3502333984691583, 0.34999127110334255,
                                        0.3499998424585084, 0.3500001934583509, 0.34999949145866593};
    // Compared without tolerance, so a reordering of the arithmetic that changes a last digit
    // fails here.
    EXPECT_EQ(seen, expect);
    // The best point, not the last one tried: this is the eighth of the ten above.
    EXPECT_EQ(x, 0.3499998424585084);
    EXPECT_EQ(v, -12.948932780693742);
}

TEST(BrentOptimizer, MaximisesParabola)
{
    int calls = 0;
    const auto f = [&](double x) {
        ++calls;
        return -(x - 0.3) * (x - 0.3);
    };
    const BrentOptimizer opt(100, 0.01, 0.01);
    const auto [x, v] = opt.optimize(f, false, 0, 1, 0.5);
    EXPECT_NEAR(x, 0.3, 0.01 * 0.3 + 0.01);
    EXPECT_EQ(v, f(x));
    // Five calls by the search and one by the f(x) check above.
    EXPECT_EQ(calls, 5 + 1);
    EXPECT_EQ(x, 0.29592683255672453);

    // Bounds in either order.
    const auto swapped = opt.optimize(f, false, 1, 0, 0.5);
    EXPECT_EQ(swapped.first, x);
    EXPECT_EQ(swapped.second, v);
}

TEST(BrentOptimizer, IterationLimitEndsTheSearch)
{
    int calls = 0;
    const auto f = [&](double x) {
        ++calls;
        return -(x - 0.3) * (x - 0.3);
    };
    const auto [x, v] = BrentOptimizer(1, 0.01, 0.01).optimize(f, false, 0, 1, 0.5);
    EXPECT_EQ(calls, 2); // the start and one step
    // One golden-section step from 0.5 towards 0: 0.5 - 0.381966 * 0.5 = 0.309017.
    EXPECT_EQ(x, 0.30901700258255005);
    EXPECT_EQ(v, -(x - 0.3) * (x - 0.3));
}

TEST(BrentOptimizer, Minimises)
{
    // The bounds come high end first. Near the minimum the value is off by the square of the error
    // in x, so 1e-7 in x allows 1e-14 in v.
    const auto [x, v] = BrentOptimizer(100, 1e-8, 1e-10).optimize([](double x) { return (x - 2) * (x - 2) + 1; }, true, 5, 0, 4);
    EXPECT_NEAR(x, 2.0, 1e-7);
    EXPECT_NEAR(v, 1.0, 1e-14);
}

TEST(BrentOptimizer, EmptyFunctionThrows)
{
    EXPECT_THROW(BrentOptimizer(10, 0.01, 0.01).optimize(std::function<double(double)>(), false, 0, 1, 0.5),
                 std::bad_function_call);
}

} // namespace
