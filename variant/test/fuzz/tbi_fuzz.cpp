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
    std::vector<std::string> names;
    for (const Contig& c : index.contigs())
        if (names.size() < 64)
            names.emplace_back(c.name);
    uint64_t sum = 0;
    for (const std::string& n : names) {
        GenomeIndex::ContigIndex* ci = index.getContigIndex(n.c_str());
        if (!ci)
            continue;
        for (const auto& r : kRegions) {
            ChunkList chunks;
            if (ci->query(r[0], r[1], chunks))
                for (const OffsetRange& c : chunks)
                    sum += static_cast<uint64_t>(c.first ^ c.second);
        }
        index.releaseContigIndex(ci);
    }
    fuzz::sink(static_cast<int64_t>(sum));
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
