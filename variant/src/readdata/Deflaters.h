#ifndef VARIANT_READDATA_DEFLATERS_H
#define VARIANT_READDATA_DEFLATERS_H

struct libdeflate_compressor;

// The calling thread's libdeflate compressor for a zlib level (-1 is zlib's
// default, 6), made on first use and freed when the thread ends; null for a
// level outside 0-9 or when it cannot be made. A level-6 compressor holds
// most of a megabyte of match tables, and a walk opens a stream per shard:
// one each would fault all of it in again every time. Compressing is one
// call with no state carried between calls, so sharing changes no output.
libdeflate_compressor* threadDeflater(int level);

#endif
