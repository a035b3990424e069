// Assembly of one active region into candidate haplotypes.
#include "algo/vcall/Haplotyper.h"
#include "base/Assert.h"

Haplotyper::AssemblyTask::~AssemblyTask()
{
    VASSERT(haplotypes.empty());
}

void Haplotyper::AssemblyTask::operator()()
{
    state = 1;
}
