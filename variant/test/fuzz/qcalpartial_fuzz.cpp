// Partial recalibration tables of a sharded run added up as QualCal's
// --merge run does (here with cycle_val_max 1, which keeps a table small),
// then the merged table written out. Up to two tables, cut at the split
// line; a table that is refused ends the run, as it does the merge.

#include "fuzz_util.h"

#include <unistd.h>

#include <string>

#include "algo/qcal/QualCalCollector.h"
#include "algo/qcal/QualCalTableWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto chunks = fuzz::splitInput(data, size, 2);
    const std::string out = fuzz::scratchPath("-merged.table");
    fuzz::expectCleanRefusal([&] {
        QualCalCollector collector;
        collector.setCycleLimit(1);
        for (size_t k = 0; k < chunks.size(); ++k) {
            if (k > 0 && chunks[k].empty())
                break;
            const std::string suffix = std::to_string(k) + ".table.part";
            const std::string path = fuzz::writeScratch(suffix.c_str(), chunks[k]);
            QualCalCollector::ArraySet set;
            if (!collector.loadPartial(path, set))
                return;
            collector.addArrays(set);
        }
        writeQualCalTable(collector, out, false);
    });
    unlink(out.c_str());
    return 0;
}
