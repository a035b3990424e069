// Region strings and comma-separated region lists, as given on the command
// line and in region files.

#include "fuzz_util.h"
#include "readdata/Region.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::expectCleanRefusal([&] {
        Region r;
        std::string one = text;
        if (Region::parse(r, one.data()))
            (void)Region::toString(r);
    });
    fuzz::expectCleanRefusal([&] {
        RegionMap regions;
        std::string list = text;
        if (parse_region_list(list.data(), regions))
            merge_region_map(regions);
    });
    return 0;
}
