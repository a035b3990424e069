// The two VCF fields the contamination estimate reads at a site: the
// population's allele frequencies in INFO and the GT of a genotype column.
// The input is INFO, FORMAT and the sample columns separated by tabs; its
// first byte picks the sample column.

#include "fuzz_util.h"
#include "algo/onco/ContaminationAssessmentEstimate.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string cols[3];
    size_t k = 0;
    for (size_t i = 0; i < size; i++) {
        const char c = static_cast<char>(data[i]);
        if (c == '\t' && k < 2)
            k++;
        else if (c != '\0')
            cols[k] += c;
    }
    SiteInfo site;
    if (parsePopulationAlleles(cols[0].c_str(), "CEU", site)) {
        // Both alleles come from inside the population's braces.
        const size_t open = cols[0].find("CEU");
        if (open == std::string::npos || cols[0].find(site.majorAllele, open) == std::string::npos ||
            cols[0].find(site.minorAllele, open) == std::string::npos)
            std::abort();
    }
    const int index = size ? data[0] % 4 - 1 : 0;
    if (isHomVarGenotype(cols[1].c_str(), cols[2].c_str(), index) && cols[2].find("1/1") == std::string::npos)
        std::abort();
    return 0;
}
