/*
 * A flat layer over the CRAM codec: many functions hand straight on to the reader, encoder, index
 * and header modules, while the others convert conventions on the way. Callers speak 0-based
 * half-open ranges and virtual offsets, which become 1-based inclusive ranges and pairs of
 * container offset and slice number. The same counters, curr_slice and curr_rec against max_rec,
 * tell where a reader stands and how far a writer has filled a container, so telling, seeking and
 * ending a slice must agree on them. A detached container belongs to the caller until it is freed.
 */
#include "readdata/cram/cram_api.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/IOHandle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"
#include "readdata/cram/sam_header.h"

// Answers 0 alike for a file that cannot be opened, one that is too short and one of another
// format, so a caller cannot tell these apart. A file holding just the four letters gives n = 4
// and answers 0.
int is_cram_file(const char* path)
{
    IOHandle* h = ioh_open(path, "r");
    if (!h)
        return 0;
    char head[26];
    int64_t n = ioh_read(head, 1, sizeof head, h);
    // Only peeked at: a short read already answers no.
    (void)ioh_close(h);
    return n == static_cast<int64_t>(sizeof head) && std::memcmp(head, "CRAM", 4) == 0;
}

void printCramOptionsHelp(int write)
{
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
                 write ? "write" : "read");
    if (write) {
        std::fprintf(stderr, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        std::fprintf(stderr, "  version:     2.1, 3.0 (default: 3.0)\n");
    } else {
        std::fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
    }
}

// ---- files, positions and errors ----------------------------------------------

cram_file* cram_api_open(const char* path, const char* mode) { return cram_open(path, mode); }

cram_file* cram_api_dopen(IOHandle* stream, const char* path, const char* mode)
{
    return cram_dopen(stream, path, mode);
}

cram_file* cram_api_clone(cram_file* fd, const char* path)
{
    // The clone needs a stream of its own because cram_dopen takes over the one it is given. After
    // a failed open the duplicate still belongs to this function, which closes it.
    IOHandle* dup = ioh_dup(fd->fp);
    if (!dup)
        return nullptr;
    cram_file* c = cram_dopen(dup, path, "r");
    if (!c) {
        (void)ioh_close(dup);  // the failed open is what the caller reports
        return nullptr;
    }
    // The pointer is shared, not the table copied, so the table must outlive both the source and
    // the clone.
    c->index = fd->index;
    c->index_sz = fd->index_sz;
    c->verbose = fd->verbose;
    c->decode_md = fd->decode_md;
    c->ignore_md5 = fd->ignore_md5;
    c->ignore_crc32 = fd->ignore_crc32;
    c->stat_parent = fd->stat_clones;
    return c;
}

int cram_api_close(cram_file* fd) { return cram_close_file(fd); }

int cram_api_flush(cram_file* fd) { return cram_flush_file(fd); }

int cram_api_error_flags(const cram_file* fd) { return fd->err; }

bool cram_api_reference_failed(const cram_file* fd) { return fd->err & CRAM_ERR_REFERENCE; }

// More than one error bit may be set; the tests run in a fixed order and the first match names the
// failure. An I/O error without a saved errno is reported as damaged data. With none of the tested
// bits set, the saved errno decides, then the file's mode.
const char* cram_api_strerror(const cram_file* fd)
{
    const int e = fd->err;
    if (e & CRAM_ERR_IO)
        return fd->err_errno ? std::strerror(fd->err_errno) : "corrupted or truncated file";
    if (e & CRAM_ERR_HEADER)
        return "corrupted or invalid header";
    if (e & CRAM_ERR_LIB)
        return "lib error";
    if (e & CRAM_ERR_MEMORY)
        return "out of memory";
    if (e & CRAM_ERR_USAGE)
        return "usage error";
    if (e & CRAM_ERR_REFERENCE)
        return "missing reference";
    if (e & CRAM_ERR_CRAM)
        return "cram error";
    if (e & CRAM_ERR_UNSORTED)
        return "not sorted by coordinate: a record lies before the one that ended its region";
    if (fd->err_errno)
        return std::strerror(fd->err_errno);
    return fd->mode == 'r' ? "cram read error" : "cram write error";
}

namespace {

struct OptionName {
    const char* name;
    int code;
};

// Maps the public option names to codes. A new option needs a row here besides its handling in
// cram_set_voption, or its name is answered with -1.
constexpr OptionName kOptions[] = {
    {"verbose", CRAM_OPT_VERBOSITY},
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"version", CRAM_OPT_VERSION},
    {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

}  // namespace

int cram_api_set_option(cram_file* fd, const char* name, ...)
{
    for (const OptionName& o : kOptions) {
        if (std::strcmp(o.name, name) != 0)
            continue;
        // The argument is passed on unread, so its type must be the one cram_set_voption takes for
        // this code; the compiler cannot check it. An unknown name never gets here and leaves the
        // argument untouched.
        va_list args;
        va_start(args, name);
        int r = cram_set_voption(fd, o.code, args);
        va_end(args);
        return r;
    }
    return -1;
}

int cram_api_set_range(cram_file* fd, int tid, int beg, int end)
{
    // In the file's own range -2 stands for no restriction, hence the change from -1. Moving from
    // 0-based half-open to 1-based inclusive changes the start alone: beg 99, end 200 becomes
    // 100..200.
    fd->range.refid = tid == -1 ? -2 : tid;
    fd->range.start = static_cast<int64_t>(beg) + 1;
    fd->range.end = end;
    return 0;
}

int64_t cram_api_tell(cram_file* fd) { return ioh_tell(fd->fp); }

int64_t cram_api_virtual_tell(cram_file* fd)
{
    // A writer, or a reader without a container, has no slice to name, so its plain offset is
    // shifted and the slice part stays 0.
    const cram_container* c = fd->ctr;
    if (fd->mode != 'r' || !c)
        return cram_api_tell(fd) << 16;
    // curr_slice counts the slices begun, so the one in memory has number curr_slice - 1. Once its
    // records are used up, the next record lies in the following slice. With file_offset 1000 and
    // curr_slice 2 the answer is 65536001 in mid-slice and 65536002 after the last record.
    int64_t slice = c->curr_slice > 0 ? c->curr_slice - 1 : 0;
    if (c->curr_rec >= c->max_rec)
        ++slice;
    return (c->file_offset << 16) + slice;
}

int cram_api_seek_voffset(cram_file* fd, int64_t voffset)
{
    // Offset 0 holds the file definition, never a container: it stands for
    // the first container (a .bai without mapped slices points there).
    const int64_t at = voffset >> 16 ? voffset >> 16 : fd->first_container;
    const int slice = static_cast<int>(voffset & 0xffff);
    // Past the last record of the slice in memory is where the reader
    // stands: reading on is the seek (a slice number one past the last
    // would otherwise be taken back to the last slice and read again).
    const cram_container* c = fd->ctr;
    // This is the position cram_api_virtual_tell gives for a used-up slice: with curr_slice 2 it
    // reports slice 2, which equals curr_slice here. Telling and seeking straight back therefore
    // costs nothing.
    if (c && c->slice && c->file_offset == at && c->curr_rec >= c->max_rec && slice == c->curr_slice)
        return 0;
    return cram_seek_to_slice(fd, at, slice, 0);
}

// ---- headers and reference ------------------------------------------------------

sam_hdr* cram_api_header(cram_file* fd) { return fd->header; }

sam_hdr* cram_api_read_header(cram_file* fd) { return cram_read_SAM_hdr(fd); }

int cram_api_write_header(cram_file* fd, sam_hdr* hdr) { return cram_write_SAM_hdr(fd, hdr); }

int cram_api_set_header(cram_file* fd, sam_hdr* hdr) { return cram_set_header(fd, hdr); }

bam_hdr_t* cram_api_header_to_bam(sam_hdr* hdr) { return cram_header_snapshot(hdr); }

sam_hdr* cram_api_header_from_bam(const bam_hdr_t* hdr)
{
    return sam_hdr_parse_text(hdr->text ? hdr->text : "", hdr->l_text);
}

void cram_api_free_header(sam_hdr* hdr) { sam_hdr_release(hdr); }

void cram_api_retain_header(sam_hdr* hdr) { sam_hdr_retain(hdr); }

void cram_api_set_ref_handle(cram_file* fd, CramRef* ref)
{
    // Without a reference table the handle is dropped silently, as the function returns nothing.
    if (fd->refs)
        fd->refs->provider = ref;
}

// ---- reading --------------------------------------------------------------------

int cram_api_get_record(cram_file* fd, bam1_t** b) { return cram_next_bam_record(fd, b); }

int cram_api_next_place(cram_file* fd, int* ref, int* start) { return cram_next_place(fd, ref, start); }

int cram_api_skip_to_unmapped(cram_file* fd)
{
    bam1_t* b = nullptr;
    int r = 0;
    bool unmapped = false;
    // Decodes and discards records, reusing one bam1_t, until one has a negative tid or the read
    // answers below zero.
    while ((r = cram_next_bam_record(fd, &b)) >= 0)
        if (b->core.tid < 0) {
            unmapped = true;
            break;
        }
    bam1_destroy(b);
    // A negative answer without error bits is the plain end of the data, which counts as success:
    // the next read then simply finds no record.
    if (!unmapped)
        return fd->err ? r : 0;
    // Delivered again by the next read.
    --fd->ctr->curr_rec;
    return 0;
}

// ---- index ------------------------------------------------------------------------

int cram_api_load_index(cram_index** table, int* size, const char* path)
{
    return cram_index_read(table, size, path);
}

void cram_api_free_index(cram_index* table, int size) { cram_index_free(table, size); }

cram_index* cram_api_index_query(cram_index* table, int size, int tid, int beg, cram_index* list)
{
    // The index query takes 1-based positions.
    return cram_index_query(table, size, tid, beg + 1, list);
}

void cram_api_set_index(cram_file* fd, cram_index* table, int size)
{
    fd->index = table;
    fd->index_sz = size;
}

// For a multi-reference slice the caller sets *cursor to 0 and calls again while the answer is 1.
// Records with references 0, 0, 1 give a first call that stops at cursor 2 and answers 1, then a
// second that ends at 3 and answers 0. Only slices already counted by cram_api_next_slice qualify,
// hence the test against curr_slice.
int cram_api_slice_index_entry(cram_file*, cram_container* c, int slice, int* refId, int* start,
                               int* span, int* sliceOffset, int* sliceSize, int* cursor)
{
    if (slice < 0 || slice >= c->curr_slice || !c->landmark || slice >= c->num_landmarks || !c->slices)
        return -1;
    *sliceOffset = c->landmark[slice];
    *sliceSize = slice + 1 < c->num_landmarks ? c->landmark[slice + 1] - c->landmark[slice]
                                              : c->length - c->landmark[slice];
    const cram_slice* s = c->slices[slice];
    if (!s || !s->hdr)
        return -1;
    // The slice header already covers a slice of one reference, so the cursor stays unused.
    // Negative ids take the path through the records below.
    if (s->hdr->ref_seq_id >= 0) {
        *refId = s->hdr->ref_seq_id;
        *start = s->hdr->ref_seq_start - 1;
        *span = s->hdr->ref_seq_span;
        return 0;
    }
    const int n = s->hdr->num_records;
    int k = *cursor;
    if (!s->crecs || k >= n)
        return -1;
    // The start comes from the run's first record, while the end is a maximum, since an earlier
    // record may reach past a later one. Both are 1-based and inclusive: 101..150 gives start 100
    // and span 50.
    const int id = s->crecs[k].ref_id;
    const int first = s->crecs[k].align_start;
    int last = s->crecs[k].align_end;
    for (++k; k < n && s->crecs[k].ref_id == id; ++k)
        last = std::max(last, s->crecs[k].align_end);
    *refId = id;
    *start = first - 1;
    *span = last - first + 1;
    *cursor = k;
    return k < n ? 1 : 0;
}

// ---- writing ----------------------------------------------------------------------

// Records in; the owner ends the current container (next_slice, then
// detach), encodes it on any thread and writes it whole, or blocks first
// and the copy into the final file later.

int cram_api_put_record(cram_file* fd, const bam1_t* b) { return cram_put_record(fd, b); }

cram_container* cram_api_current_container(cram_file* fd) { return fd->ctr; }

bool cram_api_container_full(cram_container* c) { return c->curr_c_rec == c->max_c_rec; }

int cram_api_slice_count(cram_container* c) { return c->curr_slice; }

int cram_api_next_slice(cram_file* fd, cram_container* c)
{
    // Counting the open slice is what makes it visible to cram_api_slice_index_entry. Clearing the
    // pointer keeps a second call from counting it twice.
    if (c->slice) {
        ++c->curr_slice;
        c->slice = nullptr;
    }
    return cram_load_slice_ref(fd, c, 0, 1);
}

// The file only forgets the container. The caller must have fetched the pointer with
// cram_api_current_container beforehand, and frees it with cram_api_free_container.
void cram_api_detach_container(cram_file* fd) { fd->ctr = nullptr; }

int cram_api_encode_container(cram_file* fd, cram_container* c) { return cram_encode_container(fd, c); }

namespace {

// Copies the compression trials of every content id both sides track.
void copy_metrics(cram_block_metrics* const* to, const cram_block_metrics* const* from)
{
    // Copies contents, not pointers, so both sides keep metrics of their own. Nothing here locks,
    // so loads and saves on one file must not overlap when containers are encoded on several
    // threads.
    for (int i = 0; i < CRAM_NUM_METRICS; ++i)
        if (to[i] && from[i])
            *to[i] = *from[i];
}

}  // namespace

void cram_api_load_stats(cram_file* fd, cram_container* c) { copy_metrics(c->metrics, fd->m); }

// force lifts the size test only, never the one for running trials. With max_rec 10000 and a
// single slice, 4000 records are refused and 5000 accepted.
int cram_api_save_stats(cram_file* fd, cram_container* c, int force)
{
    // A small last container, or qualities still on trial, teach nothing.
    if (c->curr_slice <= 1 && !force && c->curr_rec < c->max_rec / 2)
        return -1;
    if (c->metrics[12] && c->metrics[12]->trial > 0)
        return -1;
    copy_metrics(fd->m, c->metrics);
    return 0;
}

int cram_api_write_container(cram_file* fd, cram_container* c, int complete)
{
    return complete ? cram_write_container(fd, c) : cram_write_container_body(fd, c);
}

int cram_api_flush_container_at(cram_file* fd, cram_container* c, int64_t offset, IOHandle* src)
{
    // Renumbering comes first so that the container is written with its new numbers.
    if (cram_renumber_container(fd, c) < 0)
        return -1;
    // A negative offset lets containers that follow one another in src be copied in turn without
    // seeking.
    if (offset >= 0 && ioh_seek(src, offset, SEEK_SET) != 0)
        return -1;
    return cram_write_container_copy(fd, c, src);
}

void cram_api_free_container(cram_container* c) { cram_free_container(c); }
