#ifndef VARIANT_ALGO_ANNOTATOR_SITE_EVIDENCE_H
#define VARIANT_ALGO_ANNOTATOR_SITE_EVIDENCE_H

// What the annotators read from a site's context, in the one form they all
// share: the span a read counts for, the sample a read belongs to, the allele
// a read supports, and the called genotype of a sample column.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

class Read;

// A read's reference span [from, to) with the bases it reads past the end of
// a short fragment cut off: when the mates of a normal pair overlap that
// much, each has run into the other's adapter.
struct ReadSpan {
    uint32_t from;
    uint32_t to;
    bool contains(uint32_t pos) const { return from <= pos && pos < to; }
};
ReadSpan adapterClippedSpan(const Read& read);

// The input sample number a read carries through its read group; -1 when it
// has none.
int readSampleNumber(const Read* read);

// The candidate haplotype a realigned read was placed on; -1 for any other
// read.
int readHaplotypeIndex(const Read* read);

// The allele of the largest log10 likelihood of a row (the first on ties)
// among alleles 0 .. n-1, and its lead over the second best (infinite when
// there is none). With keptOnly the dropped alleles take no part. -1 when no
// allele takes part.
int bestAllele(const double* row, size_t n, const std::vector<AlleleSpan>& alts, bool keptOnly,
               double& lead);

// A read's support must lead by more than this to count for an allele.
constexpr double kAlleleLeadMin = 0.2;

// Allele i (0 = reference) is kept at the site.
inline bool alleleKept(const AnnotationContext& ctx, size_t i)
{
    return i == 0 || (i <= ctx.alts->size() && (*ctx.alts)[i - 1].length > 0);
}

inline size_t alleleCount(const AnnotationContext& ctx)
{
    return ctx.alts ? ctx.alts->size() + 1 : 1;
}

// The read-likelihood row of clip j (one cell per allele of the site), or
// null when the caller gave none; a missing row reads as a NaN reference
// cell with the sign bit clear.
inline const double* likelihoodRow(const AnnotationContext& ctx, size_t j)
{
    if (!ctx.readLikelihoods || j >= ctx.readLikelihoods->size())
        return nullptr;
    const std::vector<double>& row = (*ctx.readLikelihoods)[j];
    return row.empty() ? nullptr : row.data();
}

inline size_t likelihoodRowSize(const AnnotationContext& ctx, size_t j)
{
    return likelihoodRow(ctx, j) ? std::min((*ctx.readLikelihoods)[j].size(), alleleCount(ctx)) : 0;
}

// The allele clip j supports: the best of all the site's alleles when it is
// kept and leads by more than kAlleleLeadMin; -1 otherwise.
inline int supportedAllele(const AnnotationContext& ctx, size_t j)
{
    double lead;
    const int best =
        bestAllele(likelihoodRow(ctx, j), likelihoodRowSize(ctx, j), *ctx.alts, false, lead);
    return best >= 0 && alleleKept(ctx, static_cast<size_t>(best)) && lead > kAlleleLeadMin ? best
                                                                                            : -1;
}

// The reference cell of clip j; NaN (sign clear) without a row.
inline double referenceCell(const AnnotationContext& ctx, size_t j)
{
    const double* row = likelihoodRow(ctx, j);
    return row ? row[0] : NAN;
}

// The clip was filtered by the caller: its reference cell is a NaN with the
// sign bit set.
inline bool clipFiltered(double refCell)
{
    return std::isnan(refCell) && std::signbit(refCell);
}

// The clip has no likelihoods here for any reason but filtering.
inline bool clipAbsent(double refCell)
{
    return std::isnan(refCell) && !std::signbit(refCell);
}

inline size_t sampleColumns(const AnnotationContext& ctx)
{
    return ctx.likelihoods ? ctx.likelihoods->size() : 0;
}

inline bool sampleHasData(const AnnotationContext& ctx, size_t s)
{
    return s < sampleColumns(ctx) && !(*ctx.likelihoods)[s].gl.empty();
}

inline int samplePloidy(const AnnotationContext& ctx, size_t s)
{
    return (*ctx.likelihoods)[s].ploidy;
}

// Copies of allele i in the sample's called genotype; 0 when not called.
inline int32_t calledCopies(const AnnotationContext& ctx, size_t s, size_t i)
{
    if (s >= ctx.sampleAlleleCounts.size() || i >= ctx.sampleAlleleCounts[s].size())
        return 0;
    return ctx.sampleAlleleCounts[s][i];
}

// The sample's called genotype holds reference copies only.
inline bool calledHomRef(const AnnotationContext& ctx, size_t s)
{
    return s < ctx.sampleAlleleCounts.size() && !ctx.sampleAlleleCounts[s].empty() &&
           ctx.sampleAlleleCounts[s][0] == samplePloidy(ctx, s);
}

// The name of sample column s; empty when the context names none.
inline const char* sampleName(const AnnotationContext& ctx, size_t s)
{
    return ctx.samples && s < ctx.samples->size() ? (*ctx.samples)[s].c_str() : "";
}

// The input sample number of column s; -2 (matching no read) when unknown.
inline int sampleNumber(const AnnotationContext& ctx, size_t s)
{
    return ctx.sampleInputIndex && s < ctx.sampleInputIndex->size() ? (*ctx.sampleInputIndex)[s]
                                                                    : -2;
}

// The column of an input sample number; -1 when it is not written.
inline int sampleColumnOf(const AnnotationContext& ctx, int number)
{
    if (!ctx.inputSampleColumn || number < 0 ||
        static_cast<size_t>(number) >= ctx.inputSampleColumn->size())
        return -1;
    return (*ctx.inputSampleColumn)[number];
}

// The read offset of the aligned base at reference position pos, from the
// read's match blocks inside span; false when the read has none there.
bool alignedBaseAt(Read& read, const ReadSpan& span, uint32_t pos, int32_t& offset);

// What a pileup read shows at the site's position, in the span it counts
// for: 0 the reference base, 1 the base of a one-base ALT, -1 nothing that
// counts (no aligned base, no bases or qualities, a base quality below
// minQual, another base). offset and qual are set unless -1.
int pileupAllele(const AnnotationContext& ctx, Read& read, int minQual, int32_t& offset,
                 int& qual);

// The values of an INFO key of the record, or null when the key is absent.
const std::vector<std::string>* infoValues(const VCFRecord& record, const char* key);
// The values of a sample's FORMAT key, or null when absent.
const std::vector<std::string>* formatValues(const VCFRecord& record, const char* sample,
                                             const char* key);
// The record's values of a key joined by ',' (a value list written value by
// value, or one text holding the commas already).
std::string joinedValues(const std::vector<std::string>& values);
// The integers of a comma-separated value list (atoi of each field).
void valueInts(const std::vector<std::string>& values, std::vector<int32_t>& out);

#endif
