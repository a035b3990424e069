/*
 * Supplies reference bases to the CRAM codec, which asks through get_ref and gives back through
 * free_ref. A request is served either by getWindow, from a cache of counted stretches of contigs,
 * or by getWhole, from contigs that a prefetch thread loads step by step in readEntry. Caches are
 * registered per FAHandle; clones have their own reader and windows but share the whole contigs of
 * their root. cacheLock guards a cache's tables and counters and readerLock its reader; where both
 * are held, cacheLock is taken first.
 */
#include "readdata/cram/CramRef.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/cram/cram_api.h"

namespace {

// Whole contigs arrive in steps of this many bases.
constexpr int64_t kStep = 8388608;

struct Registry {
    std::mutex lock;  // also guards every cache's clone set
    std::map<FAHandle*, CramRef*> caches;
};

// Never destroyed: caches still registered at exit stay reachable, and no
// late user meets a destroyed map.
Registry& registry()
{
    static Registry& r = *new Registry;
    return r;
}

// Sums per reference path, in the order gets, bases asked for, reads, bases read, purges. A cache
// adds its counters only when it is destroyed.
struct Stats {
    std::mutex lock;
    std::map<std::string, std::array<int64_t, 5>> byPath;
};

Stats& stats()
{
    static Stats s;
    return s;
}

// Prints the statistics at exit; made with the first cache, after the
// statistics and settings it reads, so it goes before them.
struct ExitReport {
    ExitReport()
    {
        stats();
        cramRefSettings();
    }
    ~ExitReport()
    {
        if (cramRefSettings().dumpStat)
            printCramRefStats(stderr);
    }
};

void armExitReport() { static ExitReport report; }

}  // namespace

// Filled from the environment on first use. The reference returned is writable, so later changes
// reach every cache at its next look.
CramRefSettings& cramRefSettings()
{
    static CramRefSettings s = [] {
        CramRefSettings t;
        t.cacheSize = envKnobInt(EnvKnob::CramRefCacheSize, t.cacheSize);
        t.lenMin = envKnobInt(EnvKnob::CramRefCacheLenMin, t.lenMin);
        t.totalLenMax = envKnobInt(EnvKnob::CramRefCacheTotalLenMax, 0);
        t.preload = envKnobInt(EnvKnob::CramRefPreload, 0);
        t.dumpStat = envKnobInt(EnvKnob::CramDumpStat, 0);
        return t;
    }();
    return s;
}

void printCramRefStats(FILE* out)
{
    Stats& st = stats();
    std::lock_guard<std::mutex> g(st.lock);
    for (const auto& [path, v] : st.byPath)
        std::fprintf(out, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                     static_cast<long>(v[0]), static_cast<long>(v[1]), static_cast<long>(v[2]),
                     static_cast<long>(v[3]), static_cast<long>(v[4]), path.c_str());
}

// ---- life cycle ----------------------------------------------------------------

CramRef::CramRef(FAHandle* r, bool owns) : name(r ? r->path() : ""), reader(r), ownsReader(owns)
{
    armExitReport();
}

// Returns the one cache of this handle, made on first request under the lock so that two threads
// get the same. The key is the handle's address and the cache does not own the handle: call
// dropCramRefCache before destroying it, or the cache keeps a dangling reader.
CramRef* getCramRef(FAHandle* reference)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> g(reg.lock);
    CramRef*& c = reg.caches[reference];
    if (!c)
        c = new CramRef(reference, false);
    return c;
}

void dropCramRefCache(FAHandle* reference)
{
    CramRef* c = nullptr;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> g(reg.lock);
        auto it = reg.caches.find(reference);
        if (it == reg.caches.end())
            return;
        c = it->second;
        reg.caches.erase(it);
    }
    // Deleted outside the lock, because the destructor takes the registry lock itself and the
    // mutex is not recursive.
    delete c;
}

// Makes a cache with its own copy of the reader, so its window reads do not wait for those of the
// parent. The parent deletes clones that still exist when it goes, so none may be used after that.
CramRef* CramRef::clone()
{
    FAHandle* copy = reader ? new FAHandle(*reader) : nullptr;
    CramRef* c = new CramRef(copy, true);
    c->parent = this;
    std::lock_guard<std::mutex> g(registry().lock);
    clones.insert(c);
    return c;
}

CramRef::~CramRef()
{
    {
        Stats& st = stats();
        std::lock_guard<std::mutex> g(st.lock);
        auto& v = st.byPath[name];
        v[0] += gets, v[1] += getLength, v[2] += reads, v[3] += readLength, v[4] += purges;
    }
    std::set<CramRef*> mine;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        if (parent)
            parent->clones.erase(this);
        // The set is moved out under the lock and the clones deleted after it, since each clone's
        // destructor takes the same lock.
        mine.swap(clones);
    }
    for (CramRef* c : mine) {
        c->parent = nullptr;
        delete c;
    }
    // The prefetch thread reads through the reader: stop it first.
    if (prefetchPool) {
        {
            std::lock_guard<std::mutex> g(cacheLock);
            // readEntry looks at this before each step, so a long contig is given up between steps
            // instead of being read to its end.
            stopping = true;
        }
        prefetchPool->shutdown();
        delete prefetchPool;
    }
    if (ownsReader)
        delete reader;
    // Windows still counted are reported but freed all the same; pointers into them are dead from
    // here on.
    for (auto& [key, w] : windows) {
        if (w->refCount)
            std::fprintf(stderr, "ref %d:%d-%d refcnt %d\n", w->index, static_cast<int>(w->start),
                         static_cast<int>(w->end), w->refCount);
        std::free(w->bases);
        delete w;
    }
    for (CacheEntry* w : wholeTable)
        if (w) {
            std::free(w->bases);
            delete w;
        }
}

// ---- requests --------------------------------------------------------------------

char* get_ref(void* handle, const char* name, int start, int end, int whole, int* loadedLength)
{
    VASSERT(handle);
    CramRef* h = static_cast<CramRef*>(handle);
    // The codec's range is 1-based with both ends included; inside it is 0-based and half-open.
    // 101 to 200 becomes [100, 200). A start of 0 gives -1 and is refused, while end = start - 1
    // passes as an empty range.
    const int64_t s = static_cast<int64_t>(start) - 1;
    if (s < 0 || end < start - 1)
        return nullptr;
    if (whole || h->wholeMode || cramRefSettings().preload)
        return h->getWhole(name, s, end, loadedLength);
    return h->getWindow(name, s, end);
}

void free_ref(void* handle, const char* pointer)
{
    VASSERT(handle);
    if (pointer)
        static_cast<CramRef*>(handle)->release(pointer);
}

// Returns bases from s on out of a cached window, or reads a new one. Null means that s is at or
// past the contig end, memory ran out or the read came up short; an unknown contig or a missing
// reader throws.
char* CramRef::getWindow(const char* contig, int64_t s, int64_t e)
{
    if (!reader)
        throw RuntimeError(ERRMSG_FORMAT("CramRef: Missing reference\n"));
    const FaiEntry* fe = findContig(reader->index(), contig);
    if (!fe)
        throw RuntimeError(ERRMSG_FORMAT("CramRef: Unknow reference %s\n", contig));
    const CramRefSettings& cfg = cramRefSettings();
    const int ci = fe->index;
    const int64_t contigLength = fe->length;

    std::lock_guard<std::mutex> g(cacheLock);
    ++gets;
    getLength += e - s;
    CacheEntry* hit = nullptr;
    CacheEntry* partial = nullptr;
    // Goes through the contig's windows by start until one covers the request, and remembers the
    // one holding s that reaches furthest. For [900, 1200), window [0, 1000) is only partial, but
    // [500, 1500) is a hit.
    for (auto it = windows.lower_bound({ci, INT64_MIN, INT64_MIN});
         it != windows.end() && std::get<0>(it->first) == ci && it->second->start <= s; ++it) {
        CacheEntry* w = it->second;
        if (w->end >= e) {
            hit = w;
            break;
        }
        if (s < w->end && (!partial || w->end > partial->end))
            partial = w;
    }
    if (!hit) {
        if (partial)
            ++partial->refCount;  // the purge must leave it
        // Checked before the new window is added, so the cache can exceed its limits by that
        // window, and by windows still in use.
        if (static_cast<int>(windows.size()) > cfg.cacheSize || totalLength > cfg.totalLenMax)
            purgeLocked();
        // Reads at least lenMin bases to serve later neighbours, but stops at the contig end. A
        // request reaching past that end gets only the bases that exist.
        const int64_t n = std::min(std::max(e - s, static_cast<int64_t>(cfg.lenMin)),
                                   std::max<int64_t>(contigLength - s, 0));
        char* buf = n > 0 ? static_cast<char*>(std::malloc(n)) : nullptr;
        int64_t from = s;
        if (buf && partial) {
            // For [900, 2000) with a partial window ending at 1500, 600 bases are copied and only
            // [1500, 2000) is read. The copy fits, as the partial window ends before e and within
            // the contig.
            std::memcpy(buf, partial->bases + (s - partial->start), partial->end - s);
            from = partial->end;
        }
        if (partial)
            --partial->refCount;
        if (!buf)
            return nullptr;
        int64_t got = 0;
        if (from < s + n) {
            // The prefetch thread uses the same reader without holding cacheLock, so that lock
            // alone would not keep the two apart.
            std::lock_guard<std::mutex> r(readerLock);
            got = reader->getSequence(contig, static_cast<uint32_t>(from),
                                      static_cast<uint32_t>(s + n), buf + (from - s));
            // A short read would leave bases undefined.
            if (got != s + n - from) {
                std::free(buf);
                return nullptr;
            }
        }
        ++reads;
        readLength += got;
        auto key = std::make_tuple(ci, s, s + n);
        // A request past the contig end never counts as a hit, so its window may exist already.
        // With a contig of 1000 bases, asking twice for [950, 1100) gives [950, 1000) both times;
        // the second copy is dropped.
        auto found = windows.find(key);
        if (found != windows.end()) {
            std::free(buf);
            hit = found->second;
        } else {
            hit = new CacheEntry;
            hit->name = contig;
            hit->whole = n == contigLength;
            hit->index = ci;
            hit->start = s;
            hit->end = s + n;
            hit->bases = buf;
            windows.emplace(key, hit);
            totalLength += n;
        }
    }
    ++hit->refCount;
    char* p = hit->bases + (s - hit->start);
    // release finds the window by this address alone, so callers must give back the exact pointer
    // they received.
    handedOut.emplace(p, hit);
    return p;
}

void CramRef::release(const char* pointer)
{
    std::lock_guard<std::mutex> g(cacheLock);
    auto it = handedOut.find(pointer);
    // Pointers from getWhole are not recorded and end here; whole contigs stay loaded until the
    // cache is destroyed.
    if (it == handedOut.end())
        return;
    CacheEntry* w = it->second;
    handedOut.erase(it);
    // A window spanning its entire contig is freed as soon as nobody uses it, others wait for a
    // purge.
    if (--w->refCount == 0 && w->whole)
        removeWindowLocked(windows.find({w->index, w->start, w->end}));
    if (static_cast<int>(windows.size()) > cramRefSettings().cacheSize)
        purgeLocked();
}

void CramRef::removeWindowLocked(WindowMap::iterator it)
{
    CacheEntry* w = it->second;
    totalLength -= w->end - w->start;
    std::free(w->bases);
    delete w;
    windows.erase(it);
}

// Frees unused windows in order of contig and start, not of last use, until the total is within
// the limit; at least one goes if any is unused. With a limit of 100 and three idle windows of 60,
// the total falls from 180 to 120 to 60 and the loop stops. The caller holds cacheLock.
void CramRef::purgeLocked()
{
    const int64_t limit = cramRefSettings().totalLenMax;
    for (auto it = windows.begin(); it != windows.end();) {
        if (it->second->refCount) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        removeWindowLocked(it);
        ++purges;
        if (totalLength <= limit)
            break;
        it = next;
    }
}

// ---- whole contigs -----------------------------------------------------------------

char* CramRef::getWhole(const char* contig, int64_t s, int64_t e, int* loadedLength)
{
    // Climbs from a clone to the first cache, so that each whole contig is held in memory once for
    // all of them. From here on only the root's lock, table and counters are used.
    CramRef* root = this;
    for (;;) {
        if (!root->reader)
            throw RuntimeError(ERRMSG_FORMAT("CramRef: Missing reference\n"));
        if (!root->parent)
            break;
        root = root->parent;
    }
    const FaiEntry* fe = findContig(root->reader->index(), contig);
    if (!fe)
        throw RuntimeError(ERRMSG_FORMAT("CramRef: Unknow reference %s\n", contig));

    std::unique_lock<std::mutex> lk(root->cacheLock);
    ++root->gets;
    root->getLength += e - s;
    if (cramRefSettings().preload)
        root->preloadLocked();
    else if (!root->prefetchPool)
        root->setup_read_async(nullptr);
    if (fe->index < 0 || static_cast<size_t>(fe->index) >= root->wholeTable.size())
        return nullptr;
    CacheEntry* w = root->wholeTable[fe->index];
    if (!w)
        w = root->startWholeLocked(fe->index, contig, fe->length);
    // A wait past the contig end would never be met.
    const int64_t want = std::min<int64_t>(e, w->length);
    // The wait lets go of the lock so that readEntry can advance end. Only the bases asked for are
    // awaited: in a longer contig, a request ending at 10000000 returns after the second step, at
    // 16777216. A failed entry stays in the table, so later requests for it throw too.
    root->loaded.wait(lk, [&] { return w->end >= want || w->failed; });
    if (w->failed)
        throw RuntimeError(ERRMSG_FORMAT("Failed to fetch reference %s:%d-%d\n", contig, 1,
                                         static_cast<int>(w->length)));
    if (s > w->length)
        return nullptr;
    // How far the contig is loaded at this moment, which may be short of its length; bases beyond
    // it may not be filled in yet.
    if (loadedLength)
        *loadedLength = static_cast<int>(w->end);
    ++w->refCount;
    return w->bases + s;
}

// Must run once per cache, under cacheLock, as it replaces the table and the pool; both callers
// test prefetchPool first. The table follows the order of getContigs and is looked up by the
// contig's index.
void CramRef::setup_read_async(std::vector<Contig>* contigs)
{
    std::vector<Contig> own;
    std::map<std::string, int> names;
    std::vector<Contig>& list = contigs ? *contigs : own;
    reader->getContigs(list, names);
    wholeTable.assign(list.size(), nullptr);
    prefetchPool = new thread_coop();
    prefetchPool->addThread();
    wholeMode = true;
}

CramRef::CacheEntry* CramRef::startWholeLocked(int index, const std::string& contig, int64_t length)
{
    CacheEntry* w = new CacheEntry;
    w->name = contig;
    w->index = index;
    w->length = length;
    // One byte for an empty contig, since malloc(0) may return null and would pass for a failure.
    // The full length is allocated at once, so pointers handed out stay valid while loading goes
    // on.
    w->bases = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    wholeTable[index] = w;
    if (!w->bases) {
        w->failed = true;
        return w;
    }
    reapPendingLocked();
    pending.insert(w);
    w->job = prefetchPool->submit([this, w] { readEntry(w); });
    return w;
}

void CramRef::reapPendingLocked()
{
    for (auto it = pending.begin(); it != pending.end();) {
        CacheEntry* w = *it;
        // Jobs still loading are left alone: waiting for one here would block forever, as
        // readEntry needs the cacheLock that the caller holds.
        if (w->end < w->length && !w->failed) {
            ++it;
            continue;
        }
        // Past its last update: the job no longer needs the lock.
        w->job.wait();
        it = pending.erase(it);
    }
}

void CramRef::preloadLocked()
{
    // The pool exists after the first call, so the contigs are queued only once.
    if (prefetchPool)
        return;
    std::fprintf(stderr, "CramRef preloads all references\n");
    std::vector<Contig> list;
    setup_read_async(&list);
    for (size_t i = 0; i < list.size(); ++i)
        startWholeLocked(static_cast<int>(i), list[i].name, list[i].length);
}

// Runs on the prefetch thread. A contig of 20000000 bases is published at 8388608, 16777216 and
// 20000000. The file is read without cacheLock, so other requests go on meanwhile, and end moves
// only once the bases below it are in place.
void CramRef::readEntry(CacheEntry* w)
{
    for (int64_t from = 0; from < w->length; from += kStep) {
        const int64_t to = std::min(from + kStep, w->length);
        {
            std::lock_guard<std::mutex> g(cacheLock);
            if (stopping) {
                // Marked as failed so that callers waiting for this contig wake up instead of
                // waiting for bases that will not come.
                w->failed = true;
                loaded.notify_all();
                return;
            }
        }
        int64_t got;
        {
            std::lock_guard<std::mutex> r(readerLock);
            got = reader->getSequence(w->name.c_str(), static_cast<uint32_t>(from),
                                      static_cast<uint32_t>(to), w->bases + from);
        }
        std::lock_guard<std::mutex> g(cacheLock);
        // The waiting callers report it; the process is theirs to end.
        if (got != to - from)
            w->failed = true;
        else
            ++reads, w->end = to;
        loaded.notify_all();
        if (w->failed)
            return;
    }
}
