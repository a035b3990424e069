#ifndef VARIANT_ALGO_SHARD_H
#define VARIANT_ALGO_SHARD_H

#include <cstdint>

struct Region;

// One piece of the genome walk, copied by value. Results are released in
// (group, number) order.
struct Shard {
    const char* contig = nullptr; // name text of the run's contig list
    uint32_t start = 0;           // 0-based
    uint32_t end = 0;             // exclusive
    int group = 0;                // index of the region the shard was cut from
    int number = 0;               // hand-out order, from 0
    const Region* region = nullptr;
};

#endif
