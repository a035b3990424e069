#ifndef VARIANT_ALGO_PHASER_REGIONWINDOWS_H
#define VARIANT_ALGO_PHASER_REGIONWINDOWS_H

#include <cstdint>
#include <utility>
#include <vector>

// Widest span of positions clustered together.
constexpr int32_t kWindowSpan = 2000;

// Cuts the ascending positions into runs [u, w) of indexes, each holding
// every following position within kWindowSpan of its first.
void cutWindows(const std::vector<int32_t>& positions, std::vector<std::pair<int32_t, int32_t>>& windows);

// Whether a clustering of reads into centres is too unclean to phase with:
// more than three centres, or a tenth of the reads far from their centre.
bool isPoorWindow(int32_t centres, int32_t reads, int32_t farReads);

// The runs of windows not flagged as breaks, as locus ranges [first, end):
// where two haplotype paths through the windows differ.
void pathRanges(const std::vector<std::pair<int32_t, int32_t>>& windows, const std::vector<uint8_t>& breaks,
                std::vector<std::pair<int32_t, int32_t>>& ranges);

// Index of the highest score; -1 when it is shared or scores is empty.
int32_t bestCentre(const std::vector<double>& scores);

#endif
