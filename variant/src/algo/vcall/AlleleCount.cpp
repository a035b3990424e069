/*
 * Steps through genotypes held as copies per allele while keeping their VCF index in step, and
 * works the index out directly when counts were set by hand.
 */
#include "algo/vcall/AlleleCount.h"

#include <cstddef>
#include <cstdint>

#include "base/Assert.h"

namespace {

int64_t choose(int n, int k)
{
    if (k < 0 || k > n)
        return 0;
    int64_t c = 1;
    for (int i = 1; i <= k; i++)
        c = c * (n - k + i) / i;
    return c;
}

} // namespace

void AlleleCount::init(int nAlts, int ploidy)
{
    counts.assign(static_cast<size_t>(nAlts) + 1, 0);
    counts[0] = ploidy;
    total = ploidy;
    index = ploidy == 0 ? -1 : 0;
}

void AlleleCount::next()
{
    const size_t n = counts.size();
    if (n > 1 && counts[0] > 0) {
        counts[0]--;
        counts[1]++;
        index++;
        return;
    }
    // With no reference copies left, one copy moves up an allele and the rest return to the
    // reference: {0,2,0} becomes {1,0,1}.
    for (size_t i = 1; i + 1 < n; i++) {
        if (counts[i] > 0) {
            counts[0] = counts[i] - 1;
            counts[i] = 0;
            counts[i + 1]++;
            index++;
            return;
        }
    }
    if (n > 0)
        counts[n - 1] = 0;
    index = -1;
}

void AlleleCount::recalc()
{
    int s = 0;
    for (int c : counts)
        s += c;
    total = s;
    if (counts.empty() || s == 0)
        return;
    // Genotypes before this one: those whose highest alleles hold fewer
    // copies, counted from the last allele down.
    const int a = static_cast<int>(counts.size());
    int j = a - 1;
    int64_t idx = choose(s + a - 1, a - 1);
    // For {0,1,1}, idx starts at 6, loses choose(2, 2) = 1, and the index is 4, genotype 1/2.
    while (s != counts[j]) {
        s -= counts[j];
        idx -= choose(j + s - 1, j);
        j--;
    }
    index = static_cast<int>(idx - 1);
    VASSERT(index >= 0);
}
