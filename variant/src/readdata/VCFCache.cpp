/*
 * Serves the records of an indexed VCF file by region, keeping the parsed lines of a window that
 * moves along one contig. setContig picks the contig; advance drops blocks the window has left and
 * calls fill, which reads on or seeks through the index; getEvents then lists queued events that
 * overlap a range. An event's text lies in a cache block, so events and blocks leave together from
 * the front. A copy shares the index but has its own stream and window, so the original must
 * outlive it. Later functions check header, index and records against a reference's contigs.
 */
#include "readdata/VCFCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/clamped_end.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/Tabix.h"

namespace {

typedef VCFCache::CacheBlock CacheBlock;

// Sizes accepted from the environment: a block must hold its header and a
// useful line, and a 32-bit length must describe any block.
const uint32_t kMinBlockSize = 256;
const uint32_t kMaxBlockSize = 1u << 30;

// Counts standard blocks taken from malloc. Reused blocks and blocks of an overridden size are not
// counted.
std::atomic<uint64_t> gBlocksAllocated{0};
// Held while a destroyed cache adds its counters to its parent or prints them, as copies may end
// on different threads.
std::mutex gStatMutex;

// Standard blocks kept for reuse by the calling thread.
struct FreeList {
    CacheBlock* head = nullptr;
    // Kept so that clearCache can splice a whole chain in without walking it. head and tail are
    // null together.
    CacheBlock* tail = nullptr;
    uint32_t count = 0;

    ~FreeList()
    {
        while (head) {
            CacheBlock* b = head;
            head = b->next;
            free(b);
        }
    }
};
// One list per thread, so no lock is needed. A block joins the list of the thread that releases
// it, whichever thread allocated it.
thread_local FreeList tlsFree;

// The size includes the block header, so capacity is what remains for text. The memory is raw:
// only capacity is set here, and allocBlock fills in the other fields.
CacheBlock* newBlock(uint32_t size)
{
    void* p = malloc(size);
    if (!p)
        throw std::bad_alloc();
    CacheBlock* b = static_cast<CacheBlock*>(p);
    b->capacity = size - static_cast<uint32_t>(sizeof(CacheBlock));
    return b;
}

uint32_t standardCapacity()
{
    return VCFCache::settings().blockSize - static_cast<uint32_t>(sizeof(CacheBlock));
}

// Unreadable, zero or negative text quietly gives the default, while a readable size outside [lo,
// hi] gives it with a message. Only the first character after the number is looked at, so 4K and
// 4KB both mean 4096.
uint32_t boundedSize(EnvKnob knob, uint32_t dflt, uint32_t lo, uint32_t hi)
{
    const char* name = envKnobName(knob);
    const char* text = envKnob(knob);
    if (!text)
        return dflt;
    // Parse wide so that values beyond 32 bits are seen, not wrapped.
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || v <= 0 || errno == ERANGE)
        return dflt;
    unsigned long long mult = 1;
    switch (*end) {
    case 'K': case 'k': mult = 1024ull; break;
    case 'M': case 'm': mult = 1048576ull; break;
    case 'G': case 'g': mult = 1073741824ull; break;
    case '\0': break;
    default: return dflt;
    }
    unsigned long long bytes = static_cast<unsigned long long>(v);
    // The first test keeps the product from wrapping: with a suffix of K, numbers above 2^30 stop
    // there. The two products after it are then at most 2^40.
    if (bytes > (1ull << 40) / mult || bytes * mult < lo || bytes * mult > hi) {
        ERRMSG_PRINT(stderr, "Ignoring %s=%s: the value must lie between %u and %u\n",
                name, text, lo, hi);
        return dflt;
    }
    return static_cast<uint32_t>(bytes * mult);
}

// The value text of the INFO entry END= (at the start or after a ';'), or
// null; a key that merely ends in END does not count.
const char* findEnd(const char* info)
{
    for (const char* p = info; *p;) {
        if (strncmp(p, "END=", 4) == 0)
            return p + 4;
        const char* semi = strchr(p, ';');
        if (!semi)
            break;
        p = semi + 1;
    }
    return nullptr;
}

// Stops at the first character that is not a digit, so text without a leading digit gives 0. The
// limit is tested after each digit, which keeps v far from overflowing 64 bits.
int32_t leadingNumber(const char* p)
{
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(v);
}

// The start of a line split in place, for a message: its columns joined by
// blanks, cut after 60 bytes.
std::string shownLine(const char* text, uint32_t len)
{
    // len counts the closing NUL, so it must be at least 1. The NULs turned into blanks below are
    // those Event::parse put in place of tabs.
    std::string shown(text, std::min<uint32_t>(len - 1, 60));
    for (char& c : shown)
        if (c == '\0' || c == '\t')
            c = ' ';
    if (len - 1 > 60)
        shown += "...";
    return shown;
}

[[noreturn]] void throwCorrupted(const std::string& path, const char* text, uint32_t len)
{
    throw RuntimeError(ERRMSG_FORMAT("Corrupted vcf file %s: malformed record \"%s\"\n", path.c_str(),
                                     shownLine(text, len).c_str()));
}

[[noreturn]] void throwPastEnd(const std::string& path, const char* chrom, int64_t start, uint32_t length)
{
    // start is 0-based inside the cache and shown as the 1-based POS of the file.
    throw RuntimeError(ERRMSG_FORMAT(
        "Record %s:%lld of vcf file %s starts past the end of contig %s in the reference (%u bases)\n",
        chrom, static_cast<long long>(start) + 1, path.c_str(), chrom, length));
}

// The columns of a split line, counting sample columns only up to need.
uint32_t columnCount(const VCFCache::Event& ev, uint32_t need)
{
    typedef VCFCache::Event E;
    // ncols counts the columns after POS, hence 2 more for CHROM and POS. Event::parse leaves the
    // sample columns as one text with its tabs, so they are counted here: with 3 samples ncols is
    // 8, have starts at 10, and two tabs bring it to 12. Stopping at need saves scanning the rest
    // of a wide line.
    uint32_t have = ev.ncols + 2;
    if (!ev.has(E::SAMPLE))
        return have;
    const char* p = ev.column(E::SAMPLE);
    const char* end = ev.line + ev.offsets[E::END_OF_LINE] - 1;
    while (have < need && (p = static_cast<const char*>(memchr(p, '\t', end - p)))) {
        have++;
        p++;
    }
    return have;
}

// Puts a stream back where it was, also when an exception passes.
struct OffsetKeeper {
    IOHandle* stream;
    int64_t offset;
    ~OffsetKeeper() { stream->seek(offset, SEEK_SET); }
};

} // namespace

// ---------------------------------------------------------------- settings

uint32_t VCFCache::parseSize(const char* text, uint32_t dflt)
{
    // Differs from boundedSize in having no range and no message: a size too large for 32 bits
    // comes back as UINT32_MAX. Missing or unusable text gives the default, and 4k gives 4096.
    if (!text)
        return dflt;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || v <= 0)
        return dflt;
    unsigned long mult = 1;
    switch (*end) {
    case 'K': case 'k': mult = 1024ul; break;
    case 'M': case 'm': mult = 1048576ul; break;
    case 'G': case 'g': mult = 1073741824ul; break;
    case '\0': break;
    default: return dflt;
    }
    // Beyond 32 bits the value saturates instead of wrapping, so that the
    // callers' range checks see it as too large rather than as a small size.
    const unsigned long bytes = static_cast<unsigned long>(v);
    if (bytes > UINT32_MAX / mult)
        return UINT32_MAX;
    return static_cast<uint32_t>(bytes * mult);
}

VCFCache::Settings& VCFCache::settings()
{
    // The environment is read once, at the first call, and the language makes that initialization
    // thread-safe. Callers get a reference they can change, which is why allocBlock compares a
    // reused block's capacity with the current one.
    static Settings s = [] {
        Settings d;
        d.maxRecordSize = boundedSize(EnvKnob::MaxVcfRecordSize, d.maxRecordSize, kMinBlockSize,
                                      kMaxBlockSize);
        d.blockSize =
            boundedSize(EnvKnob::VcfCacheBlockSize, d.blockSize, kMinBlockSize, kMaxBlockSize);
        // Not held to a range like the two sizes above, since it is a distance in positions and
        // not an amount of memory.
        d.minSkip = parseSize(envKnob(EnvKnob::VcfCacheMinSkip), d.minSkip);
        d.dumpStat = envKnob(EnvKnob::VcfCacheDumpStat) != nullptr;
        return d;
    }();
    return s;
}

uint64_t VCFCache::blocksAllocated()
{
    return gBlocksAllocated.load();
}

// ------------------------------------------------------------------- Event

int VCFCache::Event::parse(char* text)
{
    // Files saved with CRLF line ends: the CR would otherwise become part of
    // the last column's value (an INFO number, a culprit, a sample field).
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\r')
        text[--len] = '\0';
    // The line is split in place: tabs become NULs, and offsets are counted from text. The event
    // holds no copy, so the buffer must live as long as the event.
    line = text;
    char* p = strchr(text, '\t');
    if (!p)
        return -1;
    *p++ = '\0';
    int64_t pos = 0;
    int digits = 0;
    char* q = p;
    while (*q >= '0' && *q <= '9') {
        pos = pos * 10 + (*q++ - '0');
        // More than 10 digits are refused, which keeps pos well inside 64 bits until the INT32_MAX
        // test below.
        if (++digits > 10)
            return -1;
    }
    if (*q != '\t' || pos > INT32_MAX)
        return -1;
    // POS is 1-based and start 0-based, so POS 100 gives 99. POS 0 and an empty POS both give -1,
    // which fill passes over.
    start = digits ? static_cast<int32_t>(pos - 1) : -1;
    *q++ = '\0';
    offsets[0] = static_cast<uint32_t>(q - text);
    ncols = 1;
    // Splits at most 8 columns after POS. The last of them keeps its tabs, so all samples stay one
    // text that EventFieldIterator walks later.
    while (ncols < 8) {
        char* t = strchr(q, '\t');
        if (!t)
            break;
        *t = '\0';
        q = t + 1;
        offsets[ncols++] = static_cast<uint32_t>(q - text);
    }
    // Offset just behind the line's closing NUL. Missing columns get it too, so for a column that
    // is present the next offset minus its own, less 1, is the length of its text.
    uint32_t past = static_cast<uint32_t>(q + strlen(q) + 1 - text);
    for (uint32_t i = ncols; i < 9; i++)
        offsets[i] = past;
    // END is 1-based and inclusive, which equals a 0-based exclusive end, so it is used as it
    // stands. Without it the REF length counts: ACG puts the ALT offset 4 behind the REF offset,
    // and clampedEnd gets 3. When REF is missing both offsets are equal and end is start.
    const char* endValue = has(INFO) ? findEnd(column(INFO)) : nullptr;
    if (endValue)
        end = leadingNumber(endValue);
    else if (offsets[ALT] > offsets[REF])
        end = clampedEnd(start, offsets[ALT] - offsets[REF] - 1);
    else
        end = start;
    return 0;
}

// ------------------------------------------------------ EventFieldIterator

EventFieldIterator::EventFieldIterator(const VCFCache::Event& ev, int col) : event(ev), column(col)
{
    typedef VCFCache::Event E;
    // A negative col walks the INFO entries, any other the FORMAT keys paired with that sample's
    // values. With nothing to walk keyCursor_ is not set here, which next() takes as the end.
    if (col < 0) {
        if (ev.has(E::INFO) && *ev.column(E::INFO))
            keyCursor_ = ev.column(E::INFO);
    } else if (ev.has(E::SAMPLE) && *ev.column(E::FORMAT)) {
        // Sites-only lines and missing sample columns leave it exhausted.
        const char* s = ev.column(E::SAMPLE);
        for (int i = 0; i < col && s; i++) {
            s = strchr(s, '\t');
            if (s)
                s++;
        }
        if (s) {
            const char* t = strchr(s, '\t');
            sampleEnd = t ? t : s + strlen(s);
            keyCursor_ = ev.column(E::FORMAT);
            valueCursor_ = s;
        }
    }
    // next() refuses a negative index, so it is set to 0 before the first call. The first field
    // therefore has index 1.
    index = 0;
    if (!next())
        index = -1;
}

bool EventFieldIterator::next()
{
    if (index < 0)
        return false;
    // The last field left no cursor behind. key and value are cleared so that the caller does not
    // go on using them, and the negative index makes later calls return at once.
    if (!keyCursor_) {
        index = -1;
        key = value = nullptr;
        keyLength = valueLength = 0;
        return false;
    }
    index++;
    const char* k = keyCursor_;
    // For DP=10;DB the first call gives key DP with value 10, the second key DB with a null value,
    // as a flag has no '='. Keys and values point into the line and are not NUL-terminated, so
    // their lengths must be used.
    if (column < 0) {
        const char* e = k;
        while (*e && *e != ';')
            e++;
        const char* eq = static_cast<const char*>(memchr(k, '=', e - k));
        key = k;
        if (eq) {
            keyLength = static_cast<int>(eq - k);
            value = eq + 1;
            valueLength = static_cast<int>(e - eq - 1);
        } else {
            keyLength = static_cast<int>(e - k);
            value = nullptr;
            valueLength = 0;
        }
        keyCursor_ = *e ? e + 1 : nullptr;
        return true;
    }
    const char* e = k;
    while (*e && *e != ':')
        e++;
    key = k;
    keyLength = static_cast<int>(e - k);
    keyCursor_ = *e ? e + 1 : nullptr;
    // A sample may leave off trailing values. With FORMAT GT:DP:GQ and sample 0/1:12, GQ gets an
    // empty value: a non-null pointer with length 0, unlike the null value of an INFO flag.
    if (valueCursor_) {
        const char* v = valueCursor_;
        const char* ve = v;
        // sampleEnd stops the scan at the tab before the next sample, which is still part of the
        // same text.
        while (ve < sampleEnd && *ve != ':')
            ve++;
        value = v;
        valueLength = static_cast<int>(ve - v);
        valueCursor_ = ve < sampleEnd ? ve + 1 : nullptr;
    } else {
        value = sampleEnd;
        valueLength = 0;
    }
    return true;
}

// --------------------------------------------------------------- VCFCache

VCFCache::VCFCache(const std::string& path, const GenomeIndex::Param& param) : path_(path)
{
    settings();
    // Stream and index stay in unique_ptrs until every check has passed, because the destructor
    // does not run for an object whose constructor throws.
    std::unique_ptr<IOHandle> stream(openIOHandleGz(path.c_str(), "r"));
    if (!stream)
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to open vcf file %s: %s\n", path.c_str(), strerror(errno)));
    // A file cut at a block boundary reads as whole but lacks its last
    // records; say so once, as for a BAM.
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(stream.get()); bgzf && bgzf->hasEofBlock() == 0) {
        // Shared by all caches of the process and guarded by the mutex, so opening a path again
        // does not repeat the warning.
        static std::mutex warnedMutex;
        static std::set<std::string> warned;
        std::lock_guard<std::mutex> guard(warnedMutex);
        if (warned.insert(path).second)
            fprintf(stderr, "Warning: EOF marker is absent in %s. The input is probably truncated\n",
                    redactCredentials(path).c_str());
    }
    char buf[1024];
    int64_t n = stream->read(buf, sizeof buf - 1);
    if (n < 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to read vcf file %s: %s\n", path.c_str(),
                                         stream->strerror()));
    if (n == 0)
        throw RuntimeError(ERRMSG_FORMAT("Empty vcf file %s\n", path.c_str()));
    buf[n] = '\0';
    int major = 0, minor = 0;
    // The text was closed with a NUL above, as sscanf needs. Both numbers must be read; after that
    // only the major version is tested, so any 4.x is taken.
    if (sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
        throw RuntimeError(ERRMSG_FORMAT("Unrecognized format for vcf file %s\n", path.c_str()));
    if (major != 4)
        throw RuntimeError(ERRMSG_FORMAT("Unsupported format v%d.%d for vcf file %s\n", major, minor,
                                         path.c_str()));
    std::unique_ptr<GenomeIndex> index(createGenomeIndex(path, param));
    if (!index->load(path))
        throw RuntimeError(ERRMSG_FORMAT("Failed to load index for %s\n", path.c_str()));
    // An index made before records were added to the file reaches none of
    // them: every region query would come back short without an error.
    if (dynamic_cast<Tabix*>(index.get())) {
        // The largest offset over all contigs is where the index believes the data ends. The
        // qualified call picks the base class's getContigIndex and not Tabix's override, and no
        // releaseContigIndex follows it.
        int64_t end = 0;
        for (const Contig& c : index->contigs())
            if (const GenomeIndex::ContigIndex* ci = index->GenomeIndex::getContigIndex(c.name))
                end = std::max(end, ci->currentOffset);
        // A good index ends where the data does: nothing, not even a
        // broken block, follows its last record.
        char after[6];
        // An index without any offset above 0 has nothing to check: sought is true, got is 0 and
        // both tests below pass.
        const bool sought = end <= 0 || stream->seek(end, SEEK_SET) >= 0;
        const int64_t got = end > 0 && sought ? stream->read(after, sizeof after) : 0;
        // A read that fails for want of bytes (disk, network) says nothing
        // about the index; an end past the data does.
        const auto* bgzf = dynamic_cast<const BGZFHandle*>(stream.get());
        if (sought && got < 0 && bgzf && bgzf->inputError())
            throw RuntimeError(ERRMSG_FORMAT("Failed to read vcf file %s: %s\n", path.c_str(),
                                             stream->strerror()));
        // A sharded run's partial output ends with its pending block line,
        // which only a merge may read.
        if (got == static_cast<int64_t>(sizeof after) && memcmp(after, "#FGQB\t", sizeof after) == 0)
            throw RuntimeError(ERRMSG_FORMAT("%s is a partial file of a sharded run: merge the partial files "
                                             "with --merge first\n",
                                             path.c_str()));
        // Only a clean end of data, a read of 0 bytes, passes. Further bytes, a failed seek and a
        // read error that is not an input error all count as a stale index.
        if (!sought || got != 0)
            throw RuntimeError(ERRMSG_FORMAT(
                "The index of %s ends before its last record; the index is stale\n",
                path.c_str()));
        stream->seek(0, SEEK_SET);
    }
    stream_ = stream.release();
    index_ = index.release();
}

VCFCache::VCFCache(const VCFCache& o)
    : path_(o.path_), index_(o.index_), isCopy_(true), columns_(o.columns_),
      referenceLengths_(o.referenceLengths_), parent_(const_cast<Counters*>(&o.counters_)),
      blockSizeOverride_(o.blockSizeOverride_)
{
    // Only the stream is duplicated, so each copy has its own file position. The index pointer is
    // shared and parent_ points at the original's counters, so copies must be destroyed first. The
    // contig and window are not taken over: a copy needs its own setContig call.
    stream_ = o.stream_->dup();
    if (!stream_)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open vcf file %s: %s\n", path_.c_str(),
                                         o.stream_->strerror()));
}

VCFCache::~VCFCache()
{
    // Comes before the index goes, as does the release of ci_, which belongs to the index. Only
    // the original deletes the index, since isCopy_ marks it as borrowed.
    clearCache();
    if (ci_)
        index_->releaseContigIndex(ci_);
    ci_ = nullptr;
    delete stream_;
    if (!isCopy_)
        delete index_;
    if (settings().dumpStat) {
        std::lock_guard<std::mutex> guard(gStatMutex);
        // Copies add their counters to the original and print nothing, so the original, destroyed
        // last, reports the totals. Counts are summed, while the two peaks take the maximum.
        if (parent_) {
            parent_->fills += counters_.fills;
            parent_->seeks += counters_.seeks;
            parent_->records += counters_.records;
            parent_->skipped += counters_.skipped;
            parent_->dropped += counters_.dropped;
            parent_->fetched += counters_.fetched;
            parent_->peakBlocks = std::max(parent_->peakBlocks, counters_.peakBlocks);
            parent_->largestBlock = std::max(parent_->largestBlock, counters_.largestBlock);
        } else {
            counters_.largestBlock = std::max<uint64_t>(counters_.largestBlock, settings().blockSize);
            fprintf(stderr,
                    "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched "
                    "%lu/%lu/%lu cbs/cbn/cbz %s\n",
                    static_cast<unsigned long>(counters_.fills),
                    static_cast<unsigned long>(counters_.seeks),
                    static_cast<unsigned long>(counters_.records),
                    static_cast<unsigned long>(counters_.skipped),
                    static_cast<unsigned long>(counters_.dropped),
                    static_cast<unsigned long>(counters_.fetched),
                    static_cast<unsigned long>(counters_.largestBlock),
                    static_cast<unsigned long>(counters_.peakBlocks),
                    static_cast<unsigned long>(blocksAllocated()), path_.c_str());
        }
    }
    while (head_) {
        CacheBlock* b = head_;
        head_ = b->next;
        free(b);
    }
}

// ------------------------------------------------------------ block store

CacheBlock* VCFCache::allocBlock()
{
    CacheBlock* b;
    // Set once a line has outgrown a block. From then on this cache allocates at that size and
    // leaves the free list alone.
    if (blockSizeOverride_) {
        b = newBlock(blockSizeOverride_);
        counters_.largestBlock = std::max<uint64_t>(counters_.largestBlock, blockSizeOverride_);
    } else {
        b = tlsFree.head;
        // A block left from before a settings change is not reused.
        if (b && b->capacity != standardCapacity()) {
            tlsFree.head = b->next;
            if (!tlsFree.head)
                tlsFree.tail = nullptr;
            tlsFree.count--;
            free(b);
            b = nullptr;
        }
        if (b) {
            tlsFree.head = b->next;
            if (!tlsFree.head)
                tlsFree.tail = nullptr;
            tlsFree.count--;
        } else {
            b = newBlock(settings().blockSize);
            ++gBlocksAllocated;
        }
    }
    b->next = nullptr;
    b->used = 0;
    // Starting values for the min and max that fill takes over the events of the block, so the
    // first event sets both.
    b->minStart = 0xFFFFFFFFu;
    b->maxEnd = 0;
    b->nevents = 0;
    return b;
}

void VCFCache::releaseBlock(CacheBlock* b)
{
    // Only copies keep blocks for reuse, and only up to the standard size; larger ones go back to
    // the heap.
    if (b->capacity > standardCapacity() || !isCopy_) {
        free(b);
        return;
    }
    b->next = tlsFree.head;
    tlsFree.head = b;
    if (!tlsFree.tail)
        tlsFree.tail = b;
    tlsFree.count++;
}

void VCFCache::appendBlock(CacheBlock* b)
{
    // The chain is in file order, which advance relies on when it drops from the front. Cutting
    // next here means the caller need not clear it.
    b->next = nullptr;
    if (tail_)
        tail_->next = b;
    else
        head_ = b;
    tail_ = b;
    nblocks_++;
}

void VCFCache::notePeak()
{
    // Blocks are added without a call to this, so it must run before blocks are dropped, while
    // nblocks_ is still at its height.
    counters_.peakBlocks = std::max<uint64_t>(counters_.peakBlocks, nblocks_);
}

void VCFCache::clearCache()
{
    // Must run before the caller resets coveredEnd_, which tells here which events were read ahead
    // but never lay in a covered window. Those count as dropped.
    notePeak();
    for (const Event& e : events_)
        if (static_cast<uint32_t>(e.start) >= coveredEnd_)
            counters_.dropped++;
    events_.clear();
    if (!head_)
        return;
    // With standard blocks the whole chain is put behind the free list in constant time. Once the
    // block size has been overridden sizes may be mixed, so releaseBlock decides for each block.
    if (!blockSizeOverride_) {
        if (tlsFree.tail)
            tlsFree.tail->next = head_;
        else
            tlsFree.head = head_;
        tlsFree.tail = tail_;
        tlsFree.count += nblocks_;
    } else {
        while (head_) {
            CacheBlock* b = head_;
            head_ = b->next;
            releaseBlock(b);
        }
    }
    head_ = tail_ = nullptr;
    nblocks_ = 0;
}

// ------------------------------------------------------------------ window

void VCFCache::setContig(const char* name)
{
    // getContigIndex is paired with a releaseContigIndex. If the contig is already current, the
    // extra hold is given back at once and the window stays as it is.
    GenomeIndex::ContigIndex* c = name ? index_->getContigIndex(name) : nullptr;
    if (c == ci_) {
        if (c)
            index_->releaseContigIndex(c);
        return;
    }
    clearCache();
    GenomeIndex::ContigIndex* prev = ci_;
    ci_ = c;
    cacheStart_ = coveredEnd_ = 0;
    positioned_ = false;
    // 0 means that the contig's length is not known and turns off the end check in checkLine.
    contigEnd_ = 0;
    if (c && referenceLengths_) {
        auto it = referenceLengths_->find(c->name);
        if (it != referenceLengths_->end())
            contigEnd_ = it->second;
    }
    if (prev)
        index_->releaseContigIndex(prev);
}

void VCFCache::advance(uint32_t start, uint32_t end)
{
    // Moving back cannot be served from the cache, as blocks before the window are gone.
    // Everything is dropped, and clearing positioned_ forces the next fill to seek.
    if (start < cacheStart_) {
        clearCache();
        cacheStart_ = start;
        coveredEnd_ = 0;
        positioned_ = false;
    } else if (start > cacheStart_) {
        notePeak();
        // Whole blocks go, and with them exactly the events whose text
        // they hold: those lead the queue, as blocks and events are both
        // kept in file order.
        size_t drop = 0;
        // A block goes only if its furthest event ends at or before start. The walk stops at the
        // first block that reaches further, so a long event can hold back the blocks behind it,
        // but the order is kept.
        while (head_ && head_->maxEnd <= start) {
            CacheBlock* b = head_;
            head_ = b->next;
            if (!head_)
                tail_ = nullptr;
            nblocks_--;
            drop += b->nevents;
            releaseBlock(b);
        }
        if (!head_)
            events_.clear();
        else
            events_.erase(events_.begin(), events_.begin() + std::min(drop, events_.size()));
        cacheStart_ = start;
    }
    if (coveredEnd_ >= end)
        return;
    uint32_t prev = coveredEnd_;
    // Chooses between reading on and seeking. With coveredEnd_ 1000 and minSkip 500, a start of
    // 1400 reads on from 1000, as going through the gap costs less than a seek; a start of 1500
    // seeks. The sum is taken in 64 bits so that it cannot wrap near the top.
    uint32_t from = start;
    if (coveredEnd_ != 0 &&
        static_cast<uint64_t>(start) < static_cast<uint64_t>(coveredEnd_) + settings().minSkip)
        from = coveredEnd_;
    fill(from, end, prev);
    coveredEnd_ = end;
    // fill keeps the first record at or past end, so positions up to its start are known as well.
    // If end is 1000 and that record starts at 1200, a later advance to 1100 reads nothing.
    if (!events_.empty() && static_cast<uint32_t>(events_.back().start) > coveredEnd_)
        coveredEnd_ = static_cast<uint32_t>(events_.back().start);
}

void VCFCache::getEvents(uint32_t start, uint32_t end, std::vector<const Event*>& out)
{
    // Events are in order of start, so the first one at or past end finishes the search. Ranges
    // are half-open: an event with end 100 does not overlap a window starting at 100. Pointers are
    // added to out without clearing it and refer to the queue, so they must not be used after the
    // cache moves on.
    for (const Event& e : events_) {
        if (static_cast<uint32_t>(e.start) >= end)
            break;
        if (static_cast<uint32_t>(e.end) > start) {
            out.push_back(&e);
            counters_.fetched++;
        }
    }
}

void VCFCache::checkColumns(const Event& ev) const
{
    // Counting stops at columns_, so a line with too many columns passes and only a short one is
    // refused.
    const uint32_t have = columnCount(ev, columns_);
    if (have < columns_)
        throw RuntimeError(ERRMSG_FORMAT("Corrupted vcf file %s: record %s:%lld has %u columns, %u expected\n",
                                         path_.c_str(), ev.chrom(), static_cast<long long>(ev.start) + 1, have,
                                         columns_));
}

void VCFCache::checkLine(const Event& ev)
{
    checkColumns(ev);
    // Equal starts are allowed. lastStart_ is reset when fill seeks, since a jump back to an
    // earlier position is no sorting error.
    if (ev.start < lastStart_)
        throw RuntimeError(ERRMSG_FORMAT("Unsorted vcf file %s: record %s:%lld comes after position %lld\n",
                                         path_.c_str(), ev.chrom(), static_cast<long long>(ev.start) + 1,
                                         static_cast<long long>(lastStart_) + 1));
    lastStart_ = ev.start;
    // For a contig of 1000 bases POS 1000, start 999, passes and POS 1001 throws.
    if (contigEnd_ && ev.start >= 0 && static_cast<uint32_t>(ev.start) >= contigEnd_)
        throwPastEnd(path_, ev.chrom(), ev.start, contigEnd_);
}

void VCFCache::learnColumns(const VCFHeader& header)
{
    // Sites-only files have 8 columns. Samples add FORMAT and one column each, so 3 samples make
    // 12.
    columns_ = header.samples.empty() ? 8 : 9 + static_cast<uint32_t>(header.samples.size());
}

void VCFCache::throwRead(int64_t) const
{
    throw RuntimeError(
        ERRMSG_FORMAT("Failed to read vcf file %s, %s\n", path_.c_str(), stream_->strerror()));
}

// Reads records until one starts at or after to, and keeps that one too unless it is the first
// after a seek. offset_ is the start of the next unread line and moves only when a line is
// finished. The caller passes from equal to prevCovered to ask for reading on; otherwise the index
// is queried and the cache emptied.
void VCFCache::fill(uint32_t from, uint32_t to, uint32_t prevCovered)
{
    if (!ci_)
        return;
    counters_.fills++;
    ChunkList chunks;
    if (from == prevCovered && positioned_) {
        // The stream already stands at offset_, so one range up to the contig's last indexed
        // offset is enough, without a query.
        chunks.emplace_back(offset_, ci_->currentOffset);
    } else {
        positioned_ = false;
        lastStart_ = INT64_MIN;
        clearCache();
        // No chunks means no records in the region. advance still marks it as covered, so it is
        // not asked for again.
        if (!ci_->query(from, to, chunks) || chunks.empty())
            return;
        if (stream_->seek(chunks[0].first, SEEK_SET) < 0)
            throwRead(-1);
        counters_.seeks++;
        offset_ = chunks[0].first;
    }
    size_t ck = 0;
    const Settings& set = settings();

    // Reading on continues in the last block, which may have room left. After a seek clearCache
    // has emptied the chain, so a block is allocated.
    CacheBlock* blk = tail_ ? tail_ : allocBlock();
    // A block leaves the fill: the tail stays listed, a new block is listed
    // when it holds lines and returned otherwise.
    auto retire = [this](CacheBlock* b) {
        if (b == tail_)
            return;
        if (b->nevents)
            appendBlock(b);
        else
            releaseBlock(b);
    };
    uint32_t partial = 0; // bytes of an unfinished line after blk->used
    int64_t lineOffset = offset_;
    bool done = false;
    try {
        while (!done) {
            while (from < to || partial) {
                // One byte is held back for the NUL of a last line without newline. When the block
                // is full at a line start, the inner loop ends and a new block is taken below.
                int64_t space = static_cast<int64_t>(blk->capacity) - blk->used - 1 - partial;
                // A partial line always moves into a block with room left.
                VASSERT(space > 0 || partial == 0);
                if (space <= 0)
                    break;
                // Chunk limits are tested only at the start of a line, as a line begun must be
                // read to its end.
                if (partial == 0) {
                    if (ck < chunks.size() && offset_ >= chunks[ck].second) {
                        while (ck < chunks.size() && chunks[ck].second <= offset_)
                            ck++;
                        if (ck == chunks.size()) {
                            done = true;
                            break;
                        }
                        // Seeks only over a real gap. When the next chunk begins at or before
                        // offset_, reading simply goes on.
                        if (chunks[ck].first > offset_) {
                            if (stream_->seek(chunks[ck].first, SEEK_SET) < 0)
                                throwRead(-1);
                            counters_.seeks++;
                            offset_ = chunks[ck].first;
                        }
                    } else if (ck >= chunks.size()) {
                        done = true;
                        break;
                    }
                    lineOffset = offset_;
                }
                char* dst = blk->text() + blk->used + partial;
                int64_t n = stream_->read_until(dst, static_cast<size_t>(space), '\n');
                if (n < 0)
                    throwRead(n);
                if (n == 0 && !partial) {
                    // A file cut at a block boundary ends cleanly: the index
                    // still places lines after here.
                    if (ck < chunks.size() && offset_ < chunks[ck].second)
                        throw RuntimeError(ERRMSG_FORMAT(
                            "Failed to read vcf file %s, file truncated\n", path_.c_str()));
                    done = true;
                    break;
                }
                // Fewer bytes than offered and no newline: the file ends
                // here, and its last line simply lacks the newline.
                const bool lastLine = n == 0 || (dst[n - 1] != '\n' && n < space);
                if (!lastLine && dst[n - 1] != '\n') {
                    partial += static_cast<uint32_t>(n);
                    // The line has a whole block to itself and still does not fit, so later blocks
                    // double in size, 256 to 512 for example, up to maxRecordSize. If other lines
                    // share the block, a fresh block of the same size may be enough and the size
                    // stays.
                    if (blk->used == 0) {
                        uint32_t size = blockSizeOverride_ ? blockSizeOverride_ : set.blockSize;
                        if (size >= set.maxRecordSize)
                            throw RuntimeError(
                                ERRMSG_FORMAT("Cannot handle vcf lines longer than %d in file %s\n",
                                              static_cast<int>(partial), path_.c_str()));
                        blockSizeOverride_ =
                            static_cast<uint32_t>(std::min<uint64_t>(set.maxRecordSize, 2ull * size));
                    }
                    CacheBlock* nb = allocBlock();
                    // The started line is copied before blk is retired, since a block without
                    // events may be freed there. Finished lines stay where they are, so the text
                    // pointers of queued events remain good.
                    memcpy(nb->text(), blk->text() + blk->used, partial);
                    retire(blk);
                    blk = nb;
                    continue;
                }
                // With its NUL; the byte kept free after the offered space
                // takes the NUL of a line without newline.
                uint32_t len = partial + static_cast<uint32_t>(n) + (lastLine ? 1 : 0);
                partial = 0;
                char* text = blk->text() + blk->used;
                text[len - 1] = '\0';
                // Seeking by 0 from the current place asks for the stream's offset, here that of
                // the next line.
                int64_t after = stream_->seek(0, SEEK_CUR);
                if (text[0] == '#') {
                    // blk->used is not moved, so the next line overwrites this one. Records
                    // skipped below are discarded in the same way.
                    offset_ = after;
                    continue;
                }
                counters_.records++;
                Event ev;
                if (ev.parse(text) < 0)
                    throwCorrupted(path_, text, len);
                // The ranges come from this contig's index, so a line of another contig shows that
                // index and file disagree.
                if (ci_->name != ev.chrom())
                    throw RuntimeError(ERRMSG_FORMAT("Corrupted index for %s\n", path_.c_str()));
                checkLine(ev);
                // POS 0 (or an empty POS) gives start -1: the line lies before
                // every window. Taken as an unsigned start it would end this
                // fill and push the covered end to the contig's end, hiding
                // every later line.
                if (ev.start < 0) {
                    counters_.skipped++;
                    offset_ = after;
                    continue;
                }
                // The first usable record after a seek. The chunks of the query have served to
                // find it; they are replaced by one range from this line to the contig's end, so
                // that later fills can read straight on.
                if (!positioned_) {
                    chunks.clear();
                    ck = 0;
                    // The region holds nothing before to. The record is not kept and positioned_
                    // stays false, so the next fill seeks again.
                    if (static_cast<uint32_t>(ev.start) >= to) {
                        counters_.dropped++;
                        done = true;
                        break;
                    }
                    chunks.emplace_back(lineOffset, ci_->currentOffset);
                    positioned_ = true;
                }
                // from follows the records and so ends the loop: once a record starts at or after
                // to, the condition fails.
                from = static_cast<uint32_t>(ev.start);
                offset_ = after;
                // Ends before the window and cannot overlap it. The line still counts as passed,
                // since offset_ has moved on.
                if (static_cast<uint32_t>(ev.end) <= cacheStart_) {
                    counters_.skipped++;
                    continue;
                }
                blk->minStart = std::min(blk->minStart, static_cast<uint32_t>(ev.start));
                blk->maxEnd = std::max(blk->maxEnd, static_cast<uint32_t>(ev.end));
                blk->nevents++;
                events_.push_back(ev);
                // Moved only after the event is queued. This is what protects its text from being
                // overwritten by the next line.
                blk->used += len;
            }
            if (from >= to && partial == 0)
                done = true;
            if (done)
                break;
            retire(blk);
            blk = allocBlock();
        }
    } catch (...) {
        // Lists or releases the block in hand so that it is not lost, and clears positioned_, as
        // the stream may stand in the middle of a line. The next fill then seeks.
        retire(blk);
        positioned_ = false;
        throw;
    }
    retire(blk);
}

// ------------------------------------------------------------------ header

void VCFCache::readHeader(VCFHeader& header)
{
    // The stream goes back to its old offset at the end, so a fill can still read on from offset_
    // after the header was read.
    OffsetKeeper keep{stream_, stream_->seek(0, SEEK_CUR)};
    if (stream_->seek(0, SEEK_SET) < 0)
        throwRead(-1);
    header.read(stream_);
    learnColumns(header);
}

const VCFCache::Event* VCFCache::readFirstRecord(VCFHeader& header, std::vector<char>& buffer)
{
    OffsetKeeper keep{stream_, stream_->seek(0, SEEK_CUR)};
    if (stream_->seek(0, SEEK_SET) < 0)
        throwRead(-1);
    header.read(stream_);
    learnColumns(header);
    int64_t lineStart = stream_->seek(0, SEEK_CUR);
    const Settings& set = settings();
    if (set.maxRecordSize < set.blockSize)
        return nullptr;
    // The event sits at the front of buffer and its text behind it, with the event's size rounded
    // up to a multiple of 16: 56 bytes would take 64. The returned pointer lies inside buffer and
    // is lost when buffer is resized or freed.
    const size_t head = (sizeof(Event) + 15) & ~size_t(15);
    size_t size = set.blockSize;
    for (;;) {
        if (buffer.size() < size)
            buffer.resize(size);
        char* text = buffer.data() + head;
        size_t offered = size - head - 1;
        int64_t n = stream_->read_until(text, offered, '\n');
        if (n < 0)
            throwRead(n);
        if (n == 0)
            return nullptr;
        // Short of what was offered: the file's last line, maybe without
        // its newline (the byte after the offered space takes its NUL).
        if (text[n - 1] == '\n' || static_cast<size_t>(n) < offered) {
            if (text[0] == '#') {
                // Remembered so that a record too long for the buffer can be read again from its
                // start.
                lineStart = stream_->seek(0, SEEK_CUR);
                continue;
            }
            const uint32_t len = static_cast<uint32_t>(text[n - 1] == '\n' ? n : n + 1);
            text[len - 1] = '\0';
            Event* ev = new (buffer.data()) Event();
            if (ev->parse(text) < 0)
                throwCorrupted(path_, text, len);
            checkColumns(*ev);
            return ev;
        }
        if (size >= set.maxRecordSize)
            throw RuntimeError(ERRMSG_FORMAT("Cannot handle vcf lines longer than %d in file %s\n",
                                             static_cast<int>(offered), path_.c_str()));
        // Unlike fill, which carries the started text over, this goes back to the line's start and
        // reads it whole into a buffer of twice the size, up to maxRecordSize.
        if (stream_->seek(lineStart, SEEK_SET) < 0)
            throwRead(-1);
        size = std::min<size_t>(set.maxRecordSize, 2 * size);
    }
}

const std::vector<Contig>* pickContigGroup(const std::vector<Contig>& indexContigs,
                                           const std::map<std::string, std::vector<Contig>>& groups)
{
    // Chooses the group sharing the most names with the index. A tie goes to the first in map
    // order, and a group is returned even if no name matches. With a single group the names are
    // not compared at all.
    if (groups.empty())
        return nullptr;
    if (groups.size() == 1)
        return &groups.begin()->second;
    std::set<std::string> names;
    for (const Contig& c : indexContigs)
        names.insert(c.name);
    const std::vector<Contig>* best = nullptr;
    size_t bestCount = 0;
    for (const auto& g : groups) {
        size_t n = 0;
        for (const Contig& c : g.second)
            n += names.count(c.name);
        if (!best || n > bestCount) {
            best = &g.second;
            bestCount = n;
        }
    }
    return best;
}

void VCFCache::fixIndexContigs()
{
    const std::vector<Contig>& contigs = index_->contigs();
    // A first contig of length 0 is taken to mean that the index carries no lengths. They are then
    // copied from the header by name; contigs the header does not list keep what they had.
    if (contigs.empty() || contigs[0].length != 0)
        return;
    VCFHeader header;
    readHeader(header);
    auto groups = header.getContigs();
    const std::vector<Contig>* group = pickContigGroup(contigs, groups);
    if (!group)
        return;
    std::map<std::string, int32_t> lengths;
    for (const Contig& c : *group)
        lengths[c.name] = c.length;
    std::vector<Contig> fixed = contigs;
    for (Contig& c : fixed) {
        auto it = lengths.find(c.name);
        if (it != lengths.end())
            c.length = it->second;
    }
    index_->setContigs(fixed);
}

bool VCFCache::checkContigs(VCFHeader& header, const std::vector<Contig>& reference,
                            const std::map<std::string, int>& nameMap, bool strict)
{
    // Null for a name missing from the map or mapped to a number outside the reference list.
    auto known = [&](const char* name) -> const Contig* {
        auto it = nameMap.find(name);
        if (it == nameMap.end() || it->second < 0 || static_cast<size_t>(it->second) >= reference.size())
            return nullptr;
        return &reference[static_cast<size_t>(it->second)];
    };
    auto groups = header.getContigs();
    const std::vector<Contig>* group = pickContigGroup(index_->contigs(), groups);
    bool mismatch = false;
    std::set<std::string> reported;
    const std::string shown = redactCredentials(path_);
    if (group) {
        size_t matched = 0;
        for (const Contig& c : *group) {
            const Contig* r = known(c.name);
            if (!r) {
                if (strict) {
                    fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n",
                            c.name, shown.c_str());
                    reported.insert(c.name);
                    mismatch = true;
                }
                continue;
            }
            // A length of -1 passes, so only a stated length can disagree. A difference fails the
            // check in either mode, while an unknown contig fails it only in strict mode.
            if (c.length != -1 && c.length != r->length) {
                fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n",
                        c.name, shown.c_str());
                mismatch = true;
                continue;
            }
            matched++;
        }
        // Only a warning: it does not change the result.
        if (matched == 0 && !group->empty())
            fprintf(stderr,
                    "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                    shown.c_str());
    }
    // The index lists the contigs that hold records, header or not: in
    // strict mode their records must not be passed over unseen.
    auto lengths = std::make_shared<std::map<std::string, uint32_t, std::less<>>>();
    for (const Contig& c : index_->contigs()) {
        if (const Contig* r = known(c.name)) {
            // These lengths are what setContig later looks up for the end check on each record.
            // They are stored even if the check fails, and copies of the cache share them.
            if (r->length > 0)
                (*lengths)[c.name] = static_cast<uint32_t>(r->length);
            continue;
        }
        // Contigs already named above are not reported twice. For the others the file is read, and
        // only a contig with at least one usable record counts as a mismatch.
        if (!strict || reported.count(c.name))
            continue;
        GenomeIndex::ContigIndex* ci = index_->getContigIndex(c.name);
        const int64_t first = ci ? firstStartFrom(ci, 0) : -1;
        index_->releaseContigIndex(ci);
        if (first < 0)
            continue;
        fprintf(stderr, "Contig %s of record %s:%lld in the vcf file %s is not present in the reference\n",
                c.name, c.name, static_cast<long long>(first) + 1, shown.c_str());
        mismatch = true;
    }
    referenceLengths_ = std::move(lengths);
    return !mismatch;
}

bool VCFCache::checkHeader(const std::vector<Contig>& reference,
                           const std::map<std::string, int>& nameMap, bool strict)
{
    VCFHeader header;
    readHeader(header);
    if (!checkContigs(header, reference, nameMap, strict))
        return false;
    // Needs the lengths checkContigs has just stored. Starts are 0-based, so a start equal to the
    // length is the first one past the end. Such a record throws, whereas a contig mismatch
    // returns false.
    for (const auto& [name, length] : *referenceLengths_) {
        GenomeIndex::ContigIndex* ci = index_->getContigIndex(name.c_str());
        const int64_t beyond = ci ? firstStartFrom(ci, length) : -1;
        index_->releaseContigIndex(ci);
        if (beyond >= 0)
            throwPastEnd(path_, name.c_str(), beyond, length);
    }
    return true;
}

int64_t VCFCache::firstStartFrom(GenomeIndex::ContigIndex* ci, uint32_t from)
{
    ChunkList chunks;
    // The query also returns chunks with records that begin before from and reach past it, so each
    // start is compared below. The result is a 0-based start, or -1 if no record qualifies.
    if (!ci->query(from, UINT32_MAX, chunks))
        return -1;
    // The walk's window is not kept: the next fill seeks.
    OffsetKeeper keep{stream_, stream_->seek(0, SEEK_CUR)};
    positioned_ = false;
    std::string line;
    char buf[4096];
    for (const OffsetRange& chunk : chunks) {
        if (stream_->seek(chunk.first, SEEK_SET) < 0)
            throwRead(-1);
        for (int64_t at = chunk.first; at < chunk.second;) {
            line.clear();
            // A line longer than buf arrives in pieces and is joined here, so its length has no
            // fixed limit.
            for (;;) {
                const int64_t n = stream_->read_until(buf, sizeof buf, '\n');
                if (n < 0)
                    throwRead(n);
                line.append(buf, static_cast<size_t>(n));
                if (n == 0 || buf[n - 1] == '\n')
                    break;
            }
            if (line.empty())
                return -1;
            at = stream_->seek(0, SEEK_CUR);
            if (line[0] == '#')
                continue;
            const size_t tab = line.find('\t');
            // Lines of another contig belong to another chunk list.
            if (tab == std::string::npos || line.compare(0, tab, ci->name) != 0)
                break;
            // Parsing stops at the tab behind POS. POS 0 becomes -1 and never qualifies, since
            // from is not negative.
            const int64_t pos = std::strtoll(line.c_str() + tab + 1, nullptr, 10);
            if (pos - 1 >= static_cast<int64_t>(from))
                return pos - 1;
        }
    }
    return -1;
}

bool check_vcf_file(FAHandle* reference, const std::string& path, int strict)
{
    // Without a reference there is nothing to compare, and the file is not even opened. With one,
    // the constructor and the record checks can throw, so false is not the only sign of failure.
    if (!reference)
        return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    reference->getContigs(contigs, names);
    VCFCache cache(path, GenomeIndex::Param());
    return cache.checkHeader(contigs, names, strict != 0);
}

std::unique_ptr<VCFCache> openCheckedVcf(FAHandle* reference, const std::string& path, const std::string& owner)
{
    auto cache = std::make_unique<VCFCache>(path, GenomeIndex::Param());
    if (reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> names;
        reference->getContigs(contigs, names);
        // In this non-strict mode false can come only from a contig whose stated size differs from
        // the reference. Without a reference the constructor's own checks of format and index
        // still apply.
        if (!cache->checkHeader(contigs, names, false))
            throw InvalidArgument(owner + ": contigs in vcf " + path + " are not compatible with the reference");
    }
    return cache;
}
