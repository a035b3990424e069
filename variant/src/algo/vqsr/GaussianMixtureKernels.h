#ifndef VARIANT_ALGO_VQSR_GAUSSIANMIXTUREKERNELS_H
#define VARIANT_ALGO_VQSR_GAUSSIANMIXTUREKERNELS_H

#include <cstdint>
#include <vector>

class MultivariateGaussian;

// The per-row loops of the mixture's training, over rows [first, end) of a
// row-major n x D matrix x. Components are laid out side by side (entry
// (j, k) of a D x K table at j K + k), so that a vector variant runs several
// components through the same arithmetic in its lanes. Every lane does, per
// row and component, the operations of the plain variant in the same order,
// with no contraction into fused multiply-adds, and every sum over rows runs
// in row order: all variants give the same bits.
struct MixtureTerms {
    int K = 0;
    int D = 0;
    std::vector<double> mu;      // D x K
    std::vector<double> inverse; // D x D x K: element (i, j) of component k at (i D + j) K + k
    std::vector<double> denom;   // K: cachedDenomLog10

    // mu of every component; with inverses also sigmaInverse and the
    // normaliser, as the last prepare step left them.
    template <class Component>
    void set(const std::vector<Component>& components, int dims, bool inverses)
    {
        std::vector<const MultivariateGaussian*> g;
        g.reserve(components.size());
        for (const auto& c : components)
            g.push_back(&*c);
        set(g, dims, inverses);
    }
    void set(const std::vector<const MultivariateGaussian*>& components, int dims, bool inverses);
};

struct MixtureKernels {
    // resp[k][i] for each row: the component's share of
    // 10^log10Density_k(x_i), normalised by the largest term first; then
    // weights[k] += resp[k][i] and sums[j K + k] += x_ij resp[k][i].
    void (*responsibilities)(const MixtureTerms& t, const double* x, int64_t first, int64_t end,
                             double* const* resp, double* weights, double* sums);
    // assignment[i] = the component whose mean is nearest (the lower index
    // on ties, -1 when no distance compares), then counts[k] += 1 and
    // sums[k D + j] += x_ij for that component; true when any assignment
    // changed.
    bool (*nearest)(const MixtureTerms& t, const double* x, int64_t first, int64_t end, int32_t* assignment,
                    int32_t* counts, double* sums);
    // scatter[(j D + l) K + k] += resp[k][i] e_j e_l with e = x_i - mu_k,
    // for l >= j; the entries below the diagonal are left as they were.
    void (*scatter)(const MixtureTerms& t, const double* x, const double* const* resp, int64_t first,
                    int64_t end, double* scatter);
    const char* name;

    // One component at a time.
    static const MixtureKernels& plain();
    // Four components per AVX2 vector; null when the processor lacks AVX2.
    static const MixtureKernels* avx2();
    // The fastest this processor runs.
    static const MixtureKernels& best();
};

#endif
