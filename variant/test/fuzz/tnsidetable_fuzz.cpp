// The two side tables of the tumor-normal filters: the contamination table
// and the tumor segmentation table, read from one file. Every contamination
// comes from a row's second field; every segment is a row with four fields
// or more.

#include "fuzz_util.h"
#include "algo/onco/tnfilter/ContaminationGermlineFilters.h"

#include <cmath>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".tsv", data, size);
    fuzz::expectCleanRefusal([&] {
        for (const auto& [sample, c] : ContaminationTNFilter::readContaminationTable(path))
            if (sample.find('\t') != std::string::npos || sample.find('\n') != std::string::npos)
                std::abort();
    });
    fuzz::expectCleanRefusal([&] {
        for (const TumorSegment& s : GermlineTNFilter::readSegmentationTable(path, "TUMOR"))
            if (s.contig == "contig" || s.start < -1)
                std::abort();
    });
    return 0;
}
