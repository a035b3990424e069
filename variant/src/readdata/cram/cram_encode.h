#ifndef VARIANT_READDATA_CRAM_CRAM_ENCODE_H
#define VARIANT_READDATA_CRAM_CRAM_ENCODE_H

// The write side of the codec: containers filled with records are given the
// reference span their records need and encoded into blocks.

struct cram_file;
struct cram_container;

// Loads the reference span of the run of records starting at first (reload:
// even when one is loaded): 0, or -1.
int cram_load_slice_ref(cram_file* fd, cram_container* c, int first, int reload);
// Encodes a complete container: 0, or -1 (the container must be discarded).
int cram_encode_container(cram_file* fd, cram_container* c);

#endif
