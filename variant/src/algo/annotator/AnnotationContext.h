#ifndef VARIANT_ALGO_ANNOTATOR_ANNOTATIONCONTEXT_H
#define VARIANT_ALGO_ANNOTATOR_ANNOTATIONCONTEXT_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/vcall/AlleleFrequency.h"
#include "readdata/VCFRecord.h"

class Read;
struct ReadClip;

// An allele's bases as the record borrows them; length 0 marks an allele
// dropped from the site.
using AlleleSpan = VCFRecord::Allele;

// What the annotators of one site read. Built on the stack by the annotate
// step for one site; callers with extra per-site data derive from it. The
// pointers are borrowed and may be null where a caller has no such data.
struct AnnotationContext {
    virtual ~AnnotationContext() = default;

    const char* contig = nullptr;
    uint32_t pos = 0; // 0-based
    const AlleleSpan* ref = nullptr;
    // In ALT order; an entry of length 0 was dropped and gets no values.
    const std::vector<AlleleSpan>* alts = nullptr;
    double qual = NAN;
    // One per sample column; the genotype-fields step empties the vector
    // of a sample whose likelihoods carry no information.
    std::vector<GenotypeLikelihoods>* likelihoods = nullptr;
    // Reads overlapping the site in order of aligned start.
    const std::vector<Read*>* pileup = nullptr;
    const std::vector<ReadClip>* reads = nullptr;
    // One row per entry of reads, one log10 likelihood per allele (reference
    // first). A NaN reference cell: no likelihoods here; with the sign bit
    // set the caller filtered the read, clear for any other reason.
    const std::vector<std::vector<double>>* readLikelihoods = nullptr;
    const AlleleFrequencyResult* afResult = nullptr;
    uint32_t refWindowStart = 0;
    uint32_t refWindowEnd = 0;
    // Base i lies at refWindowStart + i.
    const std::vector<char>* refWindow = nullptr;
    const std::vector<std::string>* samples = nullptr;
    // Per sample column, the input sample number its reads carry.
    const std::vector<int>* sampleInputIndex = nullptr;
    // Per input sample, its column; negative when not written.
    const std::vector<int>* inputSampleColumn = nullptr;
    // 1 SNP, 2 indel, 4 multi-base substitution, 8 breakend.
    uint32_t variantType = 0;
    // Filled by the genotype-fields step: per sample column, copies of each
    // allele (reference first) in the called genotype.
    std::vector<std::vector<int32_t>> sampleAlleleCounts;
    double gqMean = NAN;
    double gqStdDev = NAN;
};

#endif
