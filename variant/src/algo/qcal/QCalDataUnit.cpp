#include "algo/qcal/QCalDataUnit.h"

#include <cmath>
#include <limits>

#include "algo/qcal/AlignQualBase.h"
#include "base/log10_tables.h"

uint64_t errorUnits(double errors)
{
    const double units = std::nearbyint(errors * QCalDataUnit::kErrorUnit);
    if (!(units > 0))
        return 0;
    if (units >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(units);
}

QCalDataUnit QCalDataUnit::fromRow(double reported, int64_t observations, double errors)
{
    QCalDataUnit c;
    c.estimatedQReported = reported;
    c.observations = observations;
    c.errors = errorUnits(errors);
    return c;
}

void QCalDataUnit::add(const QCalDataUnit& other)
{
    observations = static_cast<int64_t>(static_cast<uint64_t>(observations) +
                                        static_cast<uint64_t>(other.observations));
    errors += other.errors;
}

double QCalDataUnit::computeEmpiricalQuality(int maxQuality, double priorQ)
{
    const AlignQualBase& t = AlignQualBase::tables();
    double e = std::trunc(errorCount() + 0.5) + 1.0;
    double n = static_cast<double>(observations) + 2.0;
    if (observations >= 2147483645) {
        e = std::trunc(e * (2147483646.0 / n) + 0.5);
        n = 2147483646.0;
    }
    // Both fit an int whenever e <= n; otherwise the coefficient is not a number.
    const double logBinomial = n >= 0 && e <= n ? log10_binomial_coeff(static_cast<int>(n),
                                                                       static_cast<int>(e))
                                                : std::numeric_limits<double>::quiet_NaN();
    const double minusMax = -std::numeric_limits<double>::max();
    int best = 0;
    double bestScore = 0;
    for (int q = 0; q <= AlignQualBase::kMaxEmpiricalQuality; ++q) {
        const double dist = std::fabs(std::trunc(q - priorQ));
        const int d = dist < AlignQualBase::kPriorWidth ? static_cast<int>(dist)
                                                        : AlignQualBase::kPriorWidth;
        double b = t.error[q] * e + logBinomial + t.correct[q] * (n - e);
        if (!std::isfinite(b))
            b = minusMax;
        const double score = t.prior[d] + b;
        if (q == 0 || score > bestScore) {
            best = q;
            bestScore = score;
        }
    }
    empiricalQuality = best < maxQuality ? best : maxQuality;
    return empiricalQuality;
}
