#ifndef VARIANT_ALGO_ONCO_TNSNV_SNVQUALTABLES_H
#define VARIANT_ALGO_ONCO_TNSNV_SNVQUALTABLES_H

#include <array>
#include <cstdint>

#include "algo/vcall/BaseLikelihoodTable.h"

// Bases are indexed A 0, C 1, G 2, T 3; 4 stands for any other byte (lower
// case included).
inline const std::array<uint8_t, 256>& baseIndexTable = kBaseIndex;
inline constexpr const char* indexBaseTable = kBaseChars;
// The ten diploid genotypes over A, C, G, T in VCF order, two letters each:
// AA AC CC AG CG GG AT CT GT TT.
inline constexpr char genotypeTable[] = "AAACCCAGCGGGATCTGTTT";
constexpr int kDiploidGenotypes = 10;

// The somatic pile-up caller's per-base-quality tables, q = 0 .. 255. Each
// caller instance builds its own from its minimum base quality, so two
// callers in one run do not share them; read-only once built.
struct SnvQualTables {
    // e(q) = 10^(-q/10); 1 at q = 0.
    double errorProbTable[256];
    // log10(2 e(q) / 3): a base that is neither of the two alleles.
    double log10OtherBaseTable[256];
    // 1 when q >= the minimum base quality.
    int passMinBaseQualTable[256];
    // 1 when q >= 20.
    int q20Table[256];
    // [reference][alternate][observed][q]: log10(1 - e) for the reference
    // base (minus infinity at q = 0), else log10(e / 3) for the alternate,
    // else log10(2 e / 3).
    double refModelTable[4][4][4][256];

    void build(int minBaseQual);
};

#endif
