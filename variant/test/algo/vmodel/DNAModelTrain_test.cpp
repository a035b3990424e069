// DNAModelTrain's parts that need no run: the hyper-parameter file, what
// training takes of it, early stopping and the booster trainer on matrix
// files.
#include "algo/vmodel/DNAModelTrain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/booster_training.h"
#include "algo/vmodel/gbt_model.h"
#include "algo/vmodel/gbt_synthetic.h"
#include "base/Exception.h"
#include "readdata/scratch.h"

namespace {

using testing::HasSubstr;
typedef DNAModelTrain::HyperParams HyperParams;

// Runs checkHyperParams; the lines it printed, and whether it threw.
std::string checkHyper(const HyperParams& params, bool* threw)
{
    // The capture starts before the call and ends after the catch, so lines printed ahead of a
    // throw are returned too.
    testing::internal::CaptureStderr();
    *threw = false;
    try {
        DNAModelTrain::checkHyperParams("DNAModelTrain", params);
    } catch (const InvalidArgument& e) {
        *threw = true;
        // Reached only on a throw, so each caller that passes a bad value also checks this fixed
        // message.
        EXPECT_STREQ(e.what(), "DNAModelTrain: Please double check the hyperparameters defined in json file");
    }
    return testing::internal::GetCapturedStderr();
}

// A top-level key lands in both maps and a section's own value wins for that section only:
// num_leaves 31 with INDEL 63 gives snp 31 and indel 63. A null section adds nothing. Values are
// kept as JSON text, so the string "100" keeps its quotes and [1, 2] comes back without its space.
TEST(HyperParams, TopLevelValuesGoToBothSectionsReplaceThem)
{
    ScratchDir dir("hyper");
    struct Case {
        const char* json;
        HyperParams snp, indel;
    };
    const Case cases[] = {
        {"{}", {}, {}},
        {"null", {}, {}},
        {"[]", {}, {}},
        {R"({"num_leaves": 31, "INDEL": {"num_leaves": 63}})", {{"num_leaves", "31"}}, {{"num_leaves", "63"}}},
        {R"({"SNP": {"seed": 7}, "learning_rate": 0.1, "INDEL": null})",
         {{"seed", "7"}, {"learning_rate", "0.1"}},
         {{"learning_rate", "0.1"}}},
        {R"({"num_trees": "100", "max_depth": [1, 2]})",
         {{"num_trees", "\"100\""}, {"max_depth", "[1,2]"}},
         {{"num_trees", "\"100\""}, {"max_depth", "[1,2]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        spit(dir.file("hp.json"), c.json);
        // Fresh maps for each case, so entries read from one file cannot satisfy the next.
        HyperParams snp, indel;
        DNAModelTrain::readHyperParams("DNAModelTrain", dir.file("hp.json"), snp, indel);
        EXPECT_EQ(snp, c.snp);
        EXPECT_EQ(indel, c.indel);
    }
}

TEST(HyperParams, UnreadableOrMalformedFilesAreRefused)
{
    ScratchDir dir("hyper");
    HyperParams snp, indel;
    try {
        DNAModelTrain::readHyperParams("DNAModelTrain", "", snp, indel);
        // FAIL returns from the test body, so a call that does not throw ends the test here.
        FAIL();
    } catch (const RuntimeError& e) {
        // The empty path is printed as nothing, which leaves two spaces in the message.
        EXPECT_STREQ(e.what(), "DNAModelTrain: Hyper parameter file  is not readable");
    }
    try {
        DNAModelTrain::readHyperParams("DNAModelTrain", dir.file("none.json"), snp, indel);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.what(), "DNAModelTrain: Hyper parameter file " + dir.file("none.json") + " is not readable");
    }
    // In order: cut-off JSON, an array with content (the empty array is accepted above), a bare
    // string, and a section that is not an object.
    for (const char* text : {"{\"a\": ", "[1]", "\"x\"", R"({"SNP": 3})"}) {
        SCOPED_TRACE(text);
        spit(dir.file("bad.json"), text);
        EXPECT_THROW(DNAModelTrain::readHyperParams("DNAModelTrain", dir.file("bad.json"), snp, indel),
                     RuntimeError);
    }
    // The loop left its last text in this file, so the cut-off one is written again. Only the
    // message up to the colon is compared, because the parser's own words follow it.
    spit(dir.file("bad.json"), "{\"a\": ");
    try {
        DNAModelTrain::readHyperParams("DNAModelTrain", dir.file("bad.json"), snp, indel);
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("DNAModelTrain: Failed to parse hyper parameter file " + dir.file("bad.json") + ": "));
    }
}

TEST(HyperParams, ValidatedValues)
{
    struct Case {
        const char* key;
        const char* value;
        bool bad;
    };
    // Values are JSON text as readHyperParams stores them, so a quoted number is a string and is
    // refused for a checked key. Integer keys differ: num_trees takes 100.7 and 0x10, while seed
    // refuses 20.5. 2147483648 is one above the largest 32-bit int. bagging_freq may be 0 but
    // num_trees and num_leaves may not, and learning_rate must be above 0 and at most 1.
    const Case cases[] = {
        {"num_trees", "\"100\"", true},  {"num_trees", "100.7", false},  {"num_trees", "0x10", false},
        {"num_trees", "0", true},        {"num_trees", "2147483648", true}, {"num_trees", "99999999999999999999", true},
        {"num_leaves", "0", true},       {"num_leaves", "1", false},     {"early_stopping_round", "-3", true},
        {"bagging_freq", "0", false},    {"bagging_freq", "-1", true},   {"learning_rate", "0", true},
        {"learning_rate", "1", false},   {"learning_rate", "1.5", true}, {"learning_rate", "-0.1", true},
        {"learning_rate", "1e-3", false}, {"feature_fraction", "0.6", false}, {"bagging_fraction", "true", true},
        {"max_depth", "\"anything\"", false}, {"seed", "2019", false},  {"seed", "20.5", true},
        {"seed", "\"7\"", true},         {"learning_rate", "\"0.1 num_class=3\"", true},
        // Keys the trainer never sees are not looked at.
        {"max_depth", "\"1 num_class=3\"", false}, {"comment", "\"my run\"", false}, {"objective", "\"a=b\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        bool threw = false;
        const std::string err = checkHyper({{c.key, c.value}}, &threw);
        EXPECT_EQ(threw, c.bad);
        // With one key per call the whole output can be compared: one line repeating the value as
        // stored, quotes included, or nothing for an accepted value.
        EXPECT_EQ(err, c.bad ? std::string("DNAModelTrain: Invalid ") + c.key + " value " + c.value + "\n" : "");
    }
}

TEST(HyperParams, EveryBadValueIsPrintedBeforeOneException)
{
    bool threw = false;
    const std::string err = checkHyper({{"num_leaves", "0"}, {"learning_rate", "2"}, {"seed", "1"}}, &threw);
    EXPECT_TRUE(threw);
    EXPECT_THAT(err, HasSubstr("DNAModelTrain: Invalid num_leaves value 0\n"));
    EXPECT_THAT(err, HasSubstr("DNAModelTrain: Invalid learning_rate value 2\n"));
    // Two newlines for three keys show that the valid seed printed nothing. The lines are matched
    // separately, so their order is left open.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

// Integers are rewritten in decimal: 100.7 is cut to 100, hexadecimal 0x20 becomes 32 and octal
// 010 becomes 8. learning_rate keeps its text 1e-3. max_depth and reg_alpha are dropped, and user
// keys missing from the input get no entry.
TEST(HyperParams, TrainingTakesTheEightUserKeysAsChecked)
{
    const HyperParams hyper = {{"num_trees", "100.7"}, {"num_leaves", "0x20"}, {"learning_rate", "1e-3"},
                               {"seed", "7"},          {"max_depth", "3"},     {"reg_alpha", "9"},
                               {"bagging_freq", "010"}, {"early_stopping_round", "5"}};
    const TrainingParams expected = {{"num_trees", "100"}, {"num_leaves", "32"}, {"learning_rate", "1e-3"},
                                     {"seed", "7"}, {"bagging_freq", "8"}, {"early_stopping_round", "5"}};
    EXPECT_EQ(DNAModelTrain::userTrainingParams(hyper), expected);
}

// ---- early stopping ---------------------------------------------------------

struct ScriptedBooster {
    // Row i is what iteration i reports, one value per metric in the order named in run(). Reading
    // goes through at(), so a loop that runs past the script throws.
    std::vector<std::vector<double>> evals; // per iteration
    // Updates minus rollbacks, that is, the iterations still in the model when the run ends.
    int held = 0;
    int updates = 0;
    int rollbacks = 0;

    // Returns the number of iterations run, including those rolled back afterwards, so it can
    // exceed held.
    int run(int numTrees, int rounds)
    {
        return boostWithEarlyStopping(
            numTrees, rounds, {"multi_logloss", "multi_error"},
            [&] {
                ++updates;
                ++held;
                // The same answer every time, and the runs below go on after it until a metric
                // stalls or numTrees is reached.
                return false;
            },
            [&] { return evals.at(static_cast<size_t>(updates - 1)); },
            [&] {
                --held;
                ++rollbacks;
            });
    }
};

TEST(EarlyStopping, StopsWhenAMetricHasNotImprovedForTheRounds)
{
    // multi_logloss best at 5, worse at 6, 7 and 8; multi_error improving.
    ScriptedBooster b;
    // multi_logloss falls from 1.0 to 0.5 at iteration 5, its best value.
    for (int i = 0; i <= 5; i++)
        b.evals.push_back({1.0 - 0.1 * i, 0.5 - 0.01 * i});
    for (int i = 6; i <= 20; i++)
        b.evals.push_back({0.6, 0.5 - 0.01 * i});
    // Iteration 8 is the third after the best at 5, so the loop ends after 9 updates (0 to 8) and
    // takes back 8, 7 and 6. One stalled metric is enough, though multi_error still improves.
    EXPECT_EQ(b.run(10000, 3), 9); // stopped at iteration 8
    EXPECT_EQ(b.rollbacks, 3);
    EXPECT_EQ(b.held, 6); // iterations 0 to 5
}

TEST(EarlyStopping, EqualAndNaNValuesAreNoImprovement)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ScriptedBooster equal;
    equal.evals.assign(10, {0.5, 0.5});
    // Iteration 0 sets the best and 1 and 2 only equal it, so with 2 rounds the run stops after 3
    // updates and keeps the first.
    EXPECT_EQ(equal.run(10000, 2), 3);
    EXPECT_EQ(equal.held, 1);

    // A metric that is never a number never stops the run.
    ScriptedBooster never;
    for (int i = 0; i < 50; i++)
        never.evals.push_back({nan, 1.0 - 0.01 * i});
    // multi_error improves at each step, so neither metric ends the run and the limit of 50 does.
    // The script has exactly 50 rows.
    EXPECT_EQ(never.run(50, 3), 50);
    EXPECT_EQ(never.rollbacks, 0);
}

TEST(EarlyStopping, NumTreesWithoutAStop)
{
    ScriptedBooster b;
    for (int i = 0; i < 60; i++)
        b.evals.push_back({1.0 / (i + 1), 1.0 / (i + 1)});
    // Both metrics improve at each iteration and 1000 rounds exceed the 50 trees, so the tree
    // limit ends the run with 10 scripted rows unused.
    EXPECT_EQ(b.run(50, 1000), 50);
    EXPECT_EQ(b.held, 50);
}

// ---- the booster trainer on matrix files ------------------------------------

class BoosterTrainerTest : public testing::Test {
protected:
    // Train, valid and test matrices of the synthetic layout, weights 1.
    void writeSet(int index, size_t rows, uint64_t seed, size_t weights)
    {
        std::string text;
        gbtsim::appendRows(text, rows, seed, layout_);
        // Set 0 is train, 1 validation and 2 test; a set's matrix sits at twice its index and its
        // weights right after. The weight count is separate from the row count so that tests can
        // make them disagree.
        spit(paths_[static_cast<size_t>(index * 2)], text);
        std::string w;
        for (size_t i = 0; i < weights; i++)
            w += "1\n";
        spit(paths_[static_cast<size_t>(index * 2 + 1)], w);
    }

    void SetUp() override
    {
        // The order is fixed by the index arithmetic in writeSet: each matrix is followed by its
        // weights.
        for (const char* name : {"t", "t.w", "v", "v.w", "x", "x.w"})
            paths_.push_back(dir_.file(name));
        data_ = {{"header", "false"}, {"label_column", "0"}, {"verbosity", "-1"}, {"two_round", "true"},
                 {"subsample_for_bin", "300000"}, {"categorical_feature", layout_.categoricalList()}};
        params_ = data_;
        // These are added to a copy of the data settings, so params_ holds both groups. An early
        // stopping round of 1000 against 20 trees cannot trigger, which makes the iteration count
        // predictable.
        for (const auto& [k, v] : TrainingParams{{"objective", "multiclass"}, {"num_class", "4"},
                                                 {"metric", "multi_logloss,multi_error"}, {"num_trees", "20"},
                                                 {"early_stopping_round", "1000"}, {"num_leaves", "7"},
                                                 {"seed", "5"}, {"num_threads", "1"}})
            params_[k] = v;
    }

    // Only constructs the trainer and never calls train(), so the messages compared below all come
    // from the constructor. An empty result means that nothing was thrown.
    std::string trainingError()
    {
        try {
            testing::internal::CaptureStderr();
            BoosterTrainer t(params_, data_, paths_, nullptr);
            testing::internal::GetCapturedStderr();
        } catch (const RuntimeError& e) {
            // The capture has to end on this path too, because gtest allows one stderr capture at
            // a time and the next call starts another.
            testing::internal::GetCapturedStderr();
            return e.what();
        }
        return "";
    }

    ScratchDir dir_{"booster"};
    gbtsim::Layout layout_;
    std::vector<std::string> paths_;
    TrainingParams data_, params_;
};

TEST_F(BoosterTrainerTest, TrainsTheIterationsAskedForAndSavesThem)
{
    writeSet(0, 600, 1, 600);
    writeSet(1, 200, 2, 200);
    writeSet(2, 100, 3, 0); // rows without weights: no test set
    BoosterTrainer trainer(params_, data_, paths_, nullptr);
    EXPECT_FALSE(trainer.hasTest());
    trainer.train();
    EXPECT_EQ(trainer.iterations(), 20);
    std::string error;
    // Reading the saved text back with GbtModel shows that it is a complete model with the class
    // and feature counts that went in.
    const auto model = GbtModel::load(trainer.saveModel(), error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->classCount(), 4);
    EXPECT_EQ(model->featureCount(), layout_.features);

    // The same rows with the same seed, now with 100 weights, so the weights alone turn the test
    // set on.
    writeSet(2, 100, 3, 100);
    BoosterTrainer withTest(params_, data_, paths_, nullptr);
    EXPECT_TRUE(withTest.hasTest());
}

TEST_F(BoosterTrainerTest, BadMatricesGiveTheirMessages)
{
    struct Case {
        const char* what;
        size_t trainRows, trainWeights, validRows, validWeights;
        const char* message;
    };
    // Each case breaks one set and keeps the other valid, so the message names the set at fault.
    // The weight cases are off by one: 299 for 300 rows and 51 for 50.
    const Case cases[] = {
        {"empty train", 0, 0, 50, 50, "Model Training: Import training data."},
        {"empty valid", 300, 300, 0, 0, "Model Training: Import validation data."},
        {"train weights short", 300, 299, 50, 50, "Model Training: Setting weights for training"},
        {"valid weights long", 300, 300, 50, 51, "Model Training: Setting weights for validation data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeSet(0, c.trainRows, 1, c.trainWeights);
        writeSet(1, c.validRows, 2, c.validWeights);
        // The test set stays empty, which the constructor accepts, so it cannot cause the error.
        writeSet(2, 0, 3, 0);
        EXPECT_EQ(trainingError(), c.message);
    }
    // The last case left 51 weights for 50 validation rows, so both sets are written again in
    // matching sizes.
    writeSet(0, 300, 1, 300);
    writeSet(1, 50, 2, 50);
    std::string rows = slurp(paths_[0]);
    // There is no header and the label is column 0, so the first character of the file belongs to
    // the first row's label. With num_class 4 the labels run from 0 to 3.
    rows[0] = '5'; // a label outside the four classes
    spit(paths_[0], rows);
    EXPECT_EQ(trainingError(), "Model Training: Model Initialization.");
    // Slot 5 holds the test weights. The bad label is still in the training file, yet the weights
    // message comes out, so the weight files are loaded before the model is initialized.
    std::remove(paths_[5].c_str());
    EXPECT_EQ(trainingError(), "Model Training: Error loading weights");
}

} // namespace
