/*
 * Checks each available kernel variant, bit for bit, against results built from the components'
 * own density and distance functions. A random mixture supplies components, rows and packed terms;
 * the expected arrays are computed once per shape, then each variant starts from the same initial
 * contents and must end with the same bits. As the accumulators start away from zero and just part
 * of the rows is passed, this also shows that the kernels add to what is there and leave the other
 * rows alone. Equal bits make the order of the additions, row by row, part of what is tested.
 */
#include "algo/vqsr/GaussianMixtureKernels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/vqsr/MultivariateGaussian.h"
#include "base/JavaRandom.h"
#include "base/log10_tables.h"

namespace {

// Compares representations, not values: 0.0 and -0.0 differ here, and a NaN equals another with
// the same bits. The size test comes first so that memcmp cannot read past the shorter vector.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The plain kernels are in the list on any machine; avx2() may give null, and the tests then run
// with one entry.
std::vector<const MixtureKernels*> variants()
{
    std::vector<const MixtureKernels*> v{&MixtureKernels::plain()};
    if (MixtureKernels::avx2())
        v.push_back(MixtureKernels::avx2());
    return v;
}

// K components with random means, inverses and normalisers (the kernels
// only read them), and n rows near the means, some of them exactly on a
// mean or exactly between two.
struct Mixture {
    int K, D;
    std::vector<std::unique_ptr<MultivariateGaussian>> components;
    std::vector<double> x;
    MixtureTerms terms;

    // The order matters: the inverse is computed from the sigma just drawn, the normaliser is set
    // by hand to a value in (-3, 0], and the terms are filled last, from finished components.
    Mixture(int k, int d, size_t n, int64_t seed) : K(k), D(d)
    {
        JavaUtil::Random r(seed);
        for (int c = 0; c < K; ++c) {
            components.push_back(std::make_unique<MultivariateGaussian>(D));
            MultivariateGaussian& g = *components.back();
            g.randomizeMu(r);
            g.randomizeSigma(r);
            g.computeSigmaInverse();
            g.cachedDenomLog10 = -3 * r.nextDouble();
        }
        x.resize(n * D);
        for (size_t i = 0; i < n; ++i) {
            const MultivariateGaussian& a = *components[r.nextInt(K)];
            const MultivariateGaussian& b = *components[r.nextInt(K)];
            for (int j = 0; j < D; ++j) {
                double& v = x[i * D + j];
                // Rows 3, 10, 17 and so on have distance zero to a mean; rows 5, 12, 19 lie
                // halfway between two, which tests ties. When a and b are the same component, the
                // halfway point is its mean again.
                if (i % 7 == 3)
                    v = a.mu[j];
                else if (i % 7 == 5)
                    v = 0.5 * a.mu[j] + 0.5 * b.mu[j];
                else
                    v = a.mu[j] + r.nextGaussian();
            }
        }
        terms.set(components, D, true);
    }
};

struct Shape {
    int K, D;
};
// Whole vectors of components, a tail after them, and none; unrolled and
// run-time dimensions.
const Shape kShapes[] = {{1, 1}, {3, 2}, {4, 6}, {5, 3}, {9, 6}, {2, 8}, {6, 9}, {4, 12}};

// The rows [first, end) of 61: neither bound nor the count a multiple of
// the vector width.
constexpr size_t kRows = 61;
constexpr int64_t kFirst = 3, kEnd = 58;

// Responsibilities and the weighted sums against the components' own
// densities, row by row.
TEST(MixtureKernels, ResponsibilitiesMatchTheComponentDensities)
{
    for (const Shape& s : kShapes) {
        const Mixture set(s.K, s.D, kRows, 11 + s.K * 31 + s.D);
        const size_t K = static_cast<size_t>(s.K), D = static_cast<size_t>(s.D);
        // The -1 entries must survive in rows 0 to 2 and 58 to 60; the 0.5 and 0.25 must still be
        // in the totals, so a kernel that overwrites instead of adding fails.
        std::vector<double> resp(K * kRows, -1.0), weights(K, 0.5), sums(D * K, 0.25);
        for (int64_t i = kFirst; i < kEnd; ++i) {
            const double* row = set.x.data() + i * D;
            std::vector<double> p(K);
            for (size_t k = 0; k < K; ++k)
                p[k] = set.components[k]->log10Density(row);
            // Subtracting the largest exponent makes the largest term 1, so t cannot be zero.
            // Exponents -400 and -401 would both underflow to 0; shifted they give 1 and 0.1,
            // hence shares of 0.909 and 0.091.
            double m = p[0], t = 0;
            for (double v : p)
                m = v > m ? v : m;
            for (double& v : p)
                t += (v = pow10_d(v - m));
            for (size_t k = 0; k < K; ++k) {
                const double w = p[k] / t;
                resp[k * kRows + i] = w;
                weights[k] += w;
                for (size_t j = 0; j < D; ++j)
                    sums[j * K + k] += row[j] * w;
            }
        }
        for (const MixtureKernels* v : variants()) {
            std::vector<double> got(K * kRows, -1.0), gotWeights(K, 0.5), gotSums(D * K, 0.25);
            // One pointer per component, each to the start of its full row array: the kernel
            // indexes it with the absolute row i, not with i - kFirst.
            std::vector<double*> rows(K);
            for (size_t k = 0; k < K; ++k)
                rows[k] = got.data() + k * kRows;
            v->responsibilities(set.terms, set.x.data(), kFirst, kEnd, rows.data(), gotWeights.data(),
                                gotSums.data());
            const std::string what = std::string(v->name) + " K=" + std::to_string(s.K) + " D=" + std::to_string(s.D);
            EXPECT_TRUE(sameBits(got, resp)) << what;
            EXPECT_TRUE(sameBits(gotWeights, weights)) << what;
            EXPECT_TRUE(sameBits(gotSums, sums)) << what;
        }
    }
}

// Nearest means (ties to the lower index) with the cluster sums, and the
// weighted scatter, against plain loops.
TEST(MixtureKernels, NearestAndScatterMatchPlainLoops)
{
    for (const Shape& s : kShapes) {
        const Mixture set(s.K, s.D, kRows, 5 + s.K * 17 + s.D);
        const size_t K = static_cast<size_t>(s.K), D = static_cast<size_t>(s.D);
        JavaUtil::Random r(s.K + 100 * s.D);
        std::vector<int32_t> start(kRows), assignment(kRows), counts(K, 2);
        // Values from -1 to K - 1, where -1 matches no component and so counts as a change.
        for (int32_t& a : start)
            a = r.nextInt(s.K + 1) - 1;
        assignment = start;
        std::vector<double> clusterSums(K * D, 0.125), resp(K * kRows), scatter(D * D * K);
        for (double& v : resp)
            v = r.nextDouble();
        for (double& v : scatter)
            v = r.nextDouble();
        const std::vector<double> scatterStart = scatter;
        bool changed = false;
        for (int64_t i = kFirst; i < kEnd; ++i) {
            const double* row = set.x.data() + i * D;
            double best = DBL_MAX;
            int32_t choice = -1;
            for (size_t k = 0; k < K; ++k) {
                const double d = set.components[k]->distanceSquared(row);
                if (d < best) {
                    best = d;
                    choice = static_cast<int32_t>(k);
                }
            }
            changed |= assignment[i] != choice;
            assignment[i] = choice;
            ++counts[choice];
            for (size_t j = 0; j < D; ++j)
                clusterSums[choice * D + j] += row[j];
            for (size_t k = 0; k < K; ++k) {
                const std::vector<double>& mu = set.components[k]->mu;
                const double w = resp[k * kRows + i];
                // Just the entries with l >= j are added to; the others keep their random start,
                // and the bit comparison covers them too. With D = 2 and K = 3, entry (0, 1) of
                // component 2 is at (0 * 2 + 1) * 3 + 2 = 5.
                for (size_t j = 0; j < D; ++j)
                    for (size_t l = j; l < D; ++l)
                        scatter[(j * D + l) * K + k] += (row[l] - mu[l]) * (w * (row[j] - mu[j]));
            }
        }
        for (const MixtureKernels* v : variants()) {
            const std::string what = std::string(v->name) + " K=" + std::to_string(s.K) + " D=" + std::to_string(s.D);
            std::vector<int32_t> gotAssignment = start, gotCounts(K, 2);
            std::vector<double> gotSums(K * D, 0.125);
            EXPECT_EQ(v->nearest(set.terms, set.x.data(), kFirst, kEnd, gotAssignment.data(), gotCounts.data(),
                                 gotSums.data()),
                      changed)
                << what;
            // Counts and sums are compared before the second call, which adds the same rows to
            // them again.
            EXPECT_EQ(gotAssignment, assignment) << what;
            EXPECT_EQ(gotCounts, counts) << what;
            EXPECT_TRUE(sameBits(gotSums, clusterSums)) << what;
            // The same assignment again changes nothing.
            EXPECT_FALSE(v->nearest(set.terms, set.x.data(), kFirst, kEnd, gotAssignment.data(), gotCounts.data(),
                                    gotSums.data()))
                << what;

            std::vector<double> gotScatter = scatterStart;
            std::vector<const double*> rows(K);
            for (size_t k = 0; k < K; ++k)
                rows[k] = resp.data() + k * kRows;
            v->scatter(set.terms, set.x.data(), rows.data(), kFirst, kEnd, gotScatter.data());
            EXPECT_TRUE(sameBits(gotScatter, scatter)) << what;
        }
    }
}

} // namespace
