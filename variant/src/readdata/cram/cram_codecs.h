#ifndef VARIANT_READDATA_CRAM_CRAM_CODECS_H
#define VARIANT_READDATA_CRAM_CRAM_CODECS_H

// The data-series codecs: one cram_codec per data series or tag of a
// container, a decoder made from the parameter bytes of a compression header
// or an encoder made from value statistics. Every parameter read from a file
// is checked against the bytes it came from; a decoder never reads past its
// block and never writes more than its caller's buffer holds.

#include <cstdint>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

// The shape of the values a codec moves.
enum cram_value_kind {
    E_INT = 1,               // int32 values
    E_LONG = 2,              // as E_INT
    E_BYTE = 3,              // one byte per value
    E_BYTE_ARRAY = 4,        // bytes into the caller's buffer
    E_BYTE_ARRAY_BLOCK = 5,  // bytes appended to a cram_block
};

struct cram_huffman_code {
    int32_t symbol;
    int32_t code_base;  // first code of this length minus that entry's index
    int32_t code;
    int32_t len;
};

// Parameter records of the encoders.
struct cram_beta_range {
    int min, max;
};
struct cram_stop_param {
    int stop;
    int content_id;
};
struct cram_byte_array_len_param {
    int len_encoding;
    const void* len_param;
    int value_encoding;
    const void* value_param;
};

struct cram_codec {
    int codec = E_NULL;
    cram_block* out = nullptr;  // encoders: where values go; set by the container encoder
    void (*free)(cram_codec* c) = nullptr;
    // count: values wanted. The byte-array codecs set it to the bytes
    // produced; given an output buffer, they take it on entry as the buffer's
    // size and fail rather than pass it.
    int (*decode)(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count) = nullptr;
    int (*encode)(cram_slice* s, cram_codec* c, const char* in, int count) = nullptr;
    int (*store)(cram_codec* c, cram_block* b, const char* prefix, int version) = nullptr;
    int kind = E_INT;
    union {
        struct {
            int content_id;
            int type;
        } external;
        struct {
            int code_count;
            cram_huffman_code* codes;
        } huffman;
        struct {
            cram_huffman_code* codes;
            int nvals;
            int symbol_index[129];  // entry of each symbol -1..127 at symbol + 1, or -1
        } e_huffman;
        struct {
            cram_codec* len_codec;
            cram_codec* value_codec;
        } byte_array_len;
        struct {
            int len_encoding_id, value_encoding_id;
            const void* len_params;
            const void* value_params;
            cram_codec* len_codec;
            cram_codec* value_codec;
        } e_byte_array_len;
        struct {
            unsigned char stop;
            int content_id;
        } byte_array_stop;
        struct {
            int offset, bit_count;
        } beta;
        struct {
            int offset, k;
        } subexp;
        struct {
            int offset;
        } gamma;
    } u = {};
};

// "NULL", "EXTERNAL", ... or "(unknown)".
const char* cram_encoding_name(int codec);

// version: major * 256 + minor. Null for malformed parameters or an
// encoding without a decoder (a message names which).
cram_codec* cram_decoder_init(int codec, const char* data, int size, int kind, int version);
// Null when st holds no values. param: per encoding, a content id (int*),
// cram_beta_range, cram_stop_param or cram_byte_array_len_param.
cram_codec* cram_encoder_init(int codec, cram_stats* st, int kind, const void* param, int version);
void cram_codec_free(cram_codec* c);

// The next n bits (0 to 32) at the bit cursor, most significant first; -1
// when fewer remain.
int64_t cram_block_get_bits(cram_block* b, int n);
// Appends the low n bits of v (0 to 32): 0, or -1 when the block cannot grow.
int cram_block_put_bits(cram_block* b, uint32_t v, int n);

#endif
