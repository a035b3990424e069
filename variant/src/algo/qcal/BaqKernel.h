#ifndef VARIANT_ALGO_QCAL_BAQKERNEL_H
#define VARIANT_ALGO_QCAL_BAQKERNEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Base alignment quality (H. Li 2011): a banded glocal profile HMM of each
// read against its reference window gives, per base, its most probable
// match or insertion cell and how sure that place is.
//
// Each row of the forward and backward passes waits on a chain of deletion
// states across the band, so one read keeps the processor waiting. Reads
// whose query and window lengths agree share their whole band geometry:
// up to four of them go through the passes side by side, one per vector
// lane, each lane doing the single-read operations in their order, so the
// results are the same bits whichever reads share a run.

struct BaqParams {
    double gapOpen;
    double gapExtension;
    int32_t bandWidth;
    int32_t minBaqQuality;
    const double* emission; // [2q] mismatch, [2q + 1] match, q 0..93
};

struct BaqJob {
    const char* window; // reference, any case; not ACGT reads as n
    int32_t windowLength;
    const char* query;
    int32_t queryLength; // at least 1
    const uint8_t* quals;
    int32_t* state; // out, per query base: (reference index) * 4 + 0 match / 1 insertion
    uint8_t* baq;   // out, per query base
    double* posterior = nullptr; // out if set, per query base: its cell's share of the band
};

// a c g t (lower case) for those letters in either case, else n.
char normalizeBase(char b);

class BaqBatch {
public:
    // Runs every job; jobs of one geometry share vector runs where the
    // processor has AVX.
    void run(const BaqParams& params, const BaqJob* jobs, size_t count);

    struct Scratch {
        std::vector<double> values;
        std::vector<uint8_t> codes;
    };

private:
    Scratch scratch_;
    std::vector<uint32_t> order_;
};

#endif
