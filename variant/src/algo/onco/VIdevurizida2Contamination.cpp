// Contamination downsampling of a locus: each sample loses its share of
// informative reads, taken from the alleles whose loss leaves counts most
// like a clean genotype (one allele, or an even split of two).
#include <cstdio>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida2.h"
#include "algo/onco/contamination_downsample.h"
#include "readdata/Read.h"

namespace {

// Marks in clipstatus which read clips survive the contamination step, with the normal sample
// handled first and the tumor second. One method packs the engine's parameters, the sample's
// fraction and the usable-clip mask into a settings record and leaves the sampling to the free
// function. The other picks the path per sample and, in debug mode, lists the clips that were
// usable but not kept.
constexpr int kUsable = VIdevurizida2::CLIP_PASS_BASE_FILTER | VIdevurizida2::CLIP_WELL_ALIGNED |
                        VIdevurizida2::CLIP_AT_LOCUS;

} // namespace

void VIdevurizida2::Engine::contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus,
                                                    bool tumorSample, bool debug, double fraction)
{
    ContaminationDownsampling how;
    how.fraction = fraction;
    how.mode = contamination_downsample_mode;
    how.tieTolerance = 1e-4;
    how.mask = kUsable;
    how.keptBit = CLIP_KEPT;
    how.tumorIndex = algo.tumorIndex;
    how.tumor = tumorSample;
    how.debug = debug;
    how.sampleName = (tumorSample ? algo.tumorSample : algo.normalSample).c_str();
    ::contaminationDownsample(clips, locus.readRows, locus.columns(), locus.sorted, how, clipstatus);
}

void VIdevurizida2::Engine::downsampleForContamination(const std::vector<ReadClip>& clips,
                                                       std::vector<int>& clipstatus, int level)
{
    const bool debug = (level & 0x100) != 0;
    for (const bool tumorSample : {false, true}) {
        const double f = tumorSample ? tumor_contamination_frac : normal_contamination_frac;
        if (f > 0) {
            contaminationDownsample(clips, clipstatus, tumorSample, debug, f);
            continue;
        }
        // A sample without a contamination fraction loses nothing, yet its usable clips still need
        // CLIP_KEPT, so the bit is set here directly. A clip lacking one of the three kUsable bits
        // is left as it was.
        for (size_t r = 0; r < clips.size(); r++)
            if ((clipstatus[r] & kUsable) == kUsable &&
                (readSampleNumber(clips[r].read) == algo.tumorIndex) == tumorSample)
                clipstatus[r] |= CLIP_KEPT;
    }
    if (!debug)
        return;
    fprintf(stderr, "read filtered by contamination downsample\n");
    // Equality over the low four bits, not a plain mask test, picks clips that carry the usable
    // bits and no other bit of those four.
    for (size_t r = 0; r < clips.size(); r++)
        if ((clipstatus[r] & 0xf) == kUsable)
            fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", static_cast<int>(r), clips[r].read->name, clips[r].rstart + 1,
                    clips[r].qstop - clips[r].qstart, clips[r].read->cigarString().c_str(),
                    readSampleNumber(clips[r].read) == algo.normalIndex ? 'N' : 'T');
}
