#ifndef VARIANT_ALGO_VCALL_HAPREAD_H
#define VARIANT_ALGO_VCALL_HAPREAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/Read.h"

struct ReadGroup;

// A candidate haplotype written to the haplotype BAM as a read named
// "HAPLOTYPE", placed at the haplotype's window on the template read's
// contig. Bases and CIGAR are the haplotype's own storage: the haplotype
// must outlive the read.
class HapRead : public Read {
public:
    HapRead(const char* bases, size_t length, int32_t start, int32_t end, const uint32_t* cigar,
            size_t nCigar, const Read& tmpl);
    // Any haplotype with bases, length, genomeLoc {start, end} and a
    // contiguous CIGAR of packed words.
    template <class Haplotype>
    HapRead(const Haplotype& h, const Read& tmpl)
        : HapRead(h.bases, h.length, h.genomeLoc.start, h.genomeLoc.end, h.cigar.data(),
                  h.cigar.size(), tmpl)
    {
    }
    HapRead(const HapRead&) = delete;
    HapRead& operator=(const HapRead&) = delete;
    const ReadGroup* readGroup() const override { return rg; }

    std::vector<uint8_t> qualities;
    const ReadGroup* rg;
};

#endif
