// Interval files as given to --interval and to the target/bait options:
// Picard interval lists, BED, VCF and region-string files, plain or
// bgzip-compressed, or region strings on the command line. Up to two files
// (cut at the split line) go into one list, which is then padded, merged,
// checked against a contig list and turned into the walk's regions.
//
// The first byte picks how the files are given: bits 0-1 plain file,
// bgzip-compressed by our writer, raw bytes named .gz, or comma-separated
// region strings; bits 2-4 the padding.

#include "fuzz_util.h"
#include "driver/ShardPieces.h"
#include "readdata/Contig.h"
#include "readdata/IntervalList.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<Contig>& contigList()
{
    static const std::vector<Contig> contigs = {
        {"chr1", 0, 248956422}, {"chr2", 0, 1000}, {"chrM", 0, 16569},
        {"20", 0, 64444167},    {"chrX", 0, 0},    {"NO_COOR", 0, 0},
    };
    return contigs;
}

bool loadOne(IntervalList& list, int how, std::string_view text, int n)
{
    const std::string suffix = std::to_string(n) + (how == 0 ? ".interval_list" : ".bed.gz");
    switch (how) {
    case 0:
    case 2:
        return list.load(fuzz::writeScratch(suffix.c_str(), text));
    case 1: {
        const std::string path = fuzz::scratchPath(suffix.c_str());
        IOHandle* inner = openIOHandle(path.c_str(), "w");
        if (!inner)
            std::abort();
        BGZFHandle out(inner, 1);
        if (out.write(text.data(), text.size()) != static_cast<int64_t>(text.size()) ||
            out.close() != 0)
            std::abort();
        return list.load(path);
    }
    default:
        return list.parse(std::string(text));
    }
}

void use(IntervalList& list, int padding)
{
    static const int64_t pads[] = {0, 1, 100, -1, -50, 4294967295LL, -4294967295LL, 1 << 20};
    list.pad(pads[padding & 7]);
    list.merge();
    uint64_t n = 0;
    for (const auto& v : list.intervals())
        for (const NamedInterval& iv : v) {
            if (iv.end <= iv.start || !iv.contig)
                std::abort(); // merge drops empty intervals
            n += iv.name.size();
        }
    (void)n;
    (void)list.checkContigs(contigList());

    std::vector<Region> regions;
    buildRegionList(contigList(), &list, regions);
    std::vector<Shard> pieces;
    uint64_t bases = 0;
    buildShardPieces(contigList(), regions, RegionMap(), pieces, bases);

    std::map<std::string, std::vector<NamedInterval>> sorted;
    list.exportSorted(sorted);
    RegionMap map;
    list.toMap(map);
    // Merged intervals of one contig cover at most 2^32 bases, so a coarse
    // split stays small; skip lists with many contigs.
    if (list.contigs().size() <= 16) {
        list.split(1u << 22);
        list.shrinkOverlaps();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int how = data[0] & 3;
    const int padding = (data[0] >> 2) & 7;
    const auto files = fuzz::splitInput(data + 1, size - 1, 2);
    fuzz::expectCleanRefusal([&] {
        IntervalList list;
        if (!loadOne(list, how, files[0], 0))
            return;
        if (!files[1].empty() && !loadOne(list, how, files[1], 1))
            return;
        use(list, padding);
    });
    return 0;
}
