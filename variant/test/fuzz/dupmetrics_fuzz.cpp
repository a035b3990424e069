// A partial duplication-metrics file of a sharded run, merged as the
// --merge run does, then summarised with the library-size estimate.

#include "fuzz_util.h"

#include <cstdio>
#include <string>

#include "algo/demo/DupMetrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::expectCleanRefusal([&] {
        DupMetricsTotals totals;
        mergePartialMetricsText("fuzz.txt", text, totals);
        // Twice: libraries meet by name, so nothing new appears.
        const size_t libraries = totals.libraries.size();
        mergePartialMetricsText("fuzz.txt", text, totals);
        if (totals.libraries.size() != libraries || totals.counters.size() != libraries)
            std::abort();
        static FILE* sink = std::fopen("/dev/null", "w");
        for (const LibraryDupCounters& c : totals.counters)
            (void)estimateLibrarySize(c, sink);
        printDupSummary(sink, totals, false);
    });
    return 0;
}
