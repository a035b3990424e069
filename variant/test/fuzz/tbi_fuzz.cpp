// Tabix indexes (.tbi) next to a bgzip-compressed VCF: the index loaded
// eagerly and lazily, queried for a few regions per contig, then the region
// cache reading the data through it. The input holds the index, then the
// VCF after a "#--next-file--" line; each is compressed here unless it is
// gzip data already, taken as is (so a peer's compressed file keeps the
// offsets its index names).

#include "fuzz_util.h"
#include "vcf_fuzz_util.h"

#include <string>
#include <vector>

#include "readdata/Tabix.h"

namespace {

void queryAll(GenomeIndex& index)
{
    static const uint32_t kRegions[][2] = {
        {0, 1}, {0, 16384}, {16383, 16385}, {100000, 200000}, {0, Tabix::kMaxEnd}, {Tabix::kMaxEnd - 1, 0xFFFFFFFFu},
    };
    fuzz::queryRegions(index, kRegions);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string_view> parts = fuzz::splitInput(data, size, 2);
    std::string path = fuzz::scratchPath(".vcf.gz");
    fuzz::writeMaybeBgzf(path, parts[1]);
    // Stored blocks: an index of more than 16 KiB is loaded lazily.
    fuzz::writeMaybeBgzf(path + ".tbi", parts[0], 0);

    for (bool lazy : {false, true}) {
        fuzz::expectCleanRefusal([&] {
            GenomeIndex::Param param;
            param.lazy = lazy;
            param.coarse = lazy;
            Tabix index(param);
            if (index.load(path))
                queryAll(index);
        });
    }
    fuzz::expectCleanRefusal([&] { fuzz::readIndexedVcf(path); });
    return 0;
}
