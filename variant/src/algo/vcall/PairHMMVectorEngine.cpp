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

// What one forward pass reads and writes, in the diagonal layout. blocks:
// per group of W read positions, W lanes each of mm, im, mi, md, gc (ii and
// dd), matchPrior, mismatchPrior and the base code.
template <typename T>
struct ForwardPass {
    T* fm;
    T* fy;
    ptrdiff_t P; // values per anti-diagonal
    T* fxRow;     // fx of row R by column
    T* fxFirst;   // fx of a pair's first diagonal, by row
    T* fxPair[2]; // fx of a pair's second diagonal, by row, alternately
    const T* blocks;
    const T* revHapCode; // index H - 1 - c
    int R, H, j, n;
};

// The same for a backward pass; blocks per group of W backward rows k (read
// position q = R - k): mm, im, mi, ii of q, md and dd of q - 1, matchPrior,
// mismatchPrior and the base code of q.
template <typename T>
struct BackwardPass {
    T* bm;
    T* by;
    ptrdiff_t P;
    T* bxFirst;
    T* bxPair[2];
    const T* blocks;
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
    SSE_TARGET static inline V blend(V a, V b, V m) { return _mm_blendv_ps(a, b, m); }
    SSE_TARGET static inline V lanesFrom(int c)
    {
        return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep32 + 8 - c)));
    }
    // [prev[3], cur[0], cur[1], cur[2]]
    SSE_TARGET static inline V shiftIn(V prev, V cur)
    {
        return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(cur), _mm_castps_si128(prev), 12));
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
    SSE_TARGET static inline V blend(V a, V b, V m) { return _mm_blendv_pd(a, b, m); }
    SSE_TARGET static inline V lanesFrom(int c)
    {
        return _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep64 + 8 - c)));
    }
    // [prev[1], cur[0]]
    SSE_TARGET static inline V shiftIn(V prev, V cur) { return _mm_shuffle_pd(prev, cur, 1); }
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
    // [prev[7], cur[0] .. cur[6]]: each half rotated up by one, lane 0 of
    // each filled from the half below.
    AVX_TARGET static inline V shiftIn(V prev, V cur)
    {
        const V below = _mm256_permute2f128_ps(prev, cur, 0x21); // [prev[4..7], cur[0..3]]
        return _mm256_blend_ps(_mm256_permute_ps(cur, 0x93), _mm256_permute_ps(below, 0x93), 0x11);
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
    // [prev[3], cur[0], cur[1], cur[2]]
    AVX_TARGET static inline V shiftIn(V prev, V cur)
    {
        const V below = _mm256_permute2f128_pd(prev, cur, 0x21); // [prev[2], prev[3], cur[0], cur[1]]
        return _mm256_shuffle_pd(below, cur, 0x5);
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

template <typename T, VectorISA I>
struct Kernels;
template <>
struct Kernels<float, VectorISA::SSE41> : sse::Passes<SseFloat> {};
template <>
struct Kernels<double, VectorISA::SSE41> : sse::Passes<SseDouble> {};
template <>
struct Kernels<float, VectorISA::AVX> : avx::Passes<AvxFloat> {};
template <>
struct Kernels<double, VectorISA::AVX> : avx::Passes<AvxDouble> {};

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

// The read's values for the vector passes, in groups of W rows: forward
// group g holds read positions gW .. gW + W - 1 (rows 1 + gW ...), backward
// group g rows 1 + gW ... (positions R - 1 - gW down). Lanes past the read
// are zero.
template <typename T>
template <int W>
void EngineCore<T>::codeRead(int R, const uint8_t* r)
{
    const auto& code = kCodes<T>.code;
    readExotic_ = false;
    for (int i = 0; i < R; ++i)
        readExotic_ = readExotic_ || BaseCodes<T>::missing(code[r[i]]);
    const int groups = (R + W - 1) / W;
    T* f = forwardBlocks_;
    T* b = backwardBlocks_;
    for (int g = 0; g < groups; ++g, f += 8 * W, b += 9 * W)
        for (int lane = 0; lane < W; ++lane) {
            const int p = g * W + lane; // forward: read position
            const bool in = p < R;
            f[lane] = in ? matchToMatch_[p] : 0;
            f[W + lane] = in ? indelToMatch_[p] : 0;
            f[2 * W + lane] = in ? matchToInsertion_[p] : 0;
            f[3 * W + lane] = in ? matchToDeletion_[p] : 0;
            f[4 * W + lane] = in ? gapCont_[p] : 0;
            f[5 * W + lane] = in ? matchPrior_[p] : 0;
            f[6 * W + lane] = in ? mismatchPrior_[p] : 0;
            f[7 * W + lane] = in ? code[r[p]] : 0;
            const int q = R - 1 - p; // backward row p + 1: read position R - 1 - p
            const bool back = q >= 1;
            b[lane] = back ? matchToMatch_[q] : 0;
            b[W + lane] = back ? indelToMatch_[q] : 0;
            b[2 * W + lane] = back ? matchToInsertion_[q] : 0;
            b[3 * W + lane] = back ? gapCont_[q] : 0;
            b[4 * W + lane] = back ? matchToDeletion_[q - 1] : 0;
            b[5 * W + lane] = back ? gapCont_[q - 1] : 0;
            b[6 * W + lane] = back ? matchPrior_[q] : 0;
            b[7 * W + lane] = back ? mismatchPrior_[q] : 0;
            b[8 * W + lane] = back ? code[r[q]] : 0;
        }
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
        codeRead<Kernels::W>(R, r);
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
        const ForwardPass<T> pass{fm_, fy_, static_cast<ptrdiff_t>(colStride_), fx_,
                                  fxDiagonals_[0], {fxDiagonals_[1], fxDiagonals_[2]},
                                  forwardBlocks_, revHapCode_, R, H, j, n};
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
        const BackwardPass<T> pass{bm_, by_, static_cast<ptrdiff_t>(colStride_),
                                   bxDiagonals_[0], {bxDiagonals_[1], bxDiagonals_[2]},
                                   backwardBlocks_, hapCode_, R, H, a, b};
        Kernels::backward(pass);
    }
    backwardLastRow(R, r, H, h, a, b);
    return finish(R, H, n, debug);
}

template <class Base, VectorISA I>
VectorEngine<Base, I>::VectorEngine() : Base(Base::Layout::Diagonal)
{
    if (I == VectorISA::AVX)
        checkAVXSupport();
    else
        checkSSE41Support();
}

template <class Base, VectorISA I>
double VectorEngine<Base, I>::computeLikelihood(int32_t R, const uint8_t* r, int32_t H,
                                                const uint8_t* h, bool debug)
{
    return this->template vectorLikelihood<Kernels<typename Base::Value, I>>(R, r, H, h, debug);
}

template class VectorEngine<EngineRH<double>, VectorISA::SSE41>;
template class VectorEngine<EngineRH<float>, VectorISA::SSE41>;
template class VectorEngine<EngineHR<double>, VectorISA::SSE41>;
template class VectorEngine<EngineHR<float>, VectorISA::SSE41>;
template class VectorEngine<EngineRH<double>, VectorISA::AVX>;
template class VectorEngine<EngineRH<float>, VectorISA::AVX>;
template class VectorEngine<EngineHR<double>, VectorISA::AVX>;
template class VectorEngine<EngineHR<float>, VectorISA::AVX>;
