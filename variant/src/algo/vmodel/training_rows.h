#ifndef VARIANT_ALGO_VMODEL_TRAINING_ROWS_H
#define VARIANT_ALGO_VMODEL_TRAINING_ROWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "readdata/VCFCache.h"

class VCFHeader;
struct VCFRecord;

// The rows of model training: one feature record per training call, its
// label, and the text line a matrix file holds for it.

// Parses the line and encodes it for the header's first sample into row
// (reset first). record is scratch space, filled with the parsed line.
// False when the encoder refuses the record (row.type < 0).
bool encodeTrainingRow(const DNAModelData& data, const VCFCache::Event& event, const VCFHeader& header,
                       VCFRecord& record, FeatureRecord& row);

// "label,v1,v2,..." over the row's class's columns (SNP for type 0, else
// INDEL), each value as a stream prints a double (%g); no newline.
void formatTrainingRow(const DNAModelData& data, const FeatureRecord& row, std::string& out);

// The training label a record carries in INFO LABEL: -1 when absent or
// empty; an integer from -1 to 3 otherwise. False when the value is
// anything else.
bool readLabel(const VCFRecord& record, int32_t& label);

// One truth record starting where a training record starts.
struct TruthCall {
    std::string ref;
    std::vector<std::string> alts;
    std::string decision; // FORMAT BD of the second sample, "." when missing
    std::string genotype; // FORMAT GT of the first sample
};

// The copies of each allele of a training record (REF, then each ALT) in
// its true genotype, and how the truth records matched it.
struct AlleleTally {
    std::vector<int32_t> counts;
    int matched = 0;
    int unmatched = 0;
    // The counts cannot be trusted: a genotype naming an allele that is not
    // there, or more than two ALT copies at the site.
    bool invalid = false;
};

// Adds the alleles a GT text names ("0/1", "1|1", "./.", "1") to counts;
// false (counts then partly added) when one is not a number or not an
// index of counts.
bool countGenotypeAlleles(const std::string& gt, std::vector<int32_t>& counts);

// Whether truth ALT t over REF r and training ALT a over REF s, starting at
// the same position, are the same change, allowing trailing reference bases
// on either side.
bool sameAllele(const std::string& r, const std::string& t, const std::string& s, const std::string& a);

// Tallies a training record (REF, ALTs, its own GT) against the truth
// records in order: a "TP" decision takes the record's own genotype; "FP"
// records add their genotype's copies of each matching ALT.
AlleleTally tallyAgainstTruth(const std::string& ref, const std::vector<std::string>& alts,
                              const std::string& genotype, const std::vector<TruthCall>& truth);

// The row's label: 0 to 2 copies of its ALT, 3 for one copy of each of two
// ALTs, -1 when nothing usable labels it. ploidy is the row's.
int32_t truthLabel(const AlleleTally& tally, int ploidy);
// The label of a two-ALT row's mirror image.
int32_t mirroredTruthLabel(const AlleleTally& tally);

#endif
