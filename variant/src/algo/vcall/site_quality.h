#ifndef VARIANT_ALGO_VCALL_SITE_QUALITY_H
#define VARIANT_ALGO_VCALL_SITE_QUALITY_H

#include <vector>

#include "algo/vcall/AlleleFrequency.h"
#include "readdata/VCFRecord.h"

struct AlleleFrequencyPriors;

// Whether a candidate site is emitted, with which alternate alleles and which
// QUAL. Runs the allele-frequency model (genotypeModel 0 coalescent with the
// SNP or indel prior table, 1 multinomial) into afResult over the samples
// with likelihoods; an alternate allele is kept when its phred-scaled
// probability of absence exceeds emitConf, and the others get length 0
// except in GVCF mode or when a given-alleles VCF is configured (haveGiven).
// Returns the number of kept alleles for a variant site, -1 for a reference
// site, 0 when nothing is emitted (QUAL is left alone when no sample has
// likelihoods). emitMode: 0 variant, 1 confident, 2 all, 3 gvcf.
int computeAlleleCounts(AlleleFrequencyPriors& priors, AlleleFrequencyResult& afResult,
                        bool haveGiven, const VCFRecord::Allele& ref,
                        std::vector<VCFRecord::Allele>& alts,
                        const std::vector<GenotypeLikelihoods>& samples, double& qual,
                        int emitMode, double callConf, double emitConf, int genotypeModel,
                        bool snp);

#endif
