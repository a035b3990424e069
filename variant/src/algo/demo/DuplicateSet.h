#ifndef VARIANT_ALGO_DEMO_DUPLICATESET_H
#define VARIANT_ALGO_DEMO_DUPLICATESET_H

// The decision core of duplicate marking: the reads fetched around one
// marking window are grouped, pairs by the 5' ends of both mates and single
// reads by their own, and every member of a group but the best goes into
// the duplicate set.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/demo/DedupMateFix.h"
#include "algo/demo/DupMetrics.h"
#include "algo/demo/LocusStat.h"
#include "readdata/ReadClip.h"

class MateInfoBase;

// One read pair, or the half of one whose mate lies elsewhere.
struct PairEnds {
    int32_t library;
    int32_t mateContig;
    int32_t pos1; // 5' end of the first end, compared unsigned
    int32_t pos2; // 5' end of the second end, compared unsigned
    int32_t score;
    int32_t order;
    Read* read1; // the first end when it is in this window
    Read* read2;
    uint8_t orientation; // bit 0 first end reverse, bit 1 second end reverse
    bool duplicate;
    bool half; // the mate's record is missing: never marks, never marked

    // The read of this window: read1, else read2.
    Read* present() const { return read1 ? read1 : read2; }
};

// One single read.
struct FragmentEnds {
    int32_t library;
    int32_t pos;
    int32_t score;
    int32_t order;
    uint8_t strand;
    bool duplicate;
    bool mateMapped; // paired, mate on a contig and mapped: never marked
    Read* read;
};

using DuplicateReadSet = std::unordered_set<const Read*>;

// Builds the duplicate set of one marking window. Keeps its scratch between
// windows; one per engine.
class DuplicateSetBuilder {
public:
    // reads: the fetched reads in position order (one contig); their flag
    // words are tested against mask; rgToLibrary maps a read group's index
    // to its library. counters and histograms are indexed by library and
    // added to; opticalDistance <= 0 counts no optical duplicates. fixes is
    // null unless mates are fixed too.
    void build(const DedupParams& params, const MateInfoBase& info, const MarkingWindow& window,
               const std::vector<Read*>& reads, uint32_t mask, DuplicateReadSet& duplicates,
               const std::vector<int32_t>& rgToLibrary, std::vector<LibraryDupCounters>& counters,
               int32_t opticalDistance, std::vector<LocusStatHistogram>& histograms, MateFixMap* fixes);

    // Library of a read through the table; 0 when it cannot tell.
    static int32_t libraryOf(const Read& read, const std::vector<int32_t>& rgToLibrary);

private:
    struct ReadInfo {
        int32_t order;
        int32_t library;
        int32_t score; // -1 until needed
    };

    ReadInfo& info(const Read* r) { return infos_.find(r)->second; }
    int32_t score(Read* r);
    int32_t fivePrime(const Read& r) const;

    int32_t clip_ = 1;
    std::unordered_map<const Read*, ReadInfo> infos_;
    std::vector<Read*> candidates_;
    ReadPairs pairs_;
    std::vector<PairEnds> pairEnds_;
    std::vector<FragmentEnds> fragments_;
    std::vector<Read*> singles_;
    std::vector<uint64_t> pairEndKeys_; // library, 5' end, strand bit
    std::vector<int64_t> optical_;     // per library, this window
};

#endif
