#ifndef VARIANT_ALGO_VQSR_EVAL_EVALUATORS_H
#define VARIANT_ALGO_VQSR_EVAL_EVALUATORS_H

// The eight evaluators of the call-set evaluation, one report table each.
// Those given processedLoci read it only when printing, after the walk.

#include <cstdint>
#include <memory>

#include "algo/vqsr/VariantEvaluator.h"
#include "base/Assert.h"

using EvaluatorPtr = std::unique_ptr<VariantEvaluator::Evaluator>;

// Overlap, counts and indels (eval_counts.cpp).
EvaluatorPtr makeCompOverlap();
EvaluatorPtr makeCountVariants(const uint64_t* processedLoci);
EvaluatorPtr makeIndelLengthHistogram();
EvaluatorPtr makeIndelSummary();
// Multi-allelic sites, Ti/Tv, validation and summary (eval_summaries.cpp).
EvaluatorPtr makeMultiallelicSummary(const uint64_t* processedLoci);
EvaluatorPtr makeTiTvVariantEvaluator();
EvaluatorPtr makeValidationReport();
EvaluatorPtr makeVariantSummary(const uint64_t* processedLoci);

namespace evalutil {

// A cell's counters of evaluator kind T.
template <class T>
const T& countersOf(const VariantEvaluator::Evaluation& cell)
{
    const T* c = dynamic_cast<const T*>(&cell);
    VASSERT(c);
    return *c;
}
template <class T>
T& countersOf(std::unique_ptr<VariantEvaluator::Evaluation>& cell)
{
    T* c = dynamic_cast<T*>(cell.get());
    VASSERT(c);
    return *c;
}
// The counters of a cell, made when it has none yet.
template <class T>
T& cellFor(std::unique_ptr<VariantEvaluator::Evaluation>& cell)
{
    if (!cell)
        cell = std::make_unique<T>();
    return countersOf<T>(cell);
}

// a / (b or 1), as doubles.
template <class A, class B>
double ratio(A a, B b)
{
    const double d = static_cast<double>(b);
    return static_cast<double>(a) / (d != 0 ? d : 1.0);
}

} // namespace evalutil

#endif
