/*
 * Checks the allele-frequency routines against slow, plainly written oracles. Random or hand-made
 * genotype likelihoods go both to the routine under test and to an oracle: bruteForce for the
 * biallelic search over alternate counts, hand-written collapsing tables for several alternates,
 * and EMOracle for the multinomial estimate. The two results are then compared field by field,
 * with a tolerance that depends on how far apart the summed terms lie. Smaller tests pin the
 * edges: samples that take no part, ties, the early stop, failed internal checks and NaN input.
 */
#include "algo/vcall/AlleleFrequency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "algo/vcall/AlleleCount.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Adds probabilities held as log10 values, starting at index from. The largest term is factored
// out first, because 10^-400 is zero in a double: {-400, -400} gives -400 + log10(2), about
// -399.7, where a direct sum would give -inf.
double log10Sum(const std::vector<double>& v, size_t from = 0)
{
    double m = -kInf;
    for (size_t i = from; i < v.size(); i++)
        m = std::max(m, v[i]);
    // An empty range or one of only -inf ends here; going on would compute -inf minus -inf, which
    // is NaN.
    if (m == -kInf)
        return m;
    double s = 0;
    for (size_t i = from; i < v.size(); i++)
        s += std::pow(10.0, v[i] - m);
    return m + std::log10(s);
}

// Shifts both logs by the same amount so that their probabilities add up to 1: -1 and -1 both
// become about -0.301. The difference between them is kept.
void normalise(double& a, double& b)
{
    double t = log10Sum({a, b});
    a -= t;
    b -= t;
}

double choose(int n, int k)
{
    double c = 1;
    for (int i = 1; i <= k; i++)
        c = c * (n - k + i) / i;
    return c;
}

// A fixed-seed generator that gives the same numbers on every platform.
struct Rng {
    // The state is the whole seed, so a test that starts from the same number replays the same
    // samples in the same order; adding a draw shifts all later ones.
    uint64_t s;
    double uniform() // [0, 1)
    {
        // Unsigned overflow wraps by definition, which makes the step portable. The shift keeps
        // the top 53 bits and the divisor is 2^53, so the quotient is exact in a double and stays
        // below 1.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
    int below(int n) { return static_cast<int>(uniform() * n); }
};

// The coalescent priors of the callers: log10(het / k), the rest on 0.
std::vector<double> priorsFor(int numChr, double het)
{
    // Entry k is the prior of k alternate copies, so numChr chromosomes need numChr + 1 entries.
    // For numChr 2 and het 0.001 these are log10(0.9985), -3 and about -3.301. The sum of het / k
    // must stay below 1, or entry 0 has no finite log.
    std::vector<double> v(numChr + 1);
    double s = 0;
    for (int k = 1; k <= numChr; k++) {
        v[k] = std::log10(het / k);
        s += het / k;
    }
    v[0] = std::log10(1 - s);
    return v;
}

// The oracle: the likelihood of each total alternate count k by summing
// over every assignment of alternate copies to the samples, each sample's
// copies drawn without replacement from the k among all chromosomes; then
// the result as the search over k would fill it.
AlleleFrequencyResult bruteForce(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& priors, bool informativeOnly)
{
    // Pointers into samples, so the caller's vector has to outlive the call. Samples without
    // likelihoods are left out in either mode, and their ploidy does not count towards numChr
    // either.
    std::vector<const GenotypeLikelihoods*> taking;
    int numChr = 0;
    for (const auto& s : samples)
        if (!s.gl.empty() && (!informativeOnly || isInformative(s.gl))) {
            taking.push_back(&s);
            numChr += s.ploidy;
        }
    std::vector<std::vector<double>> terms(numChr + 1);
    // g is an odometer with one digit per sample, the alternate copies it carries, running from 0
    // to its ploidy. With no sample at all the loop still runs once and gives terms[0] = {0},
    // hence L[0] = 0.
    std::vector<int> g(taking.size(), 0);
    for (;;) {
        int k = 0;
        double w = 0;
        for (size_t j = 0; j < taking.size(); j++) {
            k += g[j];
            // The number of ways to pick which of the sample's chromosomes carry the alternate.
            // Together with the division by C(numChr, k) below this makes the draw without
            // replacement: for two diploids and k = 1, each of the two assignments weighs 2/4.
            w += std::log10(choose(taking[j]->ploidy, g[j])) + taking[j]->gl[g[j]];
        }
        terms[k].push_back(w);
        size_t j = 0;
        // Advances the odometer: a digit that passes its ploidy returns to 0 and carries into the
        // next. When the carry leaves the last digit, every assignment has been visited.
        while (j < g.size() && ++g[j] > taking[j]->ploidy)
            g[j++] = 0;
        if (j == g.size())
            break;
    }
    std::vector<double> L(numChr + 1);
    for (int k = 0; k <= numChr; k++)
        L[k] = log10Sum(terms[k]) - std::log10(choose(numChr, k));

    double lmax = -kInf, best = -kInf;
    int kMLE = 0, kMAP = 0, K = 0;
    // Repeats the search with its stopping rule, since stopping early changes the sums. Both
    // comparisons for a new best are strict, so a tie keeps the smaller count, and K ends as the
    // last count looked at.
    for (;; K++) {
        if (L[K] > lmax) {
            lmax = L[K];
            kMLE = K;
        }
        if (L[K] + priors[K] > best) {
            best = L[K] + priors[K];
            kMAP = K;
        }
        if (L[K] < lmax - 6 || K == numChr)
            break;
    }
    AlleleFrequencyResult r;
    r.log10LikelihoodAC0 = L[0];
    // The sum takes in counts 1 to K, including the one that triggered the stop. With no
    // chromosomes the range is empty, and -1e6 stands in for -inf so that later arithmetic stays
    // finite.
    r.log10LikelihoodACgt0 = K == 0 ? -1e6 : log10Sum({L.begin() + 1, L.begin() + K + 1});
    r.log10PriorAC0 = priors[0];
    // Sums the whole prior vector beyond entry 0, even where it is longer than the chromosomes in
    // use, so the length of priors affects the result.
    r.log10PriorACgt0 = log10Sum(priors, 1);
    // The posteriors are built from the likelihoods before normalisation; each pair is then
    // normalised by itself.
    r.log10PosteriorAC0 = r.log10LikelihoodAC0 + r.log10PriorAC0;
    r.log10PosteriorACgt0 = r.log10LikelihoodACgt0 + r.log10PriorACgt0;
    normalise(r.log10LikelihoodAC0, r.log10LikelihoodACgt0);
    normalise(r.log10PosteriorAC0, r.log10PosteriorACgt0);
    r.mleCounts = {kMLE};
    // Absence is all or nothing here: -1e6 if the count with the best posterior is above zero,
    // otherwise 0, which is certainty in log10.
    r.log10PAbsent = {kMAP > 0 ? -1e6 : 0.0};
    return r;
}

// Compares just the six site-wide numbers, for the multi-allelic test whose per-allele results
// come from a different calculation.
void expectSiteNear(const AlleleFrequencyResult& got, const AlleleFrequencyResult& want,
                    double tol)
{
    EXPECT_NEAR(got.log10LikelihoodAC0, want.log10LikelihoodAC0, tol);
    EXPECT_NEAR(got.log10LikelihoodACgt0, want.log10LikelihoodACgt0, tol);
    EXPECT_NEAR(got.log10PriorAC0, want.log10PriorAC0, tol);
    EXPECT_NEAR(got.log10PriorACgt0, want.log10PriorACgt0, tol);
    EXPECT_NEAR(got.log10PosteriorAC0, want.log10PosteriorAC0, tol);
    EXPECT_NEAR(got.log10PosteriorACgt0, want.log10PosteriorACgt0, tol);
}

void expectNear(const AlleleFrequencyResult& got, const AlleleFrequencyResult& want, double tol)
{
    expectSiteNear(got, want, tol);
    EXPECT_EQ(got.mleCounts, want.mleCounts);
    ASSERT_EQ(got.log10PAbsent.size(), want.log10PAbsent.size());
    for (size_t i = 0; i < got.log10PAbsent.size(); i++)
        EXPECT_NEAR(got.log10PAbsent[i], want.log10PAbsent[i], tol);
}

// Random samples of the given ploidies. With exact set, the genotypes of
// sample j cost 30 * (P+1)^j times distinct digits, so that any two
// assignments of genotypes differ by 30 or more: every log-add then meets
// terms at least 8 apart, where the table-driven log-add is exact, and the
// result must match to 1e-6. Otherwise likelihoods lie anywhere in [-4, 0].
std::vector<GenotypeLikelihoods> randomSamples(Rng& rng, const std::vector<int>& ploidies,
                                               bool exact)
{
    std::vector<GenotypeLikelihoods> v;
    // In exact mode the costs act as digits of a mixed-radix number. For two diploids the first
    // sample costs 0, 30 or 60 and the second 0, 90 or 180, so their sums are the nine distinct
    // multiples of 30 from 0 to 240.
    double scale = 30;
    for (int p : ploidies) {
        GenotypeLikelihoods g(p);
        std::vector<int> digit(p + 1);
        std::iota(digit.begin(), digit.end(), 0);
        // Shuffles the digits from the top down, so that the cheapest genotype may be any of them
        // and not just hom-ref.
        for (int m = p; m > 0; m--)
            std::swap(digit[m], digit[rng.below(m + 1)]);
        for (int m = 0; m <= p; m++)
            g.gl.push_back(exact ? -scale * digit[m] : -4 * rng.uniform());
        scale *= p + 1;
        v.push_back(g);
    }
    return v;
}

TEST(BiallelicCompute, MatchesBruteForce)
{
    Rng rng{12345};
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        // Even rounds use widely spaced terms and a tight tolerance, odd rounds close terms and a
        // loose one, so both the search logic and the approximate sums get covered.
        const bool exact = round % 2 == 0;
        const int n = 1 + rng.below(6);
        std::vector<int> diploid(n, 2), mixed;
        for (int j = 0; j < n; j++)
            mixed.push_back(1 + rng.below(4));
        // A het high enough that priors move the posterior count.
        const double het = round % 3 == 0 ? 0.05 : 0.001;
        // The table-driven log-add is off by up to 2.5e-5 per term when
        // terms are close.
        const double tol = exact ? 1e-6 : 2e-3;

        auto d = randomSamples(rng, diploid, exact);
        if (round % 5 == 0)
            d.push_back(GenotypeLikelihoods(2)); // no data: takes no part
        // Four entries more than the chromosomes need: a prior vector may be longer than required,
        // and its tail still counts in log10PriorACgt0.
        auto priors = priorsFor(2 * n + 4, het);
        AlleleFrequencyResult got;
        // Stale counts of the wrong length, which the routine has to replace rather than extend.
        // The same result object is then reused by the later calls for the same reason.
        got.mleCounts = {9, 9};
        biallelic_diploid_compute(d, priors, got, true);
        expectNear(got, bruteForce(d, priors, true), tol);
        biallelic_omniploid_compute(d, priors, got);
        expectNear(got, bruteForce(d, priors, true), tol);

        auto m = randomSamples(rng, mixed, exact);
        int numChr = std::accumulate(mixed.begin(), mixed.end(), 0);
        priors = priorsFor(numChr, het);
        biallelic_omniploid_compute(m, priors, got);
        expectNear(got, bruteForce(m, priors, true), tol);
    }
}

TEST(BiallelicCompute, InformativeFilter)
{
    // Seven entries cover all six chromosomes, needed once the filter is off and the flat samples
    // take part.
    auto priors = priorsFor(6, 0.001);
    std::vector<GenotypeLikelihoods> s(3, GenotypeLikelihoods(2));
    s[0].gl = {-3, 0, -5};
    s[1].gl = {0, 0, 0};           // flat: no evidence
    s[2].gl = {-0.05, -0.03, 0.0}; // sums to -0.08: still too flat
    AlleleFrequencyResult with, without, alone;
    biallelic_diploid_compute(s, priors, with, true);
    biallelic_diploid_compute({s[0]}, priors, alone, true);
    // A tolerance of zero: filtering must give the very same numbers as a call without the other
    // two samples, so their chromosomes may not count either.
    expectNear(with, alone, 0);
    biallelic_diploid_compute(s, priors, without, false);
    expectNear(without, bruteForce(s, priors, false), 2e-3);
    EXPECT_NE(without.log10LikelihoodAC0, with.log10LikelihoodAC0);

    // NaN sums count as informative.
    EXPECT_TRUE(isInformative({NAN, 0, 0}));
    // The limit is strict: a sum of exactly -0.1 is still flat, and anything lower is informative.
    EXPECT_TRUE(isInformative({-0.1001}));
    EXPECT_FALSE(isInformative({-0.1}));
}

TEST(BiallelicCompute, NoSampleTakesPart)
{
    auto priors = priorsFor(2, 0.001);
    std::vector<GenotypeLikelihoods> s = {GenotypeLikelihoods(2)};
    s[0].gl = {0, 0, 0};
    for (int way = 0; way < 2; way++) {
        AlleleFrequencyResult r;
        // The diploid routine filters on request through its last argument, while the any-ploidy
        // one takes no such argument and is expected to filter by itself.
        if (way == 0)
            biallelic_diploid_compute(s, priors, r, true);
        else
            biallelic_omniploid_compute(s, priors, r);
        // L(0) = 0 against -1e6 for some alternate.
        EXPECT_DOUBLE_EQ(r.log10LikelihoodAC0, 0);
        EXPECT_NEAR(r.log10LikelihoodACgt0, -1e6, 1e-6);
        EXPECT_EQ(r.mleCounts, std::vector<int>{0});
        EXPECT_EQ(r.log10PAbsent, std::vector<double>{0});
    }
}

TEST(BiallelicCompute, TiesKeepTheSmallerCount)
{
    // One haploid sample: L(k) is its k-th likelihood exactly. L(0) = L(1)
    // with equal priors for 0 and 1 alternate copies.
    std::vector<double> priors = {std::log10(0.5), std::log10(0.5)};
    std::vector<GenotypeLikelihoods> s = {GenotypeLikelihoods(1)};
    s[0].gl = {-1, -1};
    AlleleFrequencyResult r;
    biallelic_omniploid_compute(s, priors, r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{0});
    EXPECT_EQ(r.log10PAbsent, std::vector<double>{0});
    // A gain of 0.01 is enough to move both the likelihood and the posterior maximum to count 1,
    // which turns absence from 0 to -1e6.
    s[0].gl = {-1, -0.99};
    biallelic_omniploid_compute(s, priors, r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{1});
    EXPECT_EQ(r.log10PAbsent, std::vector<double>{-1e6});
}

TEST(BiallelicCompute, EarlyStopIsStrict)
{
    // One triploid sample: L(k) is its k-th likelihood exactly.
    auto priors = priorsFor(3, 0.001);
    std::vector<GenotypeLikelihoods> s = {GenotypeLikelihoods(3)};
    s[0].gl = {0, -6, -1, -9};
    AlleleFrequencyResult at, below;
    biallelic_omniploid_compute(s, priors, at);
    // L(1) = Lmax - 6 does not stop: L(2) = -1 counts.
    double l0 = 0, lgt0 = log10Sum({-6, -1});
    normalise(l0, lgt0);
    // L(3) = -9 also enters the sum before the search ends, but beside L(2) = -1 it adds only
    // about 1e-8 of the total, well inside the tolerance.
    EXPECT_NEAR(at.log10LikelihoodACgt0, lgt0, 1e-4);
    s[0].gl = {0, -6.001, -1, -9};
    // Now L(1) lies more than 6 below the maximum, so the search ends at 1. That term is still
    // counted, and the larger L(2) = -1 is not reached.
    biallelic_omniploid_compute(s, priors, below);
    l0 = 0;
    lgt0 = -6.001;
    normalise(l0, lgt0);
    EXPECT_NEAR(below.log10LikelihoodACgt0, lgt0, 1e-9);
}

// Collapsing tables of the diploid two-alternate genotypes 0/0 0/1 1/1 0/2
// 1/2 2/2, written out by hand.
struct Collapse {
    // Genotype indices to be pooled into zero, one and two copies of the allele in question.
    std::vector<int> first, second, third;
};
const Collapse kWithoutOneTwo[2] = {
    {{0, 3, 5}, {1, 4}, {2}}, // allele 1: without it, one copy, 1/1
    {{0, 1, 2}, {3, 4}, {5}}, // allele 2
};
// All alternates are pooled into one: no alternate copy, then 0/1 and 0/2, then 1/1, 1/2 and 2/2.
const Collapse kRefAgainstAny = {{0}, {1, 3}, {2, 4, 5}};

// Collapses six likelihoods to three by adding each group, then sets the best to 0 and rounds to
// tenths. For s[0] and allele 1 below the groups are about -2.5, -5.96 and -12, which become 0,
// -3.5 and -9.5.
std::vector<double> pick(const std::vector<double>& gl, const Collapse& c)
{
    auto sum = [&](const std::vector<int>& idx) {
        std::vector<double> v;
        for (int i : idx)
            v.push_back(gl[i]);
        return log10Sum(v);
    };
    std::vector<double> out = {sum(c.first), sum(c.second), sum(c.third)};
    double m = std::max({out[0], out[1], out[2]});
    for (double& x : out)
        x = -0.1 * std::round(-10 * (x - m));
    return out;
}

TEST(MultiAllelicCompute, RanksAllelesAndWritesEachAtItsOwnPosition)
{
    const auto priors = priorsFor(8, 0.01);
    std::vector<GenotypeLikelihoods> s(4, GenotypeLikelihoods(2));
    // Allele 2 well supported, allele 1 weakly, one flat sample.
    s[0].gl = {-9, -7, -12, -2.5, -6, -9.1};
    s[1].gl = {-1.2, -0.3, -3, -4, -5, -8};
    s[2].gl = {-8, -8, -9, -0.4, -6, -3.3};
    s[3].gl = {0, 0, 0, 0, 0, 0};

    AlleleFrequencyResult got;
    af_diploid::compute(2, s, priors, got);

    // Expected, from the hand-written collapsing tables.
    AlleleFrequencyResult one[2];
    for (int a = 0; a < 2; a++) {
        // The fourth entry keeps an empty gl, because the flat sample takes no part in the
        // per-allele runs. That is why the filter can be off in the call below.
        std::vector<GenotypeLikelihoods> c(4, GenotypeLikelihoods(2));
        for (int i = 0; i < 3; i++)
            c[i].gl = pick(s[i].gl, kWithoutOneTwo[a]);
        biallelic_diploid_compute(c, priors, one[a], false);
    }
    ASSERT_GT(one[1].log10PosteriorACgt0, one[0].log10PosteriorACgt0);
    double single = log10Sum(priors, 1);
    std::vector<double> absent(2);
    for (int a = 0; a < 2; a++) {
        // Alleles are ranked by posterior, and the log prior of presence is multiplied by the
        // rank. Here it is about -1.57 for allele 2, ranked first, and -3.13 for allele 1, so each
        // further allele needs stronger evidence.
        int rank = a == 1 ? 1 : 2;
        double gt0 = rank * single, p0 = std::log10(1 - std::pow(10.0, gt0));
        normalise(p0, gt0);
        double x = one[a].log10LikelihoodAC0 + p0, y = one[a].log10LikelihoodACgt0 + gt0;
        normalise(x, y);
        absent[a] = x;
    }
    std::vector<GenotypeLikelihoods> c(4, GenotypeLikelihoods(2));
    for (int i = 0; i < 3; i++)
        c[i].gl = pick(s[i].gl, kRefAgainstAny);
    c[3].gl = {0, 0, 0}; // the flat sample keeps its two chromosomes here
    AlleleFrequencyResult site;
    biallelic_diploid_compute(c, priors, site, false);

    expectSiteNear(got, site, 1e-9);
    // Counts come back in allele order, although allele 2 ranks first.
    EXPECT_EQ(got.mleCounts, (std::vector<int>{one[0].mleCounts[0], one[1].mleCounts[0]}));
    ASSERT_EQ(got.log10PAbsent.size(), 2u);
    EXPECT_NEAR(got.log10PAbsent[0], absent[0], 1e-9);
    EXPECT_NEAR(got.log10PAbsent[1], absent[1], 1e-9);
    EXPECT_LT(got.log10PAbsent[1], got.log10PAbsent[0]);

    // Without the flat sample the site's numbers change.
    AlleleFrequencyResult three;
    af_diploid::compute(2, {s[0], s[1], s[2]}, priors, three);
    EXPECT_GT(std::fabs(three.log10LikelihoodAC0 - got.log10LikelihoodAC0), 1e-6);
    // The per-allele runs left the flat sample out already, so only the site-wide numbers can
    // move; these must be equal exactly.
    EXPECT_EQ(three.log10PAbsent, got.log10PAbsent);

    // The any-ploidy procedure on the informative diploid samples agrees,
    // up to its table-driven sums.
    AlleleFrequencyResult omni;
    af_omniploid::compute(2, {s[0], s[1], s[2]}, priors, omni);
    expectNear(omni, three, 2e-3);
}

TEST(MultiAllelicCompute, AnyPloidyCountsCopiesPerAllele)
{
    // A triploid with two copies of allele 2 and one reference copy, and a
    // haploid carrying allele 1: per-allele counts 1 and 2.
    AlleleCount ac;
    GenotypeLikelihoods tri(3), hap(1), flat(2);
    // Walks the ten triploid genotypes to place the 0 at counts {1, 0, 2}, which is index 7, so
    // the likelihoods follow the same order as the routine expects.
    for (ac.init(2, 3); ac.index >= 0; ac.next())
        tri.gl.push_back(ac.counts == std::vector<int>{1, 0, 2} ? 0 : -20);
    hap.gl = {-20, 0, -18};
    flat.gl = {0, 0, 0, 0, 0, 0};
    const auto priors = priorsFor(6, 0.001);
    AlleleFrequencyResult r;
    af_omniploid::compute(2, {tri, hap, flat}, priors, r);
    EXPECT_EQ(r.mleCounts, (std::vector<int>{1, 2}));
    ASSERT_EQ(r.log10PAbsent.size(), 2u);
    EXPECT_LT(r.log10PAbsent[0], -4);
    EXPECT_LT(r.log10PAbsent[1], -4);
    EXPECT_LT(r.log10PosteriorAC0, -10);

    // The single-alternate case goes straight to the biallelic routine;
    // flat samples take no part.
    GenotypeLikelihoods tri1(3), flat1(4);
    tri1.gl = {-5, -3, 0, -6};
    flat1.gl = {0, 0, 0, 0, 0};
    AlleleFrequencyResult a, b;
    af_omniploid::compute(1, {tri1, flat1}, priorsFor(7, 0.001), a);
    biallelic_omniploid_compute({tri1}, priorsFor(7, 0.001), b);
    // Zero tolerance, since dropping the flat tetraploid must leave the same calculation as the
    // triploid alone.
    expectNear(a, b, 0);
    EXPECT_EQ(a.mleCounts, std::vector<int>{2});
}

TEST(MultiAllelicCompute, InternalChecks)
{
    std::vector<GenotypeLikelihoods> s = {GenotypeLikelihoods(2)};
    s[0].gl = {-5, 0, -5};
    AlleleFrequencyResult r;
    // Each statement runs in a child process, so s and r are unchanged here. The message is
    // matched as a regular expression, hence the escaped brackets and plus sign further down.
    EXPECT_DEATH(af_diploid::compute(0, s, priorsFor(2, 0.001), r), "alts == 1");
    EXPECT_DEATH(af_omniploid::compute(0, s, priorsFor(2, 0.001), r), "alts == 1");
    // One diploid needs three priors, for 0, 1 and 2 copies, and priorsFor(1) gives two.
    EXPECT_DEATH(biallelic_diploid_compute(s, priorsFor(1, 0.001), r, true),
                 "log10Priors.size\\(\\) >= numChr\\+1");
    s[0].gl.push_back(-1);
    EXPECT_DEATH(biallelic_omniploid_compute(s, priorsFor(2, 0.001), r),
                 "gl.size\\(\\) == ploidy\\+1");
}

TEST(GenotypePosteriors, FollowTheMultinomialOfTheFrequencies)
{
    AlleleCount ac;
    // Set up for three alleles but ploidy 0. The same object is handed to the routine at each
    // ploidy, so the ploidy argument has to decide the walk.
    ac.init(2, 0);
    const double f[3] = {0.5, 0.3, 0.2};
    const double logf[3] = {std::log10(f[0]), std::log10(f[1]), std::log10(f[2])};
    for (int ploidy = 0; ploidy <= 3; ploidy++) {
        SCOPED_TRACE(ploidy);
        AlleleCount walk;
        std::vector<double> want;
        // At ploidy 0 index is -1 from the start, yet one empty genotype with probability 1 is
        // expected. The loop is therefore let in once and left by the break.
        for (walk.init(2, ploidy); ploidy == 0 ? want.empty() : walk.index >= 0; walk.next()) {
            // Starts from P! and divides by the factorial of each count: for ploidy 2 and counts
            // {1, 1, 0} this gives 2 * 0.5 * 0.3 = 0.3.
            double p = std::tgamma(ploidy + 1);
            for (int i = 0; i < 3; i++)
                p *= std::pow(f[i], walk.counts[i]) / std::tgamma(walk.counts[i] + 1);
            want.push_back(std::log10(p));
            if (ploidy == 0)
                break;
        }
        // The likelihoods are equal but not 0, and want does not contain the -0.5, so the output
        // matches only if it is normalised over the genotypes.
        std::vector<double> gl(want.size(), -0.5), out(want.size());
        genotype_log10_posteriors(out.data(), logf, gl, ploidy, ac);
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_NEAR(out[i], want[i], 1e-12) << i;
    }
}

// The expectation-maximisation of the multinomial model, written plainly
// in linear space.
struct EMOracle {
    // Allele frequencies and expected copy numbers, reference first. After run, freq belongs to
    // the final expected counts, and posteriors reads it.
    std::vector<double> freq, expected;

    void run(int nAlts, const std::vector<GenotypeLikelihoods>& s, const std::vector<double>& pc)
    {
        const int a = nAlts + 1;
        freq.assign(a, 1.0 / a);
        expected.assign(a, 0.0);
        for (int round = 0; round < 1000; round++) {
            std::vector<double> e(a, 0.0);
            for (const auto& g : s) {
                if (g.gl.empty())
                    continue;
                auto post = posteriors(g, nAlts);
                AlleleCount ac;
                for (ac.init(nAlts, g.ploidy); ac.index >= 0; ac.next())
                    for (int i = 0; i < a; i++)
                        e[i] += ac.counts[i] * post[ac.index];
            }
            // The largest move of any expected count since the last round; at 0.1 or less the
            // estimate stops. This is the same rule as in the tested routine only up to the
            // tolerances below.
            double change = 0, total = 0;
            for (int i = 0; i < a; i++) {
                change = std::max(change, std::fabs(e[i] - expected[i]));
                expected[i] = e[i];
                total += e[i] + pc[i];
            }
            // Pseudocounts keep rare alleles from reaching zero. This comes before the stopping
            // test, so the last counts are carried into freq before it is used for the final
            // posteriors.
            for (int i = 0; i < a; i++)
                freq[i] = (expected[i] + pc[i]) / total;
            if (change <= 0.1)
                break;
        }
    }

    std::vector<double> posteriors(const GenotypeLikelihoods& g, int nAlts) const
    {
        std::vector<double> p;
        AlleleCount ac;
        for (ac.init(nAlts, g.ploidy); ac.index >= 0; ac.next()) {
            double v = std::pow(10.0, g.gl[ac.index]) * std::tgamma(g.ploidy + 1);
            for (size_t i = 0; i < ac.counts.size(); i++)
                v *= std::pow(freq[i], ac.counts[i]) / std::tgamma(ac.counts[i] + 1);
            p.push_back(v);
        }
        double s = std::accumulate(p.begin(), p.end(), 0.0);
        for (double& x : p)
            x /= s;
        return p;
    }
};

TEST(MultinomialCompute, MatchesAPlainEstimate)
{
    Rng rng{777};
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        const int nAlts = 1 + rng.below(3);
        std::vector<GenotypeLikelihoods> s;
        const int n = 1 + rng.below(5);
        for (int j = 0; j < n; j++) {
            GenotypeLikelihoods g(1 + rng.below(3));
            AlleleCount ac;
            int count = 0;
            for (ac.init(nAlts, g.ploidy); ac.index >= 0; ac.next())
                count++;
            // One genotype gets likelihood 0 and the others between -7 and -1, so each sample
            // favours one genotype by a factor of at least ten.
            int best = rng.below(count);
            for (int i = 0; i < count; i++)
                g.gl.push_back(i == best ? 0 : -1 - 6 * rng.uniform());
            s.push_back(g);
        }
        std::vector<double> pc = {10};
        for (int i = 0; i < nAlts; i++)
            pc.push_back(i % 2 ? 0.1 : 0.00125);

        AlleleFrequencyResult got;
        multinomial_compute(nAlts, s, pc, got);
        EMOracle em;
        em.run(nAlts, s, pc);

        // Samples are independent given the frequencies, so logs add up: none over the chance of
        // genotype 0 in each sample, absent over the chance that a sample holds no copy of that
        // allele.
        double none = 0;
        std::vector<double> absent(nAlts, 0.0);
        for (const auto& g : s) {
            auto post = em.posteriors(g, nAlts);
            none += std::log10(post[0]);
            for (int alt = 1; alt <= nAlts; alt++) {
                double present = 0;
                AlleleCount ac;
                for (ac.init(nAlts, g.ploidy); ac.index >= 0; ac.next())
                    if (ac.counts[alt] > 0)
                        present += post[ac.index];
                absent[alt - 1] += std::log10(1 - present);
            }
        }
        double l0 = none, lgt0 = std::log10(1 - std::pow(10.0, none));
        normalise(l0, lgt0);
        // The table-driven log-adds and the stopping rule leave the
        // probabilities within 1e-3 of the plain estimate.
        auto near = [](double got, double want) {
            EXPECT_NEAR(std::pow(10.0, got), std::pow(10.0, want), 1e-3) << got << " " << want;
        };
        ASSERT_EQ(got.mleCounts.size(), static_cast<size_t>(nAlts));
        for (int i = 0; i < nAlts; i++) {
            // Not at a rounding edge, or the two may round apart.
            double e = em.expected[i + 1];
            if (std::fabs(e - std::floor(e) - 0.5) > 0.01) {
                EXPECT_EQ(got.mleCounts[i], std::lround(e)) << i;
            }
            near(got.log10PAbsent[i], absent[i]);
        }
        near(got.log10LikelihoodAC0, l0);
        near(got.log10LikelihoodACgt0, lgt0);
        EXPECT_DOUBLE_EQ(got.log10PriorAC0, -1e-10);
        EXPECT_DOUBLE_EQ(got.log10PriorACgt0, -1e-10);
        // Both priors are equal, so they shift the two sides alike and drop out on normalisation,
        // leaving the posterior equal to the likelihood.
        EXPECT_NEAR(got.log10PosteriorAC0, got.log10LikelihoodAC0, 1e-9);
    }
}

TEST(MultinomialCompute, CertainAlleleAndFailures)
{
    // A haploid that certainly carries allele 1 and a diploid hom-ref.
    std::vector<GenotypeLikelihoods> s = {GenotypeLikelihoods(1), GenotypeLikelihoods(2),
                                          GenotypeLikelihoods(2)};
    s[0].gl = {-400, 0, -400};
    s[1].gl = {0, -30, -30, -30, -30, -30};
    AlleleFrequencyResult r;
    multinomial_compute(2, s, {10, 0.01, 0.01}, r);
    ASSERT_EQ(r.log10PAbsent.size(), 2u);
    // The other two likelihoods of the haploid are too small for a double once out of log space,
    // so absence has probability zero. Here it is reported as -inf, not as the -1e6 of the
    // biallelic routines.
    EXPECT_EQ(r.log10PAbsent[0], -kInf);
    EXPECT_GT(r.log10PAbsent[1], -1e-3);
    EXPECT_EQ(r.mleCounts, (std::vector<int>{1, 0}));
    EXPECT_LT(r.log10PosteriorAC0, -100);

    // NaN likelihoods never converge: the estimate stops instead of
    // looping for ever.
    s[1].gl[2] = NAN;
    multinomial_compute(2, s, {10, 0.01, 0.01}, r);
    EXPECT_EQ(r.mleCounts.size(), 2u);
    EXPECT_TRUE(std::isnan(r.log10PosteriorAC0));
}

} // namespace
