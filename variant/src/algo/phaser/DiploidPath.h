#ifndef VARIANT_ALGO_PHASER_DIPLOIDPATH_H
#define VARIANT_ALGO_PHASER_DIPLOIDPATH_H

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"

class FeatureThreadPhaser;

// Chooses the two haplotype paths of a split graph, one vertex per locus
// each, maximising the read threads consistent with either path less the
// penalties for steps the graph does not join. On success haps holds the
// two paths' features, sameVertex one flag per locus (both paths through one
// vertex) and supports the threads of each path. False when no pair scores
// above 0 or the support only one path has is too lopsided; haps is then
// empty and the other outputs untouched.
bool callDipoldyByDP(const FeatureThreadPhaser& ctx, std::vector<std::vector<Feature>>& haps,
                     std::vector<uint8_t>& sameVertex, std::vector<std::set<int32_t>>& supports);

// The states of one locus: every unordered pair of its vertices, (v, v)
// included, in the order the search visits them.
void dipNodePairs(const std::vector<FeatureThreadGraph::Vertex>& vertices,
                  std::vector<std::pair<FeatureThreadGraph::Vertex, FeatureThreadGraph::Vertex>>& pairs);

// Whether x1 threads only on the first path and x2 only on the second are
// balanced enough for a diploid call.
bool balancedSupport(int64_t x1, int64_t x2);

#endif
