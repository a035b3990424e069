#ifndef VARIANT_READDATA_CONTIG_H
#define VARIANT_READDATA_CONTIG_H

#include <cstdint>

// One entry of a contig list. The name is borrowed from whoever owns the
// list's text (a reference index, a VCF header, a genome index).
struct Contig {
    const char* name = nullptr;
    int32_t start = 0;   // always 0 for reference and index contigs
    int32_t length = -1; // -1 when unknown
};

#endif
