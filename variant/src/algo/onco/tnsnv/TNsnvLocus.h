#ifndef VARIANT_ALGO_ONCO_TNSNV_TNSNVLOCUS_H
#define VARIANT_ALGO_ONCO_TNSNV_TNSNVLOCUS_H

#include <cstdint>

#include "readdata/VCFCache.h"

class Read;

// Bits of SnvLocus::flags.
enum SnvLocusFlag : uint8_t {
    LOCUS_DBSNP = 0x1,
    LOCUS_COSMIC = 0x2,
    LOCUS_PON = 0x4,
    LOCUS_COVERED = 0x8,
    LOCUS_TOUCHED = 0x10, // some read has a base or a deletion here
};

// Per-base screening state of SnvLocus::altStatus (and of a candidate).
enum SnvAltStatus : int32_t {
    ALT_LIVE = 0,
    ALT_IS_REFERENCE = 1,
    ALT_LOW_FRACTION = 2, // tumor fraction below min_tumor_allele_frac
    ALT_LOW_LOD = 4,      // first tumor LOD below min_init_tumor_lod
};

// Bits of a window position's status: 0 while it is a candidate.
enum SnvPositionStatus : int32_t {
    POSITION_NOT_ACGT = 1,      // the reference base is not A, C, G or T
    POSITION_LOW_FRACTION = 2,  // no alternate reaches the fraction minimum
    POSITION_LOW_LOD = 4,       // no alternate reaches min_init_tumor_lod
};

// The somatic caller's record of one window position. Zero at the start of
// a window; the coverage phase fills the depths, counts and fractions, the
// LOD screen initTumorLod, and the per-locus test its own copy of the rest.
struct SnvLocus {
    int32_t pos;        // 0-based
    int32_t locusDebug; // 0, or the debug level inside a debug locus
    char refBase;       // upper case; 'N' outside the reference
    // Coverage phase: tumor bases A, C, G, T with mapping quality > 0 and
    // base quality >= min_base_qual.
    uint64_t tumorBaseCount[4];
    const char* dbsnpId;              // ID column of the dbSNP record here
    const VCFCache::Event* ponEvent;  // panel-of-normals record here
    int32_t delCount;
    int32_t insCount;
    // Coverage phase: normal bases with mapping quality > 0 and base
    // quality >= min_base_qual.
    uint64_t normalDepth;
    uint64_t tumorDepth; // coverage phase: the sum of tumorBaseCount
    uint64_t tumorFinal;
    uint64_t normalFinal;
    // Coverage phase: bases of quality >= 20 with mapping quality > 0.
    uint64_t tumorQ20;
    uint64_t normalQ20;
    uint64_t tumorPileupSize;
    uint64_t normalPileupSize;
    uint64_t tumorKept;
    uint64_t normalKept;
    uint64_t tumorQualOk;
    uint64_t normalQualOk;
    uint64_t tumorMapq0;
    uint64_t normalMapq0;
    uint64_t tumorFilteredReads;
    uint64_t normalFilteredReads;
    // Tumor fraction of each base against the reference base.
    double tumorAlleleFrac[4];
    // LOD screen: log10 likelihood ratio of each base's fraction against 0.
    double initTumorLod[4];
    int32_t altStatus[4]; // SnvAltStatus
    uint8_t flags;        // SnvLocusFlag bits
};

// Bits of PileupElement::flags.
enum PileupFlag : uint32_t {
    PILEUP_TUMOR = 0x1,
    PILEUP_FORWARD = 0x2,
    PILEUP_REVERSE = 0x4,
    PILEUP_KEPT = 0x8,        // kept after mate-overlap resolution
    PILEUP_QUAL_OK = 0x10,    // base quality >= min_base_qual
    PILEUP_MAPPED = 0x20,     // mapping quality > 0
    PILEUP_READ_OK = 0x40,    // the read passes the read filter
    PILEUP_BASE = 0x80,       // an aligned base; clear for a deletion
    PILEUP_NEAR_DEL = 0x100,  // tumor read with a deletion near this offset
    PILEUP_NEAR_INS = 0x200,  // tumor read with an insertion near this offset
};

// One read's contribution to a position's pile-up. A deletion carries base
// 0 (A), quality 60 and error probability 10^-6.
struct PileupElement {
    uint32_t flags;   // PileupFlag bits
    double errorProb; // 10^(-qual/10)
    Read* read;
    uint8_t base;     // 0 .. 3
    uint8_t qual;
};

#endif
