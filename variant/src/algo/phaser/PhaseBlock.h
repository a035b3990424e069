#ifndef VARIANT_ALGO_PHASER_PHASEBLOCK_H
#define VARIANT_ALGO_PHASER_PHASEBLOCK_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/VCFCache.h"

// Debug level of every phasing step (0: quiet); set from dbgloc when a
// phaser is built, read-only afterwards.
extern int phaseDebugLevel;

// One phasing locus: a single-letter reference with single-letter
// alternatives. Allele k > 0 is alts[k - 1].
struct PhaseLocus {
    const char* contig = nullptr; // not owned
    uint32_t pos = 0;             // 0-based
    char ref = 0;
    uint8_t tag = 0;       // 1 pile-up only, 2 input VCF only, 3 both; call flags above
    std::string alts;      // one letter per alternative allele
};

// A locus with the input record it was filled from (not owned).
struct EventLocus : PhaseLocus {
    const VCFCache::Event* evt = nullptr;
};

struct ReadScoreEntry {
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<double> scores; // log10, one per haplotype
};

// Flags of a BED entry.
enum : uint8_t {
    BED_PHASED = 1,
    BED_LOWCOV = 2,
    BED_PHASEBIAS = 4,
    BED_POOR = 8,
    BED_EXT_LOWCOV = 16,
};

struct BedEntry {
    const char* contig = nullptr; // not owned
    uint32_t start = 0;
    uint32_t end = 0; // exclusive
    uint8_t flags = 0;
};
using BedList = std::deque<BedEntry>;

// Call flags of a block's variant tags.
enum : uint8_t {
    TAG_POOR = 0x08,
    TAG_BIASED = 0x10,
    TAG_LOW_DEPTH = 0x80,
};

// Heterozygous loci of one contig whose alleles are assigned to haplotypes.
// Owned by one holder at a time and moved between them.
struct PhaseBlock {
    const char* chr = nullptr; // not owned: the run's contig list
    uint32_t vs = 0, ve = 0;   // locus indexes while its region is phased
    uint32_t s = 0, e = 0;     // core range
    uint32_t rs = 0, re = 0;   // span of the supporting reads
    uint32_t ext_s = 0, ext_e = 0; // records written under this block
    std::vector<PhaseLocus> variants;
    std::vector<uint8_t> variant_tags;
    std::vector<std::vector<int32_t>> haps;
    std::unordered_map<std::string, ReadScoreEntry> readScores;

    PhaseBlock() { readScores.max_load_factor(1.0f); }
};

// Fills out from an input record; false unless REF is one letter and every
// ALT is one letter (or ALT is ".").
bool fillLocus(EventLocus& out, const VCFCache::Event* evt);
// The first sample's GT value, empty without one.
std::string getGT(const EventLocus& locus);
// Two differing allele numbers in GT, at most two alternatives. Both '/'
// and '|' separate alleles.
bool isHetGT(const EventLocus& locus);

// Appends entry to list, merging it into the list's last entry where they
// touch on one contig.
void appendBedEntry(BedList& list, BedEntry entry);

// Stops the process when the block's ranges are inconsistent.
void check(const PhaseBlock& pb);
void debugoutPhaseBlock(const PhaseBlock& pb, int level, FILE* out = stderr);

// Cuts the block's loci, tags and haplotypes to [ext_s, ext_e); the first
// locus at or after ext_s always stays.
void trimToExtension(PhaseBlock& pb);

// A genotype's missing allele (-1) takes the other one; both missing read
// as the reference.
inline void fillMissingAlleles(int32_t& a, int32_t& b)
{
    if (a < 0 && b < 0)
        a = b = 0;
    else if (a < 0)
        a = b;
    else if (b < 0)
        b = a;
}

#endif
