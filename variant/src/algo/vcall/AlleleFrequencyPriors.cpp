#include "algo/vcall/AlleleFrequencyPriors.h"

#include <cmath>
#include <cstdio>

#include "base/Exception.h"
#include "base/errmsg.h"

namespace {
// Values one table keeps (32 MB): a cohort whose sites have every count up
// to 2 x 10,000 samples would keep 0.8 GB per table and engine. Dropped
// tables are made again, to the same values.
constexpr size_t kKeptValues = size_t{1} << 22;
} // namespace

const std::vector<double>& logPriors(AlleleFrequencyPriors& priors, int n, bool snp)
{
    std::map<int, std::vector<double>>& table = snp ? priors.snpLogPriors : priors.indelLogPriors;
    auto found = table.find(n);
    if (found != table.end())
        return found->second;
    size_t& kept = snp ? priors.snpLogPriorValues : priors.indelLogPriorValues;
    if (kept + static_cast<size_t>(n) + 1 > kKeptValues) {
        table.clear();
        kept = 0;
    }
    std::vector<double>& v = table[n];
    const double het = snp ? priors.snpHeterozygosity : priors.indelHeterozygosity;
    v.resize(static_cast<size_t>(n) + 1);
    double s = 0;
    for (int k = 1; k <= n; k++) {
        v[k] = std::log10(het / k);
        s += het / k;
    }
    if (s > 1) {
        table.erase(n);
        fprintf(stderr,
                ERRMSG_LOOKUP("The heterozygosity value is set too high, please reduce it to "
                              "below %g\n"),
                het / s);
        throw RuntimeError(ERRMSG_FORMAT("Invalid sum of priors"));
    }
    v[0] = std::log10(1 - s);
    kept += v.size();
    return v;
}
