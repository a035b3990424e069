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

// A dbSNP site that is not a COSMIC site: the normal needs more depth there.
inline bool isDbsnpOnly(uint8_t flags)
{
    return (flags & (LOCUS_DBSNP | LOCUS_COSMIC)) == LOCUS_DBSNP;
}

// The normal depth that makes a position covered; the tumor needs more
// than 13 bases.
inline uint64_t normalDepthToCover(uint8_t flags)
{
    return isDbsnpOnly(flags) ? 19 : 8;
}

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

// Failure reasons of a candidate, in the order the call statistics and the
// VCF list them.
enum SnvReason : int32_t {
    REASON_FSTAR_TUMOR_LOD = 0x1,
    REASON_NEARBY_GAP_EVENTS = 0x2,
    REASON_POSSIBLE_CONTAMINATION = 0x4,
    REASON_GERMLINE_RISK = 0x8,
    REASON_NORMAL_LOD = 0x10,
    REASON_ALT_ALLELE_IN_NORMAL = 0x20,
    REASON_CLUSTERED_READ_POSITION = 0x40,
    REASON_STRAND_ARTIFACT = 0x80,
    REASON_POOR_MAPPING_REGION_MAPQ0 = 0x100,
    REASON_POOR_MAPPING_REGION_ALTERNATE_ALLELE_MAPQ = 0x200,
    REASON_SEEN_IN_PANEL_OF_NORMALS = 0x400,
    REASON_TRIALLELIC_SITE = 0x800,
};
constexpr int kSnvReasonCount = 12;
// The names of the reasons, bit 0 first.
inline constexpr const char* kSnvReasonNames[kSnvReasonCount] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

// Screening states of a candidate beyond SnvAltStatus.
enum SnvCandidateStatus : int32_t {
    CANDIDATE_NO_T2_READS = 8,        // no kept, filtered tumor base here
    CANDIDATE_NO_HQ_ALT = 0x10,       // no tumor base of this allele above minAltCountQual
};

// The per-locus test's results for one alternate base.
struct SnvCandidate {
    int32_t status;  // SnvAltStatus / SnvCandidateStatus bits; 0 live
    int32_t reasons; // SnvReason bits
    double tumorF;
    double initTumorLod;
    double tumorLodFstar;
    double tumorLodMargin;
    double contaminantLod;
    uint64_t t2Depth;
    uint64_t tAltCount, tRefCount, tAltSum, tRefSum;
    double fpirMedian, fpirMad, rpirMedian, rpirMad;
    uint8_t tRefMaxMapq, tAltMaxMapq;
    char altBase;
    double forwardF;
    double tumorLodForward;
    double reverseF;
    double tumorLodReverse;
    double powerPositiveStrand;
    double powerNegativeStrand;
    // Forward reference, reverse reference, forward alternate, reverse
    // alternate.
    uint64_t strandCounts[4];
    uint64_t nAltCount, nRefCount, nAltSum, nRefSum;
    double normalF;
    double initNormalLod;
    double normalLodMargin;
    int64_t normalBestGenotype; // index into genotypeTable
};

// Bases counted per letter: how many, and their quality sums.
struct SnvBaseCounts {
    int32_t number;
    int32_t count[4];
    int32_t qualSum[4];

    void add(int base, int qual)
    {
        number += 1;
        count[base] += 1;
        qualSum[base] += qual;
    }
};

// The per-locus test's own copy of a position's record, with what it counts
// over the pile-ups.
struct SnvLocusCall : SnvLocus {
    uint64_t totalReads; // elements with flags 0x98 in both pile-ups
    uint64_t mapq0Reads; // those of them with mapping quality 0
    double siteNormalPower;
    double siteNormalPowerNsp;
    double siteNormalPowerWsp;
    double siteTumorPower;
    double sitePower;
    SnvBaseCounts tumorHighQual; // mapping quality > 0, quality > minAltCountQual
    SnvBaseCounts normalCounts;  // mapping quality 0 included
};

#endif
