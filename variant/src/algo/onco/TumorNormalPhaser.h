#ifndef VARIANT_ALGO_ONCO_TUMORNORMALPHASER_H
#define VARIANT_ALGO_ONCO_TUMORNORMALPHASER_H

// Physical phasing of the somatic calls of one active region: calls whose
// alleles lie on the same selected haplotypes (or on exactly the other
// ones) share a phase id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/VCFRecord.h"

// Marks in selected (nh ints, zero on entry) the haplotypes that take part
// in phasing: first each haplotype with at least minReads reads that only it
// explains best, then greedily the one explaining most reads not yet
// covered, while that count is at least minReads. likelihoods: nr rows of nh
// log10 values; a row with a NaN first value is left out.
void selectPhasingHaplotypes(size_t nr, size_t nh, const double* likelihoods, std::vector<int>& selected,
                             int minReads);

class TNPhaser {
public:
    virtual ~TNPhaser() = default;
    // Once per record, after it became the last of the region's list.
    // alts: the site's alternate alleles (failed ones of length 0);
    // haplotypes: per allele, reference first, the haplotypes carrying it.
    virtual void add(const std::vector<VCFRecord::Allele>& alts, const std::vector<std::vector<int>>& haplotypes,
                     bool germlineRisk) = 0;
    // Writes PID and PGT of sample into the records of each phase set.
    virtual void phase(const std::string& sample) = 0;
};

// Groups sites by the selected haplotypes that lie on the other side from
// an anchor haplotype; germline-risk sites form their own groups, which
// take a bit pattern over from the other sites.
class BuggyTNPhaser : public TNPhaser {
public:
    // records and selected are the region's, not owned.
    BuggyTNPhaser(size_t haplotypeCount, std::vector<VCFRecord>* records, const std::vector<int>* selected);

    void add(const std::vector<VCFRecord::Allele>& alts, const std::vector<std::vector<int>>& haplotypes,
             bool germlineRisk) override;
    void phase(const std::string& sample) override;

    // Summed span of the phase sets written; each set counts once however
    // many samples are phased.
    int32_t phasedSpan = 0;
    int32_t referenceHaplotype = 0;

private:
    struct Site {
        std::vector<bool> bits;
        int32_t record; // 1-based, negative when the anchor lacks the allele
        bool germlineRisk;
    };
    size_t nh_;
    std::vector<VCFRecord>* records_;
    const std::vector<int>* selected_;
    std::vector<bool> scratch_;
    std::vector<Site> sites_;
    bool spanCounted_ = false;
};

#endif
