/*
 * Pins the numerics of a Gaussian component: regularizing its covariance, inverting it, evaluating
 * log10 densities, drawing random starts and printing. Most tests set sigma and mu directly or by
 * random draws, run a preparing call that fills sigmaInverse and cachedDenomLog10, and then read
 * those fields or call log10Density, which depends on them. Expected values come from closed
 * forms, from a separate elimination solver, or from replaying a second generator with the same
 * seed.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/JavaRandom.h"
#include "base/special_functions.h"

namespace {

// The file position after printing gives the text length, so no buffer size has to be guessed and
// long lines come back whole.
std::string printed(const MultivariateGaussian& g, const char* prefix)
{
    FILE* f = std::tmpfile();
    g.print(f, prefix);
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
}

// log10 of the normal density by Gaussian elimination, independent of the
// component's Cholesky path.
double referenceLog10Density(const std::vector<double>& sigma, const std::vector<double>& mu,
                             const std::vector<double>& x)
{
    const size_t n = mu.size();
    // Row operations turn a into an upper triangle in place, and b, the offset from the mean, goes
    // through the same ones.
    std::vector<double> a(sigma), b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = x[i] - mu[i];
    // The quadratic form needs the offset as it was before elimination overwrites b.
    const std::vector<double> d(b);
    double det = 1.0;
    for (size_t c = 0; c < n; ++c) {
        // Partial pivoting takes the largest remaining entry of the column, which keeps the
        // factors f at or below 1 in magnitude.
        size_t p = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c]))
                p = r;
        if (p != c) {
            for (size_t k = 0; k < n; ++k)
                std::swap(a[c * n + k], a[p * n + k]);
            std::swap(b[c], b[p]);
            // Each row swap flips the sign of the determinant, which is otherwise the product of
            // the pivots.
            det = -det;
        }
        det *= a[c * n + c];
        for (size_t r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (size_t k = c; k < n; ++k)
                a[r * n + k] -= f * a[c * n + k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> y(n);
    // Back substitution from the last row up; testing before decrementing lets the unsigned index
    // end after row 0.
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t k = i + 1; k < n; ++k)
            s -= a[i * n + k] * y[k];
        y[i] = s / a[i * n + i];
    }
    double q = 0;
    for (size_t i = 0; i < n; ++i)
        q += d[i] * y[i];
    // y solves sigma * y = d, so q is the quadratic form without an explicit inverse. The
    // logarithm needs a positive determinant.
    return (-0.5 * q - 0.5 * std::log(det) - 0.5 * n * std::log(2 * M_PI)) / std::log(10.0);
}

TEST(MultivariateGaussian, RegularizeZeroCovariance)
{
    // sigma starts as all zeros, so a single addition of 0.0001 to the diagonal is enough and its
    // inverse is 10000 there.
    MultivariateGaussian g(3);
    EXPECT_TRUE(g.regularize(0.0001));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(g.sigma[i * 3 + j], i == j ? 0.0001 : 0.0) << i << "," << j;
            EXPECT_NEAR(g.sigmaInverse[i * 3 + j], i == j ? 10000.0 : 0.0, 1e-9) << i << "," << j;
        }
    }
    // One dimension cannot be rescued by D additions of a tiny epsilon.
    MultivariateGaussian h(1);
    h.sigma[0] = -1.0;
    EXPECT_THROW(h.regularize(0.0001), std::domain_error);
    // The one addition made before the throw stays in sigma.
    EXPECT_EQ(h.sigma[0], -1.0 + 0.0001);
}

TEST(MultivariateGaussian, IdentityEvaluationNormaliser)
{
    MultivariateGaussian g(2);
    g.sigma = {1, 0, 0, 1};
    g.mu = {0.25, -3};
    g.prepareEvaluation();
    // For an identity covariance in two dimensions this is -log10(2 pi); at the mean the quadratic
    // form is 0 and nothing is added to it.
    EXPECT_EQ(g.cachedDenomLog10, -0.798179868358115);
    EXPECT_EQ(g.log10Density(g.mu.data()), -0.798179868358115);
    // Two units away the quadratic form is 4: the factor -1/(2 ln 10) is the
    // pinned -0.21714724095162588 to the last bit.
    const double x[2] = {2.25, -3};
    EXPECT_EQ(g.log10Density(x), 4 * -0.21714724095162588 + -0.798179868358115);
}

TEST(MultivariateGaussian, SingularCovarianceLeavesInverse)
{
    MultivariateGaussian g(2);
    // Marker values that would reveal a partial write before the throw.
    g.sigmaInverse = {7, 8, 9, 10};
    try {
        g.prepareEvaluation();
        FAIL() << "no throw";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Singular matrix");
    }
    EXPECT_EQ(g.sigmaInverse, (std::vector<double>{7, 8, 9, 10}));
    // Indefinite rather than zero: the same.
    g.sigma = {1, 2, 2, 1};
    // The first pivot is 1 and the second 1 - 2 * 2 = -3, so the failure shows only after one
    // column has been accepted.
    EXPECT_THROW(g.computeSigmaInverse(), std::domain_error);
    EXPECT_EQ(g.sigmaInverse, (std::vector<double>{7, 8, 9, 10}));
}

// Random covariances: the density and the inverse against elimination, and
// the inverse symmetric to the bit (the lower triangle is mirrored).
TEST(MultivariateGaussian, DensityMatchesReference)
{
    JavaUtil::Random r(11);
    for (int dims : {1, 2, 3, 6}) {
        MultivariateGaussian g(dims);
        g.randomizeMu(r);
        g.randomizeSigma(r);
        for (int i = 0; i < dims; ++i) {
            // The mean is 8u - 4 with u in [0, 1), so -4 can occur and 4 cannot.
            EXPECT_GE(g.mu[i], -4.0);
            EXPECT_LT(g.mu[i], 4.0);
            for (int j = 0; j < dims; ++j)
                EXPECT_EQ(g.sigma[i * dims + j], g.sigma[j * dims + i]);
        }
        g.prepareEvaluation();
        for (int i = 0; i < dims; ++i) {
            for (int j = 0; j < dims; ++j) {
                EXPECT_EQ(g.sigmaInverse[i * dims + j], g.sigmaInverse[j * dims + i]);
                double s = 0;
                for (int k = 0; k < dims; ++k)
                    s += g.sigma[i * dims + k] * g.sigmaInverse[k * dims + j];
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9);
            }
        }
        std::vector<double> x(dims);
        for (double& v : x)
            v = 2 * r.nextDouble() - 1;
        EXPECT_NEAR(g.log10Density(x.data()), referenceLog10Density(g.sigma, g.mu, x), 1e-10) << dims;
    }
}

// The same generator state gives the same draws; the draw order is mean
// per dimension, then per column a magnitude and a sign per entry.
TEST(MultivariateGaussian, RandomStartDrawOrder)
{
    // One seed for two generators: a drives the component while b replays the expected draws by
    // hand.
    JavaUtil::Random a(5), b(5);
    MultivariateGaussian g(2);
    g.randomizeMu(a);
    g.randomizeSigma(a);
    const double m0 = 8 * b.nextDouble() - 4, m1 = 8 * b.nextDouble() - 4;
    EXPECT_EQ(g.mu, (std::vector<double>{m0, m1}));
    double l[3];
    for (double& v : l) {
        // Magnitudes lie in [0.55, 1.8), so the diagonal of L has no zero and the covariance is
        // positive definite.
        v = 1.25 * b.nextDouble() + 0.55;
        if (b.nextBoolean())
            v = -v;
    }
    // L = [[l0, 0], [l1, l2]]
    EXPECT_EQ(g.sigma[0], l[0] * l[0] + 0.0 * 0.0);
    EXPECT_EQ(g.sigma[1], l[0] * l[1] + 0.0 * l[2]);
    EXPECT_EQ(g.sigma[2], g.sigma[1]);
    EXPECT_EQ(g.sigma[3], l[1] * l[1] + l[2] * l[2]);
    // Equal next values show that the component left its generator where the replay did, with no
    // extra draw.
    EXPECT_EQ(a.next(32), b.next(32));
}

TEST(MultivariateGaussian, VariationalNormaliser)
{
    MultivariateGaussian g(1);
    g.sigma = {0.5};
    g.hp_a = 30;
    g.hp_b = 11;
    g.hp_lambda = 10.001;
    g.prepareVariationalStep(25.0);
    // The inverse is scaled by hp_a: 30 * (1 / 0.5) = 60.
    EXPECT_DOUBLE_EQ(g.sigmaInverse[0], 60.0);
    // For one dimension: 15 is hp_a / 2 and 0.5 the determinant. Below, 22 is 2 * hp_b, and 25 is
    // the argument of the preparing call.
    const double t = 0.5 * (std::log(2.0) + DPSI(15.0) - std::log(0.5));
    const double want = (-1.0 / 22.0 + DPSI(10.001) - DPSI(25.0) + t) / std::log(10.0);
    EXPECT_NEAR(g.cachedDenomLog10, want, 1e-14);
    // The quadratic form uses the scaled inverse.
    const double x = 1.0;
    EXPECT_NEAR(g.log10Density(&x), -0.5 * 60.0 * std::log10(std::exp(1.0)) + want, 1e-12);
}

TEST(MultivariateGaussian, Print)
{
    // Without dimensions the determinant is the empty product, 1, and no sigma row is printed.
    MultivariateGaussian empty(0);
    EXPECT_EQ(printed(empty, "    "),
              "    hp_a = 0, hp_b = 0, hp_lambda = 0, probSum = 0, cachedDenomLog10 = 0, det = 1\n"
              "    mu = [ ]\n");

    MultivariateGaussian g(2);
    g.mu = {1.5, -2};
    g.sigma = {0, 2, 3, 4}; // a row swap: det = -6
    g.hp_a = 20.5;
    g.probSum = 0.25;
    // Scalars print in short form and entries with six decimals; sigma rows after the first have
    // eight spaces before the prefix.
    EXPECT_EQ(printed(g, ">"),
              ">hp_a = 20.5, hp_b = 0, hp_lambda = 0, probSum = 0.25, cachedDenomLog10 = 0, det = -6\n"
              ">mu = [ 1.500000\t-2.000000 ]\n"
              ">sigma = 0.000000\t2.000000\n"
              "        >3.000000\t4.000000\n");

    // A singular covariance prints det = 0; lines of any length are whole.
    MultivariateGaussian wide(40);
    // With six decimals 1e300 takes 308 characters, so 40 values pass the 12000 checked below.
    for (double& v : wide.mu)
        v = 1e300;
    const std::string text = printed(wide, "");
    EXPECT_NE(text.find("det = 0\n"), std::string::npos);
    const size_t mu = text.find("mu = [ ");
    const size_t end = text.find(" ]\n", mu);
    ASSERT_NE(end, std::string::npos);
    EXPECT_GT(end - mu, 40u * 300u);
}

} // namespace
