/*
 * Trains one boosted tree model from six files: features and weights for the training, validation
 * and test sets, in that order. The constructor reads the weights, loads the datasets and attaches
 * them to a booster; train then adds trees until the limit, the booster's own end or an early stop
 * judged on the validation set. The test set is optional and is left out when its weight file
 * yields no weights. Failures in dataset and booster steps print their cause to stderr and surface
 * as a RuntimeError with a fixed message.
 */
#include "algo/vmodel/booster_training.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <algorithm>
#include <climits>

#include "algo/vmodel/gbt_train.h"
#include "base/Exception.h"
#include "base/string_parse.h"

namespace {

[[noreturn]] void fail(const char* text, const std::exception& cause)
{
    // The cause says which file or value; the message stays the one users
    // look for.
    std::fprintf(stderr, "%s %s\n", text, cause.what());
    throw RuntimeError(text);
}

// A missing key gives 0. strtol stops at the first character that is not part of an integer, so
// "12.5" gives 12, and values beyond 32 bits are clamped to the nearest limit.
int leadingInt(const TrainingParams& params, const char* key)
{
    const auto it = params.find(key);
    if (it == params.end())
        return 0;
    // Checked when read: only the integer part of the value is taken.
    const long v = std::strtol(it->second.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

} // namespace

std::string trainingParamText(const TrainingParams& params)
{
    std::string text;
    for (const auto& [name, value] : params)
        text += name + "=" + value + " ";
    return text;
}

// Reads one weight per line up to the first empty line or the end of the file. An empty file gives
// an empty vector, which the constructor takes to mean there is no test set.
std::vector<float> readWeightFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw RuntimeError("Model Training: Error loading weights");
    std::vector<float> weights;
    for (std::string line; std::getline(in, line) && !line.empty();) {
        double w = 0;
        if (parse_double(line.c_str(), w) != 0)
            throw RuntimeError("Model Training: Error loading weights");
        weights.push_back(static_cast<float>(w));
    }
    // getline also ends the loop on a read error; this tells that apart from the normal end of
    // file.
    if (in.bad())
        throw RuntimeError("Model Training: Error loading weights");
    return weights;
}

// A direction of -1 marks metrics where lower is better. boostWithEarlyStopping treats names not
// listed here as higher is better.
const std::map<std::string, int>& metricDirection()
{
    static const std::map<std::string, int> directions = {{"multi_error", -1}, {"multi_logloss", -1}};
    return directions;
}

// Stops once a metric has gone earlyStoppingRound rounds without improving, then removes those
// rounds. With a round of 5 and the best score at i = 10, the stop comes at i = 15; five rollbacks
// leave the 11 rounds 0 to 10. The return value is 16, since it counts rounds run, not rounds
// kept.
int boostWithEarlyStopping(int numTrees, int earlyStoppingRound, const std::vector<std::string>& names,
                           const std::function<bool()>& update, const std::function<std::vector<double>()>& eval,
                           const std::function<void()>& rollback)
{
    const double none = -std::numeric_limits<double>::infinity();
    // Minus infinity means no score yet. A metric that has given nothing but NaN keeps it and so
    // cannot trigger the stop.
    std::vector<double> bestScore(names.size(), none);
    std::vector<int> bestIteration(names.size(), 0);
    int i = 0;
    for (;; i++) {
        // A true result ends the loop at once, without evaluation or rollback.
        bool finished = update();
        if (!finished) {
            const std::vector<double> results = eval();
            for (size_t k = 0; k < names.size() && k < results.size(); k++) {
                const auto dir = metricDirection().find(names[k]);
                // The sign makes greater always better: a loss of 0.40 becomes -0.40, which beats
                // -0.45.
                const double score = (dir == metricDirection().end() ? 1 : dir->second) * results[k];
                if (score > bestScore[k]) { // never for NaN
                    bestScore[k] = score;
                    bestIteration[k] = i;
                } else if (i - bestIteration[k] >= earlyStoppingRound && bestScore[k] != none) {
                    for (int r = 0; r < earlyStoppingRound; r++)
                        rollback();
                    finished = true;
                    // Leaves the metric loop so that a second stalled metric cannot roll back
                    // further rounds.
                    break;
                }
            }
        }
        // Tested after the update, so at least one round runs whatever the limit.
        if (i + 1 >= numTrees || finished)
            break;
    }
    return i + 1;
}

BoosterTrainer::BoosterTrainer(const TrainingParams& params, const TrainingParams& datasetParams,
                               const std::vector<std::string>& paths, thread_coop* pool)
{
    const std::string boosterText = trainingParamText(params);
    const std::string datasetText = trainingParamText(datasetParams);
    // The at calls throw on a short list; once index 5 has passed, the plain indexing below is in
    // range.
    const std::vector<float> trainWeights = readWeightFile(paths.at(1));
    const std::vector<float> validWeights = readWeightFile(paths.at(3));
    const std::vector<float> testWeights = readWeightFile(paths.at(5));
    numTrees_ = leadingInt(params, "num_trees");
    earlyStoppingRound_ = leadingInt(params, "early_stopping_round");
    hasTest_ = !testWeights.empty();

    try {
        trainData_ = GbtDataset::fromFile(paths[0], datasetText, nullptr, pool);
    } catch (const std::exception& e) {
        fail("Model Training: Import training data.", e);
    }
    try {
        trainData_->setWeights(trainWeights.data(), trainWeights.size());
    } catch (const std::exception& e) {
        fail("Model Training: Setting weights for training", e);
    }
    try {
        validData_ = GbtDataset::fromFile(paths[2], datasetText, trainData_.get(), pool);
    } catch (const std::exception& e) {
        fail("Model Training: Import validation data.", e);
    }
    try {
        validData_->setWeights(validWeights.data(), validWeights.size());
    } catch (const std::exception& e) {
        fail("Model Training: Setting weights for validation data", e);
    }
    try {
        booster_ = std::make_unique<GbtBooster>(*trainData_, boosterText, pool);
    } catch (const std::exception& e) {
        fail("Model Training: Model Initialization.", e);
    }
    try {
        // Added before the test set, because train reads its scores through getEval(1).
        booster_->addValidData(*validData_);
    } catch (const std::exception& e) {
        fail("Model Training: Add validation data.", e);
    }
    if (hasTest_) {
        try {
            testData_ = GbtDataset::fromFile(paths[4], datasetText, trainData_.get(), pool);
        } catch (const std::exception& e) {
            fail("Model Training: Import testing data.", e);
        }
        try {
            testData_->setWeights(testWeights.data(), testWeights.size());
        } catch (const std::exception& e) {
            fail("Model Training: Setting weights for testing", e);
        }
        try {
            booster_->addValidData(*testData_);
        } catch (const std::exception& e) {
            fail("Model Training: Add testing data.", e);
        }
    }
    // These names are matched by position with the scores from getEval.
    evalNames_ = booster_->evalNames();
}

BoosterTrainer::~BoosterTrainer()
{
    // The booster refers to the datasets.
    booster_.reset();
}

void BoosterTrainer::train()
{
    GbtBooster& b = *booster_;
    // Returns whatever the step returns, be it a bool, scores or nothing; fail never returns, so
    // the catch branch needs no value.
    auto guarded = [](const char* text, auto&& step) {
        try {
            return step();
        } catch (const std::exception& e) {
            fail(text, e);
        }
    };
    // The returned count is dropped, as it includes rounds that were rolled back; iterations asks
    // the booster instead.
    boostWithEarlyStopping(
        numTrees_, earlyStoppingRound_, evalNames_,
        [&] { return guarded("Model Training: Error updating.", [&] { return b.updateOneIter(); }); },
        // The test set, when there is one, never decides anything.
        [&] {
            return guarded("Model Training: Get evaluation result for validation.", [&] { return b.getEval(1); });
        },
        [&] { guarded("Model Training: Error rolling back.", [&] { b.rollbackOneIter(); }); });
}

std::string BoosterTrainer::saveModel() const
{
    return booster_->saveModelToString(0);
}

int BoosterTrainer::iterations() const
{
    return booster_->currentIteration();
}
