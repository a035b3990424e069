// Recalibration table files as -q and QualCalFilter read them: load with all
// checks, build the lookups, bind read groups and recalibrate reads through
// them; and as the plot mode reads them, turned into plot rows.

#include "fuzz_util.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/qcal/QualCal.h"
#include "algo/qcal/ReadQualCal.h"
#include "readdata/IOHandle.h"

namespace {

// Reads of several lengths, strands and platforms through every read group.
void recalibrate(ReadQualCal& t, const uint8_t* data, size_t size)
{
    static const char* const platforms[] = {"ILLUMINA", "LS454", "PACBIO", "IONTORRENT", "SOLID"};
    int k = 0;
    const int longest = std::min(t.args.maximum_cycle_value, 150);
    for (const auto& entry : t.readGroupIndex) {
        const int index = t.bindReadGroup(entry.first.c_str(), platforms[k++ % 5]);
        if (index < 0)
            continue;
        for (int len : {1, 8, 9, 17, longest}) {
            if (len > longest)
                continue;
            std::string bases(static_cast<size_t>(len), 'A'), bi(bases), bd(bases);
            std::vector<uint8_t> quals(static_cast<size_t>(len));
            for (int i = 0; i < len; ++i) {
                const uint8_t b = size ? data[(static_cast<size_t>(i) * 7 + static_cast<size_t>(len)) % size] : 0;
                bases[static_cast<size_t>(i)] = "ACGTNacgt*="[b % 11];
                quals[static_cast<size_t>(i)] = static_cast<uint8_t>(b % 2 ? b % 94 : b);
                bi[static_cast<size_t>(i)] = static_cast<char>(33 + b % 94);
                bd[static_cast<size_t>(i)] = static_cast<char>(b % 2 ? 'N' : b);
            }
            for (uint16_t flag : {0, 0x10, 0x81, 0x91}) {
                std::vector<uint8_t> q = quals;
                std::string i = bi, d = bd;
                t.recalibrateRead(bases.data(), len, flag, q.data(), i.data(), d.data(), index);
            }
        }
    }
    // A read group the table does not bind, and a read longer than its limit.
    std::vector<uint8_t> q(4, 30);
    t.recalibrateRead("ACGT", 4, 0, q.data(), nullptr, nullptr, -1);
    t.recalibrateRead("ACGT", 4, 0, q.data(), nullptr, nullptr, 1 << 20);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".table", data, size);
    fuzz::expectCleanRefusal([&] {
        ReadQualCal t(path, false);
        t.setStaticLevels({10, 20, 30});
        t.load(1);
        t.setThreadPool(nullptr);
        recalibrate(t, data, size);
    });
    fuzz::expectCleanRefusal([&] {
        ReadQualCal plot(path, true);
        plot.load(0);
        MallocIOHandle out;
        writePlotRows(plot, &out, "Before");
    });
    return 0;
}
