#ifndef VARIANT_ALGO_VQSR_VARIANTEVALUATOR_H
#define VARIANT_ALGO_VQSR_VARIANTEVALUATOR_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/MetricsFile.h"
#include "algo/vqsr/eval_site.h"

class VCFCache;

// One value column of an evaluator's table; format goes only into the
// table's format line.
struct ReportColumn {
    const char* name;
    const char* format;
};

// The algo "VariantEvaluator": pairs the records of one or more call sets
// (eval tracks) with those of comparison sets (comp tracks) at each
// position, sorts every pair into strata and counts it in one cell per
// evaluator and stratum combination; the shards' cells are added up and
// written as one table per evaluator (GATKReport v1.1 text).
//
// Cells are one flat list: the combination index (the first stratifier is
// the most significant digit) times the number of evaluators, plus the
// evaluator's index. A cell exists once a pair has been counted in it.
class VariantEvaluator : public Algo {
public:
    class Stratifier;
    class Evaluator;
    class Evaluation;
    class Engine;
    class Result;
    using Cells = std::vector<std::unique_ptr<Evaluation>>;

    VariantEvaluator(AlgoContext& ctx, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const std::vector<std::string>& evalNames() const { return evalNames_; }
    const std::vector<std::string>& compNames() const { return compNames_; }
    const std::vector<std::string>& evalPaths() const { return evalPaths_; }
    const std::vector<std::string>& compPaths() const { return compPaths_; }
    const std::set<int>& knownCompTracks() const { return knownCompTracks_; }
    const std::vector<std::unique_ptr<Stratifier>>& stratifiers() const { return stratifiers_; }
    const std::vector<std::unique_ptr<Evaluator>>& evaluators() const { return evaluators_; }
    uint32_t cellCount() const { return cellCount_; }

    // Counts one pair in every stratum combination its strata enable; masks
    // is the caller's scratch.
    void evaluate(const SitePair& pair, Cells& cells, std::vector<std::vector<uint8_t>>& masks) const;
    // The report of the accumulated cells.
    void writeReport(FILE* out) const;

private:
    std::vector<std::string> evalPaths_, evalNames_, compPaths_, compNames_;
    std::set<int> knownCompTracks_;
    std::string reportPath_;
    std::vector<std::unique_ptr<Stratifier>> stratifiers_;
    std::vector<std::unique_ptr<Evaluator>> evaluators_;
    std::vector<std::vector<std::string>> states_;
    uint32_t cellCount_ = 0;
    std::unique_ptr<Result> total_;
    // Prototypes the engines copy, eval tracks first.
    std::vector<std::unique_ptr<VCFCache>> caches_;
    MetricsFile report_;
};

// Sorts a pair into the states of one dimension. Shared by all engines:
// it keeps no state of its own.
class VariantEvaluator::Stratifier {
public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    // In report order; fixed after init.
    virtual const std::vector<std::string>& states() const = 0;
    // Sizes mask to the states and sets the flag of each state the pair
    // belongs to.
    virtual void stratify(const SitePair& pair, std::vector<uint8_t>& mask) const = 0;
};

// The counters of one evaluator in one cell.
class VariantEvaluator::Evaluation {
public:
    virtual ~Evaluation() = default;
};

// Counts pairs into cells and prints them as one report table. Shared by
// all engines: all counting goes into the cells.
class VariantEvaluator::Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts the pair in cell, creating the counters when it takes the
    // pair and the cell is empty.
    virtual void update(std::unique_ptr<Evaluation>& cell, const SitePair& pair) const = 0;
    // Adds from's counts to into's (both non-null, of this evaluator); may
    // exchange the two. The caller drops from afterwards.
    virtual void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const = 0;
    virtual const std::vector<ReportColumn>& columns() const = 0;
    // Rows every non-empty cell prints.
    virtual unsigned rowCount() const { return 1; }
    // The row's values, each after a tab, without the newline.
    virtual void printRow(FILE* out, const Evaluation& cell, unsigned row) const = 0;
};

class VariantEvaluator::Result : public Algo::Result {
public:
    uint64_t processedLoci = 0;
    Cells cells;
};

#endif
