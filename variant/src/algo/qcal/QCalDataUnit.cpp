/*
 * Keeps observation and error counts for recalibration, adds them, and turns a pair of counts into
 * an empirical quality. Errors enter as real numbers through errorUnits and are held as integers,
 * so sums do not depend on the order of folding. Both cell types share addCounts and
 * empiricalQualityOf, so a bare count and a table cell give the same answers. QCalCountArray holds
 * the bare counts with a bitmap of written blocks, and its add walks that bitmap rather than the
 * cells.
 */
#include "algo/qcal/QCalDataUnit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "algo/qcal/AlignQualBase.h"
#include "base/log10_tables.h"

// Rounds to whole units: 0.25 errors become 4194304.
uint64_t errorUnits(double errors)
{
    const double units = std::nearbyint(errors * QCalDataUnit::kErrorUnit);
    // Written as a negated test so that NaN also gives 0.
    if (!(units > 0))
        return 0;
    // The constant is 2^64; casting a double that large to uint64_t would be undefined.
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

namespace {

// Both counts wrap rather than overflow.
void addCounts(int64_t& observations, uint64_t& errors, int64_t moreObservations, uint64_t moreErrors)
{
    // The sum goes through unsigned arithmetic because signed overflow is undefined.
    observations = static_cast<int64_t>(static_cast<uint64_t>(observations) +
                                        static_cast<uint64_t>(moreObservations));
    errors += moreErrors;
}

} // namespace

void QCalDataUnit::add(const QCalDataUnit& other)
{
    addCounts(observations, errors, other.observations, other.errors);
}

namespace {

double empiricalQualityOf(int64_t observations, uint64_t errors, int maxQuality, double priorQ)
{
    const AlignQualBase& t = AlignQualBase::tables();
    // Errors round half up and gain one, observations gain two: 3.5 errors in 100 observations
    // give e = 5, n = 102.
    double e = std::trunc(static_cast<double>(errors) / QCalDataUnit::kErrorUnit + 0.5) + 1.0;
    double n = static_cast<double>(observations) + 2.0;
    // From here on n would reach the int limit, so e is scaled by the same ratio as n.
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
        // The strict comparison leaves a tie with the lower quality; q 0 seeds the search.
        if (q == 0 || score > bestScore) {
            best = q;
            bestScore = score;
        }
    }
    return best < maxQuality ? best : maxQuality;
}

} // namespace

double QCalDataUnit::computeEmpiricalQuality(int maxQuality, double priorQ)
{
    empiricalQuality = empiricalQualityOf(observations, errors, maxQuality, priorQ);
    return empiricalQuality;
}

void QCalCount::add(const QCalCount& other)
{
    addCounts(observations, errors, other.observations, other.errors);
}

double QCalCount::empiricalQuality(int maxQuality, double priorQ) const
{
    return empiricalQualityOf(observations, errors, maxQuality, priorQ);
}

void QCalCountArray::Free::operator()(QCalCount* p) const
{
    std::free(p);
}

// At least one cell is requested, so a null pointer means failure even for an empty array.
QCalCountArray::QCalCountArray(size_t cells)
    : size_(cells),
      // calloc leaves large blocks to fresh zero pages: nothing is touched.
      cells_(static_cast<QCalCount*>(std::calloc(cells ? cells : 1, sizeof(QCalCount)))),
      touched_((cells >> kWordShift) + 1, 0)
{
    if (!cells_)
        throw std::bad_alloc();
}

void QCalCountArray::add(const QCalCountArray& other)
{
    for (size_t w = 0; w < other.touched_.size(); ++w)
        for (uint64_t bits = other.touched_[w]; bits; bits &= bits - 1) {
            // Word 1 with bit 2 set is block 66, which starts at cell 16896.
            const size_t first = ((w << 6) + static_cast<size_t>(std::countr_zero(bits))) << kBlockShift;
            // The last block may be cut short by the array's end.
            const size_t last = std::min(size_, first + (size_t{1} << kBlockShift));
            for (size_t i = first; i < last; ++i)
                if (!other.cells_[i].empty())
                    (*this)[i].add(other.cells_[i]);
        }
}
