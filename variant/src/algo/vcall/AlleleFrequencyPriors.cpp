#include "algo/vcall/AlleleFrequencyPriors.h"

#include <cmath>
#include <cstdio>

#include "base/Exception.h"
#include "base/errmsg.h"

const std::vector<double>& logPriors(AlleleFrequencyPriors& priors, int n, bool snp)
{
    std::vector<double>& v = (snp ? priors.snpLogPriors : priors.indelLogPriors)[n];
    if (!v.empty())
        return v;
    const double het = snp ? priors.snpHeterozygosity : priors.indelHeterozygosity;
    v.resize(static_cast<size_t>(n) + 1);
    double s = 0;
    for (int k = 1; k <= n; k++) {
        v[k] = std::log10(het / k);
        s += het / k;
    }
    if (s > 1) {
        v.clear();
        fprintf(stderr,
                ERRMSG_LOOKUP("The heterozygosity value is set too high, please reduce it to "
                              "below %g\n"),
                het / s);
        throw RuntimeError(ERRMSG_FORMAT("Invalid sum of priors"));
    }
    v[0] = std::log10(1 - s);
    return v;
}
