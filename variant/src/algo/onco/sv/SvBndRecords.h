#ifndef VARIANT_ALGO_ONCO_SV_SVBNDRECORDS_H
#define VARIANT_ALGO_ONCO_SV_SVBNDRECORDS_H

// The writers of confirmed insertions ("ins_<n>") and breakend pairs (two
// mated "bnd_<n>" records). Candidates are visited by contig, key and list
// order; each writes only when both of its records are still active, and
// deactivates them, so a record takes part in one call at most. Calls that
// reach the registration threshold enter the called-breakend index that
// the near-call writers consult.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"

class FAHandle;
struct BreakendPositionIndex;
struct SVScoreParams;

// Thresholds and mode shared by the writers of one run.
struct SvCallSettings {
    double registerThreshold = 30.0;
    double filterThreshold = 30.0;
    int scoreMode = 0;
};

// Insertion candidates (first: the 'R' record, second: the 'L' one; tumor
// reads in backLen / fwdLen, normal reads in hits1 / hits2, by the same
// sides). Strict mode keeps only those with fewer than two normal reads and
// at least minReadPairSupport tumor reads on each side.
void writeInsertionRecords(const BndResults& candidates, FILE* out, std::vector<MergeGroup>& groups,
                           BreakendPositionIndex& called, const SVScoreParams& params, const SvCallSettings& settings,
                           uint32_t& counter, uint32_t minReadPairSupport, FAHandle* reference, bool strict,
                           const std::vector<std::string>& contigNames);

// Breakend-pair candidates (tumor read pairs in hits1, normal in hits2).
// Strict mode writes a candidate whose records face each other on one
// contig across a plausible insert gap ([minGap - margin, maxGap + margin])
// without registering it, and any other only with a tumor read pair, then
// registering it; plain mode writes every candidate, registering none.
void writeBndPairRecords(const BndResults& candidates, std::vector<MergeGroup>& groups, int64_t minGap,
                         int64_t maxGap, int64_t isizeMargin, const SVScoreParams& params,
                         const SvCallSettings& settings, BreakendPositionIndex& called, FILE* out,
                         FAHandle* reference, bool strict, const std::vector<std::string>& contigNames,
                         uint32_t& counter);

#endif
