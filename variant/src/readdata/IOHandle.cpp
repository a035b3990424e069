/*
 * Provides byte streams over local descriptors, plain memory and mapped files, and opens the right
 * one from a path's prefix. Buffered streams move bytes through one buffer that fill() loads for
 * reading and flush() empties for writing. Their offset_ is the source position just past the
 * loaded bytes or the sink position before the pending ones, while avail_ counts unread bytes when
 * reading and free room when writing. Memory streams move position_ over data_ and call resize()
 * when a write or seek passes the end. Constructors record a failure in error_, which openIOHandle
 * checks before it hands a handle out. The C wrappers at the end forward to the virtual methods.
 */
#include "readdata/IOHandle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Assert.h"

namespace {

constexpr size_t kDefaultBufferSize = 16384;

// Only the first letter picks the access: a null mode or any letter other than 'w' and 'q' opens
// for reading. An 'n' counts only after 'w', so "wn" adds O_NOFOLLOW while "rn" is a plain read.
int openFlags(const char* mode)
{
    switch (mode ? mode[0] : 'r') {
    case 'w':
        return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (std::strchr(mode, 'n') ? O_NOFOLLOW : 0);
    case 'q':
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, since this mode only asks
        // about the file.
        return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    default:
        return O_RDONLY | O_CLOEXEC;
    }
}

bool isWriteMode(const char* mode) { return mode && mode[0] == 'w'; }

}  // namespace

int openTruncating(const char* path, int flags, mode_t perm)
{
    // O_TRUNC is withheld from open() so that the size can be looked at first. All other flags act
    // as given.
    const int fd = ::open(path, flags & ~O_TRUNC, perm);
    if (fd < 0 || !(flags & O_TRUNC))
        return fd;
    struct stat st;
    // Only a regular file that holds bytes is cut; a pipe, a device or a file just created is
    // returned as opened.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) < 0) {
        // close() may overwrite errno, so the cause of the failed truncation is saved and put back
        // for the caller.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- IOHandle

IOHandle::~IOHandle() = default;

int IOHandle::setbuf(size_t) { return 0; }

// Copies the bytes unchanged in pieces of at most 1024, so the translations map stays unused. A
// range of 2500 bytes takes at least three reads, for example 1024, 1024 and 452. On failure the
// bytes already written stay in this stream.
int IOHandle::copyRange(IOHandle* source, int64_t begin, int64_t end,
                        std::map<int64_t, int64_t>*)
{
    // Only move when needed: an unseekable source can still be copied from
    // where it stands.
    if (source->seek(0, SEEK_CUR) != begin && source->seek(begin, SEEK_SET) != begin)
        return -2;
    char buf[1024];
    while (begin < end) {
        int64_t want = std::min<int64_t>(end - begin, sizeof buf);
        int64_t got = source->read(buf, want);
        if (got <= 0)
            return -2;  // failed, or ended before end: the copy would be short
        // write() may take fewer bytes than offered, so the rest of the piece is offered again
        // before the next read.
        int64_t done = 0;
        while (done < got) {
            int64_t put = write(buf + done, got - done);
            if (put <= 0)
                return -3;
            done += put;
        }
        begin += got;
    }
    return 0;
}

// Finds the size by seeking to the end and back, so it relies on the subclass supporting SEEK_END.
// Subclasses that know their size override it.
int64_t IOHandle::size()
{
    int64_t here = seek(0, SEEK_CUR);
    int64_t end = seek(0, SEEK_END);
    seek(here, SEEK_SET);
    return end;
}

int64_t IOHandle::mtime() { return -1; }

int IOHandle::setParallelFlush(thread_coop*, BlockCallback, void*, BudgetFunc) { return 0; }

int64_t IOHandle::blockTell() { return -1; }

int IOHandle::error() { return error_; }

const char* IOHandle::strerror() { return ::strerror(error_); }

int64_t IOHandle::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int64_t r = vprintf(format, args);
    va_end(args);
    return r;
}

int64_t IOHandle::vprintf(const char* format, va_list args)
{
    char local[1024];
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy. Each
    // path out of the function must end that copy.
    va_copy(again, args);
    int len = vsnprintf(local, sizeof local, format, args);
    if (len < 0) {
        va_end(again);
        return fail(EINVAL);
    }
    int64_t r;
    // len leaves out the NUL: 1023 characters still fit in local, while 1024 need the heap block
    // of 1025 bytes. Only the len characters are written, never the NUL.
    if (static_cast<size_t>(len) < sizeof local) {
        r = write(local, len);
    } else {
        std::unique_ptr<char[]> heap(new char[len + 1]);
        vsnprintf(heap.get(), len + 1, format, again);
        r = write(heap.get(), len);
    }
    va_end(again);
    return r;
}

// ---------------------------------------------------------- BufferIOHandle

BufferIOHandle::BufferIOHandle(int writeFlag, size_t capacity)
    : IOHandle(writeFlag),
      buffer_(new char[capacity]),
      capacity_(capacity),
      cursor_(buffer_),
      avail_(writeFlag ? capacity : 0)
{
}

BufferIOHandle::~BufferIOHandle() { delete[] buffer_; }

// Pending output is flushed before the old buffer goes, and a failed flush leaves the buffer as it
// is. Size 0 keeps the present buffer and only resets the cursor.
int BufferIOHandle::setbuf(size_t size)
{
    if (writeMode() && flush() < 0)
        return -1;
    if (size) {
        delete[] buffer_;
        buffer_ = new char[size];
        capacity_ = size;
    }
    cursor_ = buffer_;
    avail_ = writeMode() ? capacity_ : 0;
    return 0;
}

// Loops over refills until n bytes are copied, so a short count means the source ended. A failing
// refill gives -1 even when earlier bytes were already copied out.
int64_t BufferIOHandle::read(void* buffer, size_t n)
{
    if (writeMode() || !streamOpen())
        return fail(EBADF);
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        if (avail_ == 0) {
            if (fill() < 0)
                return -1;
            // A fill that succeeds but leaves nothing available marks the end of the source.
            if (avail_ == 0)
                break;
        }
        size_t k = std::min(avail_, n - done);
        memcpy(out + done, cursor_, k);
        cursor_ += k;
        avail_ -= k;
        done += k;
    }
    return done;
}

// Refills only when the buffer is empty and then hands out what is there. With 30 bytes unread, a
// request for 100 returns 30 without touching the source.
int64_t BufferIOHandle::readSome(void* buffer, size_t n)
{
    if (writeMode() || !streamOpen())
        return fail(EBADF);
    if (avail_ == 0 && n > 0 && fill() < 0)
        return -1;
    const size_t k = std::min(avail_, n);
    memcpy(buffer, cursor_, k);
    cursor_ += k;
    avail_ -= k;
    return static_cast<int64_t>(k);
}

// Copies up to and including the delimiter, or n bytes if it does not turn up first; no NUL is
// added. The search restarts after each refill, so a line may span several buffers.
int64_t BufferIOHandle::read_until(void* buffer, size_t n, int delimiter)
{
    if (writeMode() || !streamOpen())
        return fail(EBADF);
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        if (avail_ == 0) {
            if (fill() < 0)
                return -1;
            if (avail_ == 0)
                break;
        }
        size_t k = std::min(avail_, n - done);
        const void* hit = memchr(cursor_, delimiter, k);
        // The +1 takes the delimiter along: a hit at the cursor itself gives k = 1.
        if (hit)
            k = static_cast<const char*>(hit) - cursor_ + 1;
        memcpy(out + done, cursor_, k);
        cursor_ += k;
        avail_ -= k;
        done += k;
        if (hit)
            break;
    }
    return done;
}

int64_t BufferIOHandle::write(const void* buffer, size_t n)
{
    if (!writeMode() || !streamOpen())
        return fail(EBADF);
    const char* in = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
        // The buffer is flushed only when more bytes arrive and no room is left. An exactly full
        // buffer therefore waits for the next write, flush or close.
        if (avail_ == 0 && flush() < 0)
            return -1;
        size_t k = std::min(avail_, n - done);
        memcpy(cursor_, in + done, k);
        cursor_ += k;
        avail_ -= k;
        done += k;
    }
    return n;
}

// When writing, the pending bytes lie after offset_: 16384 flushed plus 100 pending gives 16484.
// When reading, the unread bytes lie before it: 16384 loaded with 16000 unread gives 384.
int64_t BufferIOHandle::tell() const
{
    return writeMode() ? offset_ + static_cast<int64_t>(capacity_ - avail_)
                       : offset_ - static_cast<int64_t>(avail_);
}

// The buffer covers [offset_ - filled, offset_), including bytes already read, so short steps
// backwards need no fetch. With 16384 bytes loaded from position 0, a move to 100 sets the cursor
// 100 bytes in and leaves 16284 unread.
int BufferIOHandle::seekBuffer(int64_t position)
{
    int64_t filled = bufferedBytes();
    if (position >= offset_ - filled && position < offset_) {
        int64_t at = position - (offset_ - filled);
        cursor_ = buffer_ + at;
        avail_ = filled - at;
        return 0;
    }
    cursor_ = buffer_;
    avail_ = 0;
    // offset_ takes the new position even when 1 is returned, so the caller must bring its source
    // there before the next fill().
    bool moved = position != offset_;
    offset_ = position;
    return moved ? 1 : 0;
}

// ----------------------------------------------------------- POSIXIOHandle

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(isWriteMode(mode), kDefaultBufferSize)
{
    fd_ = openTruncating(path, openFlags(mode), 0666);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    findSize();
}

// The caller's descriptor is closed with this handle unless it is one of the standard three.
POSIXIOHandle::POSIXIOHandle(int descriptor, int writeFlag)
    : BufferIOHandle(writeFlag, kDefaultBufferSize), fd_(descriptor)
{
    findSize();
}

// The size is passed in because findSize() would move the file position that the owning handle
// reads from.
POSIXIOHandle::POSIXIOHandle(SharedTag, int descriptor, int64_t size)
    : BufferIOHandle(0, kDefaultBufferSize), fd_(descriptor), size_(size)
{
    flags_ |= SHARED;
}

// A descriptor that cannot seek, such as a pipe, gets size -1, which seek() later takes as a sign
// to refuse moves. Otherwise the probe to the end is undone so that input and output begin at 0.
void POSIXIOHandle::findSize()
{
    size_ = lseek(fd_, 0, SEEK_END);
    if (size_ >= 0)
        lseek(fd_, 0, SEEK_SET);
    else
        size_ = -1;
}

POSIXIOHandle::~POSIXIOHandle()
{
    if (fd_ >= 0) {
        // A destructor cannot report: writers that need the outcome close first.
        if (writeMode())
            (void)flush();
        // Standard descriptors stay open: closing 1 would hand the number to
        // the next file opened, and later prints to stdout would land in it.
        if (!shared() && fd_ > STDERR_FILENO)
            ::close(fd_);
    }
}

// The new handle reads from position 0, wherever this one stands, with its own buffer and offset.
// It borrows the descriptor and never closes it, so this handle must stay open as long as the
// duplicate reads.
IOHandle* POSIXIOHandle::dup()
{
    if (writeMode() || fd_ < 0) {
        fail(EBADF);
        return nullptr;
    }
    return new POSIXIOHandle(SharedTag{}, fd_, size_);
}

IOHandle* POSIXIOHandle::open(const char* path, const char* mode) { return openIOHandle(path, mode); }

int POSIXIOHandle::close()
{
    if (fd_ >= 0) {
        // A failed flush leaves error_ set, which the result reports.
        if (writeMode())
            (void)flush();
        // A failing close can be the first news of lost written data.
        if (!shared() && fd_ > STDERR_FILENO && ::close(fd_) < 0 && errno != EINTR)
            error_ = errno;
        // Marks the stream closed: later reads and writes fail with EBADF, the destructor has
        // nothing left to do, and a second close() just reports the status again.
        fd_ = -1;
    }
    return error_ ? -1 : 0;
}

int64_t POSIXIOHandle::seek(int64_t target, int whence)
{
    if (fd_ < 0)
        return fail(EBADF);
    // Asking for the position must come before the checks below, because it also works for writers
    // and pipes, which cannot move.
    if (target == 0 && whence == SEEK_CUR)
        return tell();
    if (writeMode() || size_ < 0)
        return fail(EBADF);
    int64_t pos;
    switch (whence) {
    case SEEK_SET:
        pos = target;
        break;
    case SEEK_CUR:
        // offset_ is ahead of the reader by the unread bytes, so the relative move starts from
        // offset_ - avail_.
        pos = target + offset_ - static_cast<int64_t>(avail_);
        break;
    case SEEK_END:
        pos = target + size_;
        break;
    default:
        return fail(EINVAL);
    }
    // The limit is the size found when the file was opened. Landing exactly on the end is allowed
    // and makes the next read return 0.
    if (pos < 0 || pos > size_)
        return fail(EINVAL);
    // A target inside the loaded range only moves the cursor, with no system call.
    int64_t filled = bufferedBytes();
    if (pos >= offset_ - filled && pos < offset_) {
        int64_t at = pos - (offset_ - filled);
        cursor_ = buffer_ + at;
        avail_ = filled - at;
        return pos;
    }
    cursor_ = buffer_;
    avail_ = 0;
    // A shared handle reads with pread at offset_ and must not move the common file position. For
    // an owner the descriptor already stands at offset_, so a move to that very place needs no
    // lseek.
    if (!shared() && pos != offset_ && lseek(fd_, pos, SEEK_SET) < 0)
        return fail(errno);
    offset_ = pos;
    return pos;
}

// Writes until nothing is pending, since write() may take only part. offset_ grows with each
// accepted part, so it stays equal to the bytes already in the sink.
int POSIXIOHandle::flush()
{
    if (!writeMode() || fd_ < 0)
        return fail(EBADF);
    size_t pending = capacity_ - avail_;
    const char* p = buffer_;
    while (pending) {
        ssize_t w = ::write(fd_, p, pending);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as EIO, as retrying it could loop forever.
        if (w <= 0) {
            int e = w < 0 ? errno : EIO;
            // Keep what is still unwritten at the buffer start.
            memmove(buffer_, p, pending);
            // If 600 of 1000 bytes went out before the error, the other 400 now start the buffer
            // and offset_ has grown by 600. A later flush goes on from there without repeating or
            // losing bytes.
            cursor_ = buffer_ + pending;
            avail_ = capacity_ - pending;
            return fail(e);
        }
        p += w;
        pending -= w;
        offset_ += w;
    }
    cursor_ = buffer_;
    avail_ = capacity_;
    return 0;
}

int64_t POSIXIOHandle::mtime()
{
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) < 0)
        return -1;
    return st.st_mtim.tv_sec;
}

// Overwrites the whole buffer, so callers use it only once avail_ is 0. At the end of the source
// it returns 0 and leaves avail_ at 0.
int POSIXIOHandle::fill()
{
    bool rw_mode = writeMode();
    VASSERT(!rw_mode);
    ssize_t r;
    do {
        // pread takes the position from this handle's offset_, so duplicates and the owner can
        // read the same descriptor without disturbing each other.
        r = shared() ? pread(fd_, buffer_, capacity_, offset_) : ::read(fd_, buffer_, capacity_);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(errno);
    cursor_ = buffer_;
    avail_ = r;
    offset_ += r;
    return 0;
}

// ---------------------------------------------------------- MemoryIOHandle

MemoryIOHandle::MemoryIOHandle(const void* data, int64_t length)
    : IOHandle(0), data_(static_cast<char*>(const_cast<void*>(data))), length_(length)
{
}

MemoryIOHandle::MemoryIOHandle(int writeFlag, char* data, int64_t length)
    : IOHandle(writeFlag), data_(data), length_(length)
{
}

MemoryIOHandle::~MemoryIOHandle() = default;

// The duplicate is a read-only view from position 0 over the same bytes, even when this handle
// writes. It holds the present pointer and length, so it is valid only until the owner resizes or
// releases the memory.
IOHandle* MemoryIOHandle::dup()
{
    auto* h = new MemoryIOHandle(data_, length_);
    h->flags_ |= SHARED;
    return h;
}

IOHandle* MemoryIOHandle::open(const char* path, const char* mode) { return openIOHandle(path, mode); }

// Reports the status only; mappings and owned bytes are released by the destructors.
int MemoryIOHandle::close() { return error_ ? -1 : 0; }

int64_t MemoryIOHandle::read(void* buffer, size_t n)
{
    if (writeMode())
        return fail(EBADF);
    int64_t k = std::min<int64_t>(n, length_ - position_);
    if (k > 0) {
        memcpy(buffer, data_ + position_, k);
        position_ += k;
    }
    return std::max<int64_t>(k, 0);
}

// Like the buffered version it includes the delimiter, but one search is enough because all the
// bytes are in memory.
int64_t MemoryIOHandle::read_until(void* buffer, size_t n, int delimiter)
{
    if (writeMode())
        return fail(EBADF);
    int64_t k = std::min<int64_t>(n, length_ - position_);
    if (k <= 0)
        return 0;
    const void* hit = memchr(data_ + position_, delimiter, k);
    if (hit)
        k = static_cast<const char*>(hit) - (data_ + position_) + 1;
    memcpy(buffer, data_ + position_, k);
    position_ += k;
    return k;
}

int64_t MemoryIOHandle::write(const void* buffer, size_t n)
{
    if (!writeMode())
        return fail(EBADF);
    // At position 10 of 12 bytes, writing 5 gives end 15: resize() grows the memory to 15, two
    // bytes are overwritten and three are added.
    int64_t end = position_ + static_cast<int64_t>(n);
    if (end > length_) {
        int before = error_;
        // error_ is cleared so that a code set by resize() can be told from an older one. If
        // resize() fails without a code, ENOMEM is reported; if it succeeds, the older code is put
        // back to keep it sticky.
        error_ = 0;
        if (resize(end) < 0)
            return fail(error_ ? error_ : ENOMEM);
        error_ = before;
    }
    // An empty write must not reach memcpy, because data_ can still be null in a sink that has
    // never grown.
    if (n) {
        memcpy(data_ + position_, buffer, n);
        position_ = end;
    }
    return n;
}

int64_t MemoryIOHandle::seek(int64_t target, int whence)
{
    if (target == 0 && whence == SEEK_CUR)
        return position_;
    switch (whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        target += position_;
        break;
    case SEEK_END:
        target += length_;
        break;
    default:
        return fail(EINVAL);
    }
    if (target < 0)
        return fail(EINVAL);
    // A seek past the end works only where resize() can grow the memory, and the gap then reads as
    // zeros. Other kinds refuse it with EINVAL.
    if (target > length_ && resize(target) < 0)
        return fail(EINVAL);
    position_ = target;
    return target;
}

// Memory of fixed length cannot grow. No code is set here; write() and seek() choose one.
int MemoryIOHandle::resize(int64_t) { return -1; }

// ---------------------------------------------------------- MemmapIOHandle

MemmapIOHandle::MemmapIOHandle(const char* path, const char* mode)
    : MemoryIOHandle(isWriteMode(mode), nullptr, 0)
{
    // A writable shared mapping needs a descriptor open for reading too.
    int flags = writeMode() ? (O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC) : openFlags(mode);
    fd_ = ::open(path, flags, 0666);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    struct stat st;
    if (fstat(fd_, &st) < 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        errno = error_;
        return;
    }
    // An empty file stays unmapped (zero-length maps are refused); a write
    // stream maps on its first growth.
    if (st.st_size > 0) {
        int prot = writeMode() ? PROT_READ | PROT_WRITE : PROT_READ;
        void* p = mmap(nullptr, st.st_size, prot, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            errno = error_;
            return;
        }
        data_ = static_cast<char*>(p);
        length_ = st.st_size;
    }
    // A mapping outlives its descriptor, so a reader needs it no longer. A writer keeps it for
    // ftruncate and for mapping again in resize().
    if (!writeMode()) {
        ::close(fd_);
        fd_ = -1;
        advice_ = MADV_SEQUENTIAL;
        if (length_)
            madvise(data_, length_, advice_);
    }
}

MemmapIOHandle::~MemmapIOHandle()
{
    unmap();
    if (fd_ >= 0)
        ::close(fd_);
}

// length_ is 0 exactly when nothing is mapped, so clearing it makes a second call do nothing.
void MemmapIOHandle::unmap()
{
    if (length_)
        munmap(data_, length_);
    data_ = nullptr;
    length_ = 0;
}

// Each growth lengthens the file and maps it anew, so data_ can change and pointers taken earlier
// become invalid. Many small writes past the end are therefore costly. Shrinking is refused.
int MemmapIOHandle::resize(int64_t length)
{
    if (!writeMode() || fd_ < 0)
        return fail(EBADF);
    if (length < length_)
        return fail(EINVAL);
    // The file must be lengthened before the new map is used, as touching mapped pages beyond its
    // end raises SIGBUS.
    if (ftruncate(fd_, length) < 0) {
        int e = errno;
        ::close(fd_);
        // After a failure the descriptor is gone, so further growth is refused with EBADF.
        fd_ = -1;
        return fail(e);
    }
    unmap();
    if (length > 0) {
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd_);
            fd_ = -1;
            return fail(e);
        }
        data_ = static_cast<char*>(p);
        length_ = length;
        if (advice_)
            madvise(data_, length_, advice_);
    }
    position_ = std::min(position_, length_);
    return 0;
}

// ---------------------------------------------------------- MallocIOHandle

MallocIOHandle::MallocIOHandle() : MemoryIOHandle(1, nullptr, 0) {}

MallocIOHandle::~MallocIOHandle() = default;

// Growing adds zero bytes and may move the vector's storage, so data_ is fetched again. Shrinking
// is allowed and pulls the position back: at position 10, a resize to 4 leaves it at 4.
int MallocIOHandle::resize(int64_t length)
{
    if (!writeMode())
        return fail(EBADF);
    if (length < 0)
        return fail(EINVAL);
    bytes_.resize(length);
    data_ = bytes_.data();
    length_ = length;
    position_ = std::min(position_, length_);
    return 0;
}

// ---------------------------------------------------------------- factory

namespace {

// The release store and the acquire load pair up, so a thread that sees the opener also sees what
// the installing thread wrote before it.
std::atomic<RemoteOpener> g_remoteOpener{nullptr};

bool startsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

IOHandle* openRemote(RemoteKind kind, const char* path, const char* mode)
{
    RemoteOpener opener = g_remoteOpener.load(std::memory_order_acquire);
    if (!opener) {
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    return opener(kind, path, mode);
}

}  // namespace

void setRemoteOpener(RemoteOpener opener) { g_remoteOpener.store(opener, std::memory_order_release); }

IOHandle* openIOHandle(const char* path, const char* mode)
{
    if (!mode)
        mode = "r";
    IOHandle* h;
    bool local = false;
    if (startsWith(path, "s3://")) {
        h = openRemote(RemoteKind::S3, path, mode);
    } else if (startsWith(path, "oss://")) {
        h = openRemote(RemoteKind::OSS, path, mode);
    } else if (startsWith(path, "http://") || startsWith(path, "https://")) {
        h = openRemote(RemoteKind::HTTP, path, mode);
    } else if (startsWith(path, "mmap://")) {
        h = new MemmapIOHandle(path + 7, mode);
        local = true;
    } else {
        h = new POSIXIOHandle(path, mode);
        local = true;
    }
    if (h && h->error()) {
        // A local handle keeps its own code in error_, while for a remote one errno as the opener
        // left it is used. It is read before the delete and set after it, since the destructor may
        // change errno.
        int e = local ? h->error() : errno;
        delete h;
        errno = e;
        return nullptr;
    }
    return h;
}

// Text read before an error stays in the string. piece must be above 0, because an empty read
// returns 0 and would pass for the end.
bool readRest(IOHandle& in, std::string& text, size_t piece)
{
    std::vector<char> buf(piece);
    for (;;) {
        const int64_t n = in.read(buf.data(), buf.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buf.data(), static_cast<size_t>(n));
    }
}

// A path that opens but cannot seek, such as a FIFO, also gives -1, the size its handle carries.
int64_t getFileSize(const char* path)
{
    IOHandle* h = openIOHandle(path, "q");
    if (!h)
        return -1;
    int64_t size = h->size();
    delete h;
    return size;
}

// 'u' wins over a digit wherever it stands: "wu3" gives 0, "wb6" gives 6 and "w" gives -1. All
// digits in a row count, so "w12" gives 12.
int compressionLevelFromMode(const char* mode)
{
    if (!mode)
        return -1;
    bool uncompressed = strchr(mode, 'u') != nullptr;
    const char* d = mode;
    while (*d && !isdigit(static_cast<unsigned char>(*d)))
        ++d;
    if (uncompressed)
        return 0;
    return *d ? atoi(d) : -1;
}

// ----------------------------------------------------------- C wrappers

IOHandle* ioh_open(const char* path, const char* mode) { return openIOHandle(path, mode); }

// The handle is deleted even when closing fails, so it must not be used again whatever the result.
int ioh_close(IOHandle* handle)
{
    int r = handle->close();
    delete handle;
    return r;
}

IOHandle* ioh_dup(IOHandle* handle) { return handle->dup(); }

// Unlike fread, the result counts bytes, not items: size 4 and count 10 return up to 40, and -1 on
// error.
int64_t ioh_read(void* buffer, size_t size, size_t count, IOHandle* handle)
{
    return handle->read(buffer, size * count);
}

int64_t ioh_write(const void* buffer, size_t size, size_t count, IOHandle* handle)
{
    return handle->write(buffer, size * count);
}

// The byte is read as unsigned so that 0xFF comes back as 255 and not as the -1 that stands for
// both end and error.
int ioh_getc(IOHandle* handle)
{
    unsigned char c;
    return handle->read(&c, 1) < 1 ? -1 : c;
}

int ioh_putc(int c, IOHandle* handle)
{
    unsigned char b = static_cast<unsigned char>(c);
    return handle->write(&b, 1) < 1 ? -1 : c;
}

int64_t ioh_tell(IOHandle* handle) { return handle->seek(0, SEEK_CUR); }

// Turns the new position into 0, as fseek does; ioh_tell gives the position itself.
int ioh_seek(IOHandle* handle, int64_t offset, int whence)
{
    return handle->seek(offset, whence) < 0 ? -1 : 0;
}

int ioh_flush(IOHandle* handle) { return handle->flush(); }

char* ioh_gets(char* buffer, int size, IOHandle* handle)
{
    // Room for at least one byte and the NUL.
    if (size < 2)
        return nullptr;
    // Leaves one byte for the NUL, so size 5 on "abcdef" gives "abcd" and the next call goes on at
    // "ef". The newline is kept when it fits.
    int64_t r = handle->read_until(buffer, size - 1, '\n');
    if (r < 1)
        return nullptr;
    buffer[r] = '\0';
    return buffer;
}
