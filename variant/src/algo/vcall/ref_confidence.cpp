// Reference-confidence likelihoods of GVCF mode: per position, how well the
// reads support the all-reference genotype, once from the bases and once
// from the number of reads that would have shown a small indel; the less
// confident of the two is kept.
#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <cmath>
#include <vector>

#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/Haplotyper.h"
#include "base/cpu_features.h"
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

// Sum of mismatchQual over n positions, sixteen at a time.
int32_t mismatchQualSum(const char* a, const char* b, const uint8_t* q, int n)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
        const __m128i m = _mm_andnot_si128(eq, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(m, zero));
    }
    int32_t sum = _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc));
    for (; j < n; j++)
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

// The shifted suffix sums of positions [0, k) (k a multiple of 4), carried
// on from `running`, compared with out four at a time: lanes still
// informative whose shifted sum is at or below out become -1. Returns how
// many were turned.
int suffixKill4(const char* a, const char* b, const uint8_t* q, int k, int32_t running, int32_t* out)
{
    int killed = 0;
    __m128i carry = _mm_set1_epi32(running);
    for (k -= 4; k >= 0; k -= 4) {
        __m128i v = mismatchQual4(a, b, q, k);
        v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
        v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
        v = _mm_add_epi32(v, carry);
        carry = _mm_shuffle_epi32(v, 0);
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + k));
        // informative (o >= 0) and not (v > o)
        const __m128i kill = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi32(o, _mm_setzero_si128()), _mm_cmpgt_epi32(v, o)),
                                              _mm_set1_epi32(-1));
        const int mask = _mm_movemask_ps(_mm_castsi128_ps(kill));
        if (mask) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_or_si128(o, kill));
            killed += __builtin_popcount(static_cast<unsigned>(mask));
        }
    }
    return killed;
}

// suffixKill4 eight at a time (k a multiple of 8): each half summed as
// there, the upper half's total added to the lower.
__attribute__((target("avx2"))) int suffixKill8(const char* a, const char* b, const uint8_t* q, int k,
                                                 int32_t running, int32_t* out)
{
    int killed = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i upperFirst = _mm256_set1_epi32(4);
    const __m256i lowerHalf = _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0);
    __m256i carry = _mm256_set1_epi32(running);
    for (k -= 8; k >= 0; k -= 8) {
        const __m128i eq = _mm_cmpeq_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k)));
        const __m128i m = _mm_andnot_si128(eq, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + k)));
        __m256i v = _mm256_cvtepu8_epi32(m);
        v = _mm256_add_epi32(v, _mm256_srli_si256(v, 4));
        v = _mm256_add_epi32(v, _mm256_srli_si256(v, 8));
        v = _mm256_add_epi32(v, _mm256_and_si256(_mm256_permutevar8x32_epi32(v, upperFirst), lowerHalf));
        v = _mm256_add_epi32(v, carry);
        carry = _mm256_permutevar8x32_epi32(v, zero);
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + k));
        // informative (o >= 0) and not (v > o)
        const __m256i kill = _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(zero, o), _mm256_cmpgt_epi32(v, o)),
                                                 _mm256_set1_epi32(-1));
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(kill));
        if (mask) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_or_si256(o, kill));
            killed += __builtin_popcount(static_cast<unsigned>(mask));
        }
    }
    return killed;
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
    static const bool wide = cpuHasAVX2();
    indelInformativeScanWith(wide, readBases, quals, r, readEnd, refBases, g, refLength, maxIndel, count, out);
}

void indelInformativeScanWith(bool wide, const char* readBases, const uint8_t* quals, int r, int readEnd,
                              const char* refBases, int g, int refLength, int maxIndel, int count, int32_t* out)
{
    const int R = readEnd - r;
    const int G = refLength - g;
    const int E = std::min(R, G);
    int alive = 0;
    {
        int32_t running = 0;
        for (int j = E - 1; j >= count; j--)
            running += mismatchQual(readBases, quals, refBases, r + j, g + j);
        for (int k = count - 1; k >= 0; k--) {
            if (k < E)
                running += mismatchQual(readBases, quals, refBases, r + k, g + k);
            out[k] = E - k > maxIndel ? running : -1;
            alive += out[k] >= 0;
        }
    }
    // One shift: the read runs shiftRead ahead, the reference shiftRef, over
    // lim positions; a shifted sum at or below the gapless one makes k
    // uninformative (past lim the shifted sum is 0).
    auto shift = [&](int shiftRead, int shiftRef, int lim) {
        const char* a = readBases + r + shiftRead;
        const char* b = refBases + g + shiftRef;
        const uint8_t* q = quals + r + shiftRead;
        const int top = std::clamp(lim, 0, count);
        for (int k = top; k < count; k++)
            if (out[k] >= 0) {
                out[k] = -1;
                alive--;
            }
        int32_t running = lim > count ? mismatchQualSum(a + count, b + count, q + count, lim - count) : 0;
        const int step = wide ? 8 : 4;
        int k = top;
        for (; k % step != 0; k--) {
            running += mismatchQual(a, q, b, k - 1, k - 1);
            if (out[k - 1] >= 0 && running <= out[k - 1]) {
                out[k - 1] = -1;
                alive--;
            }
        }
        alive -= wide ? suffixKill8(a, b, q, k, running, out) : suffixKill4(a, b, q, k, running, out);
    };
    for (int i = 1; i <= maxIndel && alive > 0; i++) {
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
        quals.assign(own, own + read->len);
        if (clip.mate) {
            std::vector<uint8_t> capped(static_cast<size_t>(clip.qstop - clip.qstart));
            const uint8_t* q = ReadClip::getQuals(capped.data(), clip);
            std::copy(q, q + (clip.qstop - clip.qstart), quals.begin() + clip.qstart);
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
            indelInformativeScan(bases, quals.data(), r0, clip.qstop, ref, g, refLength, maxIndelSize, count,
                                 scan.data());
            for (int k = 0; k < count; k++) {
                const size_t idx = p0 - base + static_cast<uint32_t>(k);
                const bool lastBeforeIndel = beforeIndel && k == count - 1;
                if (scan[static_cast<size_t>(k)] >= 0 && !lastBeforeIndel)
                    informative[idx]++;
                const int x = r0 + k;
                const int q = quals[static_cast<size_t>(x)];
                if (q <= minBaseQual)
                    continue;
                const bool nonRef = bases[x] != ref[g + k] || (k == 0 && afterIndel) || lastBeforeIndel;
                const double* row = table.row(q);
                double* L = rows + idx * width;
                for (int j = 0; j <= P; j++)
                    L[j] += nonRef ? row[P - j] : row[j];
                depth[idx]++;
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
