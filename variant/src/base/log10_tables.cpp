/*
 * Does probability arithmetic in base-10 logs, using cached logs, factorials and sum terms, with
 * direct formulas beyond the integer caches. Log10Tables feeds the inline log10_int through the
 * atomics in log10_detail, and the factorial and binomial functions through tables(). The larger
 * sum tables are built when log10_add or log10_add_f first needs them. Growing the integer caches
 * can move their storage, so it must finish before other threads read.
 */
#include "base/log10_tables.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using PowFn = double (*)(double, double);
using PowfFn = float (*)(float, float);

// Looked up by name in the running process so that every 10^x, the tables'
// included, comes from the same C library routine and none is folded or
// substituted at compile time.
template <typename Fn>
Fn lookup(const char* name, Fn fallback)
{
    void* sym = dlsym(RTLD_DEFAULT, name);
    return sym ? reinterpret_cast<Fn>(sym) : fallback;
}

PowFn powFn()
{
    static const PowFn fn = lookup<PowFn>("pow", [](double b, double e) { return std::pow(b, e); });
    return fn;
}

PowfFn powfFn()
{
    static const PowfFn fn = lookup<PowfFn>("powf", [](float b, float e) { return std::pow(b, e); });
    return fn;
}

constexpr int kCacheStart = 201;
// The last entry is reachable: a difference of 7.99996 is below 8 yet rounds to index 80000.
constexpr int kSumTableSize = 80001; // differences 0 to 8 in steps of 1e-4
constexpr double kSumStep = 0.0001;
constexpr double kInvLn10 = 0.4342944819032518;

struct Log10Tables {
    std::vector<double> log10;     // log10(i)
    std::vector<double> factorial; // log10(i!)

    Log10Tables() { grow(kCacheStart); }

    void grow(int n)
    {
        size_t i = log10.size();
        if (static_cast<size_t>(n) <= i)
            return;
        log10.resize(static_cast<size_t>(n));
        factorial.resize(static_cast<size_t>(n));
        // Index 0 is set by hand because log10(0) is minus infinity while 0! is 1, whose log is 0;
        // the loop then builds each factorial from the one before.
        if (i == 0) {
            log10[0] = -std::numeric_limits<double>::infinity();
            factorial[0] = 0;
            i = 1;
        }
        for (; i < static_cast<size_t>(n); ++i) {
            log10[i] = std::log10(static_cast<double>(i));
            factorial[i] = factorial[i - 1] + log10[i];
        }
        // The pointer goes out before the count, so a reader that acquires the new count also sees
        // the storage holding that many entries.
        log10_detail::ints.store(log10.data(), std::memory_order_relaxed);
        log10_detail::intCount.store(n, std::memory_order_release);
    }
};

// log10(1 + 10^(-i * 1e-4)): about a megabyte that most runs never read,
// so it is built on first use (thread-safe) rather than at start-up.
struct Log10SumTables {
    std::vector<double> sum;
    std::vector<float> sum_f;

    Log10SumTables() : sum(kSumTableSize), sum_f(kSumTableSize)
    {
        for (int i = 0; i < kSumTableSize; ++i) {
            sum[static_cast<size_t>(i)] = std::log10(1.0 + pow10_d(-static_cast<double>(i) * kSumStep));
            sum_f[static_cast<size_t>(i)] = static_cast<float>(sum[static_cast<size_t>(i)]);
        }
    }
};

const Log10SumTables& sumTables()
{
    static const Log10SumTables t;
    return t;
}

// Built on first use, so that static initialisers elsewhere may call in.
Log10Tables& tables()
{
    static Log10Tables t;
    return t;
}

// Build them before main, while only one thread runs.
[[maybe_unused]] const Log10Tables& kTablesBuilt = tables();
[[maybe_unused]] const std::array<double, 128>& kErrorProbabilitiesBuilt =
    qualityErrorProbabilities();

} // namespace

namespace log10_detail {
// Constant initialisation gives these their empty values before any static constructor runs, so it
// cannot wipe a pointer that an early caller has already published.
constinit std::atomic<const double*> ints{nullptr};
constinit std::atomic<int> intCount{0};
constinit std::atomic<const double*> sums{nullptr};
constinit std::atomic<const float*> sumsF{nullptr};

// Reached for negative n, for n past the cache, and before the cache is published; in that last
// case tables() builds and publishes it.
double log10IntSlow(int n)
{
    if (n < 0)
        return std::numeric_limits<double>::quiet_NaN();
    const auto& cache = tables().log10;
    if (static_cast<size_t>(n) < cache.size())
        return cache[static_cast<size_t>(n)];
    return std::log10(static_cast<double>(n));
}

// Racing threads are harmless here: sumTables() builds once and each thread stores the same
// pointer. The release store pairs with the acquire load in addFromTable.
const double* buildSums()
{
    const double* t = sumTables().sum.data();
    sums.store(t, std::memory_order_release);
    return t;
}

const float* buildSumsF()
{
    const float* t = sumTables().sum_f.data();
    sumsF.store(t, std::memory_order_release);
    return t;
}
} // namespace log10_detail

double pow10_d(double x)
{
    return powFn()(10.0, x);
}

float pow10_f(float x)
{
    return powfFn()(10.0f, x);
}

const std::array<double, 128>& qualityErrorProbabilities()
{
    static const std::array<double, 128> table = [] {
        std::array<double, 128> t{};
        for (size_t q = 0; q < t.size(); ++q)
            t[q] = pow10_d(-static_cast<double>(q) / 10.0);
        return t;
    }();
    return table;
}

void log10_cache_reserve(int n)
{
    tables().grow(n);
}

double log10_factorial(int n)
{
    if (n < 0)
        return std::numeric_limits<double>::quiet_NaN();
    const auto& cache = tables().factorial;
    if (static_cast<size_t>(n) < cache.size())
        return cache[static_cast<size_t>(n)];
    // ln(n!) is lgamma(n + 1), here scaled to base 10. lgamma_r writes the sign to a local, where
    // plain lgamma would set the shared signgam.
    int sign;
    return lgamma_r(n + 1.0, &sign) * kInvLn10;
}

double log10_binomial_coeff(int n, int k)
{
    if (k > n || n < 0 || k < 0)
        return std::numeric_limits<double>::quiet_NaN();
    // For n = 5 and k = 2 this is log10(120) - log10(2) - log10(6) = 1, the log of 10.
    return log10_factorial(n) - log10_factorial(k) - log10_factorial(n - k);
}

double log10_binomial_prob(int n, int k, double log10_p)
{
    if (log10_p > 1e-18)
        return std::numeric_limits<double>::quiet_NaN();
    const double log10_q = log10_p <= 0 ? std::log10(1.0 - pow10_d(log10_p)) : 0.0;
    // p^0 and q^0 are 1 even where p or q is 0: 0 * -inf would be NaN.
    const double fails = n - k == 0 ? 0.0 : (n - k) * log10_q;
    const double hits = k == 0 ? 0.0 : k * log10_p;
    // A k outside 0..n makes the coefficient NaN, which carries through the sum.
    return fails + (hits + log10_binomial_coeff(n, k));
}

double log10_sum_log10(std::span<const double> v)
{
    const double m = *std::max_element(v.begin(), v.end());
    // With only minus infinities, x - m below would be NaN.
    if (m == -std::numeric_limits<double>::infinity())
        return m;
    // Terms are taken relative to the maximum to avoid underflow: 10^-400 is 0 in a double, but
    // two values of -400 sum to 2 here and give about -399.699.
    double sum = 0;
    for (double x : v)
        sum += pow10_d(x - m);
    return m + std::log10(sum);
}

void normalize_log10(std::span<double> v, bool log10_out)
{
    const double m = *std::max_element(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += pow10_d(x - m);
    // For {-1, -1} the total is about -0.699, so each share is about -0.301, or 0.5 when linear.
    const double total = m + std::log10(sum);
    for (double& x : v)
        x = log10_out ? x - total : pow10_d(x - total);
}
