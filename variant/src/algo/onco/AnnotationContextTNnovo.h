#ifndef VARIANT_ALGO_ONCO_ANNOTATIONCONTEXTTNNOVO_H
#define VARIANT_ALGO_ONCO_ANNOTATIONCONTEXTTNNOVO_H

// What the tumor-normal callers hand their annotators for one called site.
// The caller's own annotators reach the extension by a dynamic down-cast of
// the context they are given.

#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

// Where an alternate allele of a site came from: the REF of the event that
// introduced it and its ALT extended to the site's REF.
struct TNAlleleOrigin {
    AlleleSpan ref;
    AlleleSpan alt;
};

// What the annotators leave for the region caller's record summary; all
// zero (the unit empty) when no annotator sets them.
struct TNAnnotationResults {
    int normalAltQualSum = 0; // base qualities of the normal reads of the called allele
    int normalAltCount = 0;   // normal reads of the called allele
    double positionMedian[2] = {0, 0}; // left and right read offsets of the allele's tumor reads
    double positionMad[2] = {0, 0};
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int repeatCounts[2] = {0, 0}; // of the unit in REF and in the called ALT
};

struct AnnotationContextTNnovo : AnnotationContext {
    int normalSampleIndex = -1;
    int tumorSampleIndex = -1;
    // The longest REF at the position.
    const AlleleSpan* locusRef = nullptr;
    // Per alternate allele of alts.
    const std::vector<TNAlleleOrigin>* alleleOrigins = nullptr;
    // The region's read status words, one per clip of reads.
    const std::vector<int>* readStatus = nullptr;
    // Annotators use only the reads whose status holds every bit of it.
    int statusMask = 0x80;
    // Index in alts of the called allele; its likelihood column is one more.
    int calledAllele = -1;
    // Row per clip of reads, alts->size() + 1 log10 likelihoods, reference
    // first; a NaN first cell leaves the read out.
    const std::vector<double>* alleleLikelihoods = nullptr;
    // The small-variant detector's records: AD of a triallelic site counts
    // each read for its best allele.
    bool novo = false;
    mutable TNAnnotationResults results; // written by the annotators
};

#endif
