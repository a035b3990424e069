#ifndef VARIANT_ALGO_VCALL_ALLELEFREQUENCYPRIORS_H
#define VARIANT_ALGO_VCALL_ALLELEFREQUENCYPRIORS_H

#include <cstddef>
#include <map>
#include <vector>

// The priors of a caller's allele-frequency model. The pseudo-counts are
// set up by the algo for the multinomial model; the coalescent tables fill
// lazily, per engine, keyed by the total chromosome count.
struct AlleleFrequencyPriors {
    double snpHeterozygosity = 0.001;
    double indelHeterozygosity = 0.000125;
    double heterozygosityStdev = 0.01;
    double refPseudocount = 0;
    double snpPseudocount = 0;
    double indelPseudocount = 0;
    std::map<int, std::vector<double>> snpLogPriors;
    std::map<int, std::vector<double>> indelLogPriors;
    // Values the two tables hold, which bound them.
    size_t snpLogPriorValues = 0;
    size_t indelLogPriorValues = 0;
};

// The coalescent log10 priors of 0..n alternate copies among n chromosomes:
// log10(het / k) for k copies, the rest on none. Computed once per count
// and kept in the table of the SNP or the indel heterozygosity (emptied
// when it would pass a bound; the reference is good until the next call).
// A heterozygosity too high for n (the priors would sum above 1) is an
// error.
const std::vector<double>& logPriors(AlleleFrequencyPriors& priors, int n, bool snp);

#endif
