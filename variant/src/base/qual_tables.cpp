#include "base/qual_tables.h"

#include <cmath>

#include "base/log10_tables.h"

namespace {

constexpr int kQuals = 128;
static_assert(match_to_match_index(254, 254) == kMatchToMatchEntries - 1);

double g_qual_error_prob[kQuals];
float g_qual_error_prob_f[kQuals];

// log10(1 + 10^(-d/10)) for the quality differences d that the sum keeps.
constexpr int kMaxSumDiff = 80;
double g_sum_term[kMaxSumDiff + 1];

double matchToMatch(int hi, int lo)
{
    // log10 of the sum of the two error probabilities, exact enough for
    // differences up to 8 orders of magnitude and the smaller one alone beyond.
    double s = -0.1 * lo;
    if (hi - lo <= kMaxSumDiff)
        s += g_sum_term[hi - lo];
    const double u = pow10_d(s);
    if (u >= 1)
        return 0;
    return pow10_d(std::log(1.0 - u) * 0.43429448190325176);
}

struct Build {
    Build()
    {
        for (int q = 0; q < kQuals; ++q) {
            g_qual_error_prob[q] = pow10_d(-q / 10.0);
            g_qual_error_prob_f[q] = pow10_f(static_cast<float>(-q) / 10.0f);
        }
    }
} const g_build;

// About 400 kB and 65,000 powers that only the pair-HMM reads: built on its
// first use (thread-safe) rather than before every run's main.
struct MatchToMatch {
    double prob[kMatchToMatchEntries];
    float prob_f[kMatchToMatchEntries];

    MatchToMatch()
    {
        // Each difference recurs for every pair: its term is made once.
        for (int d = 0; d <= kMaxSumDiff; ++d)
            g_sum_term[d] = std::log10(1.0 + pow10_d(-0.1 * d));
        for (int hi = 0; hi <= 254; ++hi)
            for (int lo = 0; lo <= hi; ++lo) {
                const double v = matchToMatch(hi, lo);
                prob[match_to_match_index(hi, lo)] = v;
                prob_f[match_to_match_index(hi, lo)] = static_cast<float>(v);
            }
    }
};

const MatchToMatch& matchToMatchTables()
{
    static const MatchToMatch* const t = new MatchToMatch; // never freed: read until exit
    return *t;
}

} // namespace

const double* const qual_error_prob = g_qual_error_prob;
const float* const qual_error_prob_f = g_qual_error_prob_f;

const double* match_to_match_prob()
{
    return matchToMatchTables().prob;
}

const float* match_to_match_prob_f()
{
    return matchToMatchTables().prob_f;
}
