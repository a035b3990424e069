// Region calling: read-by-haplotype likelihoods, sites, genotypes and the
// region's GVCF blocks.
#include "algo/vcall/Haplotyper.h"

void Haplotyper::Engine::calcRegion(AssemblyTask& task, const Region& active, const Region& calling,
                                    const Region& extCalling)
{
    (void)task;
    (void)active;
    (void)calling;
    (void)extCalling;
}
