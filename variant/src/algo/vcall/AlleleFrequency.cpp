/*
 * Estimates for one site how many copies of each alternate the samples carry, how likely each is
 * to be absent, and how likely the site has no alternate. With one alternate, a table over samples
 * and copy counts gives the likelihood of each count. With more, samples are collapsed to one
 * alternate against the rest, the one-alternate code runs per alternate, and a last run of
 * reference against any alternate fills the site values. multinomial_compute instead alternates
 * genotype posteriors and allele frequencies until they settle. Working buffers are kept per
 * thread and reused between calls.
 */
#include "algo/vcall/AlleleFrequency.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "algo/vcall/AlleleCount.h"
#include "base/Assert.h"
#include "base/log10_tables.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// log10 stand-in for "certainly present" and for an empty alternative sum.
constexpr double kCertain = -1000000.0;
// Far more rounds than a converging estimate needs; a flat likelihood must
// not keep a walker busy for ever.
constexpr int kMaxEMIterations = 1000;

double logSum(const double* v, size_t n)
{
    // An empty sum is zero, whose log10 is minus infinity.
    return n == 0 ? kNegInf : log10_sum_log10(std::span<const double>(v, n));
}

void normalizePair(double& a, double& b)
{
    double v[2] = {a, b};
    normalize_log10(v, true);
    a = v[0];
    b = v[1];
}

// To one decimal of phred below the best value, as PLs would carry them.
void plScale(std::vector<double>& v)
{
    const double m = *std::max_element(v.begin(), v.end());
    for (double& x : v)
        x = -0.1 * std::round(-10 * (x - m));
}

// Visits every genotype of the ploidy in VCF order as (counts, index); the
// one genotype of ploidy 0 has index 0.
template <class F>
void walkGenotypes(AlleleCount& ac, int nAlts, int ploidy, F&& f)
{
    ac.init(nAlts, ploidy);
    // init leaves index at -1 for ploidy 0, so the loop below would skip the one empty genotype.
    if (ploidy == 0) {
        f(ac.counts, 0);
        return;
    }
    for (; ac.index >= 0; ac.next())
        f(ac.counts, ac.index);
}

// Sets the result from the count likelihoods L[0..K] and the counts of
// largest likelihood and largest posterior.
void fillResult(const double* L, int K, int kMLE, int kMAP, const std::vector<double>& priors,
                AlleleFrequencyResult& r)
{
    r.log10LikelihoodAC0 = L[0];
    // K is the last count computed, so after an early stop the sum covers the counts tried and not
    // all possible ones. K is 0 when no sample brings a chromosome, and there is then nothing to
    // sum.
    r.log10LikelihoodACgt0 = K == 0 ? kCertain : logSum(L + 1, K);
    r.log10PriorAC0 = priors[0];
    r.log10PriorACgt0 = logSum(priors.data() + 1, priors.size() - 1);
    r.log10PosteriorAC0 = r.log10LikelihoodAC0 + r.log10PriorAC0;
    r.log10PosteriorACgt0 = r.log10LikelihoodACgt0 + r.log10PriorACgt0;
    normalizePair(r.log10LikelihoodAC0, r.log10LikelihoodACgt0);
    normalizePair(r.log10PosteriorAC0, r.log10PosteriorACgt0);
    // Appends, so callers clear both vectors first. The absence value is all or nothing, decided
    // by whether the count of largest posterior is above 0; rankAlleles works out graded values
    // for several alternates.
    r.mleCounts.push_back(kMLE);
    r.log10PAbsent.push_back(kMAP > 0 ? kCertain : 0);
}

// Tracks the best counts and tells when the likelihoods have fallen far
// enough below the best to stop.
struct CountSearch {
    double lmax = kNegInf;
    double bestPost = kNegInf;
    int kMLE = 0;
    int kMAP = 0;

    bool update(int k, double l, double prior)
    {
        // The strict comparison keeps the smaller count on a tie and ignores a NaN.
        if (l > lmax) {
            lmax = l;
            kMLE = k;
        }
        if (l + prior > bestPost) {
            bestPost = l + prior;
            kMAP = k;
        }
        // Six log10 units is a factor of a million: with a best of -2, a count at -8.1 ends the
        // search. Larger counts are then not tried, for the posterior either.
        return l < lmax - 6;
    }
};

// Per allele, what the one-allele pass left for the ranking.
struct AlleleSummary {
    // Likelihood of no copy, likelihood of some copy and posterior of some copy, all log10, as
    // fillResult left them after rescaling each pair.
    double l0, lgt0, postGt0;
};

// The prior that some alternate allele is present, shared out by rank of
// posterior: the r-th allele gets r times the single-allele log10 prior.
void rankAlleles(const std::vector<AlleleSummary>& alleles, const std::vector<double>& priors,
                 AlleleFrequencyResult& result)
{
    const double single = logSum(priors.data() + 1, priors.size() - 1);
    thread_local std::vector<int> order;
    order.resize(alleles.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions rather than the summaries, so results can go back to each allele's own
    // place; equal posteriors keep allele order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return alleles[a].postGt0 > alleles[b].postGt0;
    });
    result.log10PAbsent.assign(alleles.size(), 0);
    for (size_t r = 0; r < order.size(); r++) {
        const AlleleSummary& s = alleles[order[r]];
        // With a single-allele prior of -3, the strongest allele gets -3 and the next -6, so each
        // further allele needs more evidence. The matching prior of absence is log10(1 - 0.001)
        // for the first.
        double priorGt0 = static_cast<double>(r + 1) * single;
        double prior0 = std::log10(1 - pow10_d(priorGt0));
        normalizePair(prior0, priorGt0);
        double p0 = s.l0 + prior0;
        double p1 = s.lgt0 + priorGt0;
        normalizePair(p0, p1);
        result.log10PAbsent[order[r]] = p0;
    }
}

// Leaves mleCounts and log10PAbsent alone, because they hold the per-allele values that the
// site-wide run must not replace.
void copySite(const AlleleFrequencyResult& from, AlleleFrequencyResult& to)
{
    to.log10LikelihoodAC0 = from.log10LikelihoodAC0;
    to.log10LikelihoodACgt0 = from.log10LikelihoodACgt0;
    to.log10PriorAC0 = from.log10PriorAC0;
    to.log10PriorACgt0 = from.log10PriorACgt0;
    to.log10PosteriorAC0 = from.log10PosteriorAC0;
    to.log10PosteriorACgt0 = from.log10PosteriorACgt0;
}

// The working copies of the multi-allelic procedures, one set per thread
// and reused, so that no site allocates once they have grown.
struct MultiScratch {
    std::vector<GenotypeLikelihoods> collapsed;
    std::vector<AlleleSummary> alleles;
    std::vector<double> terms;
    std::vector<double> byAllele; // per sample, per alternate: three collapsed values
    std::vector<char> informative; // per sample
    std::vector<double> scaled;   // 10^(gl - max) of one sample's genotypes
    AlleleFrequencyResult one;
    AlleleCount ac;
};

MultiScratch& multiScratch()
{
    thread_local MultiScratch s;
    return s;
}

// Works in three steps: collapse each sample against each alternate, run the one-alternate code
// per alternate and rank the outcomes, then run once more with all alternates taken as one.
void multiAllelicDiploid(int alts, const std::vector<GenotypeLikelihoods>& samples,
                         const std::vector<double>& priors, AlleleFrequencyResult& result)
{
    MultiScratch& s = multiScratch();
    // For two alternates this is 3 * 4 / 2 = 6 genotypes.
    const size_t nGenotypes = static_cast<size_t>(alts + 1) * (alts + 2) / 2;
    result.mleCounts.clear();
    result.log10PAbsent.clear();
    s.collapsed.resize(samples.size());
    s.alleles.resize(alts);
    // Each sample collapsed against each alternate a: no copy of a, one copy,
    // two copies. Genotype (p, q), p <= q, lies at q(q+1)/2 + p.
    const size_t n = samples.size();
    s.byAllele.assign(n * static_cast<size_t>(alts) * 3, 0.0);
    s.informative.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        const std::vector<double>& gl = samples[i].gl;
        // A flat sample takes no part in the per-alternate runs; its flag stays 0 and its
        // collapsed entry is left empty below.
        if (gl.empty() || !isInformative(gl))
            continue;
        s.informative[i] = 1;
        VASSERT(gl.size() >= nGenotypes);
        // The genotypes without a are summed as log10_sum_log10 sums them:
        // scaled by their largest value, in genotype order. That largest
        // value is the sample's largest unless a is in its best genotypes,
        // so the scaled terms are worked out once per sample, not per
        // alternate: the same terms added in the same order.
        const double best = *std::max_element(gl.begin(), gl.begin() + static_cast<ptrdiff_t>(nGenotypes));
        // An infinite best value cannot be subtracted without giving NaN, so such samples use the
        // plain sum for every alternate.
        const bool shared = std::isfinite(best);
        if (shared) {
            s.scaled.resize(nGenotypes);
            for (size_t g = 0; g < nGenotypes; g++)
                s.scaled[g] = pow10_d(gl[g] - best);
        }
        for (int a = 1; a <= alts; a++) {
            double* out = &s.byAllele[(i * static_cast<size_t>(alts) + static_cast<size_t>(a - 1)) * 3];
            // Visits the genotypes without allele a. For a = 1 of two alternates these are 0/0,
            // 0/2 and 2/2, at indexes 0, 3 and 5.
            auto eachWithout = [alts, a](auto&& fn) {
                for (int q = 0; q <= alts; q++)
                    for (int p = 0; p <= q; p++)
                        if (p != a && q != a)
                            fn(static_cast<size_t>(q * (q + 1) / 2 + p));
            };
            double m = kNegInf;
            eachWithout([&](size_t g) { m = std::max(m, gl[g]); });
            // Equality means that a best genotype lacks a, so the terms already scaled by best can
            // be added. Otherwise the sum needs its own largest value, and logSum does the work.
            if (shared && m == best) {
                double sum = 0;
                eachWithout([&](size_t g) { sum += s.scaled[g]; });
                out[0] = best + std::log10(sum);
            } else {
                s.terms.clear();
                eachWithout([&](size_t g) { s.terms.push_back(gl[g]); });
                out[0] = logSum(s.terms.data(), s.terms.size());
            }
            s.terms.clear();
            for (int q = 0; q <= alts; q++)
                for (int p = 0; p <= q; p++)
                    if ((p == a) != (q == a))
                        s.terms.push_back(gl[q * (q + 1) / 2 + p]);
            out[1] = logSum(s.terms.data(), s.terms.size());
            out[2] = gl[a * (a + 1) / 2 + a];
        }
    }
    for (int a = 1; a <= alts; a++) {
        for (size_t i = 0; i < n; i++) {
            std::vector<double>& c = s.collapsed[i].gl;
            // The entry still holds values from the previous alternate or site. Left empty, it
            // keeps a flat sample out of the count of chromosomes.
            c.clear();
            if (!s.informative[i])
                continue;
            const double* v = &s.byAllele[(i * static_cast<size_t>(alts) + static_cast<size_t>(a - 1)) * 3];
            c.assign(v, v + 3);
            plScale(c);
        }
        // The filter is off because flat samples were already left out on their full likelihoods.
        // A sample that tells nothing about this alternate may collapse to equal values, and it
        // still has to bring its two chromosomes.
        biallelic_diploid_compute(s.collapsed, priors, s.one, false);
        result.mleCounts.push_back(s.one.mleCounts[0]);
        s.alleles[a - 1] = {s.one.log10LikelihoodAC0, s.one.log10LikelihoodACgt0,
                            s.one.log10PosteriorACgt0};
    }
    rankAlleles(s.alleles, priors, result);

    // Reference against any alternate; a flat sample still brings its two
    // chromosomes.
    for (size_t i = 0; i < samples.size(); i++) {
        const std::vector<double>& gl = samples[i].gl;
        std::vector<double>& c = s.collapsed[i].gl;
        c.clear();
        if (gl.empty())
            continue;
        if (!isInformative(gl)) {
            // Three equal values pass the unfiltered run below and add two chromosomes without
            // favouring a genotype; a sample with no values adds none.
            c.assign(3, 0.0);
            continue;
        }
        c.push_back(gl[0]);
        s.terms.clear();
        // Genotypes 0/q, one reference copy: indexes 1 and 3 for two alternates.
        for (int q = 1; q <= alts; q++)
            s.terms.push_back(gl[q * (q + 1) / 2]);
        c.push_back(logSum(s.terms.data(), s.terms.size()));
        s.terms.clear();
        // Genotypes without a reference copy: indexes 2, 4 and 5 for two alternates.
        for (int q = 1; q <= alts; q++)
            for (int p = 1; p <= q; p++)
                s.terms.push_back(gl[q * (q + 1) / 2 + p]);
        c.push_back(logSum(s.terms.data(), s.terms.size()));
        plScale(c);
    }
    biallelic_diploid_compute(s.collapsed, priors, s.one, false);
    copySite(s.one, result);
}

// Collapses every informative sample to ploidy + 1 values by a per-genotype
// copy count; others become all zeros, which the informative filter drops.
template <class CopiesOf>
void collapseOmniploid(int alts, const std::vector<GenotypeLikelihoods>& samples, MultiScratch& s,
                       CopiesOf copiesOf)
{
    for (size_t i = 0; i < samples.size(); i++) {
        const GenotypeLikelihoods& g = samples[i];
        std::vector<double>& c = s.collapsed[i].gl;
        // biallelic_omniploid_compute takes the number of chromosomes from this field and asserts
        // that gl holds ploidy + 1 values.
        s.collapsed[i].ploidy = g.ploidy;
        c.clear();
        if (g.gl.empty())
            continue;
        if (!isInformative(g.gl)) {
            c.assign(static_cast<size_t>(g.ploidy) + 1, 0.0);
            continue;
        }
        // Minus infinity is the log10 of zero, the start for sums built up with log10_add.
        c.assign(static_cast<size_t>(g.ploidy) + 1, kNegInf);
        walkGenotypes(s.ac, alts, g.ploidy, [&](const std::vector<int>& counts, int index) {
            VASSERT(static_cast<size_t>(index) < g.gl.size());
            // Genotypes with the same number of copies share a slot: at ploidy 4, counts {2,1,1}
            // and {1,2,1} both go to slot 1 when the copies of the second alternate are counted.
            double& v = c[copiesOf(counts)];
            v = log10_add(v, g.gl[index]);
        });
        // The omniploid run tests the scaled values again, so a sample whose collapsed values are
        // all equal drops out of that run.
        plScale(c);
    }
}

// The same sequence as the diploid version, but each collapse walks the genotypes by copies per
// allele, as ploidy may differ between samples.
void multiAllelicOmniploid(int alts, const std::vector<GenotypeLikelihoods>& samples,
                           const std::vector<double>& priors, AlleleFrequencyResult& result)
{
    MultiScratch& s = multiScratch();
    result.mleCounts.clear();
    result.log10PAbsent.clear();
    s.collapsed.resize(samples.size());
    s.alleles.resize(alts);
    for (int a = 1; a <= alts; a++) {
        collapseOmniploid(alts, samples, s,
                          [a](const std::vector<int>& counts) { return counts[a]; });
        biallelic_omniploid_compute(s.collapsed, priors, s.one);
        result.mleCounts.push_back(s.one.mleCounts[0]);
        s.alleles[a - 1] = {s.one.log10LikelihoodAC0, s.one.log10LikelihoodACgt0,
                            s.one.log10PosteriorACgt0};
    }
    rankAlleles(s.alleles, priors, result);
    // All alternate copies are counted together, which gives the run of reference against any
    // alternate for the site values.
    collapseOmniploid(alts, samples, s, [](const std::vector<int>& counts) {
        int alt = 0;
        for (size_t i = 1; i < counts.size(); i++)
            alt += counts[i];
        return alt;
    });
    biallelic_omniploid_compute(s.collapsed, priors, s.one);
    copySite(s.one, result);
}

} // namespace

bool isInformative(const std::vector<double>& gl)
{
    double sum = 0;
    for (double x : gl)
        sum += x;
    // Expects values scaled so that the best is 0: {0, 0, 0} is flat, {0, -3, -6} is not. An empty
    // vector counts as flat, and the negated test lets a NaN sum count as informative.
    return !(sum >= -0.1);
}

// Adds the samples one by one for each alternate copy count k, then judges the count from the
// column of the last sample. The priors need an entry for each count from 0 to twice the number of
// samples used.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors,
                               AlleleFrequencyResult& result, bool informativeOnly)
{
    thread_local std::vector<const double*> gls;
    thread_local std::vector<double> rows, L;
    gls.clear();
    for (const GenotypeLikelihoods& s : samples)
        if (!s.gl.empty() && (!informativeOnly || isInformative(s.gl)))
            gls.push_back(s.gl.data());
    const int n = static_cast<int>(gls.size());
    const int numChr = 2 * n;
    VASSERT((int)log10Priors.size() >= numChr+1);
    result.mleCounts.clear();
    result.log10PAbsent.clear();

    // Y(k)[j]: log10 likelihood of the first j samples given k alternate
    // copies among their 2j chromosomes; three rows k-2, k-1, k in a ring.
    const size_t width = static_cast<size_t>(n) + 1;
    rows.resize(3 * width);
    L.resize(static_cast<size_t>(numChr) + 1);
    CountSearch search;
    int k = 0;
    for (;; k++) {
        // For k = 5 the current row is 2, k-1 lies in row 1 and k-2 in row 0; the row being
        // overwritten held k-3, which is no longer needed.
        double* yk = &rows[(k % 3) * width];
        const double* yk1 = &rows[((k + 2) % 3) * width];
        const double* yk2 = &rows[((k + 1) % 3) * width];
        yk[0] = 0;
        if (k == 0) {
            for (int j = 1; j <= n; j++)
                yk[j] = yk[j - 1] + gls[j - 1][0];
        } else {
            // Entries with k > 2j are never read.
            for (int j = std::max(1, (k + 1) / 2); j <= n; j++) {
                const int t = 2 * j;
                const double* g = gls[j - 1];
                double aa = kNegInf, ab = kNegInf, bb = kNegInf;
                // Sample j has two reference, one or two alternate copies, weighted by the ways to
                // draw them: (t-k)(t-k-1), 2k(t-k) and k(k-1), out of t(t-1). For t = 4 and k = 2
                // these are 2, 8 and 2 of 12. The conditions keep out draws that need more copies
                // than there are, which would take the log of zero.
                if (k < t - 1)
                    aa = log10_int(t - k) + log10_int(t - k - 1) + yk[j - 1] + g[0];
                if (k < t)
                    ab = log10_int(2) + log10_int(k) + log10_int(t - k) + yk1[j - 1] + g[1];
                if (k >= 2)
                    bb = log10_int(k) + log10_int(k - 1) + yk2[j - 1] + g[2];
                double v = k >= 2 ? log10_add(aa, log10_add(ab, bb)) : log10_add(aa, ab);
                yk[j] = v - (log10_int(t) + log10_int(t - 1));
            }
        }
        L[k] = yk[n];
        // update runs before the end test, so the last count is judged too. Without samples numChr
        // is 0 and the loop ends after k = 0 with a likelihood of 1.
        if (search.update(k, L[k], log10Priors[k]) || k == numChr)
            break;
    }
    fillResult(L.data(), k, search.kMLE, search.kMAP, log10Priors, result);
}

// The general form of the diploid programme, for samples of differing ploidy. Flat samples are
// left out here without an option to keep them.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors,
                                 AlleleFrequencyResult& result)
{
    thread_local std::vector<const GenotypeLikelihoods*> taking;
    thread_local std::vector<double> rows, L;
    taking.clear();
    int numChr = 0, pmax = 0;
    for (const GenotypeLikelihoods& s : samples) {
        if (s.gl.empty() || !isInformative(s.gl))
            continue;
        const int ploidy = s.ploidy;
        const std::vector<double>& gl = s.gl;
        VASSERT((int)gl.size() == ploidy+1);
        taking.push_back(&s);
        numChr += ploidy;
        pmax = std::max(pmax, ploidy);
    }
    VASSERT((int)log10Priors.size() >= numChr+1);
    result.mleCounts.clear();
    result.log10PAbsent.clear();

    // Y(k)[j] as in the diploid programme, over the chromosomes of the
    // first j samples; the last pmax + 1 rows in a ring.
    const int n = static_cast<int>(taking.size());
    const size_t width = static_cast<size_t>(n) + 1;
    // A sample of ploidy p looks back as far as row k - p, so pmax + 1 rows suffice; fewer would
    // overwrite a row still to be read.
    const int ring = pmax + 1;
    rows.resize(static_cast<size_t>(ring) * width);
    L.resize(static_cast<size_t>(numChr) + 1);
    auto row = [&](int k) { return &rows[static_cast<size_t>(k % ring) * width]; };
    CountSearch search;
    int k = 0;
    for (;; k++) {
        double* yk = row(k);
        yk[0] = 0;
        int nprev = 0;
        for (int j = 1; j <= n; j++) {
            const int p = taking[j - 1]->ploidy;
            const double* gl = taking[j - 1]->gl.data();
            const int nj = nprev + p;
            if (k == 0) {
                yk[j] = yk[j - 1] + gl[0];
            } else {
                double sum = kNegInf;
                const int mhi = std::min(p, k);
                // m is this sample's share of the k alternate copies. The lower bound leaves the
                // earlier samples no more copies than their nprev chromosomes can hold.
                for (int m = std::max(0, k - nprev); m <= mhi; m++) {
                    // The weight is C(k, m) * C(nj - k, p - m) / C(nj, p). For nj = 4, p = 2 and k
                    // = 2 the products are 1, 4 and 1 of 6, the same shares as in the diploid
                    // programme.
                    double term = row(k - m)[j - 1] + gl[m] + log10_binomial_coeff(k, m) +
                                  log10_binomial_coeff(nj - k, p - m);
                    sum = log10_add(sum, term);
                }
                // When k exceeds nj no m fits, and the entry stays minus infinity.
                yk[j] = sum == kNegInf ? kNegInf : sum - log10_binomial_coeff(nj, p);
            }
            nprev = nj;
        }
        L[k] = yk[n];
        if (search.update(k, L[k], log10Priors[k]) || k == numChr)
            break;
    }
    fillResult(L.data(), k, search.kMLE, search.kMAP, log10Priors, result);
}

namespace af_diploid {
void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
             const std::vector<double>& log10Priors, AlleleFrequencyResult& result)
{
    if (alts > 1)
        return multiAllelicDiploid(alts, samples, log10Priors, result);
    VASSERT(alts == 1);
    // The filter is on here, as the samples come uncollapsed and a flat one should not add
    // chromosomes.
    biallelic_diploid_compute(samples, log10Priors, result, true);
}
} // namespace af_diploid

namespace af_omniploid {
void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
             const std::vector<double>& log10Priors, AlleleFrequencyResult& result)
{
    if (alts > 1)
        return multiAllelicOmniploid(alts, samples, log10Priors, result);
    VASSERT(alts == 1);
    biallelic_omniploid_compute(samples, log10Priors, result);
}
} // namespace af_omniploid

// Multiplies each genotype's likelihood by its probability under the allele frequencies and
// rescales the results together. The number of alleles is read from ac.counts, so ac must have
// been set up for this site, and out needs room for every genotype.
void genotype_log10_posteriors(double* out, const double* log10Freqs,
                               const std::vector<double>& gl, int ploidy, AlleleCount& ac)
{
    const int nAlts = static_cast<int>(ac.counts.size()) - 1;
    VASSERT(nAlts >= 0);
    const double logPloidyFactorial = log10_factorial(ploidy);
    int n = 0;
    walkGenotypes(ac, nAlts, ploidy, [&](const std::vector<int>& counts, int index) {
        VASSERT(static_cast<size_t>(index) < gl.size());
        double v = gl[index] + logPloidyFactorial;
        for (int i = 0; i <= nAlts; i++)
            if (counts[i] > 0)
                v += counts[i] * log10Freqs[i] - log10_factorial(counts[i]);
        out[index] = v;
        n++;
    });
    normalize_log10(std::span<double>(out, n), true);
}

// Repeats two steps: expected copies per allele from the genotype posteriors, then frequencies
// from those copies plus the pseudocounts. The presence and absence values are worked out once,
// from the final frequencies.
void multinomial_compute(int nAlts, const std::vector<GenotypeLikelihoods>& samples,
                         const std::vector<double>& pseudoCounts, AlleleFrequencyResult& result)
{
    const int a = nAlts + 1;
    VASSERT((int)pseudoCounts.size() == a);
    thread_local std::vector<double> freqs, expected, acc, post;
    thread_local AlleleCount ac;
    // Starts with all alleles equally frequent, for instance 1/3 each with two alternates.
    freqs.assign(a, -log10_int(a));
    expected.assign(a, 0.0);
    acc.resize(a);
    size_t maxGenotypes = 1;
    for (const GenotypeLikelihoods& s : samples)
        maxGenotypes = std::max(maxGenotypes, s.gl.size());
    post.resize(maxGenotypes);
    // Gives counts its a entries, from which genotype_log10_posteriors takes the number of
    // alleles.
    ac.init(nAlts, 0);

    for (int round = 1;; round++) {
        std::fill(acc.begin(), acc.end(), kNegInf);
        for (const GenotypeLikelihoods& s : samples) {
            if (s.gl.empty())
                continue;
            genotype_log10_posteriors(post.data(), freqs.data(), s.gl, s.ploidy, ac);
            walkGenotypes(ac, nAlts, s.ploidy, [&](const std::vector<int>& counts, int index) {
                // Adds the genotype's posterior once per copy it holds, so over all genotypes a
                // sample contributes as many expected copies as its ploidy.
                for (int i = 0; i < a; i++)
                    if (counts[i] > 0)
                        acc[i] = log10_add(acc[i], log10_int(counts[i]) + post[index]);
            });
        }
        double change = 0;
        bool failed = false;
        double total = 0;
        for (int i = 0; i < a; i++) {
            const double e = pow10_d(acc[i]);
            const double d = std::fabs(expected[i] - e);
            // Noted separately because std::max keeps change when d is NaN, and the loop would
            // then seem to have settled.
            failed |= std::isnan(d);
            change = std::max(change, d);
            expected[i] = e;
            total += e + pseudoCounts[i];
        }
        const double logTotal = std::log10(total);
        for (int i = 0; i < a; i++)
            freqs[i] = std::log10(expected[i] + pseudoCounts[i]) - logTotal;
        // A NaN never converges; stop rather than spin.
        if (failed || change <= 0.1 || round >= kMaxEMIterations)
            break;
    }

    result.mleCounts.clear();
    result.log10PAbsent.assign(nAlts, 0.0);
    for (int i = 1; i < a; i++)
        result.mleCounts.push_back(
            std::isnan(expected[i]) ? 0 : static_cast<int>(std::lround(expected[i])));
    double logNone = 0;
    for (const GenotypeLikelihoods& s : samples) {
        if (s.gl.empty())
            continue;
        // Computed again because post holds just the last sample, and under the frequencies of the
        // round before.
        genotype_log10_posteriors(post.data(), freqs.data(), s.gl, s.ploidy, ac);
        for (int alt = 1; alt < a; alt++) {
            double present = kNegInf;
            walkGenotypes(ac, nAlts, s.ploidy, [&](const std::vector<int>& counts, int index) {
                if (counts[alt] > 0)
                    present = log10_add(present, post[index]);
            });
            // Sums the log10 probabilities over the samples, so the result is the probability that
            // no sample carries the allele.
            double& absent = result.log10PAbsent[alt - 1];
            // Rounding can bring the summed posterior to 1 or slightly above; 1 minus it would
            // then be zero or negative, and the log of a negative number is NaN.
            if (present >= 0)
                absent = kNegInf;
            else
                absent += std::log10(1 - pow10_d(present));
        }
        // Genotype 0 has all copies on the reference, so the sum over samples is the log10
        // probability that the site has no alternate.
        logNone += post[0];
    }
    result.log10LikelihoodAC0 = logNone;
    result.log10LikelihoodACgt0 = std::log10(1 - pow10_d(logNone));
    // Both priors are equal, so they shift the two posteriors alike and leave the balance given by
    // the likelihoods.
    result.log10PriorAC0 = -1e-10;
    result.log10PriorACgt0 = -1e-10;
    result.log10PosteriorAC0 = logNone - 1e-10;
    result.log10PosteriorACgt0 = result.log10LikelihoodACgt0 - 1e-10;
    normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACgt0);
    normalizePair(result.log10PosteriorAC0, result.log10PosteriorACgt0);
}
