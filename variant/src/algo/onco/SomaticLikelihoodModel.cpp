/*
 * Fits Dirichlet pseudocounts to a read-by-allele likelihood matrix and turns the fit into
 * evidence and per-allele odds. The fit alternates two steps: digamma weights from the current
 * pseudocounts, then expected counts from those weights plus the prior. The evidence runs the fit,
 * recomputes the read responsibilities from its result and adds the Dirichlet constants. The odds
 * compare the evidence of the full matrix with that of matrices lacking one alt column. Both the
 * fit and the evidence weight reads through the same row helper, so they treat underflowed reads
 * alike.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/Assert.h"
#include "base/Logger.h"
#include "base/log10_tables.h"
#include "base/special_functions.h"

namespace SomaticLikelihoodModel {

namespace {

constexpr double kEulerGamma = 0.5772156649015329;
// This is log10(e); multiplying by it turns natural logs into log10.
constexpr double kLog10E = 0.4342944819032518;
// Smaller responsibilities add nothing to the entropy term.
constexpr double kResponsibilityFloor = 1e-8;

// The weighted likelihoods u_a = w_a * P(read r | a) into u; returns their
// sum, 0 when the read adds nothing. A row that underflows to all zeros is
// taken from its log10 values, scaled by the row's largest, when they are
// given.
double weightedRow(uint64_t r, uint64_t nAllele, const std::vector<double>& likelihoods,
                   const std::vector<double>* log10Likelihoods, const std::vector<double>& w,
                   std::vector<double>& u)
{
    const size_t row = r * nAllele;
    double sum = 0;
    for (size_t a = 0; a < nAllele; ++a) {
        u[a] = w[a] * likelihoods[row + a];
        sum += u[a];
    }
    // Only an exact zero triggers the fallback. Log10 values of -400 and -401 are both 0 as
    // doubles, but relative to their maximum they become 1 and 0.1. The returned sum is then on a
    // per-row scale, so callers may use only the ratios u[a] / sum.
    if (sum != 0 || !log10Likelihoods)
        return sum;
    const std::vector<double>& x = *log10Likelihoods;
    double m = x[row];
    for (size_t a = 1; a < nAllele; ++a)
        m = std::max(m, x[row + a]);
    // With every entry at minus infinity, the subtraction below would give NaN. The negated test
    // also turns away a NaN maximum.
    if (!(m > -std::numeric_limits<double>::infinity()))
        return 0;
    for (size_t a = 0; a < nAllele; ++a) {
        u[a] = w[a] * pow10_d(x[row + a] - m);
        sum += u[a];
    }
    return sum;
}

// Adds to counts without clearing them, so callers zero the vector first. Dividing by the row sum
// makes each contributing read add one in total, and the zero check keeps that division defined.
void addExpectedCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                       const std::vector<double>* log10Likelihoods, const std::vector<double>& w,
                       std::vector<double>& u, std::vector<double>& counts)
{
    for (uint64_t r = 0; r < nRead; ++r) {
        const double sum = weightedRow(r, nAllele, likelihoods, log10Likelihoods, w, u);
        if (sum == 0)
            continue;
        for (size_t a = 0; a < nAllele; ++a)
            counts[a] += u[a] / sum;
    }
}

const Logger& modelLogger()
{
    static const Logger logger("SomaticLikelihoodModel");
    return logger;
}

std::vector<double> ones(uint64_t n)
{
    return std::vector<double>(n, 1.0);
}

} // namespace

double digamma(double x)
{
    VASSERT_TEXT(x > 0, "x > 0.");
    // Close to zero the first two terms of the expansion suffice: 1e-5 gives about -100000.577.
    if (x <= 1e-5)
        return -1 / x - kEulerGamma;
    // Uses psi(x) = psi(x + 1) - 1/x until the argument reaches 49. Starting from 1 that takes 48
    // nested calls, so the depth stays bounded.
    if (x < 49)
        return digamma(x + 1) - 1 / x;
    // Nested form of the series terms 1/(12x^2) - 1/(120x^4) + 1/(252x^6), subtracted from log(x)
    // - 1/(2x).
    const double b = 1 / (x * x);
    return std::log(x) - 0.5 / x - b * (1.0 / 12 - b * (1.0 / 120 - b / 252));
}

namespace {

// psi(sum alpha), the sum in index order; alpha not empty.
double digammaOfSum(const std::vector<double>& alpha)
{
    double total = 0;
    for (double v : alpha)
        total += v;
    return digamma(total);
}

} // namespace

// For alpha {1, 1}, psi(1) - psi(2) is -1, so both weights are exp(-1), about 0.368. Each entry
// must be positive or digamma asserts. The empty case returns early because its sum of 0 would
// fail the same assertion.
void digammaWeights(const std::vector<double>& alpha, std::vector<double>& weights)
{
    weights.resize(alpha.size());
    if (alpha.empty())
        return;
    const double s = digammaOfSum(alpha);
    for (size_t a = 0; a < alpha.size(); ++a)
        weights[a] = std::exp(digamma(alpha[a]) - s);
}

// Skipping the exponential keeps tiny weights finite: for alpha {1e-5, 1} the first entry is about
// -43429, where digammaWeights yields 0.
void log10DigammaWeights(const std::vector<double>& alpha, std::vector<double>& out)
{
    out.resize(alpha.size());
    if (alpha.empty())
        return;
    const double s = digammaOfSum(alpha);
    for (size_t a = 0; a < alpha.size(); ++a)
        out[a] = (digamma(alpha[a]) - s) * kLog10E;
}

// One expectation step for a given alpha, with no prior added and no iteration. It passes no log10
// matrix, so a read whose linear row underflowed is dropped, not rescaled.
void expectedAlleleCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                          const std::vector<double>& alpha, std::vector<double>& counts)
{
    counts.assign(nAllele, 0.0);
    std::vector<double> w, u(nAllele);
    digammaWeights(alpha, w);
    addExpectedCounts(nRead, nAllele, likelihoods, nullptr, w, u, counts);
}

// Alpha {1, 1} gives 0, and {2, 1} gives log10(2), about 0.301. For a single allele the two lgamma
// terms cancel, so the result is 0 whatever alpha is.
double log10DirichletConstant(const std::vector<double>& alpha)
{
    double total = 0, lgammas = 0;
    for (double v : alpha) {
        total += v;
        lgammas += logGamma(v);
    }
    return (logGamma(total) - lgammas) * kLog10E;
}

void sumReadPosteriors(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                       std::vector<double>& sums)
{
    sums.assign(nAllele, 0.0);
    if (nAllele == 0)
        return;
    // A scratch copy of each row, since the normalisation writes in place and the input is const.
    std::vector<double> row(nAllele);
    for (uint64_t r = 0; r < nRead; ++r) {
        const auto first = log10Likelihoods.begin() + static_cast<std::ptrdiff_t>(r * nAllele);
        row.assign(first, first + static_cast<std::ptrdiff_t>(nAllele));
        normalize_log10(row, false);
        for (size_t a = 0; a < nAllele; ++a)
            sums[a] += row[a];
    }
}

// Two reads with likelihoods {1, 0} and a prior of {1, 1} go from {1, 1} to {3, 1} in pass one, a
// change of 2 against a total of 4. Pass two repeats {3, 1}, the change is 0, and 2 is returned.
// Prior entries should be positive: an allele with no prior and no reads would get pseudocount 0,
// which digamma rejects in the next pass.
size_t fitAlleleFractions(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                          const std::vector<double>* log10Likelihoods,
                          const std::vector<double>& priorPseudocounts, std::vector<double>& posterior,
                          size_t maxPasses)
{
    VASSERT_TEXT(likelihoods.size() == nRead * nAllele, "likelihoods.size() == nRead * nAllele");
    VASSERT_TEXT(priorPseudocounts.size() == nAllele, "priorPseudocounts.size() == nAllele");
    // A flat start, whatever the prior.
    posterior.assign(nAllele, 1.0);
    if (nAllele == 0)
        return 0;
    std::vector<double> w, u(nAllele), counts(nAllele);
    for (size_t pass = 1;; ++pass) {
        digammaWeights(posterior, w);
        counts.assign(nAllele, 0.0);
        addExpectedCounts(nRead, nAllele, likelihoods, log10Likelihoods, w, u, counts);
        double change = 0, total = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            // The counts were all computed from the old posterior, so overwriting it entry by
            // entry does not disturb this pass.
            const double next = counts[a] + priorPseudocounts[a];
            change += std::fabs(next - posterior[a]);
            total += next;
            posterior[a] = next;
        }
        // Tested before the pass limit, so a fit converging on its last allowed pass gives no
        // warning. With no reads and a prior of ones, the first pass already ends here.
        if (change < kConvergence * total)
            return pass;
        if (pass >= maxPasses) {
            char msg[160];
            std::snprintf(msg, sizeof(msg),
                          "Allele fractions of %llu reads over %llu alleles not converged after %zu passes",
                          static_cast<unsigned long long>(nRead), static_cast<unsigned long long>(nAllele),
                          pass);
            modelLogger().log(Logger::WARN, msg);
            return pass;
        }
    }
}

void getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts,
                                 std::vector<double>& posterior)
{
    fitAlleleFractions(nRead, nAllele, likelihoods, nullptr, priorPseudocounts, posterior);
}

// Adds, over the reads, the expected log10 likelihood minus the responsibilities' negative
// entropy, then the prior's constant less the posterior's. With one allele each responsibility is
// 1 and the constants vanish, leaving the plain sum of the log10 likelihoods.
double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts)
{
    VASSERT_TEXT(log10Likelihoods.size() == nRead * nAllele, "log10Likelihoods.size() == nRead*nAllele");
    VASSERT_TEXT(likelihoods.size() == log10Likelihoods.size(),
                 "likelihoods.size() == log10Likelihoods.size()");
    VASSERT_TEXT(priorPseudocounts.size() == nAllele, "priorPseudocounts.size() == nAllele");
    if (nAllele == 0)
        return 0;
    std::vector<double> alpha;
    fitAlleleFractions(nRead, nAllele, likelihoods, &log10Likelihoods, priorPseudocounts, alpha);

    std::vector<double> w, u(nAllele);
    // Weights are taken afresh from the final alpha, because those inside the fit belong to the
    // pseudocounts before its last update.
    digammaWeights(alpha, w);
    double e = 0;
    for (uint64_t r = 0; r < nRead; ++r) {
        const double sum = weightedRow(r, nAllele, likelihoods, &log10Likelihoods, w, u);
        if (sum == 0)
            continue;
        const double inv = 1 / sum;
        const size_t row = r * nAllele;
        double lik = 0, entropy = 0;
        // The floor also keeps a responsibility of 0 away from log10, where 0 times minus infinity
        // would make the entropy NaN.
        for (size_t a = 0; a < nAllele; ++a) {
            const double rho = u[a] * inv;
            lik += rho * log10Likelihoods[row + a];
            if (rho >= kResponsibilityFloor)
                entropy += rho * std::log10(rho);
        }
        e += lik - entropy;
    }
    return log10DirichletConstant(priorPseudocounts) - log10DirichletConstant(alpha) + e;
}

// Leave-one-out comparison: each alt allele in turn is removed and the fractions are refitted from
// scratch. A positive entry means the reads are better explained with that allele present. Allele
// 0 is never removed.
void log10OddsPerAllele(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                        std::vector<double>& odds)
{
    // Must come first, since nAllele - 1 is unsigned and would wrap around at 0.
    if (nAllele == 0) {
        odds.clear();
        return;
    }
    odds.resize(nAllele - 1);
    std::vector<double> likelihoods(log10Likelihoods.size());
    for (size_t i = 0; i < likelihoods.size(); ++i)
        likelihoods[i] = pow10_d(log10Likelihoods[i]);
    const double all = log10Evidence(nRead, nAllele, log10Likelihoods, likelihoods, ones(nAllele));

    std::vector<double> reducedLog10, reduced;
    reducedLog10.reserve(nRead * (nAllele - 1));
    reduced.reserve(nRead * (nAllele - 1));
    for (size_t i = 1; i < nAllele; ++i) {
        reducedLog10.clear();
        reduced.clear();
        // Drops column i from the flat matrix while keeping read order. With 3 alleles, 2 reads
        // and i = 1, indices 0, 2, 3 and 5 remain, giving rows of width 2. Both matrices are
        // filtered together so their entries still correspond.
        for (size_t k = 0; k < log10Likelihoods.size(); ++k) {
            if (k % nAllele == i)
                continue;
            reducedLog10.push_back(log10Likelihoods[k]);
            reduced.push_back(likelihoods[k]);
        }
        odds[i - 1] = all - log10Evidence(nRead, nAllele - 1, reducedLog10, reduced, ones(nAllele - 1));
    }
}

} // namespace SomaticLikelihoodModel
