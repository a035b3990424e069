#ifndef VARIANT_BASE_LOG10_TABLES_H
#define VARIANT_BASE_LOG10_TABLES_H

#include <array>
#include <atomic>
#include <limits>
#include <span>

// Base-10 log-space arithmetic for likelihoods. The log10 and log10-factorial
// caches start with 201 entries and grow only through log10_cache_reserve,
// which must run during set-up, before other threads read them.

// Grows both caches to n entries; never shrinks.
void log10_cache_reserve(int n);

namespace log10_detail {
// Published once built (log10 cache: again after each growth); null or 0
// until then, so static initialisers elsewhere take the out-of-line path.
extern std::atomic<const double*> ints;
extern std::atomic<int> intCount;
extern std::atomic<const double*> sums;
extern std::atomic<const float*> sumsF;
double log10IntSlow(int n);
const double* buildSums();
const float* buildSumsF();

inline int sumIndex(double t)
{
    return static_cast<int>(t > 0 ? t + 0.5 : t - 0.5);
}

// log10_add for either width: the difference is taken in T and indexed in
// double, the table entry added in T.
template <typename T>
inline T addFromTable(T a, T b, std::atomic<const T*>& table, const T* (*build)())
{
    const T hi = a < b ? b : a;
    const T lo = a < b ? a : b;
    // The negated test also returns hi for inf - inf rather than index NaN.
    if (lo == -std::numeric_limits<T>::infinity() || !(hi - lo < 8))
        return hi;
    const T* t = table.load(std::memory_order_acquire);
    if (!t)
        t = build();
    return hi + t[static_cast<size_t>(sumIndex(static_cast<double>(hi - lo) * 10000))];
}
} // namespace log10_detail

// log10(n); NaN for n < 0, minus infinity for 0.
inline double log10_int(int n)
{
    if (n >= 0 && n < log10_detail::intCount.load(std::memory_order_acquire))
        return log10_detail::ints.load(std::memory_order_relaxed)[n];
    return log10_detail::log10IntSlow(n);
}
// log10(n!); NaN for n < 0. Beyond the cache from lgamma.
double log10_factorial(int n);
// log10 of n choose k; NaN when k > n or either is negative.
double log10_binomial_coeff(int n, int k);
// log10 of the binomial probability of k successes in n tries, with log10_p
// the log10 of the success probability; NaN when log10_p > 1e-18.
double log10_binomial_prob(int n, int k, double log10_p);

// log10 of the sum of 10^v over v (not empty).
double log10_sum_log10(std::span<const double> v);
// About log10(10^a + 10^b), from a table in steps of 1e-4. Inline: the
// exact allele-frequency recursion calls it for every sample and count.
inline double log10_add(double a, double b)
{
    return log10_detail::addFromTable(a, b, log10_detail::sums, log10_detail::buildSums);
}
inline float log10_add_f(float a, float b)
{
    return log10_detail::addFromTable(a, b, log10_detail::sumsF, log10_detail::buildSumsF);
}

// Turns v (not empty) into shares summing to 1: as log10 values when log10_out
// is set, else as linear values.
void normalize_log10(std::span<double> v, bool log10_out);

// 10^x through the C library's pow and powf.
double pow10_d(double x);
float pow10_f(float x);

// Error probability of each Phred quality: entry q is 10^(-q/10), q 0..127.
const std::array<double, 128>& qualityErrorProbabilities();

#endif
