#ifndef VARIANT_ALGO_VQSR_VARCALSITES_H
#define VARIANT_ALGO_VQSR_VARCALSITES_H

// How variant recalibration turns a call-set record into a site. The record
// tests are shared with the algo that applies a recalibration.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vqsr/vqsr_types.h"
#include "readdata/VCFCache.h"

// Allele type bits of a record.
enum : int16_t {
    ALLELE_TYPE_SNP = 1,    // an entry of REF's length 1
    ALLELE_TYPE_LENGTH = 2, // an entry of another length than REF
    ALLELE_TYPE_MNP = 4,    // an entry of REF's length above 1
};

// Reference contig name to its index; looked up without a copy of the name.
using ContigMap = std::map<std::string, int, std::less<>>;
// FILTER names a record may carry and still be taken.
using FilterSet = std::set<std::string, std::less<>>;

// The OR of the type bits of the ALT entries (cut at ','): an empty entry or
// one equal to REF adds nothing. Entries are plain text, so "." and "*"
// against a one-base REF count as SNP entries. The number of entries, empty
// ones included, goes to *alleleCount when given.
int16_t alleleTypeMask(std::string_view ref, std::string_view alt, int16_t* alleleCount = nullptr);

// True when the FILTER entry makes the record fail: anything but empty, "."
// or "PASS" in any case, unless the set names it.
bool isFilteredOut(const FilterSet& ignore, std::string_view entry);

// Fills position, type flags, QUAL and the annotation values (raw, NaN when
// missing or unreadable) of a site whose type and allele count are set.
// False, with the rest unfilled, when a FILTER entry fails (only when an
// ignore set is given). At debug 10 and above an unreadable value prints
// "Invalid key=value".
bool fillVariantDatum(const VCFCache::Event& event, VariantDatum& site,
                      const std::vector<std::string>& names, const ContigMap& contigs,
                      const FilterSet* ignore, int debug);

// A Phred-scaled prior as log10 odds. Priors above 150 count as 150, so
// that the odds stay finite.
double priorLogOdds(double phred);

#endif
