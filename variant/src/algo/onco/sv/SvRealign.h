#ifndef VARIANT_ALGO_ONCO_SV_SVREALIGN_H
#define VARIANT_ALGO_ONCO_SV_SVREALIGN_H

// The realignment step of the SV detection: the sequences of candidates
// whose clip reads map poorly, and the clipped parts of breakpoint records
// no call explains, go to an external mapper as FASTQ; the alignments it
// returns decide which become IMPRECISE records.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/SvEventCalls.h"

struct RealignSettings {
    // The mapper: its words, then the reference path as the last argument;
    // FASTQ on standard input, SAM on standard output. Empty: no step.
    std::string mapCommand;
    std::string referencePath;
    // Stem of the scratch FASTQ and SAM, in the run's private directory.
    std::string mapTempBase;
    bool debug = false; // keeps the mapper's error output
    uint32_t minMutLen = 40;
    uint32_t minReadSupport = 8;
    uint32_t initMinMutLen = 70;
    uint32_t initMinReadSupport = 5;
    uint32_t minSVSize = 150;
    uint32_t maxSVSize = 2147483647;
    bool fusionOn = false;
};

// Line words of a candidate's inversion: POS, END - 1 (END is hi + 1).
// False when its length is outside [minSize, maxSize].
bool realignedInversionSpan(const EventCandidate& c, uint32_t minSize, uint32_t maxSize, uint32_t& lo, uint32_t& hi);
// The same for a deletion or duplication; isDeletion when the second end
// lies before the first.
bool realignedDelDupSpan(const EventCandidate& c, uint32_t minSize, uint32_t maxSize, uint32_t& lo, uint32_t& hi,
                         bool& isDeletion);

// Runs the step. The mapper failing to start, exiting non-zero or by a
// signal, or returning a malformed or missing SAM is reported on standard
// error and the step writes nothing; the scratch files are removed on every
// path. Throws RuntimeError when the FASTQ cannot be created or written.
// The candidates are the four lists the inversion and deletion/duplication
// tests queued. Returns whether the realigned calls were written.
bool realignCandidates(const RealignSettings& settings, EventCallContext& ctx,
                       std::vector<EventCandidate>& inversionSingles, std::vector<EventCandidate>& inversionPairs,
                       std::vector<EventCandidate>& delDupSingles, std::vector<EventCandidate>& delDupPairs);

#endif
