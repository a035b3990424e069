// The SSE engines: eight cells of a row at once in 16-bit lanes.
//
// The inner sequence (alternative for RA, reference for AR) is cut into
// blocks of eight positions; lane i of block b is inner position 8b + i.
// Scores are kept relative to a 32-bit base per block, the true H of its
// first position in the previous row, so that only differences live in 16
// bits: scores above 32767 come out right. After every row each block is
// re-based. The across-rows gap (D for RA, I for AR) is a vector per block;
// the along-row gap (I for RA, D for AR) runs through the lanes of a block
// by a prefix maximum, which equals the scalar recurrence because a gap
// opens no cheaper than it extends (w_open <= w_extend).
//
// Each block's prefix maximum is taken over its own lanes first and the
// gap carried in from the block before joins it with one maximum, so the
// only dependency from block to block is two scalar operations.
//
// The trace codes are those of the scalar engines, so the end-cell choice
// and the backtrack are the scalar ones; outside the local mode they fit
// four bits and two share a byte, which halves the trace of long
// alignments. The SSE2 and SSE4 members compute
// the same values and differ only in their lane shifts: SSE2 shifts zeros
// in (and masks them below every score), SSE4 shifts the neighbouring
// vector in with palignr (SSSE3), the carried gap itself for lane 0.

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <type_traits>

#include "algo/assembler/SWEngines.h"
#include "base/Assert.h"

namespace SMITHWATERMAN {

namespace {

typedef short v8hi __attribute__((vector_size(16)));

// {v saturated to 16 bits, 0, ..., 0}.
inline __m128i lane0Saturated(int32_t v) { return _mm_packs_epi32(_mm_cvtsi32_si128(v), _mm_setzero_si128()); }

// Every lane set to lane 0 of v.
inline __m128i broadcastLane0(__m128i v)
{
    const __m128i low = _mm_shufflelo_epi16(v, 0);
    return _mm_unpacklo_epi64(low, low);
}

inline int32_t lane(__m128i v, int i)
{
    alignas(16) int16_t l[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return l[i];
}

// Calls fn(j, true H) for the inner positions j = 0..n-1 of the current row.
template <class Fn>
inline void forEachTrueH(const __m128i* H, const int32_t* base, int32_t n, Fn fn)
{
    alignas(16) int16_t l[8];
    for (int32_t b = 0; 8 * b < n; ++b) {
        _mm_store_si128(reinterpret_cast<__m128i*>(l), H[b]);
        for (int32_t i = 0; i < 8 && 8 * b + i < n; ++i)
            fn(8 * b + i, base[b] + l[i]);
    }
}

// Lane 0 takes the last lane of c, lane i the lane i - s of v: compiled to
// palignr where SSSE3 is on.
template <int S>
[[gnu::always_inline]] inline __m128i shiftIn(__m128i v, __m128i c)
{
    const v8hi x = reinterpret_cast<v8hi>(v), y = reinterpret_cast<v8hi>(c);
    if constexpr (S == 1)
        return reinterpret_cast<__m128i>(__builtin_shufflevector(x, y, 15, 0, 1, 2, 3, 4, 5, 6));
    else if constexpr (S == 2)
        return reinterpret_cast<__m128i>(__builtin_shufflevector(x, y, 14, 15, 0, 1, 2, 3, 4, 5));
    else
        return reinterpret_cast<__m128i>(__builtin_shufflevector(x, y, 12, 13, 14, 15, 0, 1, 2, 3));
}

struct Layout {
    __m128i* H;        // previous row's H, relative to the block bases
    __m128i* X;        // across-rows gap entering this row, same frame
    __m128i* prof;     // symbol k, block b: prof[k * B + b]
    int32_t* base;     // B + 1 block bases
    int32_t* lastInner;
    int32_t* lastOuter;
    uint8_t* trace;
    size_t rowBytes; // trace bytes per row: one per cell, or half a byte (RowTrace::nibbles)
};

// One alignment's rows. AR: rows are alternative bases; LOCAL: scores
// floored at 0; PALIGNR: the SSE4 prefix maximum.
template <bool AR, bool LOCAL, bool PALIGNR>
[[gnu::always_inline]] inline void vectorRows(const Layout& w, int32_t B, const char* outer, int32_t m, int32_t n,
                                              const SWParameters* p, int32_t mode, LocalBest& best)
{
    const int32_t open = p->w_open, ext = p->w_extend;
    const __m128i openV = _mm_set1_epi16(static_cast<int16_t>(open));
    const __m128i x1 = _mm_set1_epi16(static_cast<int16_t>(ext));
    const __m128i x2 = _mm_set1_epi16(static_cast<int16_t>(2 * ext));
    const __m128i x4 = _mm_set1_epi16(static_cast<int16_t>(4 * ext));
    // {x, 2x, ..., 8x}: the carry's own contribution to lane i, (i + 1)x.
    const __m128i xSteps = _mm_setr_epi16(static_cast<int16_t>(ext), static_cast<int16_t>(2 * ext),
                                          static_cast<int16_t>(3 * ext), static_cast<int16_t>(4 * ext),
                                          static_cast<int16_t>(5 * ext), static_cast<int16_t>(6 * ext),
                                          static_cast<int16_t>(7 * ext), static_cast<int16_t>(8 * ext));
    // Shifted into the prefix maximum: below every score.
    const __m128i minV = _mm_set1_epi16(SHRT_MIN);
    const __m128i minLow1 = _mm_setr_epi16(SHRT_MIN, 0, 0, 0, 0, 0, 0, 0);
    const __m128i minLow2 = _mm_setr_epi16(SHRT_MIN, SHRT_MIN, 0, 0, 0, 0, 0, 0);
    const __m128i minLow4 = _mm_setr_epi16(SHRT_MIN, SHRT_MIN, SHRT_MIN, SHRT_MIN, 0, 0, 0, 0);
    const __m128i one = _mm_set1_epi16(1), three = _mm_set1_epi16(3), seven = _mm_set1_epi16(7),
                  fifteen = _mm_set1_epi16(15), thirtyOne = _mm_set1_epi16(31);
    const uint8_t* idx = symbolIndex(p);
    // Outside the local mode a cell's code fits four bits: an even block's
    // codes wait for the odd block after it to share its bytes.
    __m128i evenCode = _mm_setzero_si128();

    for (int32_t o = 1; o <= m; ++o) {
        const __m128i* prow = w.prof + static_cast<size_t>(idx[static_cast<uint8_t>(outer[o - 1])]) * B;
        if (o < m)
            _mm_prefetch(reinterpret_cast<const char*>(w.prof + static_cast<size_t>(idx[static_cast<uint8_t>(outer[o])]) * B),
                         _MM_HINT_T0);
        uint8_t* tr = w.trace + static_cast<size_t>(o - 1) * w.rowBytes;
        // True values carried from block to block: the previous row's H
        // before lane 0, and the along-row gap entering lane 0. Only the
        // latter chains the blocks of a row, through two scalar operations;
        // each block's own prefix maximum does not wait for it.
        int32_t carryDiag = boundaryH(o - 1, mode, p);
        int32_t carryAlong = boundaryH(o, mode, p) + open;
        __m128i mayImprove = _mm_setzero_si128();
        for (int32_t b = 0; b < B; ++b) {
            const int32_t bb = w.base[b];
            const __m128i hPrev = w.H[b];
            // diag(i) = H(o-1, i-1) + s(o, i): the previous row one lane up,
            // the carried value in lane 0.
            const __m128i diag =
                _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(hPrev, 2), lane0Saturated(carryDiag - bb)), prow[b]);
            carryDiag = bb + static_cast<int16_t>(_mm_extract_epi16(hPrev, 7));
            const __m128i across = w.X[b];
            // T = max(diag, across-rows gap): H before the along-row gap.
            const __m128i T = _mm_max_epi16(diag, across);
            // S(i) = max_k<=i T(k) + open + (i-k)x: the along-row gap that
            // this block's own lanes hand to lane i + 1 (prefix maximum in
            // three doubling steps; lanes shifted in lie below every score).
            __m128i S = _mm_adds_epi16(T, openV);
            if constexpr (PALIGNR) {
                S = _mm_max_epi16(S, _mm_adds_epi16(shiftIn<1>(S, minV), x1));
                S = _mm_max_epi16(S, _mm_adds_epi16(shiftIn<2>(S, minV), x2));
                S = _mm_max_epi16(S, _mm_adds_epi16(shiftIn<4>(S, minV), x4));
            } else {
                S = _mm_max_epi16(S, _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(S, 2), minLow1), x1));
                S = _mm_max_epi16(S, _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(S, 4), minLow2), x2));
                S = _mm_max_epi16(S, _mm_adds_epi16(_mm_or_si128(_mm_slli_si128(S, 8), minLow4), x4));
            }
            // G(i) = max(S(i), carry + (i+1)x): the gap entering lane i + 1.
            const __m128i ca0 = lane0Saturated(carryAlong - bb), caV = broadcastLane0(ca0);
            const __m128i G = _mm_max_epi16(S, _mm_adds_epi16(caV, xSteps));
            // Along-row gap of lane i: G(i - 1), the carry itself in lane 0.
            const __m128i along = PALIGNR ? shiftIn<1>(G, caV) : _mm_or_si128(_mm_slli_si128(G, 2), ca0);
            // The carry into the next block: G(7), in true values.
            carryAlong = std::max(bb + static_cast<int16_t>(_mm_extract_epi16(S, 7)), carryAlong + 8 * ext);

            // H = max(diag, I, D) and its source g: 0 diagonal, 1 insertion,
            // 2 / 3 deletion with the diagonal below / not below the
            // insertion. With c = D > I, d = D > diag, a = I > diag (c and a
            // imply d): g = (c & d ? 3 : 0) ^ (a ? 1 : 0).
            const __m128i ins = AR ? across : along, del = AR ? along : across;
            __m128i h = _mm_max_epi16(T, along);
            const __m128i delWins = _mm_and_si128(_mm_cmpgt_epi16(del, ins), _mm_cmpgt_epi16(del, diag));
            __m128i code = _mm_xor_si128(_mm_and_si128(delWins, three), _mm_and_si128(_mm_cmpgt_epi16(ins, diag), one));
            if constexpr (LOCAL) {
                // Floor at the block's relative zero; floored cells start an
                // alignment (start bit: XOR 31).
                const __m128i floorV = broadcastLane0(lane0Saturated(-bb));
                const __m128i floored = _mm_cmpeq_epi16(_mm_max_epi16(h, floorV), floorV);
                h = _mm_max_epi16(h, floorV);
                code = _mm_xor_si128(code, _mm_and_si128(floored, thirtyOne));
                mayImprove = _mm_or_si128(mayImprove,
                                          _mm_cmpgt_epi16(h, broadcastLane0(lane0Saturated(best.value - bb - 1))));
            }
            // Gaps of the next row / next cell: opened here when H + open is
            // strictly above the extended gap (XOR 7 / XOR 15).
            const __m128i hOpen = _mm_adds_epi16(h, openV);
            const __m128i acrossExt = _mm_adds_epi16(across, x1);
            const __m128i acrossNext = _mm_max_epi16(hOpen, acrossExt);
            code = _mm_xor_si128(code, _mm_and_si128(_mm_cmpgt_epi16(hOpen, acrossExt), seven));
            code = _mm_xor_si128(code, _mm_and_si128(_mm_cmpgt_epi16(hOpen, _mm_adds_epi16(along, x1)), fifteen));
            if constexpr (LOCAL) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(tr + 8 * static_cast<size_t>(b)),
                                 _mm_packus_epi16(code, code));
            } else if (b & 1) {
                const __m128i both = _mm_or_si128(evenCode, _mm_slli_epi16(code, 4));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(tr + 4 * static_cast<size_t>(b - 1)),
                                 _mm_packus_epi16(both, both));
            } else if (b == B - 1) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(tr + 4 * static_cast<size_t>(b)),
                                 _mm_packus_epi16(code, code));
            } else {
                evenCode = code;
            }

            // Re-base: lane 0 becomes 0 and the base its true H.
            const int16_t h0 = static_cast<int16_t>(_mm_cvtsi128_si32(h));
            const __m128i h0V = broadcastLane0(h);
            w.H[b] = _mm_subs_epi16(h, h0V);
            w.X[b] = _mm_subs_epi16(acrossNext, h0V);
            w.base[b] = bb + h0;
        }
        const int32_t last = n - 1;
        w.lastInner[o] = w.base[last / 8] + lane(w.H[last / 8], last % 8);
        if constexpr (LOCAL) {
            if (_mm_movemask_epi8(mayImprove))
                forEachTrueH(w.H, w.base, n, [&](int32_t j, int32_t v) {
                    if (AR)
                        best.offerAR(v, j + 1, o);
                    else
                        best.offerRA(v, o, j + 1);
                });
        }
    }
    forEachTrueH(w.H, w.base, n, [&](int32_t j, int32_t v) { w.lastOuter[j] = v; });
}

template <bool AR, bool PALIGNR>
[[gnu::always_inline]] inline void vectorAlign(WorkBuffer& buf, SWResult& result, const char* ref, int32_t refLen,
                                               const char* alt, int32_t altLen, const SWParameters* p, int32_t mode)
{
    VASSERT(refLen > 0 && altLen > 0);
    const char* outer = AR ? alt : ref;
    const char* inner = AR ? ref : alt;
    const int32_t m = AR ? altLen : refLen, n = AR ? refLen : altLen;
    const int32_t B = (n + 7) / 8;
    const size_t S = static_cast<size_t>(p->alphabetIndex ? p->alphabetSize : 5);
    const size_t vecs = (S + 2) * static_cast<size_t>(B);
    const size_t ints = static_cast<size_t>(B) + 1 + static_cast<size_t>(m) + 1 + static_cast<size_t>(n);
    const bool nibbles = mode != SW_MODE_LOCAL;
    // Blocks write eight bytes each, so a row takes whole blocks (with
    // nibbles, whole pairs of blocks).
    const size_t rowBytes = nibbles ? 8 * ((static_cast<size_t>(B) + 1) / 2) : 8 * static_cast<size_t>(B);
    uint8_t* mem = buf.reserve(vecs * 16 + ints * 4 + static_cast<size_t>(m) * rowBytes + 32);
    Layout w;
    w.H = reinterpret_cast<__m128i*>(mem);
    w.X = w.H + B;
    w.prof = w.X + B;
    w.base = reinterpret_cast<int32_t*>(w.prof + S * B);
    w.lastInner = w.base + B + 1;
    w.lastOuter = w.lastInner + m + 1;
    w.trace = reinterpret_cast<uint8_t*>(w.lastOuter + n);
    w.rowBytes = rowBytes;

    // 16-bit profile; the lanes past the inner end score 0 and reach no
    // real cell (values only flow to higher lanes and later rows).
    int16_t* prof16 = reinterpret_cast<int16_t*>(w.prof);
    const size_t stride = static_cast<size_t>(B) * 8;
    buildProfile(prof16, stride, inner, n, p);
    const int32_t P = profileRows(p);
    for (int32_t k = 0; k < P; ++k)
        std::fill(prof16 + k * stride + n, prof16 + (k + 1) * stride, int16_t{0});

    // Row 0: lanes {0, x, ..., 7x} over the base h0 + 8 b x (all 0 outside
    // the anchored modes); the across-rows gap one opening above.
    const bool anchored = mode == SW_MODE_GLOBAL || mode == SW_MODE_ANCHOR_START;
    const int16_t x = static_cast<int16_t>(anchored ? p->w_extend : 0);
    const __m128i ramp = _mm_setr_epi16(0, x, static_cast<int16_t>(2 * x), static_cast<int16_t>(3 * x),
                                        static_cast<int16_t>(4 * x), static_cast<int16_t>(5 * x),
                                        static_cast<int16_t>(6 * x), static_cast<int16_t>(7 * x));
    const __m128i openV = _mm_set1_epi16(static_cast<int16_t>(p->w_open));
    for (int32_t b = 0; b < B; ++b) {
        w.base[b] = boundaryH(8 * b + 1, mode, p);
        w.H[b] = ramp;
        w.X[b] = _mm_adds_epi16(ramp, openV);
    }
    w.base[B] = w.base[B - 1];

    RowTrace t;
    if (mode == SW_MODE_LOCAL)
        vectorRows<AR, true, PALIGNR>(w, B, outer, m, n, p, mode, t.best);
    else
        vectorRows<AR, false, PALIGNR>(w, B, outer, m, n, p, mode, t.best);
    t.trace = w.trace;
    t.stride = rowBytes;
    t.nibbles = nibbles;
    t.lastInner = w.lastInner;
    t.lastOuter = w.lastOuter;
    finishRowAlignment(result, t, refLen, altLen, p, mode, AR);
}

// The SSE4 entry: the same kernel compiled with SSE4.1 (and so SSSE3) on.
template <bool AR>
__attribute__((target("sse4.1"))) void alignSse4(WorkBuffer& buf, SWResult& r, const char* ref, int32_t refLen,
                                                  const char* alt, int32_t altLen, const SWParameters* p, int32_t mode)
{
    vectorAlign<AR, true>(buf, r, ref, refLen, alt, altLen, p, mode);
}

} // namespace

template <class Family, bool SSE4>
void SWEngineSSE<Family, SSE4>::align(SWResult& result, const char* ref, int32_t refLen, const char* alt,
                                      int32_t altLen, const SWParameters* params, int32_t mode)
{
    constexpr bool AR = std::is_same_v<Family, SWEngineAR>;
    if constexpr (SSE4)
        alignSse4<AR>(this->buf_, result, ref, refLen, alt, altLen, params, mode);
    else
        vectorAlign<AR, false>(this->buf_, result, ref, refLen, alt, altLen, params, mode);
}

template class SWEngineSSE<SWEngineRA, false>;
template class SWEngineSSE<SWEngineRA, true>;
template class SWEngineSSE<SWEngineAR, false>;
template class SWEngineSSE<SWEngineAR, true>;

} // namespace SMITHWATERMAN
