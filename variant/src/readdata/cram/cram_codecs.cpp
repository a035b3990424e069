/*
 * Builds codecs for CRAM data series: decoders from the encoding descriptions in a compression
 * header, encoders from value statistics or parameters. A codec is a set of function pointers over
 * a union; whether encode is set tells which union members are in use, and freeing relies on it.
 * Values come either from external blocks found by content id, read at the cursor idx, or from a
 * bit stream read at the cursor byte and bit, highest bit first. These cursors move with each
 * decode, so series sharing a block must be decoded in the order they were encoded. An encoder
 * writes to its out block, which the caller provides, and store writes the description that the
 * matching decoder init reads back.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A nested BYTE_ARRAY_LEN deeper than this is damage, not a layout.
constexpr int kMaxNesting = 4;
// Codes are int32: no canonical code may be longer.
constexpr int kMaxCodeLen = 31;

// encode is left unset here: a codec counts as a decoder until an encoder init sets it.
cram_codec* new_codec(int codec, int kind)
{
    cram_codec* c = new (std::nothrow) cram_codec;
    if (!c)
        return nullptr;
    // The member initialiser clears only the union's first member; a
    // codec freed half made must find every other member's pointers null.
    std::memset(&c->u, 0, sizeof c->u);
    c->codec = codec;
    c->kind = kind;
    c->free = cram_codec_free;
    return c;
}

// Frees the codec along with whatever is already attached to it, and returns null so that an init
// can report and leave in one statement. The caller must not touch c afterwards.
cram_codec* malformed(cram_codec* c, const char* what)
{
    std::fprintf(stderr, "Malformed %s header stream\n", what);
    cram_codec_free(c);
    return nullptr;
}

// Both kinds are decoded into and encoded from int32 values; the other kinds work on bytes.
bool is_int_kind(int kind) { return kind == E_INT || kind == E_LONG; }

// Appends the prefix, the encoding id, the parameter length and the
// parameters; the bytes appended, or -1.
int store_params(cram_block* b, const char* prefix, int codec, const char* params, int n)
{
    // The answer counts the prefix too. An external codec with content id 11 and no prefix appends
    // three bytes: encoding id 1, length 1, and 11. After a failure, the part already appended
    // stays in b.
    int start = b->uncomp_size;
    if (prefix && cram_block_append(b, prefix, std::strlen(prefix)) < 0)
        return -1;
    if (itf8_put_block(b, codec) < 0 || itf8_put_block(b, n) < 0 || cram_block_append(b, params, n) < 0)
        return -1;
    return b->uncomp_size - start;
}

// ---- external blocks ---------------------------------------------------------

cram_block* find_block(cram_slice* s, int id)
{
    if (!s)
        return nullptr;
    // For ids 0 to 1023 the table has the last word: an empty entry means no such block, and the
    // list is not searched. Larger or negative ids, or a slice without a table, go through the
    // scan below.
    if (s->block_by_id && id >= 0 && id < 1024)
        return s->block_by_id[id];
    if (!s->block || !s->hdr)
        return nullptr;
    for (int i = 0; i < s->hdr->num_blocks; ++i) {
        cram_block* b = s->block[i];
        if (b && b->content_type == EXTERNAL && b->content_id == id)
            return b;
    }
    return nullptr;
}

int external_decode_int(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count)
{
    cram_block* b = find_block(s, c->u.external.content_id);
    // A slice may leave out a block that holds nothing, so a missing block is an error only when
    // values are wanted from it.
    if (!b)
        return *count ? -1 : 0;
    if (!out)
        return -1;
    int32_t* v = reinterpret_cast<int32_t*>(out);
    const char* end = reinterpret_cast<const char*>(b->data) + b->uncomp_size;
    for (int i = 0; i < *count; ++i) {
        // The cursor is checked before each value, and the end pointer keeps itf8_get from running
        // past the data in the middle of one. When a later value fails, the earlier ones stay
        // consumed.
        if (b->idx < 0 || b->idx >= b->uncomp_size)
            return -1;
        int n = itf8_get(reinterpret_cast<const char*>(b->data) + b->idx, end, &v[i]);
        if (n < 0)
            return -1;
        b->idx += n;
    }
    return 0;
}

// Takes the next n bytes of b; null when they are not all there.
const unsigned char* take_bytes(cram_block* b, int n)
{
    // The room left is compared with n, rather than idx + n with the size, because that sum could
    // overflow for a damaged length. On failure the cursor does not move.
    if (n < 0 || b->idx < 0 || b->idx > b->uncomp_size || b->uncomp_size - b->idx < n)
        return nullptr;
    const unsigned char* p = b->data + b->idx;
    b->idx += n;
    return p;
}

int external_decode_char(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count)
{
    cram_block* b = find_block(s, c->u.external.content_id);
    if (!b)
        return *count ? -1 : 0;
    const unsigned char* p = take_bytes(b, *count);
    if (!p)
        return -1;
    // Without an output buffer the bytes are skipped: the cursor has already moved past them.
    if (out && *count)
        std::memcpy(out, p, *count);
    return 0;
}

int external_decode_block(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count)
{
    cram_block* b = find_block(s, c->u.external.content_id);
    if (!b)
        return *count ? -1 : 0;
    const unsigned char* p = take_bytes(b, *count);
    if (!p || !out)
        return -1;
    // For this kind, out is not a character buffer but a cram_block passed through the common
    // decode signature; the bytes are appended to it.
    return cram_block_append(reinterpret_cast<cram_block*>(out), p, *count);
}

int external_encode_int(cram_slice*, cram_codec* c, const char* in, int count)
{
    if (!c->out || count < 1)
        return count < 1 ? 0 : -1;
    // One value goes out per call. It is copied out of the byte pointer, which need not be aligned
    // for an int32.
    int32_t v;
    std::memcpy(&v, in, sizeof v);
    return itf8_put_block(c->out, v) < 0 ? -1 : 0;
}

int external_encode_char(cram_slice*, cram_codec* c, const char* in, int count)
{
    if (!c->out)
        return -1;
    return cram_block_append(c->out, in, count);
}

int external_store(cram_codec* c, cram_block* b, const char* prefix, int)
{
    // An ITF8 number takes at most five bytes.
    char p[5];
    int n = itf8_put(p, c->u.external.content_id);
    return store_params(b, prefix, E_EXTERNAL, p, n);
}

cram_codec* external_decode_init(const char* data, int size, int kind)
{
    cram_codec* c = new_codec(E_EXTERNAL, kind);
    if (!c)
        return nullptr;
    const char* cp = data;
    // The parameters must be used up exactly; left-over bytes count as damage just as missing ones
    // do. The other decoder inits keep the same rule.
    if (!itf8_next(cp, data + size, &c->u.external.content_id) || cp != data + size)
        return malformed(c, "external");
    c->u.external.type = kind;
    c->decode = is_int_kind(kind) ? external_decode_int
                : kind == E_BYTE_ARRAY_BLOCK ? external_decode_block
                                             : external_decode_char;
    return c;
}

// ---- bit codecs: BETA, SUBEXP, GAMMA, HUFFMAN -------------------------------

// One value from the bits of a codec: 0, or -1 when the bits run out or
// name no value.
using next_fn = int (*)(cram_codec* c, cram_block* in, int32_t* v);

int beta_next(cram_codec* c, cram_block* in, int32_t* v)
{
    int64_t bits = 0;
    // With a bit count of 0 the value is the constant -offset and the input is not touched.
    // Otherwise the offset is taken off the bits read: offset -5 and bits 011 give 3 + 5 = 8. The
    // subtraction is unsigned so that extreme values wrap instead of overflowing.
    if (c->u.beta.bit_count > 0 && (bits = cram_block_get_bits(in, c->u.beta.bit_count)) < 0)
        return -1;
    *v = static_cast<int32_t>(static_cast<uint32_t>(bits) - static_cast<uint32_t>(c->u.beta.offset));
    return 0;
}

// Counts bits equal to want until the other value turns up: the count, or
// -1 past max or the end of the bits.
int count_run(cram_block* in, int want, int max)
{
    // The bit that ends the run is consumed too: counting ones in 1110 answers 3 and moves four
    // bits on. The limit keeps later shifts in range on damaged data.
    int n = 0;
    for (;;) {
        int64_t b = cram_block_get_bits(in, 1);
        if (b < 0)
            return -1;
        if (b != want)
            return n;
        if (++n > max)
            return -1;
    }
}

int subexp_next(cram_codec* c, cram_block* in, int32_t* v)
{
    int k = c->u.subexp.k;
    // The count of leading ones selects a range of values and so the number of bits that follow.
    // With k = 2 and offset 0, 0 11 gives 3, 10 01 gives 4 + 1 = 5, and 110 010 gives 8 + 2 = 10.
    int i = count_run(in, 1, 32 - k);
    if (i < 0)
        return -1;
    int64_t val;
    if (i == 0) {
        val = cram_block_get_bits(in, k);
    } else {
        // The top bit of the value is implied, so only the b bits below it are read. Beyond 31 the
        // value would no longer fit 32 bits.
        int b = i + k - 1;
        if (b > 31)
            return -1;
        int64_t low = cram_block_get_bits(in, b);
        val = low < 0 ? -1 : (int64_t{1} << b) | low;
    }
    if (val < 0)
        return -1;
    *v = static_cast<int32_t>(static_cast<uint32_t>(val) - static_cast<uint32_t>(c->u.subexp.offset));
    return 0;
}

int gamma_next(cram_codec* c, cram_block* in, int32_t* v)
{
    // The one that ends the run of zeros is the value's top bit, and as many bits as there were
    // zeros follow it. 00101 has two zeros, then low bits 01, giving 4 + 1 = 5. The smallest value
    // before the offset is 1, so an offset of 1 is needed to code 0.
    int nz = count_run(in, 0, 31);
    if (nz < 0)
        return -1;
    int64_t low = cram_block_get_bits(in, nz);
    if (low < 0)
        return -1;
    uint32_t val = (uint32_t{1} << nz) | static_cast<uint32_t>(low);
    *v = static_cast<int32_t>(val - static_cast<uint32_t>(c->u.gamma.offset));
    return 0;
}

int huffman_next(cram_codec* c, cram_block* in, int32_t* v)
{
    const cram_huffman_code* codes = c->u.huffman.codes;
    int ncodes = c->u.huffman.code_count;
    // A lone symbol has a code of length 0: it is delivered without reading a bit.
    if (codes[0].len == 0) {
        *v = codes[0].symbol;
        return 0;
    }
    // Walks up the code lengths, reading just the bits missing for the next one. Codes 0, 10, 11
    // have code_base 0, 1, 1. On input 11, the first bit gives val 1 and index 1, whose code is
    // longer, so one more bit is read; val 3 minus base 1 is index 2, which matches.
    int idx = 0, nbits = 0;
    int64_t val = 0;
    for (;;) {
        int len = codes[idx].len;
        // Each round must lengthen the code. An entry that is no longer than the bits already read
        // means that no code fits, and going on would never end.
        if (len <= nbits)
            return -1;
        int64_t bits = cram_block_get_bits(in, len - nbits);
        if (bits < 0)
            return -1;
        val = val << (len - nbits) | bits;
        nbits = len;
        int64_t cand = val - codes[idx].code_base;
        if (cand < 0 || cand >= ncodes)
            return -1;
        idx = static_cast<int>(cand);
        if (codes[idx].code == val && codes[idx].len == nbits) {
            *v = codes[idx].symbol;
            return 0;
        }
    }
}

next_fn next_of(const cram_codec* c)
{
    // The default is Huffman because just four codecs get a bit decoder from set_bits_decoder, and
    // the other three are named here.
    switch (c->codec) {
    case E_BETA: return beta_next;
    case E_SUBEXP: return subexp_next;
    case E_GAMMA: return gamma_next;
    default: return huffman_next;
    }
}

int bits_decode_int(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count)
{
    if (!in || !out)
        return -1;
    next_fn next = next_of(c);
    int32_t* v = reinterpret_cast<int32_t*>(out);
    // The values are written as they are read, so after a failure the output is partly filled and
    // the bits of the good values are gone.
    for (int i = 0; i < *count; ++i)
        if (next(c, in, &v[i]) < 0)
            return -1;
    return 0;
}

// Stores each value's low byte; without an output the values are consumed.
int bits_decode_char(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count)
{
    // Values that take no bits leave nothing to consume.
    bool no_bits = (c->codec == E_BETA && c->u.beta.bit_count == 0) ||
                   (c->codec == E_HUFFMAN && c->u.huffman.codes[0].len == 0);
    if (!out && (c->codec == E_BETA || no_bits))
        return 0;
    if (!in)
        return -1;
    next_fn next = next_of(c);
    for (int i = 0; i < *count; ++i) {
        int32_t v;
        if (next(c, in, &v) < 0)
            return -1;
        if (out)
            out[i] = static_cast<char>(v);
    }
    return 0;
}

// A Huffman codec without codes serves no series; asking it is refused.
int refuse_decode(cram_slice*, cram_codec*, cram_block*, char*, int*) { return -1; }

void set_bits_decoder(cram_codec* c, int kind)
{
    c->decode = is_int_kind(kind) ? bits_decode_int : bits_decode_char;
}

cram_codec* beta_decode_init(const char* data, int size, int kind)
{
    cram_codec* c = new_codec(E_BETA, kind);
    if (!c)
        return nullptr;
    const char* cp = data;
    const char* end = data + size;
    // The bit decoders write to plain arrays, so a kind whose output is a block is refused. More
    // than 32 bits would be turned down by cram_block_get_bits on every read.
    if (kind == E_BYTE_ARRAY_BLOCK || !itf8_next(cp, end, &c->u.beta.offset) ||
        !itf8_next(cp, end, &c->u.beta.bit_count) || cp != end || c->u.beta.bit_count < 0 ||
        c->u.beta.bit_count > 32)
        return malformed(c, "beta");
    set_bits_decoder(c, kind);
    return c;
}

cram_codec* subexp_decode_init(const char* data, int size, int kind)
{
    cram_codec* c = new_codec(E_SUBEXP, kind);
    if (!c)
        return nullptr;
    const char* cp = data;
    const char* end = data + size;
    // Keeping k within 0..31 keeps the run limit 32 - k in subexp_next at 1 or more.
    if (kind == E_BYTE_ARRAY_BLOCK || !itf8_next(cp, end, &c->u.subexp.offset) ||
        !itf8_next(cp, end, &c->u.subexp.k) || cp != end || c->u.subexp.k < 0 || c->u.subexp.k > 31)
        return malformed(c, "subexp");
    set_bits_decoder(c, kind);
    return c;
}

cram_codec* gamma_decode_init(const char* data, int size, int kind)
{
    cram_codec* c = new_codec(E_GAMMA, kind);
    if (!c)
        return nullptr;
    const char* cp = data;
    if (kind == E_BYTE_ARRAY_BLOCK || !itf8_next(cp, data + size, &c->u.gamma.offset) || cp != data + size)
        return malformed(c, "gamma");
    set_bits_decoder(c, kind);
    return c;
}

// Sorts by length then symbol and gives canonical codes: false when a code
// does not fit its length (an impossible table).
bool canonical_codes(cram_huffman_code* codes, int n)
{
    // Decoder and encoder both number their codes here, which is why the header needs to carry
    // only symbols and lengths. The order must not depend on the input order, so symbols break
    // ties between equal lengths.
    std::sort(codes, codes + n, [](const cram_huffman_code& a, const cram_huffman_code& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    int64_t code = -1;
    int last_len = 0;
    for (int i = 0; i < n; ++i) {
        // Each code is the previous one plus 1, extended with zeros when the length grows. Lengths
        // 1, 2, 2 give 0, 10, 11; another code of length 2 would be 4, which needs three bits, so
        // the table is refused. A length of 0 passes only for a symbol that stands alone.
        code = (code + 1) << (codes[i].len - last_len);
        if (codes[i].len > kMaxCodeLen || code >= (int64_t{1} << codes[i].len))
            return false;
        codes[i].code = static_cast<int32_t>(code);
        last_len = codes[i].len;
    }
    // Prepares the lookup in huffman_next: within one length, a code minus code_base is its table
    // index. Codes 10 and 11 at indexes 1 and 2 both get 2 - 1 = 1.
    for (int i = 0, first = 0; i < n; ++i) {
        if (codes[i].len != codes[first].len)
            first = i;
        codes[i].code_base = codes[first].code - first;
    }
    return true;
}

// The parameters are the symbol count, the symbols, the count again and the code lengths in the
// same order. Both counts must agree.
cram_codec* huffman_decode_init(const char* data, int size, int kind)
{
    cram_codec* c = new_codec(E_HUFFMAN, kind);
    if (!c)
        return nullptr;
    const char* cp = data;
    const char* end = data + size;
    int32_t n, n2;
    // Each symbol takes at least one parameter byte: that bounds the table.
    if (kind == E_BYTE_ARRAY_BLOCK || !itf8_next(cp, end, &n) || n < 0 || n > size)
        return malformed(c, "huffman");
    c->u.huffman.code_count = n;
    if (n == 0) {
        // Its empty list of code lengths may follow (htsjdk writes it).
        if (cp != end && (!itf8_next(cp, end, &n2) || n2 != 0 || cp != end))
            return malformed(c, "huffman");
        c->decode = refuse_decode;
        return c;
    }
    cram_huffman_code* codes =
        static_cast<cram_huffman_code*>(std::calloc(n, sizeof(cram_huffman_code)));
    if (!codes) {
        cram_codec_free(c);
        return nullptr;
    }
    // Attached before the parsing goes on, so that malformed releases the table in the failures
    // below.
    c->u.huffman.codes = codes;
    int i = 0;
    for (; i < n && cp < end; ++i)
        if (!itf8_next(cp, end, &codes[i].symbol))
            return malformed(c, "huffman");
    if (i < n || !itf8_next(cp, end, &n2) || n2 != n)
        return malformed(c, "huffman");
    int max_len = 0;
    for (i = 0; i < n && cp < end; ++i) {
        if (!itf8_next(cp, end, &codes[i].len) || codes[i].len < 0)
            return malformed(c, "huffman");
        max_len = std::max(max_len, codes[i].len);
    }
    // A Huffman tree over n symbols is at most n - 1 levels deep, so longer codes are refused. For
    // n = 1 this leaves length 0 alone.
    if (i < n || cp != end || max_len >= n || !canonical_codes(codes, n))
        return malformed(c, "huffman");
    set_bits_decoder(c, kind);
    return c;
}

// ---- byte arrays: BYTE_ARRAY_LEN, BYTE_ARRAY_STOP ----------------------------

cram_codec* decoder_init(int codec, const char* data, int size, int kind, int version, int depth);

// Reads a length with one codec, then that many bytes with the other. On entry *count is the room
// in out, on success the length found. Without an output the value is passed over, and the room
// does not matter.
int bal_decode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count)
{
    cram_codec* lc = c->u.byte_array_len.len_codec;
    cram_codec* vc = c->u.byte_array_len.value_codec;
    if (!lc || !vc || !lc->decode || !vc->decode)
        return -1;
    int one = 1;
    int32_t len;
    if (lc->decode(s, lc, in, reinterpret_cast<char*>(&len), &one) < 0 || len < 0)
        return -1;
    // An output buffer bounds the length; a block grows.
    if (out && c->kind != E_BYTE_ARRAY_BLOCK && len > *count)
        return -1;
    int n = len;
    if (vc->decode(s, vc, in, out, &n) < 0)
        return -1;
    *count = len;
    return 0;
}

cram_codec* bal_decode_init(const char* data, int size, int kind, int version, int depth)
{
    cram_codec* c = new_codec(E_BYTE_ARRAY_LEN, kind);
    if (!c)
        return nullptr;
    const char* cp = data;
    const char* end = data + size;
    int32_t id, n;
    // The sub-codec's parameters must lie wholly inside this codec's own; a length reaching past
    // the end is refused before the nested init sees it.
    if (depth >= kMaxNesting || !itf8_next(cp, end, &id) || !itf8_next(cp, end, &n) || n < 0 || end - cp < n)
        return malformed(c, "byte_array_len");
    // The length is a single int whatever the kind of the series, while the value codec further
    // down inherits the kind, so that values meant for a block reach it. Both are attached as soon
    // as they are made, so freeing c releases them after a later failure.
    c->u.byte_array_len.len_codec = decoder_init(id, cp, n, E_INT, version, depth + 1);
    if (!c->u.byte_array_len.len_codec) {
        cram_codec_free(c);
        return nullptr;
    }
    cp += n;
    if (!itf8_next(cp, end, &id) || !itf8_next(cp, end, &n) || n < 0 || end - cp < n)
        return malformed(c, "byte_array_len");
    c->u.byte_array_len.value_codec = decoder_init(id, cp, n, kind, version, depth + 1);
    if (!c->u.byte_array_len.value_codec) {
        cram_codec_free(c);
        return nullptr;
    }
    cp += n;
    if (cp != end)
        return malformed(c, "byte_array_len");
    c->decode = bal_decode;
    return c;
}

// Finds the stop byte from the cursor: the value's length, or -1 for none.
int stop_scan(const cram_block* b, unsigned char stop)
{
    // Callers must have checked that the cursor lies within the data: the size passed to memchr
    // would otherwise be wrong.
    const unsigned char* p = b->data + b->idx;
    const void* hit = std::memchr(p, stop, b->uncomp_size - b->idx);
    return hit ? static_cast<int>(static_cast<const unsigned char*>(hit) - p) : -1;
}

int stop_decode_char(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count)
{
    cram_block* b = find_block(s, c->u.byte_array_stop.content_id);
    if (!b || b->idx < 0 || b->idx >= b->uncomp_size)
        return -1;
    // *count is the room on entry and the length afterwards, without the stop byte. With a tab as
    // stop byte, the data ab, tab, cd, tab yields length 2 and moves the cursor from 0 to 3, past
    // the tab. A value that does not fit leaves the cursor where it was.
    int n = stop_scan(b, c->u.byte_array_stop.stop);
    if (n < 0 || (out && n > *count))
        return -1;
    if (out)
        std::memcpy(out, b->data + b->idx, n);
    b->idx += n + 1;
    *count = n;
    return 0;
}

int stop_decode_block(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count)
{
    cram_block* b = find_block(s, c->u.byte_array_stop.content_id);
    if (!b || !out || b->idx < 0 || b->idx >= b->uncomp_size)
        return -1;
    int n = stop_scan(b, c->u.byte_array_stop.stop);
    // The last value may run to the end of the data without its stop byte.
    int take = n < 0 ? b->uncomp_size - b->idx : n;
    if (cram_block_append(reinterpret_cast<cram_block*>(out), b->data + b->idx, take) < 0)
        return -1;
    // The stop byte is skipped only when there was one. After an unterminated last value the
    // cursor stands exactly at the end, and the next call fails the range check above.
    b->idx += n < 0 ? take : take + 1;
    *count = take;
    return 0;
}

cram_codec* stop_decode_init(const char* data, int size, int kind, int version)
{
    cram_codec* c = new_codec(E_BYTE_ARRAY_STOP, kind);
    if (!c)
        return nullptr;
    if (size < 1)
        return malformed(c, "byte_array_stop");
    c->u.byte_array_stop.stop = static_cast<unsigned char>(data[0]);
    // The major version sits above the low eight bits. Version 1 stores the content id as four
    // little-endian bytes, making five with the stop byte; later versions use ITF8.
    if (version >> 8 == 1) {
        if (size != 5)
            return malformed(c, "byte_array_stop");
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data + 1);
        c->u.byte_array_stop.content_id =
            static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    } else {
        const char* cp = data + 1;
        if (!itf8_next(cp, data + size, &c->u.byte_array_stop.content_id) || cp != data + size)
            return malformed(c, "byte_array_stop");
    }
    c->decode = kind == E_BYTE_ARRAY_BLOCK ? stop_decode_block : stop_decode_char;
    return c;
}

cram_codec* decoder_init(int codec, const char* data, int size, int kind, int version, int depth)
{
    // Empty parameters are let through even with a null pointer; the codec's own init decides
    // whether it can do without them.
    if (size < 0 || (size && !data))
        return nullptr;
    switch (codec) {
    case E_EXTERNAL: return external_decode_init(data, size, kind);
    case E_HUFFMAN: return huffman_decode_init(data, size, kind);
    case E_BYTE_ARRAY_LEN: return bal_decode_init(data, size, kind, version, depth);
    case E_BYTE_ARRAY_STOP: return stop_decode_init(data, size, kind, version);
    case E_BETA: return beta_decode_init(data, size, kind);
    case E_SUBEXP: return subexp_decode_init(data, size, kind);
    case E_GAMMA: return gamma_decode_init(data, size, kind);
    default:
        std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(codec));
        return nullptr;
    }
}

// ---- encoders ----------------------------------------------------------------

int beta_encode_int(cram_slice*, cram_codec* c, const char* in, int count)
{
    if (!c->out)
        return -1;
    for (int i = 0; i < count; ++i) {
        int32_t v;
        std::memcpy(&v, in + 4 * i, sizeof v);
        // Mirror of beta_next: the offset is the negated minimum, so with minimum 5 the value 8 is
        // written as 3. A value outside the range given at init would lose its high bits, since
        // only bit_count bits are written.
        uint32_t u = static_cast<uint32_t>(v) + static_cast<uint32_t>(c->u.beta.offset);
        if (cram_block_put_bits(c->out, u, c->u.beta.bit_count) < 0)
            return -1;
    }
    return 0;
}

int beta_encode_char(cram_slice*, cram_codec* c, const char* in, int count)
{
    if (!c->out)
        return -1;
    for (int i = 0; i < count; ++i) {
        // Bytes count as 0..255, so the range or statistics the codec was made from must treat
        // them as unsigned too.
        uint32_t u = static_cast<unsigned char>(in[i]) + static_cast<uint32_t>(c->u.beta.offset);
        if (cram_block_put_bits(c->out, u, c->u.beta.bit_count) < 0)
            return -1;
    }
    return 0;
}

int beta_store(cram_codec* c, cram_block* b, const char* prefix, int)
{
    // Room for two ITF8 numbers of up to five bytes each.
    char p[10];
    int n = itf8_put(p, c->u.beta.offset);
    n += itf8_put(p + n, c->u.beta.bit_count);
    return store_params(b, prefix, E_BETA, p, n);
}

// Calls f(value, count) for each value with a non-zero count: the array in
// increasing order, then the map.
template <class F>
void each_value(const cram_stats* st, F f)
{
    // The array covers the values 0 to 1023 and the map the others, so a negative value comes
    // after the array's. Ties in huffman_lengths are settled by this order, so changing it can
    // change the codes written.
    for (int i = 0; i < 1024; ++i)
        if (st->freqs[i])
            f(i, st->freqs[i]);
    if (st->h)
        for (const auto& [v, n] : *st->h)
            if (n)
                f(v, n);
}

cram_codec* beta_encode_init(cram_stats* st, int kind, const void* param)
{
    cram_codec* c = new_codec(E_BETA, kind);
    if (!c)
        return nullptr;
    // A full int32 range spans more than an int32 holds, so the limits are kept in 64 bits.
    int64_t lo, hi;
    // A given range replaces the statistics, which may then be null; without one, st must be
    // present.
    if (param) {
        const cram_beta_range* r = static_cast<const cram_beta_range*>(param);
        lo = r->min, hi = r->max;
    } else {
        bool any = false;
        lo = hi = 0;
        each_value(st, [&](int v, int) {
            if (!any || v < lo)
                lo = v;
            if (!any || v > hi)
                hi = v;
            any = true;
        });
    }
    assert(hi >= lo);
    // Counts the bits of the widest difference: 5..12 differs by 7 and takes 3 bits. A single
    // distinct value takes none, and the header's offset alone reproduces it.
    int bits = 0;
    for (uint64_t r = static_cast<uint64_t>(hi - lo); r; r >>= 1)
        ++bits;
    c->u.beta.offset = static_cast<int>(-lo);
    c->u.beta.bit_count = bits;
    c->encode = is_int_kind(kind) ? beta_encode_int : beta_encode_char;
    c->store = beta_store;
    return c;
}

// Code lengths of a Huffman tree over the weights: leaves first, each merge
// appends its node; equal weights keep the earlier node first.
std::vector<int> huffman_lengths(const std::vector<int64_t>& leaf)
{
    size_t n = leaf.size();
    std::vector<int64_t> w(leaf);
    std::vector<int> parent(n, -1);
    std::vector<char> merged(n, 0);
    // Each round joins the two lightest nodes not yet merged and ends when just one is left.
    // Weights 5, 2, 1 first join 1 and 2 into a node of 3, then that with 5, which gives lengths
    // 1, 2, 2. A lone leaf is never merged and keeps length 0.
    for (;;) {
        int lo1 = -1, lo2 = -1;
        for (size_t i = 0; i < w.size(); ++i) {
            if (merged[i])
                continue;
            if (lo1 < 0 || w[i] < w[lo1]) {
                lo2 = lo1;
                lo1 = static_cast<int>(i);
            } else if (lo2 < 0 || w[i] < w[lo2]) {
                lo2 = static_cast<int>(i);
            }
        }
        if (lo2 < 0)
            break;
        int node = static_cast<int>(w.size());
        w.push_back(w[lo1] + w[lo2]);
        parent.push_back(-1);
        merged.push_back(0);
        parent[lo1] = parent[lo2] = node;
        merged[lo1] = merged[lo2] = 1;
    }
    std::vector<int> len(n, 0);
    // A leaf's code length is its number of ancestors. Parents have higher indexes than their
    // children, so the walk up ends at the root's -1.
    for (size_t i = 0; i < n; ++i)
        for (int p = parent[i]; p >= 0; p = parent[p])
            ++len[i];
    return len;
}

int huffman_code_of(const cram_codec* c, int32_t sym)
{
    // Small symbols are looked up directly, shifted by one so that -1 has a place; others are
    // searched for. Either way -1 means that the symbol was not in the statistics, and huffman_put
    // then fails without writing bits.
    if (sym >= -1 && sym <= 127)
        return c->u.e_huffman.symbol_index[sym + 1];
    for (int i = 0; i < c->u.e_huffman.nvals; ++i)
        if (c->u.e_huffman.codes[i].symbol == sym)
            return i;
    return -1;
}

int huffman_put(cram_codec* c, int32_t sym)
{
    int i = huffman_code_of(c, sym);
    if (i < 0)
        return -1;
    const cram_huffman_code& e = c->u.e_huffman.codes[i];
    return cram_block_put_bits(c->out, static_cast<uint32_t>(e.code), e.len);
}

int huffman_encode_int(cram_slice*, cram_codec* c, const char* in, int count)
{
    // A single symbol has a code of no bits, so there is nothing to write and no output block is
    // needed. The decoder takes the symbol from the header.
    if (c->u.e_huffman.codes[0].len == 0)
        return 0;
    if (!c->out)
        return -1;
    for (int i = 0; i < count; ++i) {
        int32_t v;
        std::memcpy(&v, in + 4 * i, sizeof v);
        if (huffman_put(c, v) < 0)
            return -1;
    }
    return 0;
}

int huffman_encode_char(cram_slice*, cram_codec* c, const char* in, int count)
{
    if (c->u.e_huffman.codes[0].len == 0)
        return 0;
    if (!c->out)
        return -1;
    for (int i = 0; i < count; ++i)
        if (huffman_put(c, static_cast<unsigned char>(in[i])) < 0)
            return -1;
    return 0;
}

int huffman_store(cram_codec* c, cram_block* b, const char* prefix, int)
{
    // The parameters are gathered in a block of their own because their length has to be written
    // in front of them.
    cram_block* t = cram_new_block(EXTERNAL, 0);
    if (!t)
        return -1;
    int n = c->u.e_huffman.nvals;
    bool ok = itf8_put_block(t, n) >= 0;
    // Writes the layout that huffman_decode_init reads. Symbols 65, 66, 67 with lengths 1, 2, 2
    // become 3 65 66 67 3 1 2 2. The codes are left out, since canonical_codes rebuilds them.
    for (int i = 0; ok && i < n; ++i)
        ok = itf8_put_block(t, c->u.e_huffman.codes[i].symbol) >= 0;
    ok = ok && itf8_put_block(t, n) >= 0;
    for (int i = 0; ok && i < n; ++i)
        ok = itf8_put_block(t, c->u.e_huffman.codes[i].len) >= 0;
    int r = ok ? store_params(b, prefix, E_HUFFMAN, reinterpret_cast<char*>(t->data), t->uncomp_size) : -1;
    cram_free_block(t);
    return r;
}

cram_codec* huffman_encode_init(cram_stats* st, int kind)
{
    std::vector<int32_t> syms;
    std::vector<int64_t> weights;
    // Needs statistics with at least one counted value: an empty table would leave the encoder
    // without codes[0], which encoding reads first.
    each_value(st, [&](int v, int n) {
        assert(n > 0);
        syms.push_back(v);
        weights.push_back(n);
    });
    assert(!syms.empty());
    std::vector<int> len = huffman_lengths(weights);
    int n = static_cast<int>(syms.size());
    cram_codec* c = new_codec(E_HUFFMAN, kind);
    cram_huffman_code* codes =
        c ? static_cast<cram_huffman_code*>(std::calloc(n, sizeof(cram_huffman_code))) : nullptr;
    if (!codes) {
        cram_codec_free(c);
        return nullptr;
    }
    // encode is set before the table is attached, because cram_codec_free looks at it to choose
    // the union member that holds the table.
    c->encode = is_int_kind(kind) ? huffman_encode_int : huffman_encode_char;
    c->store = huffman_store;
    c->u.e_huffman.codes = codes;
    c->u.e_huffman.nvals = n;
    for (int i = 0; i < n; ++i)
        codes[i].symbol = syms[i], codes[i].len = len[i];
    // Statistics that choose Huffman hold few samples, so codes stay short.
    bool fits = canonical_codes(codes, n);
    assert(fits);
    (void)fits;
    // Filled only after canonical_codes, which sorts the table: indexes taken earlier would point
    // at other symbols.
    std::fill(std::begin(c->u.e_huffman.symbol_index), std::end(c->u.e_huffman.symbol_index), -1);
    for (int i = 0; i < n; ++i)
        if (codes[i].symbol >= -1 && codes[i].symbol <= 127)
            c->u.e_huffman.symbol_index[codes[i].symbol + 1] = i;
    return c;
}

int bal_encode(cram_slice* s, cram_codec* c, const char* in, int count)
{
    cram_codec* lc = c->u.e_byte_array_len.len_codec;
    cram_codec* vc = c->u.e_byte_array_len.value_codec;
    // The length goes out before the bytes, the order in which bal_decode asks for them. Both
    // sub-codecs write to their own out blocks, which this function does not set.
    int32_t len = count;
    int r1 = lc->encode(s, lc, reinterpret_cast<const char*>(&len), 1);
    int r2 = vc->encode(s, vc, in, count);
    return r1 < 0 || r2 < 0 ? -1 : 0;
}

int bal_store(cram_codec* c, cram_block* b, const char* prefix, int version)
{
    cram_block* t = cram_new_block(EXTERNAL, 0);
    if (!t)
        return -1;
    cram_codec* lc = c->u.e_byte_array_len.len_codec;
    cram_codec* vc = c->u.e_byte_array_len.value_codec;
    int r = -1;
    // The nested descriptions carry no prefix and stand in the order that bal_decode_init expects,
    // length codec first.
    if (lc->store(lc, t, nullptr, version) >= 0 && vc->store(vc, t, nullptr, version) >= 0)
        r = store_params(b, prefix, E_BYTE_ARRAY_LEN, reinterpret_cast<char*>(t->data), t->uncomp_size);
    cram_free_block(t);
    return r;
}

cram_codec* bal_encode_init(int kind, const void* param, int version)
{
    cram_codec* c = new_codec(E_BYTE_ARRAY_LEN, kind);
    if (!c)
        return nullptr;
    // Marked an encoder first, so a failure frees the encoder's members.
    c->encode = bal_encode;
    c->store = bal_store;
    const cram_byte_array_len_param* p = static_cast<const cram_byte_array_len_param*>(param);
    auto& e = c->u.e_byte_array_len;
    e.len_encoding_id = p->len_encoding;
    e.value_encoding_id = p->value_encoding;
    e.len_params = p->len_param;
    e.value_params = p->value_param;
    // Both sub-encoders are made without statistics, so their encodings must work from parameters
    // alone.
    e.len_codec = cram_encoder_init(p->len_encoding, nullptr, E_INT, p->len_param, version);
    e.value_codec = cram_encoder_init(p->value_encoding, nullptr, E_BYTE_ARRAY, p->value_param, version);
    // One of the two may have succeeded; freeing c releases it as well.
    if (!e.len_codec || !e.value_codec) {
        cram_codec_free(c);
        return nullptr;
    }
    return c;
}

int stop_encode(cram_slice*, cram_codec* c, const char* in, int count)
{
    // The value must not contain the stop byte, or decoding would end there. An empty value is
    // written as the stop byte alone.
    if (!c->out || cram_block_append(c->out, in, count) < 0)
        return -1;
    return cram_block_append(c->out, &c->u.byte_array_stop.stop, 1);
}

int stop_store(cram_codec* c, cram_block* b, const char* prefix, int version)
{
    // One stop byte plus an ITF8 id of up to five bytes; the fixed form of version 1 needs five
    // bytes in all and mirrors stop_decode_init.
    char p[6];
    p[0] = static_cast<char>(c->u.byte_array_stop.stop);
    int n = 1;
    if (version >> 8 == 1) {
        uint32_t id = static_cast<uint32_t>(c->u.byte_array_stop.content_id);
        for (int k = 0; k < 4; ++k)
            p[n++] = static_cast<char>(id >> (8 * k));
    } else {
        n += itf8_put(p + 1, c->u.byte_array_stop.content_id);
    }
    return store_params(b, prefix, E_BYTE_ARRAY_STOP, p, n);
}

}  // namespace

// ---- public --------------------------------------------------------------------

const char* cram_encoding_name(int codec)
{
    // The position in this list is the encoding id, so the order must not change.
    static const char* const names[] = {"NULL",   "EXTERNAL", "GOLOMB",      "HUFFMAN", "BYTE_ARRAY_LEN",
                                        "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};
    return codec >= 0 && codec <= 9 ? names[codec] : "(unknown)";
}

cram_codec* cram_decoder_init(int codec, const char* data, int size, int kind, int version)
{
    return decoder_init(codec, data, size, kind, version, 0);
}

cram_codec* cram_encoder_init(int codec, cram_stats* st, int kind, const void* param, int version)
{
    // A series without samples gets no encoder, and null here is not a failure of memory. Null
    // statistics are let through for the encodings that work from param.
    if (st && st->nsamp <= 0)
        return nullptr;
    cram_codec* c = nullptr;
    switch (codec) {
    case E_EXTERNAL:
        assert(kind != E_BYTE_ARRAY_BLOCK);
        if ((c = new_codec(E_EXTERNAL, kind))) {
            // What param points to depends on the encoding: an int for EXTERNAL, cram_stop_param
            // for BYTE_ARRAY_STOP, cram_beta_range for BETA. The compiler cannot check the match.
            c->u.external.content_id = *static_cast<const int*>(param);
            c->u.external.type = kind;
            c->encode = is_int_kind(kind) ? external_encode_int : external_encode_char;
            c->store = external_store;
        }
        return c;
    case E_HUFFMAN: return huffman_encode_init(st, kind);
    case E_BYTE_ARRAY_LEN: return bal_encode_init(kind, param, version);
    case E_BYTE_ARRAY_STOP:
        if ((c = new_codec(E_BYTE_ARRAY_STOP, kind))) {
            const cram_stop_param* p = static_cast<const cram_stop_param*>(param);
            c->u.byte_array_stop.stop = static_cast<unsigned char>(p->stop);
            c->u.byte_array_stop.content_id = p->content_id;
            c->encode = stop_encode;
            c->store = stop_store;
        }
        return c;
    case E_BETA: return beta_encode_init(st, kind, param);
    default:
        // The container encoder asks only for encodings that have encoders.
        std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(codec));
        // An encoding without an encoder is a mistake in the calling code rather than in the data,
        // so the program stops instead of returning null.
        std::abort();
    }
}

void cram_codec_free(cram_codec* c)
{
    if (!c)
        return;
    // Encoder and decoder keep their pointers in different union members, and a set encode marks
    // the encoder. An init that attaches memory to an encoder must therefore set encode first.
    bool encoder = c->encode != nullptr;
    if (c->codec == E_HUFFMAN)
        std::free(encoder ? c->u.e_huffman.codes : c->u.huffman.codes);
    if (c->codec == E_BYTE_ARRAY_LEN) {
        cram_codec_free(encoder ? c->u.e_byte_array_len.len_codec : c->u.byte_array_len.len_codec);
        cram_codec_free(encoder ? c->u.e_byte_array_len.value_codec : c->u.byte_array_len.value_codec);
    }
    delete c;
}

// The result is 64 bits wide so that a full 32-bit value stays positive and -1 remains free for
// failure.
int64_t cram_block_get_bits(cram_block* b, int n)
{
    if (n < 0 || n > 32)
        return -1;
    if (n == 0)
        return 0;
    // Bits left from the cursor: the current byte's bit..0, then whole bytes.
    int64_t left = b->byte < static_cast<size_t>(b->uncomp_size) && b->bit >= 0 && b->bit <= 7
                       ? (static_cast<int64_t>(b->uncomp_size) - static_cast<int64_t>(b->byte) - 1) * 8 +
                             b->bit + 1
                       : 0;
    // With two bytes and the cursor at byte 0, bit 4, there are 8 + 5 = 13 bits left. The test
    // comes before the first read, so a failed call leaves the cursor in place.
    if (left < n)
        return -1;
    uint64_t v = 0;
    // bit runs from 7 down to 0 within a byte, and the first bit read ends up highest in the
    // result.
    for (int i = 0; i < n; ++i) {
        v = v << 1 | ((b->data[b->byte] >> b->bit) & 1);
        if (--b->bit < 0) {
            b->bit = 7;
            ++b->byte;
        }
    }
    return static_cast<int64_t>(v);
}

int cram_block_put_bits(cram_block* b, uint32_t v, int n)
{
    if (n < 0 || n > 32)
        return -1;
    for (int i = n - 1; i >= 0; --i) {
        // Bit 7 means that a new byte begins. It needs room and must be cleared, because the bits
        // are only ever set with an or below.
        if (b->bit == 7) {
            if (cram_block_grow(b, 4) < 0)
                return -1;
            b->data[b->byte] = 0;
        }
        if ((v >> i) & 1)
            b->data[b->byte] |= static_cast<unsigned char>(1u << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            ++b->byte;
        }
    }
    // A partly filled byte counts as whole: after 11 bits from the start, byte is 1 and bit is 4,
    // so the size is 2. The unused low bits stay zero, and the next call goes on filling them.
    b->uncomp_size = static_cast<int>(b->byte) + (b->bit != 7);
    return 0;
}
