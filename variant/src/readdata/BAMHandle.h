#ifndef VARIANT_READDATA_BAMHANDLE_H
#define VARIANT_READDATA_BAMHANDLE_H

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/IOHandle.h"

struct bam1_t;
struct bam_hdr_t;
class BamIndexBase;
class FAHandle;
class thread_coop;

// A pair of BGZF virtual offsets [begin, end); end CHUNK_TO_EOF reads to the
// end of the file.
struct Chunk {
    uint64_t begin;
    uint64_t end;
    bool operator==(const Chunk&) const = default;
};
constexpr uint64_t CHUNK_TO_EOF = ~uint64_t(0);

inline bool chunkLess(const Chunk& a, const Chunk& b)
{
    return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
}

// The one interface through which alignment files (BAM, CRAM) are read and
// written. Failures are values: -1 and a code with its text in the handle
// (errorCode/errorMessage); callers turn them into exceptions naming the path.
class BAMHandle {
public:
    // Region cursor: delivers, in file order, the records of one contig that
    // overlap a window. Consecutive windows continue where the previous one
    // stopped (no index query, no seek); a negative tid reads the unmapped
    // tail in file order. Caller loop: fetch(); while (cur) { use; next(); }
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle) : handle(handle) {}
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        virtual void fetch(int32_t tid, int32_t beg, int32_t end, int32_t minStart);
        // Moves the handle to a virtual offset unless it is there already;
        // throws when the seek fails.
        virtual int seek(uint64_t offset);
        virtual ~FetchState();

        void next();
        // Parks the record buffer in last; cur becomes null.
        void clear();

        BAMHandle* handle;           // not owned
        bam1_t* cur = nullptr;       // record to deliver, owned
        bam1_t* last = nullptr;      // parked buffer, owned
        int32_t tid = 0;
        int32_t beg = -1;
        int32_t end = -1;
        int32_t minStart = -1;
        int32_t chunkIndex = -1;
        bool openEnded = false;
        // No record was read since the last index query or seek that moved:
        // the next one read may come after records no window has seen.
        bool sought = true;
        std::vector<Chunk> chunks;
        // The record read before the current one when no seek came between,
        // for the order check; prevTid kNoRecord when there is none.
        static constexpr int32_t kNoRecord = INT32_MIN;
        int32_t prevTid = kNoRecord;
        int32_t prevPos = -1;

    protected:
        enum Place { BEFORE, INSIDE, BEYOND };
        Place classify(const bam1_t* r) const;
        void queryIndex(int32_t tid, int32_t beg, int32_t end);
        bool readIndexed();
        // Cuts the chunk list after the current chunk and reads on to the
        // end of the file (once per query).
        void readOnFromHere();
        bool nextChunk();
        bool readSequential();
        // Throws when cur comes before the record read just before it: a
        // coordinate-sorted file read on would lose records silently.
        void checkOrder();
        void checkNextInOrder();
        // Throws "Failed to read"; atIndexOffset names the index too.
        [[noreturn]] void readFailed(const char* why, bool atIndexOffset);
        void freeCur();
    };

    // Counters of the work the cursors did; a reopened handle adds its own
    // to its parent's when destroyed (BAMCACHE_DUMPSTAT).
    struct Stats {
        int64_t fills = 0;    // fetch calls
        int64_t seeks = 0;
        int64_t fseeks = 0;   // seeks into another compressed block
        int64_t records = 0;  // records read
        int64_t skipped = 0;  // read but before the window
        int64_t dropped = 0;  // read beyond the window
        int64_t fetched = 0;  // delivered (counted by the read cache)
    };

    typedef std::map<std::string, std::string> Options;

    BAMHandle(const char* path, const char* format);
    // Over an already open stream; the handle owns it (and hands it to its
    // format stream on open).
    BAMHandle(IOHandle* stream, const char* path, const char* format);
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;
    virtual ~BAMHandle();

    // Mode "r" to read, "w" plus an optional level to write; throws on failure.
    virtual void open(const char* mode) = 0;
    [[nodiscard]] virtual int close() = 0;
    virtual void setReference(FAHandle* reference);
    virtual bool setOptions(const Options& options);
    // A second handle on the same file for another thread (shares the index),
    // or null when closed.
    virtual BAMHandle* reopen() = 0;
    virtual uint32_t errorCode() const;
    virtual const char* errorMessage() const;
    virtual void setParallelFlush(thread_coop* pool, IOHandle::BlockCallback blockCallback,
                                  void* userData, IOHandle::BudgetFunc budget) = 0;
    virtual std::shared_ptr<FetchState> newFetchState() = 0;
    [[nodiscard]] virtual int readHeader() = 0;
    [[nodiscard]] virtual int writeHeader() = 0;
    [[nodiscard]] virtual int skipHeader() = 0;
    [[nodiscard]] virtual int seekNoCoor() = 0;
    // Bytes consumed, 0 at end of file, -1 on error; a null rec is allocated.
    [[nodiscard]] virtual int readRecord(bam1_t*& rec) = 0;
    [[nodiscard]] virtual int writeRecord(const bam1_t* rec) = 0;
    virtual int64_t tell() = 0;
    [[nodiscard]] virtual int seek(int64_t offset) = 0;
    [[nodiscard]] virtual int flush(int flag) = 0;
    // Takes ownership of the index.
    virtual void setIndex(BamIndexBase* index);
    // Not owned.
    virtual void setHeader(bam_hdr_t* header);
    virtual int eofMarkerSize() const = 0;
    virtual const char* indexSuffix() const = 0;
    virtual int64_t countReads();
    virtual bool canCountReads() const;
    // The contig and 0-based position of the record the next read would
    // meet, without moving: 1, 0 when unknown or none, -1 on failure.
    virtual int nextPlace(int32_t& tid, int32_t& pos);

    // Opens an input by path, BAM or CRAM by content, with its index when
    // asked. The header is not read. Throws on failure.
    static BAMHandle* create(const char* path, FAHandle* reference, bool loadIndex);
    // The same over an open stream (owned by the new handle); the format name
    // ("CRAM" in any case, else BAM) decides.
    static BAMHandle* createFromStream(IOHandle* stream, const char* path, const char* format,
                                       FAHandle* reference, bool loadIndex);

    // The header, read first when none is loaded; null when that fails.
    bam_hdr_t* getHeader();
    bool validRecord(const bam1_t* rec) const;

    const std::string& path() const { return path_; }
    const std::string& format() const { return format_; }
    bam_hdr_t* header() const { return header_; }
    BamIndexBase* index() const { return index_; }
    FAHandle* reference() const { return reference_; }
    Stats& stats() { return stats_; }

protected:
    void setError(uint32_t code, const char* message);

    std::string path_;
    std::string format_;
    bam_hdr_t* header_ = nullptr;
    BamIndexBase* index_ = nullptr;
    bool ownsIndex_ = false;
    FAHandle* reference_ = nullptr;
    IOHandle* stream_ = nullptr;  // given at construction, until open takes it
    uint32_t errCode_ = 0;
    std::string errMsg_;
    Stats stats_;
    Stats* statsParent_ = nullptr;
};

// The index of an alignment file: the chunks that may hold the records of a
// region. Loaded indexes are shared read-only by a handle and its reopened
// copies.
class BamIndexBase {
public:
    explicit BamIndexBase(std::string path, int mode = 0) : path_(std::move(path)), mode_(mode) {}
    BamIndexBase(const BamIndexBase&) = delete;
    BamIndexBase& operator=(const BamIndexBase&) = delete;

    // Called once when the file the index describes is complete.
    virtual void finish() = 0;
    virtual ~BamIndexBase();
    // Append to the cursor's chunk list, or to a vector, the chunks that may
    // hold records of tid overlapping [beg, end).
    virtual int query(int32_t tid, int32_t beg, int32_t end, BAMHandle::FetchState& out) = 0;
    virtual int query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) = 0;

    const std::string& path() const { return path_; }
    int mode() const { return mode_; }
    int state() const { return state_; }
    // -2: a record was out of range for the index; finish writes nothing.
    void setState(int state) { state_ = state; }

protected:
    std::string path_;
    int mode_;
    int state_ = 0;
};

#endif
