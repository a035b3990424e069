/*
 * Recursively splits a run of probe values where their mean shifts and returns the pieces in left
 * to right order. findChangePoints centres the values, takes the arc with the strongest statistic
 * and accepts it outright, by permutation, or by a tail probability combined with permutations;
 * two-sample tests then decide which ends of the arc become breaks. The random draws made here
 * come from one shared generator on the calling thread, so the order of tests and recursive calls
 * is part of the result.
 */
#include "algo/cnv/ChangePoints.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <boost/math/distributions/normal.hpp>

#include "algo/cnv/ArcStatistics.h"
#include "algo/cnv/ReadCountTable.h"
#include "base/MTRandom.h"
#include "base/coop.h"

namespace {

// Below these sizes pool tasks cost more than they save.
constexpr int32_t kParallelProbes = 2000;
constexpr int32_t kPermutationBatch = 32;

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
    // Antiderivative written in z = t - 0.5, where t(1 - t) equals (1 - 4z*z)/4. Both ends of the
    // range must lie strictly between 0 and 1, because f divides by zero at either limit.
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
    // Sums the series log 2 - 2 log x - 2 * sum of cdf(-x * sqrt(k) / 2) / k, starting with the
    // terms k = 1 and 2. Small x makes the terms fade slowly, hence the closed form above.
    double l0 = std::log(2.0) - 2 * std::log(x);
    double l1 = l0 - 2 * normalCdf(-x * std::sqrt(1.0) / 2) / 1 - 2 * normalCdf(-x * std::sqrt(2.0) / 2) / 2;
    int32_t dk = 2;
    int32_t k = 2;
    while (std::fabs((l1 - l0) / l1) > tol) {
        l0 = l1;
        // Each pass doubles the number of terms (2, 4, 8, ...), and the loop ends once a whole
        // pass moves the sum by no more than the relative tolerance.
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
    // The boundary table is triangular: the row for nrejc holds nrejc + 1 entries and follows all
    // shorter rows. For nrejc = 3 it starts at 6 and covers entries 6 to 9.
    const size_t row = size_t(nrejc) * size_t(nrejc + 1) / 2;
    int32_t nrej = 0;
    // One permutation's verdict; true when the test has ended with result.
    const auto decide = [&](int32_t np, bool exceeds, bool& result) {
        if (exceeds)
            ++nrej;
        // Must come before the table lookup: with nrej above nrejc the index would run into the
        // next row.
        if (nrej > nrejc) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "nrej reached %d with np = %d in %s.\n", nrejc, np, mode);
            result = false;
            return true;
        }
        // Stops early as significant when so few exceedances have turned up by this permutation
        // that the boundary is reached. Otherwise the test runs to nperm, and staying within nrejc
        // there also counts as significant.
        const int32_t bound = table[row + size_t(nrej)];
        if (np + 1 >= bound) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "seg bdry reached %d with np = %d in %s.\n", bound, np, mode);
            result = true;
            return true;
        }
        result = true;
        return np + 1 == seg.params.nperm;
    };
    thread_coop* pool = seg.parent->pool();
    bool result = false;
    if (!pool || seg.numProbes < kParallelProbes) {
        Segment copy(seg);
        for (int32_t np = 0;; ++np) {
            copy.values = seg.values;
            shuffle(copy.values, rng);
            if (decide(np, stat(copy) >= observed, result))
                return result;
        }
    }
    // A batch is shuffled here in draw order and its statistics computed on
    // the pool; the generator is put back to where the deciding permutation
    // left it, so the draws that follow are those of the one-by-one search.
    std::vector<Segment> copies(size_t(kPermutationBatch), seg);
    std::vector<MTRandom> after(size_t(kPermutationBatch), rng);
    // Chars rather than bool, since vector<bool> packs bits and pool tasks writing neighbouring
    // results would then race.
    std::vector<char> exceeds(size_t(kPermutationBatch), 0);
    for (int32_t first = 0;; first += kPermutationBatch) {
        // The last batch may be short: with nperm 10000 it holds 16, after 312 full ones. Its
        // final permutation makes decide end the test.
        const int32_t count = std::min(kPermutationBatch, seg.params.nperm - first);
        for (int32_t k = 0; k < count; ++k) {
            copies[size_t(k)].values = seg.values;
            shuffle(copies[size_t(k)].values, rng);
            after[size_t(k)] = rng;
        }
        forEachIndex(pool, size_t(count), [&](size_t k) { exceeds[k] = stat(copies[k]) >= observed; });
        // Verdicts are taken in draw order, so permutations after the deciding one are ignored
        // although their statistics were computed.
        for (int32_t k = 0; k < count; ++k) {
            if (decide(first + k, exceeds[size_t(k)] != 0, result)) {
                rng = after[size_t(k)];
                return result;
            }
        }
    }
}

} // namespace

// One generator with a fixed seed for the whole process, so a repeated run with the same sequence
// of calls gets the same draws. Any added, dropped or reordered draw changes the later tests.
MTRandom& segmentationRandom()
{
    static MTRandom rng(25);
    return rng;
}

// Approximates the chance that the maximal statistic exceeds b through arcs longer than the
// fraction delta, by summing over ngrid cells from 0.5 to 1 - delta. With delta 0.1 and ngrid 4
// the cells are 0.1 wide and end at 0.9.
double arcTailProbability(const Segment& seg, double b)
{
    const double dincr = (0.5 - seg.delta) / seg.ngrid;
    const double bn = b / std::sqrt(double(seg.numProbes));
    const auto n = size_t(std::max(seg.ngrid, 0));
    // The grid points as the running sums make them, then each term apart.
    std::vector<double> tls(n), tms(n), terms(n);
    // Both start one step low because the loop adds dincr before storing; the first cell then
    // begins at 0.5 and tm is its midpoint.
    double tl = 0.5 - dincr;
    double tm = 0.5 - dincr / 2;
    for (size_t g = 0; g < n; ++g) {
        tl += dincr;
        tm += dincr;
        tls[g] = tl;
        tms[g] = tm;
    }
    forEachChunk(seg.parent ? seg.parent->pool() : nullptr, n, 8, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const double x = bn / std::sqrt(tms[i] * (1 - tms[i]));
            const double nu = overshoot(x, seg.tol);
            terms[i] = nu * nu * inverseSquareIntegral(tls[i], dincr);
        }
    });
    // Added in index order after the parallel part, so rounding does not depend on how the chunks
    // were shared out.
    double sum = 0;
    for (double t : terms)
        sum += t;
    return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

// Tests whether the first nA values of x and the nB after them differ in mean, returning the
// p-value and nperm. A group of one yields 1, so a lone probe at an edge never supports a break.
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
    // Works on the smaller group to save draws. The factor just under 1 keeps rounding from hiding
    // permutations that tie with the observed difference, and t is the between-group sum of
    // squares.
    if (nA <= nB) {
        m = nA;
        o = 0.99999 * std::fabs(sA / nA - xbar);
        t = o * o * nA * n / nB;
    } else {
        m = nB;
        o = 0.99999 * std::fabs(sB / nB - xbar);
        t = o * o * nB * n / nA;
    }
    // A squared t statistic above 25 with at least 10 values in the smaller group is taken as p =
    // 0, without using any draws.
    if (t / ((ss - n * xbar * xbar - t) / (n - 2)) > 25 && m >= 10)
        return {0.0, double(nperm)};
    MTRandom& rng = segmentationRandom();
    int32_t nrej = 0;
    for (int32_t p = 0; p < nperm; ++p) {
        double sum = 0;
        // Only the last m places are drawn, which is enough for a random group of size m. px need
        // not be reset, since a random subset of any arrangement is equally random.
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
    // Too short to give two pieces of minWidth. With a positive minWidth this also catches an
    // empty segment before the division by n.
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
    // Splits the work by arc length: permutations handle arcs up to kmax, the tail formula the
    // longer ones. For kmax 25 and n 260, delta is 0.1.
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
    // Shrunk slightly so that a permutation equal to the observed value but for rounding still
    // counts against it.
    arc->stat *= 0.99999;
    const bool obvious = b >= 7 && std::min(arc->numProbes, n - arc->numProbes) >= 10;
    if (!obvious) {
        bool significant;
        if (seg->hybrid) {
            const double pTail = arcTailProbability(*seg, b);
            if (pTail > par.alpha)
                return unchanged();
            // The tail probability uses up part of alpha and permutations get the rest. With nperm
            // 10000, alpha 0.01 and pTail 0.00395, 60.5 truncates to 60 allowed exceedances.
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
    // Ranges are half-open, so an arc reaching e has no right flank and i1 is the only break.
    if (i2 == e) {
        seg->setRange(s, i1);
        SegmentList right = findChangePoints(std::move(arc));
        result = findChangePoints(std::move(seg));
        join(result, std::move(right));
        return result;
    }
    // p1 tests the break at i1 (left flank against arc), p2 the break at i2 (arc against right
    // flank). Both read the centred values of seg, so they must run before setRange alters it.
    const double p1 = twoSamplePermutationP(*seg, i1 - s, arc->numProbes, seg->values.data()).first;
    const double p2 =
        twoSamplePermutationP(*arc, arc->numProbes, e - i2, seg->values.data() + (i1 - s)).first;
    const double alpha = par.alpha;
    if (p2 > alpha && p1 > alpha)
        return unchanged();
    // Only the break at i1 holds, so the arc absorbs the right flank. For 0 to 100 with arc 40 to
    // 60, the pieces are 0 to 40 and 40 to 100.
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
    // The break at i2 holds here. If i1 holds too there are three pieces; otherwise the left flank
    // and arc stay together as s to i2.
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
