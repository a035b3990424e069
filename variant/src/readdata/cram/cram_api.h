#ifndef VARIANT_READDATA_CRAM_CRAM_API_H
#define VARIANT_READDATA_CRAM_CRAM_API_H

#include <cstdint>

// The services of the CRAM layer that the alignment layer calls: one flat
// set of functions over the codec's structures, which stay opaque here.
// Functions answering 0 or -1 leave the reason in the file's error bits;
// cram_api_strerror turns them into text.

struct bam1_t;
struct bam_hdr_t;
struct cram_file;
struct cram_container;
struct cram_index;
struct sam_hdr;
class CramRef;
class IOHandle;
class FAHandle;

// One index entry of a slice written to a CRAM file. The writers read only
// the container position and pass the rest on.
struct CramIndexEntry {
    int32_t refId;
    int32_t start;  // 0-based
    int32_t span;
    int64_t containerOffset;
    int32_t sliceOffset;
    int32_t sliceSize;
};
static_assert(sizeof(CramIndexEntry) == 32);

// 1 when the first 26 bytes of the file can be read and start with "CRAM".
int is_cram_file(const char* path);

// Forgets the reference cache made for this reader, if any.
void dropCramRefCache(FAHandle* reference);

// Help topics "cram_read_options" (write 0) and "cram_write_options"
// (write 1): the option keys the CRAM layer accepts, one per line.
void printCramOptionsHelp(int write);

// ---- files, positions and errors ----------------------------------------------

cram_file* cram_api_open(const char* path, const char* mode);
// The file takes the stream over.
cram_file* cram_api_dopen(IOHandle* stream, const char* path, const char* mode);
// A second reader of the same file with the source's .crai table (shared)
// and decoding options; its counters go to the source's when it closes.
cram_file* cram_api_clone(cram_file* fd, const char* path);
int cram_api_close(cram_file* fd);
int cram_api_flush(cram_file* fd);
int cram_api_error_flags(const cram_file* fd);
const char* cram_api_strerror(const cram_file* fd);
// True when a failure came from the reference: bases it lacks or that do
// not match the checksums the file was written with.
bool cram_api_reference_failed(const cram_file* fd);
// By name: an int value, a text for "version" and "prefix", a const
// cram_range* for "range". -1 for an unknown name, nothing set.
int cram_api_set_option(cram_file* fd, const char* name, ...);
// Restricts decoding to [beg, end) of tid (0-based); tid -1 clears it.
int cram_api_set_range(cram_file* fd, int tid, int beg, int end);
int64_t cram_api_tell(cram_file* fd);
// Container offset << 16 | slice of the next record.
int64_t cram_api_virtual_tell(cram_file* fd);
int cram_api_seek_voffset(cram_file* fd, int64_t voffset);

// ---- headers and reference ------------------------------------------------------

sam_hdr* cram_api_header(cram_file* fd);
sam_hdr* cram_api_read_header(cram_file* fd);
int cram_api_write_header(cram_file* fd, sam_hdr* hdr);
// The file takes the header over.
int cram_api_set_header(cram_file* fd, sam_hdr* hdr);
bam_hdr_t* cram_api_header_to_bam(sam_hdr* hdr);
sam_hdr* cram_api_header_from_bam(const bam_hdr_t* hdr);
void cram_api_free_header(sam_hdr* hdr);
// One more owner of the header (cram_api_free_header drops one).
void cram_api_retain_header(sam_hdr* hdr);
void cram_api_set_ref_handle(cram_file* fd, CramRef* ref);

// ---- reading --------------------------------------------------------------------

// 0 or more with a record (*b allocated when null); negative at the end
// (no error bits) or on failure.
int cram_api_get_record(cram_file* fd, bam1_t** b);
// Reads on until the next record without reference, which the next
// cram_api_get_record delivers: 0, or the negative answer of a failed read.
int cram_api_skip_to_unmapped(cram_file* fd);
// The reference id and 1-based start of the record the next read would meet
// were there no range, the reader left where it is: 1, 0 when unknown or
// none, -1 on failure.
int cram_api_next_place(cram_file* fd, int* ref, int* start);

// ---- index ------------------------------------------------------------------------

int cram_api_load_index(cram_index** table, int* size, const char* path);
void cram_api_free_index(cram_index* table, int size);
// beg 0-based.
cram_index* cram_api_index_query(cram_index* table, int size, int tid, int beg, cram_index* list);
// Lends the table to the file (and to its clones).
void cram_api_set_index(cram_file* fd, cram_index* table, int size);
// The index entry of slice i of a container (a multi-reference slice gives
// one per run of records of one reference, from *cursor on): 1 when more
// runs follow, 0 for the last, -1 for none. start is 0-based.
int cram_api_slice_index_entry(cram_file* fd, cram_container* c, int slice, int* refId,
                               int* start, int* span, int* sliceOffset, int* sliceSize,
                               int* cursor);

// ---- writing ----------------------------------------------------------------------

// The write path (see cram_encode.h): records in; the owner ends the
// current container (next_slice, then detach), encodes it on any thread
// (after load_stats when the trials of earlier containers are to be
// carried over), and writes it whole or, for a part file, blocks first and
// the copy into the final file later (flush_container_at renumbers it).
int cram_api_put_record(cram_file* fd, const bam1_t* b);
cram_container* cram_api_current_container(cram_file* fd);
bool cram_api_container_full(cram_container* c);
int cram_api_slice_count(cram_container* c);
int cram_api_next_slice(cram_file* fd, cram_container* c);
void cram_api_detach_container(cram_file* fd);
int cram_api_encode_container(cram_file* fd, cram_container* c);
void cram_api_load_stats(cram_file* fd, cram_container* c);
// Carries the container's compression trials over to the file's next
// containers: 0, or -1 when they are not worth carrying (see the source).
int cram_api_save_stats(cram_file* fd, cram_container* c, int force);
// complete: the container in one piece; otherwise its blocks only.
int cram_api_write_container(cram_file* fd, cram_container* c, int complete);
// Renumbers c and writes it with its block bytes copied from src at offset
// (negative: where src stands).
int cram_api_flush_container_at(cram_file* fd, cram_container* c, int64_t offset, IOHandle* src);
void cram_api_free_container(cram_container* c);

#endif
