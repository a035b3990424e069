#ifndef VARIANT_ALGO_REALIGNMATEFIXER_H
#define VARIANT_ALGO_REALIGNMATEFIXER_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class Read;
class ReadWriter;
struct AlgoContext;
struct bam1_t;

// One read on its way out of the realigner: the record to write and the
// mate fields the fixer decided for it.
struct MateFixRecord {
    enum : uint32_t {
        BIN_MASK = 0xffff,
        MQ_SHIFT = 16,
        NO_MQ = 1u << 24,     // write no MQ tag
        MATE_FIXED = 1u << 25 // apply pos, matePos, insertSize, bin, MC, MQ
    };
    enum : uint8_t { MODIFIED = 1, OWNS_RECORD = 2 };

    // An entry over rec, with pos, matePos, insertSize and bin taken from it.
    MateFixRecord(bam1_t* rec, uint8_t flags);
    ~MateFixRecord();
    MateFixRecord(const MateFixRecord&) = delete;
    MateFixRecord& operator=(const MateFixRecord&) = delete;

    bool isModified() const { return flags & MODIFIED; }
    bool ownsRecord() const { return flags & OWNS_RECORD; }
    const char* name() const;
    std::string_view nameView() const { return {name(), nameLength}; }
    // Swaps a borrowed record for an owned copy, so that it may change.
    void ownRecord();

    bam1_t* record;
    int32_t pos;
    int32_t matePos;
    int32_t insertSize;
    uint32_t mateBits;
    std::string mateCigar;
    size_t nameLength;
    size_t nameHash;
    uint8_t flags;
    bool queued = false; // in the fixer's queue, waiting to be written
};

// The unchanged entry of a read of the read source: it borrows the read's
// own record when that already carries the merged-header numbers, else owns
// a packed copy.
MateFixRecord* unchangedEntry(Read* read);

// Record order of the fixer's queue and of a target's sorted reads; negative
// when a comes first.
int compareMateFixRecords(const MateFixRecord& a, const MateFixRecord& b);

struct MateFixRecordLess {
    bool operator()(const MateFixRecord* a, const MateFixRecord* b) const
    {
        return compareMateFixRecords(*a, *b) < 0;
    }
};

// The realigner's output stage. Reads come in roughly in coordinate order
// (realigned ones may have moved by up to moveLimit); the fixer keeps them
// sorted, gives both ends of a pair each other's new position, CIGAR (MC),
// mapping quality (MQ) and insert size, places an unmapped read at its
// mapped mate, and writes the reads whose final position lies in the
// current shard through the writer.
class RealignMateFixer {
public:
    // maxInsertSize 0 turns mate fixing off; reads are then only kept in
    // order.
    RealignMateFixer(const AlgoContext* ctx, ReadWriter* writer, int32_t maxInsertSize,
                     int32_t moveLimit, int32_t maxPendingReads);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // Shard start: forgets everything held; reads below floorValue are
    // not this shard's to write.
    void reset(int32_t floorValue);
    // Takes e over. canFlush: e is an unchanged read in input order, so a
    // full queue may be written up to it.
    void addRead(MateFixRecord* e, bool canFlush);
    // Writes everything still queued.
    void flushAtShardEnd();
    // Gives both entries each other's mate fields (both end up MATE_FIXED).
    static void fixMatePair(MateFixRecord& m, MateFixRecord& e);

    void setDebugStream(FILE* out) { debugOut_ = out; }
    void setOwnerName(std::string name) { owner_ = std::move(name); }

    int32_t floor() const { return floor_; }
    int32_t lastFlushedPos() const { return lastFlushedPos_; }
    int32_t maxInsertSize() const { return maxInsertSize_; }
    size_t pendingCount() const { return pending_.size(); }

    // The SAM-like debug line of an entry (its pending pos, matePos and
    // insert size), without a newline.
    static void printEntry(FILE* out, const MateFixRecord& e, bool withAux);

private:
    using Pending = std::multiset<MateFixRecord*, MateFixRecordLess>;
    // The entries waiting for their mates, found by read name; the name is
    // read from the entry's record, so nothing is copied per pair.
    struct NameHash {
        size_t operator()(const MateFixRecord* e) const { return e->nameHash; }
    };
    struct NameEqual {
        bool operator()(const MateFixRecord* a, const MateFixRecord* b) const
        {
            return a->nameView() == b->nameView();
        }
    };
    using MateTable = std::unordered_set<MateFixRecord*, NameHash, NameEqual>;

    bool movable(const bam1_t* rec) const;
    // Removes the first MC, MQ and PG fields of a record about to be
    // written with its mate fields set.
    void dropMateAndProgramTags(bam1_t* b);
    bool inPending(MateFixRecord* r, Pending::iterator* at = nullptr);
    void eraseMateEntry(MateTable::iterator it);
    void writeOut(MateFixRecord* e);
    [[noreturn]] void outOfOrder(const MateFixRecord& e) const;
    void debugEntry(const char* title, const MateFixRecord& e) const;

    const AlgoContext* ctx_;
    int32_t lastFlushedPos_ = -1;
    int32_t maxInsertSize_;
    int32_t moveLimit_;
    int32_t maxPendingReads_;
    FILE* debugOut_ = nullptr;
    Pending pending_;
    MateTable forMateMatching_;
    std::set<MateFixRecord*> retained_;
    int32_t floor_ = 0;
    int32_t addCount_ = 0;
    ReadWriter* writer_;
    bam1_t* scratch_ = nullptr; // a shared record on its way out with changes
    std::vector<const uint8_t*> tagScratch_;
    std::string owner_ = "Realigner";
};

#endif
