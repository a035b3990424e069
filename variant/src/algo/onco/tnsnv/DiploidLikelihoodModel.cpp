/*
 * Adds the log10 likelihood of one observed base to each diploid genotype's running sum. The
 * direct model fixes its allele weights at construction, then for each base combines sequencing
 * error, substitution and those weights. The cached model runs the direct one once for each
 * reference base, observed base and quality, and afterwards only adds table rows. Until buildCache
 * has run, its table holds zeros and leaves the sums unchanged.
 */
#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"

#include <cmath>

#include "algo/onco/tnsnv/SnvQualTables.h"
#include "base/Assert.h"
#include "base/log10_tables.h"

namespace {

constexpr double kLog10Half = -0.3010299956639812;
constexpr double kLog10Three = 0.47712125471966244;

} // namespace

VarAlleleDiploidModel::VarAlleleDiploidModel(double alleleFrac, double substitutionRate)
    : substitutionRate(substitutionRate)
{
    setAlleleWeights(firstAlleleWeight, secondAlleleWeight, alleleFrac);
}

void VarAlleleDiploidModel::setAlleleWeights(double first[4][10], double second[4][10], double f)
{
    const double log10Ref = std::log10(1 - f);
    const double log10Alt = std::log10(f);
    for (int ref = 0; ref < 4; ++ref)
        for (int g = 0; g < kDiploidGenotypes; ++g) {
            const int a1 = baseIndexTable[static_cast<uint8_t>(genotypeTable[2 * g])];
            const int a2 = baseIndexTable[static_cast<uint8_t>(genotypeTable[2 * g + 1])];
            // Homozygotes get two halves that add up to the full allele, and heterozygotes without
            // the reference base have no reference side to favour. With reference A and f = 0.1, a
            // heterozygote of A and C weighs A at 0.9 and C at 0.1.
            if (a1 == a2 || (a1 != ref && a2 != ref)) {
                first[ref][g] = kLog10Half;
                second[ref][g] = kLog10Half;
            } else {
                first[ref][g] = a1 == ref ? log10Ref : log10Alt;
                second[ref][g] = a2 == ref ? log10Ref : log10Alt;
            }
        }
}

void VarAlleleDiploidModel::computeLikelihoods(uint8_t refBase, uint8_t obsBase, uint8_t baseQual,
                                               double gl[10]) const
{
    VASSERT(refBase < 4);
    // P(obs | true base t); a base of quality 0 tells nothing.
    double obsGivenTrue[4];
    // The formula below would give a match 0 and a mismatch 1/3 at quality 0, counting against the
    // observed base. With ones throughout, each S is log10(1) = 0, and because a genotype's
    // weights sum to 1, gl stays the same up to rounding.
    if (baseQual == 0) {
        for (double& p : obsGivenTrue)
            p = 1;
    } else {
        const double match = 1 - pow10_d(-baseQual / 10.0);
        // Subtracting log10(3) splits the error evenly over the three other bases: quality 20
        // gives a match of 0.99 and a mismatch of 0.01 / 3, about 0.0033.
        const double mismatch = pow10_d(-baseQual / 10.0 - kLog10Three);
        for (int t = 0; t < 4; ++t)
            obsGivenTrue[t] = t == obsBase ? match : mismatch;
    }
    // S[s] = log10 P(obs | sample base s), through the substitution step.
    const double D = substitutionRate;
    double S[4];
    for (int s = 0; s < 4; ++s) {
        double sum = 0;
        for (int t = 0; t < 4; ++t)
            sum += (t == s ? 1 - D : D / 3) * obsGivenTrue[t];
        S[s] = std::log10(sum);
    }
    for (int g = 0; g < kDiploidGenotypes; ++g) {
        const int a1 = baseIndexTable[static_cast<uint8_t>(genotypeTable[2 * g])];
        const int a2 = baseIndexTable[static_cast<uint8_t>(genotypeTable[2 * g + 1])];
        // The read may come from either allele, so the two weighted probabilities are added in
        // linear space before the logarithm is taken.
        gl[g] += std::log10(pow10_d(firstAlleleWeight[refBase][g] + S[a1]) +
                            pow10_d(secondAlleleWeight[refBase][g] + S[a2]));
    }
}

VarAlleleDiploidModelWithCache::VarAlleleDiploidModelWithCache() : table_(4 * 4 * 256 * 10, 0.0) {}

void VarAlleleDiploidModelWithCache::buildCache(double alleleFrac, double substitutionRate)
{
    // The model adds to the rows it is given, so a second build without this reset would pile new
    // values on the old ones.
    table_.assign(table_.size(), 0.0);
    const VarAlleleDiploidModel model(alleleFrac, substitutionRate);
    for (int ref = 0; ref < 4; ++ref)
        for (int obs = 0; obs < 4; ++obs)
            for (int q = 0; q < 256; ++q)
                model.computeLikelihoods(static_cast<uint8_t>(ref), static_cast<uint8_t>(obs),
                                         static_cast<uint8_t>(q), &table_[row(ref, obs, q)]);
}

void VarAlleleDiploidModelWithCache::computeLikelihoods(uint8_t refBase, uint8_t obsBase, uint8_t baseQual,
                                                        double gl[10]) const
{
    // The observed base needs a check as well: a value of 4 would land in the row of the next
    // reference base, or past the end of the table for reference base 3.
    VASSERT(refBase < 4 && obsBase < 4);
    const double* v = &table_[row(refBase, obsBase, baseQual)];
    for (int g = 0; g < kDiploidGenotypes; ++g)
        gl[g] += v[g];
}
