#ifndef VARIANT_ALGO_ONCO_TNSNV_DIPLOID_GENOTYPES_H
#define VARIANT_ALGO_ONCO_TNSNV_DIPLOID_GENOTYPES_H

// Reading the ten diploid genotype log10 likelihoods of a site (the order of
// genotypeTable) as one reference and one alternate base see them.

struct GenotypeSplit {
    double homRef = 0;
    double het = 0;
    double homAlt = 0;
};

// The genotypes r/r, r/a and a/a of gl; r and a are 0 .. 3 and differ.
GenotypeSplit splitGenotypeLikelihoods(const double gl[10], int r, int a);

// The most likely genotype; a later one wins a near-tie (within 1e-8 of the
// best seen so far).
int bestGenotype(const double gl[10]);

// log10(10^a + 10^b), from the larger term.
double log10SumPair(double a, double b);

#endif
