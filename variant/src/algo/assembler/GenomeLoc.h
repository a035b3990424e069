#ifndef VARIANT_ALGO_ASSEMBLER_GENOMELOC_H
#define VARIANT_ALGO_ASSEMBLER_GENOMELOC_H

#include <cstdint>
#include <string>

// A reference interval [start, end), 0-based. The contig name is borrowed:
// the callers' contig names outlive every interval and assembly result.
struct GenomeLoc {
    int32_t start = 0;
    int32_t end = 0;
    const char* contigName = nullptr;

    // "chr1:100-100" for [99, 100): 1-based and inclusive.
    std::string toString() const;
};

#endif
