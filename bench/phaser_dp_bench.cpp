// Time per locus of the haplotype path search (callDipoldyByDP) on generated
// regions of the same density and growing length, on one thread.
//   phaser_dp_bench [READS_PER_LOCUS]
// One line per region: loci, microseconds per locus (thread CPU time, best
// of three, graph building excluded); then the ratio of the 1000-locus
// figure to the 100-locus one. A search whose tracks copied their history
// at every step would grow with the loci; shared tracks keep it near 1.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "algo/phaser/DiploidPath.h"
#include "algo/phaser/FeatureThreadPhaser.h"
#include "algo/phaser/feature_regions.h"
#include "base/string_parse.h"

namespace {

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Microseconds per locus of the search on a region of nLoci windows.
double perLocus(int nLoci, int readsPerLocus)
{
    std::mt19937 rng(7);
    const phasertest::FeatureRegion r = phasertest::randomFeatureRegion(rng, nLoci, readsPerLocus);
    FeatureThreadPhaser ctx(r.features, r.threads, 3, 0.15);
    ctx.buildSplitGraph();
    // Small regions repeat so that every measurement spans similar time.
    const int repeats = std::max(1, 20000 / nLoci);
    double best = 0;
    for (int round = 0; round < 3; round++) {
        const double t0 = cpuSeconds();
        for (int i = 0; i < repeats; i++) {
            std::vector<std::vector<Feature>> haps;
            std::vector<uint8_t> same;
            std::vector<std::set<int32_t>> supports;
            if (!callDipoldyByDP(ctx, haps, same, supports) && nLoci > 10 && round == 0 && i == 0)
                fprintf(stderr, "note: no path for %d loci\n", nLoci);
        }
        const double t = (cpuSeconds() - t0) / repeats / nLoci * 1e6;
        if (round == 0 || t < best)
            best = t;
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    int64_t readsPerLocus = 30;
    if (argc > 1 && parse_integer(argv[1], 10, 1, 1000, readsPerLocus) != 0) {
        fprintf(stderr, "usage: phaser_dp_bench [READS_PER_LOCUS]\n");
        return 1;
    }
    double t100 = 0, t1000 = 0;
    for (int n : {100, 1000, 10000}) {
        const double t = perLocus(n, static_cast<int>(readsPerLocus));
        printf("dp %d loci, %d reads per locus: %.3f us per locus\n", n, static_cast<int>(readsPerLocus), t);
        if (n == 100)
            t100 = t;
        if (n == 1000)
            t1000 = t;
    }
    printf("dp time per locus, 1000 loci / 100 loci: %.3f\n", t1000 / t100);
    return 0;
}
