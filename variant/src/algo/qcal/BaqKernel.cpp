/*
 * Feeds alignment-quality jobs to the pass code in BaqKernelPass.inc, which is included twice:
 * once with one double per lane, once for AVX with four. The two lane structs offer that code the
 * same loads, arithmetic, comparisons and selects. At run time the batch picks a version by
 * processor and, for AVX, groups jobs of equal query and window length. Its scratch and order
 * buffers are reused between calls, so one batch must not run on two threads at once.
 */
#include "algo/qcal/BaqKernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/cpu_features.h"

namespace {

constexpr int kMaxBaqQuality = 93; // the emission table's last quality

// 0..3 for a c g t, 4 for n, of the normalized base.
inline uint8_t baqBaseIndex(char b)
{
    // Normalizing first folds case, so only lower-case letters need a branch.
    switch (normalizeBase(b)) {
    case 'a': return 0;
    case 'c': return 1;
    case 'g': return 2;
    case 't': return 3;
    default: return 4;
    }
}

struct ScalarLanes {
    using V = double;
    static constexpr int L = 1;
    static inline V load(const double* p) { return *p; }
    static inline void store(double* p, V v) { *p = v; }
    static inline V set1(double x) { return x; }
    static inline V add(V a, V b) { return a + b; }
    static inline V mul(V a, V b) { return a * b; }
    static inline V div(V a, V b) { return a / b; }
    static inline bool gt(V a, V b) { return a > b; }
    static inline bool eq(V a, V b) { return a == b; }
    static inline V select(bool m, V a, V b) { return m ? a : b; }
};

// The target is set per function, so the rest of the file needs no AVX and can still run on a
// processor without it.
#define BAQ_AVX __attribute__((target("avx"), always_inline))

struct AvxLanes {
    using V = __m256d;
    static constexpr int L = 4;
    // Unaligned loads and stores, because a vector of doubles does not promise 32-byte alignment.
    BAQ_AVX static inline V load(const double* p) { return _mm256_loadu_pd(p); }
    BAQ_AVX static inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    BAQ_AVX static inline V set1(double x) { return _mm256_set1_pd(x); }
    BAQ_AVX static inline V add(V a, V b) { return _mm256_add_pd(a, b); }
    BAQ_AVX static inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    BAQ_AVX static inline V div(V a, V b) { return _mm256_div_pd(a, b); }
    // The ordered comparisons are false for NaN, just as the scalar operators are, so both
    // versions choose alike.
    BAQ_AVX static inline V gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    BAQ_AVX static inline V eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // m ? a : b per lane. GCC 12 turns its own blend into a select that needs
    // AVX2 and splits it into branches.
    BAQ_AVX static inline V select(V m, V a, V b)
    {
        V r;
        // In this operand order the mask comes first. A lane whose mask sign bit is set takes a,
        // the others take b; a comparison sets either all bits of a lane or none.
        __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(b), "x"(a), "x"(m));
        return r;
    }
};

namespace plain {
#define BAQ_TARGET
#include "algo/qcal/BaqKernelPass.inc"
#undef BAQ_TARGET
} // namespace plain

namespace avx {
// The separate namespace keeps this second copy of the same functions from clashing with the plain
// one.
#define BAQ_TARGET __attribute__((target("avx")))
#include "algo/qcal/BaqKernelPass.inc"
#undef BAQ_TARGET
} // namespace avx

} // namespace

char normalizeBase(char b)
{
    switch (b) {
    case 'A': case 'a': return 'a';
    case 'C': case 'c': return 'c';
    case 'G': case 'g': return 'g';
    case 'T': case 't': return 't';
    default: return 'n';
    }
}

void BaqBatch::run(const BaqParams& params, const BaqJob* jobs, size_t count)
{
    // Without AVX there is nothing to group, so jobs run singly in the order given.
    if (!cpuHasAVX()) {
        for (size_t i = 0; i < count; ++i) {
            const BaqJob* one = jobs + i;
            plain::baqRun<ScalarLanes>(params, &one, 1, scratch_);
        }
        return;
    }
    // Jobs of one geometry next to each other; the order within it does not
    // matter, every lane's results are its own.
    order_.resize(count);
    for (size_t i = 0; i < count; ++i)
        order_[i] = static_cast<uint32_t>(i);
    // Sorts indices, since the jobs are the caller's and const; the final tie on the index makes
    // the order fully determined.
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
        const BaqJob &x = jobs[a], &y = jobs[b];
        if (x.queryLength != y.queryLength)
            return x.queryLength < y.queryLength;
        if (x.windowLength != y.windowLength)
            return x.windowLength < y.windowLength;
        return a < b;
    });
    for (size_t i = 0; i < count;) {
        const BaqJob* run[AvxLanes::L];
        int n = 0;
        const BaqJob& first = jobs[order_[i]];
        // Takes up to four neighbours of equal geometry, so six such jobs run as 4 and then 2. The
        // first job always matches itself, so each round advances i and n is at least 1.
        while (i < count && n < AvxLanes::L && jobs[order_[i]].queryLength == first.queryLength &&
               jobs[order_[i]].windowLength == first.windowLength)
            run[n++] = jobs + order_[i++];
        avx::baqRun<AvxLanes>(params, run, n, scratch_);
    }
}
