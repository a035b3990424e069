// The novo detector's region caller and its header lines.
#include "algo/onco/VIdevurizidaNovo.h"

#include <cmath>

#include "algo/onco/NovoAlleleStats.h"
#include "algo/onco/NovoRegion.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/ReadClip.h"

void VIdevurizidaNovo::setupHeader()
{
    VIdevurizidaNovoBase::setupHeader();
    addNovoHeaderLines(*this, novoParam.synMode);
}

// In syn mode a clip passes on its length alone; otherwise the base rule.
void VIdevurizidaNovo::Engine::filterReadClips(const std::vector<Allele>& haplotypes,
                                               const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                                               std::vector<double>& likelihoods)
{
    // Modes 1 to 4 take the length test below; 0, or a value such as 5, falls back to the base
    // rule with min_clip_len.
    if (novo.synMode < 1 || novo.synMode > 4) {
        VIdevurizidaNovoBase::Engine::filterReadClips(haplotypes, clips, clipStatus, likelihoods);
        return;
    }
    const size_t H = haplotypes.size();
    for (size_t i = 0; i < clips.size(); i++) {
        // The likelihoods hold H values per clip, row after row, and a NaN in a row's first cell
        // marks the whole row: with H = 3, clip 2 is marked at index 6. With no haplotypes there
        // is no cell to mark.
        if (synClipPasses(clips[i]))
            clipStatus[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            likelihoods[i * H] = std::copysign(NAN, -1.0); // the pair-HMM skips the row
    }
}

void VIdevurizidaNovo::Engine::linkOverlappingMates(std::vector<ReadClip>& clips)
{
    // The same test guards combineMateLikelihoods, so mates are linked and added together or not
    // at all.
    if (novo.keep_overlap != 0)
        pairOverlappingClipsByName(clips, 20, 255, 20);
}

void VIdevurizidaNovo::Engine::combineMateLikelihoods(const std::vector<ReadClip>& clips,
                                                      std::vector<int>& clipStatus, int debugFlags)
{
    // The leading :: picks the free function; the bare name would find this member. The column
    // count is one more than the alternates, so two alternates make three columns.
    if (novo.keep_overlap != 0)
        ::combineMateLikelihoods(clips, clipStatus, locusLikelihoods.data(), locusAlts.size() + 1, tumorIndex,
                                 debugFlags);
}

void VIdevurizidaNovo::Engine::callRegion(CalledRegion& region)
{
    NovoCallerSettings settings;
    settings.keepOverlap = novo.keep_overlap;
    settings.synMode = novo.synMode;
    settings.given = given != nullptr;
    settings.stats = {novo.hcSignalScale, novo.tumorAfFloor, novo.normalAfFloor};
    settings.thresholds = synThresholds;
    callNovoRegion(*this, settings, region);
}
