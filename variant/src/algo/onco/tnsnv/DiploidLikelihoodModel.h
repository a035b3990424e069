#ifndef VARIANT_ALGO_ONCO_TNSNV_DIPLOIDLIKELIHOODMODEL_H
#define VARIANT_ALGO_ONCO_TNSNV_DIPLOIDLIKELIHOODMODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Per-base diploid genotype models: one observed base of a given quality
// adds the log10 likelihood of each of the ten genotypes (the order of
// genotypeTable) to gl. gl accumulates: the caller zeroes it before a site's
// first base. refBase is 0 .. 3.
class DiploidLikelihoodModel {
public:
    virtual void computeLikelihoods(uint8_t refBase, uint8_t obsBase, uint8_t baseQual, double gl[10]) const = 0;
    virtual ~DiploidLikelihoodModel() = default;
};

// Heterozygotes that carry the reference base hold it at 1 - alleleFrac and
// the other allele at alleleFrac; every other genotype holds its two alleles
// at one half each. The sample's base differs from the true base before
// sequencing with probability substitutionRate (a third to each other base).
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double alleleFrac, double substitutionRate);

    // Per reference base and genotype, the log10 weights of the genotype's
    // first and second allele at allele fraction f.
    static void setAlleleWeights(double first[4][10], double second[4][10], double f);

    // obsBase 4 (no base letter) matches no true base.
    void computeLikelihoods(uint8_t refBase, uint8_t obsBase, uint8_t baseQual, double gl[10]) const override;

    double firstAlleleWeight[4][10];
    double secondAlleleWeight[4][10];
    double substitutionRate;
};

// VarAlleleDiploidModel tabulated by reference base, observed base and
// quality, so that a base costs ten additions. obsBase is 0 .. 3 as well.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModelWithCache();

    void buildCache(double alleleFrac, double substitutionRate);

    void computeLikelihoods(uint8_t refBase, uint8_t obsBase, uint8_t baseQual, double gl[10]) const override;

private:
    static size_t row(int refBase, int obsBase, int baseQual)
    {
        return ((static_cast<size_t>(refBase) * 4 + static_cast<size_t>(obsBase)) * 256 +
                static_cast<size_t>(baseQual)) * 10;
    }

    // [refBase][obsBase][baseQual][genotype], 4 x 4 x 256 x 10.
    std::vector<double> table_;
};

#endif
