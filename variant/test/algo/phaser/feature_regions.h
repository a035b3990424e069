// Generated regions for the haplotype path search: windows of one to three
// centres, two planted haplotypes, and reads of one to four windows with
// wrong and undecided elements.
#ifndef VARIANT_TEST_ALGO_PHASER_FEATURE_REGIONS_H
#define VARIANT_TEST_ALGO_PHASER_FEATURE_REGIONS_H

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"

namespace phasertest {

struct FeatureRegion {
    std::vector<Feature> features;
    std::vector<ReadFeatureThread> threads;

    void add(int times, const std::vector<Feature>& f)
    {
        for (int i = 0; i < times; i++)
            threads.push_back({f, "r" + std::to_string(threads.size())});
    }
};

// Windows 10 bases apart; readsPerLocus reads start per window on average.
inline FeatureRegion randomFeatureRegion(std::mt19937& rng, int nLoci, int readsPerLocus)
{
    FeatureRegion r;
    std::vector<int> centres(nLoci);
    for (int l = 0; l < nLoci; l++) {
        centres[l] = 1 + static_cast<int>(rng() % 3);
        for (int c = 0; c < centres[l]; c++)
            r.features.push_back({10 * l, c});
    }
    std::vector<int> hap[2];
    for (int l = 0; l < nLoci; l++) {
        hap[0].push_back(static_cast<int>(rng() % centres[l]));
        hap[1].push_back(static_cast<int>(rng() % centres[l]));
    }
    // Reads come in start order, as a region's reads do.
    std::vector<int> starts(static_cast<size_t>(nLoci) * readsPerLocus);
    for (int& start : starts)
        start = static_cast<int>(rng() % nLoci);
    std::sort(starts.begin(), starts.end());
    for (const int start : starts) {
        const int len = 1 + static_cast<int>(rng() % 4);
        const int h = static_cast<int>(rng() % 2);
        std::vector<Feature> f;
        for (int l = start; l < std::min(nLoci, start + len); l++) {
            const unsigned roll = rng() % 20;
            const int allele = roll == 0 ? -1 : roll == 1 ? static_cast<int>(rng() % centres[l]) : hap[h][l];
            f.push_back({10 * l, allele});
        }
        r.add(1, f);
    }
    return r;
}

} // namespace phasertest

#endif
