// Reads realigned to their most likely haplotypes and projected back onto
// the reference, for annotation and the haplotype BAM.
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/RealignedRead.h"

void Haplotyper::Engine::realignReads(AssemblyTask& task, std::vector<ReadClip>& clips,
                                      const std::vector<double>& matrix, int refIndex, const Region& calling,
                                      std::vector<std::unique_ptr<RealignedRead>>& realigned)
{
    (void)task;
    (void)clips;
    (void)matrix;
    (void)refIndex;
    (void)calling;
    realigned.clear();
}
