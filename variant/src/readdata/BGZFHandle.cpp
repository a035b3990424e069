#include "readdata/BGZFHandle.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "base/Assert.h"
#include "base/coop.h"
#include "base/crc32.h"
#include "base/env_knobs.h"
#include "readdata/Deflaters.h"

namespace {

constexpr int kHeaderSize = 18;
constexpr int kTrailerSize = 8;
constexpr int kDeflateRoom = BGZF_MAX_BLOCK_SIZE - 8 - kHeaderSize;  // 65510
constexpr size_t kGzipInputSize = 65536;

const uint8_t kBlockHeader[kHeaderSize] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff,
                                           6,    0,    'B', 'C', 2, 0, 0, 0};
const uint8_t kEofBlock[28] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                               2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};

uint32_t blockCrc(const uint8_t* data, size_t length) { return crc32_update(0, data, length); }

inline uint32_t get32(const uint8_t* p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = v;
    p[1] = v >> 8;
    p[2] = v >> 16;
    p[3] = v >> 24;
}

bool headerOk(const uint8_t* h)
{
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && (h[10] | (h[11] << 8)) == 6 &&
           h[12] == 'B' && h[13] == 'C' && (h[14] | (h[15] << 8)) == 2;
}

// Size of the whole block from its header; below the smallest possible block
// (header, empty deflate stream, trailer) it is not a block.
inline int blockSize(const uint8_t* h) { return (h[16] | (h[17] << 8)) + 1; }
constexpr int kMinBlockSize = kHeaderSize + 2 + kTrailerSize;

// Compressed block bytes belong to the thread, not the stream: any number of
// streams need one buffer per thread.
uint8_t* scratch()
{
    thread_local std::unique_ptr<uint8_t[]> buf;
    if (!buf)
        buf.reset(new uint8_t[BGZF_MAX_BLOCK_SIZE]);
    return buf.get();
}

// Blocks are whole buffers, so they are deflated and inflated in one call
// each (libdeflate), not through a streaming state, by the compressing
// thread's own compressor. Levels follow zlib's scale; -1 is zlib's
// default, 6.

// One block from len uncompressed bytes into out; its size, or -1.
int compressBlock(int level, uint8_t* out, const uint8_t* in, int len)
{
    libdeflate_compressor* c = threadDeflater(level);
    if (!c)
        return -1;
    size_t clen = libdeflate_deflate_compress(c, in, len, out + kHeaderSize, kDeflateRoom);
    if (clen == 0)
        return -1;
    int total = kHeaderSize + static_cast<int>(clen) + kTrailerSize;
    memcpy(out, kBlockHeader, kHeaderSize);
    out[16] = (total - 1) & 0xff;
    out[17] = (total - 1) >> 8;
    put32(out + kHeaderSize + clen, blockCrc(in, len));
    put32(out + kHeaderSize + clen + 4, len);
    return total;
}

// Inflates the whole block s of total bytes into out (BGZF_MAX_BLOCK_SIZE
// bytes): its length, or -1 when the deflate data does not fill the block up
// to the trailer or does not inflate to exactly the trailer's length and
// checksum. Anything else is corruption, not data.
int inflateBlock(libdeflate_decompressor* inflater, const uint8_t* s, int total, uint8_t* out)
{
    const int packed = total - kHeaderSize - kTrailerSize;
    const uint8_t* trailer = s + kHeaderSize + packed;
    const uint32_t isize = get32(trailer + 4);
    size_t used = 0;
    if (!inflater || isize > static_cast<uint32_t>(BGZF_MAX_BLOCK_SIZE) ||
        libdeflate_deflate_decompress_ex(inflater, s + kHeaderSize, packed, out, isize, &used, nullptr) !=
            LIBDEFLATE_SUCCESS ||
        used != static_cast<size_t>(packed))
        return -1;
    // libdeflate's CRC gives zlib's value at a few times its speed; on a walk
    // that only counts reads, zlib's took a fifth of the time.
    if (get32(trailer) != libdeflate_crc32(0, out, isize))
        return -1;
    return static_cast<int>(isize);
}

bool dumpStats()
{
    static const bool on = envKnob(EnvKnob::BgzfDumpStat) != nullptr;
    return on;
}

}  // namespace

// ------------------------------------------------------------- BGZFHandle

// Blocks past the current one, read raw on the reading thread in file
// order and inflated by whoever comes first: a pool task, or the reader
// when it gets there. A block that cannot be read waits in its slot until
// the reader reaches it, so failures arrive where they would without this.
struct BGZFHandle::ReadAhead {
    enum : int { kOpen, kBusy, kDone };
    struct Slot {
        std::unique_ptr<uint8_t[]> raw{new uint8_t[BGZF_MAX_BLOCK_SIZE]};
        std::unique_ptr<uint8_t[]> data{new uint8_t[BGZF_MAX_BLOCK_SIZE]};
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        int total = 0;   // raw size; 0 at the end of the stream, -1 unreadable
        int flags = 0;   // the stream's error flags of an unreadable block
        int ioError = 0;
        int length = -1; // inflated, -1 when corrupt
        std::atomic<int> state{kDone};

        Slot() = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { libdeflate_free_decompressor(inflater); }

        // The pool's task: inflates unless someone has claimed the block.
        void run()
        {
            int open = kOpen;
            if (!state.compare_exchange_strong(open, kBusy, std::memory_order_acquire))
                return;
            length = inflateBlock(inflater, raw.get(), total, data.get());
            state.store(kDone, std::memory_order_release);
            state.notify_all();
        }
        // Returns once nobody works on the slot; an unclaimed block is
        // inflated here when wanted, else left as it is.
        void finish(bool wanted)
        {
            int open = kOpen;
            if (state.compare_exchange_strong(open, kBusy, std::memory_order_acquire)) {
                if (wanted)
                    length = inflateBlock(inflater, raw.get(), total, data.get());
                state.store(kDone, std::memory_order_release);
                return;
            }
            while (state.load(std::memory_order_acquire) == kBusy)
                state.wait(kBusy, std::memory_order_acquire);
        }
    };

    thread_coop* pool;
    size_t depth;
    std::deque<std::shared_ptr<Slot>> queue; // from next_address_ on
    std::vector<std::shared_ptr<Slot>> spare;
    int sequential = 0;  // blocks read since the last seek
    bool ended = false;  // the end of the stream, or a failure, is queued

    ReadAhead(thread_coop* p, size_t d) : pool(p), depth(d) {}
};


BGZFHandle::BGZFHandle(IOHandle* inner, int level)
    : IOHandle(inner ? inner->writeMode() : 0), inner_(inner), level_(level)
{
    if (writeMode() && (level_ < 0 || level_ > 9))
        level_ = -1;
    block_ = new uint8_t[BGZF_MAX_BLOCK_SIZE];
    bool codec;
    if (writeMode()) {
        libdeflate_compressor* deflater = threadDeflater(level_);
        // Incompressible input must still fit one block.
        VASSERT(!deflater || libdeflate_deflate_compress_bound(deflater, BGZF_BLOCK_SIZE) <=
                                 static_cast<size_t>(kDeflateRoom));
        codec = deflater != nullptr;
    } else {
        inflater_ = libdeflate_alloc_decompressor();
        codec = inflater_ != nullptr;
    }
    if (!codec) {
        errflags_ |= ERR_ZLIB;
        return;
    }
    setbuf(BGZF_MAX_BLOCK_SIZE);
}

BGZFHandle::~BGZFHandle()
{
    // A destructor cannot report: owners that need the outcome close first.
    if (!closed_)
        (void)close();
    if (async_)
        setParallelFlush(nullptr, nullptr, nullptr, nullptr);
    delete ahead_;
    freeCodec();
    delete[] block_;
    delete[] held_;
    const Stats total = stats();
    if (parent_) {
        parent_->dupSeeks_.fetch_add(total.seeks, std::memory_order_relaxed);
        parent_->dupReads_.fetch_add(total.reads, std::memory_order_relaxed);
        parent_->dupCaches_.fetch_add(total.caches, std::memory_order_relaxed);
        parent_->dupHits_.fetch_add(total.hits, std::memory_order_relaxed);
    } else if (dumpStats()) {
        if (writeMode() && total.writes)
            fprintf(stderr, "bgzf: %lu/%lu/%lu writes/cwaits/dwaits\n",
                    static_cast<unsigned long>(total.writes),
                    static_cast<unsigned long>(total.cwaits),
                    static_cast<unsigned long>(total.dwaits));
        else if (!writeMode() && total.seeks)
            fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n",
                    static_cast<unsigned long>(total.seeks),
                    static_cast<unsigned long>(total.reads),
                    static_cast<unsigned long>(total.caches),
                    static_cast<unsigned long>(total.hits), static_cast<long>(size()));
    }
    delete inner_;
}

IOHandle* BGZFHandle::dup()
{
    if (writeMode() || !inner_ || closed_) {
        usage();
        return nullptr;
    }
    IOHandle* d = inner_->dup();
    if (!d) {
        ioFailure(inner_);
        return nullptr;
    }
    auto* b = new BGZFHandle(d, level_);
    b->flags_ |= SHARED;
    b->parent_ = this;
    return b;
}

BGZFHandle::Stats BGZFHandle::stats() const
{
    Stats s = stats_;
    s.seeks += dupSeeks_.load(std::memory_order_relaxed);
    s.reads += dupReads_.load(std::memory_order_relaxed);
    s.caches += dupCaches_.load(std::memory_order_relaxed);
    s.hits += dupHits_.load(std::memory_order_relaxed);
    return s;
}

IOHandle* BGZFHandle::open(const char* path, const char* mode)
{
    if (!inner_)
        return nullptr;
    IOHandle* h = inner_->open(path, mode);
    if (!h)
        return nullptr;
    int level = level_;
    if (mode && strchr(mode, 'u')) {
        level = 0;
    } else if (mode) {
        const char* d = mode;
        while (*d && (*d < '0' || *d > '9'))
            ++d;
        if (*d)
            level = atoi(d);
    }
    return new BGZFHandle(h, level);
}

void BGZFHandle::freeCodec()
{
    libdeflate_free_decompressor(inflater_);
    inflater_ = nullptr;
}

int BGZFHandle::close()
{
    if (closed_)
        return closeResult_;
    if (ahead_) {
        dropReadAhead();
        delete ahead_;
        ahead_ = nullptr;
    }
    if (!inner_) {
        closed_ = true;
        return 0;
    }
    bool failed = false;
    if (writeMode()) {
        bool ok = flush() == 0;
        if (setParallelFlush(nullptr, nullptr, nullptr, nullptr) < 0)
            ok = false;
        if (!ok) {
            failed = true;
        } else if (inner_->write(kEofBlock, sizeof kEofBlock) != sizeof kEofBlock) {
            ioFailure(inner_);
            failed = true;
        } else {
            block_address_ += sizeof kEofBlock;
            ++block_index_;
            ++block_async_;
            block_offset_ = 0;
            if (inner_->flush() < 0) {
                ioFailure(inner_);
                failed = true;
            }
        }
    } else {
        errflags_ &= ~ERR_USAGE;
        if (errflags_)
            failed = true;
    }
    freeCodec();
    if (inner_->close() < 0) {
        ioFailure(inner_);
        failed = true;
    }
    closed_ = true;
    closeResult_ = failed ? -1 : 0;
    return closeResult_;
}

int BGZFHandle::hasEofBlock()
{
    if (!inner_ || writeMode())
        return -1;
    const int64_t size = inner_->size();
    if (size < 0)
        return -1;
    if (size < static_cast<int64_t>(sizeof kEofBlock))
        return 0;
    const int64_t at = inner_->seek(0, SEEK_CUR);
    uint8_t tail[sizeof kEofBlock];
    int found = -1;
    if (at >= 0 && inner_->seek(size - static_cast<int64_t>(sizeof tail), SEEK_SET) >= 0 &&
        inner_->read(tail, sizeof tail) == static_cast<int64_t>(sizeof tail))
        found = std::memcmp(tail, kEofBlock, sizeof tail) == 0 ? 1 : 0;
    if (at < 0 || inner_->seek(at, SEEK_SET) < 0)
        return -1;
    return found;
}

int BGZFHandle::setbuf(size_t size)
{
    if (!inner_)
        return 0;
    if (writeMode() && flush() < 0)
        return -1;
    return inner_->setbuf(size);
}

int BGZFHandle::readRawBlock(uint8_t* s)
{
    int64_t r = inner_->read(s, kHeaderSize);
    if (r == 0)
        return 0;
    if (r < 0)
        return ioFailure(inner_);
    if (r != kHeaderSize || !headerOk(s) || blockSize(s) < kMinBlockSize) {
        errflags_ |= ERR_HEADER;
        return -1;
    }
    const int total = blockSize(s);
    if (inner_->read(s + kHeaderSize, total - kHeaderSize) != total - kHeaderSize)
        return ioFailure(inner_);
    return total;
}

void BGZFHandle::setReadAhead(thread_coop* pool, int blocks)
{
    if (ahead_) {
        dropReadAhead();
        // The inner stream goes back to where reading stands.
        if (!closed_ && inner_ && inner_->seek(next_address_, SEEK_SET) < 0)
            ioFailure(inner_);
        delete ahead_;
        ahead_ = nullptr;
    }
    if (pool && blocks > 0 && !writeMode())
        ahead_ = new ReadAhead(pool, static_cast<size_t>(blocks));
}

void BGZFHandle::dropReadAhead()
{
    if (!ahead_)
        return;
    for (std::shared_ptr<ReadAhead::Slot>& slot : ahead_->queue) {
        slot->finish(false);
        ahead_->spare.push_back(std::move(slot));
    }
    ahead_->queue.clear();
    ahead_->sequential = 0;
    ahead_->ended = false;
}

void BGZFHandle::topUpReadAhead()
{
    if (!ahead_ || ahead_->ended || errflags_ || closed_)
        return;
    ReadAhead& a = *ahead_;
    if (a.queue.empty()) {
        // A stream read block after block gains; one that seeks for every
        // record or two would inflate blocks nobody reads.
        if (++a.sequential < 2)
            return;
    }
    while (a.queue.size() < a.depth) {
        std::shared_ptr<ReadAhead::Slot> slot;
        if (a.spare.empty()) {
            slot = std::make_shared<ReadAhead::Slot>();
        } else {
            slot = std::move(a.spare.back());
            a.spare.pop_back();
        }
        // The raw read's failure belongs to the slot until the reader
        // reaches it.
        const int flags = errflags_, ioError = error_;
        slot->total = readRawBlock(slot->raw.get());
        slot->flags = errflags_ & ~flags;
        slot->ioError = error_;
        errflags_ = flags;
        error_ = ioError;
        slot->length = -1;
        a.queue.push_back(slot);
        if (slot->total <= 0) {
            a.ended = true;
            return;
        }
        slot->state.store(ReadAhead::kOpen, std::memory_order_release);
        (void)a.pool->submit([slot] { slot->run(); });
    }
}

int BGZFHandle::readBlock()
{
    if (block_length_)
        block_offset_ = 0;
    block_address_ = next_address_;
    int total;
    int produced = -1;
    if (ahead_ && !ahead_->queue.empty()) {
        std::shared_ptr<ReadAhead::Slot> slot = std::move(ahead_->queue.front());
        ahead_->queue.pop_front();
        slot->finish(true);
        total = slot->total;
        if (total < 0) {
            errflags_ |= slot->flags;
            error_ = slot->ioError;
        } else if (total > 0 && slot->length >= 0) {
            // The inflated block becomes the current one; the old buffer
            // goes to the slot.
            uint8_t* old = block_;
            block_ = slot->data.release();
            slot->data.reset(old);
            produced = slot->length;
        }
        ahead_->spare.push_back(std::move(slot));
    } else {
        uint8_t* s = scratch();
        total = readRawBlock(s);
        if (total > 0)
            produced = inflateBlock(inflater_, s, total, block_);
    }
    if (total == 0) {
        block_length_ = 0;
        // A virtual offset inside a block that is not there.
        if (block_offset_ > 0) {
            errflags_ |= ERR_HEADER;
            return -1;
        }
        return 0;
    }
    if (total < 0)
        return -1;
    next_address_ += total;
    ++stats_.reads;
    if (produced < 0) {
        errflags_ |= ERR_ZLIB;
        return -1;
    }
    block_length_ = produced;
    if (block_offset_ > block_length_) {
        errflags_ |= ERR_HEADER;
        return -1;
    }
    topUpReadAhead();
    return 1;
}

int64_t BGZFHandle::read(void* buffer, size_t n) { return readUpTo(buffer, n, false, 0); }

int64_t BGZFHandle::readSome(void* buffer, size_t n)
{
    errflags_ &= ~ERR_USAGE;
    if (errflags_)
        return -1;
    if (n == 0)
        return 0;
    if (writeMode() || closed_ || !inner_)
        return usage();
    // The current block only: the next one is read once this one is used up.
    while (block_offset_ >= block_length_) {
        const int r = readBlock();
        if (r <= 0)
            return r < 0 ? -1 : 0;
    }
    return readUpTo(buffer, std::min<size_t>(n, static_cast<size_t>(block_length_ - block_offset_)), false, 0);
}

int64_t BGZFHandle::read_until(void* buffer, size_t n, int delimiter)
{
    return readUpTo(buffer, n, true, delimiter);
}

int64_t BGZFHandle::readUpTo(void* buffer, size_t n, bool delimited, int delimiter)
{
    errflags_ &= ~ERR_USAGE;
    if (errflags_)
        return -1;
    if (n == 0)
        return 0;
    bool rw_mode = writeMode();
    VASSERT(rw_mode == 0);
    if (closed_ || !inner_)
        return usage();
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        if (block_offset_ >= block_length_) {
            int r = readBlock();
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            continue;
        }
        size_t k = std::min<size_t>(n - done, block_length_ - block_offset_);
        const uint8_t* from = block_ + block_offset_;
        const void* hit = delimited ? memchr(from, delimiter, k) : nullptr;
        if (hit)
            k = static_cast<const uint8_t*>(hit) - from + 1;
        memcpy(out + done, from, k);
        block_offset_ += k;
        done += k;
        if (hit)
            break;
    }
    if (block_offset_ == block_length_) {
        block_address_ = next_address_;
        block_length_ = block_offset_ = 0;
    }
    return done;
}

int64_t BGZFHandle::write(const void* buffer, size_t n)
{
    if (writable() < 0 || joinHeld() < 0)
        return -1;
    const char* in = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
        size_t k = std::min<size_t>(n - done, BGZF_BLOCK_SIZE - block_offset_);
        memcpy(block_ + block_offset_, in + done, k);
        block_offset_ += k;
        done += k;
        if (block_offset_ == BGZF_BLOCK_SIZE && flush() < 0)
            return -1;
    }
    return n;
}

int BGZFHandle::compressOne()
{
    uint8_t* s = scratch();
    int size = compressBlock(level_, s, block_, block_offset_);
    if (size < 0) {
        errflags_ |= ERR_ZLIB;
        return -1;
    }
    return writeBlock(s, size);
}

int BGZFHandle::writeBlock(const uint8_t* s, int size)
{
    if (inner_->write(s, size) != size)
        return ioFailure(inner_);
    block_address_ += size;
    ++block_index_;
    ++block_async_;
    block_offset_ = 0;
    return 0;
}

int BGZFHandle::joinHeld()
{
    if (heldSize_ == 0)
        return 0;
    if (!inflater_)
        inflater_ = libdeflate_alloc_decompressor();
    if (inflateBlock(inflater_, held_, heldSize_, block_) != block_offset_) {
        errflags_ |= ERR_ZLIB;
        return -1;
    }
    heldSize_ = 0;
    return 0;
}

int BGZFHandle::emitHeld()
{
    if (writeBlock(held_, heldSize_) < 0)
        return -1;
    heldSize_ = 0;
    restartParallelAt(block_index_);
    return 0;
}

int BGZFHandle::flush()
{
    if (writable() < 0)
        return -1;
    // Nothing joined the held block since the copy (the pool has no block
    // in flight then): it goes out as it came.
    if (heldSize_)
        return emitHeld();
    if (block_offset_ == 0)
        return 0;
    if (async_)
        return flushParallel();
    return compressOne();
}

// ------------------------------------------------- parallel compression
//
// Full blocks are compressed on the pool out of order and written to the
// inner handle strictly in order: a compressed block waits in ring slot
// bidx % n until next equals its number, and whoever holds it then writes it
// and moves next on, so exactly one thread writes at a time. The owner
// retires blocks in order; only then is a block's file address known, which
// the block callback reports.

struct BGZFHandle::AsyncState {
    struct Block {
        std::future<void> future;
        uint8_t* raw = nullptr;
        uint8_t* packed = nullptr;
        int length = 0;
        // 0 pending, > 0 compressed size, -1 compression failed, -2 write failed.
        std::atomic<int> result{0};
        int64_t bidx = 0;
    };

    AsyncState(thread_coop* pool, IOHandle* inner, int n, int64_t next, Stats* stats)
        : pool(pool), inner(inner), n(n), blocks(n), ring(new std::atomic<Block*>[n]), next(next),
          stats(stats)
    {
        for (int i = 0; i < n; ++i)
            ring[i].store(nullptr, std::memory_order_relaxed);
    }

    ~AsyncState()
    {
        VASSERT(active.empty());
        for (auto& b : blocks) {
            if (!b)
                continue;
            delete[] b->raw;
            delete[] b->packed;
        }
    }

    bool init(int deflateLevel)
    {
        level = deflateLevel;
        for (auto& b : blocks) {
            b = std::make_unique<Block>();
            b->raw = new uint8_t[BGZF_MAX_BLOCK_SIZE];
            b->packed = new uint8_t[BGZF_MAX_BLOCK_SIZE];
            freeList.push_back(b.get());
        }
        return threadDeflater(level) != nullptr;
    }

    // Runs on a pool thread.
    void compress(Block* b)
    {
        int r = compressBlock(level, b->packed, b->raw, b->length);
        b->result.store(r, std::memory_order_release);
        if (r < 0)
            return;
        ring[b->bidx % n].store(b, std::memory_order_release);
        while (write()) {
        }
    }

    // Writes the block whose turn it is, if it is waiting: 1 when written.
    int write()
    {
        for (;;) {
            int64_t idx = next.load(std::memory_order_acquire);
            int64_t slot = idx % n;
            Block* b = ring[slot].exchange(nullptr, std::memory_order_acq_rel);
            if (!b)
                return 0;
            int64_t bidx = b->bidx;
            if (bidx == idx) {
                int size = b->result.load(std::memory_order_acquire);
                if (inner->write(b->packed, size) != size) {
                    // next stays: nothing after this block reaches the file.
                    b->result.store(-2, std::memory_order_release);
                    return 0;
                }
                ++stats->writes;
                int64_t oidx = next.fetch_add(1, std::memory_order_acq_rel);
                VASSERT(oidx == bidx);
                return 1;
            }
            // Our idea of next was stale: this block's turn is still to come.
            VASSERT(b->bidx > idx);
            VASSERT(b->bidx % n == slot);
            ring[slot].store(b, std::memory_order_release);
            // Its turn may have come while we held it, and whoever brought
            // it found the slot empty: then it is ours to write.
            if (next.load(std::memory_order_acquire) != bidx)
                return 0;
        }
    }

    // Takes the oldest block in flight off active once it is compressed and,
    // unless it failed, written.
    Block* retireFront()
    {
        if (active.empty())
            return nullptr;
        Block* b = active.front();
        active.pop_front();
        if (b->result.load(std::memory_order_acquire) == 0)
            ++stats->cwaits;
        pool->serve(0);
        try {
            b->future.get();
        } catch (...) {
            // A job that could not run leaves no block to write.
            int expected = 0;
            b->result.compare_exchange_strong(expected, -1);
        }
        if (b->result.load(std::memory_order_acquire) < 0 ||
            next.load(std::memory_order_acquire) != b->bidx)
            return b;
        if (!write()) {
            while (b->result.load(std::memory_order_acquire) >= 0 &&
                   next.load(std::memory_order_acquire) == b->bidx) {
                pool->serve(0);
                write();
            }
        }
        ++stats->dwaits;
        return b;
    }

    thread_coop* pool;
    IOHandle* inner;
    int level = -1;
    const int n;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> freeList;
    std::deque<Block*> active;
    std::unique_ptr<std::atomic<Block*>[]> ring;
    std::atomic<int64_t> next;
    Stats* stats;
};

// Accounts for a block taken off active: its file address is now known.
int BGZFHandle::retired(int r, int length, bool report)
{
    ++block_async_;
    if (r < 0) {
        if (r == -1)
            errflags_ |= ERR_ZLIB;
        else
            ioFailure(inner_);
        return -1;
    }
    if (report) {
        if (callback_)
            callback_(userData_, ((block_async_ - 1) << 16) | length,
                      (block_address_ << 16) | length);
        block_address_ += r;
    }
    return 0;
}

int BGZFHandle::flushParallel()
{
    AsyncState::Block* b;
    if (!async_->freeList.empty()) {
        b = async_->freeList.front();
        async_->freeList.pop_front();
    } else {
        b = async_->retireFront();
        VASSERT(b);
        if (retired(b->result.load(std::memory_order_acquire), b->length, true) < 0) {
            async_->freeList.push_back(b);
            return -1;
        }
    }
    // The block takes the filled buffer; the stream goes on with its spare.
    std::swap(b->raw, block_);
    b->length = block_offset_;
    b->bidx = block_index_;
    b->result.store(0, std::memory_order_relaxed);
    AsyncState* state = async_;
    b->future = state->pool->submit([state, b] { state->compress(b); });
    async_->active.push_back(b);
    ++block_index_;
    block_offset_ = 0;
    return 0;
}

int BGZFHandle::flushWritten()
{
    if (writable() < 0)
        return -1;
    return inner_->flush() < 0 ? ioFailure(inner_) : 0;
}

int BGZFHandle::sync()
{
    errflags_ &= ~ERR_USAGE;
    int result = errflags_ ? -1 : 0;
    if (!async_)
        return result;
    while (AsyncState::Block* b = async_->retireFront()) {
        if (retired(b->result.load(std::memory_order_acquire), b->length, result == 0) < 0)
            result = -1;
        async_->freeList.push_back(b);
    }
    VASSERT(block_async_ == block_index_);
    if (result < 0)
        return -1;
    if (callback_)
        callback_(userData_, (block_index_ << 16) | block_offset_,
                  (block_address_ << 16) | block_offset_);
    return 0;
}

int BGZFHandle::setParallelFlush(thread_coop* pool, BlockCallback blockCallback, void* userData,
                                 BudgetFunc budget)
{
    if (!writeMode())
        return 0;
    if (async_) {
        int r = sync();
        delete async_;
        async_ = nullptr;
        callback_ = nullptr;
        budget_ = nullptr;
        userData_ = nullptr;
        if (r < 0)
            return -1;
    }
    if (!pool)
        return 1;
    int threads = static_cast<int>(pool->numThreads());
    // Without workers nobody would compress: stay serial.
    if (threads <= 0)
        return 0;
    int n = threads;
    if (budget) {
        int64_t b = budget(userData, 0) / BGZF_MAX_BLOCK_SIZE;
        if (b >= threads && b <= 1024 * int64_t(threads))
            n = static_cast<int>(b);
    }
    auto* state = new AsyncState(pool, inner_, n, block_index_, &stats_);
    if (!state->init(level_)) {
        delete state;
        errflags_ |= ERR_ZLIB;
        return -1;
    }
    async_ = state;
    callback_ = blockCallback;
    budget_ = budget;
    userData_ = userData;
    return 1;
}

int BGZFHandle::parallelBlocks() const { return async_ ? async_->n : 0; }

void BGZFHandle::restartParallelAt(int64_t index)
{
    if (async_)
        async_->next.store(index, std::memory_order_release);
}

int BGZFHandle::flushTry(int n)
{
    if (block_offset_ + n > BGZF_BLOCK_SIZE)
        return flush();
    return 0;
}

int64_t BGZFHandle::seek(int64_t position, int whence)
{
    if (position == 0 && whence == SEEK_CUR) {
        if (writeMode() && sync() < 0)
            return -1;
        return (block_address_ << 16) | block_offset_;
    }
    if (writeMode() || whence != SEEK_SET || position < 0 || !inner_ || closed_)
        return usage();
    int64_t address = position >> 16;
    int offset = position & 0xffff;
    if (address == block_address_) {
        if (block_length_ && offset > block_length_)
            return usage();
        block_offset_ = offset;
        return position;
    }
    if (ahead_) {
        // A seek forward onto a block read ahead keeps it and those after.
        auto& queue = ahead_->queue;
        while (!queue.empty() && queue.front()->total > 0 && next_address_ < address) {
            queue.front()->finish(false);
            next_address_ += queue.front()->total;
            ahead_->spare.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        if (!queue.empty() && next_address_ == address) {
            block_address_ = address;
            block_offset_ = offset;
            block_length_ = 0;
            ++stats_.seeks;
            return position;
        }
        dropReadAhead();
    }
    next_address_ = block_address_ = address;
    block_offset_ = offset;
    block_length_ = 0;
    ++stats_.seeks;
    if (inner_->seek(address, SEEK_SET) < 0)
        return ioFailure(inner_);
    return position;
}

int BGZFHandle::copyRange(IOHandle* source, int64_t begin, int64_t end,
                          std::map<int64_t, int64_t>* translations)
{
    auto* src = dynamic_cast<BGZFHandle*>(source);
    if (!src) {
        error_ = EINVAL;
        return -1;
    }
    auto note = [translations](int64_t from, int64_t to) {
        if (translations)
            translations->emplace(from, to);
    };
    // Whole blocks are read raw below, from where reading stands.
    if (src->ahead_)
        src->setReadAhead(nullptr, 0);
    if (src->seek(begin, SEEK_SET) < 0)
        return -2;
    int64_t endAddress = end >> 16;
    int endOffset = end & 0xffff;

    // A partial first block is recompressed.
    if (src->block_offset_ > 0) {
        if (src->block_length_ == 0 && src->readBlock() <= 0)
            return -2;
        bool endsHere = endAddress == src->block_address_;
        if (endsHere && endOffset > src->block_length_) {
            src->errflags_ |= ERR_HEADER;
            return -2;
        }
        int count = (endsHere ? endOffset : src->block_length_) - src->block_offset_;
        if (count < 0) {
            error_ = EINVAL;
            return -1;
        }
        if (count + block_offset_ > BGZF_BLOCK_SIZE && flush() < 0)
            return -3;
        if (sync() < 0)
            return -3;
        note(begin, (block_address_ << 16) | block_offset_);
        if (write(src->block_ + src->block_offset_, count) < 0)
            return -3;
        if (endsHere) {
            src->block_offset_ += count;
            return 0;
        }
        begin = src->next_address_ << 16;
        src->block_address_ = src->next_address_;
        src->block_length_ = src->block_offset_ = 0;
    }

    if (flush() < 0 || sync() < 0)
        return -3;
    note(begin, block_address_ << 16);
    if (src->inner_->seek(src->block_address_, SEEK_SET) < 0) {
        src->ioFailure(src->inner_);
        return -2;
    }
    src->next_address_ = endAddress;
    src->block_offset_ = endOffset;
    src->block_length_ = 0;

    // Whole blocks move unchanged.
    uint8_t* s = scratch();
    while (src->block_address_ < endAddress) {
        const int total = src->readRawBlock(s);
        if (total <= 0) {
            if (total == 0)
                src->ioFailure(src->inner_);
            return -2;
        }
        src->block_address_ += total;
        if (inner_->write(s, total) != total) {
            ioFailure(inner_);
            return -3;
        }
        block_address_ += total;
        ++block_index_;
        ++block_async_;
    }
    if (src->block_address_ != endAddress) {
        // The end offset does not fall on a block boundary of the source.
        src->errflags_ |= ERR_HEADER;
        return -2;
    }
    restartParallelAt(block_index_);

    if (endOffset > 0) {
        // A last block the range takes whole is held raw rather than
        // inflated into the block being filled: a shard's part mostly ends
        // that way, and would otherwise be compressed a second time here.
        if (!held_)
            held_ = new uint8_t[BGZF_MAX_BLOCK_SIZE];
        const int total = src->readRawBlock(held_);
        if (total < 0)
            return -2;
        if (total > 0 && static_cast<int>(get32(held_ + total - 4)) == endOffset) {
            heldSize_ = total;
            block_offset_ = endOffset;
            src->block_address_ = src->next_address_ = endAddress + total;
            src->block_offset_ = 0;
            // A full block has no room to share: it goes out now.
            if (endOffset >= BGZF_BLOCK_SIZE && emitHeld() < 0)
                return -3;
            return 0;
        }
        if (src->inner_->seek(endAddress, SEEK_SET) < 0) {
            src->ioFailure(src->inner_);
            return -2;
        }
        if (src->readBlock() <= 0)
            return -2;
        if (write(src->block_, endOffset) < 0)
            return -3;
    }
    return 0;
}

int64_t BGZFHandle::size() { return inner_ ? inner_->size() : -1; }

int64_t BGZFHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

int64_t BGZFHandle::blockTell() { return (block_index_ << 16) | block_offset_; }

const char* BGZFHandle::strerror()
{
    if (errflags_ & ERR_IO) {
        if (error_ == 0)
            return "truncated file";
        return inner_ ? inner_->strerror() : ::strerror(error_);
    }
    if (errflags_ & ERR_HEADER)
        return "corrupted or invalid header";
    if (errflags_ & ERR_ZLIB)
        return "zlib error";
    if (errflags_ & ERR_USAGE)
        return "usage error";
    return inner_ ? inner_->strerror() : ::strerror(error_);
}

// ------------------------------------------------------------- GzipHandle

GzipHandle::GzipHandle(IOHandle* inner, int)
    : BufferIOHandle(inner ? inner->writeMode() : 0, 16384),
      inner_(inner),
      input_(new uint8_t[kGzipInputSize])
{
    zs_ = new z_stream{};
    // Window bits 31: the gzip wrapper only.
    if (inflateInit2(zs_, 31) != Z_OK) {
        delete zs_;
        zs_ = nullptr;
        errno = error_ = ENOMEM;
    }
}

GzipHandle::~GzipHandle()
{
    // A read-only stream: nothing is lost when its close fails.
    (void)close();
    delete[] input_;
    delete inner_;
}

IOHandle* GzipHandle::dup()
{
    fail(EINVAL);
    return nullptr;
}

IOHandle* GzipHandle::open(const char* path, const char* mode)
{
    if (!inner_)
        return nullptr;
    IOHandle* h = inner_->open(path, mode);
    if (!h)
        return nullptr;
    return new GzipHandle(h, compressionLevelFromMode(mode));
}

int GzipHandle::close()
{
    if (!closed_) {
        closed_ = true;
        if (zs_) {
            inflateEnd(zs_);
            delete zs_;
            zs_ = nullptr;
        }
        if (inner_ && inner_->close() < 0 && !error_)
            error_ = inner_->error();
    }
    return error_ ? -1 : 0;
}

int64_t GzipHandle::seek(int64_t, int) { return fail(EINVAL); }

int GzipHandle::flush() { return fail(EBADF); }

int64_t GzipHandle::size() { return inner_ ? inner_->size() : -1; }

int64_t GzipHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

int GzipHandle::fill()
{
    if (writeMode() || !inner_)
        return fail(EBADF);
    if (!zs_)
        return fail(closed_ ? EBADF : ENOMEM);
    zs_->next_out = reinterpret_cast<Bytef*>(buffer_);
    zs_->avail_out = capacity_;
    while (zs_->avail_out > 0) {
        if (zs_->avail_in == 0) {
            if (innerEnded_)
                break;
            int64_t r = inner_->read(input_, kGzipInputSize);
            if (r < 0)
                return fail(inner_->error() ? inner_->error() : errno);
            if (r == 0) {
                innerEnded_ = true;
                // The input ended inside a member: the data is cut short.
                if (inMember_)
                    return fail(EIO);
                break;
            }
            zs_->next_in = input_;
            zs_->avail_in = r;
        }
        inMember_ = true;
        int z = inflate(zs_, Z_NO_FLUSH);
        if (z == Z_STREAM_END) {
            // Another member may follow: go on as one stream.
            inflateReset(zs_);
            inMember_ = false;
            continue;
        }
        if (z == Z_BUF_ERROR && (zs_->avail_in == 0 || zs_->avail_out == 0))
            continue;
        if (z != Z_OK)
            return fail(EIO);
    }
    cursor_ = buffer_;
    avail_ = capacity_ - zs_->avail_out;
    offset_ += avail_;
    return 0;
}

// ---------------------------------------------------------------- openers

IOHandle* openIOHandleGz(const char* path, const char* mode)
{
    return wrapIOHandleGz(openIOHandle(path, mode), path);
}

IOHandle* wrapIOHandleGz(IOHandle* h, const char* path)
{
    if (!h)
        return nullptr;
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = strrchr(name, '.');
    if (dot && strcmp(dot + 1, "gz") == 0)
        return new BGZFHandle(h, -1);
    return h;
}

IOHandle* openGzipHandle(const char* path, const char* mode)
{
    IOHandle* h = openIOHandle(path, mode);
    if (!h)
        return nullptr;
    return new GzipHandle(h, compressionLevelFromMode(mode));
}
