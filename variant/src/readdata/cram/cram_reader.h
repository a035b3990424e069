#ifndef VARIANT_READDATA_CRAM_CRAM_READER_H
#define VARIANT_READDATA_CRAM_CRAM_READER_H

// Reading a CRAM file: positioning on a container and slice, skipping
// containers outside the requested range, and records one by one, as
// decoded CRAM records or as packed alignment records.

#include <cstdint>

struct bam1_t;
struct cram_container;
struct cram_file;
struct cram_record;

// Where a container lies against the file's range.
enum cram_range_place { CRAM_BEFORE = -1, CRAM_OVERLAP = 0, CRAM_AFTER = 1 };
int cram_range_compare(const cram_file* fd, int ref_seq_id, int start, int end);

// Moves the stream (ooc cleared); a forward relative move that the stream
// cannot seek reads and drops the bytes. 0, or -1.
int cram_seek(cram_file* fd, int64_t offset, int whence);
// The container at *offset when it overlaps the range. Otherwise null with
// outcome -1 (skipped: *offset names the next one), 1 (it lies after the
// range) or 0 (end of the stream, or a failure).
cram_container* cram_read_container_in_range(cram_file* fd, int64_t* offset, int* outcome);
// The next container overlapping the range (any container without one);
// *end 1 when none came because the stream ended or failed.
cram_container* cram_next_container_in_range(cram_file* fd, int* end);
// Makes slice (flags bit 1: slice is a byte offset among the landmarks) of
// the container at offset current, decoded: 0, or -1.
int cram_seek_to_slice(cram_file* fd, int64_t offset, int slice, int flags);
// Reads and decodes the compression header that follows a container
// header: 0, or -1.
int cram_read_compression_header(cram_file* fd, cram_container* c);
struct cram_container_summary;
cram_container_summary cram_container_summary_of(const cram_container* c);
// Inserts or replaces a summary; a full cache first drops the lower half of
// the offsets it holds.
void cram_container_cache_put(cram_file* fd, const cram_container_summary& sum);
// Keeps a container left by a seek for reuse, freeing the one kept before.
void cram_stash_container(cram_file* fd, cram_container* c);

// The next record of the range (of the file without one), owned by its
// slice; null at the end or on failure (the error bits tell).
cram_record* cram_next_record(cram_file* fd);
// The next record as a packed record (*b allocated when null): the aux bytes
// written, or -1 at the end or on failure.
int cram_next_bam_record(cram_file* fd, bam1_t** b);
// The reference id and 1-based start of the record after the last one
// delivered (of the slice or container it begins, past the slice), the
// reader left where it is: 1, 0 when unknown or none, -1 on failure.
int cram_next_place(cram_file* fd, int* ref, int* start);

#endif
