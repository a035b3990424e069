// The copy-number segment table, read over a fixed list of eight probes:
// every segment read covers probes of the list, one after the other.

#include "fuzz_util.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Segments.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Target> targets = [] {
        std::vector<Target> t;
        for (int i = 0; i < 5; ++i)
            t.push_back({"chr1", uint32_t(1000 + 100 * i), uint32_t(1050 + 100 * i), ""});
        for (int i = 0; i < 3; ++i)
            t.push_back({"chr2", uint32_t(200 + 100 * i), uint32_t(250 + 100 * i), ""});
        return t;
    }();
    static const std::vector<double> values = {0.1, 0.2, 0.3, 0.4, 0.5, 1.1, 1.2, 1.3};
    const std::string path = fuzz::writeScratch(".tsv", data, size);
    fuzz::expectCleanRefusal([&] {
        auto s = Segments::readSegments("S1", path, probesOf(targets), values.data());
        int32_t next = 0;
        for (const auto& seg : s->segments()) {
            if (seg->start != next || seg->end <= seg->start || seg->end > 8 ||
                seg->values.size() != size_t(seg->numProbes))
                std::abort();
            next = seg->end;
        }
        s->mergeNeutral();
    });
    return 0;
}
