/*
 * Estimates by maximum likelihood how reads at heterozygous sites split between the two alleles,
 * per site and per segment. groupSitesByContig orders the sites and prepareSites gives them
 * pseudo-targets and cached fractions; setSegments then names the site ranges, and fitModel fits
 * three global parameters and one fraction per segment. The fit functions for single parameters
 * are const and return their optimum, leaving fitModel to store it. logLikelihood reads
 * segmentFractions and segmentSites_ side by side, so after setSegments the fractions must be set
 * anew.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/math/special_functions/beta.hpp>

#include "base/BrentOptimizer.h"
#include "base/JavaRandom.h"
#include "base/special_functions.h"

namespace {

// x ln y with 0 ln 0 = 0: a site without reads of one allele has likelihood
// 1 for that allele's factor even at a fraction of 0.
double xlog(double x, double y)
{
    return x == 0 ? 0 : x * std::log(y);
}

double logSumExp(double x, double y)
{
    const double hi = std::max(x, y), lo = std::min(x, y);
    return hi + std::log(1 + std::exp(lo - hi));
}

} // namespace

const BrentOptimizer& alleleFractionOptimizer()
{
    static const BrentOptimizer optimizer(1000, 0.001, 0.001);
    return optimizer;
}

JavaUtil::Random& alleleFractionTieBreaker()
{
    static JavaUtil::Random random(42);
    return random;
}

// Adds the likelihoods of the alternate allele being the minor and the major one, without a factor
// of a half. For a = 1, r = 3, lambda = 1 and f = 0.25 that is 0.25 * 0.75^3 + 0.75 * 0.25^3 =
// 0.117, so the result is about -2.14.
double hetSiteLogLikelihood(int32_t a, int32_t r, double lambda, double f)
{
    const double n = static_cast<double>(a) + r;
    const double t1 = xlog(a, f) + r * std::log(lambda) + xlog(r, 1 - f) - n * std::log((1 - f) * lambda + f);
    const double t2 = xlog(a, 1 - f) + r * std::log(lambda) + xlog(r, f) - n * std::log(lambda * f + (1 - f));
    return logSumExp(t1, t2);
}

// A contig's sites must stand together in inputSites, because the copy starts at its first site
// and stops at the next contig.
void AllelicFraction::groupSitesByContig()
{
    contigRuns.clear();
    std::map<std::string, size_t> firstSite;
    const std::string* previous = nullptr;
    for (size_t i = 0; i < inputSites.size(); ++i) {
        const std::string& contig = inputSites[i].contig;
        if (!previous || *previous != contig) {
            contigRuns.push_back(contig);
            firstSite.emplace(contig, i);
        }
        previous = &contig;
    }
    sortedContigs = contigRuns;
    std::sort(sortedContigs.begin(), sortedContigs.end());
    sites.clear();
    for (const std::string& contig : sortedContigs)
        for (size_t i = firstSite[contig]; i < inputSites.size() && inputSites[i].contig == contig; ++i)
            sites.push_back(inputSites[i]);
}

void AllelicFraction::prepareSites()
{
    pseudoTargets.clear();
    pseudoTargets.reserve(sites.size());
    for (const HetPileup& s : sites) {
        Target t;
        t.contig = s.contig;
        t.start = s.position;
        t.end = s.position + 1;
        t.name = s.contig + "_" + std::to_string(s.position);
        pseudoTargets.push_back(std::move(t));
    }
    // Emptied first, because siteMinorFractions answers from a filled cache at cacheBias and would
    // return the fractions of the former sites.
    siteFractionCache.clear();
    siteFractionCache = siteMinorFractions(cacheBias);
    alleleFractionTieBreaker().setSeed(42);
}

std::vector<double> AllelicFraction::siteMinorFractions(double bias) const
{
    if (!siteFractionCache.empty() && std::fabs(bias - cacheBias) < 1e-8)
        return siteFractionCache;
    std::vector<double> out;
    out.reserve(sites.size());
    for (const HetPileup& s : sites) {
        const double x = static_cast<double>(s.altCount) / (static_cast<double>(s.refCount) + s.altCount);
        // The search starts from the alternate share folded into 0 to 0.5: 3 alternate reads and 1
        // reference read give 0.75, so 0.25.
        const double start = x < 0.5 ? x : 1 - x;
        const auto f = [&](double fraction) { return hetSiteLogLikelihood(s.altCount, s.refCount, bias, fraction); };
        out.push_back(alleleFractionOptimizer().optimize(f, false, 0, 0.5, start).first);
    }
    return out;
}

void AllelicFraction::setSegments(std::vector<SiteRange> ranges)
{
    segmentSites_ = std::move(ranges);
}

void AllelicFraction::initSegmentFractions()
{
    segmentFractions.clear();
    for (const SiteRange& seg : segmentSites_) {
        if (seg.end <= seg.first) {
            segmentFractions.push_back(0.5);
            continue;
        }
        double expected = 0, depth = 0;
        for (int32_t i = seg.first; i < seg.end; ++i) {
            const HetPileup& s = sites[static_cast<size_t>(i)];
            const double a = s.altCount, r = s.refCount;
            // Chance that the alternate allele is the minor one.
            const double p = boost::math::ibeta(a + 1, r + 1, 0.5);
            expected += a * p + r * (1 - p);
            depth += a + r;
        }
        // The added 1 and 2 act as one more read of each allele and keep the fraction above 0. A
        // single site with 1 alternate and 3 reference reads has p = 0.8125, so expected is 1.375
        // and the fraction is 2.375 / 6, about 0.396.
        segmentFractions.push_back((expected + 1) / (depth + 2));
    }
}

double AllelicFraction::segmentLogLikelihood(int32_t k, double meanBias, double biasVariance,
                                             double outlierProbability, double minorFraction) const
{
    const SiteRange& seg = segmentSites_[static_cast<size_t>(k)];
    if (seg.end <= seg.first)
        return 0;
    // Gamma distribution of the bias: shape alpha, rate beta.
    const double alpha = meanBias * meanBias / biasVariance;
    // Chosen with alpha so that alpha / beta is the mean and alpha / beta^2 the variance: mean 1
    // and variance 0.1 give 10 for both.
    const double beta = meanBias / biasVariance;
    const double logPi = std::log(outlierProbability);
    const double logHalfInlier = std::log((1 - outlierProbability) / 2);
    const double gammaNorm = alpha * std::log(beta) - logGamma(alpha);
    double sum = 0;
    for (int32_t i = seg.first; i < seg.end; ++i) {
        const HetPileup& s = sites[static_cast<size_t>(i)];
        const double a = s.altCount, r = s.refCount, n = a + r;
        // An outlier's alternate fraction is taken as uniform over 0 to 1, which integrates to a!
        // r! / (n + 1)!, or 1/6 for one read of each allele.
        const double outlier = logPi + logGamma(a + 1) + logGamma(r + 1) - logGamma(n + 2);
        // The bias integrated out by a gamma approximation of its posterior
        // around the posterior mode.
        const auto inlier = [&](double phi) {
            const double psi = 1 - phi;
            // The mode is the positive root of beta psi x^2 + w x - phi (alpha + r - 1) = 0, where
            // the derivative of the bias's log posterior vanishes.
            const double w = (a - alpha + 1) * psi + beta * phi;
            const double mode =
                (std::sqrt(w * w + 4 * beta * phi * psi * (alpha + r - 1)) - w) / (2 * beta * psi);
            const double q = psi / (psi * mode + phi);
            const double curvature = n * q * q - (alpha + r - 1) / (mode * mode);
            // rho and tau are the shape and rate of the gamma density with the same mode, (rho -
            // 1) / tau, and the same second log-derivative there. The return value is the
            // integrand at the mode divided by that density, in logs.
            const double rho = 1 - curvature * mode * mode;
            const double tau = -curvature * mode;
            return logHalfInlier + gammaNorm + xlog(a, phi) + xlog(r, psi) + (alpha + r - rho) * std::log(mode) +
                   (tau - beta) * mode - n * std::log(psi * mode + phi) + logGamma(rho) - rho * std::log(tau);
        };
        const double h1 = inlier(minorFraction);
        const double h2 = inlier(1 - minorFraction);
        const double m = std::max({outlier, h1, h2});
        sum += m + std::log(std::exp(outlier - m) + std::exp(h1 - m) + std::exp(h2 - m));
    }
    return sum;
}

double AllelicFraction::logLikelihood(double meanBias, double biasVariance, double outlierProbability) const
{
    double sum = 0;
    for (size_t k = 0; k < segmentSites_.size(); ++k)
        sum += segmentLogLikelihood(static_cast<int32_t>(k), meanBias, biasVariance, outlierProbability,
                                    segmentFractions[k]);
    return sum;
}

double AllelicFraction::fitMeanBias() const
{
    const auto f = [this](double mu) { return logLikelihood(mu, biasVariance, outlierProbability); };
    return alleleFractionOptimizer().optimize(f, false, 0, 5, meanBias).first;
}

double AllelicFraction::fitBiasVariance() const
{
    const auto f = [this](double var) { return logLikelihood(meanBias, var, outlierProbability); };
    return alleleFractionOptimizer().optimize(f, false, 0, 1, biasVariance).first;
}

double AllelicFraction::fitOutlierProbability() const
{
    const auto f = [this](double pi) { return logLikelihood(meanBias, biasVariance, pi); };
    return alleleFractionOptimizer().optimize(f, false, 0, 0.1, outlierProbability).first;
}

// Given the global parameters the segments share no term, so each fraction can be searched by
// itself.
std::vector<double> AllelicFraction::fitSegmentFractions() const
{
    std::vector<double> out;
    out.reserve(segmentSites_.size());
    for (size_t k = 0; k < segmentSites_.size(); ++k) {
        const auto f = [&](double x) {
            return segmentLogLikelihood(static_cast<int32_t>(k), meanBias, biasVariance, outlierProbability, x);
        };
        out.push_back(alleleFractionOptimizer().optimize(f, false, 0, 0.5, segmentFractions[k]).first);
    }
    return out;
}

double AllelicFraction::fitModel()
{
    cacheBias = 1.0;
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    initSegmentFractions();
    double previous = 0, current = 0;
    for (int iteration = 0; iteration < 50; ++iteration) {
        // All three searches see the previous round's values, as the results are stored only
        // afterwards; the segment fractions are then fitted at the new ones.
        const double mu = fitMeanBias();
        const double var = fitBiasVariance();
        const double pi = fitOutlierProbability();
        meanBias = mu;
        biasVariance = var;
        outlierProbability = pi;
        segmentFractions = fitSegmentFractions();
        current = logLikelihood(meanBias, biasVariance, outlierProbability);
        // The first round has no earlier likelihood to compare with, as previous is then still 0.
        if (iteration != 0 && std::fabs(current - previous) < 0.5)
            break;
        previous = current;
    }
    return current;
}
