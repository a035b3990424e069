// The booster: softmax gradients, bagging and feature sampling from the
// seed, num_class trees per iteration (grown side by side), scores of the
// training and validation rows kept as the sums of the trees' leaf values in
// tree order (exactly what a predictor of the saved text adds up), the two
// multiclass metrics, rollback, and the text model.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_train.h"
#include "algo/vmodel/gbt_train_impl.h"
#include "base/Exception.h"

namespace {

// Floor under a probability before its logarithm, so a row adds at most about 34.5 times its
// weight to the log loss. It is also the margin by which a class's share must differ from 0 and 1
// for the class to be trained.
constexpr double kEpsilon = 1e-15;

// Softmax of k raw scores into p.
void softmax(const double* s, double* p, int k)
{
    // Subtracting the largest score keeps each exponent at or below 0, so exp cannot overflow, and
    // the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
    double mx = s[0];
    for (int i = 1; i < k; ++i)
        mx = std::max(mx, s[i]);
    double sum = 0;
    for (int i = 0; i < k; ++i) {
        p[i] = std::exp(s[i] - mx);
        sum += p[i];
    }
    for (int i = 0; i < k; ++i)
        p[i] /= sum;
}

} // namespace

// What the booster keeps between calls. While a data set is not stale, its scores equal the sum of
// the leaf values of all trees in tree order; each method that changes trees either adds to the
// scores or marks them stale.
struct GbtBoosterState {
    // Members are initialised in the order they are declared, so cfg must stay ahead of work and
    // the two generators, which read it.
    GbtBoosterState(const GbtDatasetData& t, const std::string& params, thread_coop* pool)
        : train(t), cfg(parseGbtConfig(params)), work(pool, cfg.numThreads), bagRng(cfg.baggingSeed()),
          featureRng(cfg.featureSeed())
    {
    }

    // Held by reference, as the validation sets are by plain pointer: the data must outlive the
    // booster.
    const GbtDatasetData& train;
    GbtConfig cfg;
    GbtWork work;
    int numClass = 0;
    std::vector<int> trainLabel;
    std::vector<const GbtDatasetData*> valid;
    std::vector<std::vector<int>> validLabel;

    // Tree t belongs to class t % numClass and iteration t / numClass, so each iteration must
    // append one tree for every class, even a constant one.
    std::vector<GbtTree> trees; // numClass per iteration
    int iter = 0;
    // Scores row by row (row * numClass + class), index 0 for the training
    // data; stale ones are summed anew from the trees before use.
    std::vector<std::vector<double>> scores;
    std::vector<char> stale;

    // Per class, the log of its share of the training weight. It never goes into the scores
    // directly but through the leaf values of the first iteration's trees, so the saved trees
    // carry it.
    std::vector<double> bias;
    std::vector<char> classNeedsTrain;
    // Class k fills [k * n, (k + 1) * n), so its learner gets one contiguous run; the scores are
    // laid out the other way, by row.
    std::vector<float> grad, hess; // class-major
    // One per class, because the classes grow at the same time and addLeafValues later relies on
    // the learner that grew the tree.
    std::vector<std::unique_ptr<GbtTreeLearner>> learners;
    GbtRandom bagRng, featureRng;
    // Row numbers in rising order, each row in exactly one of the two lists. They stay in force
    // between redraws and apply only while allRows is false.
    std::vector<uint32_t> bag, outOfBag;
    bool allRows = true;

    const GbtDatasetData& data(int index) const
    {
        return index == 0 ? train : *valid[static_cast<size_t>(index - 1)];
    }
    const std::vector<int>& labels(int index) const
    {
        return index == 0 ? trainLabel : validLabel[static_cast<size_t>(index - 1)];
    }

    // Needs numClass to be set already. Throws at the first bad label, so a returned vector can
    // index per-class arrays without further checks.
    std::vector<int> checkLabels(const GbtDatasetData& d) const
    {
        std::vector<int> out(d.numRows);
        for (size_t r = 0; r < d.numRows; ++r) {
            const double v = d.label[r];
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused too. The floor test then refuses fractions such as 1.5.
            if (!(v >= 0 && v < numClass) || v != std::floor(v)) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "%g", v);
                throw RuntimeError("Label " + std::string(buf) + " on line " + std::to_string(r + 1) + " of " +
                                   d.path + " is not a class 0.." + std::to_string(numClass - 1));
            }
            out[r] = static_cast<int>(v);
        }
        return out;
    }

    // Index 0 is the training data, so the number of validation sets is itself a valid index. data
    // and labels do not check, so callers taking an index from outside come here first.
    void checkIndex(int index) const
    {
        if (index < 0 || index > static_cast<int>(valid.size()))
            throw InvalidArgument("No data set " + std::to_string(index) + ": the booster has " +
                                  std::to_string(valid.size()) + " validation sets");
    }

    // Adds the leaf values of tree (class k) to the scores of rows [b, e)
    // of data index.
    void addTree(int index, const GbtTree& tree, int k, size_t b, size_t e)
    {
        const GbtDatasetData& d = data(index);
        double* s = scores[static_cast<size_t>(index)].data();
        for (size_t r = b; r < e; ++r)
            s[r * static_cast<size_t>(numClass) + static_cast<size_t>(k)] += tree.leafValue[static_cast<size_t>(tree.leafOf(d, r))];
    }

    // Sums from zero instead of subtracting dropped trees, because floating-point subtraction
    // would leave rounding residue in the scores.
    void refresh(int index)
    {
        if (!stale[static_cast<size_t>(index)])
            return;
        const GbtDatasetData& d = data(index);
        std::vector<double>& s = scores[static_cast<size_t>(index)];
        s.assign(d.numRows * static_cast<size_t>(numClass), 0.0);
        const size_t blocks = (d.numRows + kGbtRowBlock - 1) / kGbtRowBlock;
        // Each block of rows is one task writing only its own rows. Within it the trees are added
        // in order, so the result does not depend on the number of threads.
        work.forEach(blocks, [&](size_t b) {
            const size_t e = std::min(d.numRows, (b + 1) * kGbtRowBlock);
            for (size_t t = 0; t < trees.size(); ++t)
                addTree(index, trees[t], static_cast<int>(t % static_cast<size_t>(numClass)), b * kGbtRowBlock, e);
        });
        stale[static_cast<size_t>(index)] = 0;
    }

    // Sets the starting bias from the weighted class shares: with unit weights and 3 of 4 rows in
    // a class, its bias is log 0.75, about -0.288.
    void initialScores()
    {
        const size_t n = train.numRows;
        double total = 0;
        std::vector<double> perClass(static_cast<size_t>(numClass), 0.0);
        for (size_t r = 0; r < n; ++r) {
            const double w = train.weights.empty() ? 1.0 : train.weights[r];
            perClass[static_cast<size_t>(trainLabel[r])] += w;
            total += w;
        }
        bias.assign(static_cast<size_t>(numClass), 0.0);
        classNeedsTrain.assign(static_cast<size_t>(numClass), 1);
        // Without any positive total weight there are no shares to take: the biases stay 0 and
        // every class is trained.
        if (!(total > 0))
            return;
        for (int k = 0; k < numClass; ++k) {
            const double p = perClass[static_cast<size_t>(k)] / total;
            bias[static_cast<size_t>(k)] = std::log(std::max(kEpsilon, p));
            // A class holding none or all of the weight has nothing to learn and gets constant
            // trees. With none, its bias is log 1e-15, about -34.5, instead of minus infinity.
            classNeedsTrain[static_cast<size_t>(k)] = p > kEpsilon && p < 1.0 - kEpsilon;
        }
    }

    // In the first iteration the scores are still zero, so the bias is added here on the fly;
    // later it is already in the scores through the first trees.
    void gradients(bool first)
    {
        const size_t n = train.numRows, nc = static_cast<size_t>(numClass);
        grad.resize(n * nc);
        hess.resize(n * nc);
        // Scales the second derivative by K / (K - 1), 1.5 for three classes. The constructor's
        // demand for at least two classes keeps the divisor above zero.
        const double factor = static_cast<double>(numClass) / (numClass - 1);
        const double* s = scores[0].data();
        const size_t blocks = (n + kGbtRowBlock - 1) / kGbtRowBlock;
        work.forEach(blocks, [&](size_t b) {
            std::vector<double> raw(nc), p(nc);
            const size_t e = std::min(n, (b + 1) * kGbtRowBlock);
            for (size_t r = b * kGbtRowBlock; r < e; ++r) {
                for (size_t k = 0; k < nc; ++k)
                    raw[k] = s[r * nc + k] + (first ? bias[k] : 0.0);
                softmax(raw.data(), p.data(), numClass);
                const double w = train.weights.empty() ? 1.0 : train.weights[r];
                for (size_t k = 0; k < nc; ++k) {
                    const double pk = p[k];
                    // With probabilities 0.7, 0.2, 0.1 and label 0, the gradients are -0.3, 0.2,
                    // 0.1, and class 0 gets the hessian 1.5 * 0.7 * 0.3 = 0.315, all times the
                    // row's weight.
                    const double gk = static_cast<int>(k) == trainLabel[r] ? pk - 1.0 : pk;
                    grad[k * n + r] = static_cast<float>(gk * w);
                    hess[k * n + r] = static_cast<float>(factor * pk * (1.0 - pk) * w);
                }
            }
        });
    }

    void bagging()
    {
        const size_t n = train.numRows;
        if (cfg.baggingFreq <= 0 || cfg.baggingFraction >= 1.0) {
            allRows = true;
            return;
        }
        // Between redraws the previous bag stays in use. Iteration 0 always draws, since 0 is a
        // multiple of any frequency, so a bag exists before it is needed.
        if (iter % cfg.baggingFreq != 0)
            return;
        // Rounds down but keeps at least one row: a fraction of 0.8 of 101 rows gives 80.
        const uint64_t k = std::max<uint64_t>(1, static_cast<uint64_t>(cfg.baggingFraction * static_cast<double>(n)));
        bag = gbtSampleSorted(n, k, bagRng);
        outOfBag.clear();
        // One merge pass, which depends on the bag being sorted: for 5 rows and the bag 1, 3 it
        // leaves 0, 2, 4.
        for (size_t r = 0, i = 0; r < n; ++r) {
            if (i < bag.size() && bag[i] == r)
                ++i;
            else
                outOfBag.push_back(static_cast<uint32_t>(r));
        }
        allRows = false;
    }

    // The fraction is taken of the features that are not trivial, so trivial ones neither use up
    // the sample nor reach a learner. Taking all of them draws nothing from featureRng.
    std::vector<char> sampleFeatures()
    {
        const GbtBinning& binning = *train.binning;
        std::vector<char> used(static_cast<size_t>(train.numFeatures), 0);
        std::vector<int> usable;
        for (int f = 0; f < train.numFeatures; ++f)
            if (!binning.features[static_cast<size_t>(f)].trivial)
                usable.push_back(f);
        if (cfg.featureFraction >= 1.0 || usable.empty()) {
            for (int f : usable)
                used[static_cast<size_t>(f)] = 1;
            return used;
        }
        // Rounds to the nearest count, at least one: 0.8 of 7 usable features is 5.6, so 6 are
        // taken.
        const size_t want = std::max<size_t>(
            1, static_cast<size_t>(static_cast<double>(usable.size()) * cfg.featureFraction + 0.5));
        // A partial shuffle: step i swaps a random one of the features not yet chosen into place
        // i, so no feature is drawn twice.
        for (size_t i = 0; i < want && i < usable.size(); ++i) {
            const size_t j = i + static_cast<size_t>(featureRng.below(usable.size() - i));
            std::swap(usable[i], usable[j]);
            used[static_cast<size_t>(usable[i])] = 1;
        }
        return used;
    }

    // Returns true when no class found a split, telling the caller that training has nothing more
    // to gain. In the first iteration the constant trees are still kept, so the model holds the
    // biases.
    bool updateOneIter()
    {
        // All sets must be current before growing: gradients reads the training scores, and the
        // new trees are added on top of every set. A newly added validation set has no score array
        // at all until this call.
        for (size_t i = 0; i < scores.size(); ++i)
            refresh(static_cast<int>(i));
        // Also true after every iteration has been rolled back; the biases are then worked out
        // again.
        const bool first = trees.empty();
        if (first)
            initialScores();
        gradients(first);
        bagging();
        std::vector<std::vector<char>> used(static_cast<size_t>(numClass));
        // Drawn here, one class after another, because the classes share featureRng; drawing
        // inside the parallel growth would make the samples depend on thread timing.
        for (int k = 0; k < numClass; ++k)
            if (classNeedsTrain[static_cast<size_t>(k)])
                used[static_cast<size_t>(k)] = sampleFeatures();

        const size_t n = train.numRows;
        std::vector<GbtTree> grown(static_cast<size_t>(numClass));
        work.forEach(static_cast<size_t>(numClass), [&](size_t k) {
            if (classNeedsTrain[k])
                grown[k] = learners[k]->train(grad.data() + k * n, hess.data() + k * n, bag, allRows, used[k], work);
        });
        bool anySplit = false;
        for (const GbtTree& t : grown)
            anySplit |= t.numLeaves > 1;
        // Leaves before trees, iter or scores are touched, so a fruitless iteration adds nothing
        // to the model.
        if (!anySplit && !first)
            return true;
        for (int k = 0; k < numClass; ++k) {
            GbtTree& t = grown[static_cast<size_t>(k)];
            if (t.numLeaves > 1) {
                // Shrinking comes before the bias so that the learning rate scales only what was
                // learned: leaf 0.5, rate 0.1 and bias -1.2 give -1.15, while the other order
                // would give -0.07.
                t.shrink(cfg.learningRate);
                if (first && std::fabs(bias[static_cast<size_t>(k)]) > kEpsilon)
                    t.addBias(bias[static_cast<size_t>(k)]);
            } else {
                // Keeps the count of numClass trees per iteration. Only the first iteration's
                // constant carries the bias; later ones add 0.
                t.makeConstant(first ? bias[static_cast<size_t>(k)] : 0.0);
            }
        }

        // Scores: the bag's rows by the leaves they were grown into, the
        // others (and validation rows) by walking the trees.
        const size_t nc = static_cast<size_t>(numClass);
        // Class k writes only every nc-th score from offset k, so the tasks never share an
        // element. The leaf values must be final by now, since the scores have to match the saved
        // trees.
        work.forEach(nc, [&](size_t k) {
            const GbtTree& t = grown[k];
            double* s = scores[0].data() + k;
            if (t.numLeaves > 1) {
                learners[k]->addLeafValues(t, s, nc, work);
                if (!allRows) {
                    const size_t blocks = (outOfBag.size() + kGbtRowBlock - 1) / kGbtRowBlock;
                    work.forEach(blocks, [&](size_t b) {
                        const size_t e = std::min(outOfBag.size(), (b + 1) * kGbtRowBlock);
                        for (size_t i = b * kGbtRowBlock; i < e; ++i) {
                            const size_t r = outOfBag[i];
                            s[r * nc] += t.leafValue[static_cast<size_t>(t.leafOf(train, r))];
                        }
                    });
                }
            } else {
                for (size_t r = 0; r < n; ++r)
                    s[r * nc] += t.leafValue[0];
            }
        });
        for (size_t v = 1; v < scores.size(); ++v) {
            const size_t rows = data(static_cast<int>(v)).numRows;
            const size_t blocks = (rows + kGbtRowBlock - 1) / kGbtRowBlock;
            work.forEach(blocks, [&](size_t b) {
                const size_t e = std::min(rows, (b + 1) * kGbtRowBlock);
                for (int k = 0; k < numClass; ++k)
                    addTree(static_cast<int>(v), grown[static_cast<size_t>(k)], k, b * kGbtRowBlock, e);
            });
        }
        // Moved only after all scoring, which still reads grown. The scores already include these
        // trees, so nothing is marked stale.
        for (GbtTree& t : grown)
            trees.push_back(std::move(t));
        ++iter;
        return !anySplit;
    }

    std::vector<double> eval(int index)
    {
        checkIndex(index);
        refresh(index);
        const GbtDatasetData& d = data(index);
        const std::vector<int>& label = labels(index);
        const size_t nc = static_cast<size_t>(numClass);
        const double* s = scores[static_cast<size_t>(index)].data();
        const size_t blocks = (d.numRows + kGbtRowBlock - 1) / kGbtRowBlock;
        // Per block: weight, log loss, error.
        std::vector<std::array<double, 3>> part(blocks);
        // Each block sums into its own slot and the slots are added in block order afterwards, so
        // the metrics come out the same however the threads ran.
        work.forEach(blocks, [&](size_t b) {
            std::vector<double> p(nc);
            std::array<double, 3> acc{0, 0, 0};
            const size_t e = std::min(d.numRows, (b + 1) * kGbtRowBlock);
            for (size_t r = b * kGbtRowBlock; r < e; ++r) {
                softmax(s + r * nc, p.data(), numClass);
                const double w = d.weights.empty() ? 1.0 : d.weights[r];
                const double pl = p[static_cast<size_t>(label[r])];
                acc[0] += w;
                acc[1] += w * -std::log(std::max(pl, kEpsilon));
                // Wrong unless the label's probability beats every other.
                bool wrong = false;
                // A tie counts as an error: with probabilities 0.4, 0.4, 0.2 and label 0, the row
                // is wrong.
                for (size_t k = 0; k < nc; ++k)
                    wrong |= k != static_cast<size_t>(label[r]) && p[k] >= pl;
                acc[2] += wrong ? w : 0.0;
            }
            part[b] = acc;
        });
        std::array<double, 3> sum{0, 0, 0};
        for (const auto& a : part)
            for (int i = 0; i < 3; ++i)
                sum[static_cast<size_t>(i)] += a[static_cast<size_t>(i)];
        std::vector<double> out;
        // Weighted means, in the order of cfg.metrics, which evalNames follows too.
        for (GbtMetric m : cfg.metrics)
            out.push_back((m == GbtMetric::MultiLogloss ? sum[1] : sum[2]) / sum[0]);
        return out;
    }
};

GbtBooster::GbtBooster(const GbtDataset& train, const std::string& params, thread_coop* pool)
    : s_(std::make_unique<GbtBoosterState>(*train.d_, params, pool))
{
    GbtBoosterState& s = *s_;
    if (s.cfg.numClass < 2)
        throw InvalidArgument("num_class must be at least 2 for the multiclass objective");
    // Must be set before checkLabels and the score array, which both use it.
    s.numClass = s.cfg.numClass;
    s.trainLabel = s.checkLabels(s.train);
    s.scores.assign(1, std::vector<double>(s.train.numRows * static_cast<size_t>(s.numClass), 0.0));
    // Not stale, because zeros are the right sum of no trees.
    s.stale.assign(1, 0);
    for (int k = 0; k < s.numClass; ++k)
        s.learners.push_back(std::make_unique<GbtTreeLearner>(s.train, s.cfg));
}

// Defined here because the unique_ptr can destroy GbtBoosterState only where that type is
// complete.
GbtBooster::~GbtBooster() = default;

void GbtBooster::addValidData(const GbtDataset& valid)
{
    GbtBoosterState& s = *s_;
    // The trees are applied to validation rows through leafOf, so both sets must share one
    // binning.
    if (valid.d_->binning != s.train.binning)
        throw RuntimeError(valid.d_->path + " was not read with the training data " + s.train.path +
                           " as its reference");
    // Checked before anything is appended: a throw must not leave the four lists out of step, as
    // set i has its data and labels at i - 1 but its scores and flag at i.
    std::vector<int> labels = s.checkLabels(*valid.d_);
    s.valid.push_back(valid.d_.get());
    s.validLabel.push_back(std::move(labels));
    s.scores.emplace_back();
    // Marks the set for summing from all existing trees, so it may be added after training has
    // begun.
    s.stale.push_back(1);
}

int GbtBooster::evalCount() const
{
    return static_cast<int>(s_->cfg.metrics.size());
}

std::vector<std::string> GbtBooster::evalNames() const
{
    std::vector<std::string> out;
    for (GbtMetric m : s_->cfg.metrics)
        out.push_back(m == GbtMetric::MultiLogloss ? "multi_logloss" : "multi_error");
    return out;
}

bool GbtBooster::updateOneIter()
{
    return s_->updateOneIter();
}

std::vector<double> GbtBooster::getEval(int dataIndex)
{
    return s_->eval(dataIndex);
}

void GbtBooster::rollbackOneIter()
{
    GbtBoosterState& s = *s_;
    if (s.trees.empty())
        throw RuntimeError("No iteration to roll back");
    // Drops one tree per class. Stepping iter back as well keeps it equal to the iteration count,
    // on which the bagging schedule depends.
    s.trees.resize(s.trees.size() - static_cast<size_t>(s.numClass));
    --s.iter;
    // Summed anew when next needed, so scores stay the trees' exact sums.
    std::fill(s.stale.begin(), s.stale.end(), 1);
}

int GbtBooster::currentIteration() const
{
    return static_cast<int>(s_->trees.size() / static_cast<size_t>(s_->numClass));
}

// Probabilities row by row, numClass per row. Not const, because stale scores are summed anew
// first.
std::vector<double> GbtBooster::getPredict(int dataIndex)
{
    GbtBoosterState& s = *s_;
    s.checkIndex(dataIndex);
    s.refresh(dataIndex);
    const std::vector<double>& sc = s.scores[static_cast<size_t>(dataIndex)];
    const size_t nc = static_cast<size_t>(s.numClass);
    std::vector<double> out(sc.size());
    for (size_t r = 0; r * nc < sc.size(); ++r)
        softmax(sc.data() + r * nc, out.data() + r * nc, s.numClass);
    return out;
}

std::string GbtBooster::saveModelToString(int numIteration) const
{
    const GbtBoosterState& s = *s_;
    const GbtDatasetData& d = s.train;
    const GbtBinning& binning = *d.binning;
    const int held = currentIteration();
    // Zero or a negative number saves every iteration, and a number above those held is cut down
    // to them.
    const int iterations = numIteration > 0 ? std::min(numIteration, held) : held;
    const size_t numTrees = static_cast<size_t>(iterations) * static_cast<size_t>(s.numClass);

    std::vector<std::string> blocks;
    std::vector<int64_t> splits(static_cast<size_t>(d.numFeatures), 0);
    for (size_t t = 0; t < numTrees; ++t) {
        // The tree texts are built before the header because tree_sizes lists their exact byte
        // lengths, including the Tree= line and the closing newline. They must then be written
        // unchanged.
        blocks.push_back("Tree=" + std::to_string(t) + "\n" + s.trees[t].toText() + "\n");
        for (int f : s.trees[t].splitFeature)
            ++splits[static_cast<size_t>(f)];
    }

    const std::string k = std::to_string(s.numClass);
    std::string out = "tree\nversion=v3\nnum_class=" + k + "\nnum_tree_per_iteration=" + k +
                      "\nlabel_index=0\nmax_feature_idx=" + std::to_string(d.numFeatures - 1) +
                      "\nobjective=multiclass num_class:" + k + "\nfeature_names=";
    for (int f = 0; f < d.numFeatures; ++f)
        out += (f ? " Column_" : "Column_") + std::to_string(f);
    out += "\nfeature_infos=";
    for (int f = 0; f < d.numFeatures; ++f)
        out += (f ? " " : "") + binning.features[static_cast<size_t>(f)].info();
    out += "\ntree_sizes=";
    for (size_t t = 0; t < blocks.size(); ++t)
        out += (t ? " " : "") + std::to_string(blocks[t].size());
    out += "\n\n";
    for (const std::string& b : blocks)
        out += b;
    out += "end of trees\n\nfeature_importances:\n";
    std::vector<int> order;
    for (int f = 0; f < d.numFeatures; ++f)
        if (splits[static_cast<size_t>(f)] > 0)
            order.push_back(f);
    // Most used first; the stable sort leaves ties in feature order, so split counts 2, 5, 2 list
    // features 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return splits[static_cast<size_t>(a)] > splits[static_cast<size_t>(b)]; });
    for (int f : order)
        out += "Column_" + std::to_string(f) + "=" + std::to_string(splits[static_cast<size_t>(f)]) + "\n";
    out += "\nparameters:\n" + gbtConfigText(s.cfg) + "end of parameters\n\npandas_categorical:null\n";
    return out;
}
