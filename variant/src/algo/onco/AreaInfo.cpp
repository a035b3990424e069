/*
 * Measures how well a region's haplotypes explain its reads and prints the result as one table
 * line. Each selected clip with a scored row goes to its best haplotype or counts as poor, and
 * those tallies give the entropy and the reads on the top two haplotypes. The line writer divides
 * by the read total, so it needs an info for which the calculation returned true.
 */
#include "algo/onco/AreaInfo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/annotator/site_evidence.h"
#include "algo/vcall/PairHMM.h"
#include "base/Assert.h"
#include "readdata/ReadClip.h"
#include "readdata/Region.h"

bool calc_area_info(const std::vector<Allele>& haplotypes, const std::vector<int>& order,
                    const std::vector<double>& matrix, const std::vector<ReadClip>& clips,
                    const std::vector<int>& status, int hapErrorBit, int tumorIndex, bool includeTumor,
                    bool includeNormal, AreaInfo& info)
{
    const size_t H = haplotypes.size();
    // Sized by order but indexed by haplotype number, so every index in order must be below
    // order.size().
    std::vector<int> counts(order.size(), 0);
    int total = 0, good = 0;
    for (size_t i = 0; i < clips.size() && H > 0; i++) {
        const bool tumor = readSampleNumber(clips[i].read) == tumorIndex;
        if (!(tumor ? includeTumor : includeNormal))
            continue;
        const double* row = matrix.data() + i * H;
        if (std::isnan(row[0]))
            continue;
        total++;
        if (!(status[i] & hapErrorBit))
            continue;
        good++;
        // A later haplotype of the order must beat the best by more than
        // 1e-6: near-ties go to the better-scored haplotype.
        int best = -1;
        double bestValue = -std::numeric_limits<double>::infinity();
        for (int h : order)
            if (row[h] - 1e-6 > bestValue) {
                best = h;
                bestValue = row[h];
            }
        VASSERT_TEXT(best >= 0, "ih >=0");
        counts[static_cast<size_t>(best)]++;
    }
    if (total == 0)
        return false;
    info.totalReads = total;
    info.poorReads = total - good;
    info.haplotypeCount = static_cast<int>(H);
    double entropy = 0;
    for (int c : counts)
        if (c > 0) {
            const double p = static_cast<double>(c) / total;
            entropy -= p * std::log(p);
        }
    // Each poor read adds its own 1/total term. With 4 reads, counts 2 and 1 and one poor read,
    // the terms are 0.347 + 0.347 + 0.347, about 1.04.
    if (info.poorReads > 0)
        entropy -= static_cast<double>(info.poorReads) / total * std::log(1.0 / total);
    info.entropy = entropy;
    if (order.size() >= 3) {
        std::sort(counts.begin(), counts.end());
        info.diploidReads = counts[counts.size() - 1] + counts[counts.size() - 2];
    } else {
        // With at most two haplotypes in order, every explained read is already on the top two.
        info.diploidReads = good;
    }
    return true;
}

void writeAreaInfoLine(FILE* out, const Region& calling, const AreaInfo& info)
{
    const double total = info.totalReads;
    fprintf(out, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", calling.contig, static_cast<int>(calling.start + 1),
            static_cast<int>(calling.end), info.totalReads, info.diploidReads, info.poorReads,
            info.diploidReads / total, info.poorReads / total, info.entropy, info.haplotypeCount, info.phaseSpan);
}
