#ifndef VARIANT_READDATA_CRAM_CRAM_STATS_H
#define VARIANT_READDATA_CRAM_CRAM_STATS_H

// How often each value of one data series occurs in a container being
// filled; chooses the series' encoding when the container is encoded.

#include <unordered_map>

struct cram_file;

// CRAM encoding ids; the statistics choose between EXTERNAL, HUFFMAN and
// BETA.
enum cram_encoding {
    E_NULL = 0,
    E_EXTERNAL = 1,
    E_GOLOMB = 2,
    E_HUFFMAN = 3,
    E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6,
    E_SUBEXP = 7,
    E_GOLOMB_RICE = 8,
    E_GAMMA = 9,
};

struct cram_stats {
    int freqs[1024] = {};
    std::unordered_map<int, int>* h = nullptr;  // values outside 0..1023, made on first use
    int nsamp = 0;
    int nvals = 0;  // distinct values, set by cram_stats_encoding
};

cram_stats* cram_stats_create();
void cram_stats_free(cram_stats* st);
// 0, or -1 when the map cannot grow (nothing counted).
int cram_stats_add(cram_stats* st, int val);
void cram_stats_del(cram_stats* st, int val);
// E_EXTERNAL, E_HUFFMAN or E_BETA.
int cram_stats_encoding(cram_file* fd, cram_stats* st);

#endif
