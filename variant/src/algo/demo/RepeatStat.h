#ifndef VARIANT_ALGO_DEMO_REPEATSTAT_H
#define VARIANT_ALGO_DEMO_REPEATSTAT_H

#include <string>

#include "algo/Algo.h"
#include "algo/demo/RepeatCounts.h"

// Counts per tandem-repeat unit and reference copy count the reads that
// span a repeat unchanged or gain or lose whole units at its start, and fits
// insertion and deletion qualities from them; without reads it refits the
// counts of an earlier run's detail file.
class RepeatStat : public Algo {
public:
    class Engine;
    class Result;

    RepeatStat(AlgoContext& ctx, int argc, char** argv);
    ~RepeatStat() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const RepeatStatOptions& options() const { return opt_; }
    const RepeatCountMap& counts() const { return counts_; }

private:
    RepeatStatOptions opt_;
    std::string output_;
    std::string detail_;
    RepeatCountMap counts_;
};

class RepeatStat::Result : public Algo::Result {
public:
    RepeatCountMap counts;
};

#endif
