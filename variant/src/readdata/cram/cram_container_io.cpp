// Containers, slices, the file definition and the SAM header container on a
// CRAM stream.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "readdata/IOHandle.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/sam_header.h"

namespace {

// The end-of-file container of the CRAM format, 3.x and 2.1 forms.
constexpr unsigned char kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                     0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05,
                                     0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00,
                                     0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
// This form is 8 bytes shorter than the 3.x one, as version 2 has no CRC fields.
constexpr unsigned char kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                     0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                     0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// The end-of-file container's reference start: "EOF" in ASCII.
constexpr int kEofStart = 4542278;

// Adds bits to the error state without clearing earlier ones, and returns -1 so that callers can
// fail in a single return statement.
int fail(cram_file* fd, int bits)
{
    fd->err |= bits;
    return -1;
}

// errno is saved first, before a later library call can overwrite it.
int write_fail(cram_file* fd)
{
    fd->err_errno = errno;
    return fail(fd, CRAM_ERR_IO);
}

// Reads and drops n bytes: false when the stream ends first.
bool skip_bytes(cram_file* fd, int64_t n)
{
    // The bytes are read rather than seeked over, so this also works on a stream that cannot seek.
    char buf[16384];
    while (n > 0) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
        if (ioh_read(buf, 1, piece, fd->fp) != static_cast<int64_t>(piece))
            return false;
        n -= static_cast<int64_t>(piece);
    }
    return true;
}

// Copies n bytes from src to the file's stream.
int copy_bytes(cram_file* fd, IOHandle* src, int64_t n)
{
    char buf[16384];
    while (n > 0) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
        // Unlike skip_bytes, a short read is accepted here: just the bytes received are written
        // and counted, and the loop asks for the rest. Failure means nothing more came before n
        // bytes were copied.
        int64_t got = ioh_read(buf, 1, piece, src);
        if (got <= 0)
            return fail(fd, CRAM_ERR_IO);
        if (ioh_write(buf, 1, static_cast<size_t>(got), fd->fp) != got)
            return write_fail(fd);
        n -= got;
    }
    return 0;
}

// Buffered write errors may surface only at the flush, so the writers below end with this call and
// return its result.
int flush_stream(cram_file* fd) { return ioh_flush(fd->fp) ? write_fail(fd) : 0; }

}  // namespace

// Returns static storage that callers must not free. version holds the major number in the high
// byte and the minor in the low one, so 0x300 and above get the 3.x form.
const unsigned char* cram_eof_container(int version, int* size)
{
    bool v3 = (version >> 8) >= 3;
    *size = v3 ? static_cast<int>(sizeof kEof3) : static_cast<int>(sizeof kEof2);
    return v3 ? kEof3 : kEof2;
}

// ---- file definition -----------------------------------------------------------------

cram_file_def* cram_read_file_def(cram_file* fd)
{
    cram_file_def* def = new (std::nothrow) cram_file_def;
    if (!def) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    // The structure is filled straight from the stream, so its memory layout has to match the
    // file's bytes exactly.
    if (ioh_read(def, 1, sizeof *def, fd->fp) != static_cast<int64_t>(sizeof *def)) {
        delete def;
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    if (std::memcmp(def->magic, "CRAM", 4) != 0) {
        delete def;
        fd->err |= CRAM_ERR_HEADER;
        return nullptr;
    }
    // Any other version's containers or codecs would be misread as damage.
    const int v = def->major_version << 8 | def->minor_version;
    // Major and minor are packed as in fd->version, so 2.1 is 0x201. A 3.1 file gives 0x301 and is
    // refused, although its major version is known.
    if (v != 0x100 && v != 0x200 && v != 0x201 && v != 0x300) {
        std::fprintf(stderr, "%s is CRAM version %d.%d, which is not supported: CRAM 1.0, 2.0, 2.1 and 3.0 are read\n",
                     fd->path.c_str(), def->major_version, def->minor_version);
        // The message above still reads def, so it is deleted only now.
        delete def;
        fd->err |= CRAM_ERR_HEADER;
        errno = ENOTSUP;
        return nullptr;
    }
    // The definition's size is the first part of this offset; cram_read_SAM_hdr adds the header's
    // size to it.
    fd->first_container += sizeof *def;
    fd->last_slice = 0;
    return def;
}

// ---- container headers ---------------------------------------------------------------

cram_container* cram_read_container(cram_file* fd)
{
    // Reads one container header and leaves the stream at the container's first block. Null means
    // either the end of the stream, shown by fd->eof, or damage, shown by fd->err; both are reset
    // on entry, so the caller must look at them before the next call.
    const int64_t pos = ioh_tell(fd->fp);
    fd->err = 0;
    fd->eof = 0;
    const int major = fd->version >> 8;
    Crc32Context crc;
    crc32_ctx_init(&crc);

    // The length: nothing left means the end of the stream; part of it is damage.
    int32_t length = 0;
    int64_t used = 0;
    unsigned char first[4];
    // Version 1 stores the length as a variable-size ITF8, whose first byte tells how many follow.
    // Later versions use four fixed bytes.
    const int64_t want = major == 1 ? 1 : 4;
    const int64_t got = ioh_read(first, 1, static_cast<size_t>(want), fd->fp);
    // eof becomes 1 when the end is legitimate, which from 2.1 on means that the previous
    // container was the end-of-file marker. It becomes 2 when the stream stops without that
    // marker, as a truncated file does.
    if (got <= 0) {
        // Files before 2.1 have no end-of-file container.
        fd->eof = fd->version <= 0x200 || fd->empty_container ? 1 : 2;
        return nullptr;
    }
    if (got < want) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    if (major == 1) {
        // Put the byte back by reading the rest of the ITF8 after it.
        int n = first[0] < 0x80 ? 1 : first[0] < 0xC0 ? 2 : first[0] < 0xE0 ? 3 : first[0] < 0xF0 ? 4 : 5;
        char buf[5];
        buf[0] = static_cast<char>(first[0]);
        if (n > 1 && ioh_read(buf + 1, 1, n - 1, fd->fp) != n - 1) {
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
        // The length bytes were read outside the helpers below, so they are added to the checksum
        // by hand.
        crc32_ctx_update(&crc, buf, n);
        itf8_get(buf, buf + n, &length);
        used = n;
    } else {
        crc32_ctx_update(&crc, first, 4);
        // Lowest byte first. The top byte is cast to unsigned before the shift, and a length that
        // turns out negative is refused further down.
        length = static_cast<int32_t>(first[0] | first[1] << 8 | first[2] << 16 |
                                      static_cast<uint32_t>(first[3]) << 24);
        used = 4;
    }

    cram_container* c = new (std::nothrow) cram_container;
    if (!c) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    c->file_offset = pos;
    c->length = length;
    // Each field read through this helper feeds the checksum and adds its encoded size to used,
    // which becomes the header's size.
    auto next = [&](int32_t* v) {
        int n = itf8_read_crc(fd, v, &crc);
        used += n > 0 ? n : 0;
        return n > 0;
    };
    auto next64 = [&](int64_t* v) {
        int n = ltf8_read_crc(fd, v, &crc);
        used += n > 0 ? n : 0;
        return n > 0;
    };
    // The && chain fixes the reading order and stops at the first failure, so no later field is
    // read from the wrong place.
    bool ok = length >= 0 && next(&c->ref_seq_id) && next(&c->ref_seq_start) &&
              next(&c->ref_seq_span) && next(&c->num_records) && c->num_records >= 0;
    // The record counter is absent in version 1, an ITF8 in version 2 and a 64-bit LTF8 from
    // version 3 on.
    if (ok && major == 2) {
        int32_t rc = 0;
        ok = next(&rc);
        c->record_counter = rc;
    } else if (ok && major >= 3) {
        ok = next64(&c->record_counter);
    }
    if (ok && major >= 2)
        ok = next64(&c->num_bases);
    int32_t nland = 0;
    ok = ok && next(&c->num_blocks) && c->num_blocks >= 0 && next(&nland) && nland >= 0;
    // Landmarks arrive one by one: a damaged count runs out of bytes, not memory.
    std::vector<int> landmarks;
    for (int32_t i = 0; ok && i < nland; ++i) {
        int32_t v;
        ok = next(&v);
        if (ok) {
            try {
                landmarks.push_back(v);
            } catch (const std::bad_alloc&) {
                fd->err_errno = ENOMEM;
                fd->err |= CRAM_ERR_MEMORY;
                ok = false;
            }
        }
    }
    if (ok && nland) {
        c->landmark = static_cast<int*>(std::malloc(nland * sizeof(int)));
        if (!c->landmark) {
            fd->err_errno = ENOMEM;
            fd->err |= CRAM_ERR_MEMORY;
            ok = false;
        } else {
            std::memcpy(c->landmark, landmarks.data(), nland * sizeof(int));
        }
    }
    // Also clears the count on failure, so that it never claims landmarks that were not stored.
    c->num_landmarks = ok ? nland : 0;
    if (ok && major >= 3) {
        int32_t stored;
        // The stored checksum is read without going through crc, as it covers the bytes before it
        // and not itself.
        ok = int32_read(fd, &stored) == 4;
        used += 4;
        c->crc32 = static_cast<uint32_t>(stored);
        if (ok && !fd->ignore_crc32 && crc32_ctx_final(&crc) != c->crc32) {
            std::fprintf(stderr, "Container header CRC32 failure\n");
            ok = false;
        }
    }
    // The failures after the allocation meet here, so the partly filled container is released in
    // one place.
    if (!ok) {
        fd->err |= CRAM_ERR_IO;
        cram_free_container(c);
        return nullptr;
    }
    // The distance to the next container must be a count the summaries hold.
    if (c->length > INT32_MAX - used) {
        // This guarantees that header size plus body length fits an int32: with a 20-byte header
        // the longest accepted body is INT32_MAX - 20.
        fd->err |= CRAM_ERR_IO;
        cram_free_container(c);
        return nullptr;
    }
    // offset is the header's size, so the body starts at file_offset + offset and the next
    // container at file_offset + offset + length.
    c->offset = used;
    c->curr_slice = 0;
    c->max_slice = c->num_landmarks;
    c->max_rec = c->curr_rec = c->slice_rec = 0;
    // A reference id of -2 marks a container whose records lie on several references. The
    // file-wide flag is only ever set here, not cleared.
    if (c->ref_seq_id == -2) {
        c->multi_seq = 1;
        fd->multi_ref_per_slice = 1;
    }
    // Kept for the next call, which uses it to tell a proper end of file from a truncated one. The
    // three tests together keep an ordinary container of unmapped reads from being taken for the
    // marker.
    fd->empty_container =
        c->ref_seq_id == -1 && c->num_records == 0 && c->ref_seq_start == kEofStart;
    ++fd->stat_containers;
    return c;
}

// Writes the header from c's fields as they stand, so length, block count and landmarks must be
// final before the call.
int cram_write_container_header(cram_file* fd, cram_container* c)
{
    const int major = fd->version >> 8;
    // Every field at its widest, the landmarks and the CRC.
    std::vector<char> buf(56 + 5 * static_cast<size_t>(std::max(c->num_landmarks, 0)));
    // The 56 is version 3's worst case: 4 for the length, 15 for the reference fields, 5 for the
    // record count, 9 each for counter and bases, 5 each for the block and landmark counts, and 4
    // for the CRC. Each landmark adds up to 5. A new field has to raise this number, as the writes
    // below are not bounds-checked.
    char* cp = buf.data();
    if (major == 1) {
        cp += itf8_put(cp, c->length);
    } else {
        uint32_t u = static_cast<uint32_t>(c->length);
        for (int k = 0; k < 4; ++k)
            *cp++ = static_cast<char>(u >> (8 * k));
    }
    // A container with several references states -2 with start and span 0, which
    // cram_read_container turns back into multi_seq.
    if (c->multi_seq) {
        cp += itf8_put(cp, -2);
        cp += itf8_put(cp, 0);
        cp += itf8_put(cp, 0);
    } else {
        cp += itf8_put(cp, c->ref_seq_id);
        cp += itf8_put(cp, c->ref_seq_start);
        cp += itf8_put(cp, c->ref_seq_span);
    }
    cp += itf8_put(cp, c->num_records);
    if (major == 2)
        cp += itf8_put(cp, static_cast<int32_t>(c->record_counter));
    else if (major >= 3)
        cp += ltf8_put(cp, c->record_counter);
    if (major >= 2)
        cp += ltf8_put(cp, c->num_bases);
    cp += itf8_put(cp, c->num_blocks);
    cp += itf8_put(cp, c->num_landmarks);
    for (int i = 0; i < c->num_landmarks; ++i)
        cp += itf8_put(cp, c->landmark[i]);
    if (major >= 3) {
        // The checksum covers what has been written to buf so far, so nothing may be added between
        // the landmarks and this point.
        c->crc32 = crc32_update(0, buf.data(), cp - buf.data());
        for (int k = 0; k < 4; ++k)
            *cp++ = static_cast<char>(c->crc32 >> (8 * k));
    }
    const int64_t n = cp - buf.data();
    if (ioh_write(buf.data(), 1, static_cast<size_t>(n), fd->fp) != n)
        return write_fail(fd);
    return 0;
}

// ---- whole containers ----------------------------------------------------------------

int cram_write_container(cram_file* fd, cram_container* c)
{
    // The order of the writes is the file's layout: container header, compression header, then
    // each slice's header block followed by its data blocks.
    if (cram_write_container_header(fd, c) < 0)
        return -1;
    if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) < 0)
        return -1;
    for (int i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        if (cram_write_block(fd, s->hdr_block) < 0)
            return -1;
        for (int j = 0; j < s->hdr->num_blocks; ++j)
            if (cram_write_block(fd, s->block[j]) < 0)
                return -1;
    }
    return flush_stream(fd);
}

// First half of a two-step write. It writes the compression header and the slices' data blocks
// without the container or slice headers, notes their sizes and frees what it can.
// cram_write_container_copy later puts the headers and these bytes together.
int cram_write_container_body(cram_file* fd, cram_container* c)
{
    if (c->comp_hdr_block) {
        if (cram_write_block(fd, c->comp_hdr_block) < 0)
            return -1;
        // The size is needed after the block is gone, since cram_write_container_copy uses it to
        // know how many bytes to copy.
        c->comp_hdr_size = cram_block_size(fd, c->comp_hdr_block);
        cram_free_block(c->comp_hdr_block);
        c->comp_hdr_block = nullptr;
    }
    for (int i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        int size = 0;
        for (int j = 0; j < s->hdr->num_blocks; ++j) {
            if (cram_write_block(fd, s->block[j]) < 0)
                return -1;
            size += cram_block_size(fd, s->block[j]);
        }
        // Counts the data blocks alone. The slice's header block is not in this stream, so
        // including it would shift each later copy.
        s->data_size = size;
        cram_free_slice(s, true);
        // The header stays until the merge: its block keeps only its bytes.
        cram_block_fit(s->hdr_block);
    }
    cram_free_compression_header(c->comp_hdr);
    // The pointers freed in this part are set to null because the container lives on until the
    // merge and must not have them freed twice.
    c->comp_hdr = nullptr;
    for (cram_stats*& st : c->stats) {
        cram_stats_free(st);
        st = nullptr;
    }
    for (cram_block_metrics*& m : c->metrics) {
        delete m;
        m = nullptr;
    }
    delete c->tags_used;
    c->tags_used = nullptr;
    return flush_stream(fd);
}

// Second half of the two-step write. src must stand at the first byte cram_write_container_body
// wrote for c, because the parts are taken in sequence by size, without seeking.
int cram_write_container_copy(cram_file* fd, cram_container* c, IOHandle* src)
{
    if (cram_write_container_header(fd, c) < 0)
        return -1;
    // cram_write_container_body clears comp_hdr_block after writing it, so a null pointer means
    // that the bytes are in src. A block still in memory is written directly and takes nothing
    // from src.
    if (c->comp_hdr_block ? cram_write_block(fd, c->comp_hdr_block) < 0
                          : copy_bytes(fd, src, c->comp_hdr_size) < 0)
        return -1;
    for (int i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        // The header block comes from memory and the data that belongs to it from src, which
        // restores the order cram_write_container produces.
        if (cram_write_block(fd, s->hdr_block) < 0 || copy_bytes(fd, src, s->data_size) < 0)
            return -1;
    }
    return flush_stream(fd);
}

int cram_flush_container(cram_file* fd, cram_container* c)
{
    // The reference is loaded before encoding, and a failure of either step ends the call before
    // anything is written.
    if (cram_load_slice_ref(fd, c, 0, 1) < 0 || cram_encode_container(fd, c) < 0)
        return -1;
    return cram_write_container(fd, c);
}

// ---- slices ----------------------------------------------------------------------------

cram_slice* cram_read_slice(cram_file* fd)
{
    // Reads a slice's header block and then as many blocks as that header states. The caller gets
    // a complete slice or null with an error bit set in fd.
    cram_block* b = cram_read_block(fd);
    if (!b) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        std::fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        cram_free_block(b);
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_slice* s = new (std::nothrow) cram_slice;
    if (!s) {
        cram_free_block(b);
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    // From here on b belongs to the slice, so the error paths below release s and not b.
    s->hdr_block = b;
    s->hdr = cram_decode_slice_header(fd, b);
    bool ok = s->hdr != nullptr;
    // Blocks arrive one by one: a damaged count runs out of bytes, not memory.
    std::vector<cram_block*> blocks;
    // Start values for a minimum and a maximum. They also pass the range test below when the slice
    // has no external block, which then just gets an empty table.
    int lo = INT_MAX, hi = INT_MIN;
    for (int i = 0; ok && i < s->hdr->num_blocks; ++i) {
        cram_block* d = cram_read_block(fd);
        ok = d != nullptr;
        if (!ok)
            break;
        try {
            blocks.push_back(d);
        } catch (const std::bad_alloc&) {
            cram_free_block(d);
            ok = false;
            break;
        }
        if (d->content_type == EXTERNAL) {
            lo = std::min(lo, d->content_id);
            hi = std::max(hi, d->content_id);
        }
    }
    if (ok) {
        // At least one element is requested, as calloc may return null for a size of 0 and that
        // would look like a failure.
        s->block = static_cast<cram_block**>(std::calloc(blocks.empty() ? 1 : blocks.size(), sizeof(cram_block*)));
        ok = s->block != nullptr;
    }
    if (!ok) {
        // The blocks are still held by the vector and not by s->block, so they are freed one by
        // one. Setting the count to 0 keeps the slice from claiming blocks it never received.
        for (cram_block* d : blocks)
            cram_free_block(d);
        if (s->hdr)
            s->hdr->num_blocks = 0;
        cram_free_slice(s, false);
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    std::copy(blocks.begin(), blocks.end(), s->block);
    // The table gives direct access by content id, but only when every external id is within 0 to
    // 1023; a single id outside leaves the slice without it. If an id occurs twice, the later
    // block wins. A failed allocation is not an error here, and block_by_id is simply left unset.
    if (lo >= 0 && hi < 1024) {
        s->block_by_id = static_cast<cram_block**>(std::calloc(1024, sizeof(cram_block*)));
        if (s->block_by_id)
            for (cram_block* d : blocks)
                if (d->content_type == EXTERNAL)
                    s->block_by_id[d->content_id] = d;
    }
    for (int k = 0; ok && k < NUM_WORK_BLKS; ++k)
        ok = (s->work[k] = cram_new_block(EXTERNAL, CRAM_SLICE_WORK_IDS[k])) != nullptr;
    // By now s->block holds the blocks, so freeing the slice is enough, unlike in the failure
    // branch above.
    if (!ok) {
        cram_free_slice(s, false);
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    s->last_apos = s->hdr->ref_seq_start;
    return s;
}

// ---- the SAM header ------------------------------------------------------------------

sam_hdr* cram_read_SAM_hdr(cram_file* fd)
{
    // Version 1 stores the header as a bare length and text. Later versions wrap it in a
    // container, whose first block holds the same length and text and may be followed by padding.
    const int major = fd->version >> 8;
    std::string text;
    if (major == 1) {
        int32_t len;
        if (int32_read(fd, &len) < 0 || len < 0) {
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
        // Grows as bytes arrive: a damaged length runs out of bytes, not memory.
        char buf[16384];
        for (int32_t left = len; left > 0;) {
            size_t piece = std::min<size_t>(left, sizeof buf);
            if (ioh_read(buf, 1, piece, fd->fp) != static_cast<int64_t>(piece)) {
                fd->err |= CRAM_ERR_IO;
                return nullptr;
            }
            text.append(buf, piece);
            left -= static_cast<int32_t>(piece);
        }
        // The 4 is the length field itself: a 1000-byte text moves the first container by 1004
        // bytes.
        fd->first_container += static_cast<int64_t>(len) + 4;
    } else {
        cram_container* c = cram_read_container(fd);
        if (!c)
            return nullptr;
        bool ok = c->num_blocks >= 1;
        cram_block* b = ok ? cram_read_block(fd) : nullptr;
        ok = b && cram_uncompress_block(b) == 0;
        int32_t len = 0;
        int64_t used = 0;
        if (ok) {
            // Bytes the block took in the stream: data, one byte each for method and content type,
            // the CRC from version 3 on, and three ITF8 fields. A version 3 block with id 0,
            // stored as 400 bytes and expanding to 1000, gives 400 + 2 + 4 + 1 + 2 + 2 = 411.
            used = b->comp_size + 2 + (major >= 3 ? 4 : 0) + itf8_size(b->content_id) +
                   itf8_size(b->uncomp_size) + itf8_size(b->comp_size);
            // The 4-byte length prefix is part of the block, hence the - 4. len may be smaller
            // than the rest, as version 2 files written below pad the text with zeros in the same
            // block.
            ok = int32_get_block(b, &len) == 4 && len >= 0 && len <= b->uncomp_size - 4;
        }
        if (ok)
            text.assign(reinterpret_cast<const char*>(b->data) + b->idx, len);
        cram_free_block(b);
        // Further blocks are read just to be counted and passed over; their contents are not used.
        for (int i = 1; ok && i < c->num_blocks; ++i) {
            cram_block* extra = cram_read_block(fd);
            ok = extra != nullptr;
            if (ok)
                used += extra->comp_size + 2 + (major >= 3 ? 4 : 0) + itf8_size(extra->content_id) +
                        itf8_size(extra->uncomp_size) + itf8_size(extra->comp_size);
            cram_free_block(extra);
        }
        // Space after the last block still belongs to the container, so it is skipped to leave the
        // stream at the next container's header.
        if (ok && c->length > used)
            ok = skip_bytes(fd, c->length - used);
        // The data containers start after the header's.
        if (ok)
            fd->first_container += c->offset + c->length;
        // c's offset and length have been added to first_container by now, so it can go on success
        // and failure alike.
        cram_free_container(c);
        if (!ok) {
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
    }
    sam_hdr* hdr = sam_hdr_parse_text(text.c_str(), text.size());
    if (!hdr)
        fd->err |= CRAM_ERR_HEADER;
    return hdr;
}

int cram_write_SAM_hdr(cram_file* fd, sam_hdr* hdr)
{
    const int major = fd->version >> 8;
    // A major version of 0 means the definition has not been written yet. Filling it in here keeps
    // a second call from writing it again.
    if (fd->file_def->major_version == 0) {
        fd->file_def->major_version = static_cast<uint8_t>(major);
        fd->file_def->minor_version = static_cast<uint8_t>(fd->version & 0xFF);
        if (ioh_write(fd->file_def, 1, sizeof *fd->file_def, fd->fp) !=
            static_cast<int64_t>(sizeof *fd->file_def))
            return write_fail(fd);
    }
    if (major == 1 && !sam_hdr_read_group(hdr, "UNKNOWN") &&
        sam_hdr_add_line(hdr, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr) < 0)
        return fail(fd, CRAM_ERR_MEMORY);
    // References are matched to header lines by count, so the two lists must have the same size
    // before digests are added.
    if (!fd->no_ref) {
        if (!fd->refs || fd->refs->size() != hdr->ref.size())
            return fail(fd, CRAM_ERR_REFERENCE);
        if (cram_add_reference_digests(fd, hdr) < 0)
            return fail(fd, CRAM_ERR_REFERENCE);
    }
    // The read group and the digests change the header, so the text is rebuilt after them, and
    // length and pointer are fetched only then.
    if (sam_hdr_regenerate_text(hdr) < 0)
        return fail(fd, CRAM_ERR_MEMORY);
    const int32_t len = static_cast<int32_t>(sam_hdr_text_length(hdr));
    const char* text = sam_hdr_text(hdr);

    if (major == 1) {
        if (int32_write(fd, len) < 0 || ioh_write(text, 1, len, fd->fp) != len)
            return write_fail(fd);
        return flush_stream(fd);
    }

    cram_block* b = cram_new_block(FILE_HEADER, 0);
    cram_container* c = new (std::nothrow) cram_container;
    cram_block* pad = nullptr;
    int rc = -1;
    // Runs once. A break from any step leads to the shared cleanup below with rc still -1.
    do {
        // The length goes in ahead of the text, which is how cram_read_SAM_hdr tells the text from
        // padding.
        if (!b || !c || int32_put_block(b, len) < 0 || cram_block_append(b, text, len) < 0) {
            fd->err |= CRAM_ERR_MEMORY;
            break;
        }
        c->num_records = 0;
        c->ref_seq_id = c->ref_seq_start = c->ref_seq_span = 0;
        int padding;
        if (major >= 3) {
            int mask = 1 << GZIP | (fd->use_bzip2 ? 1 << BZIP2 : 0) | (fd->use_lzma ? 1 << LZMA : 0);
            // Without a metrics record cram_compress_block uses GZIP, and the mask matters just by
            // not being 0.
            if (cram_compress_block(fd, b, nullptr, mask, fd->level) < 0)
                break;
            int first = cram_block_size(fd, b);
            // Padding is half the first block's size, at most 10000 bytes: 3000 for a 6000-byte
            // block, 10000 for a 50000-byte one.
            padding = std::min(static_cast<int>(first * 0.5), 10000);
            c->num_blocks = 2;
            c->num_landmarks = 2;
            c->landmark = static_cast<int*>(std::malloc(2 * sizeof(int)));
            if (!c->landmark) {
                fd->err |= CRAM_ERR_MEMORY;
                break;
            }
            // Landmarks are offsets from the start of the container's body, so the padding block
            // begins where the first one ends.
            c->landmark[0] = 0;
            c->landmark[1] = first;
            // The padding block's size is worked out before it exists. With first at 6000 and
            // padding at 3000 the sum is 6000 + 3000 + 2 + 4 + 1 + 2 * 2 = 9011. It must agree
            // with what is written, or readers would look for the next container in the wrong
            // place.
            c->length = first + padding + 2 + 4 + itf8_size(0) + 2 * itf8_size(padding);
            pad = cram_new_block(FILE_HEADER, 0);
            std::vector<char> zeros(padding);
            if (!pad || cram_block_append(pad, zeros.data(), zeros.size()) < 0) {
                fd->err |= CRAM_ERR_MEMORY;
                break;
            }
            // The zeros are stored as they are and do not pass through cram_compress_block, so the
            // stored size and the checksum are set by hand.
            pad->comp_size = pad->uncomp_size;
            cram_block_set_crc(pad);
        } else {
            // Version 2 pads inside the text's own block, which stays uncompressed. len was stored
            // before the zeros were added, so they are not taken for header text.
            padding = 10000;
            std::vector<char> zeros(padding);
            if (cram_block_append(b, zeros.data(), zeros.size()) < 0) {
                fd->err |= CRAM_ERR_MEMORY;
                break;
            }
            b->comp_size = b->uncomp_size;
            c->num_blocks = 1;
            c->num_landmarks = 1;
            c->landmark = static_cast<int*>(std::calloc(1, sizeof(int)));
            if (!c->landmark) {
                fd->err |= CRAM_ERR_MEMORY;
                break;
            }
            c->length = cram_block_size(fd, b);
        }
        // The container header goes first, since it states the length and landmarks of the blocks
        // after it. pad is null below version 3.
        if (cram_write_container_header(fd, c) < 0 || cram_write_block(fd, b) < 0 ||
            (pad && cram_write_block(fd, pad) < 0) || flush_stream(fd) < 0)
            break;
        rc = 0;
    } while (false);
    // Reached on success and on failure. Any of the three may be null here, for example pad in a
    // version 2 file.
    cram_free_block(b);
    cram_free_block(pad);
    cram_free_container(c);
    return rc;
}

cram_compression_header* cram_new_compression_header()
{
    cram_compression_header* h = new (std::nothrow) cram_compression_header;
    if (!h)
        return nullptr;
    // The header and its tag dictionary block are created together or not at all, so a caller that
    // gets a header can use the dictionary without testing it.
    h->tag_dictionary = cram_new_block(CORE, 0);
    if (!h->tag_dictionary) {
        delete h;
        return nullptr;
    }
    return h;
}
