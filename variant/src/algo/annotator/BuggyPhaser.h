#ifndef VARIANT_ALGO_ANNOTATOR_BUGGYPHASER_H
#define VARIANT_ALGO_ANNOTATOR_BUGGYPHASER_H

#include <string>
#include <vector>

#include "algo/annotator/Phaser.h"

// The phase id a group takes from its first record: its 1-based POS, REF
// and first ALT joined by "_".
std::string phaseIdOf(const VCFRecord& record);

// Links two calls in phase when their alleles are carried by the same
// haplotypes (or one of them by every haplotype or none), and in opposite
// phase when by complementary ones. Groups grow only from their first call:
// a link that would join an ungrouped call to a later grouped one abandons
// the phasing of the whole region, which is why the class is named as it
// is; outputs depend on that rule, so it stays.
class BuggyPhaser : public Phaser {
public:
    // records: the region's records in emission order, not owned.
    BuggyPhaser(int haplotypeCount, int refHaplotype, std::vector<VCFRecord>* records);

    void add(const std::vector<VCFRecord::Allele>& alts,
             const std::vector<std::vector<int>>& haplotypes) override;
    void phase(const std::string& sample) override;
    virtual void setWritePhaseSet(bool on) { writePhaseSet = on; }

    int haplotypeCount;
    int refHaplotype;
    std::vector<VCFRecord>* records;
    // Summed length of the phase groups written.
    int phasedSpan = 0;
    int mode = 2;
    std::vector<bool> scratch;
    std::vector<std::vector<bool>> callHaplotypes;
    // Per call: 1-based index of its record, negative when the first
    // non-reference haplotype does not carry the allele.
    std::vector<int> callIds;
    bool writePhaseSet = false;
};

#endif
