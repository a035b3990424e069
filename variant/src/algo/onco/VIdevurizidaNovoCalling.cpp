// The novo detector's region caller and its header lines.
#include "algo/onco/VIdevurizidaNovo.h"

void VIdevurizidaNovo::setupHeader()
{
    VIdevurizidaNovoBase::setupHeader();
}

void VIdevurizidaNovo::Engine::filterReadClips(const std::vector<Allele>& haplotypes,
                                               const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                                               std::vector<double>& likelihoods)
{
    VIdevurizidaNovoBase::Engine::filterReadClips(haplotypes, clips, clipStatus, likelihoods);
}

// No calls yet: regions are assembled and scored, nothing is emitted.
void VIdevurizidaNovo::Engine::callRegion(CalledRegion& region)
{
    region.phaseSpan = 0;
}
