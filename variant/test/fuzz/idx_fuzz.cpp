// Feature indexes (.idx, linear bins or interval tree) next to a plain VCF:
// the index loaded and queried for a few regions per contig, then the
// region cache reading the data through it. The input holds the index, then
// the VCF text after a "#--next-file--" line.

#include "fuzz_util.h"
#include "vcf_fuzz_util.h"

#include <string>
#include <vector>

#include "readdata/LinearIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string_view> parts = fuzz::splitInput(data, size, 2);
    std::string path = fuzz::writeScratch(".vcf", parts[1]);
    fuzz::writeScratch(".vcf.idx", parts[0]);

    fuzz::expectCleanRefusal([&] {
        LinearIndex index{GenomeIndex::Param()};
        if (!index.load(path))
            return;
        static const uint32_t kRegions[][2] = {
            {0, 1}, {0, 8000}, {7999, 8001}, {100000, 200000}, {0, 0xFFFFFFFFu}, {0xFFFFFFFEu, 0xFFFFFFFFu},
        };
        fuzz::queryRegions(index, kRegions);
    });
    fuzz::expectCleanRefusal([&] { fuzz::readIndexedVcf(path); });
    return 0;
}
