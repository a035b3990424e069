#ifndef VARIANT_ALGO_ASSEMBLER_MULTIKMERPARAM_H
#define VARIANT_ALGO_ASSEMBLER_MULTIKMERPARAM_H

// How deep a region must be, and how confidently an allele's k-mers must be
// seen, before the multi-k-mer assembler raises its k-mer size and prune
// factor for it.
struct MultiKmerParam {
    double alleleFraction = 0.2;   // fraction of reads expected to carry an allele
    double missingRate = 1e-9;     // accepted probability of missing an allele's k-mer
    double log10MissingRate = -9.0;
    double zThreshold = 3.0;       // normal quantile used for large expected k-mer counts
    int minDepth = 200;            // depth from which the adaptation starts

    // Derives minDepth and zThreshold for reads of readLength. False, with
    // only the three rates stored, when the derivation has no answer: a
    // minKmerSize not below readLength leaves no read to carry a k-mer, a
    // missingRate outside (0, 1) can never be reached, and a prune factor
    // or allele fraction can ask for a depth past the int range.
    static bool init(int minKmerSize, int pruneFactor, MultiKmerParam& out, double alleleFraction,
                     double missingRate, double readLength);
};

// log10 of the probability that a count of n trials with success
// probability q stays below p (p of 1 or less: the count is 0).
double log10BinomialBelow(int n, double q, int p);

#endif
