#ifndef VARIANT_ALGO_ONCO_SV_EVENTCANDIDATE_H
#define VARIANT_ALGO_ONCO_SV_EVENTCANDIDATE_H

#include <cstdint>
#include <string>
#include <vector>

// An event whose clip reads map poorly, kept with its junction sequences
// until the realignment decides it.
struct EventCandidate {
    std::string seq1;
    std::string contig;
    std::string seq2; // two-sequence candidates only
    int32_t support = 0;
    int32_t pos1 = 0;
    int32_t pos2 = 0;
    // Inversions: length of the first junction piece of seq1; deletions and
    // duplications: the join shift (0 to -10).
    int32_t len1 = 0;
    int32_t len2 = 0;
    // 1 or -1: the breakpoint the single sequence belongs to; 0: both sides.
    int32_t kind = 0;
    double mapq1 = 0;
    double mapq2 = 0;
    double mapq3 = 0;
    double mapq4 = 0;
    float ratio1 = 0;
    float ratio2 = 0;
    std::vector<float> cov1;
    std::vector<float> cov2;
    char refBase = 0;
};

#endif
