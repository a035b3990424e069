#ifndef VARIANT_ALGO_ONCO_NOVOREGION_H
#define VARIANT_ALGO_ONCO_NOVOREGION_H

// The records of one active region of the combined caller's small-variant
// detector between calling and emission: what each record's tests need,
// and the region's finishing (record selection in syn modes, Fisher
// p-values, event distances, the syn filter chain, FILTER).

#include <set>
#include <string>
#include <vector>

#include "algo/onco/NovoAlleleStats.h"
#include "algo/onco/VIdevurizida.h"
#include "readdata/VCFRecord.h"

struct SynThresholds;

// What the region's end needs of a record besides the record.
struct NovoCallSummary {
    int normalAltCount = 0;
    double tlod = 0, tlodMargin = 0, tlodLowMq = 0;
    double tumorAf = 0, tumorAfLowMq = 0;
    double nlod = 0, nlodMargin = 0, nlodLowMq = 0;
    double nlodf = 0, nlodfLowMq = 0;
    double normalAf = 0, normalAfLowMq = 0;
    int tumorAfdp = 0, tumorAfdpLowMq = 0;
    int normalAfdp = 0, normalAfdpLowMq = 0;
    int tumorAltHc = 0, normalAltHc = 0;
    int tumorAltHcLowMq = 0, normalAltHcLowMq = 0;
    int normalAltQualSum = 0;
    int ecnt = 0, minEd = 0, maxEd = 0; // MIN_ED and MAX_ED 0 for a lone record
    double pv = 0, pv2 = 0, pvLowMq = 0, pvLowMq2 = 0;
    bool germlineAtRisk = false;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int repeatCounts[2] = {0, 0};
    std::set<std::string> filters; // collected; the record's own FILTER keeps triallelic_site
};

struct NovoFinishSettings {
    int synMode = 0;
    bool given = false;  // given-alleles mode: nothing is dropped
    bool paired = false; // a normal sample exists
    const SynThresholds* thresholds = nullptr; // syn mode 4
};

// The syn-mode class row of a record: indel unless REF and first ALT have
// one length, chrx on the contigs X, x, chrX and chrx.
int synThresholdClass(const VCFRecord& record);

// Finishes a region's records (summaries alongside): drops the weak ones in
// syn modes 2 to 4, writes PV and PV2 (and their low-mapping-quality forms),
// ECNT, MIN_ED and MAX_ED, applies the syn filter chain in mode 4, and sets
// FILTER (PASS only when nothing else is set). The kept records stay in
// order, ready to emit.
void finishNovoRegion(std::vector<VCFRecord>& records, std::vector<NovoCallSummary>& summaries,
                      const NovoFinishSettings& settings);

// The header lines of the small-variant detector's own values, after the
// tumor-normal caller's: FS and SOR on, the depth and high-confidence
// FORMAT lines, NLODF and the p-values; the low-mapping-quality INFO lines
// in every syn mode, whose records carry those values.
void addNovoHeaderLines(VariantCallAlgo& algo, int synMode);

// QUAL from the TLOD and (with a normal) NLOD margins: -10 log10 q with
// q = (a + b) / (1 + a + b), a and b their negated powers of ten.
double novoCallQuality(double tlodMargin, double nlodMargin, bool paired);

// The novo record's settings the region caller reads besides the
// tumor-normal ones of the engine.
struct NovoCallerSettings {
    int keepOverlap = 1;
    int synMode = 0;
    bool given = false; // given-alleles mode
    NovoStatsParam stats;
    const SynThresholds* thresholds = nullptr;
};

// The region caller of the small-variant detector over engine's locus
// steps: every passing alternate allele of a position becomes a record with
// its statistics, annotations, filters and QUAL; the region's records are
// phased, finished and emitted. Sets region.phaseSpan.
void callNovoRegion(VIdevurizida::Engine& engine, const NovoCallerSettings& settings,
                    VIdevurizida::CalledRegion& region);

#endif
