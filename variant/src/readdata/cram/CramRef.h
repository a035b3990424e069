#ifndef VARIANT_READDATA_CRAM_CRAMREF_H
#define VARIANT_READDATA_CRAM_CRAMREF_H

// Reference bases for the CRAM codec, cached per FASTA reader.
//
// Windows: a span of one contig, held in entries of at least len_min bases,
// counted by the pointers handed out and evicted when the cache grows past
// its limits. Whole contigs: read by one background thread in 8 MiB steps,
// the caller waiting only for the prefix it needs; they stay until the cache
// is destroyed. One registered cache exists per reader; reading copies and
// digest jobs use clones with a reader of their own, whose whole-contig
// requests go to the registered cache.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/Contig.h"

class FAHandle;
class thread_coop;

// Read once from the environment (cram_ref_cache_size and friends); tests
// may change them before making caches.
struct CramRefSettings {
    int cacheSize = 16;        // window entries kept before a purge
    int lenMin = 16384;        // least bases of a window entry
    int64_t totalLenMax = 0;   // window bases a purge leaves unused
    int preload = 0;           // every contig whole, read in reference order
    int dumpStat = 0;          // the statistics lines at exit
};
CramRefSettings& cramRefSettings();

class CramRef {
public:
    struct CacheEntry {
        std::string name;
        bool whole = false;    // a window over the complete contig
        int index = 0;         // contig index in the reader's order
        int refCount = 0;
        int64_t start = 0;     // 0-based
        int64_t end = 0;       // exclusive; whole-contig entries: bases loaded so far
        int64_t length = 0;    // whole-contig entries: the contig length
        char* bases = nullptr; // owned
        bool failed = false;   // whole-contig entries: the background read failed
        std::future<void> job;
    };

    ~CramRef();
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // A cache over a new per-thread copy of the reader, destroyed with this
    // one unless destroyed before.
    CramRef* clone();
    // Makes the whole-contig table and the prefetch thread; contigs, when
    // given, receives the reader's contig list. The caller holds cacheLock.
    void setup_read_async(std::vector<Contig>* contigs);

    std::string name;
    int64_t gets = 0, getLength = 0, reads = 0, readLength = 0, purges = 0;
    FAHandle* reader = nullptr;
    bool ownsReader = false;
    std::mutex cacheLock;
    std::mutex readerLock;
    int64_t totalLength = 0;
    std::set<CramRef*> clones;
    using WindowMap = std::map<std::tuple<int, int64_t, int64_t>, CacheEntry*>;
    WindowMap windows;  // by (contig index, start, end)
    std::multimap<const char*, CacheEntry*> handedOut;
    CramRef* parent = nullptr;
    std::atomic<bool> wholeMode{false};
    std::condition_variable loaded;
    thread_coop* prefetchPool = nullptr;
    std::vector<CacheEntry*> wholeTable;
    std::set<CacheEntry*> pending;

private:
    friend CramRef* getCramRef(FAHandle* reference);
    friend char* get_ref(void* handle, const char* name, int start, int end, int whole,
                         int* loadedLength);
    friend void free_ref(void* handle, const char* pointer);

    CramRef(FAHandle* reader, bool ownsReader);
    char* getWindow(const char* name, int64_t s, int64_t e);
    char* getWhole(const char* name, int64_t s, int64_t e, int* loadedLength);
    void release(const char* pointer);
    void purgeLocked();
    void removeWindowLocked(WindowMap::iterator it);
    CacheEntry* startWholeLocked(int index, const std::string& contig, int64_t length);
    void reapPendingLocked();
    void preloadLocked();
    void readEntry(CacheEntry* entry);

    bool stopping = false;  // the cache is going: the prefetch thread stops
};

// Bases of the 1-based positions start..end (inclusive) of a contig: a
// pointer to the base at start, or null when they cannot be read. whole:
// serve from the whole-contig table (loadedLength, when given, receives how
// far the contig is loaded). Throws RuntimeError for a cache without reader,
// an unknown contig, or a whole contig whose background read failed.
char* get_ref(void* handle, const char* name, int start, int end, int whole, int* loadedLength);
// Releases a window pointer; pointers never handed out are ignored.
void free_ref(void* handle, const char* pointer);

// The registered cache of a reader, made on first use; dropCramRefCache
// (cram_api.h) destroys it.
CramRef* getCramRef(FAHandle* reference);

// One "CramRef stat: ..." line per reference path, in path order, for the
// caches destroyed so far; printed at exit when cram_dumpstat is set.
void printCramRefStats(FILE* out);

#endif
