#ifndef VARIANT_ALGO_DEMO_DUPMETRICS_H
#define VARIANT_ALGO_DEMO_DUPMETRICS_H

// Duplication metrics per library: the counters the marking pass keeps, the
// summary on standard error, the metrics table with the library-size
// estimate, and the partial files of sharded runs with their merge.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/demo/LocusStat.h"

class OutputFile;

// Counter order is the order of the summary and of partial files.
enum DupCounter : int {
    DUP_CHIMERIC_PAIRED,
    DUP_DUPED,
    DUP_DUPED_CHIMERIC_PAIRED,
    DUP_DUPED_PAIRED,
    DUP_DUPED_UNPAIRED,
    DUP_ISIZE_ERRORS,
    DUP_OPTICAL_DUP,
    DUP_PAIRED,
    DUP_READS,
    DUP_R_ERRORS,
    DUP_SECONDARY_SUPPLEMENTARY,
    DUP_U_ERRORS,
    DUP_UNMAPPED,
    DUP_UNPAIRED,
    DUP_QCFAIL,
    kDupCounters,
};

// The counter's name in summaries and partial files.
const char* dupCounterName(int counter);
// -1 for a name that is none of the counters.
int dupCounterIndex(const char* name);

struct LibraryDupCounters {
    std::array<int64_t, kDupCounters> v{};

    int64_t& operator[](int c) { return v[static_cast<size_t>(c)]; }
    int64_t operator[](int c) const { return v[static_cast<size_t>(c)]; }
    LibraryDupCounters& operator+=(const LibraryDupCounters& o);
};

// The counters of all libraries, by library index, with their names.
struct DupMetricsTotals {
    std::vector<std::string> libraries;
    std::vector<LibraryDupCounters> counters;
    std::vector<LocusStatHistogram> histograms; // empty after a merge of partial files

    // Index of a library by name, added (with zero counters) when new.
    size_t library(const std::string& name);
    // Adds one shard's counters and histograms, library by library.
    void add(const std::vector<LibraryDupCounters>& c, const std::vector<LocusStatHistogram>& h);
};

// Library size by the Lander-Waterman relation; 0 without duplicates, -1
// (with the bracket message on err) when the equation has no bracketed root.
int64_t estimateLibrarySize(const LibraryDupCounters& c, FILE* err = stderr);

// The summary on out; with histogram also the optical histogram's bins.
void printDupSummary(FILE* out, const DupMetricsTotals& totals, bool histogram);

// Writes the metrics file through the safe-output layer: the partial form
// when partial, else the table (and, for one library, the expected-return
// histogram). Throws RuntimeError.
void writeDupMetrics(const DupMetricsTotals& totals, const std::string& path, bool partial,
                     const std::string& cmdline);
// The same into an output opened before (and committed here).
void writeDupMetrics(const DupMetricsTotals& totals, OutputFile& output, bool partial,
                     const std::string& cmdline);

// Adds one partial file's counters into totals, libraries matched by name.
// Throws InvalidArgument naming the file when it cannot be read or holds a
// line it cannot take.
void mergePartialMetrics(const std::string& path, DupMetricsTotals& totals);
// The same over the file's text.
void mergePartialMetricsText(const std::string& path, const std::string& text, DupMetricsTotals& totals);

#endif
