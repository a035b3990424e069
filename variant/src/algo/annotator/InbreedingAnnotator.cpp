/*
 * Measures how far the heterozygote share of the diploid samples departs from Hardy-Weinberg
 * proportions, using their genotype likelihoods. The annotate method reduces the site to its kept
 * alleles, renormalises each sample's likelihoods over them, and gathers expected sums and rounded
 * genotype counts in one pass. The sums give the coefficients, overall and per alternate allele,
 * while the counts go to excessHetPValue for ExcessHet. The working vectors are thread-local and
 * outlive a call, so they are reset before use.
 */
#include "algo/annotator/InbreedingAnnotator.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "base/log10_tables.h"
#include "readdata/VCFRecord.h"

const AnnotatorField InbreedingAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {ANNOTATION_INFO, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods "
     "per-sample when compared against the Hardy-Weinberg expectation\""},
    {ANNOTATION_INFO, "ExcessHet", "1", "Float",
     "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Fewer diploid samples give no usable coefficient.
constexpr int kMinSamplesForCoefficient = 10;

// Position of the diploid genotype a/b in VCF likelihood order, which requires a <= b: 1/2 lands
// on 2 * 3 / 2 + 1 = 4.
size_t genotypeIndex(size_t a, size_t b)
{
    return b * (b + 1) / 2 + a;
}

struct Scratch {
    std::vector<size_t> kept;   // allele index of each kept allele
    std::vector<double> probs;  // genotype probabilities over the kept alleles
    std::vector<double> homSum; // per kept allele
    std::vector<double> hetSum;
};

} // namespace

// Builds the probability of each possible heterozygote count relative to a start near the expected
// one, so no factorials are needed, and divides by their sum at the end. For counts 1, 2, 0 there
// are 2 rare and 4 common copies: prob[2] = 1, prob[0] = 2 * 1 / (2 * 4) = 0.25, and the result is
// 0.5 / 1.25 = 0.4.
double excessHetPValue(int32_t homRef, int32_t het, int32_t homVar)
{
    const int64_t rareHom = std::min(homRef, homVar), commonHom = std::max(homRef, homVar);
    const int64_t nRare = het + 2 * rareHom, nCommon = het + 2 * commonHom;
    const int64_t n = int64_t{homRef} + het + homVar;
    // With at most one rare copy only one heterozygote count is possible, and half of its
    // probability is the mid-p value.
    if (nRare < 2)
        return 0.5;
    int64_t mode = static_cast<int64_t>(
        std::floor(static_cast<double>(nRare) * static_cast<double>(nCommon) / (2.0 * n - 1)));
    // Homozygotes use up rare copies in pairs, so a possible heterozygote count has the parity of
    // nRare. Starting on the other parity would leave prob[het] at zero.
    if ((mode & 1) != (nRare & 1))
        mode++;
    thread_local std::vector<double> prob;
    prob.assign(static_cast<size_t>(nRare) + 1, 0.0);
    prob[mode] = 1;
    for (int64_t k = mode; k + 2 <= nRare; k += 2)
        prob[k + 2] = prob[k] * static_cast<double>(nRare - k) * static_cast<double>(nCommon - k) /
                      (static_cast<double>(k + 2) * static_cast<double>(k + 1));
    for (int64_t k = mode; k >= 2; k -= 2)
        prob[k - 2] = prob[k] * static_cast<double>(k) * static_cast<double>(k - 1) /
                      (static_cast<double>(nRare - k + 2) * static_cast<double>(nCommon - k + 2));
    double sum = 0;
    for (int64_t k = nRare & 1; k <= nRare; k += 2)
        sum += prob[k];
    double tail = prob[het] / 2;
    for (int64_t k = het + 2; k <= nRare; k += 2)
        tail += prob[k];
    return tail / sum;
}

void InbreedingAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.variantType == 0)
        return;
    thread_local Scratch scratch;
    Scratch& w = scratch;
    w.kept.clear();
    for (size_t i = 0; i < alleleCount(ctx); i++)
        if (alleleKept(ctx, i))
            w.kept.push_back(i);
    const size_t nk = w.kept.size();
    if (nk < 2)
        return;
    const size_t ngt = genotypeIndex(nk - 1, nk - 1) + 1;
    // The likelihoods are indexed by the site's full allele list, so they must reach the last kept
    // allele: with alleles 0 and 2 kept, ngt is 3 but needed is 6.
    const size_t needed = genotypeIndex(w.kept.back(), w.kept.back()) + 1;
    w.homSum.assign(nk, 0.0);
    w.hetSum.assign(nk, 0.0);

    int n = 0;
    double expHomRef = 0, expHet = 0, expHomVar = 0;
    int32_t homRefCount = 0, hetCount = 0, homVarCount = 0;
    for (size_t s = 0; s < sampleColumns(ctx); s++) {
        if (!sampleHasData(ctx, s) || samplePloidy(ctx, s) != 2)
            continue;
        const std::vector<double>& gl = (*ctx.likelihoods)[s].gl;
        if (gl.size() < needed)
            continue;
        // The called genotype over the kept alleles; a call that does not
        // place both copies on kept alleles says nothing here.
        int called[2] = {-1, -1};
        int found = 0;
        for (size_t k = 0; k < nk && found < 2; k++) {
            const int32_t c = calledCopies(ctx, s, w.kept[k]);
            if (c >= 2) {
                called[0] = called[1] = static_cast<int>(k);
                found = 2;
            } else if (c == 1) {
                called[found++] = static_cast<int>(k);
            }
        }
        if (found < 2)
            continue;

        w.probs.resize(ngt);
        for (size_t b = 0; b < nk; b++)
            for (size_t a = 0; a <= b; a++)
                w.probs[genotypeIndex(a, b)] = gl[genotypeIndex(w.kept[a], w.kept[b])];
        normalize_log10(std::span<double>(w.probs.data(), ngt), false);

        // A call of two different alternates carries no reference copy, so it counts as one whole
        // homVar sample.
        if (called[0] != called[1] && called[0] != 0 && called[1] != 0) {
            homVarCount += 1;
            expHomVar += 1.0;
        } else {
            // Kept alleles were scanned in ascending order, so called[1] holds the alternate if
            // there is one. A homozygous reference call is weighed against the first kept
            // alternate.
            const size_t o = called[1] != 0 ? static_cast<size_t>(called[1]) : 1;
            const double p0 = w.probs[0], pHet = w.probs[genotypeIndex(0, o)],
                         pHom = w.probs[genotypeIndex(o, o)];
            expHomRef += p0;
            expHet += pHet;
            expHomVar += pHom;
            // Each probability is rounded on its own, so a sample at 0.45, 0.45, 0.10 adds to none
            // of the counts.
            homRefCount += static_cast<int32_t>(std::round(p0));
            hetCount += static_cast<int32_t>(std::round(pHet));
            homVarCount += static_cast<int32_t>(std::round(pHom));
        }
        for (size_t k = 0; k < nk; k++) {
            w.homSum[k] += 2 * w.probs[genotypeIndex(k, k)];
            for (size_t l = 0; l < k; l++) {
                const double p = w.probs[genotypeIndex(l, k)];
                w.hetSum[k] += p;
                w.hetSum[l] += p;
            }
        }
        n++;
    }

    if (n >= kMinSamplesForCoefficient) {
        const double p = (expHomRef + expHet / 2) / (expHomRef + expHet + expHomVar);
        // One minus observed over expected heterozygotes. With 10 samples summing to 5, 2 and 3, p
        // is 0.6, 4.8 heterozygotes are expected and f is 1 - 2 / 4.8 = 0.5833.
        const double f = 1 - expHet / (2.0 * n * p * (1 - p));
        setInfo(record, "InbreedingCoeff", "%.4f", f);
        if (infoEnabled("AS_InbreedingCoeff")) {
            double total = 0;
            if (nk == 2) {
                for (size_t k = 0; k < nk; k++)
                    total += w.homSum[k] + w.hetSum[k];
            } else {
                for (size_t s = 0; s < sampleColumns(ctx); s++)
                    if (sampleHasData(ctx, s))
                        total += samplePloidy(ctx, s);
            }
            for (size_t a = 1; a < nk; a++) {
                const double af = (w.homSum[a] + w.hetSum[a]) / total;
                setInfo(record, "AS_InbreedingCoeff", "%.4f",
                        1 - w.hetSum[a] / (af * 2.0 * n * (1 - af)));
            }
        }
    }
    if (n >= 1) {
        const double pv = excessHetPValue(homRefCount, hetCount, homVarCount);
        // A p-value that underflows to 0 has no finite logarithm, so a large fixed score stands in
        // for it; 0.5 gives 3.0103.
        setInfo(record, "ExcessHet", "%.4f", pv == 0 ? 2147483647.0 : -10 * std::log10(pv));
    }
}
