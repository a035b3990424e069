#ifndef VARIANT_READDATA_READCACHE_H
#define VARIANT_READDATA_READCACHE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/BAMHandle.h"
#include "readdata/ReadSlab.h"

class BAMRead;
class BamHeader;
class FAHandle;
class RawReadFilter;
class Read;
class ReadFilter;
class ReadHeaderModifier;
struct Contig;
struct ReadGroup;
struct bam1_t;
class thread_coop;

// The one read source of a run. The master is built over all opened inputs
// and merges their headers; each walker thread works on its own clone, which
// reads one contig window by window, merges the inputs' records in position
// order (ties to the lower input), turns them into reads numbered in the
// merged header, runs the read filters and keeps what survives in record
// order until the window start has passed it.
class ReadCache {
public:
    // Takes the modifiers over; throws RuntimeError when the input headers
    // do not merge.
    ReadCache(const std::vector<BAMHandle*>& inputs,
              std::vector<ReadHeaderModifier*> modifiers = {});
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A per-thread copy over reopened inputs with cloned filters; reference
    // is the thread's own reader, handed to the filters' clones.
    virtual ReadCache* clone(FAHandle* reference);

    // A clone's BAM inputs inflate the blocks ahead of the reading on the
    // pool's idle threads (null: not at all); what is read stays the same.
    void setReadAhead(thread_coop* pool);
    // Deletes the filters held so far and takes these over (filters is left
    // empty); they run in order on every read.
    void setReadFilters(std::vector<ReadFilter*>& filters);
    // Master only, after the walk: every filter's finish, in order.
    void finishReadFilters();

    // The walk's current shard owns the reads that start in [from, to) (all
    // reads until this is called): the read filters are told which reads
    // they see are owned. A read of the range that was loaded ahead before
    // is loaded again, so that it passes the filters as an owned read.
    void setOwnedRange(uint32_t from, uint32_t to);
    // Selects a contig; null (and an empty cache) for a name the merged
    // header does not know. Selecting the current contig keeps the cache.
    const Contig* setContig(const char* name);
    // Window start beg; loads every record of the contig that starts before
    // at least end. A backward start empties the cache first.
    void fill(uint32_t beg, uint32_t end);
    // Appends the cached reads overlapping [beg, end) whose flag word has no
    // bit of mask, dropping reads that end before the window start; returns
    // the list's size (0, list untouched, outside the loaded window).
    uint32_t getReads(uint32_t beg, uint32_t end, uint32_t mask, std::vector<Read*>& list);
    // Appends every cached read whose flag word has no bit of mask.
    uint32_t getAllReads(uint32_t mask, std::vector<Read*>& list);
    // Replaces the cache by the next n unmapped records of all inputs;
    // returns how many records were taken, 0 once all are exhausted.
    uint64_t loadNoCoor(uint64_t n);
    // Read counts from the inputs' indexes.
    int64_t estimateReadCount() const;

    BamHeader* header() const { return header_; }
    int32_t tid() const { return tid_; }
    uint32_t winBeg() const { return winBeg_; }
    uint32_t winEnd() const { return winEnd_; }
    // Records that reached the read filters, kept or dropped.
    uint64_t records() const { return records_; }
    // Times every cached read was freed at once (new contig, backward
    // window, unmapped batch): reads handed out before are gone.
    uint64_t clears() const { return clears_; }
    size_t size() const { return reads_.size(); }
    const std::vector<BAMHandle*>& inputs() const { return inputs_; }

private:
    ReadCache() = default;
    void openFetchStates();
    void clear();
    void load(uint32_t s, uint32_t c, uint32_t b);
    // Merges the inputs' current records, smallest first; take(record,
    // input) returns false after the last record wanted. Each taken record's
    // input is advanced past it.
    template <class F>
    void merge(F&& take);
    void addRecord(bam1_t* rec, int input);
    // Reads come from and go back to the spare list, so that a walk reuses
    // the same objects and buffers instead of allocating two per record. A
    // record of the inputs' own (own) may lose its data to the read.
    BAMRead* newRead(bam1_t* rec, bool own, const ReadGroup* rg, int extra, int input);
    void freeRead(Read* r);
    struct SpareReturn {
        ReadCache* cache;
        void operator()(Read* r) const { cache->freeRead(r); }
    };

    int32_t tid_ = -1;
    uint32_t winBeg_ = 0;
    uint32_t winEnd_ = 0;
    std::vector<Read*> reads_; // record order, owned; position order for getReads
    bool unsorted_ = false;    // a read filter moved a read behind a later one
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates_;
    std::vector<BAMHandle*> ownInputs_; // a clone's reopened inputs
    std::vector<BAMHandle*> inputs_;    // the header's inputs, or ownInputs_
    BamHeader* header_ = nullptr;
    bool isClone_ = false;
    std::vector<ReadFilter*> readFilters_;
    uint32_t ownFrom_ = 0;
    uint32_t ownTo_ = UINT32_MAX;
    std::vector<RawReadFilter*> rawTransforms_;
    std::vector<ReadHeaderModifier*> modifiers_;
    uint64_t records_ = 0;
    uint64_t clears_ = 0;
    std::vector<int> heap_; // input indices, reused by every merge
    const ReadGroup* lastRg_ = nullptr; // the group of the last record
    std::vector<BAMRead*> spare_; // freed reads, owned
    int64_t spareBytes_ = 0;      // their buffers' size
    // Holds the reads of an unmapped batch past the spares: they all go at
    // the next batch, so none is kept as a spare. Null outside batches.
    std::unique_ptr<ReadSlab> batchSlab_;
};

#endif
