#ifndef VARIANT_ALGO_PHASER_GENERATE_PHASE_BLOCK_H
#define VARIANT_ALGO_PHASER_GENERATE_PHASE_BLOCK_H

#include <vector>

#include "algo/phaser/VariantPhaser.h"

struct CombinedBlock;
struct ReadEvtThread;

// Turns a region's updated combined block into its phase block and the BED
// entries of every position of the block's extended range. The block comes
// out empty (s == e) when every read is poor.
void generatePhaseBlock(const CombinedBlock& block, const VariantPhaser::Param& param, const char* contig,
                        const std::vector<PhaseLocus>& loci, const std::vector<ReadEvtThread>& threads,
                        const ReadVariantTracker& tracker, PhaseBlock& pb, BedList& beds);

#endif
