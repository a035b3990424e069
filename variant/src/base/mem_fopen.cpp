/*
 * Serves a caller's buffer as a stdio stream through cookie callbacks. mem_fopen allocates a
 * MemCookie holding the read position; memRead and memSeek move it, and memClose deletes it when
 * the stream is closed.
 */
#include "base/mem_fopen.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct MemCookie {
    const char* buf;
    size_t size;
    size_t pos;
};

ssize_t memRead(void* cookie, char* out, size_t n)
{
    auto* m = static_cast<MemCookie*>(cookie);
    // Cannot wrap, as pos never passes size. At the end n becomes 0, which stdio takes as end of
    // file.
    size_t avail = m->size - m->pos;
    if (n > avail)
        n = avail;
    memcpy(out, m->buf + m->pos, n);
    m->pos += n;
    return ssize_t(n);
}

int memSeek(void* cookie, off64_t* offset, int whence)
{
    auto* m = static_cast<MemCookie*>(cookie);
    off64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = off64_t(m->pos);
        break;
    case SEEK_END:
        base = off64_t(m->size);
        break;
    default:
        *offset = off64_t(m->pos);
        return 0;
    }
    off64_t target;
    // Seeking to exactly size is allowed. With size 10, SEEK_END and -3 give 7, while SEEK_END and
    // 1 give 11 and fail.
    if (__builtin_add_overflow(base, *offset, &target) || target < 0 || uint64_t(target) > m->size) {
        errno = EINVAL;
        return -1;
    }
    m->pos = size_t(target);
    *offset = target;
    return 0;
}

int memClose(void* cookie)
{
    delete static_cast<MemCookie*>(cookie);
    return 0;
}

} // namespace

FILE* mem_fopen(const void* buf, size_t size, const char* mode)
{
    if (!mode || strcmp(mode, "r") != 0) {
        errno = EPERM;
        return nullptr;
    }
    auto* m = new MemCookie{static_cast<const char*>(buf), size, 0};
    cookie_io_functions_t io = {memRead, nullptr, memSeek, memClose};
    FILE* f = fopencookie(m, "r", io);
    // No stream exists to call memClose, so the cookie is freed here.
    if (!f)
        delete m;
    return f;
}
