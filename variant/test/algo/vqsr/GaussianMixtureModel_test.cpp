/*
 * Fits Gaussian mixtures to synthetic data and checks the fit, the scores and the choice of
 * culprits against plain loops, formulas and tabulated numbers. Data take one path through most
 * tests: a DataSet owns them, its pointer list goes to fit, and evaluate then writes scores into
 * them, either a model's own or, with true, the contrast with the score already there. Many tests
 * run a replica generator from the same seed or state, so the number and order of the model's
 * draws must match, not just the results. Marginals are computed directly only after an evaluate
 * has prepared the terms.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/JavaRandom.h"
#include "base/coop.h"
#include "base/log10_tables.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// store owns the data and all holds raw pointers into it, so point() must run again after store is
// resized or filled; a reallocation leaves the old pointers dangling.
struct DataSet {
    std::vector<Datum> store;
    std::vector<Datum*> all;

    DataSet() = default;
    // A memberwise copy would leave all pointing into the source. Declaring this constructor also
    // suppresses the implicit move, so returning a DataSet by value either builds it in place or
    // comes through here.
    DataSet(const DataSet& o) : store(o.store) { point(); }
    void point()
    {
        all.clear();
        for (Datum& d : store)
            all.push_back(&d);
    }
};

// n data of D annotations from clusters Gaussian blobs (centres spread over
// [-2, 2], spread 0.3 to 0.6), a share of them missing one annotation
// (its value replaced as the recalibration does, by 0.1 x normal).
DataSet makeData(int64_t seed, size_t n, int D, int clusters, double missingShare)
{
    // One generator feeds everything in a fixed order: all centres, all spreads, then datum by
    // datum. A draw added or moved changes every later value, and with it the data that the tests'
    // expectations were chosen for.
    JavaUtil::Random r(seed);
    std::vector<double> centre(static_cast<size_t>(clusters) * D), spread(static_cast<size_t>(clusters));
    for (double& c : centre)
        c = 4 * r.nextDouble() - 2;
    for (double& s : spread)
        s = 0.3 + 0.3 * r.nextDouble();
    DataSet set;
    set.store.resize(n);
    for (Datum& d : set.store) {
        const int c = r.nextInt(clusters);
        d.values.resize(static_cast<size_t>(D));
        d.missing.assign(static_cast<size_t>(D), false);
        for (int j = 0; j < D; ++j)
            d.values[j] = centre[static_cast<size_t>(c) * D + j] + spread[c] * r.nextGaussian();
        // The draw is made for each datum whatever the share. With a share of 0 the test cannot
        // pass, since nextDouble is at least 0 and the comparison is strict.
        if (r.nextDouble() < missingShare) {
            const int j = r.nextInt(D);
            d.missing[j] = true;
            d.values[j] = 0.1 * r.nextGaussian();
        }
        d.prior = 2.0 + r.nextDouble();
    }
    set.point();
    return set;
}

ModelParams smallParams()
{
    ModelParams p;
    // With 2500 data this gives 25 chunks of 97 and a last one of 75; with 600 data, six full
    // chunks and one of 18.
    p.partsize = 97; // many uneven chunks
    p.kmeans_iter = 10;
    p.max_iter = 30;
    return p;
}

// Bit pattern of every fitted number, in one list.
std::vector<double> parameters(const GaussianMixtureModel& m)
{
    // The list starts with the weights and goes on component by component, so two models compare
    // equal only if their components also stand in the same order.
    std::vector<double> out(m.mixtureWeightLog10);
    for (const auto& c : m.components) {
        out.insert(out.end(), c->mu.begin(), c->mu.end());
        out.insert(out.end(), c->sigma.begin(), c->sigma.end());
        out.insert(out.end(), {c->probSum, c->hp_a, c->hp_b, c->hp_lambda});
    }
    return out;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Pool {
    explicit Pool(int threads)
    {
        for (int i = 0; i < threads; ++i)
            pool.addThread();
    }
    // Runs before the member is destroyed, so the workers are shut down while the pool object
    // still exists. A Pool must outlive any use of it through a model's pool pointer.
    ~Pool() { pool.shutdown(); }
    thread_coop pool;
};

// What a run of the recalibration does with the two models.
struct Outcome {
    std::vector<double> positive, negative, lods;
    std::vector<int32_t> culprits, clusters;
    bool valid;
};

// Both models draw from the same generator, so the negative model's start depends on how many
// draws the positive model made. The steps therefore cannot be reordered without changing the
// outcome.
Outcome recalibrate(thread_coop* pool, const ModelParams& params)
{
    DataSet data = makeData(3, 2500, 4, 3, 0.05);
    JavaUtil::Random random(42);
    GaussianMixtureModel pos(4, 4, &params, &random);
    pos.pool = pool;
    pos.fit(data.all);
    pos.evaluate(data.all, false);
    std::vector<Datum*> bad;
    // At this point lod is still the score under the positive model. The second evaluate replaces
    // it by the contrast, so the worst data have to be gathered first.
    for (Datum* d : data.all)
        if (d->lod < -3.0)
            bad.push_back(d);
    GaussianMixtureModel neg(2, 4, &params, &random);
    neg.pool = pool;
    neg.fit(bad);
    neg.evaluate(data.all, true);
    findCulprits(data.all, pos, neg);
    Outcome o{parameters(pos), parameters(neg), {}, {}, {}, pos.valid && neg.valid};
    for (const Datum& d : data.store) {
        o.lods.push_back(d.lod);
        o.culprits.push_back(d.culprit);
        o.clusters.push_back(d.cluster);
    }
    // Guards the test itself: with few or no data below the threshold, the negative model would
    // have next to nothing to fit and the comparison would say little.
    EXPECT_GT(bad.size(), 20u);
    return o;
}

TEST(GaussianMixtureModel, SameResultAtAnyThreadCount)
{
    const ModelParams params = smallParams();
    const Outcome inline_ = recalibrate(nullptr, params);
    ASSERT_TRUE(inline_.valid);
    for (int threads : {1, 8}) {
        Pool p(threads);
        // Floating-point sums depend on the order of addition. Equal bits at 1 and 8 threads
        // therefore require that the chunks' partial results are joined in one fixed order,
        // whichever thread finishes first.
        const Outcome o = recalibrate(&p.pool, params);
        EXPECT_TRUE(sameBits(o.positive, inline_.positive)) << threads;
        EXPECT_TRUE(sameBits(o.negative, inline_.negative)) << threads;
        EXPECT_TRUE(sameBits(o.lods, inline_.lods)) << threads;
        EXPECT_EQ(o.culprits, inline_.culprits) << threads;
        EXPECT_EQ(o.clusters, inline_.clusters) << threads;
    }
    // The chunking is part of the result: another partsize, another model.
    ModelParams other = params;
    other.partsize = 1000;
    const Outcome o = recalibrate(nullptr, other);
    EXPECT_FALSE(sameBits(o.positive, inline_.positive));
}

// Well separated blobs: the fit finds them, and the mixture's likelihood of
// fresh data is close to that of the generating density.
TEST(GaussianMixtureModel, RecoversSeparatedClusters)
{
    JavaUtil::Random gen(9);
    const double centre[2][2] = {{-2.0, 1.0}, {1.5, -1.0}}, sd[2] = {0.4, 0.7}, share0 = 0.3;
    // Captures the generator by reference, so the second call continues the stream and the test
    // data differ from the training data. The braced list evaluates its two draws from left to
    // right, which fixes which one becomes x.
    const auto draw = [&](size_t n) {
        DataSet s;
        s.store.resize(n);
        for (Datum& d : s.store) {
            const int c = gen.nextDouble() < share0 ? 0 : 1;
            d.values = {centre[c][0] + sd[c] * gen.nextGaussian(), centre[c][1] + sd[c] * gen.nextGaussian()};
            d.missing.assign(2, false);
        }
        s.point();
        return s;
    };
    DataSet train = draw(4000), test = draw(2000);
    ModelParams params;
    params.partsize = 1000;
    for (int K : {2, 4}) {
        JavaUtil::Random random(1);
        GaussianMixtureModel m(K, 2, &params, &random);
        m.fit(train.all);
        m.evaluate(test.all, false);
        double ours = 0, truth = 0;
        for (const Datum& d : test.store) {
            ours += d.lod;
            double p = 0;
            for (int c = 0; c < 2; ++c) {
                const double z0 = (d.values[0] - centre[c][0]) / sd[c], z1 = (d.values[1] - centre[c][1]) / sd[c];
                // Each blob has the same sd in both dimensions, so the two 1-D normalisers
                // multiply to 1 / (2 * pi * sd^2). The share weights the blob's density before the
                // logarithm is taken of the sum.
                p += (c == 0 ? share0 : 1 - share0) * std::exp(-0.5 * (z0 * z0 + z1 * z1)) /
                     (2 * M_PI * sd[c] * sd[c]);
            }
            truth += std::log10(p);
        }
        // Both sums are over the same 2000 data, so this compares mean log10 likelihoods per
        // datum. It holds for four components too, where two of them are more than the data need.
        EXPECT_NEAR(ours / 2000, truth / 2000, 0.01) << K;
        // With four components a blob may be shared among several, so there is no single component
        // to compare with it.
        if (K != 2)
            continue;
        // One component on each blob, with its share.
        for (int c = 0; c < 2; ++c) {
            // Which component settles on which blob depends on the random start. Component 0 is
            // taken if its mean lies within 0.1 of this centre, otherwise component 1; the checks
            // below then fail if neither fits.
            const auto& g = *m.components[std::hypot(m.components[0]->mu[0] - centre[c][0],
                                                     m.components[0]->mu[1] - centre[c][1]) < 0.1
                                              ? 0
                                              : 1];
            EXPECT_NEAR(g.mu[0], centre[c][0], 0.05) << c;
            EXPECT_NEAR(g.mu[1], centre[c][1], 0.05) << c;
            // sigma holds variances, so the expected values are 0.4^2 = 0.16 and 0.7^2 = 0.49.
            EXPECT_NEAR(g.sigma[0], sd[c] * sd[c], 0.05) << c;
            EXPECT_NEAR(g.probSum / 4000, c == 0 ? share0 : 1 - share0, 0.03) << c;
        }
    }
}

// Counts the "iter " marks in the debug log: a log with "iter 0:" and "iter 1:" gives 2. Searching
// on from at + 1 keeps the same mark from being found again. The count is right as long as no
// other log text contains the mark.
int iterationsRun(const std::string& log)
{
    int n = 0;
    for (size_t at = log.find("iter "); at != std::string::npos; at = log.find("iter ", at + 1))
        ++n;
    return n;
}

TEST(GaussianMixtureModel, StoppingRule)
{
    DataSet data = makeData(4, 300, 2, 2, 0);
    // Iterations are numbered from 0, so min_iter 4 with a zero delta ends after number 3, the
    // fourth. With a tolerance of 0 or -1 the three-component fits run to max_iter.
    struct Case {
        int K, minIter, maxIter;
        double probTol;
        int iterations;
    } cases[] = {
        {1, 4, 150, 0.002, 4}, // delta 0 from the first iteration: stops at min_iter - 1
        {1, 1, 150, 0.002, 1},
        {1, 0, 150, 0.002, 1},
        {3, 2, 7, 0.0, 7},     // no early stop
        {3, 2, 5, -1.0, 5},
        {1, 2, 1, 0.002, 1},   // max_iter bounds min_iter
    };
    for (const Case& c : cases) {
        ModelParams params;
        params.debug = 1;
        params.min_iter = c.minIter;
        params.max_iter = c.maxIter;
        params.prob_tol = c.probTol;
        params.kmeans_iter = 2;
        JavaUtil::Random random(7);
        GaussianMixtureModel m(c.K, 2, &params, &random);
        // The log goes to stderr and is written just because debug is set above. The capture has
        // to enclose the fit and end before the expectations, which read the text.
        CaptureStderr();
        m.fit(data.all);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(iterationsRun(log), c.iterations) << c.K << " " << c.minIter << " " << c.maxIter;
        if (c.K == 1) {
            EXPECT_THAT(log, testing::HasSubstr("iter 0: mixture weight delta 0.00000\n"));
            // A single component holds the whole weight, and log10 of 1 is 0; this is also why its
            // weight delta is zero from the start.
            EXPECT_EQ(m.mixtureWeightLog10[0], 0.0);
        }
        EXPECT_THAT(log, testing::StartsWith("Model after random init\nGaussianMixtureModel: \nGaussians["));
        EXPECT_THAT(log, testing::HasSubstr("Model after EM\nGaussianMixtureModel: \n"));
    }
}

// The random start and one or two EM iterations on 20 rows, against numbers
// from gmm_reference.py, which writes the textbook variational updates in
// numpy: the draw order of the start, k-means, the Gaussian-Wishart and
// Dirichlet posteriors, and the final maximum-likelihood step.
TEST(GaussianMixtureModel, MatchesTextbookUpdates)
{
    const double rows[20][2] = {
        {-1.20, 0.35}, {-0.95, 0.10}, {-1.40, 0.60}, {-1.05, 0.45}, {-1.30, 0.05},
        {-0.80, 0.30}, {-1.15, 0.80}, {0.90, -1.10}, {1.25, -0.70}, {1.05, -1.35},
        {0.70, -0.95}, {1.40, -1.20}, {1.10, -0.60}, {0.85, -1.45}, {0.10, 1.60},
        {0.35, 1.95}, {-0.15, 1.40}, {0.25, 1.25}, {0.05, 2.10}, {3.00, 3.00},
    };
    struct Case {
        // In the first case the groups have 7, 7 and 6 rows. The weights are close to log10(7 /
        // 20) = -0.4559 and log10(6 / 20) = -0.5229, and the hyper triples close to the count plus
        // 20, 1 and 0.001: 27, 8, 7.001 and 26, 7, 6.001. After the second iteration rows are
        // shared: component 0 holds 6.685 of them, giving log10(6.685 / 20) = -0.4759.
        int iterations;
        std::vector<int32_t> clusters;
        std::vector<double> weights, mu, sigma, hyper; // hyper: (hp_a, hp_b, hp_lambda) per component
    } cases[] = {
        {1, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
         {-0.45593195566619549, -0.45593195546075493, -0.52287874548158531},
         {-1.1214285714407617, 0.37857142857440856, 1.035714285372388, -1.0499999989991462, 0.60000000011574917,
          1.8833333335846822},
         {0.03632653060970429, -0.011530612244377422, -0.011530612244377425, 0.060612244900023815,
          0.049795918614333023, 0.013214284922100483, 0.013214284922100483, 0.087142859407133136,
          1.1766666672364423, 0.54500000023812956, 0.54500000023812956, 0.33555555561843226},
         {26.999999999834515, 7.9999999998345146, 7.0009999998345149, 27.000000003145828, 8.0000000031458267,
          7.001000003145827, 25.999999997319659, 6.9999999973196578, 6.0009999973196582}},
        {2, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
         {-0.4759145376137971, -0.45593195564972261, -0.5006715107107087},
         {-1.1192480512128278, 0.36392227304528518, 1.0357142857142716, -1.0499999999999914, 0.51188058604191811,
          1.8238313954932606},
         {0.037738867240360317, -0.011892531576613585, -0.011892531576613581, 0.055505960216911746,
          0.049795918367371926, 0.013214285714267065, 0.013214285714267067, 0.087142857142869679,
          1.2662220167978491, 0.61833333773365451, 0.61833333773365451, 0.38968780808855913},
         {26.685216217563674, 7.6852162175636751, 6.6862162175636755, 27.00000000010003, 8.0000000001000284,
          7.0010000001000288, 26.314783782636297, 7.3147837826362974, 6.3157837826362977}},
    };
    // Works as an absolute bound near zero and a relative one for large values: about 1e-9 for a
    // covariance of 0.01, 2.8e-8 for a hyperparameter of 27.
    const auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-9 * (1 + std::fabs(want)); };
    for (const Case& c : cases) {
        DataSet data;
        data.store.resize(20);
        for (size_t i = 0; i < 20; ++i) {
            data.store[i].values = {rows[i][0], rows[i][1]};
            data.store[i].missing.assign(2, false);
        }
        data.point();
        ModelParams params;
        params.kmeans_iter = 3;
        params.max_iter = c.iterations;
        // Keeps the stopping rule from ending the second case after one iteration; in the first
        // case max_iter cuts it to 1.
        params.min_iter = 2;
        JavaUtil::Random random(5);
        GaussianMixtureModel m(3, 2, &params, &random);
        m.fit(data.all);
        std::vector<int32_t> clusters;
        std::vector<double> mu, sigma, hyper;
        for (const Datum& d : data.store)
            clusters.push_back(d.cluster);
        for (const auto& g : m.components) {
            mu.insert(mu.end(), g->mu.begin(), g->mu.end());
            sigma.insert(sigma.end(), g->sigma.begin(), g->sigma.end());
            hyper.insert(hyper.end(), {g->hp_a, g->hp_b, g->hp_lambda});
        }
        EXPECT_EQ(clusters, c.clusters) << c.iterations;
        const std::pair<const std::vector<double>*, const std::vector<double>*> checks[] = {
            {&m.mixtureWeightLog10, &c.weights}, {&mu, &c.mu}, {&sigma, &c.sigma}, {&hyper, &c.hyper}};
        for (const auto& [got, want] : checks) {
            // Fatal, because the loop below indexes both vectors by the length of the first.
            ASSERT_EQ(got->size(), want->size());
            for (size_t i = 0; i < got->size(); ++i)
                EXPECT_PRED2(near, (*got)[i], (*want)[i]) << c.iterations << " element " << i;
        }
    }
}

// With max_iter 0 the fit must throw and not return with the bare random start as if it were a
// model.
TEST(GaussianMixtureModel, RefusesNoIterations)
{
    DataSet data = makeData(4, 10, 2, 1, 0);
    ModelParams params;
    params.max_iter = 0;
    JavaUtil::Random random(7);
    GaussianMixtureModel m(2, 2, &params, &random);
    EXPECT_THROW(m.fit(data.all), InvalidArgument);
}

// The mean lines of the debug dump after the random start, by component.
std::vector<std::string> startMeans(const std::string& log, int K)
{
    std::vector<std::string> means(static_cast<size_t>(K));
    // The dump after EM has the same headings, so the text is cut where the first iteration is
    // logged; what is left holds the start values.
    const std::string head = log.substr(0, log.find("iter 0:"));
    for (int k = 0; k < K; ++k) {
        // Looks each component up by its number, because the dump does not list them in index
        // order.
        const size_t at = head.find("Gaussians[" + std::to_string(k) + "]:");
        const size_t mu = head.find("    mu = [ ", at);
        // The opening text "    mu = [ " is 11 characters long, so the cut begins at the first
        // number and ends before " ]".
        means[k] = head.substr(mu + 11, head.find(" ]", mu) - mu - 11);
    }
    return means;
}

// Prints a mean the way the dump does, so the two can be compared as strings: {0.5, -1.25} becomes
// 0.500000, a tab, -1.250000. The match is therefore to six decimals.
std::string meanLine(const std::vector<double>& mu)
{
    std::string s;
    char buf[64];
    for (double v : mu) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%5.6f" : "\t%5.6f", v);
        s += buf;
    }
    return s;
}

// All data on the start mean of component 1: components 0 and 2 win nothing
// and draw new means, 0 before 2, after the first round of draws. With equal
// weights the dump lists the higher index first.
TEST(GaussianMixtureModel, EmptyClusterRestartsInOrder)
{
    // Repeats the model's draws in order: three means of two values each, every value 8u - 4 and
    // so in [-4, 4), then two more means for the components that stay empty.
    const int64_t seed = 123;
    JavaUtil::Random replica(seed);
    std::vector<std::vector<double>> start(3, std::vector<double>(2));
    for (auto& mu : start)
        for (double& v : mu)
            v = 8 * replica.nextDouble() - 4;
    std::vector<std::vector<double>> restart(2, std::vector<double>(2));
    for (auto& mu : restart)
        for (double& v : mu)
            v = 8 * replica.nextDouble() - 4;

    DataSet data;
    data.store.resize(4);
    for (Datum& d : data.store) {
        d.values = start[1];
        d.missing.assign(2, false);
    }
    data.point();
    ModelParams params;
    // With a single pass the restarted means are not moved again, so they reach the dump as they
    // were drawn.
    params.kmeans_iter = 1;
    params.max_iter = 1;
    params.debug = 1;
    JavaUtil::Random random(seed);
    GaussianMixtureModel m(3, 2, &params, &random);
    CaptureStderr();
    m.fit(data.all);
    const std::string log = GetCapturedStderr();
    const std::vector<std::string> means = startMeans(log, 3);
    EXPECT_EQ(means[0], meanLine(restart[0]));
    // The mean of four equal rows is that row, so component 1 still prints its start value.
    EXPECT_EQ(means[1], meanLine(start[1]));
    EXPECT_EQ(means[2], meanLine(restart[1]));
    EXPECT_LT(log.find("Gaussians[2]"), log.find("Gaussians[1]"));
    EXPECT_LT(log.find("Gaussians[1]"), log.find("Gaussians[0]"));
    for (const Datum& d : data.store)
        EXPECT_EQ(d.cluster, 1);
}

// A datum exactly between the two start means goes to component 0.
TEST(GaussianMixtureModel, EqualDistanceGoesToLowerIndex)
{
    // The means come from the generator and cannot be set, so the test looks for a seed whose two
    // means have a midpoint that is exact in floating point. The bound makes it fail instead of
    // looping for ever.
    for (int64_t seed = 1;; ++seed) {
        ASSERT_LT(seed, 1000) << "no seed gives an exact midpoint";
        JavaUtil::Random replica(seed);
        const double a = 8 * replica.nextDouble() - 4, b = 8 * replica.nextDouble() - 4;
        const double x = (a + b) / 2;
        // (a + b) / 2 can be rounded, which would make one mean truly nearer; such seeds prove
        // nothing about ties. Equal means are skipped as well.
        if (a == b || (a - x) * (a - x) != (b - x) * (b - x))
            continue;
        DataSet data;
        data.store.resize(1);
        data.store[0].values = {x};
        data.store[0].missing = {false};
        data.point();
        ModelParams params;
        params.kmeans_iter = 1;
        params.max_iter = 1;
        JavaUtil::Random random(seed);
        GaussianMixtureModel m(2, 1, &params, &random);
        m.fit(data.all);
        EXPECT_EQ(data.store[0].cluster, 0);
        return;
    }
}

// k-means to the end of its passes in plain loops (one chunk), then the
// covariance draws of the random start: the fit leaves the same clusters and
// the generator in the same state, however early its k-means stops.
TEST(GaussianMixtureModel, KmeansMatchesEveryPassRun)
{
    struct Case {
        int64_t seed;
        size_t n;
        int D, clusters, K, passes;
        bool sameRows;
    } cases[] = {
        {1, 500, 2, 3, 3, 100, false}, // settles long before the last pass
        {2, 300, 3, 2, 4, 40, false},
        {3, 400, 4, 5, 5, 7, false},   // still moving at the last pass
        {4, 6, 2, 1, 3, 30, true},     // two clusters empty on every pass: new draws each time
    };
    for (const Case& c : cases) {
        DataSet data = makeData(c.seed, c.n, c.D, c.clusters, 0);
        if (c.sameRows)
            for (Datum& d : data.store)
                d.values = data.store[0].values;
        // Starts from the same seed as the model's generator below and must follow it draw for
        // draw: all means, then restarts as they occur, then all covariances.
        JavaUtil::Random replica(c.seed + 50);
        std::vector<std::unique_ptr<MultivariateGaussian>> g;
        for (int k = 0; k < c.K; ++k) {
            g.push_back(std::make_unique<MultivariateGaussian>(c.D));
            g.back()->randomizeMu(replica);
        }
        std::vector<int32_t> assignment(c.n, -1);
        for (int p = 0; p < c.passes; ++p) {
            for (size_t i = 0; i < c.n; ++i) {
                double best = DBL_MAX;
                for (int k = 0; k < c.K; ++k) {
                    const double s = g[k]->distanceSquared(data.store[i].values.data());
                    if (s < best) {
                        best = s;
                        assignment[i] = k;
                    }
                }
            }
            // Runs after all rows have been assigned, so no row sees a half-updated set of means.
            // Components go in index order, which fixes the order in which empty ones draw; the
            // sums run in row order, so their rounding can match a single chunk.
            for (int k = 0; k < c.K; ++k) {
                std::vector<double> sum(static_cast<size_t>(c.D), 0.0);
                int64_t count = 0;
                for (size_t i = 0; i < c.n; ++i) {
                    if (assignment[i] != k)
                        continue;
                    ++count;
                    for (int j = 0; j < c.D; ++j)
                        sum[j] += data.store[i].values[j];
                }
                if (count == 0) {
                    g[k]->randomizeMu(replica);
                    continue;
                }
                for (int j = 0; j < c.D; ++j)
                    g[k]->mu[j] = sum[j] / static_cast<double>(count);
            }
        }
        // The covariance draws come after the last pass; made any earlier, they would shift the
        // values that restarts get.
        for (auto& k : g)
            k->randomizeSigma(replica);

        ModelParams params;
        params.kmeans_iter = c.passes;
        params.max_iter = 1;
        JavaUtil::Random random(c.seed + 50);
        GaussianMixtureModel m(c.K, c.D, &params, &random);
        m.fit(data.all);
        std::vector<int32_t> clusters;
        for (const Datum& d : data.store)
            clusters.push_back(d.cluster);
        EXPECT_EQ(clusters, assignment) << c.seed;
        // Equal next values mean that both generators made the same draws. A fit may stop k-means
        // early only if the passes it skips would draw nothing: in the last case two empty
        // clusters of two annotations take 4 draws a pass, 120 over the 30 passes.
        EXPECT_EQ(random.nextLong(), replica.nextLong()) << c.seed;
    }
}

// Every kernel variant fits the same model and clusters, bit for bit (five
// components: a vector's worth and one more).
TEST(GaussianMixtureModel, KernelVariantsFitTheSameModel)
{
    std::vector<std::vector<double>> fitted;
    std::vector<std::vector<int32_t>> clusters;
    // A variant that is not available is null and is skipped. If just the plain one is left, the
    // comparison loop below starts past the end and checks nothing.
    for (const MixtureKernels* v : {&MixtureKernels::plain(), MixtureKernels::avx2()}) {
        if (!v)
            continue;
        DataSet data = makeData(6, 1001, 3, 4, 0);
        const ModelParams params = smallParams();
        JavaUtil::Random random(3);
        GaussianMixtureModel m(5, 3, &params, &random);
        // Has to be set before fit for the variant to take part. Data and generator are made
        // afresh each round, because fit writes clusters into the data and advances the generator.
        m.kernels = v;
        m.fit(data.all);
        fitted.push_back(parameters(m));
        clusters.emplace_back();
        for (const Datum& d : data.store)
            clusters.back().push_back(d.cluster);
    }
    for (size_t i = 1; i < fitted.size(); ++i) {
        EXPECT_TRUE(sameBits(fitted[i], fitted[0]));
        EXPECT_EQ(clusters[i], clusters[0]);
    }
}

// A fitted mixture and its generator state, to score copies of data.
struct Fitted {
    // Members are built in this order and destroyed in reverse. The model is given the addresses
    // of params and random, so these come first and outlive it.
    ModelParams params = smallParams();
    JavaUtil::Random random{77};
    std::unique_ptr<GaussianMixtureModel> model;
    DataSet data = makeData(8, 600, 3, 2, 0.2);

    explicit Fitted(int consistent, int mode = 0)
    {
        // Set before the model is constructed and fitted, so that it sees these values from the
        // start.
        params.consistent = consistent;
        params.iter_for_marginal_mode = mode;
        model = std::make_unique<GaussianMixtureModel>(3, 3, &params, &random);
        model->fit(data.all);
    }
};

// consistent: the model's own generator through the data in order, as a
// plain loop would use it; otherwise one draw seeds a generator per chunk.
TEST(GaussianMixtureModel, EvaluationGenerators)
{
    for (int consistent : {1, 0}) {
        Fitted f(consistent);
        // Copied before scoring, because evaluate changes both lod and the values of missing
        // annotations; the copy starts from the same numbers.
        DataSet copy(f.data);
        Pool p(4);
        f.model->pool = &p.pool;
        // Taken after the fit and before evaluate, so the replica holds the state that scoring
        // starts from.
        JavaUtil::Random replica = f.random;
        f.model->evaluate(f.data.all, false);
        if (consistent) {
            // The expected scores use one generator through all data in order. The model has a
            // pool of four threads here, so this also requires that the pool does not disturb that
            // order.
            for (Datum* d : copy.all)
                d->lod = f.model->datumLog10Likelihood(*d, &replica);
        } else {
            const int32_t seed = static_cast<int32_t>(replica.nextLong());
            for (size_t i = 0; i < copy.all.size(); ++i) {
                // Row 97 starts chunk 1, row 194 chunk 2. A fresh generator from the seed and the
                // chunk number makes a datum's draws independent of which thread takes the chunk
                // and when.
                if (i % 97 == 0)
                    replica = JavaUtil::Random(JavaUtil::chunkSeed(seed, static_cast<int64_t>(i / 97)));
                copy.all[i]->lod = f.model->datumLog10Likelihood(*copy.all[i], &replica);
            }
        }
        for (size_t i = 0; i < copy.store.size(); ++i) {
            EXPECT_EQ(f.data.store[i].lod, copy.store[i].lod) << consistent << " " << i;
            // The last draw for a missing annotation stays in values, so these must agree as well
            // as the scores.
            EXPECT_EQ(f.data.store[i].values, copy.store[i].values) << consistent << " " << i;
        }
        if (consistent) {
            EXPECT_EQ(f.random.next(32), replica.next(32));
        }
    }
}

// Missing annotations are integrated out by T standard-normal draws each,
// one annotation at a time (mode 0) or all together (mode 1).
TEST(GaussianMixtureModel, MarginalDraws)
{
    // T is the number of draws per missing annotation. With two of them missing, both modes
    // average 2T densities, but mode 0 uses 2T normal draws and mode 1 uses 4T.
    for (int mode : {0, 1}) {
        Fitted f(1, mode);
        f.model->evaluate({}, false); // prepares the evaluation terms
        Datum d;
        d.values = {0.5, 0, 0};
        d.missing = {false, true, true};
        JavaUtil::Random gen(5), replica(5);
        const double got = f.model->marginalLog10Likelihood(d, &gen);
        const int T = f.params.iter_for_marginal;
        Datum probe;
        probe.values = {0.5, 0, 0};
        std::vector<double>& x = probe.values;
        double total = 0;
        // Adds the density of the whole mixture at probe, out of log space. x is a reference to
        // the probe's values, so changing x moves the point that is scored.
        const auto addDensity = [&] {
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += pow10_d(f.model->mixtureWeightLog10[k] + f.model->components[k]->log10Density(probe));
            total += s;
        };
        if (mode == 0) {
            // Annotation 2 keeps its value while 1 is drawn, then 1 keeps its last draw.
            for (int j : {1, 2})
                for (int t = 0; t < T; ++t) {
                    x[j] = replica.nextGaussian();
                    addDensity();
                }
        } else {
            for (int t = 0; t < 2 * T; ++t) {
                x[1] = replica.nextGaussian();
                x[2] = replica.nextGaussian();
                addDensity();
            }
        }
        EXPECT_NEAR(got, std::log10(total / (2 * T)), 1e-12) << mode;
        EXPECT_EQ(d.values, x) << mode; // the last draws stay
        // Shows that no draw too many or too few was made, which the tolerance on the result could
        // hide.
        EXPECT_EQ(gen.next(32), replica.next(32)) << mode;
    }
}

TEST(GaussianMixtureModel, FailedScoreClearsValid)
{
    // A NaN value: the scoring stops there; later data keep their lod.
    {
        // The consistent setting scores the data in order, so it is certain that those after the
        // failing one have not been reached.
        Fitted f(1);
        // 99 marks a lod that has not been written, so the checks below can tell scored data from
        // skipped ones.
        for (Datum& d : f.data.store)
            d.lod = 99;
        f.data.store[5].values[0] = NAN;
        f.model->evaluate(f.data.all, false);
        EXPECT_FALSE(f.model->valid);
        EXPECT_NE(f.data.store[4].lod, 99);
        EXPECT_EQ(f.data.store[5].lod, 99);
        EXPECT_EQ(f.data.store[6].lod, 99);
        // A model that is not valid scores nothing more.
        f.data.store[5].values[0] = 0;
        f.data.store[0].lod = 99;
        // The bad value has been repaired, so the untouched lod can come just from the cleared
        // valid flag, which evaluate does not reset.
        f.model->evaluate(f.data.all, false);
        EXPECT_EQ(f.data.store[0].lod, 99);
    }
    // No draws for a missing annotation: 0/0.
    {
        Fitted f(0);
        // Changed after the fit and on the model's own settings. The sum over no draws is 0 and so
        // is its divisor; the resulting NaN must clear valid.
        f.model->settings.iter_for_marginal = 0;
        Datum d;
        d.values = {0, 0, 0};
        d.missing = {false, true, false};
        f.model->evaluate({&d}, false);
        EXPECT_FALSE(f.model->valid);
    }
}

// An infinite positive score becomes (1 + u) x min_accept_lod, u the chunk
// generator's next draw; finite ones become lod + prior - log10 likelihood.
TEST(GaussianMixtureModel, ContrastiveScores)
{
    Fitted f(0);
    DataSet s;
    s.store.resize(3);
    for (Datum& d : s.store) {
        d.values = {0.1, 0.2, 0.3};
        d.missing.assign(3, false);
        d.prior = 3;
    }
    s.store[0].lod = -INFINITY;
    s.store[1].lod = INFINITY;
    s.store[2].lod = -1.5;
    s.point();
    // Three data fit in one chunk, so one draw from the model's generator gives the seed and chunk
    // 0 supplies both replacement scores.
    JavaUtil::Random replica = f.random;
    f.model->evaluate(s.all, true);
    const int32_t seed = static_cast<int32_t>(replica.nextLong());
    JavaUtil::Random chunk(JavaUtil::chunkSeed(seed, 0));
    // Infinite scores of either sign take one draw each, in the order of the data; the finite one
    // takes none.
    const double u0 = chunk.nextDouble(), u1 = chunk.nextDouble();
    // With u = 0.25 the result would be 1.25 * -2000 = -2500. As u is in [0, 1), the replacement
    // lies above -4000 and at most at -2000, the bounds checked below.
    EXPECT_EQ(s.store[0].lod, (u0 + 1.0) * -2000.0);
    EXPECT_EQ(s.store[1].lod, (u1 + 1.0) * -2000.0);
    for (int i : {0, 1}) {
        EXPECT_LE(s.store[i].lod, -2000.0);
        EXPECT_GT(s.store[i].lod, -4000.0);
    }
    Datum plain = s.store[2];
    JavaUtil::Random unused(0);
    // With a log10 likelihood of -2, say, the score would be -1.5 + (3 + 2) = 3.5. The brackets
    // repeat the order of the arithmetic, which the exact comparison needs. Nothing is missing in
    // this datum, so the generator passed in has no draws to supply.
    EXPECT_EQ(s.store[2].lod, -1.5 + (3 - f.model->datumLog10Likelihood(plain, &unused)));
}

// The evaluation terms are prepared once: later changes to a component do
// not reach a second evaluation.
TEST(GaussianMixtureModel, PreparesOnce)
{
    Fitted f(1);
    EXPECT_FALSE(f.model->ready);
    f.model->evaluate(f.data.all, false);
    EXPECT_TRUE(f.model->ready);
    size_t i = 0;
    // Finds a datum with nothing missing. One with a missing annotation would be scored with new
    // draws the second time and could differ for that reason alone.
    while (f.data.store[i].missing != std::vector<bool>(3, false))
        ++i;
    const double first = f.data.store[i].lod;
    // Four times the variance would clearly change the score if the terms were computed again from
    // the components.
    for (auto& c : f.model->components)
        for (double& v : c->sigma)
            v *= 4;
    f.model->evaluate({f.data.all[i]}, false);
    EXPECT_EQ(f.data.store[i].lod, first);
}

// Hand-set one-component models: the culprit is the annotation with the
// smallest positive-minus-negative 1-D log10 likelihood.
TEST(GaussianMixtureModel, Culprits)
{
    ModelParams params;
    // Splits the five data into three chunks, so the run with threads has more than one piece of
    // work.
    params.partsize = 2;
    JavaUtil::Random random(1);
    GaussianMixtureModel pos(1, 3, &params, &random), neg(1, 3, &params, &random);
    pos.components[0]->mu = {0, 0, 0};
    pos.components[0]->sigma = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    neg.components[0]->mu = {1, 1, 1};
    neg.components[0]->sigma = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // With unit variances and means 0 and 1, the difference for a value x is (0.5 - x) / ln 10, so
    // the largest value is the culprit. For 0.0, 0.9 and 0.2 the numerators are 0.5, -0.4 and 0.3,
    // which gives annotation 1; with that one missing, 0.3 is the smallest left and gives 2. A tie
    // goes to the lower index, and with all missing the result is -1.
    struct Case {
        std::vector<double> x;
        std::vector<bool> missing;
        int32_t culprit;
    } cases[] = {
        {{0.5, 0.5, 0.5}, {false, false, false}, 0}, // a three-way tie
        {{0.0, 0.9, 0.2}, {false, false, false}, 1}, // nearest the negative mean
        {{0.0, 0.9, 0.2}, {false, true, false}, 2},
        {{0.0, 0.9, 0.2}, {true, true, true}, -1},
        {{0.0, 0.0, 2.0}, {false, false, false}, 2},
    };
    DataSet s;
    for (const Case& c : cases) {
        Datum d;
        d.values = c.x;
        d.missing = c.missing;
        s.store.push_back(d);
    }
    s.point();
    for (int threads : {0, 3}) {
        std::unique_ptr<Pool> p;
        if (threads) {
            p = std::make_unique<Pool>(threads);
            pos.pool = &p->pool;
        }
        // Neither an index nor -1, so a datum that findCulprits passes over shows up, and results
        // of the first round cannot stand in for those of the second.
        for (Datum& d : s.store)
            d.culprit = 77;
        findCulprits(s.all, pos, neg);
        for (size_t i = 0; i < s.store.size(); ++i)
            EXPECT_EQ(s.store[i].culprit, cases[i].culprit) << i << " threads " << threads;
        // The pool is destroyed at the end of this round, so the model must not keep its address.
        pos.pool = nullptr;
    }
    // The variance itself is the scale of the 1-D density.
    pos.components[0]->sigma[0] = 4;
    // Datum 1 has 0 for this annotation, so z is 0 and just the normaliser is left: -log10(4 *
    // 2.5066), about -1.0012.
    const double z = (s.store[1].values[0] - 0) / 4;
    EXPECT_DOUBLE_EQ(pos.annotationLog10Likelihood(s.store[1], 0),
                     -0.5 * z * z / std::log(10.0) - std::log10(4 * std::sqrt(2 * M_PI)));
}

// Far from every component the draws' densities underflow: summed in log10
// space the marginal stays finite, and near the data it keeps its bits.
TEST(GaussianMixtureModel, MarginalUnderflow)
{
    const struct {
        const char* name;
        double x0;
    } cases[] = {{"near", 0.5}, {"far", 1e3}, {"very far", 1e6}};
    for (const auto& c : cases) {
        Fitted f(1);
        f.model->evaluate({}, false); // prepares the evaluation terms
        const auto datum = [&] {
            Datum d;
            d.values = {c.x0, 0, 0};
            d.missing = {false, true, false};
            return d;
        };
        // Separate copies, because computing a marginal leaves its draws in the datum. The three
        // generators share a seed, so all three computations use the same draws.
        Datum plain = datum(), logged = datum(), probe = datum();
        JavaUtil::Random g1(5), g2(5), replica(5);
        const double linear = f.model->marginalLog10Likelihood(plain, &g1);
        const double got = f.model->marginalLog10Likelihood(logged, &g2, true);
        // The mean of the T mixture densities, in log10 space.
        const int T = f.params.iter_for_marginal;
        std::vector<double> l;
        for (int t = 0; t < T; ++t) {
            probe.values[1] = replica.nextGaussian();
            double v[3];
            for (int k = 0; k < 3; ++k)
                v[k] = f.model->mixtureWeightLog10[k] + f.model->components[k]->log10Density(probe);
            // Taking out the largest exponent keeps one term at 1, so the sum cannot underflow to
            // 0 even when every density does.
            const double m = *std::max_element(v, v + 3);
            l.push_back(m + std::log10(std::pow(10.0, v[0] - m) + std::pow(10.0, v[1] - m) + std::pow(10.0, v[2] - m)));
        }
        const double top = *std::max_element(l.begin(), l.end());
        double s = 0;
        for (double x : l)
            s += std::pow(10.0, x - top);
        // The same step over the draws: the mean of T densities is 10^top * s / T, and just s / T
        // has to be formed outside log space.
        const double want = top + std::log10(s / T);
        ASSERT_TRUE(std::isfinite(got)) << c.name;
        // The tolerance is relative once the result is beyond 1 in size: for a marginal of -200000
        // it is 2e-4.
        EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << c.name;
        // Where the densities have underflowed, the linear sum is 0 and its logarithm infinite, so
        // there is nothing to compare. Where it is finite, both ways must give the same bits.
        if (std::isfinite(linear)) {
            EXPECT_EQ(linear, got) << c.name;
        }
        // Scored against this model, a finite positive score stays finite.
        Datum scored = datum();
        // A finite score on entry keeps this out of the replacement for infinite ones, so the
        // result depends on the marginal that evaluate itself computes.
        scored.lod = -3;
        scored.prior = 0;
        f.model->evaluate({&scored}, true);
        EXPECT_TRUE(f.model->valid) << c.name;
        EXPECT_TRUE(std::isfinite(scored.lod)) << c.name;
    }
}

} // namespace
