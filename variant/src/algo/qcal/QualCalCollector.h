#ifndef VARIANT_ALGO_QCAL_QUALCALCOLLECTOR_H
#define VARIANT_ALGO_QCAL_QUALCALCOLLECTOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/BaqKernel.h"
#include "algo/qcal/QCalDataUnit.h"
#include "algo/qcal/RecalArguments.h"

class IOHandle;
class Read;

// Counts, per read group, how many bases of each reported quality, context
// and cycle were observed and how many of them disagree with the reference
// (mismatches, and insertions and deletions next to them), away from known
// sites. Errors where the alignment is uncertain are spread over the
// uncertain stretch by base alignment quality, so cells hold fractional
// errors in fixed point. One collector per counting thread; the copies are
// folded together at the end, exactly.
class QualCalCollector {
public:
    static constexpr int kQualities = 94; // 0..93
    static constexpr int kMinCountedQuality = 6;
    static constexpr int kMissingIndelKey = 78; // 'N': quality 45 of a read without BI / BD
    static constexpr int kBaqHalfBand = 3;

    struct Group {
        int32_t platform = -1;
        std::string key;
    };
    // A block of the counted span: kinds 1 M, 2 I, 4 D, 16 soft clip, -1 a
    // reference gap between blocks.
    struct Block {
        int32_t kind;
        int32_t length;
    };
    enum : int32_t { GAP = -1, SOFT_CLIP = 16 };
    struct ReadLayout {
        bool leadingTrim = false, trailingTrim = false;
        uint32_t baqStart = 0, baqEnd = 0;         // reference window of BAQ
        uint32_t alignedStart = 0, alignedEnd = 0; // reference span of the blocks
        int32_t leadingCut = 0;                    // bases cut at an adaptor boundary
        int32_t effectiveLength = 0;               // read length minus both cuts
        int32_t blocks = 0;
        bool leadingSoftClip = false;
        int32_t leadingDGap = 0;     // leading D or gap entries
        int32_t trailingInsert = 0;  // length of a trailing I block without trailing trim
        bool skip = false;           // a reference gap, or nothing aligned
    };
    // Partial recalibration tables: the count arrays of each read-group slot,
    // null where the slot is empty.
    typedef std::vector<QCalCountArray> ArraySet;

    QualCalCollector();
    // A thread copy: the source's settings and read groups, no counts.
    QualCalCollector(const QualCalCollector& source);
    QualCalCollector& operator=(const QualCalCollector&) = delete;
    ~QualCalCollector();

    void setCycleLimit(int32_t v);
    // Registers an @RG of the input header (id required).
    void registerRGId(const char* id, const char* pu, const char* pl);
    // The read-group index an @RG counts into, or -1.
    int getRGId(const char* id, const char* pu, const char* pl) const;
    static std::string makeReadGroupKey(const char* id, const char* pu);

    // Counts reads [first, last) of a window whose smallest read start is
    // base; ref holds the window's reference from base - baseOffset on,
    // refLength bytes. Known-site intervals are pairs {begin, end} relative
    // to base. rgMap maps a merged @RG index to a read-group index.
    int processReads(uint32_t base, uint32_t windowEnd, int64_t baseOffset, const char* ref,
                     int64_t refLength, const int32_t* intervals, int intervalCount,
                     Read* const* first, Read* const* last, int maxBlocks, uint32_t contigLength,
                     const std::vector<int32_t>& rgMap);
    // The read's counted span, blocks and BAQ window; with blocks null only
    // the screening part (entry count, flags, spans, BAQ window).
    ReadLayout readLayout(const Read* r, uint32_t contigLength, Block* blocks) const;
    // Adds the other's counts and leaves it without any.
    void absorb(QualCalCollector& other);

    // Partial tables. load: the set, or none after printing why (the file
    // cannot be opened, ends early, or does not fit this collector).
    bool loadPartial(const std::string& path, ArraySet& out);
    void addArrays(ArraySet& set);
    // Writes the partial table; false when a write failed.
    bool writePartial(IOHandle* out) const;

    // BAQ: the 0/1 event flags of a read (mismatch, insertion, deletion per
    // base) as fractional errors; 1 when the read must not be counted.
    // processReads runs the BAQ of several reads at once instead.
    int fractionalErrors(int32_t n, const uint8_t* quals, const char* bases, const char* window,
                         int32_t windowLength, const Block* blocks, int32_t blockCount,
                         int32_t alignedStartOffset, int32_t firstAligned, int32_t lastAligned,
                         bool pastContigEnd, const int32_t* const flags[3], double* const out[3]);
    int baqHmm(const char* window, int32_t windowLength, const char* query, int32_t queryLength,
               const uint8_t* quals, int32_t* state, uint8_t* baq);

    // Layout of the count arrays.
    int32_t sectionOffset(int event) const
    {
        return event == 0 ? 0 : event == 1 ? sectionSize[0] : sectionSize[0] + sectionSize[1];
    }
    int32_t contextSlots(int event) const
    {
        return (1 << (2 * (event == 0 ? args.mismatches_context_size : args.indels_context_size))) + 1;
    }
    int32_t cycleSlots() const { return 2 * args.maximum_cycle_value + 2; }

    RecalArguments args;
    std::vector<int32_t> cycleKeyTables;
    // BAQ constants.
    double gapOpen = 1e-4;
    double gapExtension = 0.1;
    int32_t bandWidth = 7;
    int32_t minBaqQuality = 4;
    double emission[2 * kQualities];
    int32_t cycleMin = 0, cycleMax = 0;
    std::map<std::string, int32_t> keyIndex;
    std::vector<Group> groups;
    int32_t qualityCount = kQualities;
    int32_t contextCellsM = 0, contextCellsID = 0, cycleCells = 0;
    int32_t cellsPerGroup = 0;
    int32_t sectionSize[3] = {0, 0, 0};
    // By read-group slot, null until the group's first counted read.
    std::vector<QCalCountArray> counts;
    int32_t minCountedQuality = kMinCountedQuality;
    std::map<std::string, std::vector<std::string>> groupMembers;
    std::map<std::string, int32_t> platformCache;

private:
    void setUp();
    void recomputeSizes();
    // Adds each array of from into the slot of the same index (or takes it
    // over) and leaves from's slots empty.
    void foldArrays(ArraySet& from);
    int checkPlatform(const char* pl);
    void addKey(const std::string& key, int32_t platform);
    void maskKnownSites(const int32_t* intervals, int count, uint32_t base, const Read* r,
                        const ReadLayout& layout, const Block* blocks, int32_t blockCount);
    void dropSoftClips(ReadLayout& layout, Block*& blocks, int32_t& blockCount, int32_t& offset,
                       int32_t& length);
    // The bases of a read, the part of it counting needs once its BAQ is
    // known.
    struct ReadBases {
        uint16_t flag = 0;
        int32_t n = 0;
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        const char* bi = nullptr;
        const char* bd = nullptr;
        int group = 0;
        bool events[3] = {false, false, false};
    };
    // A read with events waiting for the BAQ of its batch, with its own
    // copies of the per-read scratch.
    struct PendingRead {
        ReadBases read;
        const char* window = nullptr;
        int32_t windowLength = 0;
        std::vector<Block> blocks;
        int32_t alignedStartOffset = 0, firstAligned = 0, lastAligned = 0;
        std::vector<uint8_t> mask;
        std::vector<int32_t> flags[3];
        std::vector<int32_t> state;
        std::vector<uint8_t> baq;
    };
    static constexpr size_t kBaqBatch = 64;

    void countRead(const ReadLayout& layout, const char* window, int32_t windowLength,
                   const Block* blocks, int32_t blockCount, uint32_t contigLength, uint16_t flag,
                   int32_t n, const char* bases, const uint8_t* quals, const char* bi,
                   const char* bd, int group);
    // Counts a read's bases; fractions null per event without errors there.
    // mask: the known-site mask, gains the bases never counted.
    void countBases(const ReadBases& read, uint8_t* mask, const double* const fractions[3]);
    // The pending reads' BAQ, then their counts.
    void flushPending();
    BaqParams baqParams() const;
    // false, with a warning for a one-base query, when BAQ cannot place the
    // read: it is then not counted.
    static bool baqCanPlace(int32_t queryLength, bool pastContigEnd);
    void runBaq(const BaqJob* jobs, size_t count);
    // fractionalErrors after the BAQ: the flags spread over uncertain stretches.
    int spreadErrors(int32_t n, const uint8_t* quals, const Block* blocks, int32_t blockCount,
                     int32_t alignedStartOffset, int32_t firstAligned, int32_t lastAligned,
                     const int32_t* state, const uint8_t* baq, const int32_t* const flags[3],
                     double* const outs[3]);
    void countEvent(int event, const uint8_t* keys, bool keyText, int32_t n,
                    const int32_t* contexts, const int32_t* cycles, const double* errors,
                    const uint8_t* mask, QCalCountArray& cells);

    // Scratch, grown only.
    std::vector<Block> blocks_;
    std::vector<uint8_t> mask_;
    std::vector<int32_t> flags_[3];
    std::vector<double> fractions_[3];
    std::vector<int32_t> state_;
    std::vector<uint8_t> baq_;
    std::vector<uint8_t> uncertainty_;
    std::vector<int32_t> cyclesM_, cyclesID_, contextsM_, contextsID_;
    std::vector<PendingRead> pending_;
    size_t pendingCount_ = 0;
    std::vector<BaqJob> jobs_;
    BaqBatch baqBatch_;
};


#endif
