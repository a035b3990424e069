#ifndef VARIANT_ALGO_VCALL_HIFIHP_REPEATGENOTYPER_H
#define VARIANT_ALGO_VCALL_HIFIHP_REPEATGENOTYPER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/AlleleFrequency.h"
#include "algo/vcall/hifihp/RepeatModelTable.h"
#include "readdata/VCFRecord.h"

// The genotyping of one repeat locus from the lengths its reads show: the
// alleles are the lengths seen, each read is scored against each allele by
// the learned repeat model or, where it has no entry, by a Poisson count of
// copies gained or lost, and genotypes are scored per sample.

// Observed repeat length in bases -> reads.
using RepeatLengths = std::map<int32_t, uint32_t>;

// Moves lengths that are not whole copies of the unit down to the whole copy
// below and adds the reference span (with no reads) when missing. False when
// every read shows the reference span: nothing to call.
bool wholeCopyLengths(RepeatLengths& lengths, int32_t unitLength, int32_t span);

// Whether a locus has enough reads that show a clean length: at least twice
// as many as reads rejected, and ten times as many above ploidy 1.
bool enoughRepeatEvidence(size_t records, uint64_t rejected, int ploidy);

// The alleles of the lengths (whole copies, the span among them): each is
// the anchor base (N unless A, C, G or T) and the unit repeated for its
// length less the shortest, all prefixes of bases. alleleLengths gets the
// repeat lengths, the reference's first; alts the lengths other than span in
// ascending order.
void repeatAlleles(char anchor, const char* unit, int32_t unitLength, int32_t span, const RepeatLengths& lengths,
                   std::vector<char>& bases, std::vector<int32_t>& alleleLengths, VCFRecord::Allele& ref,
                   std::vector<VCFRecord::Allele>& alts);

// log10 chance that a read of base quality qual shows observed bases of a
// repeat whose allele has alleleCopies copies, when each copy is gained or
// lost at rate lambda: a Poisson count of the copies missed, blurred by the
// read's base error. Minus infinity when the count cannot happen at all.
double poissonRepeatLikelihood(int32_t observedCopies, int32_t alleleCopies, int32_t qual, double lambda);

// One row per read, one column per allele (repeat lengths in bases,
// reference first): the log10 chance of the read's observed length under the
// allele. The table's entry of the unit and the allele's copies is used when
// there is one, else the Poisson model; a Poisson value that is not finite
// marks the read's row unusable (NaN in its first column).
void repeatReadLikelihoods(const RepeatModelTable& table, RepeatKey unitKey, int32_t unitLength,
                           const std::vector<int32_t>& alleleLengths, const std::vector<int32_t>& observed,
                           const std::vector<int32_t>& quals, double lambda, std::vector<double>& matrix);

// Each sample's genotype log10 likelihoods, in VCF genotype order, from the
// usable rows of its reads (rowSample: the read's sample column, -1 for
// none), homozygous genotypes raised by beta; then made relative to the best
// and rounded to tenths. Every sample gets a list.
void repeatGenotypeLikelihoods(const std::vector<double>& matrix, size_t nAlleles, const std::vector<int>& rowSample,
                               int ploidy, double beta, std::vector<GenotypeLikelihoods>& out, AlleleCount& scratch);

// Shortens the reference and the kept alternates (length above 0) by the
// bases all of them share at the end, keeping at least one.
void trimRepeatAlleles(VCFRecord::Allele& ref, std::vector<VCFRecord::Allele>& alts);

#endif
