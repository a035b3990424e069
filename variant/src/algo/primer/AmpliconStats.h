#ifndef VARIANT_ALGO_PRIMER_AMPLICONSTATS_H
#define VARIANT_ALGO_PRIMER_AMPLICONSTATS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

struct Amplicon;

// How reads matched the amplicon table: per amplicon by side, reads without
// amplicon, reads not examined, and reads whose two ends matched two
// different amplicons.
struct AmpliconStats {
    struct Counts {
        int64_t totalMatches = 0;
        int64_t matchStart = 0;
        int64_t matchEnd = 0;
        int64_t matchBoth = 0;

        Counts& operator+=(const Counts& o)
        {
            totalMatches += o.totalMatches;
            matchStart += o.matchStart;
            matchEnd += o.matchEnd;
            matchBoth += o.matchBoth;
            return *this;
        }
    };

    std::vector<Counts> perAmplicon; // by ordinal
    int64_t unmatched = 0;           // skipped reads included
    int64_t skipped = 0;             // unmapped, secondary, supplementary or without bases
    std::map<std::pair<int32_t, int32_t>, int64_t> crossMatched;

    // n amplicons, every counter zero.
    void reset(size_t n);
};

// Adds from into into under one process-wide lock, so that per-thread copies
// may merge from any thread.
void mergeAmpliconStats(AmpliconStats& into, const AmpliconStats& from);

// The "Amplicon stat:" summary and, when detailed, the per-amplicon table and
// the cross-matched pairs.
void printAmpliconStats(FILE* out, const AmpliconStats& stats, const std::vector<Amplicon>& amplicons,
                        bool detailed);

#endif
