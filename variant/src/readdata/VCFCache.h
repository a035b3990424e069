#ifndef VARIANT_READDATA_VCFCACHE_H
#define VARIANT_READDATA_VCFCACHE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/GenomeIndex.h"

class FAHandle;
class IOHandle;
class VCFHeader;

// Region-keyed reader of one indexed VCF or GVCF. One cache serves one
// contig at a time and keeps a window of that contig's data lines in large
// text blocks, split in place; every worker thread reads through its own
// copy, which shares the owner's index.
//
// Every data line it reads must hold the eight fixed columns (and, once the
// header has been read, every sample column the header names), follow the
// line before it in position order, and, once the cache has been checked
// against the reference, start within its contig: any other line stops the
// read with an error naming the file and the record. A last line without
// its newline is read like any other.
class VCFCache {
public:
    // Process-wide sizes, read from the environment by the first cache.
    struct Settings {
        uint32_t maxRecordSize = 16777216; // MAX_VCF_RECORD_SIZE
        uint32_t blockSize = 16384;        // VCFCACHE_BLOCKSIZE
        uint32_t minSkip = 2000;           // VCFCACHE_MINSKIP
        bool dumpStat = false;             // VCFCACHE_DUMPSTAT
    };

    // One data line inside a block. The tabs ending CHROM to FORMAT are
    // NULs, so those columns read as C strings; sample columns keep their
    // tabs.
    struct Event {
        enum { ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, SAMPLE, END_OF_LINE };

        char* line = nullptr;
        int32_t start = 0; // 0-based
        int32_t end = 0;   // 0-based exclusive: INFO END= or start + length of REF
        // Offsets from line of ID .. first sample, then one past the NUL;
        // a missing column has the last value.
        uint32_t offsets[9] = {};
        uint32_t ncols = 0; // columns found from ID on, at most 8

        // Splits a NUL-terminated line; 0, or -1 when malformed.
        int parse(char* text);

        const char* chrom() const { return line; }
        const char* column(int c) const { return line + offsets[c]; }
        bool has(int c) const { return ncols > static_cast<uint32_t>(c); }
    };

    struct Counters {
        uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
        uint64_t peakBlocks = 0, largestBlock = 0;
    };

    VCFCache(const std::string& path, const GenomeIndex::Param& param);
    // A per-thread copy: same file and index, own stream, empty window.
    // Destroy it before the cache it was copied from.
    VCFCache(const VCFCache& other);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    // Null or an unknown name selects no contig.
    void setContig(const char* name);
    // Makes the window cover [start, end).
    void advance(uint32_t start, uint32_t end);
    // Appends the cached events that overlap [start, end); the pointers
    // stay valid until the next advance or setContig.
    void getEvents(uint32_t start, uint32_t end, std::vector<const Event*>& out);
    // The 0-based start of the selected contig's first record that starts
    // at or after from, found through the index; -1 when there is none. The
    // window is kept, but the next fill seeks.
    int64_t nextRecordStart(uint32_t from) { return ci_ ? firstStartFrom(ci_, from) : -1; }

    // Both read the header, and from then on data lines must carry the
    // sample columns it names.
    void readHeader(VCFHeader& header);
    // The header and the first data line (parsed into the front of buffer),
    // or null when the file has none.
    const Event* readFirstRecord(VCFHeader& header, std::vector<char>& buffer);
    // Gives index contigs without lengths the lengths of the header.
    void fixIndexContigs();
    // Header contigs against the reference; reasons go to standard error.
    // A contig holding records must be in the reference too when strict.
    // From then on this cache and its later copies refuse a record that
    // starts past the end of its reference contig when they read it.
    bool checkContigs(VCFHeader& header, const std::vector<Contig>& reference,
                      const std::map<std::string, int>& nameMap, bool strict);
    // readHeader and checkContigs, then looks for records past the end of
    // each reference contig through the index, for readers that may never
    // read that far.
    bool checkHeader(const std::vector<Contig>& reference, const std::map<std::string, int>& nameMap,
                     bool strict);

    const std::string& path() const { return path_; }
    GenomeIndex* index() const { return index_; }
    const Counters& counters() const { return counters_; }
    // The process-wide settings; the first call reads the environment.
    static Settings& settings();
    // A numeric setting: decimal > 0 with an optional K, M or G suffix;
    // anything else gives dflt.
    static uint32_t parseSize(const char* text, uint32_t dflt);
    // Standard blocks ever allocated in this process.
    static uint64_t blocksAllocated();

    // One allocation of the block size: this header, then complete lines
    // back to back, each ended by a NUL.
    struct CacheBlock {
        CacheBlock* next;
        uint32_t used;
        uint32_t capacity;
        uint32_t minStart; // over the events whose text lies here
        uint32_t maxEnd;
        uint32_t nevents;

        char* text() { return reinterpret_cast<char*>(this + 1); }
    };

private:
    void fill(uint32_t from, uint32_t to, uint32_t prevCovered);
    void clearCache();
    CacheBlock* allocBlock();
    void releaseBlock(CacheBlock* block);
    void appendBlock(CacheBlock* block);
    void notePeak();
    void throwRead(int64_t rc) const;
    // A data line just split into ev against the rules above; throws
    // naming the record.
    void checkColumns(const Event& ev) const;
    void checkLine(const Event& ev);
    void learnColumns(const VCFHeader& header);
    // The start of the contig's first record that starts at or after from,
    // found through the index; -1 when there is none.
    int64_t firstStartFrom(GenomeIndex::ContigIndex* ci, uint32_t from);

    std::string path_;
    GenomeIndex* index_ = nullptr;
    IOHandle* stream_ = nullptr;
    bool isCopy_ = false;
    GenomeIndex::ContigIndex* ci_ = nullptr;
    uint32_t cacheStart_ = 0;
    uint32_t coveredEnd_ = 0;
    std::deque<Event> events_;
    bool positioned_ = false;
    int64_t offset_ = 0; // stream offset after the last line read
    int64_t lastStart_ = INT64_MIN; // of the last line read since the stream was positioned
    uint32_t columns_ = 8;          // a data line needs at least these
    // Reference contig lengths from checkContigs, shared with copies; the
    // selected contig's, 0 when unknown.
    std::shared_ptr<const std::map<std::string, uint32_t, std::less<>>> referenceLengths_;
    uint32_t contigEnd_ = 0;
    Counters counters_;
    Counters* parent_ = nullptr;
    CacheBlock* head_ = nullptr;
    CacheBlock* tail_ = nullptr;
    uint32_t nblocks_ = 0;
    uint32_t blockSizeOverride_ = 0;
};

// Walks the INFO entries (column -1) or one sample's FORMAT pairs (column n)
// of an event without allocating. Keys and values are bounded by their
// lengths, not terminated.
class EventFieldIterator {
public:
    EventFieldIterator(const VCFCache::Event& event, int column);
    // Moves to the next pair; false once the column is exhausted.
    bool next();
    bool done() const { return index < 0; }

    const VCFCache::Event& event;
    int column;
    int index = -1; // 1-based number of the current pair, -1 when none
    const char* sampleEnd = nullptr;
    const char* key = nullptr;
    int keyLength = 0;
    const char* value = nullptr; // null for an INFO flag
    int valueLength = 0;

private:
    const char* keyCursor_ = nullptr; // INFO: next entry; sample: next FORMAT key
    const char* valueCursor_ = nullptr;
};

// Checks the contig lines of an indexed VCF against the reference (true
// without a reference, the file is not opened then); reasons go to
// standard error. Opening errors are thrown.
bool check_vcf_file(FAHandle* reference, const std::string& path, int strict);

// Opens an indexed VCF for an algo whose contigs must agree with the
// reference (not checked without one). Throws InvalidArgument "<owner>:
// contigs in vcf <path> are not compatible with the reference".
std::unique_ptr<VCFCache> openCheckedVcf(FAHandle* reference, const std::string& path, const std::string& owner);

// The contig group of a header that fits the index best: the one with most
// names the index knows, ties to the first assembly name; null when none.
const std::vector<Contig>* pickContigGroup(const std::vector<Contig>& indexContigs,
                                           const std::map<std::string, std::vector<Contig>>& groups);

#endif
