/*
 * Turns per-read log10 allele likelihoods into genotype, fraction and depth statistics for the
 * reads of one position. A read takes part through its status bits, its sample index and a first
 * likelihood that is not NaN. combineMateLikelihoods rewrites rows and status bits in place, so it
 * has to run before calcTNInfo, whose likelihood sums skip the clip it marks. calcTNInfo derives
 * the normal's genotype, then the tumor's null model, then the allele fractions and last the sums
 * weighted by those fractions. calcAltRefCnt works on the same rows but sets its own confidence
 * bar for one alternate allele.
 */
#include "algo/onco/NovoAlleleStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/contamination_downsample.h"
#include "base/log10_tables.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

constexpr double kTieTolerance = 1e-6;
// Margins are differences of log10 likelihoods: 0.2 asks for a ratio of about 1.58, and 0.1 for
// about 1.26.
constexpr double kInformativeMargin = 0.2;
constexpr double kPairwiseMargin = 0.1;
constexpr double kSignificanceFloor = 0.1;
constexpr int kMerged = VIdevurizida::CLIP_PAIR_MERGED;
constexpr int kSynMinClipLength = 30;

// Comparing with the mask itself demands every bit of it, so a mask of several bits is not met by
// a read holding just some of them.
bool inClass(const NovoLocusReads& R, size_t r, int mask)
{
    return ((*R.status)[r] & mask) == mask;
}

// An unscored read has a NaN first likelihood and counts nowhere.
bool scored(const NovoLocusReads& R, size_t r)
{
    return !std::isnan(R.row(r)[0]);
}

void printList(const char* title, const std::vector<double>& values, size_t from)
{
    fprintf(stderr, "%s", title);
    for (size_t i = from; i < values.size(); i++)
        fprintf(stderr, "\t%.6f", values[i]);
    fputc('\n', stderr);
}

} // namespace

void printNovoRead(const NovoLocusReads& R, const char* lead, size_t r, bool likelihoods)
{
    if (R.clips && r < R.clips->size()) {
        const ReadClip& clip = (*R.clips)[r];
        fprintf(stderr, "%s%s\t%u\t%d\t%s\t%c\n", lead, clip.read->name, clip.rstart + 1, clip.qstop - clip.qstart,
                clip.read->cigarString().c_str(), (*R.sample)[r] == R.normalIndex ? 'N' : 'T');
    } else {
        fprintf(stderr, "%sread %zu\n", lead, r);
    }
    if (!likelihoods)
        return;
    for (size_t a = 0; a < R.alleles; a++)
        fprintf(stderr, "\t%f", R.row(r)[a]);
    fputc('\n', stderr);
}

// Sizes everything for one position: the likelihood sums get one entry more than the counts
// because entry 0 is the reference, so alternate j is found at j + 1.
void TNInfo::reset(size_t alternates)
{
    besti = bestj = -1;
    count = 0;
    AF.assign(alternates, 0.0);
    refCount.assign(alternates, 0);
    altCount.assign(alternates, 0);
    tumorGLs.assign(alternates + 1, 0.0);
    normalGLs.assign(alternates + 1, 0.0);
    normalGLFs.assign(alternates + 1, 0.0);
}

// The mask picks the read class, and triallelic picks between two ways of counting: every
// alternate against the null model on its own, or each informative read given to a single best
// allele. Only the second way raises info.count, which later tells which denominator the fraction
// used.
void calcTNInfo(const NovoLocusReads& R, int mask, TNInfo& info, bool triallelic, const NovoStatsParam& param)
{
    const size_t C = R.alleles, A = C - 1, n = R.reads();
    const bool debug = (R.debugFlags & 0x100) != 0;
    const double half = std::log10(0.5);
    info.reset(A);

    // The normal's diploid genotype; pairs k <= l row by row, a later pair
    // winning only when strictly more likely.
    std::vector<double> G(C * C, 0.0);
    for (size_t r = 0; r < n; r++) {
        // The clip marked as merged is left out here because its mate's row already carries the
        // summed evidence of both; adding it would weigh the pair twice.
        if (R.tumor(r) || !inClass(R, r, mask) || ((*R.status)[r] & kMerged) || !scored(R, r))
            continue;
        const double* L = R.row(r);
        for (size_t k = 0; k < C; k++)
            for (size_t l = k; l < C; l++)
                G[k * C + l] += log10_add(L[k] + half, L[l] + half);
    }
    // With no usable normal read every sum stays 0 and no pair is strictly better, so the genotype
    // remains homozygous reference.
    info.besti = info.bestj = 0;
    double best = G[0];
    for (size_t k = 0; k < C; k++)
        for (size_t l = k; l < C; l++)
            if (G[k * C + l] > best) {
                best = G[k * C + l];
                info.besti = static_cast<int>(k);
                info.bestj = static_cast<int>(l);
            }
    if (debug)
        fprintf(stderr, "besti=%d bestj=%d bestL=%f\n", info.besti, info.bestj, best);

    // The null model of each read: the reference, or for a tumor read the
    // normal's genotype when that is not homozygous reference.
    std::vector<double> null(n, 0.0);
    const size_t bi = static_cast<size_t>(info.besti), bj = static_cast<size_t>(info.bestj);
    for (size_t r = 0; r < n; r++) {
        const double* L = R.row(r);
        // Normal reads keep the reference as their null model even when the genotype found above
        // differs; the sums for the normal below rely on that.
        null[r] = L[0];
        if ((bi != 0 || bj != 0) && R.tumor(r) && inClass(R, r, mask))
            null[r] = bi == bj ? L[bi] : log10_add(L[bi] + half, L[bj] + half);
    }

    for (size_t r = 0; r < n; r++) {
        // Merged clips are not skipped here, unlike in the genotype and likelihood loops, so both
        // mates of a combined pair enter the counts.
        if (!R.tumor(r) || !inClass(R, r, mask) || !scored(R, r))
            continue;
        const double* L = R.row(r);
        if (triallelic) {
            const int b = informativeAllele(L, C, kTieTolerance);
            if (b < 0)
                continue;
            info.count++;
            // The best allele must also beat the null model. With a normal of genotype 1/1,
            // null[r] equals L[1], so allele 1 gains no tumor support, though the read still
            // counts in the denominator.
            if (b > 0 && L[b] > null[r])
                info.altCount[static_cast<size_t>(b) - 1]++;
            continue;
        }
        for (size_t j = 0; j < A; j++) {
            // The negated test also skips a NaN difference, which a plain "less than" would let
            // through.
            if (!(std::fabs(null[r] - L[j + 1]) >= kPairwiseMargin))
                continue;
            if (null[r] > L[j + 1])
                info.refCount[j]++;
            else
                info.altCount[j]++;
        }
    }
    for (size_t j = 0; j < A; j++) {
        // The triallelic fraction divides by the informative reads of every allele, the pairwise
        // one by this allele's own reads: 3 alt and 9 ref give 0.25. With neither, the fraction
        // stays 0 from reset.
        if (info.count > 0)
            info.AF[j] = static_cast<double>(info.altCount[j]) / info.count;
        else if (info.altCount[j] + info.refCount[j] > 0)
            info.AF[j] = static_cast<double>(info.altCount[j]) / (info.altCount[j] + info.refCount[j]);
    }

    for (size_t r = 0; r < n; r++) {
        if (!inClass(R, r, mask) || ((*R.status)[r] & kMerged) || !scored(R, r))
            continue;
        const double* L = R.row(r);
        const double b = null[r];
        if (R.tumor(r)) {
            info.tumorGLs[0] += b;
            for (size_t j = 0; j < A; j++) {
                // The tumor likelihood is a mixture, a share f of reads from the alternate and 1 -
                // f from the null model. Entry 0 is the null model alone, so entry j + 1 minus
                // entry 0 is the tumor LOD.
                const double f = std::max(info.AF[j], param.tumorAfFloor);
                info.tumorGLs[j + 1] += log10_add(std::log10(f) + L[j + 1], std::log10(1 - f) + b);
            }
            continue;
        }
        info.normalGLFs[0] += b;
        for (size_t j = 0; j < A; j++) {
            // The normal is tested at the fraction seen in the tumor, but not below the floor;
            // with the default 0.2, a tumor fraction of 0.05 is tested as 0.2.
            const double g = std::max(info.AF[j], param.normalAfFloor);
            info.normalGLFs[j + 1] += log10_add(std::log10(g) + L[j + 1], std::log10(1 - g) + b);
        }
        // Reads of mapping quality 0 stay out of the heterozygous test but have already entered
        // normalGLFs above.
        if ((*R.mapq)[r] != 0) {
            info.normalGLs[0] += b;
            for (size_t j = 0; j < A; j++)
                info.normalGLs[j + 1] += log10_add(L[j + 1], b) + half;
        }
    }
    if (debug) {
        printList("Calculated allelic fraction :", info.AF, 0);
        printList("Calculated tumorGLs :", info.tumorGLs, 0);
        printList("Calculated normalGLs :", info.normalGLs, 0);
        printList("Calculated normalGLFs :", info.normalGLFs, 0);
    }
}

void calcAltRefCnt(const NovoLocusReads& R, int mask, int alt, AltRefCounts& counts, bool triallelic,
                   const NovoStatsParam& param)
{
    const size_t C = R.alleles, n = R.reads();
    const int c = alt + 1;
    const bool debug = (R.debugFlags & 0x100) != 0;
    counts.fill(0);

    // The allele's mean evidence over the tumor reads that favour it sets
    // the bar for high confidence.
    double sum = 0;
    int contributing = 0;
    for (size_t r = 0; r < n; r++) {
        if (!R.tumor(r) || !scored(R, r))
            continue;
        const double* L = R.row(r);
        if (triallelic) {
            int b, s;
            rankAlleles(L, C, kTieTolerance, b, s);
            if (b == c && s >= 0 && L[b] - L[s] > kInformativeMargin) {
                sum += L[b] - L[s];
                contributing++;
            }
        } else if (L[c] - L[0] >= kPairwiseMargin) {
            sum += L[c] - L[0];
            contributing++;
        }
    }
    const double mean = contributing > 0 ? sum / contributing : 0.0;
    // The bar adapts to the allele: a mean of 3.0 with the default scale 0.5 gives 1.5, while a
    // mean of 0.1 would give 0.05 and is raised to 0.1.
    const double t = std::max(mean * param.hcSignalScale, kSignificanceFloor);
    if (debug)
        fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", alt, t);

    for (size_t r = 0; r < n; r++) {
        if (!R.tumor(r) || !scored(R, r))
            continue;
        const double* L = R.row(r);
        bool supportsAlt = false;
        if (triallelic) {
            int b, s;
            rankAlleles(L, C, kTieTolerance, b, s);
            if (s < 0 || !(L[b] - L[s] >= t))
                continue;
            // A read whose best allele is another alternate adds to the depth but to neither the
            // ref nor the alt count.
            counts[6]++;
            if (b == 0)
                counts[1]++;
            else if (b == c)
                supportsAlt = true;
        } else {
            if (!(std::fabs(L[c] - L[0]) >= t))
                continue;
            counts[6]++;
            if (L[c] > L[0])
                supportsAlt = true;
            else
                counts[1]++;
        }
        if (supportsAlt) {
            counts[0]++;
            if (debug)
                printNovoRead(R, "tumorAlt ", r, true);
        }
    }
    if (debug)
        fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", counts[0], counts[6]);

    // Without this return, reads that belong to no sample would be counted as normal ones, since
    // the loop below only excludes the tumor's.
    if (R.normalIndex < 0)
        return;
    for (size_t r = 0; r < n; r++) {
        if (R.tumor(r) || !inClass(R, r, mask) || !scored(R, r))
            continue;
        const double* L = R.row(r);
        bool informativeAlt = false;
        if (triallelic) {
            int b, s;
            rankAlleles(L, C, kTieTolerance, b, s);
            if (s < 0 || !(L[b] - L[s] > kInformativeMargin))
                continue;
            counts[7]++;
            if (b == 0)
                counts[3]++;
            else if (b == c) {
                counts[2]++;
                informativeAlt = true;
            }
            // Nested inside the informative test, so high-confidence reads are a subset of the
            // informative ones even when t is below 0.2.
            if (L[b] - L[s] >= t) {
                counts[8]++;
                if (b == 0)
                    counts[5]++;
                else if (b == c)
                    counts[4]++;
            }
        } else {
            if (!(std::fabs(L[0] - L[c]) >= kPairwiseMargin))
                continue;
            counts[7]++;
            if (L[0] > L[c])
                counts[3]++;
            else {
                counts[2]++;
                informativeAlt = true;
            }
            if (std::fabs(L[c] - L[0]) >= t) {
                counts[8]++;
                if (L[c] > L[0])
                    counts[4]++;
                else
                    counts[5]++;
            }
        }
        if (informativeAlt && debug)
            printNovoRead(R, "normalAlt ", r, true);
    }
    if (debug)
        fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", counts[4], counts[4] + counts[5]);
}

void combineMateLikelihoods(const std::vector<ReadClip>& clips, std::vector<int>& status, double* rows,
                            size_t columns, int tumorIndex, int debugFlags)
{
    constexpr int kUsable =
        VIdevurizida::CLIP_PASS_BASE_FILTER | VIdevurizida::CLIP_PASS_HAP_ERROR | VIdevurizida::CLIP_COVERS_ALLELE;
    const bool debug = (debugFlags & 0x100) != 0;
    if (debug)
        fprintf(stderr, "combine read pair likelihoods per allele\n");
    for (size_t j = 0; j < clips.size(); j++) {
        if (!clips[j].mate || (status[j] & kUsable) != kUsable)
            continue;
        const size_t m = static_cast<size_t>(clips[j].mate - clips.data());
        // The earlier clip of a pair handles it, so the rows are summed once. A mate lying before
        // the array gives a negative difference, which becomes a huge index and is rejected as
        // well.
        if (m < j || m >= clips.size() || (status[m] & kUsable) != kUsable)
            continue;
        const Read* a = clips[j].read;
        const Read* b = clips[m].read;
        double* x = rows + j * columns;
        double* y = rows + m * columns;
        if (debug) {
            fprintf(stderr, "R%zu,%zu %s\t%c\t%u,%u\n", j, m, a->name, readSampleNumber(a) == tumorIndex ? 'T' : 'N',
                    static_cast<unsigned>(a->mapq), static_cast<unsigned>(b->mapq));
            for (size_t c = 0; c < columns; c++)
                fprintf(stderr, "\t%f,%f", x[c], y[c]);
            fputc('\n', stderr);
        }
        for (size_t c = 0; c < columns; c++)
            x[c] = y[c] = x[c] + y[c];
        status[a->mapq < b->mapq ? j : m] |= kMerged;
    }
}

bool synClipPasses(const ReadClip& clip)
{
    return clip.qstop - clip.qstart >= kSynMinClipLength;
}
