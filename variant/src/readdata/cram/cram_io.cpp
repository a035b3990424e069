/*
 * Provides the byte-level groundwork of a CRAM codec: integer encodings, blocks with checksums,
 * and the creation and release of blocks, slices, containers and pooled objects. Integers move
 * through a memory range, a block, or the file's stream, where a running CRC can take in the bytes
 * as they are read. A block is filled with cram_block_append, given its comp_size, sealed with
 * cram_block_set_crc and sent by cram_write_block; cram_read_block goes the other way and returns
 * the data as stored, still compressed if it was. Containers own slices and slices own blocks, so
 * cram_free_container releases the whole tree.
 */
#include "readdata/cram/cram_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/IOHandle.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_stats.h"

// ---- names -----------------------------------------------------------------

const char* cram_method_name(int method)
{
    switch (method) {
    case RAW: return "RAW";
    case GZIP: return "GZIP";
    case BZIP2: return "BZIP2";
    case LZMA: return "LZMA";
    case RANS0: return "RANS0";
    case RANS1: return "RANS1";
    case GZIP_RLE: return "GZIP_RLE";
    default: return "?";
    }
}

// The table is indexed by the cram_content_type values, so its order must follow that enum; a
// number outside 0 to 5 gives "?".
const char* cram_content_type_name(int type)
{
    static const char* const names[] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                        "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
    return type >= 0 && type < 6 ? names[type] : "?";
}

// ---- file definition -------------------------------------------------------

void cram_init_file_def(cram_file_def* def)
{
    // Exactly four bytes with no terminator, so magic must not be treated as a C string.
    std::memcpy(def->magic, "CRAM", 4);
    def->major_version = def->minor_version = 0;
    std::memset(def->file_id, 0, sizeof def->file_id);
}

// ---- tables ----------------------------------------------------------------

void cram_init_tables(cram_file* fd)
{
    // Fallback codes for characters that are no base: 4 in L1, 5 in L2. N keeps the fallback 4 in
    // L1 but has its own code 4 in L2, so only L2 tells N from other characters.
    for (int i = 0; i < 256; ++i)
        fd->L1[i] = 4, fd->L2[i] = 5;
    const char* bases = "ACGTN";
    for (int k = 0; k < 5; ++k) {
        // Setting bit 0x20 turns an ASCII capital into its lower-case letter, so both cases get
        // the same code.
        unsigned char u = bases[k], l = u | 0x20;
        if (k < 4)
            fd->L1[u] = fd->L1[l] = k;
        fd->L2[u] = fd->L2[l] = k;
    }
    // Default substitution codes: for each reference base, the other four
    // bases in ACGTN order get codes 0 to 3.
    std::memset(fd->sub_matrix, 4, sizeof fd->sub_matrix);
    // For reference C the codes come out as A 0, G 1, T 2, N 3. Indexes keep only the low five
    // bits, where 'A' (65) and 'a' (97) both become 1, so either case finds the same cell. Cells
    // for other letters, and for a base against itself, keep the 4 set above.
    for (int r = 0; r < 5; ++r) {
        int code = 0;
        for (int q = 0; q < 5; ++q) {
            if (q == r)
                continue;
            for (unsigned char rb : {(unsigned char)bases[r], (unsigned char)(bases[r] | 0x20)})
                for (unsigned char qb : {(unsigned char)bases[q], (unsigned char)(bases[q] | 0x20)})
                    fd->sub_matrix[rb & 31][qb & 31] = code;
            ++code;
        }
    }
    // CRAM 1.x numbered the flag bits in the other direction.
    static const int cram_bits[9] = {0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1};
    // Paired by position with cram_bits, so both arrays must change together. BAM bits 0x8, 0x20
    // and 0x800 have no partner here and are lost in the 1.x translation: 0x63 becomes 0x190,
    // which translates back to 0x43.
    static const int bam_bits[9] = {0x1, 0x2, 0x4, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400};
    // The major version sits above the low byte: the default 768 is 0x300, version 3.0. Files
    // other than 1.x get identity tables, so callers can translate flags without testing the
    // version.
    bool v1 = fd->version >> 8 == 1;
    for (int i = 0; i < 4096; ++i) {
        fd->bam_flag_swap[i] = fd->cram_flag_swap[i] = i;
        if (!v1)
            continue;
        int b = 0, c = 0;
        for (int k = 0; k < 9; ++k) {
            if (i & cram_bits[k])
                b |= bam_bits[k];
            if (i & bam_bits[k])
                c |= cram_bits[k];
        }
        // A 1.x flag has nine bits, so indexes from 512 up are not valid flags and map to 0.
        fd->bam_flag_swap[i] = i < 512 ? b : 0;
        fd->cram_flag_swap[i] = c;
    }
}

// ---- integer encodings -----------------------------------------------------

int itf8_size(int32_t v)
{
    // Sizes are judged on the unsigned pattern, so each negative number takes the full five bytes.
    uint32_t u = static_cast<uint32_t>(v);
    return u < 0x80 ? 1 : u < 0x4000 ? 2 : u < 0x200000 ? 3 : u < 0x10000000 ? 4 : 5;
}

// The count of leading one bits in the first byte tells how many bytes follow, and the rest is
// big-endian. 300 is 0x12C, which needs two bytes: 0x81 0x2C.
int itf8_put(char* cp, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    unsigned char* p = reinterpret_cast<unsigned char*>(cp);
    switch (itf8_size(v)) {
    case 1:
        p[0] = u;
        return 1;
    case 2:
        p[0] = (u >> 8) | 0x80, p[1] = u;
        return 2;
    case 3:
        p[0] = (u >> 16) | 0xC0, p[1] = u >> 8, p[2] = u;
        return 3;
    case 4:
        p[0] = (u >> 24) | 0xE0, p[1] = u >> 16, p[2] = u >> 8, p[3] = u;
        return 4;
    default:
        // The five-byte form splits the 32 bits as 4, 8, 8, 8 and 4, so the last byte carries only
        // the low four bits. -1 is written as FF FF FF FF 0F.
        p[0] = 0xF0 | (u >> 28), p[1] = u >> 20, p[2] = u >> 12, p[3] = u >> 4, p[4] = u & 0x0F;
        return 5;
    }
}

namespace {

// Bytes of an ITF8 value from its first byte.
int itf8_length(unsigned char b0)
{
    return b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : b0 < 0xE0 ? 3 : b0 < 0xF0 ? 4 : 5;
}

// Inverse of itf8_put. n must come from itf8_length of the same first byte, since it selects the
// mask that strips the length bits, and n bytes must be readable at p.
int32_t itf8_value(const unsigned char* p, int n)
{
    uint32_t u;
    switch (n) {
    case 1: u = p[0]; break;
    case 2: u = (p[0] & 0x3Fu) << 8 | p[1]; break;
    case 3: u = (p[0] & 0x1Fu) << 16 | p[1] << 8 | p[2]; break;
    case 4: u = (p[0] & 0x0Fu) << 24 | p[1] << 16 | p[2] << 8 | p[3]; break;
    default: u = (p[0] & 0x0Fu) << 28 | p[1] << 20 | p[2] << 12 | p[3] << 4 | (p[4] & 0x0Fu);
    }
    return static_cast<int32_t>(u);
}

// Counts leading one bits and adds one, stopping at 9: 0x81 gives 2, 0xFE gives 8 and 0xFF gives
// 9.
int ltf8_length(unsigned char b0)
{
    int n = 1;
    for (int bit = 0x80; n < 9 && (b0 & bit); bit >>= 1)
        ++n;
    return n;
}

int64_t ltf8_value(const unsigned char* p, int n)
{
    // The first byte keeps the bits below its n-1 leading ones (none for 8
    // and 9 byte forms).
    uint64_t u = n >= 8 ? 0 : p[0] & (0xFFu >> n);
    for (int k = 1; k < n; ++k)
        u = u << 8 | p[k];
    return static_cast<int64_t>(u);
}

// Reads n bytes of the stream into p; each goes to crc when given.
bool read_exact(cram_file* fd, void* p, size_t n, Crc32Context* crc)
{
    // A zero-byte read succeeds without touching the stream, which the one-byte forms of the
    // integer readers rely on. A short read fails before the CRC is updated.
    if (n && ioh_read(p, 1, n, fd->fp) != static_cast<int64_t>(n))
        return false;
    if (crc)
        crc32_ctx_update(crc, p, n);
    return true;
}

}  // namespace

int itf8_get(const char* cp, const char* end, int32_t* v)
{
    if (cp >= end)
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cp);
    int n = itf8_length(p[0]);
    if (end - cp < n)
        return -1;
    *v = itf8_value(p, n);
    return n;
}

// cp moves only on success, so after a failure it still points at the value that could not be
// read.
bool itf8_next(const char*& cp, const char* end, int32_t* v)
{
    int n = itf8_get(cp, end, v);
    if (n < 0)
        return false;
    cp += n;
    return true;
}

int itf8_put_block(cram_block* b, int32_t v)
{
    char buf[5];
    int n = itf8_put(buf, v);
    return cram_block_append(b, buf, n) < 0 ? -1 : n;
}

int itf8_read_crc(cram_file* fd, int32_t* v, Crc32Context* crc)
{
    // The first byte has to be read alone because it alone tells how many more belong to the
    // value; reading five at once would consume bytes of the next field.
    unsigned char p[5];
    if (!read_exact(fd, p, 1, crc))
        return -1;
    int n = itf8_length(p[0]);
    if (!read_exact(fd, p + 1, n - 1, crc))
        return -1;
    *v = itf8_value(p, n);
    return n;
}

int ltf8_size(int64_t v)
{
    uint64_t u = static_cast<uint64_t>(v);
    int n = 1;
    // Each extra byte adds seven value bits up to 56 bits in eight bytes; anything larger,
    // including every negative number, takes nine. Testing n first also keeps the shift at 56 or
    // below.
    for (int bits = 7; n < 9 && (u >> bits); bits += 7)
        ++n;
    return n;
}

int ltf8_put(char* cp, int64_t v)
{
    uint64_t u = static_cast<uint64_t>(v);
    unsigned char* p = reinterpret_cast<unsigned char*>(cp);
    int n = ltf8_size(v);
    // n-1 leading one bits in the first byte (8 for the 9-byte form), the
    // value's top bits below them, then the rest big-endian.
    for (int k = n - 1; k >= 1; --k, u >>= 8)
        p[k] = u & 0xFF;
    // Shifting 0xFF00 right and keeping the low byte leaves n-1 leading ones: n = 1 gives 0x00, n
    // = 2 gives 0x80, n = 3 gives 0xC0. By now u holds only the bits left for the first byte, so
    // 300 becomes 0x81 0x2C.
    unsigned char lead = static_cast<unsigned char>(0xFF00u >> (n - 1));
    p[0] = n == 9 ? 0xFF : static_cast<unsigned char>(lead | (n == 8 ? 0 : u));
    return n;
}

int ltf8_get(const char* cp, const char* end, int64_t* v)
{
    if (cp >= end)
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cp);
    int n = ltf8_length(p[0]);
    if (end - cp < n)
        return -1;
    *v = ltf8_value(p, n);
    return n;
}

int ltf8_read_crc(cram_file* fd, int64_t* v, Crc32Context* crc)
{
    unsigned char p[9];
    if (!read_exact(fd, p, 1, crc))
        return -1;
    int n = ltf8_length(p[0]);
    if (!read_exact(fd, p + 1, n - 1, crc))
        return -1;
    *v = ltf8_value(p, n);
    return n;
}

int int32_read(cram_file* fd, int32_t* v, Crc32Context* crc)
{
    // Bytes are combined one by one so the result does not depend on the machine's byte order. The
    // top byte is made unsigned before its shift, as a value of 128 or more shifted by 24 does not
    // fit an int.
    unsigned char p[4];
    if (!read_exact(fd, p, 4, crc))
        return -1;
    *v = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    return 4;
}

int int32_write(cram_file* fd, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    unsigned char p[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                          (unsigned char)(u >> 24)};
    return ioh_write(p, 1, 4, fd->fp) == 4 ? 4 : -1;
}

int int32_get_block(cram_block* b, int32_t* v)
{
    // The bound is uncomp_size, so the block must already hold its uncompressed data. On failure
    // idx stays where it was.
    if (b->idx < 0 || b->uncomp_size - b->idx < 4)
        return -1;
    const unsigned char* p = b->data + b->idx;
    *v = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    b->idx += 4;
    return 4;
}

int int32_put_block(cram_block* b, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    unsigned char p[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                          (unsigned char)(u >> 24)};
    return cram_block_append(b, p, 4) < 0 ? -1 : 4;
}

// ---- blocks ----------------------------------------------------------------

cram_block* cram_new_block(int content_type, int content_id)
{
    // The remaining fields take their defaults: method RAW, no buffer and zero sizes. The caller
    // owns the block and releases it with cram_free_block.
    cram_block* b = new (std::nothrow) cram_block;
    if (!b)
        return nullptr;
    b->content_type = content_type;
    b->content_id = content_id;
    return b;
}

void cram_free_block(cram_block* b)
{
    if (!b)
        return;
    // The buffer comes from malloc or realloc and the block itself from new, so each needs its own
    // kind of release.
    std::free(b->data);
    delete b;
}

int cram_block_grow(cram_block* b, size_t n)
{
    size_t need = b->byte + n;
    if (need < b->alloc)
        return 0;
    // uncomp_size is an int: no block grows past what it can count.
    if (need > static_cast<size_t>(INT32_MAX))
        return -1;
    // Capacity goes to the first power of two that holds need, and a first buffer gets at least
    // 128 KiB, which keeps repeated small appends cheap. With 131000 bytes used, 100 more need
    // 131100 and the buffer becomes 262144.
    size_t a = b->data ? 1 : 131072;
    while (a < need)
        a <<= 1;
    void* p = std::realloc(b->data, a);
    // A failed realloc leaves the old buffer valid, so the block keeps its data and can still be
    // freed normally.
    if (!p)
        return -1;
    b->data = static_cast<unsigned char*>(p);
    b->alloc = a;
    return 0;
}

void cram_block_fit(cram_block* b)
{
    // The fill cursor is taken as the content's length, so this suits blocks built by appending. A
    // block from cram_read_block has byte 0 and would be cut down to one byte.
    if (!b || !b->data || b->alloc <= b->byte)
        return;
    // At least one byte is requested because realloc to size zero may free the buffer. If
    // shrinking fails, the larger buffer simply stays.
    if (void* p = std::realloc(b->data, b->byte ? b->byte : 1)) {
        b->data = static_cast<unsigned char*>(p);
        b->alloc = b->byte ? b->byte : 1;
    }
}

int cram_block_append(cram_block* b, const void* data, size_t n)
{
    if (cram_block_grow(b, n) < 0)
        return -1;
    if (n)
        std::memcpy(b->data + b->byte, data, n);
    b->byte += n;
    // comp_size is not touched here. A block that stays RAW needs it set equal to uncomp_size
    // before its CRC is computed and it is written, as cram_write_block refuses a mismatch.
    b->uncomp_size = static_cast<int>(b->byte);
    return 0;
}

namespace {

// The block header as written: method, content type and three ITF8 numbers.
int block_header(const cram_block* b, unsigned char* out)
{
    char* cp = reinterpret_cast<char*>(out);
    // RANS1 and GZIP_RLE exist only in memory to tell compression variants apart, so the file gets
    // the method that decodes them.
    cp[0] = static_cast<char>(b->method == RANS1 ? RANS0 : b->method == GZIP_RLE ? GZIP : b->method);
    cp[1] = static_cast<char>(b->content_type);
    int n = 2;
    n += itf8_put(cp + n, b->content_id);
    n += itf8_put(cp + n, b->comp_size);
    n += itf8_put(cp + n, b->uncomp_size);
    return n;
}

size_t block_stored_bytes(const cram_block* b)
{
    return static_cast<size_t>(b->method == RAW ? b->uncomp_size : b->comp_size);
}

// Adds the bit to those already set, so earlier causes survive, and returns -1 so that callers can
// fail in one statement.
int io_fail(cram_file* fd, int bit)
{
    fd->err |= bit;
    return -1;
}

}  // namespace

cram_block* cram_read_block(cram_file* fd)
{
    Crc32Context crc;
    crc32_ctx_init(&crc);
    unsigned char mc[2];
    int32_t id, csize, usize;
    if (!read_exact(fd, mc, 2, &crc) || itf8_read_crc(fd, &id, &crc) < 0 ||
        itf8_read_crc(fd, &csize, &crc) < 0 || itf8_read_crc(fd, &usize, &crc) < 0) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    // RAW data is stored at its uncompressed size, so csize does not decide how much is read for
    // such a block. The value is used only after the range check below.
    int32_t stored = mc[0] == RAW ? usize : csize;
    // Damaged sizes fail here; the rest are bounded by what the stream holds,
    // since the buffer only grows as bytes arrive.
    if (csize < 0 || usize < 0 || csize > CRAM_MAX_BLOCK_SIZE || usize > CRAM_MAX_BLOCK_SIZE) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_block* b = cram_new_block(mc[1], id);
    if (!b) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    b->method = b->orig_method = mc[0];
    b->comp_size = csize;
    b->uncomp_size = usize;
    size_t got = 0;
    while (got < static_cast<size_t>(stored)) {
        // Pieces start at 1 MiB and then match what has already arrived, so the buffer at most
        // doubles per step. A 5 MiB block is read as 1, 1, 2 and 1 MiB. An empty block skips the
        // loop and keeps a null buffer.
        size_t piece = std::min<size_t>(stored - got, std::max<size_t>(got, 1 << 20));
        void* p = std::realloc(b->data, got + piece);
        if (!p) {
            fd->err |= CRAM_ERR_MEMORY;
            cram_free_block(b);
            return nullptr;
        }
        b->data = static_cast<unsigned char*>(p);
        if (ioh_read(b->data + got, 1, piece, fd->fp) != static_cast<int64_t>(piece)) {
            fd->err |= CRAM_ERR_IO;
            cram_free_block(b);
            return nullptr;
        }
        got += piece;
    }
    b->alloc = got;
    if ((fd->version >> 8) >= 3) {
        int32_t stored_crc;
        // The checksum is read without feeding crc, since it covers only the header and data. It
        // is read even when ignore_crc32 is set, as the stream must end up at the next block.
        if (int32_read(fd, &stored_crc) < 0) {
            fd->err |= CRAM_ERR_IO;
            cram_free_block(b);
            return nullptr;
        }
        b->crc32 = static_cast<uint32_t>(stored_crc);
        if (!fd->ignore_crc32) {
            crc32_ctx_update(&crc, b->data, got);
            if (crc32_ctx_final(&crc) != b->crc32) {
                std::fprintf(stderr, "Block CRC32 failure\n");
                fd->err |= CRAM_ERR_IO;
                cram_free_block(b);
                return nullptr;
            }
        }
    }
    b->idx = 0;
    // From here byte serves as a decoding position, not a fill cursor, so appending to a block
    // just read would overwrite its start.
    b->byte = 0;
    b->bit = 7;
    return b;
}

int cram_write_block(cram_file* fd, cram_block* b)
{
    if (b->method == RAW && b->comp_size != b->uncomp_size)
        return io_fail(fd, CRAM_ERR_USAGE);
    unsigned char head[17];
    int n = block_header(b, head);
    size_t data = block_stored_bytes(b);
    if (ioh_write(head, 1, n, fd->fp) != n ||
        (data && ioh_write(b->data, 1, data, fd->fp) != static_cast<int64_t>(data))) {
        // errno is saved at once, before another library call can replace it. Part of the block
        // may already be on the stream by then.
        fd->err_errno = errno;
        return io_fail(fd, CRAM_ERR_IO);
    }
    if ((fd->version >> 8) >= 3) {
        unsigned char c[4] = {(unsigned char)b->crc32, (unsigned char)(b->crc32 >> 8),
                              (unsigned char)(b->crc32 >> 16), (unsigned char)(b->crc32 >> 24)};
        if (ioh_write(c, 1, 4, fd->fp) != 4) {
            fd->err_errno = errno;
            return io_fail(fd, CRAM_ERR_IO);
        }
    }
    return 0;
}

int cram_block_size(const cram_file* fd, const cram_block* b)
{
    // Must agree with what cram_write_block emits. In a 3.x file a RAW block with content id 0 and
    // 300 bytes takes 2 + 1 + 2 + 2 + 300 + 4 = 311 bytes.
    return 2 + itf8_size(b->content_id) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size) +
           static_cast<int>(block_stored_bytes(b)) + ((fd->version >> 8) >= 3 ? 4 : 0);
}

// Call this last: the checksum covers method, type, id, both sizes and the stored data, so
// changing one of them afterwards makes it stale.
void cram_block_set_crc(cram_block* b)
{
    unsigned char head[17];
    int n = block_header(b, head);
    uint32_t c = crc32_update(0, head, n);
    if (b->data)
        c = crc32_update(c, b->data, block_stored_bytes(b));
    b->crc32 = c;
}

// ---- containers, slices, trial records -------------------------------------

cram_block_metrics* cram_new_metrics() { return new (std::nothrow) cram_block_metrics; }

cram_container* cram_new_container(int nrec, int nslice)
{
    // The division keeps nrec * nslice within an int, and testing nslice first avoids dividing by
    // zero.
    if (nrec < 0 || nslice < 0 || (nslice && nrec > INT32_MAX / nslice))
        return nullptr;
    cram_container* c = new (std::nothrow) cram_container;
    if (!c)
        return nullptr;
    c->max_rec = nrec;
    c->max_slice = nslice;
    c->max_c_rec = nrec * nslice;
    // At least one entry is requested, so a null result always means out of memory. Once ok turns
    // false the later steps are skipped, and cram_free_container can clean up the partial
    // container because its untouched pointers are null.
    bool ok = (c->slices = static_cast<cram_slice**>(std::calloc(nslice ? nslice : 1, sizeof(cram_slice*))));
    for (int i = CRAM_STATS_FIRST; ok && i <= CRAM_STATS_LAST; ++i)
        ok = (c->stats[i] = cram_stats_create());
    for (int i = 0; ok && i < CRAM_NUM_METRICS; ++i)
        ok = (c->metrics[i] = cram_new_metrics());
    if (ok)
        ok = (c->tags_used = new (std::nothrow) std::set<int>);
    if (!ok) {
        cram_free_container(c);
        return nullptr;
    }
    return c;
}

void cram_free_container(cram_container* c)
{
    if (!c)
        return;
    std::free(c->landmark);
    cram_free_compression_header(c->comp_hdr);
    cram_free_block(c->comp_hdr_block);
    // With a slices array, slice is not freed separately, so it must point at one of the entries
    // or at nothing the container has to release. Without the array, slice itself is owned.
    // max_slice must match the array's real length, as it bounds this loop.
    if (c->slices) {
        for (int i = 0; i < c->max_slice; ++i)
            cram_free_slice(c->slices[i], false);
        std::free(c->slices);
    } else {
        cram_free_slice(c->slice, false);
    }
    for (cram_stats* s : c->stats)
        cram_stats_free(s);
    for (cram_block_metrics* m : c->metrics)
        delete m;
    delete c->tags_used;
    for (auto& b : c->buffers)
        std::free(b.second);
    delete c;
}

cram_slice* cram_new_slice(int content_type, int nrecs)
{
    if (nrecs < 0)
        return nullptr;
    cram_slice* s = new (std::nothrow) cram_slice;
    if (!s)
        return nullptr;
    bool ok = (s->hdr = new (std::nothrow) cram_slice_header);
    if (ok)
        s->hdr->content_type = content_type;
    // Only the six named work blocks are made; the other work entries stay null. Record, CIGAR and
    // feature arrays are not allocated here either, and nrecs is only remembered in max_rec.
    for (int k = 0; ok && k < NUM_WORK_BLKS; ++k)
        ok = (s->work[k] = cram_new_block(EXTERNAL, CRAM_SLICE_WORK_IDS[k]));
    if (!ok) {
        cram_free_slice(s, false);
        return nullptr;
    }
    s->max_rec = nrecs;
    return s;
}

void cram_free_slice(cram_slice* s, bool keep)
{
    if (!s)
        return;
    if (s->block) {
        // The header holds the number of blocks, so they must be freed before the header is. A
        // block must not be listed in both block and work, or it would be freed twice.
        int n = s->hdr ? s->hdr->num_blocks : 0;
        for (int i = 0; i < n; ++i)
            cram_free_block(s->block[i]);
        std::free(s->block);
        s->block = nullptr;
    }
    std::free(s->block_by_id);
    s->block_by_id = nullptr;
    std::free(s->cigar);
    s->cigar = nullptr;
    s->ncigar = s->cigar_alloc = 0;
    std::free(s->crecs);
    s->crecs = nullptr;
    std::free(s->features);
    s->features = nullptr;
    s->nfeatures = s->afeatures = 0;
    for (cram_block*& w : s->work) {
        cram_free_block(w);
        w = nullptr;
    }
    // The pointers above were cleared so that a slice released with keep can be passed here again
    // later for its final release.
    if (keep)
        return;
    cram_free_block(s->hdr_block);
    if (s->hdr)
        std::free(s->hdr->block_content_ids);
    delete s->hdr;
    delete s;
}

// ---- fixed-size object pool --------------------------------------------------

struct cram_pool {
    size_t dsize;
    size_t used = 0;  // bytes of the last chunk handed out
    std::vector<char*> chunks;
};

namespace {
constexpr size_t kPoolChunk = 1048576;
}

cram_pool* cram_pool_create(size_t dsize)
{
    cram_pool* p = new (std::nothrow) cram_pool;
    if (!p)
        return nullptr;
    // Rounds up to a multiple of 8 so that consecutive objects stay 8-byte aligned: 13 becomes 16,
    // and 0 becomes 8 on the next line.
    dsize = (dsize + 7) & ~size_t{7};
    p->dsize = dsize ? dsize : 8;
    return p;
}

// Returns raw memory: nothing is zeroed or constructed. Objects cannot be given back one by one;
// they live until cram_pool_destroy.
void* cram_pool_alloc(cram_pool* p)
{
    // Objects are cut from the last chunk only. For 24-byte objects a chunk holds 43690, and the
    // next request opens a new one. An object larger than the chunk size gets a chunk of its own.
    if (p->chunks.empty() || p->used + p->dsize >= kPoolChunk) {
        size_t n = std::max<size_t>(kPoolChunk / p->dsize, 1);
        char* c = static_cast<char*>(std::malloc(n * p->dsize));
        if (!c)
            return nullptr;
        // Growing the vector can throw, but callers expect null on failure, so the exception stops
        // here and the chunk not yet recorded is freed. used is reset only after the chunk is in
        // the list, which leaves the pool unchanged on failure.
        try {
            p->chunks.push_back(c);
        } catch (const std::bad_alloc&) {
            std::free(c);
            return nullptr;
        }
        p->used = 0;
    }
    void* r = p->chunks.back() + p->used;
    p->used += p->dsize;
    return r;
}

void cram_pool_destroy(cram_pool* p)
{
    if (!p)
        return;
    // Frees the memory of all objects at once without running destructors, so anything they own
    // must be released beforehand.
    for (char* c : p->chunks)
        std::free(c);
    delete p;
}
