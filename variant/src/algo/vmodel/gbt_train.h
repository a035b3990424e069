#ifndef VARIANT_ALGO_VMODEL_GBT_TRAIN_H
#define VARIANT_ALGO_VMODEL_GBT_TRAIN_H

// The boosted-tree trainer behind model training: histogram-based, leaf-wise
// multiclass (softmax) gradient boosting that writes the tree library's text
// model format ("version=v3"), so the model-document predictor and the tree
// library itself both load what it saves.
//
// One call per step of a training run, in the order a run makes them:
// dataset from a comma-separated file, weights, booster, validation data,
// evaluation names, one iteration at a time, evaluation, rollback, save.
// Every call that can fail throws RuntimeError (bad input data, a refused
// label) or InvalidArgument (a bad parameter text); the object it was called
// on stays usable for the calls that did not fail.
//
// Parameter texts are "name=value" pairs separated by blanks. Every name
// must be known and every value must parse; see gbt_train_config.cpp for
// the table. Results depend on the parameters and the data only: the same
// seed gives the same model text at any num_threads.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class thread_coop;

struct GbtDatasetData;
struct GbtBoosterState;

class GbtDataset {
public:
    // Reads path: one row per line, no header, the label in column 0 and the
    // features after it, comma-separated; an empty field or "nan" is a
    // missing value. Without a reference the features are binned from a
    // sample of the rows (the categorical_feature list names categorical
    // features by 0-based feature index, label excluded); with one, the rows
    // are binned by the reference's bins, as validation data must be. The
    // pool (may be null) parses and bins in parallel; the result does not
    // depend on it. Fails on a file that cannot be read, holds no row, or
    // has a row whose field count or number does not parse.
    static std::unique_ptr<GbtDataset> fromFile(const std::string& path, const std::string& params,
                                                const GbtDataset* reference, thread_coop* pool);
    ~GbtDataset();
    GbtDataset(const GbtDataset&) = delete;
    GbtDataset& operator=(const GbtDataset&) = delete;

    // One weight per row, multiplying the row's gradient and hessian and its
    // share of the evaluation metrics. Fails unless count equals numRows()
    // and every weight is finite.
    void setWeights(const float* weights, size_t count);

    size_t numRows() const;
    int numFeatures() const;

private:
    GbtDataset();
    friend struct GbtBoosterState;
    friend class GbtBooster;
    std::unique_ptr<GbtDatasetData> d_;
};

class GbtBooster {
public:
    // A multiclass booster on train, which must outlive it. Fails on a bad
    // parameter text, an objective other than multiclass, or a training
    // label that is not a class 0..num_class-1. num_threads bounds how many
    // tasks of one step run on the pool at once (0: every worker; without a
    // pool, or at 1, everything runs on the calling thread).
    GbtBooster(const GbtDataset& train, const std::string& params, thread_coop* pool);
    ~GbtBooster();
    GbtBooster(const GbtBooster&) = delete;
    GbtBooster& operator=(const GbtBooster&) = delete;

    // Adds validation data as data index 1, 2, ... of getEval; it must have
    // been read with the training data as its reference and must outlive the
    // booster. Fails otherwise, or on a label outside the classes.
    void addValidData(const GbtDataset& valid);

    // The metrics of the metric parameter, in its order ("multi_logloss",
    // "multi_error").
    int evalCount() const;
    std::vector<std::string> evalNames() const;

    // Trains one iteration: num_class trees. Returns true ("finished") when
    // no tree could split; that iteration is then not kept, unless it is the
    // first, whose trees hold the class priors.
    bool updateOneIter();

    // The metrics on data index 0 (training data) or i (i-th validation
    // set), weighted by the data's weights.
    std::vector<double> getEval(int dataIndex);

    // Removes the last iteration's num_class trees. Fails when none is left.
    void rollbackOneIter();

    // Iterations held.
    int currentIteration() const;

    // Class probabilities of every row of data index 0 or i, row by row
    // (numRows x num_class), as the saved model predicts them.
    std::vector<double> getPredict(int dataIndex);

    // The model text of the first numIteration iterations (<= 0: all).
    std::string saveModelToString(int numIteration = 0) const;

private:
    std::unique_ptr<GbtBoosterState> s_;
};

#endif
