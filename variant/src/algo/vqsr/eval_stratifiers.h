#ifndef VARIANT_ALGO_VQSR_EVAL_STRATIFIERS_H
#define VARIANT_ALGO_VQSR_EVAL_STRATIFIERS_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/VariantEvaluator.h"

// The stratifiers of the evaluation, in their column order: CompRod (the
// comp track names), EvalRod (the eval track names), JexlExpression
// ("none") and Novelty ("all", "known", "novel"; a pair is known when its
// comp record belongs to one of the known comp tracks). They keep
// references to the lists they are given.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeEvalStratifiers(
    const std::vector<std::string>& compNames, const std::vector<std::string>& evalNames,
    const std::set<int>& knownCompTracks);

#endif
