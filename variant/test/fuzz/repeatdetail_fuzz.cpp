// The detail file RepeatStat reads without reads: one line per unit and
// copy count (unit, count, net change, reads at -7 to +7 units), then the
// insertion and deletion qualities fitted from them, as finish writes them.

#include "fuzz_util.h"
#include "algo/demo/RepeatCounts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".detail", data, size);
    static FILE* sink = std::fopen("/dev/null", "w");
    fuzz::expectCleanRefusal([&] {
        const RepeatStatOptions opt;
        FILE* in = std::fopen(path.c_str(), "r");
        if (!in)
            std::abort();
        RepeatCountMap counts;
        readRepeatCountDetail(in, opt.maxCount, "RepeatStat", counts);
        std::fclose(in);
        for (const auto& [unit, records] : counts)
            if (records.size() != opt.maxCount)
                std::abort();
        writeRepeatStatistics(sink, counts);
    });
    return 0;
}
