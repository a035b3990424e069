// The mapper's SAM output for the structural-variant realignment reads,
// read back into a fixed set of candidates of every kind. The first byte
// picks one or two coverage samples (whose files do not exist) and whether
// soft-clip hits may land on other contigs; the rest is the SAM text.

#include "fuzz_util.h"
#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/RealignHits.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t mode = size ? data[0] : 0;
    const std::string path = fuzz::writeScratch(".sam", size ? data + 1 : data, size ? size - 1 : 0);
    std::vector<BreakpointRecord> records(3);
    for (size_t i = 0; i < records.size(); ++i)
        records[i].pos = static_cast<uint32_t>(1000 * (i + 1));
    SelectedRecords selected;
    selected["chr1"] = {&records[0], &records[1]};
    selected["chrUn_x"] = {&records[2]};
    RealignHitLists hits;
    hits["chr1"].resize(2);
    hits["chrUn_x"].resize(1);
    EventCandidate e;
    e.contig = "chr1";
    e.seq1 = std::string(40, 'A');
    e.seq2 = std::string(30, 'C');
    e.pos1 = 100;
    e.pos2 = 5000;
    e.len1 = 10;
    e.len2 = 5;
    e.kind = 1;
    e.ratio1 = e.ratio2 = 2.0f;
    std::vector<EventCandidate> lists[4] = {{e, e}, {e, e}, {e, e}, {e, e}};
    lists[0][1].kind = -1;
    std::vector<CoverageFileMap> maps(2);
    const std::vector<std::string> prefixes =
        (mode & 1) ? std::vector<std::string>{fuzz::scratchPath("_normal"), fuzz::scratchPath("_tumor")}
                   : std::vector<std::string>{};
    const int rc = readRealignmentHits(path, selected, maps, prefixes, hits, lists[0], lists[1], lists[2], lists[3],
                                       1000000, (mode & 2) != 0);
    if (rc != 0 && rc != -1)
        std::abort();
    // Hits and candidates stay where the lists put them.
    if (hits["chr1"].size() != 2 || hits["chrUn_x"].size() != 1 || hits.size() != 2)
        std::abort();
    for (const auto& list : lists)
        if (list.size() != 2)
            std::abort();
    return 0;
}
