// Leaf-wise tree growing on histograms: the leaf with the best split gain is
// split next, up to num_leaves. A leaf's histogram holds, per feature bin,
// the sums of gradient and hessian and the row count; the smaller child's
// is built from its rows and the larger one's is the parent's minus it.
// Histograms are built feature by feature, each over the rows in their
// order, so no sum depends on how the work was spread over threads.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_train_impl.h"

namespace {

// Floor for the denominators in leafOutput and leafGain. With a hessian sum of zero and no L2 term
// they would otherwise divide by zero.
constexpr double kEpsilon = 1e-15;
// Below this many row-features a histogram is built on the calling thread.
constexpr size_t kSerialWork = 1 << 16;

// Soft-thresholding: moves s toward zero by l1 and stops at zero. With l1 = 2, s = -5 gives -3 and
// s = 1.5 gives 0, so a weak gradient sum yields no output and no gain.
double thresholdL1(double s, double l1)
{
    const double reg = std::max(0.0, std::fabs(s) - l1);
    return s > 0 ? reg : -reg;
}

// The optimal output of a leaf with gradient sum g and hessian sum h.
double leafOutput(double g, double h, double l1, double l2)
{
    // The step goes against the gradient. With g = -6, h = 2, l1 = 0 and l2 = 1 the output is 2.
    return -thresholdL1(g, l1) / std::max(h + l2, kEpsilon);
}

// How much the leaf's loss falls at that output.
double leafGain(double g, double h, double l1, double l2)
{
    // The factor one half of the second-order loss formula is left out, so gains and
    // minGainToSplit are measured on this doubled scale. With g = -6, h = 2, l1 = 0 and l2 = 1 the
    // gain is 36 / 3 = 12.
    const double t = thresholdL1(g, l1);
    return t * t / std::max(h + l2, kEpsilon);
}

double roundToZero(double v)
{
    // This also turns a negative zero into plain 0. A NaN fails the comparison and passes through
    // unchanged.
    return std::fabs(v) <= 1e-35 ? 0.0 : v;
}

// Writes one "key=v0 v1 ..." line from the first n entries, so n must not exceed v.size(). With n
// = 0 the line is just "key=".
template <class T>
void appendList(std::string& out, const char* key, const std::vector<T>& v, size_t n)
{
    out += key;
    out += '=';
    char buf[40];
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ' ';
        // to_chars ignores the locale and gives the shortest text that reads back as the same
        // double. It writes no terminating zero, hence the append up to r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
        out.append(buf, r.ptr);
    }
    out += '\n';
}

} // namespace

// ---- Trees ---------------------------------------------------------------

int GbtTree::split(int leaf, const Split& s, const GbtFeatureBins& fb)
{
    // A tree with L leaves has L - 1 internal nodes, so the next node is L - 1 and the next leaf
    // is L. Splitting a tree of 3 leaves creates node 2 and leaf 3.
    const int node = numLeaves - 1;
    const int right = numLeaves;
    // The parent's child pointer that led to the leaf now leads to the node.
    const int parent = leafParent[static_cast<size_t>(leaf)];
    // The root leaf has parent -1, so the first split has no pointer to redirect.
    if (parent >= 0) {
        // Child pointers store a leaf as its complement, so leaf 2 appears as -3. If the left
        // pointer doesn't hold this leaf, the right one does.
        if (leftChild[static_cast<size_t>(parent)] == ~leaf)
            leftChild[static_cast<size_t>(parent)] = node;
        else
            rightChild[static_cast<size_t>(parent)] = node;
    }
    // The per-node vectors are indexed by node number, so each split must append exactly one entry
    // to each of them, in either branch below.
    splitFeature.push_back(s.feature);
    splitGain.push_back(roundToZero(s.gain));
    leftChild.push_back(~leaf);
    rightChild.push_back(~right);
    if (fb.categorical) {
        // For a categorical split, threshold and thresholdBin both hold this index. It selects the
        // bin mask in catBinMask and the word range in catBoundaries.
        const int catIndex = static_cast<int>(catBinMask.size());
        catBinMask.push_back(s.leftBins);
        int maxCat = 0;
        // The first pass finds the largest category on the left, which fixes the bitset's length.
        // A largest category of 70 needs 70 / 32 + 1 = 3 words, and 70 itself is bit 6 of word 2.
        for (int b = 0; b < fb.numValueBins; ++b)
            if ((s.leftBins[static_cast<size_t>(b >> 6)] >> (b & 63)) & 1)
                maxCat = std::max(maxCat, fb.categories[static_cast<size_t>(b)]);
        std::vector<uint32_t> bits(static_cast<size_t>(maxCat / 32 + 1), 0);
        for (int b = 0; b < fb.numValueBins; ++b)
            if ((s.leftBins[static_cast<size_t>(b >> 6)] >> (b & 63)) & 1) {
                const int c = fb.categories[static_cast<size_t>(b)];
                bits[static_cast<size_t>(c / 32)] |= 1u << (c % 32);
            }
        catThreshold.insert(catThreshold.end(), bits.begin(), bits.end());
        // catBoundaries starts with a single 0, so after this push split k owns the words from
        // catBoundaries[k] up to, but not including, catBoundaries[k + 1].
        catBoundaries.push_back(static_cast<int>(catThreshold.size()));
        threshold.push_back(catIndex);
        thresholdBin.push_back(catIndex);
        decisionType.push_back(kCategoricalMask | kMissingNan);
    } else {
        // The upper edge of the last left bin serves as the value threshold, so testing v <=
        // threshold on a raw number agrees with testing bin <= thresholdBin on its bin.
        threshold.push_back(fb.upper[static_cast<size_t>(s.thresholdBin)]);
        thresholdBin.push_back(s.thresholdBin);
        // The flags add up: 8 with a NaN bin, 10 when NaN rows also go left, and 2 for a
        // default-left split on a feature without a NaN bin.
        int8_t dt = fb.hasNan ? kMissingNan : 0;
        if (s.defaultLeft)
            dt = static_cast<int8_t>(dt | kDefaultLeftMask);
        decisionType.push_back(dt);
    }
    // This must be read before leafValue is overwritten below: the new node keeps the output the
    // leaf had before the split.
    internalValue.push_back(leafValue[static_cast<size_t>(leaf)]);
    internalWeight.push_back(s.leftH + s.rightH);
    internalCount.push_back(s.leftCount + s.rightCount);

    // The left child takes over the old leaf's slot and the right child is appended. The leaf
    // vectors must hold exactly numLeaves entries on entry, or the new entry would not land at
    // index right.
    const int depth = leafDepth[static_cast<size_t>(leaf)] + 1;
    leafValue[static_cast<size_t>(leaf)] = roundToZero(s.leftOutput);
    leafWeight[static_cast<size_t>(leaf)] = s.leftH;
    leafCount[static_cast<size_t>(leaf)] = s.leftCount;
    leafParent[static_cast<size_t>(leaf)] = node;
    leafDepth[static_cast<size_t>(leaf)] = depth;
    leafValue.push_back(roundToZero(s.rightOutput));
    leafWeight.push_back(s.rightH);
    leafCount.push_back(s.rightCount);
    leafParent.push_back(node);
    leafDepth.push_back(depth);
    ++numLeaves;
    return right;
}

// Routes by bin and never looks at raw values. fb must be the bins of the feature this node splits
// on.
bool GbtTree::goesLeft(int node, const GbtFeatureBins& fb, uint8_t bin) const
{
    const size_t n = static_cast<size_t>(node);
    if (decisionType[n] & kCategoricalMask) {
        // The high bits of the bin pick the word and the low six the bit: bin 70 is bit 6 of word
        // 1. Bins not set in the mask go right.
        const auto& mask = catBinMask[static_cast<size_t>(thresholdBin[n])];
        return (mask[bin >> 6] >> (bin & 63)) & 1;
    }
    // The NaN bin lies above all value bins, so the plain comparison below would send it right
    // whatever the split chose. The default-left flag decides instead.
    if (fb.hasNan && bin == fb.numValueBins)
        return decisionType[n] & kDefaultLeftMask;
    return bin <= thresholdBin[n];
}

// Follows child pointers from node 0 until one is negative, then complements it to get the leaf.
// The data must be binned with the same bins the tree was grown on.
int GbtTree::leafOf(const GbtDatasetData& data, size_t r) const
{
    // A tree without splits has no node 0 to read.
    if (numLeaves <= 1)
        return 0;
    int node = 0;
    while (node >= 0) {
        const int f = splitFeature[static_cast<size_t>(node)];
        const uint8_t bin = data.column(f)[r];
        node = goesLeft(node, data.binning->features[static_cast<size_t>(f)], bin)
                   ? leftChild[static_cast<size_t>(node)]
                   : rightChild[static_cast<size_t>(node)];
    }
    return ~node;
}

// Scales internal values along with the leaves so both stay on one scale, and multiplies the rate
// into shrinkage, so repeated calls accumulate.
void GbtTree::shrink(double rate)
{
    for (double& v : leafValue)
        v = roundToZero(v * rate);
    for (double& v : internalValue)
        v = roundToZero(v * rate);
    shrinkage *= rate;
}

// Shifts every output by a constant. The values are then no longer a plain multiple of the fitted
// ones, so shrinkage goes back to 1. Calling shrink afterwards would scale the bias too.
void GbtTree::addBias(double bias)
{
    for (double& v : leafValue)
        v = roundToZero(v + bias);
    for (double& v : internalValue)
        v = roundToZero(v + bias);
    shrinkage = 1.0;
}

void GbtTree::makeConstant(double value)
{
    *this = GbtTree();
    // The fresh tree has one leaf and no nodes. Its weight and count stay 0, and only the output
    // is set.
    leafValue[0] = value;
}

std::string GbtTree::toText() const
{
    // Per-node lists have one entry fewer than per-leaf lists. For a single leaf in is 0, and the
    // node lists are written with empty values.
    const size_t in = static_cast<size_t>(numLeaves - 1), nl = static_cast<size_t>(numLeaves);
    std::string out = "num_leaves=" + std::to_string(numLeaves) + "\n";
    out += "num_cat=" + std::to_string(catBinMask.size()) + "\n";
    appendList(out, "split_feature", splitFeature, in);
    appendList(out, "split_gain", splitGain, in);
    appendList(out, "threshold", threshold, in);
    std::vector<int> dt(decisionType.begin(), decisionType.end());
    appendList(out, "decision_type", dt, in);
    appendList(out, "left_child", leftChild, in);
    appendList(out, "right_child", rightChild, in);
    appendList(out, "leaf_value", leafValue, nl);
    appendList(out, "leaf_weight", leafWeight, nl);
    appendList(out, "leaf_count", leafCount, nl);
    appendList(out, "internal_value", internalValue, in);
    appendList(out, "internal_weight", internalWeight, in);
    appendList(out, "internal_count", internalCount, in);
    // The categorical lists appear only when the tree has such a split, matching a num_cat above
    // 0.
    if (!catBinMask.empty()) {
        appendList(out, "cat_boundaries", catBoundaries, catBoundaries.size());
        appendList(out, "cat_threshold", catThreshold, catThreshold.size());
    }
    out += "is_linear=0\n";
    std::vector<double> s{shrinkage};
    appendList(out, "shrinkage", s, 1);
    out += '\n';
    return out;
}

// ---- Split finding -------------------------------------------------------

namespace {

// Totals over a set of rows: gradient sum, hessian sum and row count. For a leaf they let the
// finder get one side of a split by subtracting the other.
struct LeafSums {
    double g = 0, h = 0;
    int64_t n = 0;
};

// Searches one feature's histogram for the best split of a leaf. It holds nothing but a reference
// to the parameters and its methods are const, so parallel feature tasks share one instance.
class SplitFinder {
public:
    explicit SplitFinder(const GbtConfig& cfg) : cfg_(cfg) {}

    // The best split of one feature for a leaf with these sums, or an
    // invalid one. gain is the raw sum of the children's gains.
    GbtTree::Split find(int f, const GbtFeatureBins& fb, const GbtHistBin* hb, const LeafSums& sums) const
    {
        GbtTree::Split best;
        best.gain = -std::numeric_limits<double>::infinity();
        if (fb.trivial)
            return best;
        // What the children's gains must exceed: the unsplit leaf's own gain plus the minimum.
        // With a leaf gain of 12, no minimum and children worth 10 and 5, the split is kept and
        // its final gain is 3.
        const double shift = leafGain(sums.g, sums.h, cfg_.lambdaL1, cfg_.lambdaL2) + cfg_.minGainToSplit;
        if (fb.categorical)
            categorical(f, fb, hb, sums, shift, best);
        else
            numerical(f, fb, hb, sums, shift, best);
        // An invalid split keeps its gain of minus infinity.
        if (best.valid())
            best.gain -= shift;
        return best;
    }

private:
    bool enough(double h, int64_t n) const { return n >= cfg_.minDataInLeaf && h >= cfg_.minSumHessianInLeaf; }

    void consider(int f, double gl, double hl, int64_t nl, const LeafSums& sums, double shift, double l2,
                  GbtTree::Split& best, const auto& describe) const
    {
        // Only the left sums are passed in. The right side is whatever remains of the leaf,
        // including bins the caller never added, such as NaN or rare categories.
        const double gr = sums.g - gl, hr = sums.h - hl;
        const int64_t nr = sums.n - nl;
        const double gain = leafGain(gl, hl, cfg_.lambdaL1, l2) + leafGain(gr, hr, cfg_.lambdaL1, l2);
        // Written as negated comparisons so that a NaN gain is rejected too. Being strict, they
        // keep the earlier candidate on a tie.
        if (!(gain > shift) || !(gain > best.gain))
            return;
        best.feature = f;
        best.gain = gain;
        best.leftG = gl;
        best.leftH = hl;
        best.leftCount = nl;
        best.rightG = gr;
        best.rightH = hr;
        best.rightCount = nr;
        best.leftOutput = leafOutput(gl, hl, cfg_.lambdaL1, l2);
        best.rightOutput = leafOutput(gr, hr, cfg_.lambdaL1, l2);
        // Runs only for an accepted candidate, so losing ones cost no threshold or bitset work.
        describe(best);
    }

    // Thresholds between value bins, missing values first on the left (the
    // right side grows from the top), then on the right.
    void numerical(int f, const GbtFeatureBins& fb, const GbtHistBin* hb, const LeafSums& sums, double shift,
                   GbtTree::Split& best) const
    {
        const int nv = fb.numValueBins;
        double gr = 0, hr = 0;
        int64_t nr = 0;
        // An empty bin moves no row: its threshold repeats the one before.
        for (int t = nv - 1; t >= 1; --t) {
            if (hb[t].n == 0)
                continue;
            gr += hb[t].g;
            hr += hb[t].h;
            nr += hb[t].n;
            // The right side only gains rows and the left only loses them. Too few on the right
            // may still be cured by another bin, but too few on the left ends the scan.
            if (!enough(hr, nr))
                continue;
            const double hl = sums.h - hr;
            const int64_t nl = sums.n - nr;
            if (!enough(hl, nl))
                break;
            consider(f, sums.g - gr, hl, nl, sums, shift, cfg_.lambdaL2, best, [t](GbtTree::Split& s) {
                s.thresholdBin = t - 1;
                s.defaultLeft = true;
            });
        }
        // Without a NaN bin the upward scan would only repeat the same partitions.
        if (!fb.hasNan)
            return;
        double gl = 0, hl = 0;
        int64_t nl = 0;
        // Now the left side grows from bin 0 and the NaN rows fall to the right by subtraction. A
        // tie with the first scan keeps the split that sends NaN left.
        for (int t = 0; t + 1 < nv; ++t) {
            if (hb[t].n == 0)
                continue;
            gl += hb[t].g;
            hl += hb[t].h;
            nl += hb[t].n;
            if (!enough(hl, nl))
                continue;
            if (!enough(sums.h - hl, sums.n - nl))
                break;
            consider(f, gl, hl, nl, sums, shift, cfg_.lambdaL2, best, [t](GbtTree::Split& s) {
                s.thresholdBin = t;
                s.defaultLeft = false;
            });
        }
    }

    static void setBin(GbtTree::Split& s, int b) { s.leftBins[static_cast<size_t>(b >> 6)] |= uint64_t(1) << (b & 63); }

    // Few categories: one against the rest. More: categories sorted by
    // their smoothed mean gradient, the left side grown from either end.
    void categorical(int f, const GbtFeatureBins& fb, const GbtHistBin* hb, const LeafSums& sums, double shift,
                     GbtTree::Split& best) const
    {
        const int nc = fb.numValueBins;
        // numBins counts the bin for other values as well, so a limit of 4 allows three kept
        // categories here.
        if (fb.numBins <= cfg_.maxCatToOnehot) {
            for (int t = 0; t < nc; ++t) {
                if (!enough(hb[t].h, hb[t].n) || !enough(sums.h - hb[t].h, sums.n - hb[t].n))
                    continue;
                consider(f, hb[t].g, hb[t].h, hb[t].n, sums, shift, cfg_.lambdaL2, best, [t](GbtTree::Split& s) {
                    // An earlier accepted candidate may have left bits set, and setBin only adds
                    // bits.
                    s.leftBins = {};
                    setBin(s, t);
                });
            }
            return;
        }
        std::vector<int> sorted;
        // catSmooth doubles as a minimum row count. At 10, a category with 9 rows is left out of
        // the ordering and stays on the right.
        for (int t = 0; t < nc; ++t)
            if (static_cast<double>(hb[t].n) >= cfg_.catSmooth)
                sorted.push_back(t);
        const int used = static_cast<int>(sorted.size());
        // The smoothing term pulls categories with little hessian toward zero. With catSmooth =
        // 10, g = 5 gives 0.25 at h = 10 but 0.05 at h = 90.
        auto ctr = [&](int t) { return hb[t].g / (hb[t].h + cfg_.catSmooth); };
        // The stable sort keeps equal categories in bin order, so the result is the same on each
        // run.
        std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) { return ctr(a) < ctr(b); });
        // Half of the categories, rounded up, is enough per direction because the other pass
        // starts from the opposite end. Seven usable categories give at most 4 per pass, less if
        // maxCatThreshold is lower.
        const int maxNumCat = std::min(cfg_.maxCatThreshold, (used + 1) / 2);
        // The extra L2 applies to the children's gains and outputs but not to shift, so these
        // splits face a higher bar than one-against-rest splits.
        const double l2 = cfg_.lambdaL2 + cfg_.catL2;
        for (int dir = 0; dir < 2; ++dir) {
            double gl = 0, hl = 0;
            // inGroup counts the rows added since the last candidate. A new one is tried only
            // after minDataPerGroup more rows, which limits how many closely similar splits
            // compete.
            int64_t nl = 0, inGroup = 0;
            for (int i = 0; i < used && i < maxNumCat; ++i) {
                const int t = sorted[static_cast<size_t>(dir == 0 ? i : used - 1 - i)];
                gl += hb[t].g;
                hl += hb[t].h;
                nl += hb[t].n;
                inGroup += hb[t].n;
                if (!enough(hl, nl))
                    continue;
                const int64_t nr = sums.n - nl;
                // Adding categories only takes rows from the right side, so once it is too small
                // no later step can help.
                if (nr < cfg_.minDataInLeaf || nr < cfg_.minDataPerGroup || sums.h - hl < cfg_.minSumHessianInLeaf)
                    break;
                if (inGroup < cfg_.minDataPerGroup)
                    continue;
                inGroup = 0;
                consider(f, gl, hl, nl, sums, shift, l2, best, [&, i, dir](GbtTree::Split& s) {
                    s.leftBins = {};
                    for (int j = 0; j <= i; ++j)
                        setBin(s, sorted[static_cast<size_t>(dir == 0 ? j : used - 1 - j)]);
                });
            }
        }
    }

    const GbtConfig& cfg_;
};

// Whether a leaf may be split at all.
bool splittable(const GbtConfig& cfg, int64_t n, double h, int depth)
{
    if (cfg.maxDepth > 0 && depth >= cfg.maxDepth)
        return false;
    // Both children must meet the minimums, so the leaf needs twice as much: a minimum of 20 rows
    // needs 40. The n >= 2 test still holds when the minimum is set to 0.
    return n >= 2 && n >= 2 * static_cast<int64_t>(cfg.minDataInLeaf) && h >= 2 * cfg.minSumHessianInLeaf;
}

// The better of two splits: higher gain, then the lower feature.
bool better(const GbtTree::Split& a, const GbtTree::Split& b)
{
    // An invalid candidate never wins, not even against another invalid one.
    if (!a.valid())
        return false;
    if (!b.valid())
        return true;
    return a.gain > b.gain || (a.gain == b.gain && a.feature < b.feature);
}

} // namespace

// ---- The learner ---------------------------------------------------------

struct GbtTreeLearner::Leaf {
    // Must equal the totals of the leaf's histogram, since right sides are found by subtracting
    // from it.
    LeafSums sums;
    // Stays invalid when the leaf may not be split or no candidate passed, which keeps the growing
    // loop from picking it.
    GbtTree::Split best;
    int hist = -1; // histogram buffer, -1 when none is kept
};

// Keeps references to both arguments, so they must outlive the learner. Buffers are sized in
// train.
GbtTreeLearner::GbtTreeLearner(const GbtDatasetData& train, const GbtConfig& cfg) : data_(train), cfg_(cfg) {}

// Sets up the row list and root sums, searches the root, then repeatedly splits the best leaf,
// partitions its rows and searches both children. rows_, leafBegin_ and leafCount_ stay in place
// afterwards because addLeafValues reads them.
GbtTree GbtTreeLearner::train(const float* g, const float* h, const std::vector<uint32_t>& bag, bool allRows,
                              const std::vector<char>& used, const GbtWork& work)
{
    const GbtBinning& binning = *data_.binning;
    const size_t n = allRows ? data_.numRows : bag.size();
    // partition reorders this list, so it is refilled for each tree. Each leaf owns one contiguous
    // range of it.
    rows_.resize(n);
    if (allRows)
        for (size_t i = 0; i < n; ++i)
            rows_[i] = static_cast<uint32_t>(i);
    else
        std::copy(bag.begin(), bag.end(), rows_.begin());
    left_.resize(n);
    right_.resize(n);
    ordered_.resize(n);
    const size_t numLeaves = static_cast<size_t>(cfg_.numLeaves);
    if (hist_.size() < numLeaves)
        hist_.resize(numLeaves);
    leafBegin_.assign(numLeaves, 0);
    leafCount_.assign(numLeaves, 0);

    std::vector<int> features;
    for (int f = 0; f < data_.numFeatures; ++f)
        if (used[static_cast<size_t>(f)] && !binning.features[static_cast<size_t>(f)].trivial)
            features.push_back(f);
    const SplitFinder finder(cfg_);

    GbtTree tree;
    std::vector<Leaf> leaves(1);
    std::vector<int> freeHist;
    // One buffer per possible leaf is enough, since a leaf holds at most one at a time. Pushed in
    // descending order, buffer 0 is handed out first.
    for (int i = static_cast<int>(numLeaves) - 1; i >= 0; --i)
        freeHist.push_back(i);
    auto takeHist = [&]() {
        const int b = freeHist.back();
        freeHist.pop_back();
        // Memory is allocated on first use and kept for later trees. Old contents remain, so
        // perFeature clears the bins it fills.
        if (hist_[static_cast<size_t>(b)].size() < binning.totalBins)
            hist_[static_cast<size_t>(b)].resize(binning.totalBins);
        return b;
    };

    // Root sums, block by block.
    {
        // Rounds up: 40000 rows make 3 blocks, the last one partial. Adding the block sums in
        // index order gives the same floating-point result for any thread count.
        const size_t blocks = (n + kGbtRowBlock - 1) / kGbtRowBlock;
        std::vector<LeafSums> part(blocks);
        work.forEach(blocks, [&](size_t b) {
            LeafSums s;
            const size_t e = std::min(n, (b + 1) * kGbtRowBlock);
            for (size_t i = b * kGbtRowBlock; i < e; ++i) {
                s.g += g[rows_[i]];
                s.h += h[rows_[i]];
            }
            s.n = static_cast<int64_t>(e - b * kGbtRowBlock);
            part[b] = s;
        });
        for (const LeafSums& s : part) {
            leaves[0].sums.g += s.g;
            leaves[0].sums.h += s.h;
            leaves[0].sums.n += s.n;
        }
    }
    leafCount_[0] = n;
    // If nothing is split this is the tree's single output. Otherwise it becomes the root node's
    // internal value.
    tree.leafValue[0] = leafOutput(leaves[0].sums.g, leaves[0].sums.h, cfg_.lambdaL1, cfg_.lambdaL2);
    tree.leafWeight[0] = leaves[0].sums.h;
    tree.leafCount[0] = leaves[0].sums.n;

    // Builds the histogram of leaf `build` (and, by subtraction from
    // `parent`'s buffer, that of `other`), then the best splits of the
    // leaves that may split, feature by feature.
    std::vector<GbtTree::Split> found(features.size() * 2);
    // Expects the leaf `build` to have a buffer already and `other`, if given, to hold the
    // parent's. Each feature writes its own two slots of found, 2k for build and 2k + 1 for other,
    // so tasks never share a result.
    auto histogramsAndSplits = [&](int build, bool searchBuild, int other, bool searchOther) {
        Leaf& lb = leaves[static_cast<size_t>(build)];
        const size_t begin = leafBegin_[static_cast<size_t>(build)], count = leafCount_[static_cast<size_t>(build)];
        const uint32_t* idx = rows_.data() + begin;
        // A leaf with all rows still has them in row order, so the gradients can be read directly
        // and the gathering step is skipped.
        const bool identity = allRows && count == data_.numRows;
        if (!identity) {
            // Gradients in the leaf's row order, read once for all features.
            const size_t blocks = (count + kGbtRowBlock - 1) / kGbtRowBlock;
            auto gather = [&](size_t b) {
                const size_t e = std::min(count, (b + 1) * kGbtRowBlock);
                for (size_t i = b * kGbtRowBlock; i < e; ++i)
                    ordered_[i] = {g[idx[i]], h[idx[i]]};
            };
            if (count * features.size() < kSerialWork)
                for (size_t b = 0; b < blocks; ++b)
                    gather(b);
            else
                work.forEach(blocks, gather);
        }
        GbtHistBin* hb = hist_[static_cast<size_t>(lb.hist)].data();
        GbtHistBin* ho = other >= 0 ? hist_[static_cast<size_t>(leaves[static_cast<size_t>(other)].hist)].data() : nullptr;
        auto perFeature = [&](size_t k) {
            const int f = features[k];
            const GbtFeatureBins& fb = binning.features[static_cast<size_t>(f)];
            GbtHistBin* out = hb + binning.offset[static_cast<size_t>(f)];
            std::fill(out, out + fb.numBins, GbtHistBin());
            const uint8_t* col = data_.column(f);
            if (identity) {
                for (size_t i = 0; i < count; ++i) {
                    GbtHistBin& e = out[col[i]];
                    e.g += g[i];
                    e.h += h[i];
                    ++e.n;
                }
            } else {
                for (size_t i = 0; i < count; ++i) {
                    GbtHistBin& e = out[col[idx[i]]];
                    e.g += ordered_[i].first;
                    e.h += ordered_[i].second;
                    ++e.n;
                }
            }
            // The histogram is filled even when this leaf isn't searched, because the sibling's is
            // derived from it.
            found[2 * k] = searchBuild ? finder.find(f, fb, out, lb.sums) : GbtTree::Split();
            if (ho) {
                GbtHistBin* po = ho + binning.offset[static_cast<size_t>(f)];
                // Turns the parent's bins into the larger child's in place, so it must happen once
                // per split and before that child's search.
                for (int b = 0; b < fb.numBins; ++b) {
                    po[b].g -= out[b].g;
                    po[b].h -= out[b].h;
                    po[b].n -= out[b].n;
                }
                found[2 * k + 1] = searchOther ? finder.find(f, fb, po, leaves[static_cast<size_t>(other)].sums)
                                               : GbtTree::Split();
            }
        };
        if (count * features.size() < kSerialWork)
            for (size_t k = 0; k < features.size(); ++k)
                perFeature(k);
        else
            work.forEach(features.size(), perFeature);
        // The reduction runs on the calling thread in feature order after all searches are done,
        // so the winner doesn't depend on scheduling.
        lb.best = GbtTree::Split();
        for (size_t k = 0; k < features.size(); ++k)
            if (better(found[2 * k], lb.best))
                lb.best = found[2 * k];
        if (other >= 0) {
            Leaf& lo = leaves[static_cast<size_t>(other)];
            lo.best = GbtTree::Split();
            for (size_t k = 0; k < features.size(); ++k)
                if (better(found[2 * k + 1], lo.best))
                    lo.best = found[2 * k + 1];
        }
    };

    // If the root can't be split its best stays invalid, the loop below stops at once and a
    // single-leaf tree is returned.
    if (!features.empty() && splittable(cfg_, leaves[0].sums.n, leaves[0].sums.h, 0)) {
        leaves[0].hist = takeHist();
        histogramsAndSplits(0, true, -1, false);
    }

    while (tree.numLeaves < cfg_.numLeaves) {
        int pick = -1;
        for (int l = 0; l < tree.numLeaves; ++l) {
            const GbtTree::Split& s = leaves[static_cast<size_t>(l)].best;
            // The strict comparison keeps the lowest leaf number on equal gains.
            if (s.valid() && s.gain > 0 &&
                (pick < 0 || s.gain > leaves[static_cast<size_t>(pick)].best.gain))
                pick = l;
        }
        if (pick < 0)
            break;
        // A copy, because leaves is resized and this leaf's best is cleared while the split is
        // still needed.
        const GbtTree::Split s = leaves[static_cast<size_t>(pick)].best;
        const GbtFeatureBins& fb = binning.features[static_cast<size_t>(s.feature)];
        const int right = tree.split(pick, s, fb);
        // split has already raised numLeaves, so the node just made is numLeaves - 2: after the
        // first split there are 2 leaves and the node is 0.
        const int node = tree.numLeaves - 2;

        const size_t begin = leafBegin_[static_cast<size_t>(pick)], count = leafCount_[static_cast<size_t>(pick)];
        // Must follow tree.split, since goesLeft reads the new node's decision.
        const size_t totalLeft = partition(tree, node, fb, begin, count, work);
        leafCount_[static_cast<size_t>(pick)] = totalLeft;
        leafBegin_[static_cast<size_t>(right)] = begin + totalLeft;
        leafCount_[static_cast<size_t>(right)] = count - totalLeft;

        // Resizing may move the elements, so the references are taken after it.
        leaves.resize(static_cast<size_t>(tree.numLeaves));
        Leaf& lp = leaves[static_cast<size_t>(pick)];
        Leaf& lr = leaves[static_cast<size_t>(right)];
        lr.sums = {s.rightG, s.rightH, s.rightCount};
        lp.sums = {s.leftG, s.leftH, s.leftCount};
        const int depth = tree.leafDepth[static_cast<size_t>(pick)];
        const bool splitLeft = splittable(cfg_, lp.sums.n, lp.sums.h, depth);
        const bool splitRight = splittable(cfg_, lr.sums.n, lr.sums.h, depth);
        lp.best = GbtTree::Split();
        lr.best = GbtTree::Split();
        // Neither child needs a histogram, so the parent's buffer goes back to the pool and the
        // costly build is skipped.
        if (!splitLeft && !splitRight) {
            freeHist.push_back(lp.hist);
            lp.hist = -1;
            continue;
        }
        // The smaller child gets a fresh histogram; the larger one keeps the
        // parent's, minus the smaller's.
        const bool leftSmaller = lp.sums.n < lr.sums.n;
        // On equal counts the right child is the one rebuilt from its rows.
        const int small = leftSmaller ? pick : right, large = leftSmaller ? right : pick;
        const bool searchSmall = leftSmaller ? splitLeft : splitRight;
        const bool searchLarge = leftSmaller ? splitRight : splitLeft;
        // Saved first because the picked leaf may itself be the small child, whose hist is
        // overwritten on the next line.
        const int parentHist = lp.hist;
        leaves[static_cast<size_t>(small)].hist = takeHist();
        leaves[static_cast<size_t>(large)].hist = parentHist;
        histogramsAndSplits(small, searchSmall, large, searchLarge);
        for (int c : {small, large}) {
            Leaf& l = leaves[static_cast<size_t>(c)];
            // A child that can't be split needed its buffer only for the subtraction, so it is
            // released now.
            if (!(c == small ? searchSmall : searchLarge)) {
                freeHist.push_back(l.hist);
                l.hist = -1;
            }
        }
    }
    return tree;
}

size_t GbtTreeLearner::partition(const GbtTree& tree, int node, const GbtFeatureBins& fb, size_t begin,
                                 size_t count, const GbtWork& work)
{
    // Stable: each block's left and right rows keep their order, and the
    // blocks are placed in block order.
    const uint8_t* col = data_.column(tree.splitFeature[static_cast<size_t>(node)]);
    const size_t blocks = (count + kGbtRowBlock - 1) / kGbtRowBlock;
    std::vector<size_t> nLeft(blocks);
    // Each block writes to its own stretch of left_ and right_, starting at the block's offset, so
    // parallel blocks never overlap. These scratch indices count from the leaf's first row, not
    // from the start of rows_.
    auto split = [&](size_t b) {
        const size_t e = std::min(count, (b + 1) * kGbtRowBlock);
        size_t nl = 0, nr = 0;
        for (size_t i = b * kGbtRowBlock; i < e; ++i) {
            const uint32_t r = rows_[begin + i];
            if (tree.goesLeft(node, fb, col[r]))
                left_[b * kGbtRowBlock + nl++] = r;
            else
                right_[b * kGbtRowBlock + nr++] = r;
        }
        nLeft[b] = nl;
    };
    size_t totalLeft = 0;
    std::vector<size_t> leftAt(blocks), rightAt(blocks);
    auto place = [&](size_t b) {
        const size_t inBlock = std::min(count, (b + 1) * kGbtRowBlock) - b * kGbtRowBlock;
        std::copy_n(left_.begin() + static_cast<std::ptrdiff_t>(b * kGbtRowBlock), nLeft[b],
                    rows_.begin() + static_cast<std::ptrdiff_t>(begin + leftAt[b]));
        std::copy_n(right_.begin() + static_cast<std::ptrdiff_t>(b * kGbtRowBlock), inBlock - nLeft[b],
                    rows_.begin() + static_cast<std::ptrdiff_t>(begin + rightAt[b]));
    };
    const bool serial = count < kSerialWork;
    if (serial)
        for (size_t b = 0; b < blocks; ++b)
            split(b);
    else
        work.forEach(blocks, split);
    for (size_t b = 0; b < blocks; ++b)
        totalLeft += nLeft[b];
    // Running sums give each block its destination. Blocks of 16384 and 5000 rows with 10000 and
    // 4000 going left have left starts 0 and 10000, and right starts 14000 and 20384.
    for (size_t b = 0, l = 0, r = totalLeft; b < blocks; ++b) {
        leftAt[b] = l;
        rightAt[b] = r;
        l += nLeft[b];
        r += std::min(count, (b + 1) * kGbtRowBlock) - b * kGbtRowBlock - nLeft[b];
    }
    // place overwrites the part of rows_ that split reads, so it must not begin until every block
    // has been split.
    if (serial)
        for (size_t b = 0; b < blocks; ++b)
            place(b);
    else
        work.forEach(blocks, place);
    return totalLeft;
}

void GbtTreeLearner::addLeafValues(const GbtTree& tree, double* score, size_t stride, const GbtWork& work) const
{
    // Leaves own disjoint row ranges, so parallel tasks never touch the same score. Outputs are
    // read from the tree passed in, so a shrink done beforehand takes effect. Rows outside the
    // last bag get nothing here.
    work.forEach(static_cast<size_t>(tree.numLeaves), [&](size_t l) {
        const double v = tree.leafValue[l];
        const uint32_t* r = rows_.data() + leafBegin_[l];
        for (size_t i = 0; i < leafCount_[l]; ++i)
            score[static_cast<size_t>(r[i]) * stride] += v;
    });
}
