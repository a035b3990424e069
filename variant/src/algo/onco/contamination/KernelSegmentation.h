#ifndef VARIANT_ALGO_ONCO_CONTAMINATION_KERNELSEGMENTATION_H
#define VARIANT_ALGO_ONCO_CONTAMINATION_KERNELSEGMENTATION_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "external/persistence1d/Persistence1D.h"
#include "algo/onco/contamination/svd.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"
#include "base/coop.h"

// Leaves elements unset on resize. The reduced matrix is written row by row
// on the pool: zeroing it first would be a serial pass over fresh pages.
template <class V>
struct UnsetAllocator : std::allocator<V> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};

// Change points of a sequence under a kernel cost. The kernel matrix is
// approximated from a random subsample (at most maxDimension elements), so
// the work stays linear in the length: every element gets a row of reduced
// coordinates whose inner products stand in for kernel values. Windows of
// windowSize elements on each side of every point score it as a split;
// persistent minima of that score are the candidates, and a backward
// elimination under a penalty on their number keeps the ones that pay.
template <class T>
class KernelSegmentation {
public:
    struct IndexSegment {
        int start;
        int end; // exclusive
        double cost;
    };

    KernelSegmentation() = default;
    KernelSegmentation(KernelSegmentation&&) = default;
    KernelSegmentation& operator=(KernelSegmentation&&) = default;
    virtual ~KernelSegmentation() = default;

    virtual double kernel(const T& a, const T& b) const
    {
        (void)a;
        (void)b;
        return 0;
    }

    // Fills changepoints (each the last index of a left segment) and
    // indexSegments. Throws RuntimeError when the kernel matrix cannot be
    // decomposed.
    void findChangepoints(const std::vector<T>& values)
    {
        data = values;
        N = static_cast<int>(data.size());
        dimension = std::min(N, maxDimension);
        generator.setSeed(seed);
        changepoints.clear();
        indexSegments.clear();
        reduced.clear();
        diagonal.clear();
        if (N < 2 * windowSize) {
            indexSegments.push_back({0, N, 0.0});
            return;
        }
        computeReducedObservationMatrix();
        findCandidateChangepoints();
        selectChangepoints();
    }

    void computeReducedObservationMatrix()
    {
        const int m = dimension;
        const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(N);
        std::vector<const T*> sample(mm);
        for (size_t i = 0; i < mm; ++i)
            sample[i] = m < N ? &data[static_cast<size_t>(generator.nextInt(N))] : &data[i];

        std::vector<double> k(mm * mm); // symmetric, so either order is column-major
        for (size_t i = 0; i < mm; ++i)
            for (size_t j = 0; j < mm; ++j)
                k[i + j * mm] = kernel(*sample[i], *sample[j]);
        svd decomposition(m, m);
        if (!decomposition.compute('S', 'S', k.data(), false))
            throw RuntimeError("Could not perfrom on reduced Kernel matrix.");

        // W(i, l) = U(i, l) / sqrt(s_l): the whitening of the subsample.
        std::vector<double> w(mm * mm);
        for (size_t l = 0; l < mm; ++l) {
            const double scale = std::sqrt(decomposition.s[l] + 1e-10);
            for (size_t i = 0; i < mm; ++i)
                w[i + l * mm] = decomposition.U[i + l * mm] / scale;
        }
        reduced.resize(nn * mm);
        diagonal.resize(nn);
        // Rows are independent: each is summed in the same order on any thread.
        forEachChunk(pool, nn, kRowChunk, [&](size_t from, size_t to) {
            std::vector<double> c(mm);
            for (size_t e = from; e < to; ++e) {
                for (size_t i = 0; i < mm; ++i)
                    c[i] = kernel(data[e], *sample[i]);
                double* row = &reduced[e * mm];
                double squares = 0;
                for (size_t l = 0; l < mm; ++l) {
                    double v = 0;
                    for (size_t i = 0; i < mm; ++i)
                        v += c[i] * w[i + l * mm];
                    row[l] = v;
                    squares += v * v;
                }
                diagonal[e] = squares;
            }
        });
    }

    // A running sum over consecutive indices (taken modulo N).
    struct Window {
        int first = 0; // index of its first element, not reduced
        int length = 0;
        double diagonalSum = 0;
        std::vector<double> rowSum;
    };

    // The cost of [start, end) with indices modulo N (end may pass N).
    double segmentCost(int start, int end) const
    {
        Window w = openWindow(start, end - start);
        return windowCost(w);
    }

    // Moves the window one element on and returns its cost.
    double slideWindow(Window& w, int length) const
    {
        const size_t m = static_cast<size_t>(dimension);
        const size_t leaving = static_cast<size_t>(w.first % N);
        const size_t entering = static_cast<size_t>((w.first + length) % N);
        w.diagonalSum -= diagonal[leaving];
        w.diagonalSum += diagonal[entering];
        const double* out = &reduced[leaving * m];
        const double* in = &reduced[entering * m];
        for (size_t l = 0; l < m; ++l) {
            w.rowSum[l] -= out[l];
            w.rowSum[l] += in[l];
        }
        w.first = (w.first + 1) % N;
        return windowCost(w);
    }

    void findCandidateChangepoints()
    {
        const int w = windowSize;
        std::vector<double> a(static_cast<size_t>(N)), b(static_cast<size_t>(N));
        Window wa = openWindow(N - 1, w), wb = openWindow(N - 1, 2 * w);
        for (int i = 0; i < N; ++i) {
            a[static_cast<size_t>(i)] = slideWindow(wa, w);
            b[static_cast<size_t>(i)] = slideWindow(wb, 2 * w);
        }
        auto mod = [this](int i) { return static_cast<size_t>(((i % N) + N) % N); };
        std::vector<float> score(static_cast<size_t>(N));
        for (int k = 0; k < N; ++k) {
            const int j = k + 1;
            const float left = static_cast<float>(a[mod(j)]);
            const float right = static_cast<float>(a[mod(j - w)]);
            const float both = static_cast<float>(b[mod(j - w)]);
            score[static_cast<size_t>(k)] = left + right - both;
        }

        Persistence1D persistence;
        persistence.run(score);
        std::vector<int> candidates;
        const int g = persistence.GetGlobalMinimumIndex();
        if (g != 0 && g != N - 1)
            candidates.push_back(g);
        const auto& pairs = persistence.pairs();
        for (auto p = pairs.rbegin(); p != pairs.rend() && static_cast<int>(candidates.size()) < maxChangepoints;
             ++p) {
            const int index = p->minIndex;
            if (index != 0 && index != N - 1 && index != g)
                candidates.push_back(index);
        }
        std::sort(candidates.begin(), candidates.end());
        changepoints = candidates;
        indexSegments = segmentsOf(changepoints, true);
    }

    void selectChangepoints()
    {
        const int count = static_cast<int>(changepoints.size());
        std::vector<double> cost(static_cast<size_t>(count) + 1, 0.0);
        std::vector<int> removed(static_cast<size_t>(count), 0);
        std::vector<IndexSegment> merged = indexSegments;
        std::vector<double> increases;
        for (int i = count - 1; i >= 0; --i) {
            // The cost of every merge of two neighbours, then the cheapest, first on ties.
            increases.assign(merged.size() - 1, 0.0);
            forEachIndex(pool, increases.size(), [&](size_t j) {
                increases[j] = segmentCost(merged[j].start, merged[j + 1].end) - merged[j].cost - merged[j + 1].cost;
            });
            double best = 1e10;
            size_t winner = 0;
            for (size_t j = 0; j < increases.size(); ++j) {
                if (increases[j] < best) {
                    best = increases[j];
                    winner = j;
                }
            }
            removed[static_cast<size_t>(i)] = merged[winner].end - 1;
            cost[static_cast<size_t>(i)] = cost[static_cast<size_t>(i) + 1] + best;
            merged[winner] = {merged[winner].start, merged[winner + 1].end,
                              merged[winner].cost + merged[winner + 1].cost + best};
            merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(winner) + 1);
        }
        int keep = 0;
        double bestPenalised = 0;
        for (int i = 0; i <= count; ++i) {
            const double penalised = cost[static_cast<size_t>(i)] + linearPenaltyFactor * i +
                                     logLinearPenaltyFactor * i * std::log(N / (i + 1e-10));
            if (i == 0 || penalised < bestPenalised) {
                bestPenalised = penalised;
                keep = i;
            }
        }
        changepoints.assign(removed.begin(), removed.begin() + keep);
        std::sort(changepoints.begin(), changepoints.end());
        indexSegments = segmentsOf(changepoints, false);
    }

    std::vector<T> data;
    std::vector<double, UnsetAllocator<double>> reduced; // N rows of `dimension` values
    std::vector<double> diagonal; // squared length of each row
    JavaUtil::Random generator{1216};
    int N = 0;
    int seed = 1216;
    int maxDimension = 100;
    int dimension = 50;
    int windowSize = 50;
    int maxChangepoints = 10;
    double linearPenaltyFactor = 1.0;
    double logLinearPenaltyFactor = 1.0;
    std::vector<int> changepoints;
    std::vector<IndexSegment> indexSegments;
    // The rows of the reduced matrix and the merge costs run on it when set.
    thread_coop* pool = nullptr;

private:
    static constexpr size_t kRowChunk = 256;

    Window openWindow(int start, int length) const
    {
        const size_t m = static_cast<size_t>(dimension);
        Window w;
        w.first = ((start % N) + N) % N;
        w.length = length;
        w.rowSum.assign(m, 0.0);
        for (int i = 0; i < length; ++i) {
            const size_t e = static_cast<size_t>((w.first + i) % N);
            w.diagonalSum += diagonal[e];
            const double* row = &reduced[e * m];
            for (size_t l = 0; l < m; ++l)
                w.rowSum[l] += row[l];
        }
        return w;
    }

    double windowCost(const Window& w) const
    {
        double squared = 0;
        for (double v : w.rowSum)
            squared += v * v;
        return w.diagonalSum - squared / w.length;
    }

    std::vector<IndexSegment> segmentsOf(const std::vector<int>& points, bool withCost) const
    {
        std::vector<IndexSegment> out;
        int start = 0;
        for (int p : points) {
            out.push_back({start, p + 1, withCost ? segmentCost(start, p + 1) : 0.0});
            start = p + 1;
        }
        out.push_back({start, N, withCost ? segmentCost(start, N) : 0.0});
        return out;
    }
};

#endif
