// Reference-confidence likelihoods of GVCF mode: per position, how well the
// reads support the all-reference genotype, once from the bases and once
// from the number of reads that would have shown a small indel; the less
// confident of the two is kept.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <cmath>
#include <vector>

#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/Haplotyper.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

constexpr int kMinClipBases = 10;
constexpr int kMaxInformative = 40;
constexpr int kDeletionRow = 30;

// The quality of (x, y) when the read base and the reference base differ, 0
// when they match; branch-free, since shifted comparisons mismatch at random.
inline int32_t mismatchQual(const char* readBases, const uint8_t* quals, const char* refBases, int x, int y)
{
    return quals[x] & -static_cast<int32_t>(readBases[x] != refBases[y]);
}

// Sum of mismatchQual over n positions, sixteen at a time. The sum only
// grows, so once it exceeds `limit` the rest is not added: the result is
// exact up to limit, and above it whenever the sum is.
int32_t mismatchQualSum(const char* a, const char* b, const uint8_t* q, int n, int32_t limit = INT32_MAX)
{
    const __m128i zero = _mm_setzero_si128();
    int32_t sum = 0;
    int j = 0;
    for (; j + 16 <= n && sum <= limit; j += 16) {
        const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
        const __m128i m = _mm_sad_epu8(_mm_andnot_si128(eq, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j))), zero);
        sum += _mm_cvtsi128_si32(m) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(m, m));
    }
    for (; j < n && sum <= limit; j++)
        sum += mismatchQual(a, q, b, j, j);
    return sum;
}

// Four mismatch qualities, positions j .. j + 3, as 32-bit lanes.
inline __m128i mismatchQual4(const char* a, const char* b, const uint8_t* q, int j)
{
    int32_t wa, wb, wq;
    std::memcpy(&wa, a + j, 4);
    std::memcpy(&wb, b + j, 4);
    std::memcpy(&wq, q + j, 4);
    const __m128i eq = _mm_cmpeq_epi8(_mm_cvtsi32_si128(wa), _mm_cvtsi32_si128(wb));
    const __m128i m = _mm_andnot_si128(eq, _mm_cvtsi32_si128(wq));
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(m, zero), zero);
}

// Suffix sums of mismatch qualities over positions [0, top), from the top
// down, carried on from `running`, four positions at a time in blocks at
// multiples of 4 after a scalar head.
//
// Store: the sums go to out. Otherwise the values of out that are still
// informative (>= 0) and at or above their sum become -1. Sums only grow
// downwards, so that walk stops once the sum carried into a block exceeds
// `limit` (the largest informative value) or the block lies below `low`
// (nothing below is informative): no value further down could be turned.
template <bool Store>
void suffixWalk(const char* a, const char* b, const uint8_t* q, int top, int32_t running, int32_t limit, int low,
               int32_t* out)
{
    int k = top;
    for (; k & 3; k--) {
        running += mismatchQual(a, q, b, k - 1, k - 1);
        if (Store)
            out[k - 1] = running;
        else if (running <= out[k - 1])
            out[k - 1] = -1;
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi32(running);
    for (k -= 4; k >= 0 && (Store || (k + 4 > low && _mm_cvtsi128_si32(carry) <= limit)); k -= 4) {
        __m128i v = mismatchQual4(a, b, q, k);
        v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
        v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
        v = _mm_add_epi32(v, carry);
        carry = _mm_shuffle_epi32(v, 0);
        __m128i* at = reinterpret_cast<__m128i*>(out + k);
        if (Store) {
            _mm_storeu_si128(at, v);
            continue;
        }
        const __m128i o = _mm_loadu_si128(at);
        // informative (o >= 0) and not (v > o); stored whatever the lanes,
        // as turns come at random and a branch on them would mispredict
        const __m128i kill = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi32(o, zero), _mm_cmpgt_epi32(v, o)),
                                              _mm_set1_epi32(-1));
        _mm_storeu_si128(at, _mm_or_si128(o, kill));
    }
}

} // namespace

// out[k] is the gapless mismatch-quality sum from read offset r + k to the
// end of the overlap when every indel of up to maxIndel bases scores worse,
// -1 otherwise. Each shift's suffix sums run from the end of its overlap down
// and are compared as they go, so no per-shift array is kept; once no
// position is left informative the remaining shifts are skipped.
void indelInformativeScan(const char* readBases, const uint8_t* quals, int r, int readEnd, const char* refBases,
                          int g, int refLength, int maxIndel, int count, int32_t* out)
{
    const int R = readEnd - r;
    const int G = refLength - g;
    const int E = std::min(R, G);
    const char* const a0 = readBases + r;
    const char* const b0 = refBases + g;
    const uint8_t* const q0 = quals + r;
    // Gapless sums; past the overlap nothing is summed, and within maxIndel
    // of its end nothing is informative.
    const int summed = std::clamp(E, 0, count);
    suffixWalk<true>(a0, b0, q0, summed, E > count ? mismatchQualSum(a0 + count, b0 + count, q0 + count, E - count) : 0,
                     0, 0, out);
    const int informativeEnd = std::clamp(E - maxIndel, 0, count);
    std::fill(out + informativeEnd, out + count, -1);
    // The lowest informative position, advanced lazily: the gapless sums only
    // grow downwards, so it holds the largest.
    int low = 0;
    auto lowestInformative = [&](int end) {
        while (low < end && out[low] < 0)
            low++;
        return low;
    };
    // One shift: the read runs shiftRead ahead, the reference shiftRef, over
    // lim positions; a shifted sum at or below the gapless one makes k
    // uninformative (past lim the shifted sum is 0).
    auto shift = [&](int shiftRead, int shiftRef, int lim) {
        const char* a = a0 + shiftRead;
        const char* b = b0 + shiftRef;
        const uint8_t* q = q0 + shiftRead;
        const int top = std::clamp(lim, 0, count);
        if (top < informativeEnd)
            std::fill(out + top, out + informativeEnd, -1);
        if (lowestInformative(top) >= top)
            return;
        const int32_t limit = out[low];
        const int32_t running = lim > count ? mismatchQualSum(a + count, b + count, q + count, lim - count, limit) : 0;
        if (running <= limit)
            suffixWalk<false>(a, b, q, top, running, limit, low, out);
    };
    for (int i = 1; i <= maxIndel && lowestInformative(informativeEnd) < informativeEnd; i++) {
        shift(i, 0, std::min(G, R - i)); // insertion of i bases
        shift(0, i, std::min(R, G - i)); // deletion of i bases
    }
}

void computeRefConfidence(Haplotyper::Engine& engine, uint32_t from, uint32_t to, uint32_t base, uint32_t refEnd,
                          const std::vector<ReadClip>& clips, int minBaseQual, int maxIndelSize)
{
    if (clips.empty() || to <= from)
        return;
    const GenotypeLikelihoodTable& table = engine.table();
    const int P = engine.ploidy;
    const size_t width = static_cast<size_t>(P) + 1;
    int32_t* depth = engine.depths();
    int32_t* informative = engine.informative();
    // The reference from the array base on, as far as the window holds it.
    if (base < engine.refWindowStart)
        return;
    const char* ref = engine.refWindow.data() + (base - engine.refWindowStart);
    const uint32_t refStop = std::min(refEnd, engine.refWindowEnd);
    const int refLength = refStop > base ? static_cast<int>(refStop - base) : 0;

    std::vector<uint8_t> quals;
    std::vector<int32_t> scan;
    for (const ReadClip& clip : clips) {
        Read* read = clip.read;
        const int col = engine.sampleColumn(read);
        if (col < 0 || clip.qstop - clip.qstart < kMinClipBases || read->mapq < engine.min_map_qual ||
            (read->flagWord() & engine.calling_flag_mask) || !(clip.rstart < to && clip.rstop > from))
            continue;
        const uint8_t* own = read->quals();
        if (!own)
            continue;
        // Qualities by read offset, capped where the mate's clip overlaps.
        // Only then copied: a long read would be copied whole for every
        // region it crosses.
        const uint8_t* qual = own;
        if (clip.mate) {
            quals.assign(own, own + read->len);
            std::vector<uint8_t> capped(static_cast<size_t>(clip.qstop - clip.qstart));
            const uint8_t* q = ReadClip::getQuals(capped.data(), clip);
            std::copy(q, q + (clip.qstop - clip.qstart), quals.begin() + clip.qstart);
            qual = quals.data();
        }
        const char* bases = read->bases();
        double* rows = engine.refRows(static_cast<size_t>(col));
        const uint32_t lo = std::max(from, clip.rstart), hi = std::min(to, clip.rstop);

        // One run of positions [p0, p1) read from offset r0 on.
        auto block = [&](uint32_t p0, uint32_t p1, int r0, bool afterIndel, bool beforeIndel) {
            if (p1 <= p0 || p0 < base)
                return;
            const int count = static_cast<int>(p1 - p0);
            if (r0 < clip.qstart || r0 + count > clip.qstop)
                return;
            scan.resize(static_cast<size_t>(count));
            const int g = static_cast<int>(p0 - base);
            if (g + count > refLength)
                return;
            indelInformativeScan(bases, qual, r0, clip.qstop, ref, g, refLength, maxIndelSize, count,
                                 scan.data());
            // Locals, so that the counts stored below need not be read back.
            const size_t at = p0 - base;
            int32_t* const inf = informative + at;
            int32_t* const dep = depth + at;
            double* const L0 = rows + at * width;
            const uint8_t* const qs = qual + r0;
            const char* const rb = bases + r0;
            const char* const rf = ref + g;
            const int32_t* const sc = scan.data();
            const int minQ = minBaseQual;
            const int p = P;
            // The last position before an indel is never informative.
            const int last = count - 1;
            for (int k = 0; k < (beforeIndel ? last : count); k++)
                inf[k] += sc[k] >= 0;
            for (int k = 0; k < count; k++) {
                const int q = qs[k];
                if (q <= minQ)
                    continue;
                const bool nonRef = rb[k] != rf[k] || (k == 0 && afterIndel) || (k == last && beforeIndel);
                const double* row = table.row(q);
                double* L = L0 + static_cast<size_t>(k) * width;
                if (p == 2) {
                    const double a = row[nonRef ? 2 : 0], c = row[nonRef ? 0 : 2];
                    L[0] += a;
                    L[1] += row[1];
                    L[2] += c;
                } else {
                    for (int j = 0; j <= p; j++)
                        L[j] += nonRef ? row[p - j] : row[j];
                }
                dep[k]++;
            }
        };

        if (hi <= read->pos) {
            block(lo, hi, clip.qstart + static_cast<int>(lo - clip.rstart), false, false);
            continue;
        }
        if (lo >= read->end) {
            block(lo, hi, clip.qstop - static_cast<int>(clip.rstop - lo), false, false);
            continue;
        }
        const uint32_t indel = BLOCK_INSERTION | BLOCK_DELETION;
        BlockIter it;
        Read::initBlockIter(read, &it, lo, hi, BLOCK_ALIGNED | BLOCK_DELETION | BLOCK_SOFTCLIP);
        while (Read::nextBlock(read, &it)) {
            if (it.kind == BLOCK_DELETION) {
                if (minBaseQual >= 30)
                    continue;
                const double* row = table.row(kDeletionRow);
                for (uint32_t p = std::max(it.rbeg, lo); p < std::min(it.rend, hi); p++) {
                    double* L = rows + (p - base) * width;
                    for (int j = 0; j <= P; j++)
                        L[j] += row[P - j];
                    depth[p - base]++;
                }
            } else if (it.kind == BLOCK_SOFTCLIP) {
                const bool after = (it.prevKind & indel) != 0, before = (it.nextKind & indel) != 0;
                if (it.qbeg == 0 && read->pos > lo)
                    block(lo, read->pos, clip.qstart + static_cast<int>(lo - clip.rstart), after, before);
                else if (static_cast<int32_t>(it.qend) == read->len && read->end < hi)
                    block(read->end, hi, clip.qstop - static_cast<int>(clip.rstop - read->end), after, before);
            } else if (it.kind == BLOCK_ALIGNED) {
                const bool after = (it.prevKind & indel) && static_cast<int32_t>(it.qbeg) != clip.qstart;
                const bool before = (it.nextKind & indel) && static_cast<int32_t>(it.qend) != clip.qstop;
                block(it.rbeg, it.rend, static_cast<int>(it.qbeg), after, before);
            }
        }
    }

    // The SNP view against the indel view, on the first sample.
    double* rows = engine.refRows(0);
    const double* indelRow = table.row(GenotypeLikelihoodTable::kIndelRow);
    for (uint32_t p = from; p < to; p++) {
        double* L = rows + (p - base) * width;
        if (L[0] == 0)
            continue;
        double snpConf = INFINITY;
        for (int k = 1; k <= P; k++) {
            L[k] = std::min(L[0], L[k]);
            snpConf = std::min(snpConf, L[0] - L[k]);
        }
        const int n = std::min(informative[p - base], kMaxInformative);
        const double indelConf = n * (indelRow[0] - indelRow[1]);
        if (snpConf > indelConf)
            for (int k = 0; k <= P; k++)
                L[k] = n * indelRow[k];
    }
}
