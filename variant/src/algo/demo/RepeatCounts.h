#ifndef VARIANT_ALGO_DEMO_REPEATCOUNTS_H
#define VARIANT_ALGO_DEMO_REPEATCOUNTS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/RepeatScan.h"

class Read;

// Reads of one repeat locus, or of all loci of one unit and copy count:
// [0] net units gained over all counted indels, [1] reads spanning the
// repeat unchanged, [2..8] reads with 1..6 and 7 or more units inserted at
// its start, [9..15] the same for deletions.
struct RepeatCounts {
    int64_t n[16] = {};

    // Both stop at the ends of int64_t rather than wrap.
    int64_t total() const;
    void add(const RepeatCounts& other);
};

// Per unit (byte order) one record per reference copy count: entry i for
// count i + 1, the last entry also for every higher count.
using RepeatCountMap = std::map<std::string, std::vector<RepeatCounts>>;

struct RepeatStatOptions {
    int32_t maxUnit = 3;
    int32_t minCount = 3;
    uint32_t maxCount = 100;
    int32_t minMapQual = 20;
    uint32_t minDepth = 1;
    double maxAlleleFrac = 0.1;
};

// Slot i of sites gets the repeat whose first base is start + i. ref holds
// [refStart, refEnd); the scan runs from refStart up to end and resumes one
// base into a repeat's last copy.
void findRepeatStarts(const char* ref, uint32_t refStart, uint32_t refEnd, uint32_t start, uint32_t end,
                      const RepeatStatOptions& opt, std::vector<RepeatSite>& sites);

// Adds each read to the record of every repeat slot it spans inside one
// match block, or at whose start it inserts or deletes whole units.
void countRepeatReads(const std::vector<Read*>& reads, const std::vector<RepeatSite>& sites, uint32_t start,
                      const RepeatStatOptions& opt, std::vector<RepeatCounts>& counts);

// Files the loci with enough depth and few enough changed reads under their
// unit and copy count.
void fileRepeatCounts(const char* ref, uint32_t refStart, const std::vector<RepeatSite>& sites,
                      const std::vector<RepeatCounts>& counts, const RepeatStatOptions& opt, RepeatCountMap& out);

// Adds src into dst, record by record.
void mergeRepeatCounts(RepeatCountMap& dst, RepeatCountMap& src);

// One line per unit and count with unchanged reads: unit, count, net change,
// then the reads at -7 (or fewer) to +7 (or more) units.
void writeRepeatCountDetail(FILE* out, const RepeatCountMap& counts);

// Reads such lines back into counts (a line replaces the record it names).
// Lines that do not parse are skipped; those whose count has no record,
// whose unit is longer than a repeat key's or with a read count beyond
// int64_t are skipped with a warning under owner's name.
void readRepeatCountDetail(FILE* in, uint32_t maxCount, const std::string& owner, RepeatCountMap& counts);

// Groups the units by canonical unit, fits an insertion and a deletion
// quality for each count up to 20 with enough reads, and writes for every
// member of the class "unit\tcount\tins\tdel".
void writeRepeatStatistics(FILE* out, const RepeatCountMap& counts);

#endif
