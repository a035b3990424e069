#ifndef VARIANT_ALGO_VCALL_ALLELECOUNT_H
#define VARIANT_ALGO_VCALL_ALLELECOUNT_H

#include <vector>

// One genotype as copies per allele (reference first) with its position in
// VCF genotype order, the order of PL values. next() walks that order from
// all copies on the reference; for ploidy 2 and three alleles it visits
// 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
struct AlleleCount {
    // -1: no chromosomes, or the walk has passed the last genotype.
    int index = -1;
    int total = 0;
    std::vector<int> counts;

    void init(int nAlts, int total);
    void next();
    // total and index from counts; for code that set counts directly.
    void recalc();
};

#endif
