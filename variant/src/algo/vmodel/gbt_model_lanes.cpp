// Scoring eight rows at once with leaf masks (see gbt_model_lanes.h): the
// layout built from the parsed trees, and the AVX-512 kernel. Each row adds
// its trees' leaf values in the model's order, as the walk does, so both
// give the same bits.
#include "algo/vmodel/gbt_model_lanes.h"

#include "algo/vmodel/gbt_model.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/large_pages.h"
#include "base/cpu_features.h"

namespace {

constexpr size_t kLanes = 8;
// Rows per pass over the blocks: a block's splits come from memory once per
// pass and from the second-level cache for each group of eight.
constexpr size_t kRowBlock = 64;

// One split of a block's lists.
struct Split {
    size_t key;    // block * featureCount + feature
    double threshold;
    uint32_t node;
    uint16_t tree; // within the block
    uint64_t mask;
};

#define LANES_TARGET __attribute__((target("avx512f,avx512vl")))

// bits[row] &= mask for the given rows of one tree's eight masks.
template <class Mask>
LANES_TARGET inline void clearLeaves(Mask* bits, __mmask8 rows, uint64_t mask)
{
    if constexpr (sizeof(Mask) == 8) {
        const __m512i x = _mm512_load_si512(bits);
        _mm512_store_si512(bits, _mm512_mask_and_epi64(x, rows, x, _mm512_set1_epi64(static_cast<int64_t>(mask))));
    } else {
        __m256i* p = reinterpret_cast<__m256i*>(bits);
        const __m256i x = _mm256_load_si256(p);
        _mm256_store_si256(p, _mm256_mask_and_epi32(x, rows, x, _mm256_set1_epi32(static_cast<int32_t>(mask))));
    }
}

// Applies the plain splits of block k, and those NaN fails, to the leaf
// masks of up to eight rows: bits[tree * 8 + row] for the block's n trees.
template <class Mask>
LANES_TARGET void failPlainSplits(const GbtLanes& L, uint32_t k, size_t n, size_t features, const double* rows,
                                  size_t ncol, size_t live, Mask* bits)
{
    // Every leaf open to every row.
    std::fill(bits, bits + kLanes * n, static_cast<Mask>(~Mask(0)));

    // The plain splits, feature by feature. (Pointers held here: the stores
    // to bits would make the compiler load them again per split.)
    const uint32_t* first = L.first.data();
    const double* threshold = L.threshold.data();
    const uint16_t* tree = L.tree.data();
    const uint64_t* mask = L.mask.data();
    const uint32_t* nanFirst = L.nanFirst.data();
    const uint16_t* nanTree = L.nanTree.data();
    const uint64_t* nanMask = L.nanMask.data();
    const double kNone = -std::numeric_limits<double>::infinity();
    alignas(64) double value[kLanes];
    for (size_t f = 0; f < features; f++) {
        // The rows' values, an absent row failing no split, and the largest
        // number: no row fails a split at or above it.
        double top = kNone;
        for (size_t j = 0; j < kLanes; j++) {
            value[j] = j < live ? rows[j * ncol + f] : kNone;
            top = value[j] > top ? value[j] : top;
        }
        const __m512d v = _mm512_load_pd(value);
        // Rows with a number; the others are NaN.
        const __mmask8 number = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
        const size_t key = static_cast<size_t>(k) * features + f;
        for (uint32_t i = first[key], end = first[key + 1]; i < end && threshold[i] < top; i++) {
            // The rows above the threshold fail the split: they go right.
            const __mmask8 fail = _mm512_cmp_pd_mask(v, _mm512_set1_pd(threshold[i]), _CMP_GT_OQ);
            clearLeaves(bits + kLanes * tree[i], fail, mask[i]);
        }
        const __mmask8 nan = static_cast<__mmask8>(~number);
        if (!nan)
            continue;
        for (uint32_t i = nanFirst[key], end = nanFirst[key + 1]; i < end; i++) {
            // NaN goes right at these.
            clearLeaves(bits + kLanes * nanTree[i], nan, nanMask[i]);
        }
    }
}

#undef LANES_TARGET

} // namespace

bool GbtModel::goesLeft(uint32_t node, double value) const
{
    const Node& x = nodes_[node];
    if (x.link & kSlow)
        return slowLeft(x, decision_[node], value);
    return value <= x.threshold || (std::isnan(value) && (x.link & kNanLeft));
}

void GbtModel::buildLanes()
{
    const size_t trees = treeDepth_.size();
    if (trees == 0 || !cpuHasAVX512())
        return;
    std::vector<uint32_t> count; // leaves under each slot of a tree
    std::vector<uint32_t> low;   // the first of them, left to right
    auto countLeaves = [&](size_t t) {
        const uint32_t first = treeStart_[t];
        const uint32_t n = treeStart_[t + 1] - first;
        count.assign(n, 0);
        // Children come after their parent.
        for (uint32_t s = n; s-- > 0;) {
            const uint32_t c = nodes_[first + s].link >> 2;
            count[s] = c == s ? 1 : count[c] + count[c + 1];
        }
        return count[0];
    };
    uint32_t mostLeaves = 0;
    for (size_t t = 0; t < trees; t++)
        mostLeaves = std::max(mostLeaves, countLeaves(t));
    if (mostLeaves > 64)
        return;

    auto lanes = std::make_unique<GbtLanes>();
    GbtLanes& L = *lanes;
    L.wide = mostLeaves > 32;
    L.blockTrees = GbtLanes::kBlockBytes / (kLanes * (L.wide ? 8 : 4));
    const size_t blocks = (trees + L.blockTrees - 1) / L.blockTrees;
    const size_t features = static_cast<size_t>(featureCount_);
    // The lists start per block and feature: a model naming far more
    // features than it has nodes is left to the walk.
    if (blocks * features > std::max<size_t>(size_t(1) << 20, 4 * nodes_.size()))
        return;
    // Each tree of s splits has 2s + 1 nodes: the lists' sizes at most.
    const size_t splits = (nodes_.size() - trees) / 2;
    LargeVector<Split> plain;
    LargeVector<Split> nan;
    LargeVector<Split> slow;
    reserveLarge(plain, splits);
    reserveLarge(nan, splits);
    L.leafFirst.reserve(trees + 1);
    reserveLarge(L.leafValue, splits + trees);
    for (size_t t = 0; t < trees; t++) {
        const uint32_t first = treeStart_[t];
        const uint32_t n = treeStart_[t + 1] - first;
        countLeaves(t);
        low.assign(n, 0);
        const uint32_t leafBase = static_cast<uint32_t>(L.leafValue.size());
        L.leafFirst.push_back(leafBase);
        L.leafValue.resize(leafBase + count[0]);
        const size_t block = t / L.blockTrees;
        const uint16_t local = static_cast<uint16_t>(t % L.blockTrees);
        for (uint32_t s = 0; s < n; s++) {
            const Node& x = nodes_[first + s];
            const uint32_t c = x.link >> 2;
            if (c == s) {
                L.leafValue[leafBase + low[s]] = leafValue_[first + s];
                continue;
            }
            low[c] = low[s];
            low[c + 1] = low[s] + count[c];
            // Failing the split rules out the leaves of its left child.
            const uint64_t left = ((uint64_t(1) << count[c]) - 1) << low[s];
            const Split split{block * features + static_cast<size_t>(x.feature), x.threshold, first + s, local,
                              ~left};
            if ((x.link & kSlow) || std::isnan(x.threshold)) {
                slow.push_back(split);
                continue;
            }
            plain.push_back(split);
            if (!(x.link & kNanLeft))
                nan.push_back(split);
        }
    }
    L.leafFirst.push_back(static_cast<uint32_t>(L.leafValue.size()));

    std::sort(plain.begin(), plain.end(), [](const Split& a, const Split& b) {
        return a.key != b.key ? a.key < b.key : a.threshold < b.threshold;
    });
    std::stable_sort(nan.begin(), nan.end(), [](const Split& a, const Split& b) { return a.key < b.key; });
    // Each list in key order with its start per key.
    auto fill = [&](const LargeVector<Split>& splits, size_t keys, LargeVector<uint32_t>& starts,
                    LargeVector<uint16_t>& tree, LargeVector<uint64_t>& mask, LargeVector<double>* threshold,
                    LargeVector<uint32_t>* node, bool byBlock) {
        starts.assign(keys + 1, 0);
        for (const Split& s : splits)
            starts[(byBlock ? s.key / features : s.key) + 1]++;
        for (size_t k = 0; k < keys; k++)
            starts[k + 1] += starts[k];
        reserveLarge(tree, splits.size());
        reserveLarge(mask, splits.size());
        if (threshold)
            reserveLarge(*threshold, splits.size());
        if (node)
            reserveLarge(*node, splits.size());
        for (const Split& s : splits) {
            tree.push_back(s.tree);
            mask.push_back(s.mask);
            if (threshold)
                threshold->push_back(s.threshold);
            if (node)
                node->push_back(s.node);
        }
    };
    fill(plain, blocks * features, L.first, L.tree, L.mask, &L.threshold, nullptr, false);
    fill(nan, blocks * features, L.nanFirst, L.nanTree, L.nanMask, nullptr, nullptr, false);
    // Already in tree order, so in block order.
    fill(slow, blocks, L.slowFirst, L.slowTree, L.slowMask, nullptr, &L.slowNode, true);
    lanes_ = std::move(lanes);
}

void GbtModel::predictLanes(const double* rows, size_t nrow, size_t ncol, double* out) const
{
    const size_t classes = static_cast<size_t>(classCount_);
    const size_t blocks = lanes_->slowFirst.size() - 1;
    for (size_t b = 0; b < nrow; b += kRowBlock) {
        const size_t nb = std::min(kRowBlock, nrow - b);
        double* score = out + b * classes;
        std::fill(score, score + nb * classes, 0.0);
        for (size_t k = 0; k < blocks; k++)
            for (size_t g = 0; g < nb; g += kLanes) {
                const size_t live = std::min(kLanes, nb - g);
                const double* group = rows + (b + g) * ncol;
                if (lanes_->wide)
                    scoreLanes<uint64_t>(static_cast<uint32_t>(k), group, ncol, live, score + g * classes);
                else
                    scoreLanes<uint32_t>(static_cast<uint32_t>(k), group, ncol, live, score + g * classes);
            }
        softmax(score, nb);
    }
}

// Adds the leaf values of block k's trees to the scores of up to eight rows.
template <class Mask>
void GbtModel::scoreLanes(uint32_t k, const double* rows, size_t ncol, size_t live, double* score) const
{
    constexpr bool kWide = sizeof(Mask) == 8;
    const GbtLanes& L = *lanes_;
    const size_t trees = treeDepth_.size();
    const size_t firstTree = static_cast<size_t>(k) * L.blockTrees;
    const size_t n = std::min<size_t>(L.blockTrees, trees - firstTree);
    alignas(64) Mask bits[GbtLanes::kBlockBytes / sizeof(Mask)];
    failPlainSplits<Mask>(L, k, n, static_cast<size_t>(featureCount_), rows, ncol, live, bits);

    // The splits that do not compare, row by row.
    for (uint32_t i = L.slowFirst[k], end = L.slowFirst[k + 1]; i < end; i++) {
        const uint32_t node = L.slowNode[i];
        const size_t f = static_cast<size_t>(nodes_[node].feature);
        for (size_t j = 0; j < live; j++)
            if (!goesLeft(node, rows[j * ncol + f]))
                bits[kLanes * L.slowTree[i] + j] &= static_cast<Mask>(L.slowMask[i]);
    }

    // Each row's leaf is its lowest open one; trees in order, as the walk adds them.
    const size_t classes = static_cast<size_t>(classCount_);
    for (size_t t = 0; t < n; t++) {
        const size_t tree = firstTree + t;
        const size_t c = tree % classes;
        const double* leaves = L.leafValue.data() + L.leafFirst[tree];
        for (size_t j = 0; j < live; j++) {
            const Mask m = bits[kLanes * t + j];
            const int leaf = kWide ? __builtin_ctzll(m) : __builtin_ctz(static_cast<uint32_t>(m));
            score[j * classes + c] += leaves[leaf];
        }
    }
}
