#include "base/log10_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Cumulative sums as the factorial cache builds them.
double summedLog10Factorial(int n)
{
    double s = 0;
    for (int i = 1; i <= n; ++i)
        s += std::log10(static_cast<double>(i));
    return s;
}

TEST(Log10Add, EdgeValues)
{
    EXPECT_EQ(log10_add(-kInf, -3.5), -3.5);
    EXPECT_EQ(log10_add(-3.5, -kInf), -3.5);
    EXPECT_EQ(log10_add(-kInf, -kInf), -kInf);
    EXPECT_EQ(log10_add(0.0, -8.0), 0.0);
    EXPECT_EQ(log10_add(-8.0, 0.0), 0.0);
    EXPECT_EQ(log10_add(0.0, 0.0), std::log10(2.0));
    EXPECT_EQ(log10_add(kInf, kInf), kInf);
    EXPECT_EQ(log10_add_f(-std::numeric_limits<float>::infinity(), -2.0f), -2.0f);
    EXPECT_EQ(log10_add_f(0.0f, -8.0f), 0.0f);
    EXPECT_EQ(log10_add_f(-1.0f, -1.0f), -1.0f + static_cast<float>(std::log10(2.0)));
}

// The table steps by 1e-4 in the difference, where log10(1 + 10^-d) changes
// by at most 0.5 per unit: a rounded index is off by at most 2.5e-5.
TEST(Log10Add, CloseToExactOverTheTableRange)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> hi(-50, 0), diff(0, 8.5);
    for (int i = 0; i < 2000; ++i) {
        const double a = hi(rng), b = a - diff(rng);
        const double exact = std::log10(std::pow(10.0, a) + std::pow(10.0, b));
        EXPECT_NEAR(log10_add(a, b), exact, 2.6e-5) << a << " " << b;
        EXPECT_EQ(log10_add(a, b), log10_add(b, a));
        EXPECT_NEAR(log10_add_f(static_cast<float>(a), static_cast<float>(b)), exact, 5e-5);
    }
}

TEST(Log10Cache, IntegersAndFactorials)
{
    EXPECT_TRUE(std::isnan(log10_int(-1)));
    EXPECT_EQ(log10_int(0), -kInf);
    EXPECT_EQ(log10_int(1), 0.0);
    EXPECT_EQ(log10_int(100), 2.0);
    EXPECT_EQ(log10_int(100000), 5.0); // computed, outside the cache
    EXPECT_TRUE(std::isnan(log10_factorial(-1)));
    EXPECT_EQ(log10_factorial(0), 0.0);
    EXPECT_EQ(log10_factorial(200), summedLog10Factorial(200));
    // 201 is past the start size (this runs before the reserve test below).
    EXPECT_EQ(log10_factorial(201), std::lgamma(202.0) * 0.4342944819032518);
}

TEST(Log10Cache, ReserveExtendsBothCaches)
{
    log10_cache_reserve(1000);
    log10_cache_reserve(10); // never shrinks
    EXPECT_EQ(log10_int(999), std::log10(999.0));
    EXPECT_EQ(log10_factorial(999), summedLog10Factorial(999));
    EXPECT_EQ(log10_factorial(200), summedLog10Factorial(200));
    EXPECT_EQ(log10_factorial(1000), std::lgamma(1001.0) * 0.4342944819032518);
}

TEST(Log10Binomial, CoefficientsAndProbabilities)
{
    EXPECT_TRUE(std::isnan(log10_binomial_coeff(5, 6)));
    EXPECT_TRUE(std::isnan(log10_binomial_coeff(-1, 0)));
    EXPECT_TRUE(std::isnan(log10_binomial_coeff(5, -1)));
    EXPECT_EQ(log10_binomial_coeff(5, 0), 0.0);
    EXPECT_NEAR(log10_binomial_coeff(10, 3), std::log10(120.0), 1e-14);
    EXPECT_NEAR(log10_binomial_coeff(300, 150), (std::lgamma(301.0) - 2 * std::lgamma(151.0)) / std::log(10.0), 1e-10);

    const double p = 0.2;
    EXPECT_NEAR(log10_binomial_prob(10, 3, std::log10(p)), std::log10(120 * std::pow(p, 3) * std::pow(1 - p, 7)), 1e-14);
    EXPECT_TRUE(std::isnan(log10_binomial_prob(10, 3, 1e-17)));
    // Between 0 and 1e-18 the failure term counts as 0.
    EXPECT_EQ(log10_binomial_prob(10, 3, 1e-19), 3 * 1e-19 + log10_binomial_coeff(10, 3));
    // Certain and impossible successes: p = 1 or 0 gives probability 1 or 0, never NaN.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        int n, k;
        double log10p, expected;
    } edges[] = {{10, 10, 0.0, 0.0}, {10, 9, 0.0, -inf}, {10, 0, -inf, 0.0}, {10, 1, -inf, -inf}, {0, 0, 0.0, 0.0},
                 {0, 0, -inf, 0.0}};
    for (const auto& e : edges)
        EXPECT_EQ(log10_binomial_prob(e.n, e.k, e.log10p), e.expected) << e.n << " " << e.k << " " << e.log10p;
}

TEST(Log10Sum, SumsAndNormalisation)
{
    EXPECT_EQ(log10_sum_log10(std::vector<double>{-kInf, -kInf}), -kInf);
    EXPECT_EQ(log10_sum_log10(std::vector<double>{-2.5}), -2.5);
    EXPECT_NEAR(log10_sum_log10(std::vector<double>{1, 2, 3}), std::log10(1110.0), 1e-15);
    EXPECT_NEAR(log10_sum_log10(std::vector<double>{-400, -400, -kInf}), -400 + std::log10(2.0), 1e-12);

    std::vector<double> v{-1, -1};
    normalize_log10(v, true);
    EXPECT_NEAR(v[0], -0.30103, 1e-5);
    EXPECT_EQ(v[0], v[1]);
    v = {-1, -1};
    normalize_log10(v, false);
    EXPECT_NEAR(v[0], 0.5, 1e-15);
    EXPECT_EQ(v[0], v[1]);
    v = {-300, -301, -kInf};
    normalize_log10(v, false);
    EXPECT_NEAR(v[0], 10.0 / 11, 1e-12); // 10^(v - t) loses what t = -300 carries
    EXPECT_NEAR(v[1], 1.0 / 11, 1e-12);
    EXPECT_EQ(v[2], 0.0);
}

TEST(Log10Pow, TenToThe)
{
    EXPECT_EQ(pow10_d(2), 100.0);
    EXPECT_EQ(pow10_d(-kInf), 0.0);
    volatile double half = 0.5; // a run-time pow, not a folded one
    EXPECT_EQ(pow10_d(half), std::pow(10.0, half));
    EXPECT_EQ(pow10_f(-1.0f), std::pow(10.0f, -1.0f));
}

TEST(Log10Pow, QualityErrorProbabilities)
{
    const auto& p = qualityErrorProbabilities();
    EXPECT_EQ(p[0], 1.0);
    EXPECT_EQ(p[10], 0.1);
    EXPECT_EQ(p[30], pow10_d(-3.0));
    EXPECT_EQ(p[127], pow10_d(-12.7));
}

} // namespace
