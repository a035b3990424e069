// The two VCF fields the contamination estimate reads at a site: the
// population's allele frequencies in INFO and the GT of a genotype column.
// The input is INFO, FORMAT and the sample columns separated by tabs; its
// first byte picks the sample column.

#include "fuzz_util.h"
#include "algo/onco/ContaminationAssessmentEstimate.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> cols = fuzz::tabFields(data, size, 3);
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
