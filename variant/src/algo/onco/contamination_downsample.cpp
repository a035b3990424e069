// Contamination downsampling of a site: each sample loses its share of
// informative reads, taken from the alleles whose loss leaves counts most
// like a clean genotype (one allele, or an even split of two).
#include "algo/onco/contamination_downsample.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "algo/annotator/site_evidence.h"
#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

// 0 for counts all on one allele or split evenly between two.
int cleanlinessScore(const std::vector<int>& v)
{
    int total = 0, m1 = 0, m2 = 0;
    for (int c : v) {
        total += c;
        // An equal count falls through to the second place, so {5, 5} gives m1 = 5 and m2 = 5.
        if (c > m1) {
            m2 = m1;
            m1 = c;
        } else if (c > m2) {
            m2 = c;
        }
    }
    // The first term counts reads off the top allele, the second those left after pairing m2 reads
    // of each of the top two. For {10, 8, 1} that is min(9, 3) = 3, for {10, 10} it is 0.
    return std::min(total - m1, total - 2 * m2);
}

// The next draw of the removal sequence: the 32-bit wrap-around of the
// recurrence, computed unsigned and read back as signed.
int32_t nextDraw(int32_t seed)
{
    // Signed overflow would be undefined, unsigned arithmetic wraps. The remainder below takes the
    // sign of its left side, so a draw lies between -32748 and 32748.
    const uint32_t n = static_cast<uint32_t>(seed) * 32719u + 32722u;
    return static_cast<int32_t>(n) % 32749;
}

void printClip(size_t index, const ReadClip& c)
{
    fprintf(stderr, "R%d %s\t%u\t%d\t%s\n", static_cast<int>(index), c.read->name, c.rstart + 1, c.qstop - c.qstart,
            c.read->cigarString().c_str());
}

} // namespace

// Works in three passes: assign reads to alleles and count them, choose the target count of each
// allele, then walk the reads again and withhold keptBit from as many as each allele must lose.
void contaminationDownsample(const std::vector<ReadClip>& clips, const std::vector<double>& rows, size_t nAllele,
                             const std::vector<std::pair<std::string, int>>& alleles,
                             const ContaminationDownsampling& how, std::vector<int>& clipStatus)
{
    const size_t nRead = clips.size();
    VASSERT_TEXT(rows.size() == nRead * nAllele, "(int)readLikelihoods.size() == nRead * nAllele");
    // Every bit of the mask must be set. With tumor false, reads of all samples other than
    // tumorIndex take part together.
    auto selected = [&](size_t r) {
        return (clipStatus[r] & how.mask) == how.mask &&
               (readSampleNumber(clips[r].read) == how.tumorIndex) == how.tumor;
    };
    const double tol = how.tieTolerance;
    std::vector<int> readAllele(nRead, -1), counts(nAllele, 0);
    int total = 0;
    for (size_t r = 0; r < nRead; r++) {
        if (!selected(r))
            continue;
        const int b = informativeAllele(rows.data() + r * nAllele, nAllele, tol);
        if (b >= 0) {
            readAllele[r] = b;
            counts[static_cast<size_t>(b)]++;
            total++;
        }
    }
    // Truncates, so 19 reads at 0.1 lose 1. A result of 0 skips the search and leaves the target
    // equal to the counts.
    const int numToRemove = static_cast<int>(total * how.fraction);
    if (how.debug) {
        fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", how.sampleName,
                how.fraction, static_cast<int>(nAllele));
        for (const auto& [text, index] : alleles) {
            fprintf(stderr, "reads for allele %s%s", text.c_str(), index == 0 ? "*\n" : "\n");
            for (size_t r = 0; r < nRead; r++)
                if (readAllele[r] == index)
                    printClip(r, clips[r]);
        }
        fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, numToRemove);
    }

    // Stays as it is when no choice scores better than the present counts, and then nothing is
    // removed.
    std::vector<int> target = counts;
    if (numToRemove >= 1) {
        int best = cleanlinessScore(counts);
        // An odd number loses one to rounding: 5 takes 2 from each allele of a pair.
        const int half = numToRemove / 2;
        // With counts {12, 8} and 4 to remove, the starting score is 4. Taking all from the first
        // allele gives {8, 8} and score 0, while the pair gives {10, 6} and score 4, so the target
        // becomes {8, 8}.
        for (const auto& [ti, ai] : alleles)
            for (const auto& [tj, aj] : alleles) {
                std::vector<int> v = counts;
                const size_t i = static_cast<size_t>(ai), j = static_cast<size_t>(aj);
                if (ai == aj) {
                    // Clamped at zero, so an allele with too few reads loses only what it has.
                    v[i] = std::max(0, counts[i] - numToRemove);
                } else {
                    v[i] = std::max(0, counts[i] - half);
                    v[j] = std::max(0, counts[j] - half);
                }
                const int score = cleanlinessScore(v);
                // Strictly less, so the earliest choice wins a tie and the order of alleles
                // matters.
                if (score < best) {
                    best = score;
                    target = v;
                }
            }
        if (how.debug) {
            fprintf(stderr, "Allele:");
            for (const auto& [text, index] : alleles)
                fprintf(stderr, "\t%s%s", text.c_str(), index == 0 ? "*" : "");
            fprintf(stderr, "\ncounts:");
            for (const auto& [text, index] : alleles)
                fprintf(stderr, "\t%d", counts[static_cast<size_t>(index)]);
            fprintf(stderr, "\ntarget:");
            for (const auto& [text, index] : alleles)
                fprintf(stderr, "\t%d", target[static_cast<size_t>(index)]);
            fprintf(stderr, "\n");
        }
    }
    std::vector<int> toRemove(nAllele), seed(nAllele), remaining(nAllele);
    for (size_t a = 0; a < nAllele; a++) {
        toRemove[a] = counts[a] - target[a];
        // Seeded from the counts alone, so the same counts and read order give the same removals
        // on each run.
        seed[a] = static_cast<int32_t>(static_cast<uint32_t>(counts[a]) * 32719u + static_cast<uint32_t>(toRemove[a]));
        remaining[a] = counts[a];
    }
    for (size_t r = 0; r < nRead; r++) {
        if (!selected(r))
            continue;
        bool keep = true;
        if (readAllele[r] >= 0) {
            const size_t a = static_cast<size_t>(readAllele[r]);
            if (how.mode == 0) {
                if (toRemove[a] > 0) {
                    toRemove[a]--;
                    keep = false;
                }
            } else if (toRemove[a] <= 0) {
                remaining[a]--;
            } else {
                // Selection sampling over the allele's reads, of which remaining are still to
                // come. Here remaining is at least toRemove, so the divisor is positive. Once the
                // two are equal every draw falls below toRemove, so the quota is met exactly.
                const int32_t u = nextDraw(seed[a]) % remaining[a];
                // The reduced value feeds the next draw, so changing the reduction changes which
                // reads go.
                seed[a] = u;
                remaining[a]--;
                if (u < toRemove[a]) {
                    toRemove[a]--;
                    keep = false;
                }
            }
        }
        // Taking part reads without an informative allele arrive here with keep still true. A
        // removed read is marked only by not gaining the bit.
        if (keep)
            clipStatus[r] |= how.keptBit;
    }
}
