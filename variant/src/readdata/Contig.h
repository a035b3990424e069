#ifndef VARIANT_READDATA_CONTIG_H
#define VARIANT_READDATA_CONTIG_H

#include <cstdint>

// One entry of a contig list. The name text belongs to whoever made the list
// (the reference index, a merged header) and lives as long as it does.
struct Contig {
    const char* name;
    int32_t start; // 0 for every contig this layer makes
    int32_t end;   // the contig length
};

#endif
