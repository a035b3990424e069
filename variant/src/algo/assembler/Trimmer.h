#ifndef VARIANT_ALGO_ASSEMBLER_TRIMMER_H
#define VARIANT_ALGO_ASSEMBLER_TRIMMER_H

#include <cstdio>
#include <vector>

#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/Haplotype.h"

// How far the regions of a trimmed assembly reach around its events.
struct TrimParams {
    int indelPadding = 150;          // around events other than mismatches
    int snpPadding = 20;             // around mismatches
    int repeatPadding = 75;          // added to a tandem-repeat run (WithEvents only)
    int maxExtension = 25;           // how far beyond the region R the span may reach
    bool activeIsVariantSpan = false; // the active region is the variant span, not the padded span
    bool coverIndels = false;        // widen the haplotype region over indels and soft clips
    bool coverDeletions = false;     // widen it by the largest deletion overlap of a haplotype
};

// Derives from the events of the given events and of haps (against the
// reference haplotype H) the active region (where variants are called) and
// the extended region (where reads come from), and appends to trimmed the
// haplotypes cut to the haplotype region: no duplicates, none starting or
// ending with an indel, shorter first, then by bases. The caller owns the
// new haplotypes. Without any event nothing is written or appended. debug,
// when set, receives the regions and the trimmed haplotypes.
void trimAssemblyResult(const TrimParams& p, const GenomeLoc& region, int maxExtendedPadding, const Haplotype& H,
                        const std::vector<Haplotype*>& haps, const EventMap& given, GenomeLoc& active,
                        GenomeLoc& extended, std::vector<Haplotype*>& trimmed, FILE* debug);

// The same with each indel padded by the length of the tandem repeat it sits
// in (plus repeatPadding) and mismatches by snpPadding.
void trimAssemblyResultWithEvents(const TrimParams& p, const GenomeLoc& region, const Haplotype& H,
                                  const std::vector<Haplotype*>& haps, const EventMap& given, GenomeLoc& active,
                                  GenomeLoc& extended, std::vector<Haplotype*>& trimmed, FILE* debug);

// Cuts each haplotype to the reference interval haplotypeRegion and appends
// the distinct results, as above.
void trimCigar(const GenomeLoc& haplotypeRegion, const std::vector<Haplotype*>& haps,
               std::vector<Haplotype*>& trimmed);

#endif
