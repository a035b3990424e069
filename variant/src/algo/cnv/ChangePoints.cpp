#include "algo/cnv/ChangePoints.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <boost/math/distributions/normal.hpp>

#include "algo/cnv/ArcStatistics.h"
#include "algo/cnv/ReadCountTable.h"
#include "base/MTRandom.h"

namespace {

// Fisher-Yates with one draw per position, from the top.
void shuffle(std::vector<double>& v, MTRandom& rng)
{
    for (auto i = int32_t(v.size()); i >= 1; --i) {
        const double u = rng.genrand();
        const auto r = int32_t(u * i);
        if (r < i - 1)
            std::swap(v[size_t(r)], v[size_t(i - 1)]);
    }
}

double normalCdf(double x)
{
    static const boost::math::normal_distribution<double> standard;
    return boost::math::cdf(standard, x);
}

// The integral of 1/(t(1 - t))^2 over [x, x + a].
double inverseSquareIntegral(double x, double a)
{
    const auto f = [](double y) {
        const double z = y - 0.5;
        return 8 * z / (1 - 4 * z * z) + 2 * std::log((1 + 2 * z) / (1 - 2 * z));
    };
    return f(x + a) - f(x);
}

// The overshoot correction of the maximal statistic's tail.
double overshoot(double x, double tol)
{
    if (x <= 0.01)
        return std::exp(-0.583 * x);
    double l0 = std::log(2.0) - 2 * std::log(x);
    double l1 = l0 - 2 * normalCdf(-x * std::sqrt(1.0) / 2) / 1 - 2 * normalCdf(-x * std::sqrt(2.0) / 2) / 2;
    int32_t dk = 2;
    int32_t k = 2;
    while (std::fabs((l1 - l0) / l1) > tol) {
        l0 = l1;
        for (int32_t i = 0; i < k; ++i) {
            ++dk;
            l1 -= 2 * normalCdf(-x * std::sqrt(double(dk)) / 2) / dk;
        }
        k *= 2;
    }
    return std::exp(l1);
}

void identified(int32_t a, int32_t b)
{
    if (cnvDebugLevel)
        fprintf(stderr, "Identified new segment: %d -> %d.\n", a, b);
}

// Permutation test of the observed arc statistic; true when significant.
template <class Statistic>
bool permutationSignificant(const Segment& seg, double observed, int32_t nrejc, const char* mode, Statistic stat)
{
    const std::vector<int32_t>& table = seg.parent->boundaries();
    MTRandom& rng = segmentationRandom();
    Segment copy(seg);
    const size_t row = size_t(nrejc) * size_t(nrejc + 1) / 2;
    int32_t nrej = 0;
    for (int32_t np = 0;; ++np) {
        copy.values = seg.values;
        shuffle(copy.values, rng);
        if (stat(copy) >= observed)
            ++nrej;
        if (nrej > nrejc) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "nrej reached %d with np = %d in %s.\n", nrejc, np, mode);
            return false;
        }
        const int32_t bound = table[row + size_t(nrej)];
        if (np + 1 >= bound) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "seg bdry reached %d with np = %d in %s.\n", bound, np, mode);
            return true;
        }
        if (np + 1 == seg.params.nperm)
            return true;
    }
}

} // namespace

MTRandom& segmentationRandom()
{
    static MTRandom rng(25);
    return rng;
}

double arcTailProbability(const Segment& seg, double b)
{
    const double dincr = (0.5 - seg.delta) / seg.ngrid;
    const double bn = b / std::sqrt(double(seg.numProbes));
    double tl = 0.5 - dincr;
    double tm = 0.5 - dincr / 2;
    double sum = 0;
    for (int32_t g = 0; g < seg.ngrid; ++g) {
        tl += dincr;
        tm += dincr;
        const double x = bn / std::sqrt(tm * (1 - tm));
        const double nu = overshoot(x, seg.tol);
        sum += nu * nu * inverseSquareIntegral(tl, dincr);
    }
    return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

std::pair<double, double> twoSamplePermutationP(const Segment& seg, int32_t nA, int32_t nB, const double* x)
{
    const int32_t nperm = seg.params.nperm;
    if (nA == 1 || nB == 1)
        return {1.0, double(nperm)};
    const int32_t n = nA + nB;
    std::vector<double> px(x, x + n);
    double sA = 0;
    double sB = 0;
    double ss = 0;
    for (int32_t i = 0; i < n; ++i) {
        (i < nA ? sA : sB) += x[i];
        ss += x[i] * x[i];
    }
    const double xbar = (sA + sB) / n;
    int32_t m;
    double o;
    double t;
    if (nA <= nB) {
        m = nA;
        o = 0.99999 * std::fabs(sA / nA - xbar);
        t = o * o * nA * n / nB;
    } else {
        m = nB;
        o = 0.99999 * std::fabs(sB / nB - xbar);
        t = o * o * nB * n / nA;
    }
    if (t / ((ss - n * xbar * xbar - t) / (n - 2)) > 25 && m >= 10)
        return {0.0, double(nperm)};
    MTRandom& rng = segmentationRandom();
    int32_t nrej = 0;
    for (int32_t p = 0; p < nperm; ++p) {
        double sum = 0;
        for (int32_t i = n; i >= n - m + 1; --i) {
            const double u = rng.genrand();
            const auto r = int32_t(i * u);
            std::swap(px[size_t(i - 1)], px[size_t(r)]);
            sum += px[size_t(i - 1)];
        }
        if (o <= std::fabs(sum / m - xbar))
            ++nrej;
    }
    return {double(nrej) / nperm, double(nperm)};
}

SegmentList findChangePoints(std::unique_ptr<Segment> seg)
{
    const int32_t n = seg->numProbes;
    const SegmentParams par = seg->params;
    if (cnvDebugLevel)
        fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", seg->start, seg->end, n);
    SegmentList result;
    if (n < 2 * seg->parent->params().minWidth) {
        result.push_back(std::move(seg));
        return result;
    }
    double mean = 0;
    for (double v : seg->values)
        mean += v;
    mean /= n;
    seg->tss = 0;
    for (double& v : seg->values) {
        v -= mean;
        seg->tss += v * v;
    }
    seg->hybrid = par.method == "hybrid" && par.nmin < n;
    if (seg->hybrid)
        seg->delta = double(par.kmax + 1) / n;

    std::unique_ptr<Segment> arc = maxArcStatistic(*seg);
    const double b = std::sqrt(arc->stat);
    const auto unchanged = [&] {
        result.push_back(std::move(seg));
        return std::move(result);
    };
    // Also stops on a statistic that is not a number, which splits nothing.
    if (!(b > 0.1))
        return unchanged();
    arc->stat *= 0.99999;
    const bool obvious = b >= 7 && std::min(arc->numProbes, n - arc->numProbes) >= 10;
    if (!obvious) {
        bool significant;
        if (seg->hybrid) {
            const double pTail = arcTailProbability(*seg, b);
            if (pTail > par.alpha)
                return unchanged();
            const auto nrejc = int32_t(par.nperm * (par.alpha - pTail));
            const int32_t kmax = par.kmax;
            significant = permutationSignificant(*seg, arc->stat, nrejc, "Hybrid mode",
                                                 [kmax](const Segment& c) { return hybridArcStatistic(c, kmax); });
        } else {
            const auto nrejc = int32_t(par.nperm * par.alpha);
            significant = permutationSignificant(*seg, arc->stat, nrejc, "Brute-force mode",
                                                 [](const Segment& c) { return maxArcStatistic(c)->stat; });
        }
        if (!significant)
            return unchanged();
    }

    // Pieces are searched right to left and joined left to right.
    const int32_t s = seg->start;
    const int32_t e = seg->end;
    const int32_t i1 = arc->start;
    const int32_t i2 = arc->end;
    const auto join = [](SegmentList& into, SegmentList&& pieces) {
        for (auto& p : pieces)
            into.push_back(std::move(p));
    };
    if (i2 == e) {
        seg->setRange(s, i1);
        SegmentList right = findChangePoints(std::move(arc));
        result = findChangePoints(std::move(seg));
        join(result, std::move(right));
        return result;
    }
    const double p1 = twoSamplePermutationP(*seg, i1 - s, arc->numProbes, seg->values.data()).first;
    const double p2 =
        twoSamplePermutationP(*arc, arc->numProbes, e - i2, seg->values.data() + (i1 - s)).first;
    const double alpha = par.alpha;
    if (p2 > alpha && p1 > alpha)
        return unchanged();
    if (p2 > alpha) {
        identified(i1, e);
        identified(s, i1);
        arc->setRange(i1, e);
        seg->setRange(s, i1);
        SegmentList right = findChangePoints(std::move(arc));
        result = findChangePoints(std::move(seg));
        join(result, std::move(right));
        return result;
    }
    auto rightPiece = std::make_unique<Segment>(arc->contig, i2, e, arc->parent);
    rightPiece->params = arc->params;
    identified(i2, e);
    SegmentList right = findChangePoints(std::move(rightPiece));
    if (p1 <= alpha) {
        identified(s, i1);
        identified(i1, i2);
        seg->setRange(s, i1);
        SegmentList middle = findChangePoints(std::move(arc));
        result = findChangePoints(std::move(seg));
        join(result, std::move(middle));
    } else {
        identified(s, i2);
        seg->setRange(s, i2);
        result = findChangePoints(std::move(seg));
    }
    join(result, std::move(right));
    return result;
}
