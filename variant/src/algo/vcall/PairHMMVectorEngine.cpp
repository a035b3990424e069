// The SSE4.1 and AVX pair-HMM engines: one pass source compiled once per
// instruction set through function-level target attributes, chosen at run
// time. The binary itself needs neither instruction set.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "algo/vcall/PairHMMEngine.h"
#include "base/Exception.h"
#include "base/cpu_features.h"

namespace {

// What one forward pass reads and writes, in the diagonal layout. The
// per-position arrays are indexed by read position.
template <typename T>
struct ForwardPass {
    T* fm;
    T* fx;
    T* fy;
    ptrdiff_t P; // values per anti-diagonal
    const T* mm;
    const T* im;
    const T* mi;
    const T* md;
    const T* gc;
    const T* match;
    const T* mismatch;
    const T* readCode;
    const T* revHapCode; // index H - 1 - c
    int R, H, j, n;
};

// The same for a backward pass; the per-row arrays are indexed by backward
// row k (read position R - k).
template <typename T>
struct BackwardPass {
    T* bm;
    T* bx;
    T* by;
    ptrdiff_t P;
    const T* mm;
    const T* im;
    const T* mi;
    const T* gc;
    const T* mdPrev;
    const T* gcPrev;
    const T* match;
    const T* mismatch;
    const T* readCode;
    const T* hapCode; // index H - x
    int R, H, a, b;
};

// Lane masks of the last group of a diagonal: loading at kKeep + 8 - c sets
// the lanes from c on.
alignas(64) constexpr int32_t kKeep32[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};
alignas(64) constexpr int64_t kKeep64[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};

#define SSE_TARGET __attribute__((target("sse4.1"), always_inline))
#define AVX_TARGET __attribute__((target("avx"), always_inline))

struct SseFloat {
    using T = float;
    using V = __m128;
    static constexpr int W = 4;
    SSE_TARGET static inline V load(const T* p) { return _mm_loadu_ps(p); }
    SSE_TARGET static inline void store(T* p, V v) { _mm_storeu_ps(p, v); }
    SSE_TARGET static inline V add(V a, V b) { return _mm_add_ps(a, b); }
    SSE_TARGET static inline V mul(V a, V b) { return _mm_mul_ps(a, b); }
    SSE_TARGET static inline V andBits(V a, V b) { return _mm_and_ps(a, b); }
    SSE_TARGET static inline V isZero(V a) { return _mm_cmpeq_ps(a, _mm_setzero_ps()); }
    SSE_TARGET static inline V blend(V a, V b, V m)
    {
        return _mm_blendv_ps(a, b, m);
    }
    SSE_TARGET static inline V lanesFrom(int c)
    {
        return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep32 + 8 - c)));
    }
};

struct SseDouble {
    using T = double;
    using V = __m128d;
    static constexpr int W = 2;
    SSE_TARGET static inline V load(const T* p) { return _mm_loadu_pd(p); }
    SSE_TARGET static inline void store(T* p, V v) { _mm_storeu_pd(p, v); }
    SSE_TARGET static inline V add(V a, V b) { return _mm_add_pd(a, b); }
    SSE_TARGET static inline V mul(V a, V b) { return _mm_mul_pd(a, b); }
    SSE_TARGET static inline V andBits(V a, V b) { return _mm_and_pd(a, b); }
    SSE_TARGET static inline V isZero(V a) { return _mm_cmpeq_pd(a, _mm_setzero_pd()); }
    SSE_TARGET static inline V blend(V a, V b, V m)
    {
        return _mm_blendv_pd(a, b, m);
    }
    SSE_TARGET static inline V lanesFrom(int c)
    {
        return _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep64 + 8 - c)));
    }
};

struct AvxFloat {
    using T = float;
    using V = __m256;
    static constexpr int W = 8;
    AVX_TARGET static inline V load(const T* p) { return _mm256_loadu_ps(p); }
    AVX_TARGET static inline void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    AVX_TARGET static inline V add(V a, V b) { return _mm256_add_ps(a, b); }
    AVX_TARGET static inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    AVX_TARGET static inline V andBits(V a, V b) { return _mm256_and_ps(a, b); }
    AVX_TARGET static inline V isZero(V a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ); }
    AVX_TARGET static inline V blend(V a, V b, V m)
    {
        // GCC 12 rewrites its own 256-bit blend as a select whose mask test
        // needs AVX2, and then splits it into lane-by-lane branches.
        V r;
        __asm__("vblendvps %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(m));
        return r;
    }
    AVX_TARGET static inline V lanesFrom(int c)
    {
        return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep32 + 8 - c)));
    }
};

struct AvxDouble {
    using T = double;
    using V = __m256d;
    static constexpr int W = 4;
    AVX_TARGET static inline V load(const T* p) { return _mm256_loadu_pd(p); }
    AVX_TARGET static inline void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    AVX_TARGET static inline V add(V a, V b) { return _mm256_add_pd(a, b); }
    AVX_TARGET static inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    AVX_TARGET static inline V andBits(V a, V b) { return _mm256_and_pd(a, b); }
    AVX_TARGET static inline V isZero(V a) { return _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ); }
    AVX_TARGET static inline V blend(V a, V b, V m)
    {
        // GCC 12 rewrites its own 256-bit blend as a select whose mask test
        // needs AVX2, and then splits it into lane-by-lane branches.
        V r;
        __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(m));
        return r;
    }
    AVX_TARGET static inline V lanesFrom(int c)
    {
        return _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep64 + 8 - c)));
    }
};

namespace sse {
#define PHMM_TARGET __attribute__((target("sse4.1")))
#include "algo/vcall/PairHMMVectorPass.inc"
#undef PHMM_TARGET
} // namespace sse

namespace avx {
#define PHMM_TARGET __attribute__((target("avx")))
#include "algo/vcall/PairHMMVectorPass.inc"
#undef PHMM_TARGET
} // namespace avx

// The passes of one instruction set and precision. Blocks narrower than
// minBand columns run through the scalar loops: their diagonals would fill
// too few lanes.
template <typename T>
struct SseKernels;
template <typename T>
struct AvxKernels;

template <>
struct SseKernels<float> {
    static constexpr int minBand = 4;
    static void forward(const ForwardPass<float>& p) { sse::forwardPass<SseFloat>(p); }
    static void backward(const BackwardPass<float>& p) { sse::backwardPass<SseFloat>(p); }
};
template <>
struct SseKernels<double> {
    static constexpr int minBand = 2;
    static void forward(const ForwardPass<double>& p) { sse::forwardPass<SseDouble>(p); }
    static void backward(const BackwardPass<double>& p) { sse::backwardPass<SseDouble>(p); }
};
template <>
struct AvxKernels<float> {
    static constexpr int minBand = 8;
    static void forward(const ForwardPass<float>& p) { avx::forwardPass<AvxFloat>(p); }
    static void backward(const BackwardPass<float>& p) { avx::backwardPass<AvxFloat>(p); }
};
template <>
struct AvxKernels<double> {
    static constexpr int minBand = 4;
    static void forward(const ForwardPass<double>& p) { avx::forwardPass<AvxDouble>(p); }
    static void backward(const BackwardPass<double>& p) { avx::backwardPass<AvxDouble>(p); }
};

// Base codes as bit patterns of T: a bit per A, C, G, T in the exponent, so
// that the AND of two codes is either +0 or a normal number; N has all four;
// any other byte gets 0 and sends its block to the scalar loops, which
// compare bytes.
template <typename T>
struct BaseCodes {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    std::array<T, 256> code{};
    BaseCodes()
    {
        constexpr int shift = sizeof(T) == 4 ? 27 : 59;
        const Bits a = Bits{1} << shift, c = a << 1, g = a << 2, t = a << 3;
        set('A', a);
        set('C', c);
        set('G', g);
        set('T', t);
        set('N', a | c | g | t);
    }
    void set(uint8_t base, Bits bits) { std::memcpy(&code[base], &bits, sizeof bits); }
    static bool missing(T v)
    {
        Bits bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits == 0;
    }
};

template <typename T>
const BaseCodes<T> kCodes;

} // namespace

void checkSSE41Support()
{
    if (!cpuHasSSE41())
        throw RuntimeError("SSE4.1 instructions are not supported");
}

void checkAVXSupport()
{
    if (!cpuHasAVX())
        throw RuntimeError("AVX instructions are not supported");
}

template <typename T>
template <class Kernels>
double EngineCore<T>::vectorLikelihood(int R, const uint8_t* r, int H, const uint8_t* h, bool debug)
{
    // Results that would be subnormal become zero, as the vector passes run
    // fastest; the thread gets its control word back on return.
    FlushToZeroScope flushToZero;
    const auto& code = kCodes<T>.code;
    if (!readCoded_) {
        readExotic_ = false;
        for (int i = 0; i < R; ++i) {
            const T v = code[r[i]];
            readCode_[i] = v;
            revReadCode_[R - i] = v;
            readExotic_ = readExotic_ || BaseCodes<T>::missing(v);
        }
        readCoded_ = true;
    }

    int j, n, a, b;
    split(H, h, j, n, a, b);

    bool scalar = readExotic_ || n - j < Kernels::minBand;
    for (int c = j; c < n && !scalar; ++c) {
        const T v = code[h[c]];
        revHapCode_[H - 1 - c] = v;
        scalar = BaseCodes<T>::missing(v);
    }
    if (scalar) {
        forwardByRows(R, r, h, j, n);
    } else {
        const ForwardPass<T> pass{fm_, fx_, fy_, static_cast<ptrdiff_t>(colStride_),
                                  matchToMatch_, indelToMatch_, matchToInsertion_,
                                  matchToDeletion_, gapCont_, matchPrior_, mismatchPrior_,
                                  readCode_, revHapCode_, R, H, j, n};
        Kernels::forward(pass);
    }

    if (a == 0)
        backwardColumnZero(R);
    scalar = readExotic_ || b - a < Kernels::minBand || R < 2;
    for (int x = a + 1; x <= b && !scalar; ++x) {
        const T v = code[h[H - x]];
        hapCode_[H - x] = v;
        scalar = BaseCodes<T>::missing(v);
    }
    if (scalar) {
        backwardByRows(R, r, H, h, a, b);
    } else {
        const BackwardPass<T> pass{bm_, bx_, by_, static_cast<ptrdiff_t>(colStride_),
                                   revMatchToMatch_, revIndelToMatch_, revMatchToInsertion_,
                                   revGapCont_, revMatchToDeletionPrev_, revGapContPrev_,
                                   revMatchPrior_, revMismatchPrior_, revReadCode_, hapCode_,
                                   R, H, a, b};
        Kernels::backward(pass);
    }
    backwardLastRow(R, r, H, h, a, b);
    return finish(R, H, n, debug);
}

template <typename T>
EngineRHSSE<T>::EngineRHSSE() : EngineRH<T>(EngineCore<T>::Layout::Diagonal)
{
    checkSSE41Support();
}

template <typename T>
double EngineRHSSE<T>::computeLikelihood(int32_t R, const uint8_t* r, int32_t H, const uint8_t* h,
                                         bool debug)
{
    return this->template vectorLikelihood<SseKernels<T>>(R, r, H, h, debug);
}

template <typename T>
EngineHRSSE<T>::EngineHRSSE() : EngineHR<T>(EngineCore<T>::Layout::Diagonal)
{
    checkSSE41Support();
}

template <typename T>
double EngineHRSSE<T>::computeLikelihood(int32_t R, const uint8_t* r, int32_t H, const uint8_t* h,
                                         bool debug)
{
    return this->template vectorLikelihood<SseKernels<T>>(R, r, H, h, debug);
}

template <typename T>
EngineRHAVX<T>::EngineRHAVX() : EngineRH<T>(EngineCore<T>::Layout::Diagonal)
{
    checkAVXSupport();
}

template <typename T>
double EngineRHAVX<T>::computeLikelihood(int32_t R, const uint8_t* r, int32_t H, const uint8_t* h,
                                         bool debug)
{
    return this->template vectorLikelihood<AvxKernels<T>>(R, r, H, h, debug);
}

template <typename T>
EngineHRAVX<T>::EngineHRAVX() : EngineHR<T>(EngineCore<T>::Layout::Diagonal)
{
    checkAVXSupport();
}

template <typename T>
double EngineHRAVX<T>::computeLikelihood(int32_t R, const uint8_t* r, int32_t H, const uint8_t* h,
                                         bool debug)
{
    return this->template vectorLikelihood<AvxKernels<T>>(R, r, H, h, debug);
}

template class EngineRHSSE<double>;
template class EngineRHSSE<float>;
template class EngineHRSSE<double>;
template class EngineHRSSE<float>;
template class EngineRHAVX<double>;
template class EngineRHAVX<float>;
template class EngineHRAVX<double>;
template class EngineHRAVX<float>;
