#ifndef VARIANT_ALGO_VCALL_HIFIHP_REPEATSCAN_H
#define VARIANT_ALGO_VCALL_HIFIHP_REPEATSCAN_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "algo/vcall/hifihp/RepeatKey.h"
#include "readdata/VCFCache.h"

class Read;
struct AlgoContext;

// A tandem repeat of the reference: count copies of the unit of length unit
// that starts at pos. unit 0: no repeat.
struct RepeatSite {
    uint32_t pos = 0;
    uint32_t count = 0;
    int32_t unit = 0;
};

// The settings of the scan and of the read measurement.
struct RepeatScanOptions {
    int32_t maxUnit = 2;      // longest unit looked for, in bases
    uint32_t minCount = 4;    // fewest copies in the reference
    uint32_t maxCount = 100;  // maxUnit x maxCount: the reference read past a window
    int32_t minMapQual = 20;
    double minDecay = 1.5;
    bool phased = false;      // only reads with HP:i:1

    // Bases of reference read past the window end.
    uint64_t lookAhead() const { return static_cast<uint64_t>(maxUnit) * maxCount; }
};

// The repeat that begins at h in ref (which holds [refStart, refEnd)): the
// shortest unit of up to maxUnit bases whose byte-equal copies up to refEnd
// number at least 2 and minCount; unit 0 when there is none.
RepeatSite findRepeatAt(const char* ref, uint32_t refStart, uint32_t refEnd, uint64_t h, int32_t maxUnit,
                        uint32_t minCount);

// Finds the repeats anchored in [start, end): slot i of sites gets the
// repeat whose first base is start + i + 1 (its anchor base is start + i).
// ref holds the bases of [refStart, refEnd); the scan starts at refStart, so
// a repeat that begins before it is seen only from there on and not stored.
// Copies are counted up to refEnd. sites is resized to end - start.
void findRepeats(const char* ref, uint32_t refStart, uint32_t refEnd, uint32_t start, uint32_t end,
                 int32_t maxUnit, uint32_t minCount, std::vector<RepeatSite>& sites);

// Reads the current shard's reference over [start - before, end + after),
// clipped to the contig, into ref (resized); refStart and valid bound what
// was read. False when nothing was.
bool readRepeatReference(AlgoContext& ctx, uint32_t start, uint32_t end, uint32_t before, uint64_t after,
                         std::vector<char>& ref, uint32_t& refStart, uint32_t& valid);

// Appends the positions in [start, end) of the records the known-sites
// readers (set to the shard's contig) hold there; scratch is reused.
void knownSiteAnchors(const std::vector<std::unique_ptr<VCFCache>>& sites, uint32_t start, uint32_t end,
                      std::vector<const VCFCache::Event*>& scratch, std::vector<uint32_t>& out);

// Whether the read passes the mapping-quality and phase tests.
bool repeatReadUsable(const Read* r, const RepeatScanOptions& opt);

// Per reference position of [refStart, refEnd): how many reads disagree with
// the reference there (a mismatch, an insertion before it, or a deletion).
void countReadErrors(const std::vector<Read*>& reads, const RepeatScanOptions& opt, const char* ref,
                     uint32_t refStart, uint32_t refEnd, std::vector<uint32_t>& errors);

// What a read shows of a repeat: its length in bases, and the read offsets
// [firstOffset, endOffset) of the blocks that lie inside it.
struct RepeatSpan {
    int32_t length = 0;
    int32_t firstOffset = 0;
    int32_t endOffset = 0;
};

// How a read shows a repeat: not at all, as something other than a change of
// its length, or with a length.
enum class RepeatRead { Unbounded, Rejected, Measured };

// Measures a repeat [v, v + unitLength * count) in a read. Only a read that
// starts before v and ends after the repeat shows how many copies there
// are; one that does not reach both sides is Unbounded. A deletion of the
// base before or after the repeat does not hide its length. Rejected: the
// read shows something other than whole copies
// gained at the repeat's start, any loss there, and lone errors inside it
// that no other read shares (errors as in countReadErrors over
// [refStart, ...)).
RepeatRead measureRepeatSpan(Read* r, const char* ref, uint32_t refStart, const std::vector<uint32_t>& errors,
                             uint32_t v, int32_t unitLength, uint32_t count, RepeatSpan& out);

// The per-window work of the repeat modeller: finds the repeats of the
// window, measures them in the reads and files those that look like a
// homozygous reference repeat with errors around it.
class RepeatScan {
public:
    explicit RepeatScan(const RepeatScanOptions& opt) : opt_(opt) {}

    // ref holds [refStart, refEnd) of a contig of contigLength bases (refEnd
    // the end of what could be read); blocked anchors (sorted or not) are
    // positions whose repeat is not measured; reads in position order.
    void run(const char* ref, uint32_t refStart, uint32_t refEnd, uint32_t contigLength, uint32_t start,
             uint32_t end, const std::vector<uint32_t>& blocked, const std::vector<Read*>& reads,
             RepeatHistograms& out);

    const std::vector<RepeatSite>& sites() const { return sites_; }

private:
    // Adds the repeat's observed counts to out when they pass.
    void file(const RepeatSite& site, const char* unit, uint32_t accepted, uint32_t rejected,
              RepeatHistograms& out);

    RepeatScanOptions opt_;
    std::vector<RepeatSite> sites_;
    std::vector<uint32_t> errors_;
    std::map<int32_t, uint32_t> observed_;
};

#endif
