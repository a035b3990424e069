// The boosted-tree trainer's matrices (label, then features, comma-separated)
// and parameter text: a training file, a validation file read with it as
// reference and a parameter line, then a few iterations, evaluation,
// rollback and the saved text.

#include "fuzz_util.h"

#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/gbt_train.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string_view> pieces = fuzz::splitInput(data, size, 3);
    const std::string trainPath = fuzz::writeScratch(".train.csv", pieces[0]);
    const std::string validPath = fuzz::writeScratch(".valid.csv", pieces[1]);
    const std::string params(pieces[2]);
    fuzz::expectCleanRefusal([&] {
        auto train = GbtDataset::fromFile(trainPath, params, nullptr, nullptr);
        std::vector<float> w(train->numRows(), 1.0f);
        train->setWeights(w.data(), w.size());
        GbtBooster booster(*train, "objective=multiclass num_class=4 min_data_in_leaf=1 min_child_weight=0 "
                                   "num_leaves=7 bagging_freq=1 bagging_fraction=0.7 feature_fraction=0.8 " +
                                       params,
                           nullptr);
        std::unique_ptr<GbtDataset> valid;
        try {
            valid = GbtDataset::fromFile(validPath, params, train.get(), nullptr);
            booster.addValidData(*valid);
        } catch (const std::exception&) {
        }
        for (int i = 0; i < 3; ++i)
            booster.updateOneIter();
        (void)booster.getEval(0);
        if (valid)
            (void)booster.getPredict(1);
        booster.rollbackOneIter();
        (void)booster.saveModelToString().size();
    });
    return 0;
}
