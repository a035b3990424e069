#ifndef VARIANT_ALGO_SV_SVBREAKENDVCF_H
#define VARIANT_ALGO_SV_SVBREAKENDVCF_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/VCFCache.h"

// Single-breakend records as callers of breakends write them: an ALT allele
// of at least two characters that begins (side L) or ends (side R) with
// '.', and the INFO key BNDHAP whose entry i, "sequence|CIGAR", is the
// aligned part of ALT allele i's haplotype.

// One allele of a breakend (or indel) record collected for base calling.
struct BndAllele {
    const char* contig = nullptr; // the caller's name, not copied
    int32_t pos = 0;              // 0-based
    uint8_t forward = 0;
    std::string ref;
    std::string alt;
    std::string hap; // the BNDHAP sequence; empty for indels
};

inline bool isSingleBreakend(std::string_view allele)
{
    return allele.size() >= 2 && (allele.front() == '.' || allele.back() == '.');
}

// Field i (from 0) of text cut at delim; false when text has fewer fields.
bool nthField(std::string_view text, char delim, size_t i, std::string_view& field);

// The records of contig that start in [start, end), in file order; none
// without a reader.
void eventsStartingIn(VCFCache* reader, const char* contig, uint32_t start, uint32_t end,
                      std::vector<const VCFCache::Event*>& out);

// The alleles of the records that start in [start, end) of contig, pass
// FILTER ("." or PASS), are not single-base pairs and carry a BNDHAP entry
// with a CIGAR: side R alleles when forward is 1, side L when 0, appended
// to out. maxDp becomes the largest INFO DP of those records (0 when none).
// Without a reader nothing is touched.
void fetchBreakends(VCFCache* reader, const char* contig, uint32_t start, uint32_t end, int forward,
                    std::vector<BndAllele>& out, int& maxDp);

// One debug line on standard error.
void printBndAllele(const BndAllele& allele);

#endif
