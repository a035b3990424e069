#ifndef VARIANT_ALGO_ASSEMBLER_GRAPHSEQUENCE_H
#define VARIANT_ALGO_ASSEMBLER_GRAPHSEQUENCE_H

#include <cstdint>
#include <string>

// One sequence given to a graph assembler: bases [start, stop) of a borrowed
// buffer, threaded count times.
struct GraphSequence {
    const char* name = nullptr;  // "ref", "activeAllele" or the read's name
    const char* bases = nullptr; // not owned
    int32_t start = 0;
    int32_t stop = 0;
    int32_t count = 1; // 1 for the reference and reads, 1000 for given alleles
    bool isRef = false;

    // "ref:0-6:1:ACGTAC:r"; "-" in place of "r" for other sequences.
    std::string toString() const;
};

#endif
