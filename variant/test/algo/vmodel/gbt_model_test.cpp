/*
 * Writes small trees out as LightGBM model text, loads them with GbtModel::load and compares the
 * probabilities from predict with values worked out apart from the model. The fixed tests take one
 * split rule, header form or refusal at a time, and get their expected numbers by hand. The random
 * test grows trees as arrays, which serve twice: printed as text for the loader, and walked
 * directly by referenceLeaf. Text and arrays must therefore carry exactly the same values, because
 * that test compares results without a tolerance.
 */
#include "algo/vmodel/gbt_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/cpu_features.h"

namespace {

using testing::HasSubstr;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One tree block as LightGBM writes it, the fields this layer ignores
// included.
struct Tree {
    // Lists are space-separated and pasted into the text unchecked, so a test can write a
    // malformed one. The empty defaults suit a single leaf, which has no splits.
    std::string splitFeature, threshold, decisionType, leftChild, rightChild, leafValue;
    int leaves = 1;
    int cats = 0;
    std::string catBoundaries, catThreshold;
    std::string linear = "0";
    std::string extra; // more lines, each ending in "\n"

    std::string text(int index) const
    {
        // The index has to be the tree's position in the model: a second tree written as Tree=2 is
        // refused.
        std::string s = "Tree=" + std::to_string(index) + "\nnum_leaves=" + std::to_string(leaves) +
                        "\nnum_cat=" + std::to_string(cats) + "\nsplit_feature=" + splitFeature +
                        "\nsplit_gain=" + (leaves > 1 ? "12.5" : "") + "\nthreshold=" + threshold +
                        "\ndecision_type=" + decisionType + "\nleft_child=" + leftChild +
                        "\nright_child=" + rightChild + "\nleaf_value=" + leafValue +
                        "\nleaf_weight=\nleaf_count=\ninternal_value=\ninternal_weight=\ninternal_count=\n";
        // A count of 0 or below writes no category lines, which lets a test give num_cat=-1 alone.
        if (cats > 0)
            s += "cat_boundaries=" + catBoundaries + "\ncat_threshold=" + catThreshold + "\n";
        return s + extra + "is_linear=" + linear + "\nshrinkage=0.1\n\n\n";
    }
};

// A tree without splits: it gives the same value for every row, which makes it a handy constant
// score for a class.
Tree leaf(const std::string& value)
{
    Tree t;
    t.leafValue = value;
    return t;
}

// One split on feature f: leaf values l (left) and r (right).
Tree stump(int f, const std::string& threshold, int decision, const std::string& l, const std::string& r)
{
    Tree t;
    t.leaves = 2;
    t.splitFeature = std::to_string(f);
    t.threshold = threshold;
    t.decisionType = std::to_string(decision);
    // A negative child is a leaf, stored as the complement of its index: -1 is leaf 0 and -2 is
    // leaf 1. Zero and above would be the index of another split.
    t.leftChild = "-1";
    t.rightChild = "-2";
    t.leafValue = l + " " + r;
    return t;
}

// The header holds the highest feature index, not the count, so 3 features are written as
// max_feature_idx=2. An empty objective stands for multiclass with the matching class count.
std::string header(int classes, int features, const std::string& objective = "")
{
    std::string s = "tree\nversion=v4\nnum_class=" + std::to_string(classes) +
                    "\nnum_tree_per_iteration=" + std::to_string(classes) +
                    "\nlabel_index=0\nmax_feature_idx=" + std::to_string(features - 1) + "\nobjective=" +
                    (objective.empty() ? "multiclass num_class:" + std::to_string(classes) : objective) +
                    "\nfeature_names=";
    for (int f = 0; f < features; f++)
        s += (f ? " f" : "f") + std::to_string(f);
    return s + "\nfeature_infos=none\ntree_sizes=1\n\n";
}

// Trees are listed iteration by iteration, one per class in class order, so tree i adds to class i
// % classes. A count that is no multiple of classes makes a model that load refuses.
std::string modelText(int classes, int features, const std::vector<Tree>& trees, const std::string& objective = "")
{
    std::string s = header(classes, features, objective);
    for (size_t i = 0; i < trees.size(); i++)
        s += trees[i].text(static_cast<int>(i));
    return s + "end of trees\n\nfeature_importances:\nf0=1\n\nparameters:\n[boosting: gbdt]\n"
               "[objective: multiclass]\nend of parameters\n\npandas_categorical:null\n";
}

// A failed load is only recorded here, since ASSERT macros need a void function. The null pointer
// goes back to the caller, who must check it before use.
std::unique_ptr<GbtModel> load(const std::string& text)
{
    std::string error;
    std::unique_ptr<GbtModel> m = GbtModel::load(text, error);
    EXPECT_TRUE(m) << error;
    return m;
}

std::vector<double> predict(const GbtModel& m, const std::vector<double>& row)
{
    // No probability is -1, so an entry that predict left unwritten would show up in the
    // comparison.
    std::vector<double> out(m.classCount(), -1);
    std::string error;
    EXPECT_TRUE(m.predict(row.data(), 1, row.size(), out.data(), error)) << error;
    return out;
}

// Softmax of two raw scores, by hand.
std::vector<double> two(double a, double b)
{
    // Dividing both terms by the class's own exponential leaves just the difference of the scores:
    // two(0.75, 0)[0] is 1 / (1 + exp(-0.75)), about 0.679.
    return {1 / (1 + std::exp(b - a)), 1 / (1 + std::exp(a - b))};
}

// The class-0 tree under test beside a class-1 tree that always gives 0, so
// the probability of class 0 is 1 / (1 + exp(-leaf)).
void expectLeaf(const Tree& tree, int features, const std::vector<double>& row, double leafValue)
{
    std::unique_ptr<GbtModel> m = load(modelText(2, features, {tree, leaf("0")}));
    // This returns from the helper only, so one failed load does not stop the caller's loop over
    // its other cases.
    ASSERT_TRUE(m);
    std::vector<double> p = predict(*m, row);
    std::vector<double> want = two(leafValue, 0);
    EXPECT_NEAR(p[0], want[0], 1e-12);
    EXPECT_NEAR(p[1], want[1], 1e-12);
}

TEST(GbtModelTest, NumericalSplitsFollowThresholdAndMissingType)
{
    // Decision types: 2 default left, 0 default right; missing type in
    // bits 2-3: 0 None, 4 Zero, 8 NaN.
    struct Case {
        const char* what;
        const char* threshold;
        // The parts add up: 6 is missing type Zero (4) with default left (2), and 10 is NaN (8)
        // with default left.
        int decision;
        double value;
        bool left;
    } cases[] = {
        {"below", "1.5", 0, 1.0, true},
        {"equal goes left", "1.5", 0, 1.5, true},
        {"above", "1.5", 2, 1.5000000000000002, false},
        {"None: NaN reads as 0, left of 1", "1", 0, kNaN, true},
        {"None: NaN reads as 0, right of -1 even default left", "-1", 2, kNaN, false},
        {"None: zero compared", "-1", 2, 0.0, false},
        {"Zero: zero goes default left", "-1", 6, 0.0, true},
        {"Zero: zero goes default right", "1", 4, 0.0, false},
        {"Zero: NaN reads as zero, default left", "-1", 6, kNaN, true},
        {"Zero: NaN reads as zero, default right", "1", 4, kNaN, false},
        {"Zero: tiny is zero", "1", 4, 1e-36, false},
        {"Zero: other values compared", "1", 4, 0.5, true},
        {"Zero: other values compared right", "-1", 6, 0.5, false},
        {"NaN: NaN default left", "-1", 10, kNaN, true},
        {"NaN: NaN default right", "1", 8, kNaN, false},
        {"NaN: zero compared, not default", "-1", 10, 0.0, false},
        {"NaN: zero compared left", "1", 8, 0.0, true},
        // The zero threshold: |v| <= 1e-35f reads as 0.
        {"tiny positive is zero at threshold 0", "0", 0, 1e-36, true},
        {"tiny negative is zero below a tiny negative threshold", "-1e-36", 2, -1e-36, false},
        {"small negative past the band", "-1e-36", 0, -1e-30, true},
        {"small positive past the band", "0", 0, 1e-30, false},
        {"the band's edge is zero", "0", 0, kGbtZeroThreshold, true},
        {"LightGBM's own zero threshold", "1.0000000180025095e-35", 0, 1e-35, true},
        {"just past the band's edge", "0", 0, std::nextafter(kGbtZeroThreshold, 1.0), false},
        {"negative zero threshold", "-0", 0, -1e-36, true},
        {"infinite value", "1e300", 0, std::numeric_limits<double>::infinity(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The split reads feature 1, placed between two 9s. They lie above every threshold in the
        // table but 1e300, so a model reading a neighbouring column would go right and fail the
        // cases that expect left.
        expectLeaf(stump(1, c.threshold, c.decision, "0.75", "-1.25"), 3, {9, c.value, 9}, c.left ? 0.75 : -1.25);
    }
}

TEST(GbtModelTest, CategoricalSplitsTestTheBitset)
{
    struct Case {
        const char* what;
        // Offsets into the list of bitset words, one more than there are sets. "0 1" is one set of
        // one word, "0 2" one set of two words.
        const char* boundaries;
        // Words of 32 bits in decimal. Category c is bit c % 32 of word c / 32, so with "0 1"
        // category 32 is bit 0 of the second word and is in the set.
        const char* bits;
        double value;
        bool left;
    } cases[] = {
        {"in the set", "0 1", "10", 1, true}, // 10 = categories 1 and 3
        {"in the set, other bit", "0 1", "10", 3, true},
        {"out of the set", "0 1", "10", 2, false},
        {"integer part taken", "0 1", "10", 3.7, true},
        {"past the bitset", "0 1", "10", 33, false},
        {"huge value", "0 1", "4294967295", 1e10, false},
        {"negative goes right", "0 1", "4294967295", -1, false},
        {"NaN goes right", "0 1", "4294967295", kNaN, false},
        {"minus a half is category 0", "0 1", "1", -0.5, true},
        {"zero in the set", "0 1", "1", 0, true},
        {"second word", "0 2", "0 1", 32, true},
        {"second word, other bit", "0 2", "0 1", 33, false},
        {"first word of two", "0 2", "0 1", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Categorical bit set with default left and missing type NaN: both
        // ignored by a categorical split.
        Tree t = stump(0, "0", 1 | 2 | 8, "2", "-3");
        // The threshold "0" given to stump is the index of the category set here, not a value to
        // compare with. The count must be set too, or text() leaves the set out.
        t.cats = 1;
        t.catBoundaries = c.boundaries;
        t.catThreshold = c.bits;
        expectLeaf(t, 2, {c.value, 0}, c.left ? 2 : -3);
    }
}

TEST(GbtModelTest, TreesOfSeveralSplitsAndSets)
{
    // split 0 on f0 <= 0: left split 1 (categorical set 1 of f1), right
    // split 2 on f2 <= 5 (default right, missing NaN); leaves 0 to 3.
    Tree t;
    t.leaves = 4;
    t.cats = 2;
    t.splitFeature = "0 1 2";
    // The middle entry picks category set 1, while the 0 and the 5 are ordinary cut-offs.
    t.threshold = "0 1 5";
    t.decisionType = "0 1 8";
    // Row {-1, 2, 0} goes left at split 0 to split 1, finds category 2 in set 1 and takes child
    // -1, leaf 0, for 0.1. Row {1, 2, 5} goes right to split 2, where 5 <= 5 leads to child -3,
    // leaf 2, for 0.3.
    t.leftChild = "1 -1 -3";
    t.rightChild = "2 -2 -4";
    t.leafValue = "0.1 0.2 0.3 0.4";
    t.catBoundaries = "0 1 2";
    t.catThreshold = "1 4"; // set 0 {0}, set 1 {2}
    struct Case {
        std::vector<double> row;
        double leaf;
    } cases[] = {
        {{-1, 2, 0}, 0.1}, {{-1, 0, 0}, 0.2}, {{1, 2, 5}, 0.3}, {{1, 2, 6}, 0.4}, {{1, 2, kNaN}, 0.4},
    };
    for (const Case& c : cases)
        expectLeaf(t, 3, c.row, c.leaf);
}

TEST(GbtModelTest, SumsEveryIterationPerClassThenSoftmax)
{
    // Three classes, two iterations; class 1's trees are single leaves.
    std::vector<Tree> trees = {
        stump(0, "0.5", 0, "1", "-1"), leaf("0.25"), stump(1, "10", 0, "0.5", "2"),
        stump(0, "1.5", 0, "0.125", "-0.5"), leaf("-0.75"), leaf("3"),
    };
    std::unique_ptr<GbtModel> m = load(modelText(3, 2, trees));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->classCount(), 3);
    EXPECT_EQ(m->featureCount(), 2);
    EXPECT_EQ(m->iterationCount(), 2);
    // Row {1, 20}: class 0 = -1 + 0.125, class 1 = 0.25 - 0.75, class 2 = 2 + 3.
    const double s0 = -0.875, s1 = -0.5, s2 = 5;
    // Every score is taken relative to s2, the largest, whose own term becomes exp(0) = 1.
    const double sum = std::exp(s0 - s2) + std::exp(s1 - s2) + 1;
    std::vector<double> p = predict(*m, {1, 20});
    EXPECT_NEAR(p[0], std::exp(s0 - s2) / sum, 1e-12);
    EXPECT_NEAR(p[1], std::exp(s1 - s2) / sum, 1e-12);
    EXPECT_NEAR(p[2], 1 / sum, 1e-12);

    // Only single leaves: the same for every row.
    std::unique_ptr<GbtModel> leaves = load(modelText(2, 1, {leaf("0.5"), leaf("-0.5"), leaf("1"), leaf("0")}));
    ASSERT_TRUE(leaves);
    for (double v : {0.0, kNaN, -7.0}) {
        p = predict(*leaves, {v});
        // Class 0 owns trees 0 and 2, giving 0.5 + 1; class 1 owns trees 1 and 3, giving -0.5 + 0.
        std::vector<double> want = two(1.5, -0.5);
        EXPECT_NEAR(p[0], want[0], 1e-12);
        EXPECT_NEAR(p[1], want[1], 1e-12);
    }

    // A random forest averages its iterations.
    std::string text = modelText(2, 1, {leaf("0.5"), leaf("-0.5"), leaf("1"), leaf("0")});
    // This header line is a bare flag without "=", which the loader must accept although it
    // refuses other lines that are not key=value.
    text.insert(text.find("feature_names"), "average_output\n");
    std::unique_ptr<GbtModel> forest = load(text);
    ASSERT_TRUE(forest);
    p = predict(*forest, {0});
    // The sums 1.5 and -0.5 from above, divided by the two iterations.
    std::vector<double> want = two(0.75, -0.25);
    EXPECT_NEAR(p[0], want[0], 1e-12);
}

TEST(GbtModelTest, ReadsWindowsLineEndsAndOlderHeaders)
{
    // No version, no num_tree_per_iteration, no num_cat or is_linear, as
    // early writers left them out; lines ending in CR LF.
    std::string text = "tree\nnum_class=2\nmax_feature_idx=0\nobjective=multiclass num_class:2\n\n"
                       "Tree=0\nnum_leaves=2\nsplit_feature=0\nthreshold=1\ndecision_type=0\n"
                       "left_child=-1\nright_child=-2\nleaf_value=1 2\n\nTree=1\nnum_leaves=1\n"
                       "leaf_value=0\n\nend of trees\n";
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& t : {text, crlf}) {
        std::unique_ptr<GbtModel> m = load(t);
        ASSERT_TRUE(m);
        // 5 is above the threshold 1, so tree 0 gives its right leaf, 2, against the constant 0 of
        // tree 1.
        std::vector<double> p = predict(*m, {5});
        EXPECT_NEAR(p[0], two(2, 0)[0], 1e-12);
    }
}

TEST(GbtModelTest, RefusesWhatItCannotPredict)
{
    Tree good = stump(0, "1", 0, "1", "2");
    // Applies one change to a copy of the valid tree and puts it first in a model that is
    // otherwise valid, so the refusal can be traced to that change.
    auto with = [&](auto change) {
        Tree t = good;
        change(t);
        return modelText(2, 2, {t, leaf("0")});
    };
    std::string full = modelText(2, 2, {good, leaf("0")});
    // Edits the first match in the valid model's text. The check reports text that is not there,
    // before the replace call throws on the npos position.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = full;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        // A part of the expected error message; a refusal for some other reason fails the case.
        const char* why;
    } cases[] = {
        {"", "end of trees"},
        {"not a model at all\n", "end of trees"},
        {modelText(2, 2, {good, leaf("0")}, "binary sigmoid:1"), "objective binary"},
        {modelText(2, 2, {good, leaf("0")}, "multiclassova num_class:2 sigmoid:1"), "objective multiclassova"},
        {modelText(2, 2, {good, leaf("0")}, "multiclass num_class:3"), "num_class=2"},
        {replace("objective=multiclass num_class:2\n", ""), "no objective"},
        {replace("num_class=2\n", ""), "no num_class"},
        {replace("num_class=2\n", "num_class=0\n"), "num_class=0"},
        {replace("num_tree_per_iteration=2", "num_tree_per_iteration=1"), "num_tree_per_iteration=1"},
        {replace("max_feature_idx=1", "max_feature_idx=x"), "max_feature_idx=x"},
        {full.substr(0, full.find("end of trees")), "end of trees"},
        {replace("end of trees\n", ""), "line \"feature_importances:\" is not key=value"},
        {modelText(2, 2, {good}), "whole iterations"},
        {replace("Tree=1", "Tree=2"), "Tree=2"},
        {with([](Tree& t) { t.linear = "1"; }), "linear trees"},
        {with([](Tree& t) { t.leafValue = "1"; }), "leaf_value has 1 values where 2"},
        {with([](Tree& t) { t.threshold = "1 2"; }), "threshold has 2"},
        {with([](Tree& t) { t.threshold = "abc"; }), "not a number"},
        {with([](Tree& t) { t.leafValue = "1 2x"; }), "not a number"},
        {with([](Tree& t) { t.splitFeature = "2"; }), "feature 2"},
        {with([](Tree& t) { t.splitFeature = "-1"; }), "feature -1"},
        {with([](Tree& t) { t.decisionType = "12"; }), "decision_type 12"},
        {with([](Tree& t) { t.leftChild = "-3"; }), "child leaf 2"},
        {with([](Tree& t) { t.leftChild = "0"; }), "child split 0"},
        {with([](Tree& t) { t.leftChild = "-2"; }), "leaf 1 has two parents"},
        {with([](Tree& t) { t.leaves = 0; }), "num_leaves=0"},
        {with([](Tree& t) { t.cats = 1; t.decisionType = "1"; t.catBoundaries = "0 1"; t.catThreshold = "1"; t.threshold = "1"; }),
         "category set"},
        {with([](Tree& t) { t.cats = 1; t.decisionType = "1"; t.catBoundaries = "0 2"; t.catThreshold = "1"; t.threshold = "0"; }),
         "cat_boundaries"},
        {with([](Tree& t) { t.cats = 1; t.decisionType = "1"; t.catBoundaries = "0"; t.catThreshold = "1"; t.threshold = "0"; }),
         "cat_boundaries has 1"},
        {with([](Tree& t) { t.cats = -1; }), "num_cat=-1"},
        {with([](Tree& t) { t.extra = "num_leaves=2\n"; }), "twice"},
        {with([](Tree& t) { t.extra = "garbage\n"; }), "not key=value"},
    };
    for (const Case& c : cases) {
        // Model texts are long, so the trace shows just the start of each.
        SCOPED_TRACE(c.text.substr(0, 300));
        std::string error;
        EXPECT_FALSE(GbtModel::load(c.text, error));
        EXPECT_THAT(error, HasSubstr(c.why));
    }

    // A three-split tree whose splits do not all hang from the root.
    Tree loop;
    loop.leaves = 4;
    loop.splitFeature = "0 0 0";
    loop.threshold = "1 1 1";
    loop.decisionType = "0 0 0";
    // Splits 1 and 2 are each other's left child, and the root leads only to leaves 0 and 1. Every
    // leaf and both of these splits still have exactly one parent, so counting parents would not
    // reveal the cycle, and a walk that entered it could go round for ever. The error names split
    // 1, the left child of split 2.
    loop.leftChild = "-1 2 1";
    loop.rightChild = "-2 -3 -4";
    loop.leafValue = "1 2 3 4";
    std::string error;
    EXPECT_FALSE(GbtModel::load(modelText(2, 1, {loop, leaf("0")}), error));
    EXPECT_THAT(error, HasSubstr("child split 1"));
}

TEST(GbtModelTest, RowsOfTheWrongWidthAreRefused)
{
    std::unique_ptr<GbtModel> m = load(modelText(2, 3, {stump(2, "1", 0, "1", "2"), leaf("0")}));
    ASSERT_TRUE(m);
    // The 7s show that a refused call leaves the output untouched.
    std::vector<double> row(4, 0), out(2, 7);
    std::string error;
    EXPECT_FALSE(m->predict(row.data(), 1, 4, out.data(), error));
    EXPECT_THAT(error, HasSubstr("4 features where the model takes 3"));
    EXPECT_EQ(out[0], 7);
    // No rows at the right width is a success, not an error.
    EXPECT_TRUE(m->predict(row.data(), 0, 3, out.data(), error));
}

// ---------------------------------------------------------------- random models

// A tree grown as LightGBM grows one: split any leaf, the new split taking
// the next index, the old leaf staying left and a new leaf going right.
struct RawTree {
    // One entry per split in each of these. left and right hold a split index or the complement of
    // a leaf index, the same coding as in the text.
    std::vector<int> feature, decision, left, right;
    std::vector<double> threshold, leafValue;
    // The leading 0 lets set k span the words from entry k up to entry k + 1, and makes the number
    // of sets the size less one.
    std::vector<int> catBoundaries{0};
    std::vector<uint32_t> catBits;
};

std::string joined(const auto& values)
{
    std::string s;
    char buf[64];
    for (const auto& v : values) {
        // Seventeen significant digits bring a double back exactly when it is read again. With
        // fewer, the loaded model would differ from the arrays in the last bits and the exact
        // comparison would fail.
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(v)>>)
            snprintf(buf, sizeof buf, "%.17g", v);
        else
            snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

RawTree randomTree(std::mt19937_64& rng, int leaves, int features)
{
    RawTree t;
    t.leafValue.push_back(0);
    // Records which child slot points at each leaf, so that splitting the leaf can redirect that
    // slot. The first leaf is the root, and -1 says that no slot points at it.
    std::vector<std::pair<int, int>> parentOfLeaf = {{-1, 0}}; // (split, side)
    std::uniform_real_distribution<double> unit(0, 1);
    for (int s = 0; s < leaves - 1; s++) {
        const int leafIdx = static_cast<int>(rng() % t.leafValue.size());
        const auto [parent, side] = parentOfLeaf[leafIdx];
        // The slot that held the leaf now leads to the new split. If split 1 divides leaf 1, the
        // right child of split 0 changes from -2 to 1, and split 1 gets the children -2 and -3.
        if (parent >= 0)
            (side ? t.right : t.left)[parent] = s;
        const int newLeaf = static_cast<int>(t.leafValue.size());
        t.left.push_back(~leafIdx);
        t.right.push_back(~newLeaf);
        // The old leaf keeps its index but now hangs from the left of s, so both records must be
        // up to date before the next round can pick either leaf.
        parentOfLeaf[leafIdx] = {s, 0};
        parentOfLeaf.push_back({s, 1});
        t.leafValue.push_back(0);
        t.feature.push_back(static_cast<int>(rng() % features));
        // One split in eight is categorical on average, and another one in eight takes its
        // threshold from the awkward values below.
        const int kind = static_cast<int>(rng() % 8);
        if (kind == 0) {
            const int cat = static_cast<int>(t.catBoundaries.size()) - 1;
            const int words = 1 + static_cast<int>(rng() % 2);
            for (int w = 0; w < words; w++)
                t.catBits.push_back(static_cast<uint32_t>(rng()));
            t.catBoundaries.push_back(static_cast<int>(t.catBits.size()));
            // Every split has a threshold entry, and for a categorical one it is the index of the
            // set just added.
            t.threshold.push_back(cat);
            t.decision.push_back(1);
        } else {
            const double choices[] = {0.0, 1e-36, -1e-36, kGbtZeroThreshold, -kGbtZeroThreshold, 0.5, kNaN};
            // The ordinary thresholds are multiples of a quarter from -5 to 5. The test's rows use
            // quarters as well, so values equal to a threshold turn up often. A NaN threshold
            // makes every comparison false, which sends compared values right.
            t.threshold.push_back(kind == 1 ? choices[rng() % 7] : std::round(unit(rng) * 40 - 20) / 4);
            // Missing type 0 to 2 goes in bits 2 and 3 and default left in bit 1; bit 0 stays
            // clear to mark a numerical split. Type 2 with default left gives 10.
            t.decision.push_back(static_cast<int>((rng() % 3) << 2 | (rng() % 2) << 1));
        }
    }
    for (double& v : t.leafValue)
        v = unit(rng) - 0.5;
    return t;
}

Tree asText(const RawTree& r)
{
    Tree t;
    t.leaves = static_cast<int>(r.leafValue.size());
    // The boundaries list has one entry more than there are sets, so a tree without categorical
    // splits gives 0 and text() omits its category lines.
    t.cats = static_cast<int>(r.catBoundaries.size()) - 1;
    t.splitFeature = joined(r.feature);
    t.threshold = joined(r.threshold);
    t.decisionType = joined(r.decision);
    t.leftChild = joined(r.left);
    t.rightChild = joined(r.right);
    t.leafValue = joined(r.leafValue);
    t.catBoundaries = joined(r.catBoundaries);
    t.catThreshold = joined(r.catBits);
    return t;
}

// LightGBM's rules, node by node on the arrays as written.
double referenceLeaf(const RawTree& t, const std::vector<double>& row)
{
    // A single leaf has no split 0 to start from.
    if (t.left.empty())
        return t.leafValue[0];
    int node = 0;
    for (;;) {
        double v = row[t.feature[node]];
        // NaN fails this comparison and stays NaN, to be dealt with by the kind of split below.
        if (std::fabs(v) <= kGbtZeroThreshold)
            v = 0;
        const int d = t.decision[node];
        bool left;
        if (d & 1) {
            const int cat = static_cast<int>(t.threshold[node]);
            // These values are sorted out before the cast, because converting NaN or a number
            // outside the range of int is undefined. Anything above -1 passes, so -0.5 truncates
            // to category 0.
            if (std::isnan(v) || v <= -1 || v >= 2147483648.0) {
                left = false;
            } else {
                const int c = static_cast<int>(v);
                const int words = t.catBoundaries[cat + 1] - t.catBoundaries[cat];
                // The word count is tested first so that a category past the set reads no bits
                // beyond it: 33 in a one-word set gives 33 / 32 = 1, which is not below 1, and
                // goes right.
                left = c / 32 < words && ((t.catBits[t.catBoundaries[cat] + c / 32] >> (c % 32)) & 1);
            }
        } else {
            const int missing = (d >> 2) & 3;
            // Must come before the next test: under type 1 a NaN has to become 0 to be caught
            // there as missing, and under type 0 it is compared as 0.
            if (std::isnan(v) && missing != 2)
                v = 0;
            if ((missing == 1 && v == 0) || (missing == 2 && std::isnan(v)))
                left = (d & 2) != 0;
            else
                left = v <= t.threshold[node];
        }
        const int next = left ? t.left[node] : t.right[node];
        // The complement turns the child back into a leaf index, -3 into 2.
        if (next < 0)
            return t.leafValue[~next];
        node = next;
    }
}

// Hides AVX-512 from the models loaded in its scope, so that they walk.
struct WalkOnly {
    WalkOnly() { cpuHideFeatures(CPU_FEATURE_AVX512); }
    ~WalkOnly() { cpuHideFeatures(0); }
};

std::unique_ptr<GbtModel> loadWith(bool walk, const std::string& text)
{
    if (!walk)
        return load(text);
    // The guard ends with this function, before the caller predicts, so the way of predicting has
    // to be settled during load.
    WalkOnly hidden;
    return load(text);
}

TEST(GbtModelTest, RandomModelsMatchANodeByNodeWalk)
{
    struct Case {
        const char* what;
        int maxLeaves, classes, iterations;
        bool walk;
    };
    // Lanes take at most 512 trees of up to 32 leaves per block, 256 of up
    // to 64; a tree of more leaves leaves the model to the walk.
    const Case cases[] = {
        {"small trees", 24, 3, 20, false},
        {"small trees, walked", 24, 3, 20, true},
        {"several blocks of small trees", 32, 3, 400, false},
        {"several blocks of large trees", 64, 4, 150, false},
        {"several blocks of large trees, walked", 64, 4, 150, true},
        {"trees past 64 leaves", 90, 2, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same seed for each case gives the walked cases the same trees and rows as their
        // namesakes, and lets a failure be repeated.
        std::mt19937_64 rng(20220301);
        const int classes = c.classes, features = 7;
        std::vector<RawTree> raw;
        std::vector<Tree> trees;
        for (int i = 0; i < classes * c.iterations; i++) {
            // Trees of every size up to the largest, which one tree has.
            const int leaves = i == 5 ? c.maxLeaves : 1 + static_cast<int>(rng() % c.maxLeaves);
            raw.push_back(randomTree(rng, leaves, features));
            trees.push_back(asText(raw.back()));
        }
        std::unique_ptr<GbtModel> m = loadWith(c.walk, modelText(classes, features, trees));
        ASSERT_TRUE(m);

        // Rows of every kind of value, several blocks of rows.
        const double specials[] = {kNaN, 0.0, -0.0, 1e-36, -1e-36, kGbtZeroThreshold, -kGbtZeroThreshold,
                                   -0.5, 1e12, -1e12, std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()};
        const size_t nrow = 303; // the last block ends in groups of 4, 2 and 1
        // Row by row: feature f of row r is at r * features + f.
        std::vector<double> rows(nrow * features);
        for (double& v : rows)
            v = rng() % 3 == 0 ? specials[rng() % 12] : static_cast<double>(rng() % 80) / 4 - 10;
        // Rows of NaN alone and of no NaN.
        for (int f = 0; f < features; f++) {
            // These overwrite the random values of row 0 and row 1.
            rows[f] = kNaN;
            rows[features + f] = 2.5;
        }
        std::vector<double> out(nrow * classes);
        std::string error;
        ASSERT_TRUE(m->predict(rows.data(), nrow, features, out.data(), error)) << error;

        for (size_t r = 0; r < nrow; r++) {
            std::vector<double> row(rows.begin() + r * features, rows.begin() + (r + 1) * features);
            std::vector<double> score(classes, 0.0);
            // Added in tree order, starting from zero. Floating-point sums depend on the order,
            // and the comparison below allows no rounding difference.
            for (size_t t = 0; t < raw.size(); t++)
                score[t % classes] += referenceLeaf(raw[t], row);
            // Subtracting the largest score keeps each exponential at 1 or below, so none can
            // overflow. The expected value has to be formed in this same way to agree exactly.
            const double top = *std::max_element(score.begin(), score.end());
            double sum = 0;
            for (double s : score)
                sum += std::exp(s - top);
            for (int k = 0; k < classes; k++)
                ASSERT_EQ(out[r * classes + k], std::exp(score[k] - top) / sum) << "row " << r << " class " << k;
            // One row alone gives the same bits as in a block.
            std::vector<double> alone = predict(*m, row);
            for (int k = 0; k < classes; k++)
                ASSERT_EQ(alone[k], out[r * classes + k]);
        }

        // Many threads on one model at once.
        std::vector<std::vector<double>> results(4, std::vector<double>(nrow * classes));
        std::vector<std::thread> threads;
        for (auto& res : results)
            threads.emplace_back([&] {
                std::string e;
                // Repeating the call makes it likelier that the threads overlap.
                for (int rep = 0; rep < 3; rep++)
                    EXPECT_TRUE(m->predict(rows.data(), nrow, features, res.data(), e));
            });
        // All threads must have finished before their buffers are read, and before those buffers
        // and the model go out of scope.
        for (std::thread& t : threads)
            t.join();
        for (const auto& res : results)
            EXPECT_EQ(res, out);
    }
}

} // namespace
