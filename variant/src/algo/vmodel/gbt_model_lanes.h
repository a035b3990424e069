#ifndef VARIANT_ALGO_VMODEL_GBT_MODEL_LANES_H
#define VARIANT_ALGO_VMODEL_GBT_MODEL_LANES_H

#include <cstdint>
#include <vector>

#include "base/large_pages.h"


// The trees as leaf masks, for scoring eight rows at once without walking.
// Leaves are numbered left to right within their tree, and a row keeps one
// bit per leaf it may still reach. A split the row fails (it goes right)
// clears the leaves under its left child; after every split has been
// applied the row's leaf is the lowest bit left, because any leaf left of
// it would lie under a failed split of its path.
//
// The trees are cut into blocks so that the masks of eight rows stay in the
// first-level cache. Within a block, the plain splits on each feature are
// sorted by threshold: a value fails exactly those below it, a run from the
// start. NaN fails the splits that send it right, listed apart; the splits
// that do not compare (categorical, missing type Zero, a NaN threshold) are
// decided one row at a time.
struct GbtLanes {
    static constexpr uint32_t kBlockBytes = 16384; // the masks of eight rows per block

    bool wide = false; // 64-bit masks: some tree has more than 32 leaves
    uint32_t blockTrees = 0;

    // Per block b and feature f, index b * featureCount + f: the splits in
    // [first[i], first[i + 1]) of threshold, tree (within the block) and
    // mask, by rising threshold.
    LargeVector<uint32_t> first;
    LargeVector<double> threshold;
    LargeVector<uint16_t> tree;
    LargeVector<uint64_t> mask;
    // The same index: the splits NaN fails, in [nanFirst[i], nanFirst[i + 1]).
    LargeVector<uint32_t> nanFirst;
    LargeVector<uint16_t> nanTree;
    LargeVector<uint64_t> nanMask;
    // Per block: the splits decided one row at a time, by node.
    LargeVector<uint32_t> slowFirst;
    LargeVector<uint32_t> slowNode;
    LargeVector<uint16_t> slowTree;
    LargeVector<uint64_t> slowMask;
    // Per tree, its leaf values left to right from leafFirst[tree].
    LargeVector<uint32_t> leafFirst;
    LargeVector<double> leafValue;
};

#endif
