/*
 * Checks digamma approximations, a Dirichlet fit of allele pseudocounts, the log10 evidence built
 * on that fit, and the odds of keeping an allele against dropping it. Likelihoods are stored row
 * by row, one row per read and one column per allele; the seeded generator makes them in log10,
 * and a second helper converts them to the linear values the fit works on. Exact comparisons pin
 * branch limits, the stopping rule and column order, while tolerances are used against
 * independently computed numbers. Death tests expect bad arguments and mismatched sizes to end the
 * process.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/log10_tables.h"
#include "base/special_functions.h"

using namespace SomaticLikelihoodModel;

namespace {

// NaN compares false with everything, so it reaches the failure only if the check is written as x
// > 0, not as a rejection of x <= 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The generator reference_values.py repeats: a 64-bit LCG, top 53 bits.
std::vector<double> log10Matrix(uint64_t seed, uint64_t nRead, uint64_t nAllele, double scale)
{
    std::vector<double> m(nRead * nAllele);
    uint64_t x = seed;
    for (double& v : m) {
        // Unsigned overflow wraps modulo 2^64, which the generator relies on. Changing the
        // constants or the fill order would invalidate the stored reference numbers.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 53 bits, which a double holds exactly, so the factor lies in [0, 1) and
        // the entry in (-scale, 0]. With scale 3, a shifted value of 2^52 gives 0.5 and an entry
        // of -1.5.
        v = -scale * (static_cast<double>(x >> 11) * 0x1p-53);
    }
    return m;
}

std::vector<double> linear(const std::vector<double>& log10)
{
    std::vector<double> lin(log10.size());
    for (size_t i = 0; i < lin.size(); ++i)
        lin[i] = pow10_d(log10[i]);
    return lin;
}

std::vector<double> ones(size_t n)
{
    return std::vector<double>(n, 1.0);
}

TEST(SomaticDigamma, KnownValuesAndBranches)
{
    // Euler's constant; digamma(1) is its negative, and near zero digamma(x) approaches -1/x -
    // gamma.
    const double gamma = 0.5772156649015329;
    EXPECT_NEAR(digamma(1), -0.5772156649015329, 1e-14);
    EXPECT_NEAR(digamma(0.5), -1.9635100260214235, 1e-14);
    EXPECT_NEAR(digamma(100), 4.600161852738087, 1e-14); // series branch
    // Small-argument branch, 1e-5 included.
    EXPECT_EQ(digamma(1e-6), -1 / 1e-6 - gamma);
    EXPECT_NEAR(digamma(1e-6), -1000000.5772156649, 1e-9);
    // Exact equality shows that 1e-5 itself still takes the short formula. Just above it the next
    // term, about 1.6 * x = 1.6e-5, must appear, which is far more than the rounding step of a
    // double near 1e5.
    EXPECT_EQ(digamma(1e-5), -1 / 1e-5 - gamma);
    EXPECT_NE(digamma(1.0000001e-5), -1 / 1.0000001e-5 - gamma);
}

TEST(SomaticDigamma, AgreesWithTheChebyshevDigamma)
{
    // Both branches and the join at 49, against the independent DPSI.
    for (double x : {2e-5, 1e-3, 0.1, 0.7, 1.5, 3.25, 10.0, 48.9, 49.0, 49.1, 250.0, 1e6}) {
        const double psi = DPSI(x);
        // The tolerance is relative for large results and absolute for small ones. At 2e-5 digamma
        // is about -50000, so 5e-9 is allowed; near its zero at about 1.46 the limit stays 1e-13.
        EXPECT_NEAR(digamma(x), psi, 1e-13 * std::max(1.0, std::fabs(psi))) << x;
    }
}

TEST(SomaticDigammaDeathTest, NonPositiveArgumentsFail)
{
    for (double x : {0.0, -1.0, -0.5, kNaN})
        EXPECT_DEATH(digamma(x), "x > 0\\.") << x;
}

TEST(SomaticLikelihoodModel, NoReadsGiveZeroEvidenceAndOdds)
{
    std::vector<double> post;
    // The fit starts at one per allele, which already equals this prior, so the first pass sees no
    // change and ends it.
    EXPECT_EQ(fitAlleleFractions(0, 3, {}, nullptr, ones(3), post), 1u);
    EXPECT_EQ(post, ones(3));
    EXPECT_EQ(log10Evidence(0, 3, {}, {}, ones(3)), 0.0);
    // Four stale entries show that the output is resized to nAllele - 1 and overwritten, not
    // appended to.
    std::vector<double> odds{7, 7, 7, 7};
    log10OddsPerAllele(0, 3, {}, odds);
    EXPECT_EQ(odds, std::vector<double>({0.0, 0.0}));
}

TEST(SomaticLikelihoodModel, OneAlleleTakesEveryRead)
{
    const std::vector<double> log10{-0.5, -3, -0.01, -7, -2};
    std::vector<double> post;
    getAlleleFractionsPosterior(5, 1, linear(log10), {2.5}, post);
    // With one allele each read's share is 1, so the posterior is the prior plus the read count:
    // 2.5 + 5 = 7.5.
    EXPECT_EQ(post, std::vector<double>({7.5}));
    std::vector<double> odds{1};
    log10OddsPerAllele(5, 1, log10, odds);
    EXPECT_TRUE(odds.empty());
}

TEST(SomaticLikelihoodModel, StartsFlatAndStopsOnlyBelowTheTolerance)
{
    // No reads: pass 1 moves the flat start onto the prior, so the passes
    // show the stop test. The middle prior changes by exactly 0.001 of its
    // total in pass 1, which must not stop the loop.
    struct Case {
        std::vector<double> prior;
        // For {5, 5} pass 1 changes the total by 4 + 4 = 8, far over the tolerance, and pass 2
        // changes nothing, hence 2. The last three priors sit one rounding step below, on and
        // above the tolerance.
        size_t passes;
    } cases[] = {
        {{1.0, 1.0}, 1},
        {{5.0, 5.0}, 2},
        {{1.0010000000000006, 0.9990000000000008}, 1},
        {{1.0010000000000008, 0.9990000000000008}, 2},
        {{1.001000000000001, 0.9990000000000008}, 2},
    };
    const auto change = [](const std::vector<double>& p) { return std::fabs(p[0] - 1) + std::fabs(p[1] - 1); };
    const std::vector<double>& tie = cases[3].prior;
    // Guards the test itself: unless this prior hits the tolerance exactly in double arithmetic,
    // its case would not tell < from <=.
    ASSERT_EQ(change(tie), kConvergence * (tie[0] + tie[1]));
    for (const Case& c : cases) {
        std::vector<double> post;
        EXPECT_EQ(fitAlleleFractions(0, 2, {}, nullptr, c.prior, post), c.passes) << c.prior[0];
        EXPECT_EQ(post, c.prior);
    }
}

TEST(SomaticLikelihoodModel, ResponsibilityAtTheFloorEntersTheEntropy)
{
    // Two mirrored reads (a, x) and (x, a): find a and x whose smaller
    // responsibility is exactly 1e-8 as the model computes it.
    const auto rho = [](double a, double x) {
        const std::vector<double> lin{a, x, x, a};
        std::vector<double> post, w;
        getAlleleFractionsPosterior(2, 2, lin, ones(2), post);
        digammaWeights(post, w);
        const double u0 = w[0] * a, u1 = w[1] * x;
        return u1 * (1 / (u0 + u1));
    };
    const auto evidence = [](double a, double x) {
        const std::vector<double> lin{a, x, x, a};
        const std::vector<double> log10{std::log10(a), std::log10(x), std::log10(x), std::log10(a)};
        return log10Evidence(2, 2, log10, lin, ones(2));
    };
    double a = 0, x = 0;
    // Rounding may skip 1e-8 for one value of a, so several are tried.
    for (double tryA : {0.9, 0.3, 0.6, 0.8, 0.7, 0.4}) {
        // The mirrored reads give both alleles equal weight, so the responsibility is x / (a + x).
        // Solving for 1e-8 gives this x; for a = 0.9 it is about 9.00000009e-9.
        double tryX = 1e-8 * tryA / (1 - 1e-8);
        // Steps back 2000 doubles so that the scan of 4000 covers both sides of the estimate. a
        // stays 0 until a match is found.
        for (int i = 0; i < 2000; ++i)
            tryX = std::nextafter(tryX, 0.0);
        for (int i = 0; i < 4000 && a == 0; ++i, tryX = std::nextafter(tryX, 1.0))
            if (rho(tryA, tryX) == 1e-8)
                a = tryA, x = tryX;
        if (a != 0)
            break;
    }
    ASSERT_NE(a, 0) << "no responsibility of exactly 1e-8 found";
    double below = x;
    // Neighbouring x values can round to the same responsibility, so this walks down to the first
    // one that is really under the floor.
    while (rho(a, below) >= 1e-8)
        below = std::nextafter(below, 0.0);
    // Each read's entropy term loses 1e-8 * log10(1e-8) = -8e-8 when its
    // responsibility drops below the floor; its likelihood term stays.
    EXPECT_NEAR(evidence(a, x) - evidence(a, below), 1.6e-7, 1e-9);
    // One step up stays on the same side of the floor, so the evidence must not jump.
    EXPECT_NEAR(evidence(a, std::nextafter(x, 1.0)) - evidence(a, x), 0, 1e-12);
}

TEST(SomaticLikelihoodModel, RemovingAnAlleleKeepsColumnOrder)
{
    const uint64_t nRead = 6, nAllele = 4;
    const std::vector<double> log10 = log10Matrix(11, nRead, nAllele, 5);
    const std::vector<double> lin = linear(log10);
    std::vector<double> odds;
    log10OddsPerAllele(nRead, nAllele, log10, odds);
    ASSERT_EQ(odds.size(), 3u);
    const double all = log10Evidence(nRead, nAllele, log10, lin, ones(nAllele));
    // Column 0 is never dropped, so the odds for allele k are stored at index k - 1.
    for (uint64_t drop = 1; drop < nAllele; ++drop) {
        std::vector<double> keptLog10, kept;
        for (uint64_t r = 0; r < nRead; ++r)
            for (uint64_t a = 0; a < nAllele; ++a)
                if (a != drop) {
                    keptLog10.push_back(log10[r * nAllele + a]);
                    kept.push_back(lin[r * nAllele + a]);
                }
        // Equality is exact because the kept columns go in with their order unchanged; another
        // order could change the rounding of the sums. Positive odds mean the evidence is higher
        // with the allele present.
        EXPECT_EQ(odds[drop - 1], all - log10Evidence(nRead, nAllele - 1, keptLog10, kept, ones(nAllele - 1)))
            << drop;
    }
}

// From reference_values.py (scipy digamma and gammaln).
struct ModelCase {
    uint64_t seed, nRead, nAllele;
    double scale;
    // The posterior holds pseudocounts, not fractions, and sums to the prior total plus nRead. In
    // the first case 2.8337 + 9.1663 = 12 = 2 + 10.
    std::vector<double> prior, posterior;
    double evidence;
    // One entry per allele after the first. Unlike the evidence, the odds do not depend on the
    // prior above, since log10OddsPerAllele takes none. Negative values, as for seed 6, mean the
    // reads are explained better without that allele.
    std::vector<double> odds;
};

const ModelCase kModelCases[] = {
    {1, 10, 2, 3.0, {1.0, 1.0},
     {2.83368230108748, 9.166317698912518},
     -12.177439054860779,
     {6.065193531274408}},
    {2, 25, 3, 6.0, {2.0, 0.5, 0.5},
     {7.018161279461817, 7.264567845334871, 13.71727087520331},
     -45.98591359489026,
     {4.855266726969695, 11.146406222918863}},
    {3, 40, 4, 10.0, {1.0, 1.0, 1.0, 1.0},
     {16.13193818448915, 8.763697789156733, 16.511606632791565, 2.5927573935625476},
     -125.10443560660832,
     {13.797750241394652, 17.838525924205243, 0.024575477753145947}},
    {4, 7, 3, 1.0, {0.25, 1.0, 3.5},
     {0.25797807897943364, 3.1416309468274686, 8.350390974193097},
     -3.0962189696260163,
     {0.2657717338651686, 0.013899014854521496}},
    {5, 60, 2, 20.0, {1.0, 0.1},
     {35.495480167203766, 25.604519832796242},
     -372.7286121025957,
     {173.54138354977704}},
    {6, 3, 5, 2.0, {1.0, 2.0, 1.0, 2.0, 1.0},
     {2.9071620141898378, 2.336597353029767, 1.1005953027934925, 2.6366629243715525, 1.0189824056153503},
     -2.760146317149785,
     {-0.1822977808649111, -0.1963384300620663, -0.14424256468952557, -0.23414941336926454}},
};

TEST(SomaticLikelihoodModel, AgreesWithAnIndependentComputation)
{
    for (const ModelCase& c : kModelCases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const std::vector<double> log10 = log10Matrix(c.seed, c.nRead, c.nAllele, c.scale);
        const std::vector<double> lin = linear(log10);
        std::vector<double> post, odds;
        getAlleleFractionsPosterior(c.nRead, c.nAllele, lin, c.prior, post);
        ASSERT_EQ(post.size(), c.nAllele);
        for (size_t a = 0; a < c.nAllele; ++a)
            EXPECT_NEAR(post[a], c.posterior[a], 1e-10) << a;
        EXPECT_NEAR(log10Evidence(c.nRead, c.nAllele, log10, lin, c.prior), c.evidence, 1e-10);
        log10OddsPerAllele(c.nRead, c.nAllele, log10, odds);
        ASSERT_EQ(odds.size(), c.nAllele - 1);
        for (size_t a = 0; a < odds.size(); ++a)
            EXPECT_NEAR(odds[a], c.odds[a], 1e-10) << a;
    }
}

TEST(SomaticLikelihoodModel, UnderflowingReadsCannotHangTheFit)
{
    const uint64_t nAllele = 3;
    std::vector<double> log10 = log10Matrix(21, 8, nAllele, 4);
    // Read 5 lies far below the smallest double on the linear scale.
    const double shift = 400;
    for (uint64_t a = 0; a < nAllele; ++a)
        log10[5 * nAllele + a] -= shift;
    const std::vector<double> lin = linear(log10);
    ASSERT_EQ(lin[5 * nAllele] + lin[5 * nAllele + 1] + lin[5 * nAllele + 2], 0.0);

    // With the linear values alone the read adds nothing.
    std::vector<double> withRead, withoutRead;
    getAlleleFractionsPosterior(8, nAllele, lin, ones(nAllele), withRead);
    std::vector<double> rest(lin);
    // Removes the whole row of read 5, leaving seven reads for the comparison.
    rest.erase(rest.begin() + 5 * nAllele, rest.begin() + 6 * nAllele);
    getAlleleFractionsPosterior(7, nAllele, rest, ones(nAllele), withoutRead);
    EXPECT_EQ(withRead, withoutRead);

    // With its log10 values at hand it counts as the read moved up by the
    // shift, whose likelihood term it keeps.
    std::vector<double> moved(log10);
    for (uint64_t a = 0; a < nAllele; ++a)
        moved[5 * nAllele + a] += shift;
    // Moving one read by 400 in log10 changes the evidence by exactly that amount, because its
    // responsibilities sum to one.
    EXPECT_NEAR(log10Evidence(8, nAllele, log10, lin, ones(nAllele)),
                log10Evidence(8, nAllele, moved, linear(moved), ones(nAllele)) - shift, 1e-9);
    std::vector<double> odds, movedOdds;
    log10OddsPerAllele(8, nAllele, log10, odds);
    log10OddsPerAllele(8, nAllele, moved, movedOdds);
    ASSERT_EQ(odds.size(), 2u);
    // No shift is subtracted here: it enters the evidence both with and without the allele and
    // cancels in the difference.
    for (size_t a = 0; a < odds.size(); ++a)
        EXPECT_NEAR(odds[a], movedOdds[a], 1e-9) << a;
}

TEST(SomaticLikelihoodModel, NoAllelesGiveEmptyResults)
{
    std::vector<double> post{1}, odds{1};
    // With no alleles there is nothing to iterate, so zero passes are reported and the stale entry
    // in the output is cleared.
    EXPECT_EQ(fitAlleleFractions(4, 0, {}, nullptr, {}, post), 0u);
    EXPECT_TRUE(post.empty());
    EXPECT_EQ(log10Evidence(4, 0, {}, {}, {}), 0.0);
    log10OddsPerAllele(4, 0, {}, odds);
    EXPECT_TRUE(odds.empty());
}

TEST(SomaticLikelihoodModel, PassCapEndsTheFitWithAWarning)
{
    const std::vector<double> lin = linear(log10Matrix(3, 40, 4, 10));
    std::vector<double> post, capped;
    const size_t passes = fitAlleleFractions(40, 4, lin, nullptr, ones(4), post);
    // The uncapped fit must need more than three passes, or the cap below would have no effect,
    // and must end before the default cap to serve as the converged result.
    ASSERT_GT(passes, 3u);
    ASSERT_LT(passes, kMaxPasses);
    // Capture has to start before the capped call, since the warning is written during it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fitAlleleFractions(40, 4, lin, nullptr, ones(4), capped, 3), 3u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN"), std::string::npos) << err;
    EXPECT_NE(err.find("not converged after 3 passes"), std::string::npos) << err;
    // The capped fit still returns its current estimate, which differs from the converged one.
    EXPECT_NE(capped, post);
}

TEST(SomaticLikelihoodModel, Companions)
{
    const std::vector<double> alpha{0.5, 2, 7};
    std::vector<double> w, lw;
    digammaWeights(alpha, w);
    log10DigammaWeights(alpha, lw);
    ASSERT_EQ(w.size(), 3u);
    ASSERT_EQ(lw.size(), 3u);
    for (size_t a = 0; a < alpha.size(); ++a) {
        // The weight of an allele is exp(digamma(alpha) - digamma(total)); the total here is 0.5 +
        // 2 + 7 = 9.5.
        EXPECT_NEAR(w[a], std::exp(DPSI(alpha[a]) - DPSI(9.5)), 1e-13) << a;
        EXPECT_NEAR(lw[a], std::log10(w[a]), 1e-13) << a;
    }
    // Dirichlet(1, 1, 1): Gamma(3) / Gamma(1)^3 = 2.
    EXPECT_NEAR(log10DirichletConstant(ones(3)), std::log10(2.0), 1e-15);

    // Rows (log10) {0, -1} and {-2, -2}: shares 10/11, 1/11 and 1/2, 1/2.
    const std::vector<double> log10{0, -1, -2, -2};
    // Starts too long and filled with nines, so leftovers would show in the size or the sums.
    std::vector<double> sums{9, 9, 9};
    sumReadPosteriors(2, 2, log10, sums);
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_NEAR(sums[0], 10.0 / 11 + 0.5, 1e-15);
    EXPECT_NEAR(sums[1], 1.0 / 11 + 0.5, 1e-15);

    // Each read adds one in all; flat weights give each row's shares.
    std::vector<double> counts;
    expectedAlleleCounts(2, 2, linear(log10), ones(2), counts);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_NEAR(counts[0], sums[0], 1e-15);
    EXPECT_NEAR(counts[0] + counts[1], 2, 1e-15);
}

TEST(SomaticLikelihoodModelDeathTest, SizeMismatchesFailTheirAssertions)
{
    std::vector<double> post;
    const std::vector<double> four{1, 1, 1, 1}, three{1, 1, 1};
    // The patterns match the text of the assertions, down to the spaces around the asterisk, so
    // rewording a condition in the model means updating them here.
    EXPECT_DEATH(getAlleleFractionsPosterior(2, 2, three, ones(2), post),
                 "likelihoods\\.size\\(\\) == nRead \\* nAllele");
    EXPECT_DEATH(getAlleleFractionsPosterior(2, 2, four, ones(3), post),
                 "priorPseudocounts\\.size\\(\\) == nAllele");
    EXPECT_DEATH(log10Evidence(2, 2, three, three, ones(2)),
                 "log10Likelihoods\\.size\\(\\) == nRead\\*nAllele");
    // The log10 matrix has the right size, so the failure comes from the linear one.
    EXPECT_DEATH(log10Evidence(2, 2, four, three, ones(2)),
                 "likelihoods\\.size\\(\\) == log10Likelihoods\\.size\\(\\)");
    EXPECT_DEATH(log10Evidence(2, 2, four, four, ones(1)), "priorPseudocounts\\.size\\(\\) == nAllele");
}

} // namespace
