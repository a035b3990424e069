#ifndef VARIANT_ALGO_PHASER_PHASEDREADFILTER_H
#define VARIANT_ALGO_PHASER_PHASEDREADFILTER_H

#include <cstdint>
#include <memory>

#include "readdata/ReadFilter.h"

class ReadPhaser;
class VCFCache;

// Assigns every read to a haplotype of a phased VCF; keeps only the reads of
// the selected phases, or keeps them all tagged with the phase set (PS) and
// the haplotype number.
class PhasedReadFilter : public ReadFilter {
public:
    explicit PhasedReadFilter(const char* name);
    ~PhasedReadFilter() override;

    Read* apply(Read* r) override;
    bool parse(const char* text) override;
    bool init(BamHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void printHelp(const char* name);

    // Bit k keeps reads of phase k (0 undecided, 1 and 2 the haplotypes);
    // 0 tags every read instead.
    uint32_t phaseSelectMask = 0;
    char phaseTag[2] = {'H', 'P'};
    bool debug = false;

private:
    std::unique_ptr<VCFCache> vcfcache_;
    std::unique_ptr<ReadPhaser> phaser_;
};

#endif
