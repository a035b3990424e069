#ifndef VARIANT_READDATA_CRAM_CRAM_API_H
#define VARIANT_READDATA_CRAM_CRAM_API_H

#include <cstdint>

// The services of the CRAM layer that the alignment layer calls. The codec's
// structures are opaque here. Reading still goes through the stand-in that
// fails with "CRAM input is not supported yet"; detection and the write path
// are real.

struct cram_file;
struct bam1_t;
struct cram_container;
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

// Throws RuntimeError "CRAM input is not supported yet".
[[noreturn]] void cramNotSupported();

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
