#ifndef VARIANT_READDATA_CRAM_CRAM_IO_H
#define VARIANT_READDATA_CRAM_CRAM_IO_H

// The CRAM codec's shared structures and their primitives: integer
// encodings, blocks, containers, slices, the compression-trial records and
// the block reader, writer and compressor. Plain functions over plain
// structures: 0, a pointer or a count on success; -1 or null on failure, with
// the cause in the file's error bits.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "readdata/cram/sam_header.h"

class IOHandle;
struct bam1_t;
struct bam_hdr_t;
struct cram_file;
struct cram_stats;
// Defined with the compression header, record model, SAM header and
// container cache that use them.
struct cram_compression_header;
struct cram_record;
struct cram_feature;
struct sam_hdr;
struct cram_index;

// ---- error bits, methods, content types ------------------------------------

enum cram_error_bits {
    CRAM_ERR_LIB = 1,
    CRAM_ERR_HEADER = 2,
    CRAM_ERR_IO = 4,
    CRAM_ERR_USAGE = 8,
    CRAM_ERR_MEMORY = 16,
    CRAM_ERR_REFERENCE = 32,
    CRAM_ERR_CRAM = 64,
    CRAM_ERR_UNSORTED = 128,
};

enum cram_block_method {
    RAW = 0,
    GZIP = 1,
    BZIP2 = 2,
    LZMA = 3,
    RANS0 = 4,
    RANS1 = 10,     // never stored: rANS order 1, written as RANS0
    GZIP_RLE = 11,  // never stored: gzip with Z_RLE, written as GZIP
};

enum cram_content_type {
    FILE_HEADER = 0,
    COMPRESSION_HEADER = 1,
    MAPPED_SLICE = 2,
    UNMAPPED_SLICE = 3,
    EXTERNAL = 4,
    CORE = 5,
};

// One trial record per block content id 0 to 46.
constexpr int CRAM_NUM_METRICS = 47;
// Data series with value statistics in a container: 11 to 38.
constexpr int CRAM_STATS_FIRST = 11;
constexpr int CRAM_STATS_LAST = 38;
// No block, compressed or not, may be larger: a size read from a file above
// it is damage, not data.
constexpr int32_t CRAM_MAX_BLOCK_SIZE = 1 << 30;

const char* cram_method_name(int method);
const char* cram_content_type_name(int type);

// ---- structures ------------------------------------------------------------

struct cram_file_def {
    char magic[4];
    uint8_t major_version;
    uint8_t minor_version;
    char file_id[20];
};

struct cram_block {
    int method = RAW;
    int orig_method = RAW;
    int content_type = 0;
    int content_id = 0;
    int comp_size = 0;
    int uncomp_size = 0;  // while filling: the bytes written so far
    uint32_t crc32 = 0;
    int idx = 0;          // read cursor for byte-level decoding
    unsigned char* data = nullptr;  // malloc'd
    size_t alloc = 0;
    size_t byte = 0;      // fill cursor; the bit cursor's byte while decoding
    int bit = 7;
};

// Remembers, per block content id, which compression won recent trials.
struct cram_block_metrics {
    int trial = 1;
    int next_trial = 50;
    int sz_gz_rle = 0, sz_gz_def = 0, sz_rans0 = 0, sz_rans1 = 0, sz_bzip2 = 0, sz_lzma = 0;
    int method = 0;
    int strat = 0;
    int gz_rle_cnt = 0, gz_def_cnt = 0, rans0_cnt = 0, rans1_cnt = 0, bzip2_cnt = 0, lzma_cnt = 0;
    int revised_method = 0;
    double gz_rle_extra = 0, gz_def_extra = 0, rans0_extra = 0, rans1_extra = 0, bzip2_extra = 0,
           lzma_extra = 0;
};

struct cram_slice_header {
    int content_type = MAPPED_SLICE;
    int ref_seq_id = 0;
    int ref_seq_start = 0;
    int ref_seq_span = 0;
    int num_records = 0;
    int64_t record_counter = 0;
    int num_blocks = 0;
    int num_content_ids = 0;
    int* block_content_ids = nullptr;  // malloc'd
    int ref_base_id = -1;
    unsigned char md5[16] = {};
};

// Working external blocks of a slice, by role.
enum cram_slice_work_block { SEQS_BLK, QUAL_BLK, NAME_BLK, AUX_BLK, BASE_BLK, SOFT_BLK, NUM_WORK_BLKS };
constexpr int CRAM_SLICE_WORK_IDS[NUM_WORK_BLKS] = {0, 12, 11, 1, 13, 14};

struct cram_slice {
    cram_slice_header* hdr = nullptr;
    cram_block* hdr_block = nullptr;
    cram_block** block = nullptr;        // hdr->num_blocks of them, file order
    cram_block** block_by_id = nullptr;  // 1024 entries, or none
    int hdr_size = 0;
    int data_size = 0;
    int last_apos = 0;
    cram_record* crecs = nullptr;        // the record model's
    int max_rec = 0;
    uint32_t* cigar = nullptr;
    int ncigar = 0, cigar_alloc = 0;
    cram_feature* features = nullptr;    // the record model's
    int nfeatures = 0, afeatures = 0;
    // Working blocks: the six named ones, then any further ones (14 in all).
    cram_block* work[14] = {};
    int record_index = 0;
    // The reference window while decoding: the base of position p is
    // ref[p - ref_start] (1-based, ref_end inclusive); not owned.
    char* ref = nullptr;
    int ref_start = 0, ref_end = 0, ref_id = -1;
};

struct cram_container {
    int length = 0;
    int ref_seq_id = 0;
    int ref_seq_start = 0;
    int ref_seq_span = 0;
    int64_t record_counter = 0;
    int64_t num_bases = 0;
    int num_records = 0;
    int num_blocks = 0;
    int num_landmarks = 0;
    int* landmark = nullptr;  // malloc'd
    int64_t file_offset = 0;
    int64_t offset = 0;
    cram_compression_header* comp_hdr = nullptr;  // owned
    cram_block* comp_hdr_block = nullptr;
    int comp_hdr_size = 0;
    int max_slice = 0, curr_slice = 0;
    int max_rec = 0, curr_rec = 0;
    int max_c_rec = 0, curr_c_rec = 0;
    int slice_rec = 0;
    int curr_ref = -2;
    int last_pos = 0;
    cram_slice** slices = nullptr;  // max_slice entries
    cram_slice* slice = nullptr;
    int pos_sorted = 1;
    int max_apos = 0;
    int last_slice = 0;
    int multi_seq = 0;
    int unsorted = 0;
    int ref_start = 0, first_base = 0, last_base = 0, ref_id = 0, ref_end = 0;
    char* ref = nullptr;  // not owned: the reference provider's
    std::vector<void*> bams;  // records being collected; owned by the encoder
    std::vector<std::pair<size_t, void*>> buffers;  // malloc'd, freed with the container
    cram_stats* stats[CRAM_NUM_METRICS] = {};
    cram_block_metrics* metrics[CRAM_NUM_METRICS] = {};
    std::set<int>* tags_used = nullptr;  // two-character tag and type packed in an int
    uint32_t crc32 = 0;
};

// A file's references, by reference id.
struct cram_refs {
    void* provider = nullptr;  // handed to get_ref / free_ref
    // The header's references, shared with the other files of the header.
    std::shared_ptr<const std::vector<cram_ref_entry>> entries;
    size_t size() const { return entries ? entries->size() : 0; }
    const cram_ref_entry& operator[](size_t i) const { return (*entries)[i]; }
};

// What a reader remembers of a container header it has read, so that a
// later pass can skip the container without reading it again.
struct cram_container_summary {
    int64_t offset = 0;  // the container's file offset (the key)
    int ref_seq_id = 0;
    int start = 0;
    int end = 0;         // start + span - 1
    int total = 0;       // header size + length: the distance to the next container
    int length = 0;
    int num_records = 0;
};

// The last position of a span read from a file, held to the int range.
inline int cram_span_end(int start, int span)
{
    const int64_t e = static_cast<int64_t>(start) + span - 1;
    return e > INT32_MAX ? INT32_MAX : e < INT32_MIN ? INT32_MIN : static_cast<int>(e);
}

struct cram_container_cache {
    std::map<int64_t, cram_container_summary> by_offset;
};

struct cram_range {
    int refid = -2;
    int64_t start = 0;
    int64_t end = 0;
};

struct cram_file {
    IOHandle* fp = nullptr;
    char mode = 'r';
    int version = 768;
    cram_file_def* file_def = nullptr;
    sam_hdr* header = nullptr;
    std::string prefix;
    int64_t record_counter = 0;
    int err = 0;
    int err_errno = 0;
    cram_container* ctr = nullptr;
    cram_container* ctr_stash = nullptr;
    int first_base = -1, last_base = -1;
    cram_refs* refs = nullptr;
    char* ref = nullptr;
    int ref_id = -2;
    int ref_end = 0;
    cram_container_cache* container_cache = nullptr;
    int level = 5;
    cram_block_metrics* m[CRAM_NUM_METRICS] = {};
    int decode_md = 1;
    int verbose = 0;
    int reads_per_slice = 10000;
    int slices_per_container = 1;
    int embed_ref = 0;
    int no_ref = 0;
    int ignore_md5 = 0;
    int use_bzip2 = 0;
    int use_rans = 1;
    int use_lzma = 0;
    uint32_t required_fields = 0x7FFFFFFF;
    cram_range range;
    int bam_flag_swap[4096] = {};
    int cram_flag_swap[4096] = {};
    unsigned char L1[256] = {};
    unsigned char L2[256] = {};
    unsigned char sub_matrix[32][32] = {};
    cram_index* index = nullptr;
    int index_sz = 0;
    int64_t first_container = 0;
    int eof = 1;
    int last_slice = 0;
    int multi_ref_per_slice = -1;
    int unsorted = 0;
    int empty_container = 0;
    int ooc = 0;
    int ignore_crc32 = 0;
    int64_t sizing_records = 0, sizing_cigar = 0, sizing_features = 0;
    int64_t sizing_block_bytes[14] = {};
    double sizing_margin = 0.25;
    int64_t stat_reads = 0, stat_skipped = 0, stat_dropped = 0, stat_containers = 0,
            stat_slices = 0, stat_rewind_slices = 0;
    int64_t* stat_parent = nullptr;  // six counters a clone adds its own to
    // Where this file's clones, closed on other threads, add theirs: only
    // through std::atomic_ref, so they never race with the counts above.
    int64_t stat_clones[6] = {};
    std::string path;
};

// The definition of a file opened for writing: the magic, version 0.0 until
// the header is written, and a zero file id (an id made from the output
// path would carry a temporary name or a private path into the file).
void cram_init_file_def(cram_file_def* def);

// Base codes, substitution matrix and flag translation for the file's
// version; called when a file is opened.
void cram_init_tables(cram_file* fd);

// ---- integer encodings -----------------------------------------------------

// Bytes itf8_put writes for v: 1 to 5.
int itf8_size(int32_t v);
// Writes v at cp (room for 5 bytes): the byte count.
int itf8_put(char* cp, int32_t v);
// Reads one value from [cp, end): the byte count, or -1 when it runs past end.
int itf8_get(const char* cp, const char* end, int32_t* v);
// Reads one value at cp and moves cp past it: false when it runs past end.
bool itf8_next(const char*& cp, const char* end, int32_t* v);
// Appends v to the block: the byte count, or -1.
int itf8_put_block(cram_block* b, int32_t v);
// Reads one value from the stream, feeding each byte to crc when given: the
// byte count, or -1 at the end of the stream.
int itf8_read_crc(cram_file* fd, int32_t* v, Crc32Context* crc);

int ltf8_size(int64_t v);
int ltf8_put(char* cp, int64_t v);  // room for 9 bytes
int ltf8_get(const char* cp, const char* end, int64_t* v);
int ltf8_read_crc(cram_file* fd, int64_t* v, Crc32Context* crc);

// 32-bit little-endian: 4, or -1 when fewer than 4 bytes move.
int int32_read(cram_file* fd, int32_t* v, Crc32Context* crc = nullptr);
int int32_write(cram_file* fd, int32_t v);
int int32_get_block(cram_block* b, int32_t* v);  // at idx
int int32_put_block(cram_block* b, int32_t v);   // appended

// ---- blocks ----------------------------------------------------------------

cram_block* cram_new_block(int content_type, int content_id);
void cram_free_block(cram_block* b);
// Makes room for n more bytes at the fill cursor: 0, or -1 past the size a
// block may have.
int cram_block_grow(cram_block* b, size_t n);
// Lets the block's buffer go down to its bytes (a block kept long, such as
// a slice header waiting for a merge).
void cram_block_fit(cram_block* b);
// Appends n bytes at the fill cursor: 0 or -1.
int cram_block_append(cram_block* b, const void* data, size_t n);

// Reads one block at the stream's position; checks its CRC (3.x) unless
// ignore_crc32 is set.
cram_block* cram_read_block(cram_file* fd);
// Writes one block; a 3.x block must already carry its CRC.
int cram_write_block(cram_file* fd, cram_block* b);
void cram_block_set_crc(cram_block* b);
// Replaces compressed data by the uncompressed data; sets no error bit.
int cram_uncompress_block(cram_block* b);
// Compresses a RAW block with the methods of mask method (bit k: method k),
// by trials remembered in metrics when given.
int cram_compress_block(cram_file* fd, cram_block* b, cram_block_metrics* metrics, int method,
                        int level);
// New malloc'd buffer, or null.
char* cram_compress_by_method(const char* in, size_t in_size, size_t* out_size, int method,
                              int level, int strat);
char* zlib_inflate_buffer(const char* data, size_t size, size_t expected, size_t* out_size);

// ---- containers, slices, trial records ---------------------------------------

cram_block_metrics* cram_new_metrics();
cram_container* cram_new_container(int nrec, int nslice);
void cram_free_container(cram_container* c);
cram_slice* cram_new_slice(int content_type, int nrecs);
// keep: the slice object, its header and header block stay (after writing).
void cram_free_slice(cram_slice* s, bool keep);

// Bytes a block takes on disk in this file's version: header, stored data
// and, for 3.x, the CRC.
int cram_block_size(const cram_file* fd, const cram_block* b);

// ---- containers, slices and the header container on the stream ---------------

// The 26 bytes at the start of a file: null when they are no CRAM definition
// of a supported version (CRAM_ERR_HEADER) or cannot be read (CRAM_ERR_IO).
cram_file_def* cram_read_file_def(cram_file* fd);
// The container header at the stream's position. Null at the end of the
// stream (eof 1 after the end-of-file container, 2 without one; no error
// bit) or on damage (error bits set).
cram_container* cram_read_container(cram_file* fd);
int cram_write_container_header(cram_file* fd, cram_container* c);
// Header, compression-header block, each slice's header and data blocks,
// then a flush.
int cram_write_container(cram_file* fd, cram_container* c);
// First step of a deferred write, on a side stream: only the compression
// header block and the slices' data blocks, releasing what is no longer needed.
int cram_write_container_body(cram_file* fd, cram_container* c);
// Second step: the header and slice headers from memory, the block bytes
// copied from src (positioned at the container's body).
int cram_write_container_copy(cram_file* fd, cram_container* c, IOHandle* src);
// Prepares the reference span, encodes and writes the container.
int cram_flush_container(cram_file* fd, cram_container* c);
// The slice at the stream's position, its blocks read, ready for decoding.
cram_slice* cram_read_slice(cram_file* fd);
sam_hdr* cram_read_SAM_hdr(cram_file* fd);
int cram_write_SAM_hdr(cram_file* fd, sam_hdr* hdr);
cram_compression_header* cram_new_compression_header();

// Fills in the M5 tag of every @SQ line that lacks one: 0, or -1. The
// digests are computed by 16 threads, each over a run of references.
int cram_add_reference_digests(cram_file* fd, sam_hdr* hdr);
// The 16 runs (first, end) of references of these lengths: a run closes
// once its length reaches the total over 16; the last takes the rest.
std::vector<std::pair<size_t, size_t>> cram_digest_runs(const std::vector<int64_t>& lengths);

// ---- open, options, reference bases, flush and close -------------------------

// Option codes of cram_set_option.
enum cram_option {
    CRAM_OPT_DECODE_MD = 0,
    CRAM_OPT_PREFIX = 1,
    CRAM_OPT_VERBOSITY = 2,
    CRAM_OPT_SEQS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4,
    CRAM_OPT_RANGE = 5,
    CRAM_OPT_VERSION = 6,
    CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8,
    CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,
    CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_USE_LZMA = 16,
    CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_IGNORE_CRC32 = 101,
    CRAM_OPT_COMPRESSION_LEVEL = 102,
};

// Mode "r" reads the definition and header; "w" prepares an empty
// definition (a digit in the mode is the compression level).
cram_file* cram_open(const char* path, const char* mode);
// The file takes the stream over; on failure the caller keeps it.
cram_file* cram_dopen(IOHandle* fp, const char* path, const char* mode);
// Replaces the header (the file takes it over) and rebuilds the reference table.
int cram_set_header(cram_file* fd, sam_hdr* hdr);
int cram_refs_from_header(cram_refs* refs, sam_hdr* hdr);
// Bases of reference id at the 1-based positions start..end: a pointer to the
// base at start, or null (a failing provider's message printed,
// CRAM_ERR_REFERENCE set). provider null: the table's.
char* cram_ref_get(cram_file* fd, void* provider, int id, int start, int end, int whole);
void cram_ref_release(cram_file* fd, void* provider, const char* ref);
// int value, except CRAM_OPT_PREFIX and CRAM_OPT_VERSION (text) and
// CRAM_OPT_RANGE (const cram_range*): 0, or -1.
int cram_set_option(cram_file* fd, int code, ...);
int cram_set_voption(cram_file* fd, int code, va_list args);
int cram_flush_file(cram_file* fd);
// Writes the last container and the end-of-file container when writing,
// closes the stream and frees the file: 0, or -1 (the file stays).
int cram_close_file(cram_file* fd);

// The end-of-file container of a version: 38 bytes for 3.x, 30 otherwise.
const unsigned char* cram_eof_container(int version, int* size);

// ---- packed records, slice buffer sizing, the packed header -------------------

// Builds the packed record from the fields of a decoded one; extra bytes are
// left for the caller's aux data. 1-based positions, end inclusive. 0, or -1
// (a name or CIGAR too long for the record, or out of memory).
int cram_build_bam_record(bam1_t* b, int extra, const char* name, int name_len, int flag,
                          int ref_id, int pos, int end, int mapq, int ncigar,
                          const uint32_t* cigar, int mate_ref_id, int mate_pos, int tlen,
                          int seq_len, const char* seq, const char* qual);
// Adds a finished slice's needs to the file's running totals.
void cram_sizing_account(cram_file* fd, cram_slice* s);
// Gives a new slice's buffers their expected sizes: 0, or -1 out of memory.
int cram_presize_slice(cram_file* fd, cram_slice* s);
// A new packed header (calloc'd) from the header model, or null.
bam_hdr_t* cram_header_snapshot(sam_hdr* hdr);

// ---- fixed-size object pool --------------------------------------------------

struct cram_pool;
cram_pool* cram_pool_create(size_t dsize);
void* cram_pool_alloc(cram_pool* p);
void cram_pool_destroy(cram_pool* p);

#endif
