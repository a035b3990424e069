// The events of a region's haplotypes by position, and the contamination
// downsampling of a site's reads.
#include <cstdint>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/contamination_downsample.h"
#include "algo/vcall/PairHMM.h"

namespace {

// Only upper-case A, C, G and T pass. An empty run passes too, so the missing side of an insertion
// or deletion does not reject the event.
bool allBases(const char* s, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T')
            return false;
    return true;
}

} // namespace

// Files each haplotype's differences from ref under their start position and appends one allele
// per haplotype. The records and alleles point into the bases of the haplotypes and of ref, so
// those must outlive both outputs. With restrictToMap, only positions already in events receive
// records.
void VIdevurizida::Engine::collectEvents(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                         AlleleEventMap& events, std::vector<Allele>& alleles, bool restrictToMap)
{
    EventMap found;
    for (const Haplotype* h : haplotypes) {
        // Read before the push at the end of the loop, so k is the index this haplotype's allele
        // will have, even when alleles was not empty on entry.
        const int k = static_cast<int>(alleles.size());
        found.clear();
        h->getEvents(ref, found, 0);
        bool havePrevious = false;
        uint32_t previous = 0;
        for (const HaplotypeEvent& e : found) {
            const uint32_t start = static_cast<uint32_t>(e.loc.start);
            const int64_t refOffset = int64_t{e.loc.start} - ref.genomeLoc.start;
            const int64_t refLength = int64_t{e.loc.end} - e.loc.start;
            const char* alt = e.haplotype->bases + e.altOffset;
            if (restrictToMap && events.find(start) == events.end())
                continue;
            // Drops events that leave the reference haplotype or hold other letters. The bounds
            // come first, because allBases() would otherwise read outside ref's bases.
            if (refOffset < 0 || refOffset + refLength > static_cast<int64_t>(ref.length) ||
                !allBases(ref.bases + refOffset, refLength) || !allBases(alt, e.altLength))
                continue;
            // Relies on events with the same start following each other. A substitution of lengths
            // 1 and 1 and a deletion of lengths 4 and 1, both at 100, give one record with lengths
            // 4 and 1.
            if (havePrevious && previous == start) {
                // One record per position and haplotype, as long as the
                // longest of its events there.
                AlleleEvent& last = events[start].back();
                last.refLength = std::max(last.refLength, static_cast<int>(refLength));
                last.altLength = std::max(last.altLength, static_cast<int>(e.altLength));
                continue;
            }
            AlleleEvent a;
            a.haplotype = k;
            a.ref = ref.bases + refOffset;
            a.refLength = static_cast<int>(refLength);
            a.alt = alt;
            a.altLength = e.altLength;
            a.flags = e.type != HaplotypeEvent::SUBSTITUTION ? kNotSubstitution : 0;
            events[start].push_back(a);
            havePrevious = true;
            previous = start;
        }
        alleles.push_back(Allele{reinterpret_cast<const uint8_t*>(h->bases), static_cast<int32_t>(h->length),
                                 h->isRef ? 1 : 0});
    }
}

// Packs the settings for the free function of the same name; without the leading :: the call would
// find this member instead. The sample name is a pointer into the algorithm's string, and
// wantTumor picks both it and the side to work on.
void VIdevurizida::Engine::contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                                                   int mask, bool wantTumor, bool debug, double fraction,
                                                   const std::vector<double>& rows,
                                                   const std::vector<std::pair<std::string, int>>& alleles) const
{
    ContaminationDownsampling how;
    how.fraction = fraction;
    how.mode = contamination_downsample_mode;
    how.tieTolerance = 1e-6;
    how.mask = mask;
    how.keptBit = CLIP_PASS_DOWNSAMPLE;
    how.tumorIndex = tumorIndex;
    how.tumor = wantTumor;
    how.debug = debug;
    how.sampleName = wantTumor ? algo.tumorSample.c_str() : algo.normalSample.c_str();
    ::contaminationDownsample(clips, rows, alleles.size(), alleles, how, clipStatus);
}
