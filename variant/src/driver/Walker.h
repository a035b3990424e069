#ifndef VARIANT_DRIVER_WALKER_H
#define VARIANT_DRIVER_WALKER_H

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class Algo;
class Sharder;
class thread_coop;
struct DriverOptions;

// One pool task of the genome walk: takes shard after shard from the
// sharder, runs one engine per algo over it window by window (or over the
// unmapped reads batch by batch) on its own copies of the reference and the
// read source, and hands the engines' results back to the sharder.
class Walker {
public:
    Walker(Sharder& sharder, const std::vector<Contig>& contigs,
           const std::map<std::string, int>& contigMap, const DriverOptions& options,
           std::vector<Algo*> algos, thread_coop* pool, int index);
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Returns once the sharder has no shard left; exceptions pass through.
    void walk();

private:
    Sharder& sharder_;
    const std::vector<Contig>& contigs_;
    const std::map<std::string, int>& contigMap_;
    const DriverOptions& options_;
    std::vector<Algo*> algos_;
    thread_coop* pool_;
    int index_;
};

// A failure the run cannot unwind from (walkers and pool jobs may still use
// what unwinding would free): prints failureText, removes every part file
// and unfinished output, and ends the process at once with status -1.
[[noreturn]] void abortRun(const std::exception& e);

// The walker's pool task: walk(); any exception ends the run by abortRun.
void runWalkerTask(Walker& walker);

// The output loop: merges every released shard's results into their algos
// in release order and lets the sharder wake held walkers.
void mergeResults(Sharder& sharder, const std::vector<Algo*>& algos);
// The output thread: prioritises its pool submissions, then mergeResults;
// any exception ends the run by abortRun.
void outputThreadMain(Sharder& sharder, std::vector<Algo*> algos);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, rounded to the millisecond.
std::string formatShardTimestamp(int64_t seconds, int64_t micros);

#endif
