/*
 * Runs the per-row arithmetic of mixture training: responsibilities with their weighted sums,
 * nearest-mean assignment with cluster sums, and scatter matrices. MixtureTerms::set first copies
 * the component parameters into tables where the K values of one entry lie side by side, and a
 * View hands them as raw pointers to templates over the lane count W and the dimension N. An entry
 * point picks N by a switch on D, takes the components in blocks of W and finishes the remainder
 * one at a time. The weights, sums, counts and scatter are added to what the caller's arrays hold,
 * so the caller zeroes them first.
 */
#include "algo/vqsr/GaussianMixtureKernels.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "algo/vqsr/MultivariateGaussian.h"
#include "base/log10_tables.h"

// Turns one-object-per-component storage into tables where entry e of component c lies at e K + c:
// with K = 3, mu[1] of component 2 goes to 1 * 3 + 2 = 5. The tables are copies, so this has to
// run again after any mean or covariance changes.
void MixtureTerms::set(const std::vector<const MultivariateGaussian*>& components, int dims, bool inverses)
{
    K = static_cast<int>(components.size());
    D = dims;
    const size_t k = static_cast<size_t>(K), d = static_cast<size_t>(D);
    mu.resize(d * k);
    for (size_t c = 0; c < k; ++c)
        for (size_t j = 0; j < d; ++j)
            mu[j * k + c] = components[c]->mu[j];
    // Without inverses the other two tables keep what an earlier call left in them. Only the
    // distance and scatter loops, which read mu alone, may follow such a call.
    if (!inverses)
        return;
    inverse.resize(d * d * k);
    denom.resize(k);
    for (size_t c = 0; c < k; ++c) {
        const double* inv = components[c]->sigmaInverse.data();
        for (size_t e = 0; e < d * d; ++e)
            inverse[e * k + c] = inv[e];
        // A per-component constant in log10, so logDensities merely adds it to the scaled
        // quadratic form.
        denom[c] = components[c]->cachedDenomLog10;
    }
}

namespace {

// Forced inlining is needed for more than speed: a helper without a target attribute is compiled
// for the target of the function it is inlined into, so one template body serves both variants.
#define INLINE [[gnu::always_inline]] inline
#define INLINE_LAMBDA __attribute__((always_inline))

// W lanes of doubles: the plain variant's W = 1 is a double; the vector
// type's arithmetic is lane-wise IEEE, like the double's.
template <int W>
struct Lanes;

template <>
struct Lanes<1> {
    using V = double;
    INLINE static V load(const double* p) { return *p; }
    INLINE static void store(double* p, V v) { *p = v; }
    INLINE static V splat(double s) { return s; }
    INLINE static V gather(const double* const* p, int64_t i) { return p[0][i]; }
};

#if defined(__x86_64__)
// Enables AVX2 alone. FMA is a separate target feature, which this attribute does not switch on.
#define AVX2 __attribute__((target("avx2")))
// Every function that takes or returns a V4 is inlined into an AVX2 one, so
// no V4 ever crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));

template <>
struct Lanes<4> {
    using V = V4;
    INLINE static V load(const double* p)
    {
        V v;
        // memcpy asks for no alignment, and the storage of a std::vector<double> need not start on
        // a 32-byte boundary.
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    INLINE static void store(double* p, const V& v) { std::memcpy(p, &v, sizeof v); }
    // A shuffle, not V{s, s, s, s}: GCC lowers that constructor before it
    // inlines into AVX2 code, and a broadcast becomes two shuffles.
    INLINE static V splat(double s)
    {
        // The lanes not named are zero; the shuffle below then copies lane 0 into all four.
        const V v = {s};
        return __builtin_shufflevector(v, v, 0, 0, 0, 0);
    }
    // The responsibilities are one array per component, so each lane reads row i through a pointer
    // of its own.
    INLINE static V gather(const double* const* p, int64_t i) { return V{p[0][i], p[1][i], p[2][i], p[3][i]}; }
};
#endif

// ---- bodies: W components from k0 on, N = D when known at compile time ----

// The terms as raw pointers, so that nothing is reloaded inside the loops.
struct View {
    // Borrowed pointers: they hold only until the MixtureTerms dies or set runs on it again, since
    // set may reallocate the vectors.
    const double* mu;
    const double* inverse;
    const double* denom;
    size_t K;
    int D;

    explicit View(const MixtureTerms& t)
        : mu(t.mu.data()), inverse(t.inverse.data()), denom(t.denom.data()), K(static_cast<size_t>(t.K)), D(t.D)
    {
    }
};

// Eight matches the largest D that DISPATCH_DIMS turns into a constant, so loops over the
// dimensions can unroll completely there.
#define UNROLL _Pragma("GCC unroll 8")

// p[k0 .. k0 + W) = log10Density of x: the quadratic form of x - mu through
// the inverse, row by row, then scaled and shifted.
template <int W, int N>
INLINE void logDensities(const View& t, size_t k0, const double* x, double* p)
{
    using L = Lanes<W>;
    using V = typename L::V;
    const int D = N ? N : t.D;
    const size_t K = t.K;
    // With the base moved by k0 once, every offset j K below addresses lanes k0 to k0 + W - 1.
    const double* mu = t.mu + k0;
    // x - mu, kept when D is known; otherwise recomputed (the same value)
    // where used, so that no dimension needs scratch.
    V d[N ? N : 1];
    if constexpr (N > 0) {
        UNROLL for (int j = 0; j < D; ++j)
            d[j] = L::splat(x[j]) - L::load(mu + j * K);
    }
    const auto diff = [&](int j) INLINE_LAMBDA {
        if constexpr (N > 0)
            return d[j];
        else
            return L::splat(x[j]) - L::load(mu + j * K);
    };
    const double* inv = t.inverse + k0;
    V q = L::splat(0.0);
    UNROLL for (int a = 0; a < D; ++a) {
        // s is row a of the inverse times x - mu, and q gathers s times diff(a). For D = 2 that is
        // (i00 d0 + i01 d1) d0 + (i10 d0 + i11 d1) d1, so both triangles of the inverse are read
        // and must be filled.
        V s = L::splat(0.0);
        UNROLL for (int b = 0; b < D; ++b)
            s = s + L::load(inv + static_cast<size_t>(a * D + b) * K) * diff(b);
        q = q + s * diff(a);
    }
    L::store(p + k0, q * L::splat(MultivariateGaussian::kMinusHalfLog10E) + L::load(t.denom + k0));
}

// dist[k0 .. k0 + W) = squared distance of x to the means.
template <int W, int N>
INLINE void distances(const View& t, size_t k0, const double* x, double* dist)
{
    using L = Lanes<W>;
    using V = typename L::V;
    const int D = N ? N : t.D;
    const double* mu = t.mu + k0;
    V s = L::splat(0.0);
    UNROLL for (int j = 0; j < D; ++j) {
        const V d = L::load(mu + j * t.K) - L::splat(x[j]);
        s = s + d * d;
    }
    // The root is never taken: nearestOf only compares these values, and squaring keeps the order
    // of distances.
    L::store(dist + k0, s);
}

// Accumulators of one component block: in registers when D is known, in
// the caller's array otherwise.
template <int W, int N, int Count>
struct Sums {
    using L = Lanes<W>;
    typename L::V v[Count];
    double* out;
    size_t stride;
    // The constructor loads the running totals and the destructor writes them back. In between the
    // array is out of date, so nothing else may touch these entries while the object lives.
    INLINE Sums(double* o, size_t s) : out(o), stride(s)
    {
        for (int c = 0; c < Count; ++c)
            v[c] = L::load(out + c * stride);
    }
    // Stores all Count entries. Those that scatterOf never adds to, below the diagonal, get back
    // the value that was loaded.
    INLINE ~Sums()
    {
        for (int c = 0; c < Count; ++c)
            L::store(out + c * stride, v[c]);
    }
    INLINE void add(int c, const typename L::V& x) { v[c] = v[c] + x; }
};

// With N = 0 the number of entries is unknown at compile time, so each add loads from and stores
// to the caller's array directly. Count is 0 in that case and is not used.
template <int W, int Count>
struct Sums<W, 0, Count> {
    using L = Lanes<W>;
    double* out;
    size_t stride;
    INLINE Sums(double* o, size_t s) : out(o), stride(s) {}
    INLINE void add(int c, const typename L::V& x) { L::store(out + c * stride, L::load(out + c * stride) + x); }
};

template <int W, int N>
INLINE void scatterOf(const View& t, const double* x, const double* const* resp, int64_t first, int64_t end,
                      size_t k0, double* scatter)
{
    using L = Lanes<W>;
    using V = typename L::V;
    const int D = N ? N : t.D;
    const size_t K = t.K;
    const double* mu = t.mu + k0;
    // Entry (j, l) at j D + l, as in the caller's array (below the diagonal
    // unused).
    Sums<W, N, N * N> sum(scatter + k0, K);
    V e[N ? N : 1];
    // All rows are walked for one block of components before the next block starts, so that the
    // block's sums can stay in registers for the whole range.
    for (int64_t i = first; i < end; ++i) {
        const double* row = x + static_cast<size_t>(i) * D;
        const V w = L::gather(resp + k0, i);
        if constexpr (N > 0) {
            UNROLL for (int j = 0; j < D; ++j)
                e[j] = L::splat(row[j]) - L::load(mu + j * K);
        }
        const auto diff = [&](int j) INLINE_LAMBDA {
            if constexpr (N > 0)
                return e[j];
            else
                return L::splat(row[j]) - L::load(mu + j * K);
        };
        UNROLL for (int j = 0; j < D; ++j) {
            // The factor w e_j is the same along row j, so it is formed once. For D = 2 the
            // entries added to are 0, 1 and 3; entry 2 lies below the diagonal.
            const V h = w * diff(j);
            UNROLL for (int l = j; l < D; ++l)
                sum.add(j * D + l, diff(l) * h);
        }
    }
}

// ---- the loops over rows and component blocks; W-wide blocks, then one
// component at a time for the rest ----

// weights[k0 ..] += r[k0 ..] and sums[j K + k0 ..] += x_j r[k0 ..] for one
// row.
template <int W, int N>
INLINE void addWeighted(size_t K, int D_, size_t k0, const double* row, const double* r, double* weights,
                        double* sums)
{
    using L = Lanes<W>;
    using V = typename L::V;
    const int D = N ? N : D_;
    const V w = L::load(r + k0);
    L::store(weights + k0, L::load(weights + k0) + w);
    UNROLL for (int j = 0; j < D; ++j) {
        // As in mu, the annotation is the outer index and the component the inner one, so the W
        // sums of a block are adjacent.
        double* s = sums + j * K + k0;
        L::store(s, L::load(s) + L::splat(row[j]) * w);
    }
}

// The scratch p goes through three stages per row: log10 densities, powers relative to the
// largest, then shares that add up to 1 apart from rounding. The only per-component offset that
// enters is denom; no mixture weight is read separately.
template <int W, int N>
INLINE void responsibilitiesOf(const MixtureTerms& terms, const double* x, int64_t first, int64_t end,
                               double* const* resp, double* weights, double* sums, double* p)
{
    const View t(terms);
    const size_t K = t.K;
    const int D = N ? N : t.D;
    for (int64_t i = first; i < end; ++i) {
        const double* row = x + static_cast<size_t>(i) * D;
        // k keeps its value between the two loops, so the single-lane one starts where the blocks
        // stop: for K = 6 and W = 4 the block covers 0 to 3, and 4 and 5 follow singly.
        size_t k = 0;
        if constexpr (W > 1)
            for (; k + W <= K; k += W)
                logDensities<W, N>(t, k, row, p);
        for (; k < K; ++k)
            logDensities<1, N>(t, k, row, p);
        // Subtracting the maximum makes the largest term 1, so for finite densities s is at least
        // 1 even where every 10^p would underflow. Logs of -400 and -401 become 1 and 0.1, hence
        // shares of about 0.909 and 0.091. K must be at least 1, or there is no maximum to read.
        const double m = *std::max_element(p, p + K);
        double s = 0.0;
        for (size_t c = 0; c < K; ++c) {
            // 10^0 is exactly 1: the largest term needs no call.
            const double e = p[c] - m;
            p[c] = e == 0.0 ? 1.0 : pow10_d(e);
            s += p[c];
        }
        for (size_t c = 0; c < K; ++c) {
            p[c] = p[c] / s;
            // i is the row's index in the whole matrix, so calls on disjoint row ranges write
            // disjoint elements.
            resp[c][i] = p[c];
        }
        k = 0;
        if constexpr (W > 1)
            for (; k + W <= K; k += W)
                addWeighted<W, N>(K, D, k, row, p, weights, sums);
        for (; k < K; ++k)
            addWeighted<1, N>(K, D, k, row, p, weights, sums);
    }
}

// The cluster sums of one row: counts[k] and sums[k D + j], W annotations
// at a time.
template <int W, int N>
INLINE void addToCluster(int32_t k, int D_, const double* row, int32_t* counts, double* sums)
{
    using L = Lanes<W>;
    const int D = N ? N : D_;
    ++counts[k];
    // Here the cluster is the outer index, unlike in addWeighted: a row goes to one cluster only,
    // so the lanes run over its annotations instead of over components.
    double* s = sums + static_cast<size_t>(k) * D;
    int j = 0;
    if constexpr (W > 1) {
        // For D = 6 and W = 4, elements 0 to 3 go as one vector and 4 and 5 singly. Each sum gets
        // one addition per row either way, so the width does not change the result.
        UNROLL for (; j + W <= D; j += W)
            L::store(s + j, L::load(s + j) + L::load(row + j));
    }
    UNROLL for (; j < D; ++j)
        s[j] += row[j];
}

template <int W, int N>
INLINE bool nearestOf(const MixtureTerms& terms, const double* x, int64_t first, int64_t end,
                      int32_t* assignment, int32_t* counts, double* sums, double* dist)
{
    const View t(terms);
    const size_t K = t.K;
    const int D = N ? N : t.D;
    bool changed = false;
    for (int64_t i = first; i < end; ++i) {
        const double* row = x + static_cast<size_t>(i) * D;
        size_t k = 0;
        if constexpr (W > 1)
            for (; k + W <= K; k += W)
                distances<W, N>(t, k, row, dist);
        for (; k < K; ++k)
            distances<1, N>(t, k, row, dist);
        // Only a distance strictly below DBL_MAX can be chosen. A NaN or infinite one fails the
        // comparison, and if all do, choice stays -1.
        double best = DBL_MAX;
        int32_t choice = -1;
        for (size_t c = 0; c < K; ++c) {
            const bool nearer = dist[c] < best;
            best = nearer ? dist[c] : best;
            choice = nearer ? static_cast<int32_t>(c) : choice;
        }
        // Compared before it is overwritten: the array has to carry the previous pass's choices
        // into this one.
        changed |= assignment[i] != choice;
        assignment[i] = choice;
        // A row without a nearest mean enters neither counts nor sums, and so moves no mean.
        if (choice >= 0)
            addToCluster<W, N>(choice, D, row, counts, sums);
    }
    return changed;
}

template <int W, int N>
INLINE void allScatter(const MixtureTerms& terms, const double* x, const double* const* resp, int64_t first,
                       int64_t end, double* scatter)
{
    const View t(terms);
    size_t k = 0;
    if constexpr (W > 1)
        for (; k + W <= t.K; k += W)
            scatterOf<W, N>(t, x, resp, first, end, k, scatter);
    for (; k < t.K; ++k)
        scatterOf<1, N>(t, x, resp, first, end, k, scatter);
}

// CALL(W, N) with N = D for D up to 8 (the loops unroll), N = 0 otherwise.
#define DISPATCH_DIMS(W, D, CALL)                                                                                    \
    switch (D) {                                                                                                     \
    case 1: return CALL(W, 1);                                                                                       \
    case 2: return CALL(W, 2);                                                                                       \
    case 3: return CALL(W, 3);                                                                                       \
    case 4: return CALL(W, 4);                                                                                       \
    case 5: return CALL(W, 5);                                                                                       \
    case 6: return CALL(W, 6);                                                                                       \
    case 7: return CALL(W, 7);                                                                                       \
    case 8: return CALL(W, 8);                                                                                       \
    default: return CALL(W, 0);                                                                                      \
    }

// The entry points of one variant: W lanes, compiled for TARGET.
#define DEFINE_VARIANT(TARGET, NAME, W)                                                                              \
    TARGET void responsibilities##NAME(const MixtureTerms& t, const double* x, int64_t first, int64_t end,           \
                                       double* const* resp, double* weights, double* sums)                           \
    {                                                                                                                \
        std::vector<double> p(static_cast<size_t>(t.K));                                                             \
        DISPATCH_DIMS(W, t.D, CALL_RESPONSIBILITIES)                                                                 \
    }                                                                                                                \
    TARGET bool nearest##NAME(const MixtureTerms& t, const double* x, int64_t first, int64_t end,                    \
                              int32_t* assignment, int32_t* counts, double* sums)                                    \
    {                                                                                                                \
        std::vector<double> dist(static_cast<size_t>(t.K));                                                          \
        DISPATCH_DIMS(W, t.D, CALL_NEAREST)                                                                          \
    }                                                                                                                \
    TARGET void scatter##NAME(const MixtureTerms& t, const double* x, const double* const* resp, int64_t first,      \
                              int64_t end, double* scatter)                                                          \
    {                                                                                                                \
        DISPATCH_DIMS(W, t.D, CALL_SCATTER)                                                                          \
    }

// These three expand inside the functions that DEFINE_VARIANT makes and use their names (t, x, p,
// dist and so on), so a parameter renamed there must be renamed here. In the void functions the
// switch returns a void call, which C++ allows.
#define CALL_RESPONSIBILITIES(W, N) responsibilitiesOf<W, N>(t, x, first, end, resp, weights, sums, p.data())
#define CALL_NEAREST(W, N) nearestOf<W, N>(t, x, first, end, assignment, counts, sums, dist.data())
#define CALL_SCATTER(W, N) allScatter<W, N>(t, x, resp, first, end, scatter)

// An empty TARGET leaves this variant on the instruction set the build is set to.
DEFINE_VARIANT(, Plain, 1)
#if defined(__x86_64__)
DEFINE_VARIANT(AVX2, Avx2, 4)
#endif

} // namespace

const MixtureKernels& MixtureKernels::plain()
{
    // A function-local static is initialised once even under concurrent calls, so callers may keep
    // the reference.
    static const MixtureKernels k{responsibilitiesPlain, nearestPlain, scatterPlain, "plain"};
    return k;
}

const MixtureKernels* MixtureKernels::avx2()
{
#if defined(__x86_64__)
    static const MixtureKernels k{responsibilitiesAvx2, nearestAvx2, scatterAvx2, "avx2"};
    // The processor is asked on the first call only; later calls reuse the answer.
    static const bool ok = [] {
        __builtin_cpu_init(); // in case this runs before the static constructors
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return ok ? &k : nullptr;
#else
    return nullptr;
#endif
}

const MixtureKernels& MixtureKernels::best()
{
    // A null covers both a processor without AVX2 and a build for another architecture, and either
    // way plain() takes over.
    const MixtureKernels* v = avx2();
    return v ? *v : plain();
}
