#ifndef VARIANT_ALGO_ASSEMBLER_HAPLOTYPECOVERAGE_H
#define VARIANT_ALGO_ASSEMBLER_HAPLOTYPECOVERAGE_H

#include <cstdint>
#include <vector>

class GraphSequenceSet;

// One haplotype's support by the input sequences that occur verbatim in it.
struct HapCoverInfo {
    int32_t iH;         // index in the input list
    int32_t o_cover;    // total support
    int32_t o_distinct; // support no other haplotype shares
    int32_t p_distinct; // distinct support when it was removed from the ranking
    int32_t p_cover;    // p_distinct of this and every better-ranked haplotype
};

// Ranks the haplotypes (NUL-terminated bases, at least one) by removing the
// one with the least distinct support again and again, handing support that
// becomes distinct to the survivors; the last removed comes first.
void evaluateHaps(const GraphSequenceSet& input, const std::vector<const char*>& haplotypeBases,
                  std::vector<HapCoverInfo>& orderedHapCoverInfo);

#endif
