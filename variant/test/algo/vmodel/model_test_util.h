#ifndef VARIANT_TEST_ALGO_VMODEL_MODEL_TEST_UTIL_H
#define VARIANT_TEST_ALGO_VMODEL_MODEL_TEST_UTIL_H

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/VCFCache.h"

namespace modeltest {

// A booster in LightGBM's text format: one iteration of single-leaf trees,
// class k scoring k / 10.
inline std::string boosterText(int features, int classes = 4)
{
    std::string s = "tree\nversion=v4\nnum_class=" + std::to_string(classes) +
                    "\nnum_tree_per_iteration=" + std::to_string(classes) +
                    "\nlabel_index=0\nmax_feature_idx=" + std::to_string(features - 1) +
                    "\nobjective=multiclass num_class:" + std::to_string(classes) + "\n\n";
    for (int k = 0; k < classes; k++)
        s += "Tree=" + std::to_string(k) + "\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\n"
             "decision_type=\nleft_child=\nright_child=\nleaf_value=" + std::to_string(k / 10.0) +
             "\nis_linear=0\nshrinkage=1\n\n\n";
    return s + "end of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
}

// A booster over one feature (a model whose feature lists are ["QUAL"]):
// the value falls into band k (below 10, below 20, below 30, 30 and over)
// and class bandClass[k] gets the leaf 10, every other class 0, so that it
// wins with probability e^10 / (e^10 + 3).
inline std::string qualBooster(const std::array<int, 4>& bandClass)
{
    std::string s = "tree\nversion=v4\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\n"
                    "max_feature_idx=0\nobjective=multiclass num_class:4\n\n";
    for (int c = 0; c < 4; c++) {
        std::string leaves;
        for (int k = 0; k < 4; k++)
            leaves += std::string(k ? " " : "") + (bandClass[k] == c ? "10" : "0");
        s += "Tree=" + std::to_string(c) +
             "\nnum_leaves=4\nnum_cat=0\nsplit_feature=0 0 0\nsplit_gain=1 1 1\nthreshold=9.5 19.5 29.5\n"
             "decision_type=2 2 2\nleft_child=-1 -2 -3\nright_child=1 2 -4\nleaf_value=" +
             leaves + "\nis_linear=0\nshrinkage=1\n\n\n";
    }
    return s + "end of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
}

// One VCF data line as the cache hands it over.
struct EventLine {
    explicit EventLine(const std::string& t) : text(t.begin(), t.end())
    {
        text.push_back('\0');
        EXPECT_EQ(event.parse(text.data()), 0) << t;
    }
    std::vector<char> text;
    VCFCache::Event event;
};

} // namespace modeltest

#endif
