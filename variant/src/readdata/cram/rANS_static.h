#ifndef VARIANT_READDATA_CRAM_RANS_STATIC_H
#define VARIANT_READDATA_CRAM_RANS_STATIC_H

// The static rANS codec of CRAM 3.0 blocks (method 4): a 9-byte header
// (order, compressed and uncompressed length), the run-length coded
// frequency table(s) and four interleaved 32-bit states, 12-bit frequencies.

#include <cstddef>

// New malloc'd stream of in (not empty) coded with order 0 or 1, or null.
// Order 1 falls back to order 0 below 4 bytes.
unsigned char* rans_compress(const unsigned char* in, size_t in_size, size_t* out_size, int order);
// The bytes of a stream of either order, or null when it is damaged. No
// byte outside [in, in + in_size) is read.
unsigned char* rans_uncompress(const unsigned char* in, size_t in_size, size_t* out_size);

unsigned char* rans_compress_O0(const unsigned char* in, size_t in_size, size_t* out_size);
unsigned char* rans_compress_O1(const unsigned char* in, size_t in_size, size_t* out_size);
unsigned char* rans_uncompress_O0(const unsigned char* in, size_t in_size, size_t* out_size);
unsigned char* rans_uncompress_O1(const unsigned char* in, size_t in_size, size_t* out_size);

#endif
