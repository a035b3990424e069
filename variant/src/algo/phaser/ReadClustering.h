#ifndef VARIANT_ALGO_PHASER_READCLUSTERING_H
#define VARIANT_ALGO_PHASER_READCLUSTERING_H

#include <cstdint>
#include <vector>

// Rows and centres are allele codes per locus: -1 unknown, 0 reference, k
// the k-th alternative.
using AlleleRows = std::vector<std::vector<int32_t>>;

struct ClusterLimits {
    int maxCentres = 4;
    int maxPasses = 10;
};

// Groups the rows (never empty) into at most maxCentres centres by k-modes;
// assignment is -1 for a row equally near two centres.
void clusterReads(const ClusterLimits& limits, const AlleleRows& rows, AlleleRows& centres,
                  std::vector<int32_t>& assignment, std::vector<int32_t>& distance);
// Each row to its nearest centre; known columns that differ count.
void assignToCentres(const AlleleRows& rows, const AlleleRows& centres, std::vector<int32_t>& assignment,
                     std::vector<int32_t>& distance);
// Each centre to the per-column majority of its rows, lowest code on ties.
void updateCentres(const AlleleRows& rows, AlleleRows& centres, const std::vector<int32_t>& assignment);

#endif
