// The copy-number tables a user gives: a target coverage table (CNV reads
// it with 0-based starts, TNcnv's tangent normal table with 1-based ones),
// then, as TNcnv does, the tumor column put in contig order and a CNV call
// file read over it. The input is the table, then the call file.

#include "fuzz_util.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TNcnv.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A table read has rows; one aligned to the reference's contigs may not.
void checkShape(const TargetWeightMatrix& m, bool read = true)
{
    if (m.nRows < (read ? 1 : 0) || m.targets.size() != size_t(m.nRows) || m.rows.size() != size_t(m.nRows) ||
        m.sampleNames.size() != size_t(m.nCols))
        std::abort();
    for (const auto& row : m.rows)
        if (row.size() != size_t(m.nCols))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string_view> files = fuzz::splitInput(data, size, 2);
    const std::string table = fuzz::writeScratch(".tsv", files[0]);
    const std::string calls = fuzz::writeScratch(".calls.tsv", files[1]);
    fuzz::expectCleanRefusal([&] {
        TargetWeightMatrix m = loadTargetTable(table, false);
        checkShape(m);
        if (m.nCols > 0) {
            m.calcMedians("all");
            (void)m.columnMeans();
        }
    });
    fuzz::expectCleanRefusal([&] {
        TargetWeightMatrix m = loadTargetTable(table, true);
        checkShape(m);
        const int32_t tumor = lastSampleColumn(m.sampleNames, "TUMOR");
        if (tumor < 0)
            return;
        const std::vector<Target> ordered = targetsInContigOrder(m.targets, {"chr1", "chr2", "chrX"});
        m.alignTargets(ordered);
        checkShape(m, false);
        const std::vector<double> values = columnValues(m, tumor);
        auto segments = loadCnvCalls("TUMOR", calls, probesOf(ordered), values.data());
        int32_t next = 0;
        for (const auto& s : segments->segments()) {
            if (s->start != next || s->end <= s->start || size_t(s->end) > ordered.size())
                std::abort();
            next = s->end;
        }
        mergeNeutralSegments(*segments);
    });
    return 0;
}
