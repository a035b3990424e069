#ifndef VARIANT_READDATA_IOHANDLE_H
#define VARIANT_READDATA_IOHANDLE_H

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <map>
#include <vector>

class thread_coop;

// The one byte-stream interface. Failures are values, not exceptions: -1 (or
// null) and an errno-style code kept in the handle. The code is sticky, so
// close() and error() report any earlier failure.
class IOHandle {
public:
    // Called on the stream owner's thread once per retired output block.
    typedef void (*BlockCallback)(void* userData, int64_t logicalEnd, int64_t realEnd);
    // Memory in bytes the owner allows for blocks in flight.
    typedef int64_t (*BudgetFunc)(void* userData, int unused);

    enum : uint8_t { RW_MODE = 1, SHARED = 2 };

    explicit IOHandle(int writeFlag) : flags_(writeFlag ? RW_MODE : 0) {}
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;
    virtual ~IOHandle();

    virtual IOHandle* dup() = 0;
    virtual IOHandle* open(const char* path, const char* mode) = 0;
    [[nodiscard]] virtual int close() = 0;
    virtual int setbuf(size_t size);
    [[nodiscard]] virtual int64_t read(void* buffer, size_t n) = 0;
    // Up to n bytes, fewer when no more are at hand: it waits for one refill
    // at most (one block of a compressed stream), so that a reader of a
    // stream still being written sees the bytes as they come. 0 at the end.
    [[nodiscard]] virtual int64_t readSome(void* buffer, size_t n) { return read(buffer, n); }
    [[nodiscard]] virtual int64_t write(const void* buffer, size_t n) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;
    [[nodiscard]] virtual int64_t read_until(void* buffer, size_t n, int delimiter) = 0;
    [[nodiscard]] virtual int flush() = 0;
    // Appends positions [begin, end) of source. 0, or -1 (unusable source),
    // -2 (source failed or ended early), -3 (write failed).
    [[nodiscard]] virtual int copyRange(IOHandle* source, int64_t begin, int64_t end,
                          std::map<int64_t, int64_t>* translations);
    virtual int64_t size();
    virtual int64_t mtime();
    virtual int setParallelFlush(thread_coop* pool, BlockCallback blockCallback, void* userData,
                                 BudgetFunc budget);
    virtual int64_t blockTell();
    virtual int error();
    virtual const char* strerror();

    int64_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int64_t vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    bool writeMode() const { return flags_ & RW_MODE; }
    bool shared() const { return flags_ & SHARED; }

protected:
    int fail(int code)
    {
        error_ = code;
        return -1;
    }

    uint8_t flags_;
    int error_ = 0;
};

// A stream that copies through one owned buffer.
class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(int writeFlag, size_t capacity);
    ~BufferIOHandle() override;

    int setbuf(size_t size) override;
    [[nodiscard]] int64_t read(void* buffer, size_t n) override;
    [[nodiscard]] int64_t readSome(void* buffer, size_t n) override;
    [[nodiscard]] int64_t read_until(void* buffer, size_t n, int delimiter) override;
    [[nodiscard]] int64_t write(const void* buffer, size_t n) override;
    // Refills the read buffer from the source: 0 or -1.
    virtual int fill() = 0;

    int64_t tell() const;
    // For random-access sources: 0 when position is served from the buffer
    // (or equals the source position), 1 when the caller must fetch there.
    int seekBuffer(int64_t position);

protected:
    // False when the source or sink is gone (a closed descriptor).
    virtual bool streamOpen() const { return true; }
    int64_t bufferedBytes() const { return (cursor_ - buffer_) + static_cast<int64_t>(avail_); }

    char* buffer_;
    size_t capacity_;
    char* cursor_;
    size_t avail_;
    int64_t offset_ = 0;
};

// A local file or descriptor.
class POSIXIOHandle : public BufferIOHandle {
public:
    POSIXIOHandle(const char* path, const char* mode);
    // Adopts an open descriptor (0 and 1 for "-"); a seekable one is used
    // from its start, a pipe sequentially.
    POSIXIOHandle(int descriptor, int writeFlag);
    ~POSIXIOHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int flush() override;
    int64_t size() override { return size_; }
    int64_t mtime() override;
    int fill() override;

    int descriptor() const { return fd_; }

protected:
    bool streamOpen() const override { return fd_ >= 0; }

private:
    struct SharedTag {};
    POSIXIOHandle(SharedTag, int descriptor, int64_t size);
    void findSize();

    int fd_ = -1;
    int64_t size_ = -1;
};

// A view of memory owned elsewhere.
class MemoryIOHandle : public IOHandle {
public:
    MemoryIOHandle(const void* data, int64_t length);
    ~MemoryIOHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int setbuf(size_t) override { return 0; }
    [[nodiscard]] int64_t read(void* buffer, size_t n) override;
    [[nodiscard]] int64_t read_until(void* buffer, size_t n, int delimiter) override;
    [[nodiscard]] int64_t write(const void* buffer, size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int flush() override { return 0; }
    int64_t size() override { return length_; }
    // Grows (or for some kinds shrinks) to length: 0 or -1.
    virtual int resize(int64_t length);

    const char* data() const { return data_; }
    int64_t length() const { return length_; }

protected:
    MemoryIOHandle(int writeFlag, char* data, int64_t length);

    char* data_;
    int64_t length_;
    int64_t position_ = 0;
};

// A file mapped into memory; writable in "w" mode, growing with each write
// past its end.
class MemmapIOHandle : public MemoryIOHandle {
public:
    MemmapIOHandle(const char* path, const char* mode);
    ~MemmapIOHandle() override;
    int resize(int64_t length) override;

private:
    void unmap();

    int fd_ = -1;
    int advice_ = 0;
};

// An in-memory sink that owns its growing bytes.
class MallocIOHandle : public MemoryIOHandle {
public:
    MallocIOHandle();
    ~MallocIOHandle() override;
    int resize(int64_t length) override;
    const std::vector<char>& bytes() const { return bytes_; }

private:
    std::vector<char> bytes_;
};

// Remote objects are opened by a hook that the remote-storage layer
// installs; until then their paths fail with EPROTONOSUPPORT.
enum class RemoteKind { S3, OSS, HTTP };
typedef IOHandle* (*RemoteOpener)(RemoteKind kind, const char* path, const char* mode);
void setRemoteOpener(RemoteOpener opener);

// Opens a path or URL: s3://, oss://, http(s):// (remote), mmap:// (memory
// mapped), else a local file. Modes: "r", "q" (read, for size and time),
// "w" (create or truncate); an 'n' in a write mode refuses a local path
// that is a symbolic link (temporary files the run made). Null with errno
// set on failure; throws only the RuntimeError of an object store whose
// credentials cannot be found.
IOHandle* openIOHandle(const char* path, const char* mode);
// open(2) with the flags given, O_TRUNC taken as truncating only a file that
// holds bytes: ext4 takes the truncation of a file as its replacement and
// writes it back at close, a synchronous flush for each of the empty
// temporary files made per shard (created first, opened after).
int openTruncating(const char* path, int flags, mode_t perm);
// Size without reading; -1 when it cannot be opened or has no size.
int64_t getFileSize(const char* path);
// Appends what is left of the stream to text, reading pieces of the given
// size; false on a read error, which the handle's strerror() names.
bool readRest(IOHandle& in, std::string& text, size_t piece = 1 << 16);
// Level from an open mode: the number at the first digit, 0 for 'u', else -1.
int compressionLevelFromMode(const char* mode);

// stdio-like access for C-style callers.
extern "C" {
IOHandle* ioh_open(const char* path, const char* mode);
[[nodiscard]] int ioh_close(IOHandle* handle);
IOHandle* ioh_dup(IOHandle* handle);
[[nodiscard]] int64_t ioh_read(void* buffer, size_t size, size_t count, IOHandle* handle);
[[nodiscard]] int64_t ioh_write(const void* buffer, size_t size, size_t count, IOHandle* handle);
int ioh_getc(IOHandle* handle);
int ioh_putc(int c, IOHandle* handle);
int64_t ioh_tell(IOHandle* handle);
int ioh_seek(IOHandle* handle, int64_t offset, int whence);
[[nodiscard]] int ioh_flush(IOHandle* handle);
char* ioh_gets(char* buffer, int size, IOHandle* handle);
}

#endif
