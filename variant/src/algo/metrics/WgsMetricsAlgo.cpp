/*
 * Measures how deeply and how evenly reads cover the reference, and estimates from that how often
 * a heterozygous site would be detected. The constructor checks the options, opens the output and
 * sizes the run's histograms. Each engine clears its counts in init(), adds a window's reads to
 * them in exec() and hands them on in its finish() as a Result, which merge() adds to total_. The
 * algo's finish() then turns the sums into means, fractions and sensitivity in place and prints
 * them, so merging has to be over by then. Counts therefore stay raw sums until finalize().
 */
#include "algo/metrics/WgsMetricsAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <utility>

#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/metrics/histogram_median.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"
#include "base/OptionParser.h"
#include "base/coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s \\\n         wgs_metrics.txt\n\n";

// The constructor looks an option up by its row here. The two true/false options carry no kind or
// range, so their text is checked in the constructor instead. The null row ends the table.
const OptionDef kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)", OptionKind::Int, 0, 255},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)", OptionKind::Int, 0, 255},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram", OptionKind::Int, 1, INT32_MAX},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end\nunmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)",
     OptionKind::Int, 0, INT32_MAX},
    {nullptr, 0, 0, nullptr},
};

// Parallel to at_least and to the PCT_1X to PCT_100X columns that finish() prints from a fixed
// string; a change here needs the same change there.
const int kThresholds[kWgsThresholds] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

// Reads the cache never hands over: unmapped, secondary, QC-failed.
constexpr uint32_t kReadMask = 0x304;
// Bases below this quality are never counted, whatever --min_base_qual says.
constexpr int kMinQuality = 3;
// The sensitivity sampling looks at depths up to this.
constexpr size_t kMaxSampledDepth = 1001;

// Applied to reference bases. Lowercase a, c, g and t are not matched, so soft-masked reference
// still counts as territory.
bool isNBase(char c)
{
    return c == '.' || c == 'N' || c == 'n';
}

// Reference bases covered by the read's M, = and X operations.
uint64_t alignedBases(const Read* r)
{
    uint64_t n = 0;
    for (int32_t i = 0; i < r->n_cigar; ++i) {
        // Insertions, deletions, skips and clips add nothing: 5S50M2D45M gives 95.
        const uint32_t op = bam_cigar_op(r->cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF)
            n += bam_cigar_oplen(r->cigar[i]);
    }
    return n;
}

// Grows the histogram to reach the index, so a value past the initial size is kept: index 130 in a
// table of 127 resizes it to 131.
void bump(std::vector<uint64_t>& h, size_t i, uint64_t by = 1)
{
    if (h.size() <= i)
        h.resize(i + 1, 0);
    h[i] += by;
}

// The two sides may differ in length, because bump() grows an engine's histograms only as far as
// the values it met.
void addInto(std::vector<uint64_t>& to, const std::vector<uint64_t>& from)
{
    if (to.size() < from.size())
        to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i)
        to[i] += from[i];
}

uint64_t physicalMemory()
{
    // sysconf() gives -1 when a value is unknown. The result is then the largest integer, which
    // lets the memory checks in the constructor pass.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                 : UINT64_MAX;
}

} // namespace

// ---------------------------------------------------------------- counts

void WgsMetricsCounts::clear()
{
    *this = WgsMetricsCounts{};
}

// Sums the raw counts alone. Mean, deviation, median and sensitivity cannot be added across
// shards, so finalize() derives them from the merged sums. Neither side may have been finalized,
// as its exclusions would then be fractions.
void WgsMetricsCounts::add(const WgsMetricsCounts& o)
{
    territory += o.territory;
    exc_mapq += o.exc_mapq;
    exc_dupe += o.exc_dupe;
    exc_unpaired += o.exc_unpaired;
    exc_baseq += o.exc_baseq;
    exc_overlap += o.exc_overlap;
    exc_capped += o.exc_capped;
    for (int k = 0; k < kWgsThresholds; ++k)
        at_least[k] += o.at_least[k];
    addInto(baseq_histogram, o.baseq_histogram);
    addInto(unfiltered_depth_histogram, o.unfiltered_depth_histogram);
    addInto(depth_histogram, o.depth_histogram);
}

// Overwrites the exclusion counts and at_least with fractions, so it must run once, after the last
// add(); a second run would divide the fractions again. With no territory the fields stay as they
// are.
void WgsMetricsCounts::finalize(int32_t sampleSize, thread_coop* pool)
{
    if (territory == 0)
        return;
    std::vector<std::pair<uint64_t, uint64_t>> depth;
    depth.reserve(depth_histogram.size());
    double n = 0, sum = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < depth_histogram.size(); ++i) {
        const uint64_t c = depth_histogram[i];
        depth.emplace_back(i, c);
        n += static_cast<double>(c);
        sum += static_cast<double>(i) * static_cast<double>(c);
        // Bases kept after capping; what the cap cut off is in exc_capped, so this sum and the
        // exclusions together give the denominator below.
        total += i * c;
    }
    mean = n > 0 ? sum / n : 0;
    double ss = 0;
    for (const auto& [key, count] : depth) {
        const double d = static_cast<double>(key) - mean;
        ss += static_cast<double>(count) * d * d;
    }
    // Sample deviation, with n - 1. One position at depth 0 and one at depth 2 give mean 1, a
    // square sum of 2 and a deviation of 1.414; a single position gives 0.
    sd = n > 1 ? std::sqrt(ss / (n - 1)) : 0;
    median = countHistogramMedian(depth);
    mad = countHistogramMedianAbsDev(depth, median);

    // With no base at all the fractions are 0.
    const double excluded = exc_mapq + exc_dupe + exc_unpaired + exc_baseq + exc_overlap + exc_capped;
    const double bases = static_cast<double>(total) + excluded;
    // `excluded` was summed before this loop replaces the counts, so exc_total below still uses
    // raw bases. With 90 bases kept and 10 excluded, exc_total is 0.1.
    for (double* v : {&exc_mapq, &exc_dupe, &exc_unpaired, &exc_baseq, &exc_overlap, &exc_capped})
        *v = bases > 0 ? *v / bases : 0;
    exc_total = bases > 0 ? excluded / bases : 0;
    for (double& v : at_least)
        v /= static_cast<double>(territory);

    // Scales a histogram to sum to 1. One without counts gives an empty vector, which the check
    // below uses to skip the sensitivity.
    const auto distribution = [](const std::vector<uint64_t>& h) {
        double s = 0;
        for (uint64_t c : h)
            s += static_cast<double>(c);
        std::vector<double> d;
        if (s > 0)
            for (uint64_t c : h)
                d.push_back(static_cast<double>(c) / s);
        return d;
    };
    const std::vector<double> quality = distribution(baseq_histogram);
    const std::vector<double> unfiltered = distribution(unfiltered_depth_histogram);
    if (quality.empty() || unfiltered.empty())
        return;
    het_sensitivity = theoreticalHetSensitivity(unfiltered, quality, sampleSize, 3.0, pool);
    // A sensitivity of 1 is phred-capped as the largest one below 1; + 0.0
    // turns the -0 of a sensitivity of 0 into 0.
    const double miss = std::max(1 - het_sensitivity, 0x1.0p-53);
    // A sensitivity of 0.99 gives 20. The smallest miss, 2^-53, has a log10 of about -15.95 and
    // gives 160, the highest value possible here.
    het_q = std::round(std::log10(miss) * -10) + 0.0;
}

// ---------------------------------------------------------------- sensitivity

namespace {

// A draw from the quality wheel takes up to this many attempts; after as
// many rejections it gives quality 0.
constexpr int kWheelAttempts = 600;

// The accepted attempts of a run of consecutive ones: offsets from the run's
// first attempt, and the qualities drawn.
struct WheelRun {
    uint64_t first = 0;
    std::vector<uint32_t> at;
    std::vector<int32_t> quality;
};

// Every attempt takes exactly four steps of the generator (two doubles), so
// attempt k is the same wherever it is evaluated once the generator has
// jumped 4 k steps.
void spinWheel(const std::vector<double>& p, uint64_t first, uint32_t count, WheelRun& run)
{
    // The seed is fixed, so the attempts, and with them the reported sensitivity, repeat from run
    // to run whatever the number of threads.
    JavaUtil::Random rng(51);
    rng.advance(4 * first);
    const double wheelSize = static_cast<double>(p.size());
    run.first = first;
    run.at.clear();
    run.quality.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const auto idx = static_cast<size_t>(rng.nextDouble() * wheelSize);
        // Drawn before the test and used even on a rejection; skipping it would break the four
        // steps per attempt that advance() relies on.
        const double u = rng.nextDouble();
        // The most frequent quality has p = 1 and is accepted whenever it is hit, since
        // nextDouble() stays below 1. A quality with p = 0 is never accepted, because the
        // comparison is strict.
        if (p[idx] > u) {
            run.at.push_back(i);
            run.quality.push_back(static_cast<int32_t>(idx));
        }
    }
}

} // namespace

// Estimates the chance of detecting a heterozygous site by simulation. It samples sums of m base
// qualities, finds the fraction of them that reach the log-odds threshold at depth n, weights
// those by the binomial chance of m variant reads among n, and averages over the depth
// distribution. Both inputs are expected as fractions. An empty input or a sample size of 0 gives
// 0.
double theoreticalHetSensitivity(const std::vector<double>& depth, const std::vector<double>& quality,
                                 int32_t sampleSize, double logOddsThreshold, thread_coop* pool)
{
    const size_t N = std::min(depth.size(), kMaxSampledDepth);
    const size_t S = sampleSize > 0 ? static_cast<size_t>(sampleSize) : 0;
    if (N == 0 || quality.empty())
        return 0;

    // The quality wheel: a quality drawn in proportion to its frequency.
    double maxWeight = 0;
    for (double w : quality)
        maxWeight = std::max(maxWeight, w);
    std::vector<double> p(quality.size());
    double accepting = 0;
    for (size_t i = 0; i < quality.size(); ++i) {
        // Dividing by the largest weight makes the acceptance rate as high as it can be while
        // keeping the proportions. Weights 0.1, 0.3 and 0.6 become 1/6, 1/2 and 1.
        p[i] = quality[i] / maxWeight;
        accepting += p[i];
    }

    // Sums of j drawn qualities, S of them for each j: list j at [j * S].
    // Pass after pass, draw j of a pass adds to the sum of its first j. The
    // draws come from one generator in sequence; the attempts are spun on
    // the pool in rounds, and strung into draws here in order.
    std::vector<int32_t> sums(N * S);
    const size_t draws = N * S;
    const size_t workers = pool ? std::max<size_t>(pool->numThreads(), 1) : 1;
    // Expected attempts per draw, used just to size the rounds. Three qualities whose p sum to 5/3
    // need 3 / (5/3) = 1.8 attempts on average.
    const double perDraw =
        std::min(static_cast<double>(kWheelAttempts), static_cast<double>(p.size()) / accepting);
    std::vector<WheelRun> runs(workers * 4);
    size_t drawn = 0, pass = 0, j = 0;
    int32_t sum = 0;
    uint64_t attempt = 0, roundEnd = 0;
    while (drawn < draws) {
        // Enough attempts for what is left, with a margin; at least one
        // whole draw, at most what keeps the accepted lists small.
        const double want = static_cast<double>(draws - drawn) * perDraw * 1.02 + 4096;
        const uint64_t length = static_cast<uint64_t>(std::clamp(want, 65536.0, 16777216.0));
        const uint64_t roundStart = roundEnd;
        roundEnd = roundStart + length;
        // Rounded up so that the runs cover the whole round; the clamps to roundEnd shorten the
        // last ones, possibly to nothing. With 65536 attempts and 12 runs the piece is 5462 and
        // the last run gets 5454.
        const uint64_t piece = (length + runs.size() - 1) / runs.size();
        forEachIndex(pool, runs.size(), [&](size_t r) {
            const uint64_t from = std::min(roundStart + r * piece, roundEnd);
            spinWheel(p, from, static_cast<uint32_t>(std::min(piece, roundEnd - from)), runs[r]);
        });
        size_t r = 0, k = 0;
        while (drawn < draws) {
            // Moves past used-up runs. Run order is attempt order, so the draws come out as one
            // generator would give them in sequence, however the pool scheduled the work.
            while (r < runs.size() && k == runs[r].at.size())
                ++r, k = 0;
            int32_t value;
            // `attempt` is the first attempt of the current draw. The next accepted attempt ends
            // the draw if it lies within kWheelAttempts of that.
            if (r < runs.size() && runs[r].first + runs[r].at[k] - attempt < kWheelAttempts) {
                value = runs[r].quality[k];
                attempt = runs[r].first + runs[r].at[k] + 1;
                ++k;
            } else if (attempt + kWheelAttempts <= roundEnd) {
                // No acceptance among this draw's 600 attempts, and all of them lie within the
                // rounds spun so far, so the draw is settled as 0.
                value = 0;
                attempt += kWheelAttempts;
            } else {
                // Reached when the accepted attempts are used up and fewer than 600 remain before
                // roundEnd. `attempt` is kept, so rejections at the end of this round still count
                // towards the draw's limit in the next one.
                break; // the draw goes on in the next round
            }
            // Stored before the draw is added, so list j holds sums of exactly j qualities and
            // list 0 holds zeros. With N = 3, draws of 30, 20 and 35 store 0, 30 and 50; the last
            // draw enters no sum but still takes its place in the sequence.
            sums[j * S + pass] = sum;
            sum += value;
            ++drawn;
            if (++j == N)
                j = 0, sum = 0, ++pass;
        }
    }

    // prop[m][n]: the fraction of the sums of m qualities that reach the
    // threshold for n reads.
    const double kLog10Of2 = 0.30102999566398120;
    std::vector<double> t(N);
    // Thresholds in phred units, rising with n: for n = 10 and log odds of 3 it is (3.0103 + 3) *
    // 10 = 60.1, so a quality sum of 61 is enough.
    for (size_t n = 0; n < N; ++n)
        t[n] = (static_cast<double>(n) * kLog10Of2 + logOddsThreshold) * 10;
    std::vector<double> prop(N * N, 0.0);
    // Each m touches just its own list in `sums` and its own row of `prop`, so the calls can run
    // at the same time without locking.
    forEachIndex(pool, N, [&](size_t m) {
        int32_t* list = sums.data() + m * S;
        std::sort(list, list + S);
        double* row = prop.data() + m * N;
        size_t n = 0, k = 0;
        // One walk over both sequences suffices because the sorted sums and the thresholds both
        // rise, so k never has to go back. For sums 40, 62, 70, 90 and a threshold of 60.1, k
        // stops at 1 and the fraction is 3/4. Once the sums run out, the rest of the row keeps its
        // 0.
        while (n < N && k < S) {
            if (t[n] > list[k]) {
                ++k;
            } else {
                row[n] = static_cast<double>(S - k) / static_cast<double>(S);
                ++n;
            }
        }
    });

    // Binomial row n: C(n, m) / 2^n, each from the row before.
    double result = 0;
    std::vector<double> binom, prev;
    for (size_t n = 0; n < N; ++n) {
        binom.assign(n + 1, 0.0);
        // With n at most 1000 this is no smaller than 2^-1000, which a double still holds at full
        // precision.
        binom[0] = std::pow(0.5, static_cast<double>(n));
        // Uses C(n, m) / 2^n = n / (2m) * C(n-1, m-1) / 2^(n-1), which avoids huge factorials. For
        // n = 4 and m = 2 it is 1 * 3/8 = 0.375, that is 6/16. The end m = n is filled in below by
        // symmetry.
        for (size_t m = 1; m < n; ++m)
            binom[m] = (static_cast<double>(n) * 0.5 / static_cast<double>(m)) * prev[m - 1];
        if (n >= 1)
            binom[n] = binom[0];
        double inner = 0;
        for (size_t m = 0; m <= n; ++m)
            inner += binom[m] * prop[m * N + n];
        result += depth[n] * inner;
        // Row n becomes `prev` for row n + 1, so n must advance one at a time, even through depths
        // whose weight is 0.
        prev.swap(binom);
    }
    return result;
}

// ---------------------------------------------------------------- algo

WgsMetricsAlgo::WgsMetricsAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // After help the output is never opened, and finish() recognises this by isOpen().
    if (printHelp(parser, kUsage))
        return;
    // Before parsing: the scanner permutes argv.
    const std::string header = ReadMetricsAlgo::headerLine(ctx.cmdline, argc, argv);
    // Gives a coverage_cap below 1 its own message; for any other refusal it returns without
    // throwing.
    auto refusal = [this](const OptionDef& row, const char*, OptionRefused why) {
        if (std::strcmp(row.name, "coverage_cap") == 0 && why == OptionRefused::BelowMin)
            throw InvalidArgument(name_ + ": coverage_cap should be a positive number");
    };
    int row = -1, c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, refusal)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option" + static_cast<char>(c));
        // The last branch below serves the two true/false options and accepts exactly "true" or
        // "false"; other text, such as "True" or "1", throws.
        const char* opt = kOptions[row].name;
        if (std::strcmp(opt, "min_map_qual") == 0)
            options_.min_map_qual = parser.intValue();
        else if (std::strcmp(opt, "min_base_qual") == 0)
            options_.min_base_qual = parser.intValue();
        else if (std::strcmp(opt, "coverage_cap") == 0)
            options_.coverage_cap = parser.intValue();
        else if (std::strcmp(opt, "sample_size") == 0)
            options_.sample_size = parser.intValue();
        else
            (std::strcmp(opt, "include_unpaired") == 0 ? options_.include_unpaired
                                                       : options_.base_qual_histogram) =
                std::strcmp(parser.text(), "true") == 0 ? true
                : std::strcmp(parser.text(), "false") == 0
                    ? false
                    : throw InvalidArgument(name_ + ": set true or false for argument " + opt);
    }
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    // The histograms (the run's, and a shard's in every result waiting to
    // be merged) and the sampling table must fit in memory.
    const uint64_t memory = physicalMemory();
    // Widened before the addition, so the largest cap, INT32_MAX, gives 2^31 rows rather than
    // overflowing an int.
    const uint64_t rows = static_cast<uint64_t>(options_.coverage_cap) + 1;
    // Allows for four tables of 8-byte counters within half the memory. The largest cap comes to
    // 64 GiB and so needs a machine with at least 128 GiB.
    if (rows * sizeof(uint64_t) * 4 > memory / 2)
        throw InvalidArgument(name_ + ": coverage_cap " + std::to_string(options_.coverage_cap) +
                              " needs more memory than this machine has");
    // Counts five bytes per sampled sum, a little more than the int32_t that is stored. A sample
    // size of 10000 with a cap of 1000 or more comes to about 50 MB.
    if (options_.sample_size > 0 &&
        static_cast<uint64_t>(options_.sample_size) * std::min<uint64_t>(rows, kMaxSampledDepth) *
                (sizeof(int32_t) + 1) >
            memory / 2)
        throw InvalidArgument(name_ + ": sample_size " + std::to_string(options_.sample_size) +
                              " needs more memory than this machine has");
    const char* path = metricsOutputArgument(ctx, name_, argc, argv, optind);
    // Opened after the checks above, so arguments they refuse create no output file.
    out_.open(path, name_, name_ + ": failed to create output file ", ": ");
    declareOutput(out_.target());
    std::fprintf(out_.file(), "%s\n", header.c_str());

    // Covers qualities 0 to 126; addInto() grows it if a shard brings higher ones. The depth
    // tables run from 0 to the cap inclusive.
    total_.baseq_histogram.assign(127, 0);
    total_.unfiltered_depth_histogram.assign(rows, 0);
    total_.depth_histogram.assign(rows, 0);
}

// The engine keeps a pointer to this algo's options, so the algo has to outlive it.
Algo::Engine* WgsMetricsAlgo::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void WgsMetricsAlgo::merge(const ShardRecord*, Algo::Result* result)
{
    // Takes ownership, so the result is freed here; a null result is accepted and adds nothing.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (r)
        total_.add(r->counts);
}

void WgsMetricsAlgo::finish()
{
    if (!out_.isOpen())
        return;
    total_.finalize(options_.sample_size, ctx_->pool);
    const WgsMetricsCounts& t = total_;
    FILE* f = out_.file();
    std::fputs("GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\t"
               "PCT_EXC_MAPQ\tPCT_EXC_DUPE\tPCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\t"
               "PCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\tPCT_15X\tPCT_20X\tPCT_25X\t"
               "PCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
               "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n",
               f);
    std::fprintf(f, "%ld\t", static_cast<long>(t.territory));
    for (double v : {t.mean, t.sd, t.median, t.mad, t.exc_mapq, t.exc_dupe, t.exc_unpaired,
                     t.exc_baseq, t.exc_overlap, t.exc_capped, t.exc_total})
        std::fprintf(f, "%.5g\t", v);
    for (double v : t.at_least)
        std::fprintf(f, "%.5g\t", v);
    std::fprintf(f, "%.5g\t%.5g\t\n\n", t.het_sensitivity, t.het_q);

    const bool baseq = options_.base_qual_histogram;
    std::fputs(baseq ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                     : "coverage\thigh_quality_coverage_count\t\n",
               f);
    // Reads past the end count as 0. The quality histogram may be shorter than the coverage range,
    // which sets the number of rows.
    const auto at = [](const std::vector<uint64_t>& h, size_t i) -> unsigned long {
        return i < h.size() ? h[i] : 0;
    };
    // One row number serves both columns: it is a depth for the first count and a base quality for
    // the second.
    for (size_t i = 0; i <= static_cast<size_t>(options_.coverage_cap); ++i) {
        std::fprintf(f, "%zu\t%lu", i, at(t.depth_histogram, i));
        if (baseq)
            std::fprintf(f, "\t%lu", at(t.baseq_histogram, i));
        std::fputc('\n', f);
    }
    out_.close();
}

// ---------------------------------------------------------------- engine

WgsMetricsAlgo::Engine::Engine(AlgoContext& ctx, WgsMetricsAlgo& algo)
    : Algo::Engine(ctx, algo), options_(&algo.options())
{
}

void WgsMetricsAlgo::Engine::init()
{
    Algo::Engine::init();
    // Without this, counts from the previous shard would be merged a second time.
    counts_.clear();
}

Algo::Result* WgsMetricsAlgo::Engine::finish()
{
    return new Result(counts_);
}

// Adds one read's bases within the window to the high-quality depth. A read alone in its fragment
// goes straight to depth_. With `group` set, hits are tallied in fragment_ and their positions
// listed in touched_, and exec() settles them after the fragment's last read.
void WgsMetricsAlgo::Engine::countQualifiedBases(Read* read, uint32_t start, uint32_t end, bool group)
{
    const uint8_t* quals = read->quals();
    const char* bases = read->bases();
    const uint32_t len = read->len > 0 ? static_cast<uint32_t>(read->len) : 0;
    const int minQual = std::max(kMinQuality, options_->min_base_qual);
    BlockIter it;
    Read::initBlockIter(read, &it, start, end, BLOCK_ALIGNED);
    while (Read::nextBlock(read, &it)) {
        // p walks the reference and q the read in step. The check against len keeps q inside the
        // quality and base arrays if the CIGAR spans more bases than the read has.
        for (uint32_t p = it.rbeg, q = it.qbeg; p < it.rend && q < len; ++p, ++q) {
            const uint32_t off = p - start;
            if (isNBase(ref_[off]))
                continue;
            // A base the read calls N is excluded here whatever its quality. Bases over a
            // reference N were skipped above and count neither as depth nor as excluded.
            if (quals[q] < minQual || bases[q] == 'N') {
                counts_.exc_baseq += 1;
            } else if (!group) {
                ++depth_[off];
            } else if (fragment_[off]++ == 0) {
                // Listed at the first hit alone, so a position appears once in touched_ however
                // many reads of the fragment cover it.
                touched_.push_back(off);
            }
        }
    }
}

void WgsMetricsAlgo::Engine::exec(uint32_t start, uint32_t end)
{
    // Set before the early returns and before `end` may be shortened, so it records the end of the
    // window as requested.
    fetch_start_ = end;
    const char* contig = ctx_->shard.contig;
    if (!ctx_->reads || !ctx_->reference || !contig || end <= start)
        return;
    ref_.resize(end - start);
    const int64_t got = ctx_->reference->getSequence(contig, start, end, ref_.data());
    if (got <= 0)
        return;
    end = start + static_cast<uint32_t>(got); // the contig may end in the window
    const uint32_t width = end - start;
    const uint32_t cap = static_cast<uint32_t>(options_->coverage_cap);

    // Reads left out for mapping quality, duplication or a missing mate,
    // booked once, in the first window a read reaches.
    reads_.clear();
    ctx_->reads->getReads(start, end, kReadMask, reads_);
    const uint32_t floor = ownReadsFrom(start);
    retained_.clear();
    for (Read* r : reads_) {
        // Governs the booking of whole-read exclusions only. Retained reads are used in each
        // window they reach, since their bases are clipped to it.
        const bool own = r->pos >= floor;
        double* excluded;
        // The first reason that applies takes the read, so a duplicate with low mapping quality is
        // booked under exc_mapq alone and no read is excluded twice.
        if (r->mapq < options_->min_map_qual)
            excluded = &counts_.exc_mapq;
        else if (r->flag & 0x400)
            excluded = &counts_.exc_dupe;
        else if (((r->flag & 0x1) && !(r->flag & 0x8)) || options_->include_unpaired) {
            retained_.push_back(r);
            continue;
        } else
            excluded = &counts_.exc_unpaired;
        // Books the aligned length of the whole read, including what lies outside this window,
        // which is why it may happen just once per read.
        if (own)
            *excluded += static_cast<double>(alignedBases(r));
    }

    unfiltered_.assign(width, 0);
    depth_.assign(width, 0);
    fragment_.assign(width, 0);

    // Unfiltered depth and base qualities: every base of quality 3 or more,
    // both mates of a fragment, up to the cap.
    for (Read* r : retained_) {
        const uint8_t* quals = r->quals();
        const uint32_t len = r->len > 0 ? static_cast<uint32_t>(r->len) : 0;
        BlockIter it;
        Read::initBlockIter(r, &it, start, end, BLOCK_ALIGNED);
        while (Read::nextBlock(r, &it))
            for (uint32_t p = it.rbeg, q = it.qbeg; p < it.rend && q < len; ++p, ++q) {
                const uint32_t off = p - start;
                // A base beyond the cap is left out of the quality histogram too. Which bases make
                // it depends on the order of the reads, so this loop has to stay ahead of the sort
                // by name.
                if (isNBase(ref_[off]) || quals[q] < kMinQuality || unfiltered_[off] >= cap)
                    continue;
                bump(counts_.baseq_histogram, quals[q]);
                ++unfiltered_[off];
            }
    }

    // High-quality depth: a fragment (the reads of one name in the window)
    // counts once per position; its further bases there are overlap.
    std::sort(retained_.begin(), retained_.end(),
              [](const Read* a, const Read* b) { return std::strcmp(a->name, b->name) < 0; });
    for (size_t i = 0; i < retained_.size();) {
        size_t j = i + 1;
        while (j < retained_.size() && std::strcmp(retained_[i]->name, retained_[j]->name) == 0)
            ++j;
        if (j - i == 1) {
            countQualifiedBases(retained_[i], start, end, false);
        } else {
            touched_.clear();
            for (size_t k = i; k < j; ++k)
                countQualifiedBases(retained_[k], start, end, true);
            // Two mates that overlap on 30 positions leave fragment_ at 2 there: depth rises by 1
            // and exc_overlap by 1 at each, 30 in total. Resetting the touched entries restores
            // the zeros the next fragment needs without clearing the whole window.
            for (uint32_t off : touched_) {
                ++depth_[off];
                counts_.exc_overlap += fragment_[off] - 1;
                fragment_[off] = 0;
            }
        }
        i = j;
    }

    for (uint32_t off = 0; off < width; ++off) {
        if (isNBase(ref_[off]))
            continue;
        // Positions without any read count as well, and they land in row 0 of the depth histogram.
        ++counts_.territory;
        uint32_t d = depth_[off];
        // At a cap of 250, depth 260 books 10 bases as capped and goes into row 250. The
        // thresholds below see the capped depth, so those above the cap stay at 0.
        if (d > cap) {
            counts_.exc_capped += d - cap;
            d = cap;
        }
        bump(counts_.depth_histogram, d);
        for (int k = 0; k < kWgsThresholds; ++k)
            if (d >= static_cast<uint32_t>(kThresholds[k]))
                counts_.at_least[k] += 1;
        bump(counts_.unfiltered_depth_histogram, std::min(unfiltered_[off], cap));
    }
}

REGISTER_ALGO(WgsMetricsAlgo, "WgsMetricsAlgo", "WgsMetricsAlgo", kOptions);
