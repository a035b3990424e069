/*
 * Turns ascending locus positions into windows of neighbouring loci, and windows back into the
 * locus ranges that lie between breaks. The index pairs made by cutWindows are the form pathRanges
 * takes, with one break flag for each window.
 */
#include "algo/phaser/RegionWindows.h"

#include <cstddef>

void cutWindows(const std::vector<int32_t>& positions, std::vector<std::pair<int32_t, int32_t>>& windows)
{
    windows.clear();
    const int32_t n = static_cast<int32_t>(positions.size());
    for (int32_t u = 0; u < n;) {
        // The span is measured from the first position of the run, not from the neighbour: 100,
        // 2100, 2101 give [0, 2) and [2, 3).
        int32_t w = u + 1;
        while (w < n && positions[w] <= positions[u] + kWindowSpan)
            ++w;
        windows.emplace_back(u, w);
        u = w;
    }
}

bool isPoorWindow(int32_t centres, int32_t reads, int32_t farReads)
{
    return centres > 3 || (centres >= 1 && farReads >= 0.1 * reads);
}

int32_t bestCentre(const std::vector<double>& scores)
{
    if (scores.empty())
        return -1;
    if (scores.size() == 1)
        return 0;
    int32_t best = 0;
    bool shared = false;
    for (size_t k = 1; k < scores.size(); ++k) {
        // A higher score clears an earlier tie, so only a tie for the top gives -1.
        if (scores[k] > scores[best]) {
            best = static_cast<int32_t>(k);
            shared = false;
        } else if (scores[k] == scores[best]) {
            shared = true;
        }
    }
    return shared ? -1 : best;
}

void pathRanges(const std::vector<std::pair<int32_t, int32_t>>& windows, const std::vector<uint8_t>& breaks,
                std::vector<std::pair<int32_t, int32_t>>& ranges)
{
    ranges.clear();
    int32_t open = -1;
    for (size_t l = 0; l < windows.size(); ++l) {
        // Windows (0,2), (2,3), (3,5) with a break on the middle one give the ranges (0,2) and
        // (3,5).
        if (breaks[l]) {
            if (open >= 0 && l > 0)
                ranges.emplace_back(open, windows[l].first);
            open = -1;
        } else if (open < 0) {
            open = windows[l].first;
        }
    }
    if (open >= 0 && !windows.empty())
        ranges.emplace_back(open, windows.back().second);
}
