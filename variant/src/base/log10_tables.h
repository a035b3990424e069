#ifndef VARIANT_BASE_LOG10_TABLES_H
#define VARIANT_BASE_LOG10_TABLES_H

#include <array>
#include <span>

// Base-10 log-space arithmetic for likelihoods. The log10 and log10-factorial
// caches start with 201 entries and grow only through log10_cache_reserve,
// which must run during set-up, before other threads read them.

// Grows both caches to n entries; never shrinks.
void log10_cache_reserve(int n);

// log10(n); NaN for n < 0, minus infinity for 0.
double log10_int(int n);
// log10(n!); NaN for n < 0. Beyond the cache from lgamma.
double log10_factorial(int n);
// log10 of n choose k; NaN when k > n or either is negative.
double log10_binomial_coeff(int n, int k);
// log10 of the binomial probability of k successes in n tries, with log10_p
// the log10 of the success probability; NaN when log10_p > 1e-18.
double log10_binomial_prob(int n, int k, double log10_p);

// log10 of the sum of 10^v over v (not empty).
double log10_sum_log10(std::span<const double> v);
// About log10(10^a + 10^b), from a table in steps of 1e-4.
double log10_add(double a, double b);
float log10_add_f(float a, float b);

// Turns v (not empty) into shares summing to 1: as log10 values when log10_out
// is set, else as linear values.
void normalize_log10(std::span<double> v, bool log10_out);

// 10^x through the C library's pow and powf.
double pow10_d(double x);
float pow10_f(float x);

// Error probability of each Phred quality: entry q is 10^(-q/10), q 0..127.
const std::array<double, 128>& qualityErrorProbabilities();

#endif
