#ifndef VARIANT_ALGO_ASSEMBLER_GRAPHSEQUENCESET_H
#define VARIANT_ALGO_ASSEMBLER_GRAPHSEQUENCESET_H

#include <cstdint>
#include <vector>

#include "algo/assembler/GraphSequence.h"

class Read;

// Sample name of the reference and the given alleles.
extern const char* const UNNAMED_SAMPLE;

// What the graph assemblers of one region read: the reference first, then
// the given alleles, then the usable pieces of the reads. Every pointer
// refers to bases owned by the region's reads and haplotypes.
class GraphSequenceSet {
public:
    struct Entry {
        const char* sampleName; // one pointer per sample
        GraphSequence sequence;
    };

    GraphSequenceSet(int minLength, int8_t minBaseQuality) : minLength(minLength), minBaseQuality(minBaseQuality) {}

    void addSequence(const char* name, const char* sampleName, const char* bases, int start, int stop, int count,
                     bool isRef);
    // The runs of usable bases (not N, quality at least minBaseQuality) of
    // the read's offsets [begin, end) that hold at least minLength bases;
    // quals[0] is the quality of offset begin.
    void addRead(Read& read, int begin, int end, const uint8_t* quals);

    int minLength;
    int8_t minBaseQuality;
    // Read pieces only.
    int maxLength = 0;
    int64_t totalLength = 0;
    int count = 0;
    std::vector<Entry> entries;
};

// The sample name of a read's read group, null when it has none.
const char* readSampleName(const Read& read);

#endif
