// The boosted-tree trainer on a training and a validation matrix, as model
// training drives it: one iteration at a time, the validation metrics after
// each, stopping when a metric has not improved for early_stopping_round
// iterations (then rolling those back) or after num_trees iterations.
//   gbt_train_bench gen ROWS SEED OUT.csv
//       writes the synthetic 4-class matrix (71 features, 6 categorical)
//   gbt_train_bench train TRAIN.csv VALID.csv THREADS [name=value...]
//       trains with model training's parameters, the given ones replacing
//       them (categorical_feature defaults to the synthetic matrix's), and
//       prints "load SECONDS", "train SECONDS", "train_cpu SECONDS" (the
//       process's CPU time while training), "iterations N" and the
//       validation metrics of the kept model; one progress line per
//       iteration on standard error: iteration, seconds, the metrics
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_synthetic.h"
#include "algo/vmodel/gbt_train.h"
#include "base/coop.h"
#include "base/string_parse.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The value of name in a parameter text, or fallback.
std::string param(const std::string& params, const std::string& name, const std::string& fallback)
{
    const std::string text = " " + params;
    const size_t at = text.find(" " + name + "=");
    if (at == std::string::npos)
        return fallback;
    const size_t b = at + name.size() + 2;
    return text.substr(b, text.find(' ', b) - b);
}

int train(const char* trainPath, const char* validPath, int threads, const std::string& extra)
{
    thread_coop pool;
    for (int i = 0; i < threads; ++i)
        pool.addThread();
    const std::string dataParams = "header=false label_column=0 verbosity=-1 two_round=true "
                                   "subsample_for_bin=300000 categorical_feature=" +
                                   param(extra, "categorical_feature", gbtsim::Layout().categoricalList()) + " ";
    const std::string params = dataParams + "objective=multiclass num_class=4 boosting=gbdt "
                                            "metric=multi_logloss,multi_error learning_rate=0.05 num_leaves=21 "
                                            "feature_fraction=0.6 bagging_freq=5 bagging_fraction=0.8 "
                                            "min_data_in_leaf=20 max_depth=-1 min_child_weight=10 min_split_gain=0 "
                                            "reg_alpha=0.5 reg_lambda=0.07 seed=2019 num_threads=" +
                               std::to_string(threads) + " " + extra;
    const int numTrees = std::stoi(param(params, "num_trees", "10000"));
    const int stopRound = std::stoi(param(params, "early_stopping_round", "1000"));

    double t0 = now();
    auto trainData = GbtDataset::fromFile(trainPath, dataParams, nullptr, &pool);
    auto validData = GbtDataset::fromFile(validPath, dataParams, trainData.get(), &pool);
    double t1 = now();
    const std::clock_t c1 = std::clock();
    GbtBooster booster(*trainData, params, &pool);
    booster.addValidData(*validData);
    const int count = booster.evalCount();
    std::vector<double> best(static_cast<size_t>(count), -std::numeric_limits<double>::infinity());
    std::vector<int> bestIter(static_cast<size_t>(count), 0);
    for (int i = 0;; ++i) {
        bool finished = booster.updateOneIter();
        if (!finished) {
            std::vector<double> results = booster.getEval(1);
            std::fprintf(stderr, "%d %.3f", i, now() - t1);
            for (double r : results)
                std::fprintf(stderr, " %.6f", r);
            std::fprintf(stderr, "\n");
            for (int k = 0; k < count && !finished; ++k) {
                const double score = -results[static_cast<size_t>(k)];
                if (score > best[static_cast<size_t>(k)]) {
                    best[static_cast<size_t>(k)] = score;
                    bestIter[static_cast<size_t>(k)] = i;
                } else if (i - bestIter[static_cast<size_t>(k)] >= stopRound &&
                           best[static_cast<size_t>(k)] > -std::numeric_limits<double>::infinity()) {
                    for (int r = 0; r < stopRound; ++r)
                        booster.rollbackOneIter();
                    finished = true;
                }
            }
        }
        if (i + 1 >= numTrees || finished)
            break;
    }
    double t2 = now();
    const double cpu = static_cast<double>(std::clock() - c1) / CLOCKS_PER_SEC;
    std::string model = booster.saveModelToString();
    std::vector<double> results = booster.getEval(1);
    std::vector<std::string> names = booster.evalNames();
    std::printf("load %.3f\ntrain %.3f\ntrain_cpu %.3f\niterations %d\n", t1 - t0, t2 - t1, cpu,
                booster.currentIteration());
    for (int k = 0; k < count; ++k)
        std::printf("%s %.6f\n", names[static_cast<size_t>(k)].c_str(), results[static_cast<size_t>(k)]);
    std::printf("model_bytes %zu\n", model.size());
    if (const char* out = std::getenv("GBT_MODEL_OUT")) {
        FILE* f = std::fopen(out, "w");
        if (f) {
            std::fwrite(model.data(), 1, model.size(), f);
            std::fclose(f);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "gen" && argc == 5)
            return gbtsim::writeRows(argv[4], std::strtoull(argv[2], nullptr, 10),
                                     std::strtoull(argv[3], nullptr, 10))
                       ? 0
                       : 1;
        if (mode == "train" && argc >= 5) {
            std::string extra;
            for (int i = 5; i < argc; ++i)
                extra += std::string(argv[i]) + " ";
            int64_t threads;
            if (parse_integer(argv[4], 10, 1, 4096, threads) != 0) {
                std::fprintf(stderr, "gbt_train_bench: threads must be a whole number from 1 to 4096, not '%s'\n", argv[4]);
                return 2;
            }
            return train(argv[2], argv[3], static_cast<int>(threads), extra);
        }
        std::fprintf(stderr, "usage: gbt_train_bench gen ROWS SEED OUT.csv\n"
                             "       gbt_train_bench train TRAIN.csv VALID.csv THREADS [name=value...]\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gbt_train_bench: %s\n", e.what());
        return 1;
    }
}
