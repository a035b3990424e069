#ifndef VARIANT_BASE_QUAL_TABLES_H
#define VARIANT_BASE_QUAL_TABLES_H

// Phred-scale probability tables, read-only once built. The error
// probabilities are filled before main runs (static initialisers of other
// files must not read them).

// Entry q: 10^(-q/10), the error probability of quality q (0 .. 127).
extern const double* const qual_error_prob;
// The same values from the single-precision power function.
extern const float* const qual_error_prob_f;

constexpr int kMatchToMatchEntries = 255 * 256 / 2;
// 1 - (10^(-lo/10) + 10^(-hi/10)) for 0 <= lo <= hi <= 254, at index
// match_to_match_index(hi, lo); 0 where the two error terms reach 1. Built on
// first call, from any thread.
const double* match_to_match_prob();
// The same entries, computed in double and stored in single precision.
const float* match_to_match_prob_f();

constexpr int match_to_match_index(int hi, int lo)
{
    return hi * (hi + 1) / 2 + lo;
}

#endif
