#ifndef VARIANT_ALGO_VCALL_CLIP_SHAPING_H
#define VARIANT_ALGO_VCALL_CLIP_SHAPING_H

#include <cstdint>
#include <vector>

#include "algo/vcall/Haplotyper.h"
#include "readdata/ReadClip.h"

// Shortens clips after a homopolymer run (10 or more identical reference
// bases) where sequencing errors pile up: a forward read loses its bases from
// the first of at least minErrors mismatches of quality above minQual past
// the run, a reverse read its bases before the last of them. No cut is made
// when a candidate position lies within one base of the cut stretch. ref
// holds refLength bases from refStart. Returns the number of clips cut; the
// clips are re-sorted when any was. Run it before the clips are paired.
int clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const char* ref, uint32_t refStart,
                  uint32_t refLength, const SiteMap* candidates);

// Splits clips at insertions longer than 2 * half (each side keeps half of
// the inserted bases) and cuts soft clips down to half bases; new clips are
// appended and all re-sorted when anything changed. Run it before the clips
// are paired: a cut clip's mate overlap would no longer fit it.
void trimLargeInserts(std::vector<ReadClip>& clips, int half);

// The half of trimLargeInserts for the trim_large_insert option.
inline int largeInsertHalf(int trimLargeInsert)
{
    return (trimLargeInsert + 1) / 2;
}

#endif
