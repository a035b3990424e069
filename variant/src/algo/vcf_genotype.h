#ifndef VARIANT_ALGO_VCF_GENOTYPE_H
#define VARIANT_ALGO_VCF_GENOTYPE_H

#include <cstdint>

// The class of a diploid genotype as the counting algos read it.
enum GenotypeClass : int {
    GT_OTHER = -1, // haploid, partly called, not a genotype
    GT_NO_CALL = 0,
    GT_HOM_REF = 1,
    GT_HOM_VAR = 2,
    GT_HET = 3,
};

// A decimal number at p (before end) as scanf's %d reads one: optional
// blanks, a sign and digits, held to the 32-bit range. Null when there is
// no number; else the place after it, the value in *out.
const char* scanDecimal(const char* p, const char* end, int64_t* out);

// The genotype at the start of [text, end): GT_NO_CALL when it begins
// "./." or ".|."; else a number, one separator ('/' or '|') and a number
// give GT_HET for two different numbers, GT_HOM_REF for two zeros and
// GT_HOM_VAR for two equal others; anything else is GT_OTHER.
int genotypeClass(const char* text, const char* end);

#endif
