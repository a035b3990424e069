#ifndef VARIANT_ALGO_ANNOTATOR_PHASER_H
#define VARIANT_ALGO_ANNOTATOR_PHASER_H

#include <string>
#include <vector>

#include "readdata/VCFRecord.h"

// Phases the calls of one active region from the candidate haplotypes that
// carry their alleles. The caller adds each call as its record becomes the
// last of the region's list, then phases once per sample.
class Phaser {
public:
    virtual ~Phaser() = default;
    // alts: the call's alternate alleles; haplotypes: per allele (reference
    // first) the indexes of the haplotypes that carry it.
    virtual void add(const std::vector<VCFRecord::Allele>& alts,
                     const std::vector<std::vector<int>>& haplotypes) = 0;
    // Writes PGT and PID of the sample into the records of the grouped calls.
    virtual void phase(const std::string& sample) = 0;
};

#endif
