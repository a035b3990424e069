#include "algo/onco/tnsnv/PowerCalc.h"

#include <cmath>

#include "base/Assert.h"
#include "base/log10_tables.h"

namespace {

// Log odds of k alternate reads out of n: a variant at the observed fraction
// against one at no more than the capped fraction (no variant for a cap of
// 0). 0 when the cap reaches the observed fraction; NaN at n = 0.
double countLogOdds(int n, int k, double e, double cap)
{
    const double f = static_cast<double>(k) / n;
    const double g = cap < f ? cap : f;
    const auto refLik = [e](double x) { return (1 - e) * (1 - x) + e * x; };
    const auto altLik = [e](double x) { return x * (1 - e) + (1 - x) * e; };
    return (k * std::log10(altLik(f)) + (n - k) * std::log10(refLik(f))) -
           (k * std::log10(altLik(g)) + (n - k) * std::log10(refLik(g)));
}

struct Threshold {
    int count = -1;        // the smallest qualifying alternate count, or -1
    double fraction = 0;   // the interpolation share, when a count qualifies
};

// The first k = 0 .. n whose log odds reaches the threshold, and the share of
// the way from L(k - 1) (0 for k = 0) to L(k) that lies beyond it.
Threshold searchThreshold(int n, double e, double cap, double lod)
{
    double previous = 0;
    for (int k = 0; k <= n; ++k) {
        const double l = countLogOdds(n, k, e, cap);
        if (l >= lod)
            return {k, 1 - (lod - previous) / (l - previous)};
        previous = l;
    }
    return {};
}

double binomialProb(int n, int j, double log10p)
{
    return pow10_d(log10_binomial_prob(n, j, log10p));
}

// P(at least k of n reads are alternate) with the interpolated share of
// P(exactly k - 1); 0 when no count qualifies.
double tailPower(int n, const Threshold& t, double p)
{
    if (t.count < 0)
        return 0;
    const double log10p = std::log10(p);
    double sum = 0;
    for (int j = t.count; j <= n; ++j)
        sum += binomialProb(n, j, log10p);
    if (t.count > 0)
        sum += t.fraction * binomialProb(n, t.count - 1, log10p);
    return sum;
}

} // namespace

void TumorPowerCalc::init(int maxDepth, double errorRate, double alleleFracCap, double lodThreshold,
                          double alleleFrac, double errorInAlt)
{
    this->errorRate = errorRate;
    this->alleleFracCap = alleleFracCap;
    this->lodThreshold = lodThreshold;
    this->alleleFrac = alleleFrac;
    this->errorInAlt = errorInAlt != 0;
    powers.resize(static_cast<size_t>(maxDepth));
    for (int n = 0; n < maxDepth; ++n)
        powers[static_cast<size_t>(n)] = computePower(n);
}

double TumorPowerCalc::computePower(int depth) const
{
    const Threshold t = searchThreshold(depth, errorRate, alleleFracCap, lodThreshold);
    const double p = errorInAlt ? alleleFrac * (1 - errorRate) + (1 - alleleFrac) * errorRate
                                : alleleFrac * (1 - errorRate);
    return tailPower(depth, t, p);
}

double TumorPowerCalc::power(int depth) const
{
    VASSERT(depth >= 0);
    if (static_cast<size_t>(depth) < powers.size())
        return powers[static_cast<size_t>(depth)];
    return computePower(depth);
}

void StrandBiasPowerCalc::init(int maxDepth, double errorRate, double alleleFracCap, double lodThreshold,
                               double errorShare)
{
    this->errorRate = errorRate;
    this->alleleFracCap = alleleFracCap;
    this->lodThreshold = lodThreshold;
    this->errorShare = errorShare;
    minAltCount.resize(static_cast<size_t>(maxDepth));
    interpolationFraction.resize(static_cast<size_t>(maxDepth));
    for (int n = 0; n < maxDepth; ++n) {
        const Threshold t = searchThreshold(n, errorRate, alleleFracCap, lodThreshold);
        minAltCount[static_cast<size_t>(n)] = t.count;
        if (t.count >= 0)
            interpolationFraction[static_cast<size_t>(n)] = t.fraction;
    }
}

double StrandBiasPowerCalc::power(int depth, double alleleFrac) const
{
    VASSERT(depth >= 0);
    Threshold t;
    if (static_cast<size_t>(depth) < minAltCount.size())
        t = {minAltCount[static_cast<size_t>(depth)], interpolationFraction[static_cast<size_t>(depth)]};
    else
        t = searchThreshold(depth, errorRate, alleleFracCap, lodThreshold);
    const double p = alleleFrac * (1 - errorRate) + (1 - alleleFrac) * errorRate * errorShare;
    return tailPower(depth, t, p);
}

double calcNormalPower(size_t depth, double errorRate, double lodThreshold)
{
    const int n = static_cast<int>(depth);
    const double log10Err = std::log10(errorRate);
    const double log10Ok = std::log10(1 - errorRate);
    const double h = std::log10(0.5 * (1 - errorRate) + 0.5 * errorRate);
    // The first count of reference reads m whose log odds reaches the threshold.
    double previous = 0;
    for (int i = 0; i <= n; ++i) {
        const double odds = (n - i) * log10Err + i * log10Ok - ((n - i) * h + i * h);
        if (odds < lodThreshold) {
            previous = odds;
            continue;
        }
        // A true homozygous-reference normal shows at most n - i others.
        double sum = 0;
        for (int j = 0; j <= n - i; ++j)
            sum += binomialProb(n, j, log10Err);
        if (i > 0)
            sum += (1 - (lodThreshold - previous) / (odds - previous)) * binomialProb(n, n - i + 1, log10Err);
        return sum;
    }
    return 0;
}

void NormalPowerCalc::init(int maxDepth, double errorRate, double lodThreshold)
{
    this->errorRate = errorRate;
    this->lodThreshold = lodThreshold;
    powers.resize(static_cast<size_t>(maxDepth));
    for (int n = 0; n < maxDepth; ++n)
        powers[static_cast<size_t>(n)] = calcNormalPower(static_cast<size_t>(n), errorRate, lodThreshold);
}

double NormalPowerCalc::power(int depth) const
{
    VASSERT(depth >= 0);
    if (static_cast<size_t>(depth) < powers.size())
        return powers[static_cast<size_t>(depth)];
    return calcNormalPower(static_cast<size_t>(depth), errorRate, lodThreshold);
}
