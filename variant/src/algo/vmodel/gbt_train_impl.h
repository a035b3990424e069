#ifndef VARIANT_ALGO_VMODEL_GBT_TRAIN_IMPL_H
#define VARIANT_ALGO_VMODEL_GBT_TRAIN_IMPL_H

// What the trainer's files share: the parameters, the feature bins, the
// binned data, the trees and the parallel loop. Internal to gbt_train_*.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_train.h"

class thread_coop;

// ---- Parameters ----------------------------------------------------------

enum class GbtMetric { MultiLogloss, MultiError };

struct GbtConfig {
    // Booster.
    int numClass = 1;
    std::vector<GbtMetric> metrics;
    int numIterations = 100;
    int earlyStoppingRound = 0; // kept for the caller's stopping rule
    double learningRate = 0.1;
    int numLeaves = 31;
    int maxDepth = -1; // <= 0: unlimited
    int minDataInLeaf = 20;
    double minSumHessianInLeaf = 1e-3;
    double featureFraction = 1.0;
    int baggingFreq = 0;
    double baggingFraction = 1.0;
    double minGainToSplit = 0.0;
    double lambdaL1 = 0.0;
    double lambdaL2 = 0.0;
    int numThreads = 0;
    int verbosity = 1;
    bool seedSet = false;
    int seed = 0;
    // Categorical splits, at the tree library's defaults.
    int maxCatToOnehot = 4;
    int maxCatThreshold = 32;
    double catSmooth = 10.0;
    double catL2 = 10.0;
    int minDataPerGroup = 100;
    // Dataset.
    bool twoRound = false;
    int binConstructSampleCnt = 200000;
    int maxBin = 255;
    int minDataInBin = 3;
    std::vector<int> categoricalFeatures;

    // The seeds of the three random streams, from seed when it is set.
    uint64_t dataSeed() const;
    uint64_t baggingSeed() const;
    uint64_t featureSeed() const;
};

// Parses "name=value name=value ..." over the defaults; throws
// InvalidArgument naming the first unknown name or bad value.
GbtConfig parseGbtConfig(const std::string& text);

// The "[name: value]" lines of the model text's parameters block.
std::string gbtConfigText(const GbtConfig& cfg);

// ---- Random draws ------------------------------------------------------

// SplitMix64: a fixed sequence per seed on every machine.
class GbtRandom {
public:
    explicit GbtRandom(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1) with 53 bits.
    double nextDouble() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in [0, n), n > 0.
    uint64_t below(uint64_t n) { return static_cast<uint64_t>(nextDouble() * static_cast<double>(n)); }

private:
    uint64_t state_;
};

// k of the n indices 0..n-1 in increasing order, each set equally likely
// (selection sampling: one draw per index).
std::vector<uint32_t> gbtSampleSorted(uint64_t n, uint64_t k, GbtRandom& rng);

// ---- Features and bins ---------------------------------------------------

// How one feature's values map to bins (at most 255). Numerical: value bins
// 0..numValueBins-1 split at upper[b] (value v is in the first bin with
// v <= upper[b]; the last upper is +inf), and, when the sample held a NaN,
// bin numValueBins for NaN; otherwise NaN counts as 0. Categorical: bins
// 0..numCats-1 for the kept categories (most frequent first) and a last bin
// for every other value (NaN, negative, rare or unseen), which always goes
// right.
struct GbtFeatureBins {
    bool categorical = false;
    bool hasNan = false;
    bool trivial = true; // no split possible
    int numBins = 1;
    int numValueBins = 1;
    std::vector<double> upper;
    std::array<double, 256> search{}; // upper padded with +inf, for binOf
    std::vector<int> categories; // bin -> category
    std::vector<std::pair<int, int>> catToBin; // sorted by category
    double minValue = 0.0, maxValue = 0.0;

    uint8_t binOf(double v) const;
    int otherBin() const { return numBins - 1; }
    // The feature_infos entry: "[min:max]", "c1:c2:...", or "none".
    std::string info() const;
};

struct GbtBinning {
    std::vector<GbtFeatureBins> features;
    std::vector<uint32_t> offset; // first histogram slot of each feature
    uint32_t totalBins = 0;
};

// ---- Binned data ---------------------------------------------------------

struct GbtDatasetData {
    std::string path;
    GbtConfig config; // as the dataset's parameters set it
    int numFeatures = 0;
    size_t numRows = 0;
    std::vector<double> label;
    std::vector<float> weights; // empty: all 1
    std::shared_ptr<const GbtBinning> binning;
    std::unique_ptr<uint8_t[]> bins; // feature-major: bins[f * numRows + row]

    const uint8_t* column(int f) const { return bins.get() + static_cast<size_t>(f) * numRows; }
};

// ---- Trees ---------------------------------------------------------------

// A tree as the text model stores it: internal nodes 0..numLeaves-2, a
// negative child ~leaf, leaf 0 at the root until the first split.
struct GbtTree {
    int numLeaves = 1;
    std::vector<int> splitFeature;
    std::vector<double> splitGain;
    std::vector<double> threshold; // numerical: the value; categorical: split index
    std::vector<int> thresholdBin; // numerical: last bin on the left
    std::vector<int8_t> decisionType;
    std::vector<int> leftChild, rightChild;
    std::vector<double> leafValue{0.0}, leafWeight{0.0};
    std::vector<int64_t> leafCount{0};
    std::vector<int> leafParent{-1}, leafDepth{0};
    std::vector<double> internalValue, internalWeight;
    std::vector<int64_t> internalCount;
    // Categorical splits: category-value bitsets for the text, bin masks to
    // route binned rows.
    std::vector<int> catBoundaries{0};
    std::vector<uint32_t> catThreshold;
    std::vector<std::array<uint64_t, 4>> catBinMask;
    double shrinkage = 1.0;

    static constexpr int8_t kCategoricalMask = 1;
    static constexpr int8_t kDefaultLeftMask = 2;
    static constexpr int8_t kMissingNan = 2 << 2;

    // Splits leaf into leaf (left) and a new leaf numLeaves (right); returns
    // the new leaf.
    struct Split;
    int split(int leaf, const Split& s, const GbtFeatureBins& fb);

    // The leaf of row r of binned data.
    int leafOf(const GbtDatasetData& data, size_t r) const;
    // Whether binned row r goes left at internal node.
    bool goesLeft(int node, const GbtFeatureBins& fb, uint8_t bin) const;

    void shrink(double rate);
    void addBias(double bias);
    void makeConstant(double value);

    std::string toText() const; // from "num_leaves=" to the blank line
};

struct GbtTree::Split {
    int feature = -1;
    double gain = 0.0; // over the parent's gain and min_gain_to_split
    int thresholdBin = 0; // numerical
    bool defaultLeft = false;
    std::array<uint64_t, 4> leftBins{}; // categorical
    double leftG = 0, leftH = 0, rightG = 0, rightH = 0;
    int64_t leftCount = 0, rightCount = 0;
    double leftOutput = 0, rightOutput = 0;
    bool valid() const { return feature >= 0; }
};

// ---- Parallel work -------------------------------------------------------

// Runs f(i) for i in [0, n) as at most `threads` pool tasks of contiguous
// ranges, or inline without a pool or with one thread. The split never
// decides a result: callers write per-index results and reduce them in
// index order.
class GbtWork {
public:
    GbtWork(thread_coop* pool, int threads);
    int threads() const { return threads_; }
    template <class F>
    void forEach(size_t n, F&& f) const
    {
        if (n == 0)
            return;
        if (threads_ <= 1 || n == 1) {
            for (size_t i = 0; i < n; ++i)
                f(i);
            return;
        }
        run(n, [&f](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i)
                f(i);
        });
    }

    // Runs f(b, e) over contiguous ranges covering [0, n), one per task, so
    // that a task can keep scratch memory from one index to the next.
    template <class F>
    void forRanges(size_t n, F&& f) const
    {
        if (n == 0)
            return;
        if (threads_ <= 1 || n == 1) {
            f(size_t(0), n);
            return;
        }
        run(n, [&f](size_t b, size_t e) { f(b, e); });
    }

private:
    void run(size_t n, const std::function<void(size_t, size_t)>& range) const;
    thread_coop* pool_;
    int threads_;
};

// ---- Tree growing -------------------------------------------------------

struct GbtHistBin {
    double g = 0, h = 0;
    int64_t n = 0;
};

// Grows the trees of one class, keeping its buffers from tree to tree.
class GbtTreeLearner {
public:
    GbtTreeLearner(const GbtDatasetData& train, const GbtConfig& cfg);

    // A tree (leaf values unshrunk) fitted to the gradients g and hessians h
    // (indexed by row) of the rows in bag (increasing; all rows when
    // allRows), splitting only on features whose used flag is set.
    GbtTree train(const float* g, const float* h, const std::vector<uint32_t>& bag, bool allRows,
                  const std::vector<char>& used, const GbtWork& work);

    // Adds the tree's leaf values to score[row * stride] for the rows of the
    // last training bag.
    void addLeafValues(const GbtTree& tree, double* score, size_t stride, const GbtWork& work) const;

private:
    struct Leaf;
    // Splits the rows [begin, begin + count) of rows_ at internal node, left
    // ones first, each side in row order; returns how many went left.
    size_t partition(const GbtTree& tree, int node, const GbtFeatureBins& fb, size_t begin, size_t count,
                     const GbtWork& work);
    const GbtDatasetData& data_;
    const GbtConfig& cfg_;
    std::vector<uint32_t> rows_, left_, right_;
    std::vector<std::pair<float, float>> ordered_;
    std::vector<std::vector<GbtHistBin>> hist_;
    std::vector<size_t> leafBegin_, leafCount_;
};

// Rows are cut into blocks of this many for parallel sums, so that the
// order of additions never depends on the thread count.
constexpr size_t kGbtRowBlock = 16384;

#endif
