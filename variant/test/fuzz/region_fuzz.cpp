// Region strings and comma-separated region lists, as given on the command
// line and in region files; a list as --shard regions is also cut into the
// shard pieces of a small contig list, as the driver does.

#include "fuzz_util.h"
#include "driver/ShardPieces.h"
#include "readdata/Contig.h"
#include "readdata/Region.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::expectCleanRefusal([&] {
        Region r;
        std::string one = text;
        if (Region::parse(r, one.data())) {
            if (!isNoCoor(r.contig) && r.end <= r.start)
                std::abort();
            (void)Region::toString(r);
        }
    });
    fuzz::expectCleanRefusal([&] {
        RegionMap regions;
        std::string list = text;
        if (!parse_region_list(list.data(), regions))
            return;
        for (const auto& [name, v] : regions)
            for (const Region& one : v)
                (void)Region::toString(one);
        static const std::vector<Contig> contigs = {
            {"chr1", 0, 248956422}, {"chr2", 0, 1000}, {"chrM", 0, 16569}, {"NO_COOR", 0, 0}};
        std::vector<Region> walk;
        buildRegionList(contigs, nullptr, walk);
        std::vector<Shard> pieces;
        uint64_t bases = 0;
        buildShardPieces(contigs, walk, regions, pieces, bases);
        for (const Shard& s : pieces)
            if (s.end < s.start && !isNoCoor(s.contig))
                std::abort();
        merge_region_map(regions);
    });
    return 0;
}
