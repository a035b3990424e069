// Reference-confidence likelihoods of GVCF mode: per position, how well the
// reads support the all-reference genotype, once from the bases and once
// from the number of reads that would have shown a small indel; the less
// confident of the two is kept.
#include <algorithm>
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
        const int x0 = r + shiftRead, y0 = g + shiftRef;
        int32_t running = 0;
        for (int j = lim - 1; j >= count; j--)
            running += mismatchQual(readBases, quals, refBases, x0 + j, y0 + j);
        for (int k = count - 1; k >= 0; k--) {
            if (k < lim)
                running += mismatchQual(readBases, quals, refBases, x0 + k, y0 + k);
            const int32_t s = k < lim ? running : 0;
            if (out[k] >= 0 && s <= out[k]) {
                out[k] = -1;
                alive--;
            }
        }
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
