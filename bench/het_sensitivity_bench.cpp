// WgsMetricsAlgo's theoretical het-SNP sensitivity, the sampling it runs when
// the walk is done: 10000 samples of sums of up to 250 base qualities, on a
// pool of N workers against one worker as peer, with the same result bit for
// bit. Two quality distributions: the full 2-41 spread of simulated reads,
// and four bins (2, 12, 23, 37) as binned sequencers write them, where most
// attempts of the quality wheel are rejected. Depth: 40x, capped at 250.
// One line per measurement: what, ours (N workers), peer (1 worker), ratio
// (ours / peer; below 1 is faster).
//   het_sensitivity_bench [THREADS] [REPEATS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algo/metrics/WgsMetricsAlgo.h"
#include "base/coop.h"
#include "base/string_parse.h"

namespace {

double seconds(thread_coop& pool, const std::vector<double>& depth, const std::vector<double>& quality,
               double& result)
{
    const auto t0 = std::chrono::steady_clock::now();
    result = theoreticalHetSensitivity(depth, quality, 10000, 3.0, &pool);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// A positive count from the command line, or the default when not given.
static int countArgument(int argc, char** argv, int index, const char* what, int fallback)
{
    if (argc <= index)
        return fallback;
    int64_t v = 0;
    if (parse_integer(argv[index], 10, 1, 1 << 20, v) != 0) {
        std::fprintf(stderr, "het_sensitivity_bench: invalid %s: %s\n", what, argv[index]);
        std::exit(2);
    }
    return static_cast<int>(v);
}

int main(int argc, char** argv)
{
    const int threads = countArgument(argc, argv, 1, "thread count", 8);
    const int repeats = countArgument(argc, argv, 2, "repeat count", 3);

    std::vector<double> depth(251);
    double total = 0;
    for (size_t d = 0; d < depth.size(); ++d)
        total += depth[d] = std::exp(-(d - 40.0) * (d - 40.0) / 80.0);
    for (double& v : depth)
        v /= total;
    std::vector<double> spread(127, 0.0), binned(127, 0.0);
    for (int q = 2; q <= 41; ++q)
        spread[q] = q < 30 ? 0.01 : 0.05;
    binned[2] = 0.02, binned[12] = 0.05, binned[23] = 0.13, binned[37] = 0.8;

    thread_coop one, many;
    one.addThread();
    for (int i = 0; i < threads; ++i)
        many.addThread();
    std::printf("%-44s %10s %10s %8s\n", "what", "ours", "peer", "ratio");
    for (const auto& [name, quality] : {std::pair{"spread", &spread}, std::pair{"binned", &binned}}) {
        // Interleaved, best of the repeats.
        double best1 = 1e9, bestN = 1e9, r1 = 0, rN = 0;
        for (int i = 0; i < repeats; ++i) {
            best1 = std::min(best1, seconds(one, depth, *quality, r1));
            bestN = std::min(bestN, seconds(many, depth, *quality, rN));
        }
        char what[64];
        std::snprintf(what, sizeof what, "sampling s, %s qualities (%d / 1 workers)", name, threads);
        std::printf("%-44s %10.3f %10.3f %8.3f\n", what, bestN, best1, bestN / best1);
        std::printf("%-44s %10.6f %10.6f %8s\n", "  sensitivity", rN, r1, rN == r1 ? "same" : "DIFFER");
    }
    many.shutdown();
    one.shutdown();
    return 0;
}
