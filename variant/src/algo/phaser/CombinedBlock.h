#ifndef VARIANT_ALGO_PHASER_COMBINEDBLOCK_H
#define VARIANT_ALGO_PHASER_COMBINEDBLOCK_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/phaser/PhaseBlock.h"

struct ReadEvtThread;

// Read flags of a combined block.
enum : uint8_t {
    READ_POOR = 0x01,   // the read disagrees with both haplotypes
    READ_INSIDE = 0x02, // wholly inside the range when scored: not scored again
};

// Call flags that make a locus unusable.
constexpr uint8_t kUnusableLocus = TAG_POOR | TAG_BIASED | TAG_LOW_DEPTH;

using BaseWeights = std::array<std::array<double, 5>, 2>; // per haplotype and base slot

// One high-confidence range of a region with its two haplotypes and its read
// assignments. Locus indexes refer to the region's locus list, read indexes
// to its read list.
struct CombinedBlock {
    int32_t evts = 0, evte = 0;         // range given by the diploid path
    int32_t ext_evts = 0, ext_evte = 0; // where the range may grow
    int32_t hc_evts = 0, hc_evte = 0;   // current range
    std::array<std::vector<int32_t>, 2> haps; // per locus: -1 unknown, 0 ref, k k-th alt
    std::vector<uint8_t> evtFlags;            // per locus: TAG_POOR, TAG_BIASED, TAG_LOW_DEPTH
    std::vector<int32_t> phase_ret;           // per read: 0 unassigned, 1 or 2 the haplotype
    std::vector<uint8_t> readFlags;           // per read: READ_POOR, READ_INSIDE
    std::vector<double> wt;                   // per read: weight of the assignment
    // Evidence per locus, from the assigned reads.
    std::vector<std::array<int32_t, 2>> depth;
    std::vector<std::array<double, 2>> tot_wt;
    std::vector<BaseWeights> base_wt;
};

struct EventCall {
    int32_t call0 = 0, call1 = 0;
    uint8_t flags = 0; // TAG_POOR, TAG_BIASED
};

// Calls the locus's two alleles from the weight each haplotype's reads put
// on each base.
EventCall callEvent(const PhaseLocus& locus, const BaseWeights& baseWt, const std::array<double, 2>& totWt);

// Rebuilds depth, tot_wt and base_wt from the assigned reads.
void buildEvidence(CombinedBlock& block, size_t nLoci, const std::vector<ReadEvtThread>& threads);

// Grows [evts, evte) into [ext_evts, ext_evte) locus by locus while the reads
// assigned to the haplotypes call clean heterozygous sites.
void extend(CombinedBlock& block, const std::vector<PhaseLocus>& loci, const std::vector<ReadEvtThread>& threads,
            const std::vector<int32_t>& hap0, const std::vector<int32_t>& hap1);

// Re-assigns every read, re-calls every locus and trims the range to its
// outermost usable heterozygous loci (empty when none is left).
void update(CombinedBlock& block, const std::vector<PhaseLocus>& loci, const std::vector<ReadEvtThread>& threads);

// Folds the blocks (at least one, in range order) into one, flipping the
// accumulated haplotypes to follow the reads each next block shares; the
// caller then updates it.
CombinedBlock linkCombinedBlocks(const std::vector<CombinedBlock>& blocks);

void printCombinedBlock(const CombinedBlock& block, FILE* out);

#endif
