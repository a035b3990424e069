// A call-set data line as the call-set metrics count it: alleles classified,
// genotypes and allele depths read for three samples. The input is the line
// from REF on (CHROM, POS and ID are supplied).

#include "fuzz_util.h"
#include "algo/metrics/CollectVCMetrics.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = "c1\t100\t.\t";
    for (size_t i = 0; i < size; i++)
        if (data[i] != '\0' && data[i] != '\n')
            text += static_cast<char>(data[i]);
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    VCFCache::Event ev;
    if (ev.parse(line.data()) != 0)
        return 0;
    VCCounter counter(3);
    counter.countRecord(ev, size % 2, size % 3 == 0);
    // One record: at most one of each count, and a sample never counts what
    // the whole set does not.
    const VCSummaryMetrics& s = counter.summary;
    const int64_t counts[] = {s.totalSnps, s.filteredSnps, s.totalIndels, s.filteredIndels,
                              s.numSingletons, s.numInDbSnp, s.numInDbSnpIndels};
    for (int64_t c : counts)
        if (c < 0 || c > 1)
            std::abort();
    if (s.totalSnps + s.filteredSnps + s.totalIndels + s.filteredIndels + s.totalMultiallelicSnps +
            s.totalComplexIndels > 1)
        std::abort();
    for (const VCDetailMetrics& d : counter.samples) {
        if (d.totalSnps > s.totalSnps || d.totalIndels > s.totalIndels ||
            d.numSingletons > s.numSingletons || d.hetCount + d.homvarCount > 1)
            std::abort();
    }
    return 0;
}
