#ifndef VARIANT_READDATA_CRAM_CRAM_ENCODE_H
#define VARIANT_READDATA_CRAM_CRAM_ENCODE_H

// The write side of the codec. Records are put one by one into the file's
// current container, which is cut into slices; a complete container is given
// the reference span its records need, its records are turned into CRAM
// records, the data-series encodings are chosen from their statistics and
// the slice blocks and compression header are built.
//
// Write path: cram_put_record for each record; the owner ends a container
// (or cram_put_record ends it at a slice-count or reference boundary),
// counts the open slice as closed and loads its span (cram_load_slice_ref,
// first 0, reload), detaches it, has it encoded (cram_encode_container, on
// any thread), and writes it. A container encoded away from its final file
// is renumbered there (cram_renumber_container) just before it is written.

#include <cstdint>

struct bam1_t;
struct cram_block;
struct cram_compression_header;
struct cram_container;
struct cram_file;
struct cram_record;
struct cram_slice;

// Copies the record into the current container: 0, or -1 when a container
// or slice cannot be made or a completed container cannot be flushed (its
// records are then lost and the file has no current container).
int cram_put_record(cram_file* fd, const bam1_t* b);
// Loads the reference span of the run of records starting at first (reload:
// even when one is loaded): 0, or -1.
int cram_load_slice_ref(cram_file* fd, cram_container* c, int first, int reload);
// Encodes a complete container: 0, or -1 (the container must be discarded).
// Reads only the file's fixed tables and options; several containers of one
// file may be encoded at once on different threads.
int cram_encode_container(cram_file* fd, cram_container* c);
// Gives an encoded container the file's running record counter, shifting
// its landmarks and length when slice headers change size: 0, or -1.
int cram_renumber_container(cram_file* fd, cram_container* c);

// ---- steps of the container encoding ----------------------------------------

// Mates of a slice found by read name, one table for primary and one for
// secondary records.
struct cram_pair_tables;
cram_pair_tables* cram_new_pair_tables(cram_slice* s);
void cram_free_pair_tables(cram_pair_tables* t);

// Turns one record into the slice's CRAM record r, adding every value to the
// container's statistics: 0, or -1.
int process_one_read(cram_file* fd, cram_container* c, cram_slice* s, cram_record* cr,
                     const bam1_t* b, int r, cram_pair_tables* pairs);
// The block of a string tag's values (Z or H): 2 to 5, 7 or 8 by name, else 9.
int cram_tag_string_block(const uint8_t* key);
// Chooses the codecs of every data series from the container's statistics.
int cram_choose_encodings(cram_file* fd, cram_container* c);
// Writes the slice's records through the codecs, compresses its blocks and
// serialises its header: 0, or -1.
int cram_encode_slice(cram_file* fd, cram_container* c, cram_slice* s);
// A new raw block holding the slice header, or null.
cram_block* cram_encode_slice_header(cram_file* fd, cram_slice* s);
// A new raw block holding the compression header, or null.
cram_block* cram_build_compression_header(cram_file* fd, cram_container* c,
                                          cram_compression_header* h);

#endif
