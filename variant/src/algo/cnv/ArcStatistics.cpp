/*
 * Scores how strongly some stretch of a centred segment departs from the rest, by differences of
 * partial sums. Both searches cut the partial sums into blocks and use the block extremes to bound
 * what an arc can score, which lets them skip most of the quadratic set of arcs. One returns the
 * best arc itself as a new segment, the other just the statistic over arcs that are short or
 * nearly the full length. The values must already be centred and tss filled in, because the final
 * normalisation relies on both.
 */
#include "algo/cnv/ArcStatistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/cnv/Segments.h"

namespace {

// Partial sums and, per block of consecutive probes, the extreme partial
// sums with their first positions.
struct Blocks {
    std::vector<double> sums;
    std::vector<int32_t> lo, hi; // first and last probe of each block
    std::vector<double> minS, maxS;
    std::vector<int32_t> minAt, maxAt;

    // Needs 1 <= nb <= n, or a block would be empty. Block ends are rounded from equal shares: n =
    // 10 and nb = 3 give 0-2, 3-6 and 7-9, and the last block ends at n - 1.
    Blocks(const std::vector<double>& x, int32_t n, int32_t nb)
        : sums(size_t(n)), lo(size_t(nb)), hi(size_t(nb)), minS(size_t(nb)), maxS(size_t(nb)), minAt(size_t(nb)),
          maxAt(size_t(nb))
    {
        double s = 0;
        for (int32_t p = 0; p < n; ++p) {
            s += x[size_t(p)];
            sums[size_t(p)] = s;
        }
        int32_t first = 0;
        for (int32_t k = 0; k < nb; ++k) {
            const auto k_ = size_t(k);
            lo[k_] = first;
            hi[k_] = int32_t(std::lround(double(k + 1) * n / nb)) - 1;
            minS[k_] = maxS[k_] = sums[size_t(first)];
            minAt[k_] = maxAt[k_] = first;
            for (int32_t p = first + 1; p <= hi[k_]; ++p) {
                const double v = sums[size_t(p)];
                if (v < minS[k_]) {
                    minS[k_] = v;
                    minAt[k_] = p;
                }
                if (v > maxS[k_]) {
                    maxS[k_] = v;
                    maxAt[k_] = p;
                }
            }
            first = hi[k_] + 1;
        }
    }

    double S(int32_t p) const { return sums[size_t(p)]; }
};

// The same for len and n - len, so an arc and its complement score alike. With n = 10, d = 3 and
// len = 2 it is 90 / 16 = 5.625. A len of 0 or n divides by zero.
double bssOf(int32_t n, double d, int32_t len)
{
    return double(n) * d * d / (double(len) * double(n - len));
}

// Divides bss by the mean residual: n = 12, tss = 30 and bss = 10 give 10 / (20 / 10) = 5. When
// almost no residual is left the divisor becomes 1 / (n - 2) instead, which keeps the result
// finite. The strict flag matters just where tss equals bss + 0.0001.
double normalised(double bss, double tss, int32_t n, bool strict)
{
    const bool flat = strict ? tss < bss + 0.0001 : tss <= bss + 0.0001;
    return flat ? double(n - 2) * bss : bss / ((tss - bss) / double(n - 2));
}

// The arcs that start and end in blocks k and l, k <= l. Their lengths lie in alenLo..alenHi,
// limit bounds their score from above, and alen and bss describe the arc between the two extremes
// that lie furthest apart.
struct BlockPair {
    int32_t k, l;
    int32_t alenLo, alenHi, alen;
    double limit, bss;
};

} // namespace

std::unique_ptr<Segment> maxArcStatistic(const Segment& seg)
{
    const int32_t n = seg.numProbes;
    const int32_t w = seg.params.minWidth;
    const int32_t nb = n < 50 ? 1 : int32_t(std::lround(std::sqrt(float(n))));
    const Blocks b(seg.values, n, nb);

    // Zero at n - 1 stands for the full sum of centred values. If no partial sum differs from
    // zero, both positions stay there and the result is an empty arc with statistic 0.
    double gmin = 0;
    double gmax = 0;
    int32_t gminAt = n - 1;
    int32_t gmaxAt = n - 1;
    for (size_t k = 0; k < size_t(nb); ++k) {
        if (b.minS[k] < gmin) {
            gmin = b.minS[k];
            gminAt = b.minAt[k];
        }
        if (b.maxS[k] > gmax) {
            gmax = b.maxS[k];
            gmaxAt = b.maxAt[k];
        }
    }
    int32_t bestI = std::min(gminAt, gmaxAt);
    int32_t bestJ = std::max(gminAt, gmaxAt);
    const double d = gmax - gmin;
    double best = 0;
    // The first arc may be shorter than minWidth; an empty one (a rounding
    // rest in the last partial sum) scores nothing.
    if (d > 0 && bestJ > bestI) {
        best = bssOf(n, d, bestJ - bestI);

        std::vector<BlockPair> pairs;
        for (int32_t k = 0; k < nb; ++k) {
            for (int32_t l = k; l < nb; ++l) {
                const auto k_ = size_t(k);
                const auto l_ = size_t(l);
                BlockPair p{k, l, 0, 0, 0, 0, 0};
                p.alenHi = std::min(b.hi[l_] - b.lo[k_], n - w);
                p.alenLo = std::max(k == l ? 1 : b.lo[l_] - b.hi[k_], w);
                const double s1 = std::fabs(b.maxS[k_] - b.minS[l_]);
                const double s2 = std::fabs(b.maxS[l_] - b.minS[k_]);
                const double s = std::max(s1, s2);
                // For a given difference the score is largest where L (n - L) is smallest, and
                // over a range of lengths that is at one of its ends.
                p.limit = double(n) * s * s /
                          std::min(double(p.alenLo) * double(n - p.alenLo), double(p.alenHi) * double(n - p.alenHi));
                if (!(best <= p.limit))
                    continue;
                if (s2 > s1) {
                    p.alen = std::abs(b.maxAt[l_] - b.minAt[k_]);
                    p.bss = bssOf(n, s2, p.alen);
                } else {
                    p.alen = std::abs(b.minAt[l_] - b.maxAt[k_]);
                    p.bss = bssOf(n, s1, p.alen);
                }
                // A flat block pairs a difference of 0 with a length of 0, and 0 / 0 would break
                // the ordering of the sort.
                if (std::isnan(p.bss))
                    p.bss = 0;
                pairs.push_back(p);
            }
        }
        // Most promising pairs first; ties keep their (k, l) order.
        std::stable_sort(pairs.begin(), pairs.end(), [](const BlockPair& x, const BlockPair& y) { return x.bss > y.bss; });

        // Tries the arcs of one length that start in block k and end in block l. Both comparisons
        // are strict, so the first arc found keeps a tie.
        const auto scan = [&](const BlockPair& p, int32_t len) {
            const int32_t from = std::max(b.lo[size_t(p.k)], b.lo[size_t(p.l)] - len);
            const int32_t to = std::min(b.hi[size_t(p.k)], b.hi[size_t(p.l)] - len);
            double v = 0;
            int32_t at = from;
            for (int32_t i = from; i <= to; ++i) {
                const double dv = std::fabs(b.S(i + len) - b.S(i));
                if (dv > v) {
                    v = dv;
                    at = i;
                }
            }
            const double cand = bssOf(n, v, len);
            if (cand > best) {
                best = cand;
                bestI = at;
                bestJ = at + len;
            }
        };
        for (const BlockPair& p : pairs) {
            // Tested again because best may have grown since the pair was collected.
            if (!(best <= p.limit))
                continue;
            // Lengths between alenMax and n - alenMax have a larger L (n - L) and no larger
            // difference than the extreme arc, so they cannot beat it. With n = 100 and alen = 30,
            // lengths up to 30 and from 70 are tried.
            const int32_t alenMax = std::min(p.alen, n - p.alen);
            if (p.alenLo <= n / 2 && p.alenLo <= alenMax)
                for (int32_t len = p.alenLo; len <= alenMax; ++len)
                    scan(p, len);
            if (p.alenHi >= n / 2 && p.alenHi >= n - alenMax)
                for (int32_t len = p.alenHi; len >= n - alenMax; --len)
                    scan(p, len);
        }
    }

    // The arc excludes bestI itself: with seg.start = 100, bestI = 3 and bestJ = 7 it covers
    // probes 104 to 107, and the values copied are those at 4 to 7.
    auto arc = std::make_unique<Segment>(seg.contig, seg.start + 1 + bestI, seg.start + 1 + bestJ, seg.parent,
                                         std::vector<double>(seg.values.begin() + bestI + 1,
                                                             seg.values.begin() + bestJ + 1));
    arc->stat = normalised(best, seg.tss, n, false);
    return arc;
}

double hybridArcStatistic(const Segment& seg, int32_t kmax)
{
    const int32_t n = seg.numProbes;
    const int32_t w = seg.params.minWidth;
    // Each block holds at least kmax probes, so an arc of up to kmax spans two adjacent blocks at
    // most. n = 200 and kmax = 25 give 8 blocks. kmax must be positive.
    const int32_t nb = std::max(n / kmax, 1);
    const Blocks b(seg.values, n, nb);

    // The arcs between each block's own extremes give a starting score, so that the scans below
    // can stop early.
    double bss = 0;
    for (size_t k = 0; k < size_t(nb); ++k) {
        const int32_t len = std::abs(b.maxAt[k] - b.minAt[k]);
        if (len >= w && len <= kmax)
            bss = std::max(bss, bssOf(n, b.maxS[k] - b.minS[k], len));
    }
    if (w <= kmax) {
        // Arcs of length w..kmax whose pairs of partial sums start at
        // from..to(len); stops once the bound cannot beat bss.
        const auto scan = [&](double bound, auto startRange, auto diff) {
            for (int32_t len = w; len <= kmax; ++len) {
                // Up to n / 2 the score for a fixed difference falls as the length grows, so once
                // the bound fails the longer lengths would fail too.
                if (bssOf(n, bound, len) < bss)
                    return;
                const auto [from, to] = startRange(len);
                double v = 0;
                for (int32_t i = from; i <= to; ++i)
                    v = std::max(v, std::fabs(diff(i, len)));
                bss = std::max(bss, bssOf(n, v, len));
            }
        };
        const auto inside = [&](int32_t i, int32_t len) { return b.S(i + len) - b.S(i); };
        // The complement of this arc wraps around the segment's ends and has length len: i runs
        // over the first len sums, and the other end falls within the last len.
        const auto around = [&](int32_t i, int32_t len) { return b.S(i + n - len) - b.S(i); };
        const size_t last = size_t(nb - 1);
        scan(b.maxS[0] - b.minS[0], [&](int32_t len) { return std::pair{0, b.hi[0] - len}; }, inside);
        scan(std::max(std::fabs(b.maxS[last] - b.minS[0]), std::fabs(b.maxS[0] - b.minS[last])),
             [](int32_t len) { return std::pair{0, len - 1}; }, around);
        for (size_t k = 1; k < size_t(nb); ++k) {
            scan(b.maxS[k] - b.minS[k], [&](int32_t len) { return std::pair{b.lo[k], b.hi[k] - len}; }, inside);
            // Arcs across the border of two blocks: the start lies in the last len probes of block
            // k - 1, which puts the end in block k.
            scan(std::max(std::fabs(b.maxS[k] - b.minS[k - 1]), std::fabs(b.maxS[k - 1] - b.minS[k])),
                 [&](int32_t len) { return std::pair{b.hi[k - 1] + 1 - len, b.hi[k - 1]}; }, inside);
        }
    }
    return normalised(bss, seg.tss, n, true);
}
