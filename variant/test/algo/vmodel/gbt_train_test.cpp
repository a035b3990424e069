/*
 * Trains small multiclass boosters on generated or hand-written CSV files and checks them from
 * outside, through their scores, saved text and error messages. A test writes a matrix file to a
 * scratch directory, loads it as a dataset, builds a booster on it and runs iterations by hand.
 * Validation data has to be loaded against the training dataset before the booster takes it. The
 * saved text is then read back in two ways: by a small parser here that exposes the tree fields,
 * and by the model predictor, whose probabilities must equal the trainer's. Datasets and boosters
 * of a test share one thread pool.
 */
#include "algo/vmodel/gbt_train.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_model.h"
#include "algo/vmodel/gbt_synthetic.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "test_util.h"

namespace {

using testing::HasSubstr;

// The dataset and booster parameters model training passes, for data of
// the synthetic layout.
const std::string kDataParams = "header=false label_column=0 verbosity=-1 two_round=true "
                                "subsample_for_bin=300000 categorical_feature=" +
                                gbtsim::Layout().categoricalList() + " ";
// Tests append to this string, as with "num_threads=8 seed=7", and rely on a later value
// overriding an earlier one. The iterations are driven by hand and number 120 at most, so neither
// num_trees nor early_stopping_round comes into play.
const std::string kBoosterParams = kDataParams +
                                   "objective=multiclass num_class=4 boosting=gbdt "
                                   "metric=multi_logloss,multi_error num_trees=10000 early_stopping_round=1000 "
                                   "learning_rate=0.05 num_leaves=21 feature_fraction=0.6 bagging_freq=5 "
                                   "bagging_fraction=0.8 min_data_in_leaf=20 max_depth=-1 min_child_weight=10 "
                                   "min_split_gain=0 reg_alpha=0.5 reg_lambda=0.07 seed=2019 verbosity=-1 ";

// ---- An independent reader of the model text --------------------------

// The header and tree fields of a model text, for checking what was saved.
class TextModel {
public:
    // Reads line by line with one piece of state, the tree being filled. It is null until the
    // first "Tree=" line, so keys before that go to the header alone.
    explicit TextModel(const std::string& text)
    {
        std::istringstream in(text);
        std::string line;
        Tree* tree = nullptr;
        while (std::getline(in, line)) {
            // Whatever follows the trees may also hold '=' and would otherwise be filed under the
            // last tree.
            if (line == "end of trees")
                break;
            // Splits at the first '=' only, so a value may hold more of them. Lines without one,
            // such as the leading "tree" and blank lines, are skipped.
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            // Keys inside trees land here too, each tree overwriting the one before. Only keys
            // that do not recur in the trees can be relied on as header values.
            header[key] = value;
            if (key == "num_class")
                numClass = std::stoi(value);
            if (key == "Tree") {
                trees.emplace_back();
                // Taken afresh for each tree, because emplace_back may move the vector's elements
                // and leave the old pointer dangling.
                tree = &trees.back();
            } else if (tree) {
                tree->fields[key] = numbers(value);
            }
        }
    }

    // Splits at whitespace and converts with strtod, which also takes "nan" and "inf". A word that
    // is no number gives 0 and not an error, so textual fields must be read from the header.
    static std::vector<double> numbers(const std::string& text)
    {
        std::vector<double> out;
        std::istringstream in(text);
        std::string w;
        while (in >> w)
            out.push_back(std::strtod(w.c_str(), nullptr));
        return out;
    }

    struct Tree {
        std::map<std::string, std::vector<double>> fields;
        // Throws std::out_of_range for a field the tree does not have, so a missing field fails
        // the test and is not taken for an empty list.
        const std::vector<double>& f(const char* key) const { return fields.at(key); }
    };

    int numClass = 0;
    std::map<std::string, std::string> header;
    std::vector<Tree> trees;
};

// The feature rows of a matrix file, empty fields as NaN.
std::vector<std::vector<double>> readFeatures(const std::string& path)
{
    std::vector<std::vector<double>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<double> row;
        // The label is field 0, so reading starts after the first comma. "0,1," gives {1, NaN}:
        // the last comma is followed by an empty field, which still counts.
        size_t b = line.find(',') + 1;
        for (;;) {
            size_t e = line.find(',', b);
            std::string field = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
            row.push_back(field.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(field.c_str(), nullptr));
            if (e == std::string::npos)
                break;
            b = e + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

// The probabilities the model predictor gives for the rows of a matrix
// file, read from the saved text.
std::vector<double> predicted(const std::string& text, const std::string& path)
{
    // Goes only through the public loader and the raw file, sharing no state with the booster that
    // wrote the text.
    std::string error;
    std::unique_ptr<GbtModel> model = GbtModel::load(text, error);
    EXPECT_TRUE(model) << error;
    // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used where a value
    // is returned. The empty result makes the caller's comparison fail as well.
    if (!model)
        return {};
    const std::vector<std::vector<double>> rows = readFeatures(path);
    // The predictor takes one row-major block, so the rows are laid end to end. The output holds
    // classCount values per row in the same order.
    std::vector<double> flat;
    for (const auto& r : rows)
        flat.insert(flat.end(), r.begin(), r.end());
    std::vector<double> out(rows.size() * static_cast<size_t>(model->classCount()));
    EXPECT_TRUE(model->predict(flat.data(), rows.size(), rows.empty() ? 0 : rows[0].size(), out.data(), error))
        << error;
    return out;
}

// ---- Fixture -------------------------------------------------------------

class GbtTrainTest : public testing::Test {
protected:
    // Eight threads match the largest num_threads the tests ask for; a booster told to use one
    // thread is still handed this pool.
    void SetUp() override
    {
        for (int i = 0; i < 8; ++i)
            pool.addThread();
    }
    // Runs once the test body has returned, when the datasets and boosters local to it, which were
    // given the pool, are already destroyed.
    void TearDown() override { pool.shutdown(); }

    // The unnamed stream is destroyed at the end of its statement, so the file is flushed and
    // closed before the path is returned. A name used again replaces the earlier content.
    std::string file(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Rows depend on the count and seed alone. WeightsScaleGradientsAndMetrics needs this: it
    // generates the validation rows a second time to learn their labels.
    std::string synthetic(const std::string& name, size_t rows, uint64_t seed)
    {
        std::string text;
        gbtsim::appendRows(text, rows, seed, gbtsim::Layout());
        return file(name, text);
    }
    // For validation data, ref is the training dataset whose columns the file has to match.
    // Passing params replaces the default string as a whole.
    std::unique_ptr<GbtDataset> load(const std::string& path, const GbtDataset* ref = nullptr,
                                     const std::string& params = kDataParams)
    {
        return GbtDataset::fromFile(path, params, ref, &pool);
    }

    // Trains iterations on the synthetic train/valid pair.
    std::string trainedText(const std::string& params, int iterations)
    {
        // The booster is declared after the datasets it refers to, and so is destroyed before
        // them.
        auto train = load(trainPath());
        auto valid = load(validPath(), train.get());
        GbtBooster b(*train, params, &pool);
        b.addValidData(*valid);
        for (int i = 0; i < iterations; ++i)
            b.updateOneIter();
        return b.saveModelToString();
    }
    // Written on first use and kept for the rest of the test. gtest makes a new fixture for each
    // test, so a test that never asks does not pay for the file.
    const std::string& trainPath()
    {
        if (trainPath_.empty())
            trainPath_ = synthetic("train.csv", 4000, 11);
        return trainPath_;
    }
    // A different seed from the training file's, so that validation scores are measured on other
    // rows.
    const std::string& validPath()
    {
        if (validPath_.empty())
            validPath_ = synthetic("valid.csv", 2000, 99);
        return validPath_;
    }

    thread_coop pool;
    std::string dir = testutil::scratchDir("gbt_train");
    std::string trainPath_, validPath_;
};

// Callers search for "\nTree=" with the newline, which counts only lines that begin with the key.
// The search resumes one character on, so overlapping matches would count too.
int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---- Training --------------------------------------------------------------

TEST_F(GbtTrainTest, LearnsSyntheticClassesAndSavesWhatItPredicts)
{
    auto train = load(trainPath());
    auto valid = load(validPath(), train.get());
    // Unit weights send training through the weighted path, as setWeights is called before the
    // booster is built.
    std::vector<float> w(train->numRows(), 1.0f);
    train->setWeights(w.data(), w.size());
    GbtBooster b(*train, kBoosterParams + "num_threads=8", &pool);
    b.addValidData(*valid);
    ASSERT_EQ(b.evalCount(), 2);
    EXPECT_EQ(b.evalNames(), (std::vector<std::string>{"multi_logloss", "multi_error"}));

    std::vector<double> first;
    for (int i = 0; i < 120; ++i) {
        // A true result would mean that no tree could be split any more, which must not happen on
        // this data.
        ASSERT_FALSE(b.updateOneIter());
        if (i == 0)
            first = b.getEval(1);
    }
    // Index 0 is the training data and 1 the first validation set. Within the result the values
    // follow evalNames, so [0] is the log loss and [1] the error rate.
    const std::vector<double> last = b.getEval(1);
    // The classes are about equally likely: guessing errs three times in four.
    EXPECT_LT(last[1], 0.33);
    EXPECT_LT(last[0], first[0] - 0.3);
    EXPECT_LT(b.getEval(0)[1], last[1] + 0.05);

    // The saved text, loaded by the model predictor and run on the raw
    // values, gives the trainer's own probabilities for every validation row.
    const std::string text = b.saveModelToString();
    TextModel model(text);
    // One tree per class and iteration: 120 * 4 = 480.
    ASSERT_EQ(model.trees.size(), 480u);
    const std::vector<double> p = b.getPredict(1);
    const std::vector<double> q = predicted(text, validPath());
    ASSERT_EQ(p.size(), 2000u * 4);
    ASSERT_EQ(q.size(), p.size());
    // Compared exactly, not within a tolerance. This holds only if the text carries every double
    // at full precision and the predictor takes each row down the same branches as the trainer.
    for (size_t i = 0; i < p.size(); ++i)
        ASSERT_EQ(q[i], p[i]) << "row " << i / 4 << " class " << i % 4;
    // Categorical splits are written as bitsets.
    EXPECT_THAT(text, HasSubstr("cat_boundaries="));
    EXPECT_THAT(text, HasSubstr("cat_threshold="));
}

// Compares whole texts, so a single differing digit in a leaf value fails the test. This works
// because the thread count itself is left out of the saved parameters.
TEST_F(GbtTrainTest, SameSeedSameTextAtAnyThreadCount)
{
    const std::string one = trainedText(kBoosterParams + "num_threads=1", 15);
    const std::string eight = trainedText(kBoosterParams + "num_threads=8", 15);
    EXPECT_EQ(one, eight);
    // 15 iterations of 4 classes.
    EXPECT_EQ(countOf(one, "\nTree="), 60);
    // The seed does draw the bags and the feature samples.
    const std::string other = trainedText(kBoosterParams + "num_threads=8 seed=7", 15);
    EXPECT_NE(one, other);
}

TEST_F(GbtTrainTest, RollbackRemovesOneIterationsTrees)
{
    auto train = load(trainPath());
    auto valid = load(validPath(), train.get());
    GbtBooster b(*train, kBoosterParams + "num_threads=8", &pool);
    b.addValidData(*valid);
    for (int i = 0; i < 6; ++i)
        b.updateOneIter();
    const std::string at6 = b.saveModelToString();
    // Kept for exact comparison after the rollback. Adding a tree's value to a score and
    // subtracting it again need not give back the same double, so a rollback that merely subtracts
    // could fail here.
    const std::vector<double> eval6 = b.getEval(1);
    const std::vector<double> predict6 = b.getPredict(0);
    b.updateOneIter();
    ASSERT_EQ(b.currentIteration(), 7);
    // 7 * 4 trees now, against 6 * 4 = 24 in the text saved before.
    EXPECT_EQ(countOf(b.saveModelToString(), "\nTree="), 28);
    b.rollbackOneIter();
    EXPECT_EQ(b.currentIteration(), 6);
    EXPECT_EQ(b.saveModelToString(), at6);
    EXPECT_EQ(countOf(at6, "\nTree="), 24);
    // Scores are those of the six iterations exactly.
    EXPECT_EQ(b.getEval(1), eval6);
    EXPECT_EQ(b.getPredict(0), predict6);
    // Saving fewer iterations than held.
    EXPECT_EQ(countOf(b.saveModelToString(2), "\nTree="), 8);
    // Takes the booster back to no trees at all. One more rollback has to throw and must leave the
    // booster usable, as the iteration after it shows.
    for (int i = 0; i < 6; ++i)
        b.rollbackOneIter();
    EXPECT_EQ(b.currentIteration(), 0);
    EXPECT_THROW(b.rollbackOneIter(), RuntimeError);
    // Training goes on from nothing.
    EXPECT_FALSE(b.updateOneIter());
    EXPECT_EQ(b.currentIteration(), 1);
}

TEST_F(GbtTrainTest, ModelTextLayout)
{
    const std::string text = trainedText(kBoosterParams + "num_threads=8", 3);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The 71
    // features count from 0, hence a largest index of 70.
    EXPECT_EQ(text.rfind("tree\nversion=v3\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\n"
                         "max_feature_idx=70\nobjective=multiclass num_class:4\nfeature_names=Column_0 Column_1 ",
                         0),
              0u);
    TextModel model(text);
    // Numerical features give their range, categorical ones their categories.
    std::istringstream infos(model.header.at("feature_infos"));
    std::vector<std::string> info;
    for (std::string w; infos >> w;)
        info.push_back(w);
    ASSERT_EQ(info.size(), 71u);
    EXPECT_EQ(info[0].front(), '[');
    // Categories are joined by ':', so three of them show two separators.
    EXPECT_EQ(std::count(info[3].begin(), info[3].end(), ':'), 2); // three categories
    // Each size in tree_sizes is that of its "Tree=" block.
    std::istringstream sizes(model.header.at("tree_sizes"));
    // Adding 2 steps over both newlines to the 'T' of the first tree.
    size_t at = text.find("\n\nTree=0\n") + 2;
    int trees = 0;
    // Walks the text by the listed sizes alone. Each step has to land on the next "Tree=" and the
    // last one on "end of trees", so an error of one byte in any size is caught.
    for (size_t size; sizes >> size; ++trees) {
        ASSERT_EQ(text.compare(at, 5, "Tree="), 0) << trees;
        at += size;
    }
    // 3 iterations * 4 classes.
    EXPECT_EQ(trees, 12);
    EXPECT_EQ(text.compare(at, 13, "end of trees\n"), 0);
    // The first iteration carries the class priors, at shrinkage 1.
    EXPECT_EQ(model.trees[0].f("shrinkage")[0], 1.0);
    // Trees 0 to 3 belong to the first iteration, so tree 4 is the first to be scaled by the
    // learning rate.
    EXPECT_EQ(model.trees[4].f("shrinkage")[0], 0.05);
    // Parameters are written with 17 significant digits, which is why 0.05 appears as
    // 0.050000000000000003.
    for (const char* part : {"\nfeature_importances:\n", "\nparameters:\n[boosting: gbdt]\n",
                             "[learning_rate: 0.050000000000000003]\n", "[num_leaves: 21]\n",
                             "[categorical_feature: 3,4,20,40,60,70]\n", "end of parameters\n\npandas_categorical:null\n"})
        EXPECT_THAT(text, HasSubstr(part));
    EXPECT_THAT(text, testing::Not(HasSubstr("num_threads")));
}

// num_leaves, max_depth, min_data_in_leaf, bagging and feature_fraction as
// they show in the trees.
TEST_F(GbtTrainTest, TreesKeepTheirLimits)
{
    struct Case {
        const char* params;
        int maxLeaves;
        int minLeafCount;
        int rowsPerTree; // in-bag rows, 0: not checked
        bool oneFeaturePerTree;
    };
    // Depth 2 allows at most 2 * 2 = 4 leaves, although num_leaves permits 31. Half of the 4000
    // training rows makes 2000 in the bag. A fraction of 0.01 of 71 features is less than one, and
    // a tree is then expected to use a single feature. Limits a case does not set are the ones
    // expected by default.
    const Case cases[] = {
        {"num_leaves=21", 21, 20, 0, false},
        {"num_leaves=31 max_depth=2", 4, 20, 0, false},
        {"num_leaves=8 min_data_in_leaf=300", 8, 300, 0, false},
        {"bagging_freq=1 bagging_fraction=0.5", 31, 20, 2000, false},
        {"feature_fraction=0.01", 31, 20, 4000, true},
    };
    // min_child_weight=0 keeps the hessian limit from stopping splits, so that the limit under
    // test is the one that shows.
    const std::string base = "objective=multiclass num_class=4 learning_rate=0.1 min_child_weight=0 num_threads=8 "
                             "categorical_feature=" + gbtsim::Layout().categoricalList() + " ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        TextModel model(trainedText(base + c.params, 4));
        ASSERT_EQ(model.trees.size(), 16u);
        for (size_t t = 0; t < model.trees.size(); ++t) {
            const TextModel::Tree& tree = model.trees[t];
            const int leaves = static_cast<int>(tree.f("num_leaves")[0]);
            // A tree that never split would meet the limits below without testing them.
            EXPECT_GT(leaves, 1) << t;
            EXPECT_LE(leaves, c.maxLeaves) << t;
            double rows = 0;
            // Each in-bag row falls into exactly one leaf, so the leaf counts add up to the size
            // of the bag.
            for (double n : tree.f("leaf_count")) {
                EXPECT_GE(n, c.minLeafCount) << t;
                rows += n;
            }
            if (c.rowsPerTree) {
                EXPECT_EQ(rows, c.rowsPerTree) << t;
            }
            if (c.oneFeaturePerTree) {
                for (double f : tree.f("split_feature"))
                    EXPECT_EQ(f, tree.f("split_feature")[0]) << t;
            }
        }
    }
}

TEST_F(GbtTrainTest, MissingValuesTakeALearnedDirection)
{
    // Class 1 exactly when feature 0 is missing; feature 1 is noise.
    std::string text;
    // A fixed seed, so the same file is written on every run.
    gbtsim::Rng rng(5);
    for (int r = 0; r < 3000; ++r) {
        const bool missing = rng.uniform() < 0.3;
        // Rounding to tenths leaves few distinct values and a clear gap at the class border: 0.4
        // is class 0 and 0.5 is class 2. A missing value leaves its field empty, giving a row like
        // "1,,0.25".
        const double v = std::round(rng.normal() * 10) / 10;
        text += missing ? "1," : (v < 0.5 ? "0," : "2,");
        text += (missing ? std::string() : std::to_string(v)) + "," + std::to_string(rng.uniform()) + "\n";
    }
    const std::string path = file("missing.csv", text);
    auto train = load(path, nullptr, "categorical_feature=");
    // The same file serves as validation data, so getEval(1) and the predictor's result both speak
    // of the rows trained on. The classes separate completely, so an error of exactly 0 can be
    // asked for.
    auto valid = load(path, train.get(), "categorical_feature=");
    GbtBooster b(*train, "objective=multiclass num_class=3 metric=multi_error learning_rate=0.3 num_threads=8", &pool);
    b.addValidData(*valid);
    for (int i = 0; i < 10; ++i)
        b.updateOneIter();
    EXPECT_EQ(b.getEval(1)[0], 0.0);
    const std::string saved = b.saveModelToString();
    TextModel model(saved);
    // Looks at decision_type above its two lowest bits, so values 8 to 11 count: 10 >> 2 = 2. One
    // such node in any tree is enough.
    bool nanNode = false;
    for (const auto& tree : model.trees)
        for (double dt : tree.f("decision_type"))
            nanNode |= (static_cast<int>(dt) >> 2) == 2;
    EXPECT_TRUE(nanNode);
    EXPECT_EQ(predicted(saved, path), b.getPredict(1));
}

TEST_F(GbtTrainTest, WeightsScaleGradientsAndMetrics)
{
    // Numerical features only: categorical splits smooth by absolute amounts.
    const std::string params = "objective=multiclass num_class=4 min_child_weight=0 num_threads=8";
    // Two datasets from one file, because weights are set on the dataset and the two boosters must
    // differ in nothing else.
    auto plain = load(trainPath(), nullptr, "categorical_feature=");
    auto doubled = load(trainPath(), nullptr, "categorical_feature=");
    std::vector<float> two(doubled->numRows(), 2.0f);
    doubled->setWeights(two.data(), two.size());
    GbtBooster a(*plain, params, &pool), b(*doubled, params, &pool);
    for (int i = 0; i < 3; ++i) {
        a.updateOneIter();
        b.updateOneIter();
    }
    // Without regularisation a leaf's value is -G/H, the same at any scale;
    // the hessian sums double.
    TextModel ma(a.saveModelToString()), mb(b.saveModelToString());
    ASSERT_EQ(ma.trees.size(), mb.trees.size());
    for (size_t t = 0; t < ma.trees.size(); ++t) {
        const auto& va = ma.trees[t].f("leaf_value");
        const auto& vb = mb.trees[t].f("leaf_value");
        ASSERT_EQ(va.size(), vb.size());
        // With G = -6 and H = 12 a leaf gives 0.5, and doubled, 12 / 24, the same. Sums are
        // rounded differently on the way, hence the tolerance relative to the value.
        for (size_t l = 0; l < va.size(); ++l)
            EXPECT_NEAR(va[l], vb[l], 1e-6 * (1 + std::fabs(va[l])));
        EXPECT_NEAR(mb.trees[t].f("leaf_weight")[0], 2 * ma.trees[t].f("leaf_weight")[0], 1e-3);
    }

    // The metrics weigh each row by its weight.
    auto valid = load(validPath(), plain.get());
    std::vector<float> w(valid->numRows());
    // Weights run 0, 1, 2, 0 and so on. A row of weight 0 must change neither the sum nor the
    // divisor.
    for (size_t r = 0; r < w.size(); ++r)
        w[r] = static_cast<float>(r % 3);
    valid->setWeights(w.data(), w.size());
    // Added after three iterations, so the booster has to apply the trees it already holds to the
    // new rows before it can score them.
    a.addValidData(*valid);
    const std::vector<double> p = a.getPredict(1);
    std::vector<int> labels;
    std::string text;
    // Generates the rows of validPath() again, with the same count and seed, only to get their
    // labels. The text itself is not used.
    gbtsim::appendRows(text, 2000, 99, gbtsim::Layout(), &labels);
    double sw = 0, loss = 0, err = 0;
    for (size_t r = 0; r < w.size(); ++r) {
        const double pl = p[r * 4 + static_cast<size_t>(labels[r])];
        bool wrong = false;
        // A tie counts as an error: with probabilities 0.4, 0.4, 0.1, 0.1 and label 0, class 1
        // reaches the label's value and the row is wrong.
        for (int k = 0; k < 4; ++k)
            wrong |= k != labels[r] && p[r * 4 + static_cast<size_t>(k)] >= pl;
        sw += w[r];
        loss += w[r] * -std::log(pl);
        err += wrong ? w[r] : 0;
    }
    const std::vector<double> eval = a.getEval(1);
    ASSERT_EQ(eval.size(), 1u); // multi_logloss alone by default
    EXPECT_NEAR(eval[0], loss / sw, 1e-9);
    // Same data and training parameters as the plain booster, and as many iterations, so the error
    // worked out from that booster's predictions applies here. This one gets its validation data
    // before training, and both orders must agree.
    GbtBooster c(*plain, params + " metric=multi_error", &pool);
    c.addValidData(*valid);
    c.updateOneIter();
    c.updateOneIter();
    c.updateOneIter();
    EXPECT_EQ(c.evalNames(), std::vector<std::string>{"multi_error"});
    EXPECT_NEAR(c.getEval(1)[0], err / sw, 1e-12);
}

TEST_F(GbtTrainTest, FinishedWhenNothingSplits)
{
    // Constant features: the first iteration keeps the class priors and
    // reports finished; later ones add nothing.
    const std::string path = file("flat.csv", "0,1,5\n1,1,5\n1,1,5\n2,1,5\n");
    auto train = load(path, nullptr, "categorical_feature=");
    GbtBooster b(*train, "objective=multiclass num_class=3 min_data_in_leaf=1", &pool);
    EXPECT_TRUE(b.updateOneIter());
    EXPECT_EQ(b.currentIteration(), 1);
    // Asking again is allowed: the answer stays true and the iteration count stays at 1.
    EXPECT_TRUE(b.updateOneIter());
    EXPECT_EQ(b.currentIteration(), 1);
    const std::vector<double> p = b.getPredict(0);
    // Labels 0, 1, 1, 2 give class shares of 1/4, 2/4 and 1/4.
    EXPECT_NEAR(p[0], 0.25, 1e-12);
    EXPECT_NEAR(p[1], 0.5, 1e-12);
    EXPECT_NEAR(p[2], 0.25, 1e-12);
    const std::string text = b.saveModelToString();
    TextModel model(text);
    ASSERT_EQ(model.trees.size(), 3u);
    // A tree with a single leaf has no splits and only carries the prior. The predictor has to
    // read such a tree too.
    EXPECT_EQ(model.trees[1].f("num_leaves")[0], 1);
    EXPECT_EQ(predicted(text, path), p);
}

// ---- Refusals --------------------------------------------------------------

TEST_F(GbtTrainTest, DataErrors)
{
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // The first line sets the number of fields. Lines and fields are counted from 1 and the label
    // is field 1. In "2.5e" a number can be read from the front, but the whole field has to be
    // used up.
    const Case cases[] = {
        {"empty", "", "holds no data rows"},
        {"blank line", "0,1\n\n1,2\n", "line 2 is empty"},
        {"short row", "0,1,2\n1,2\n", "line 2 does not have 3 fields"},
        {"long row", "0,1,2\n1,2,3,4\n", "line 2 does not have 3 fields"},
        {"not a number", "0,1,2\n1,2,x\n", "line 2, field 3: 'x' is not a number"},
        {"trailing text", "0,1,2\n1,2.5e,3\n", "'2.5e' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("bad.csv", c.text);
        try {
            load(path, nullptr, "categorical_feature=");
            // Reached only if nothing was thrown. The try block stands in for EXPECT_THROW because
            // the message is checked too.
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    EXPECT_THROW(load(dir + "/absent.csv"), RuntimeError);
    // Validation data must match its reference.
    auto train = load(file("t.csv", "0,1,2\n1,2,3\n"), nullptr, "categorical_feature=");
    // The reference has two features and this file one.
    EXPECT_THROW(load(file("v.csv", "0,1\n"), train.get(), "categorical_feature="), RuntimeError);
    // Has the right number of columns but was loaded without the reference, and that alone is
    // enough for refusal.
    auto unrelated = load(file("u.csv", "0,1,2\n"), nullptr, "categorical_feature=");
    GbtBooster b(*train, "objective=multiclass num_class=2", &pool);
    EXPECT_THROW(b.addValidData(*unrelated), RuntimeError);
    // The refused data was not added, so there is no validation set to ask for.
    EXPECT_THROW(b.getEval(1), InvalidArgument);
    // A categorical index beyond the features.
    EXPECT_THROW(load(file("c.csv", "0,1,2\n"), nullptr, "categorical_feature=2"), InvalidArgument);
}

TEST_F(GbtTrainTest, LabelsOutsideTheClassesRefuseTheBooster)
{
    // Just above the classes, below them, between two of them, empty, and the two words that parse
    // as numbers but are not finite.
    for (const char* label : {"4", "-1", "1.5", "", "nan", "inf"}) {
        SCOPED_TRACE(label);
        const std::string path = file("labels.csv", std::string("0,1\n3,2\n") + label + ",3\n");
        // Outside the try block: loading accepts these labels, since only the booster knows the
        // number of classes.
        auto train = load(path, nullptr, "categorical_feature=");
        try {
            GbtBooster b(*train, "objective=multiclass num_class=4", &pool);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr("on line 3 of " + path + " is not a class 0..3"));
        }
        // The same label in validation data refuses that data.
        auto good = load(file("good.csv", "0,1\n3,2\n"), nullptr, "categorical_feature=");
        // Loading against a reference does not check labels either; the refusal comes when the
        // data is added.
        auto valid = load(path, good.get(), "categorical_feature=");
        GbtBooster b(*good, "objective=multiclass num_class=4", &pool);
        EXPECT_THROW(b.addValidData(*valid), RuntimeError);
    }
}

TEST_F(GbtTrainTest, WeightCountsMustMatchRows)
{
    auto train = load(file("w.csv", "0,1\n1,2\n2,3\n"), nullptr, "categorical_feature=");
    const std::vector<float> w{1, 2, 3, 4};
    // No weights, too few and too many. The array holds four, so the largest count stays within
    // it.
    for (size_t n : {0, 2, 4}) {
        try {
            train->setWeights(w.data(), n);
            ADD_FAILURE() << n;
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::to_string(n) + " given for the 3 rows of"));
        }
    }
    const std::vector<float> nan{1, std::numeric_limits<float>::quiet_NaN(), 1};
    EXPECT_THROW(train->setWeights(nan.data(), 3), RuntimeError);
    // After all the refusals the same dataset still takes a matching set.
    train->setWeights(w.data(), 3);
}

TEST_F(GbtTrainTest, ParameterErrors)
{
    auto train = load(file("p.csv", "0,1\n1,2\n"), nullptr, "categorical_feature=");
    struct Case {
        const char* params;
        const char* message;
    };
    // A case has one fault each, so the message can be tied to it. The last has labels 0 and 1
    // with num_class=1, and InvalidArgument is expected, so the class count must be checked before
    // the labels. Dataset parameters such as two_round and header are checked by the booster as
    // well.
    const Case cases[] = {
        {"objective=multiclass num_class=2 num_leafs=3", "Unknown parameter num_leafs"},
        {"objective=multiclass num_class=2 learning_rate=fast", "Invalid value 'fast' of parameter learning_rate"},
        {"objective=multiclass num_class=2 learning_rate=0", "out of range"},
        {"objective=multiclass num_class=2 num_leaves=1", "not in 2..131072"},
        {"objective=multiclass num_class=2 num_leaves=2.5", "not an integer"},
        {"objective=multiclass num_class=2 feature_fraction=1.5", "out of range"},
        {"objective=multiclass num_class=2 bagging_fraction=", "not a number"},
        {"objective=multiclass num_class=2 metric=auc", "metrics are multi_logloss and multi_error"},
        {"objective=binary num_class=2", "only multiclass"},
        {"objective=multiclass num_class=2 boosting=dart", "only gbdt"},
        {"objective=multiclass num_class=2 two_round=maybe", "not true or false"},
        {"objective=multiclass num_class=2 header=true", "no header line"},
        {"objective=multiclass num_class=2 categorical_feature=1,x", "not an integer"},
        {"objective=multiclass num_class=2 seed", "is not name=value"},
        {"objective=multiclass num_class=1", "num_class must be at least 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        try {
            GbtBooster b(*train, c.params, &pool);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    // Every name model training passes is taken.
    GbtBooster b(*train, kBoosterParams + "num_threads=3 categorical_feature=", &pool);
}

} // namespace
