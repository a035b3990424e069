#ifndef VARIANT_ALGO_VMODEL_BOOSTER_TRAINING_H
#define VARIANT_ALGO_VMODEL_BOOSTER_TRAINING_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class GbtBooster;
class GbtDataset;
class thread_coop;

// Training one booster of a model from its class's matrix files (train,
// valid and test features and weights), with early stopping on the
// validation set. Every failure is a RuntimeError whose text begins with
// "Model Training: ".

typedef std::unordered_map<std::string, std::string> TrainingParams;

// "name=value " for each entry.
std::string trainingParamText(const TrainingParams& params);

// One weight per line up to the end or the first empty line, each line's
// leading number.
std::vector<float> readWeightFile(const std::string& path);

// Scores are direction x value; higher is better.
const std::map<std::string, int>& metricDirection();

// The boosting loop over any booster: update() trains one iteration and
// answers whether no tree could split; eval() gives the validation
// metrics, in the order of names; rollback() removes one iteration. Stops
// after numTrees iterations, or when a metric has not improved for
// earlyStoppingRound iterations since its best, rolling back to that best.
// Returns the number of iterations run.
int boostWithEarlyStopping(int numTrees, int earlyStoppingRound, const std::vector<std::string>& names,
                           const std::function<bool()>& update, const std::function<std::vector<double>()>& eval,
                           const std::function<void()>& rollback);

class BoosterTrainer {
public:
    // paths: train, train weights, valid, valid weights, test, test
    // weights. Reads the datasets and makes the booster.
    BoosterTrainer(const TrainingParams& params, const TrainingParams& datasetParams,
                   const std::vector<std::string>& paths, thread_coop* pool);
    ~BoosterTrainer();
    BoosterTrainer(const BoosterTrainer&) = delete;
    BoosterTrainer& operator=(const BoosterTrainer&) = delete;

    void train();
    // The model text of every iteration the booster holds.
    std::string saveModel() const;
    int iterations() const;
    bool hasTest() const { return hasTest_; }

private:
    int numTrees_ = 0;
    int earlyStoppingRound_ = 0;
    bool hasTest_ = false;
    std::vector<std::string> evalNames_;
    std::unique_ptr<GbtDataset> trainData_;
    std::unique_ptr<GbtDataset> validData_;
    std::unique_ptr<GbtDataset> testData_;
    std::unique_ptr<GbtBooster> booster_;
};

#endif
