#ifndef VARIANT_READDATA_BGZFHANDLE_H
#define VARIANT_READDATA_BGZFHANDLE_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "readdata/IOHandle.h"

struct z_stream_s;
struct libdeflate_decompressor;

// Uncompressed bytes per block, and the largest compressed block.
constexpr int BGZF_BLOCK_SIZE = 65280;
constexpr int BGZF_MAX_BLOCK_SIZE = 65536;

// The BGZF block-compressed format over an inner stream that carries the
// compressed bytes. Positions are virtual offsets:
// (file address of a block << 16) | offset inside its uncompressed data.
// Errors are flags (error()), not errno values.
class BGZFHandle : public IOHandle {
public:
    enum : int { ERR_ZLIB = 1, ERR_HEADER = 2, ERR_IO = 4, ERR_USAGE = 8 };

    struct Stats {
        uint64_t seeks = 0, reads = 0, caches = 0, hits = 0;
        uint64_t writes = 0, cwaits = 0, dwaits = 0;
    };
    struct AsyncState;

    // Takes ownership of inner, whose mode decides the stream's. In write
    // mode a level outside 0..9 means zlib's default.
    BGZFHandle(IOHandle* inner, int level);
    ~BGZFHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int setbuf(size_t size) override;
    [[nodiscard]] int64_t read(void* buffer, size_t n) override;
    [[nodiscard]] int64_t readSome(void* buffer, size_t n) override;
    // read() with its common case inline: n bytes that the current block
    // holds with at least one to spare, as a record's fields mostly are.
    [[nodiscard]] int64_t readInline(void* buffer, size_t n)
    {
        // After a seek into another block the offset runs ahead of an
        // unloaded block's length.
        const int left = block_length_ - block_offset_;
        if (errflags_ || closed_ || left <= 0 || n >= static_cast<size_t>(left))
            return read(buffer, n);
        std::memcpy(buffer, block_ + block_offset_, n);
        block_offset_ += static_cast<int>(n);
        return static_cast<int64_t>(n);
    }
    // The next n bytes in place when readInline would copy them from the
    // current block, else null; skipInline(n) then moves past them.
    const uint8_t* peekInline(size_t n) const
    {
        const int left = block_length_ - block_offset_;
        if (errflags_ || closed_ || left <= 0 || n >= static_cast<size_t>(left))
            return nullptr;
        return block_ + block_offset_;
    }
    void skipInline(size_t n) { block_offset_ += static_cast<int>(n); }
    // seek(0, SEEK_CUR) of a read stream, without the call.
    int64_t readTell() const { return block_address_ << 16 | block_offset_; }
    [[nodiscard]] int64_t write(const void* buffer, size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int64_t read_until(void* buffer, size_t n, int delimiter) override;
    [[nodiscard]] int flush() override;
    // Appends the data between two virtual offsets of another BGZF stream,
    // moving whole blocks without recompressing them; translations receives
    // source offset -> destination offset at each discontinuity. A range
    // that ends with all of its last block leaves that block held: it goes
    // out unchanged at the next flush unless more bytes join it first.
    [[nodiscard]] int copyRange(IOHandle* source, int64_t begin, int64_t end,
                  std::map<int64_t, int64_t>* translations) override;
    int64_t size() override;
    int64_t mtime() override;
    // Hands full blocks to the pool for compression; see BGZFHandle.cpp.
    int setParallelFlush(thread_coop* pool, BlockCallback blockCallback, void* userData,
                         BudgetFunc budget) override;
    // (blocks handed out << 16) | bytes in the block being filled.
    int64_t blockTell() override;
    int error() override { return errflags_; }
    // The inner stream's own error (disk, network) behind a failed read; 0
    // when the bytes came but do not form blocks (truncated or corrupt).
    int inputError() const { return (errflags_ & ERR_IO) ? error_ : 0; }
    const char* strerror() override;

    // Flushes when n more bytes would not fit in the current block, so that a
    // record lies in one block whenever it can.
    [[nodiscard]] int flushTry(int n);
    // Waits until every block handed to the pool is written.
    [[nodiscard]] int sync();
    // Passes the blocks already written on to the inner stream's file; the
    // block being filled stays open, so the stream's bytes do not change.
    [[nodiscard]] int flushWritten();

    // For a read stream not yet read from: 1 when the file ends with the
    // end-of-file block, 0 when it does not (it was cut short), -1 when that
    // cannot be told (a stream of unknown size).
    int hasEofBlock();

    int level() const { return level_; }
    // Blocks in flight at most while parallel compression is on, else 0.
    int parallelBlocks() const;
    // A read stream read on block after block inflates up to `blocks` blocks
    // past the current one on the pool's idle threads; a null pool or no
    // blocks turns that off. The bytes and errors read are the same.
    void setReadAhead(thread_coop* pool, int blocks);
    // Its own counts, with those of closed duplicates added.
    Stats stats() const;

private:
    // The next whole block of the inner stream into s: its size, 0 at the
    // end of the stream, -1 (flags set) when it is cut short or bad.
    int readRawBlock(uint8_t* s);
    int readBlock();
    struct ReadAhead;
    void topUpReadAhead();
    // Gives up the blocks read ahead; the inner stream is then wherever
    // the last of them ended.
    void dropReadAhead();
    // read and read_until: up to n bytes, when delimited stopping after the
    // first byte equal to delimiter.
    int64_t readUpTo(void* buffer, size_t n, bool delimited, int delimiter);
    int loadNextIfUsedUp();
    int compressOne();
    // Writes a whole compressed block at the end of the inner stream.
    int writeBlock(const uint8_t* s, int size);
    // The held block: joinHeld inflates it into the block being filled,
    // emitHeld writes it as it is. 0 or -1.
    int joinHeld();
    int emitHeld();
    int flushParallel();
    int retired(int result, int length, bool report);
    void restartParallelAt(int64_t index);
    int usage()
    {
        errflags_ |= ERR_USAGE;
        return -1;
    }
    // 0 when the stream takes writes now: a write stream, open, with no
    // error standing but a usage one from an earlier call; else -1.
    int writable()
    {
        errflags_ &= ~ERR_USAGE;
        if (errflags_)
            return -1;
        return !writeMode() || closed_ || !inner_ ? usage() : 0;
    }
    void freeCodec();
    int ioFailure(IOHandle* from)
    {
        errflags_ |= ERR_IO;
        error_ = from ? from->error() : 0;
        return -1;
    }

    IOHandle* inner_;
    int errflags_ = 0;
    int level_;
    // One of the two, by mode.
    libdeflate_decompressor* inflater_ = nullptr;
    uint8_t* block_;
    int block_length_ = 0;
    int block_offset_ = 0;
    int64_t block_address_ = 0;
    int64_t next_address_ = 0;
    int64_t block_index_ = 0;
    int64_t block_async_ = 0;

    // A compressed block copied whole, not yet written; block_offset_ is
    // its length while block_ does not hold its bytes yet.
    uint8_t* held_ = nullptr;
    int heldSize_ = 0;

    AsyncState* async_ = nullptr;
    ReadAhead* ahead_ = nullptr;
    BlockCallback callback_ = nullptr;
    BudgetFunc budget_ = nullptr;
    void* userData_ = nullptr;

    // Only the owning thread counts into stats_; duplicates, which other
    // threads close, add theirs to the parent's dupSeeks_... at once.
    Stats stats_;
    BGZFHandle* parent_ = nullptr;
    std::atomic<uint64_t> dupSeeks_{0}, dupReads_{0}, dupCaches_{0}, dupHits_{0};
    bool closed_ = false;
    int closeResult_ = 0;
};

// A sequential, read-only gzip stream; concatenated members read as one.
class GzipHandle : public BufferIOHandle {
public:
    GzipHandle(IOHandle* inner, int level);
    ~GzipHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int flush() override;
    int64_t size() override;
    int64_t mtime() override;
    int fill() override;

protected:
    bool streamOpen() const override { return inner_ != nullptr; }

private:
    IOHandle* inner_;
    z_stream_s* zs_ = nullptr;
    uint8_t* input_;
    bool innerEnded_ = false;
    bool inMember_ = false;
    bool closed_ = false;
};

// openIOHandle, wrapped in a BGZF stream when the last path component ends
// in ".gz".
IOHandle* openIOHandleGz(const char* path, const char* mode);
// The same over an open stream (owned; null passes through), the kind
// chosen by path's name.
IOHandle* wrapIOHandleGz(IOHandle* stream, const char* path);
// openIOHandle wrapped in a gzip reader.
IOHandle* openGzipHandle(const char* path, const char* mode);

#endif
