/*
 * Checks the CRAM codecs against hand-written bytes and bits: parameter strings go into
 * cram_decoder_init, encoders come from cram_encoder_init, and what they produce is compared with
 * literal results. The helpers build parameters, core bit blocks and slices of external blocks,
 * and tie codecs and statistics to unique_ptr. Round-trip tests store an encoder's parameters,
 * drop the leading codec id and size bytes, and build a decoder from the rest. An encoder writes
 * to the block in its out field, set before encode. Reading moves a cursor kept in the block (byte
 * and bit for bits, idx for bytes), so tests reset it before reading the same data again.
 */
#include "readdata/cram/cram_codecs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cram_fixture.h"

namespace {

struct CodecDeleter {
    void operator()(cram_codec* c) const { cram_codec_free(c); }
};
using CodecPtr = std::unique_ptr<cram_codec, CodecDeleter>;

struct StatsDeleter {
    void operator()(cram_stats* s) const { cram_stats_free(s); }
};
using StatsPtr = std::unique_ptr<cram_stats, StatsDeleter>;

// Takes ints so that values such as 0x80 can be listed without narrowing errors. The result may
// hold zero bytes, so use its size and never treat it as a C string.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// Concatenates the ITF8 forms of the values. Five bytes are enough for one value, since ITF8
// spends at most five on 32 bits; negative numbers take all five.
std::string itf8s(std::initializer_list<int32_t> v)
{
    std::string s;
    for (int32_t x : v) {
        char b[5];
        s.append(b, itf8_put(b, x));
    }
    return s;
}

// Passes the length explicitly because parameters often contain zero bytes. The result is null
// when the parameters are refused, which the tests compare against directly. The default version
// 768 is 0x300.
CodecPtr decoder(int id, const std::string& params, int kind, int version = 768)
{
    return CodecPtr(cram_decoder_init(id, params.data(), static_cast<int>(params.size()), kind, version));
}

// A slice whose external blocks are found by content id.
struct SliceWith {
    // The slice owns its block array and the blocks in it: each one is released from its BlockPtr
    // into the array, and cram_free_slice in the destructor frees them. Pointers from block() are
    // therefore borrowed and end with this object.
    cram_slice* s = cram_new_slice(MAPPED_SLICE, 0);
    explicit SliceWith(std::vector<std::pair<int, std::string>> blocks)
    {
        s->hdr->num_blocks = static_cast<int>(blocks.size());
        // One entry more than needed keeps the allocation non-empty even for an empty list, and
        // calloc leaves the extra entry null.
        s->block = static_cast<cram_block**>(std::calloc(blocks.size() + 1, sizeof(cram_block*)));
        for (size_t i = 0; i < blocks.size(); ++i)
            s->block[i] = blockWith(blocks[i].second, EXTERNAL, blocks[i].first).release();
    }
    ~SliceWith() { cram_free_slice(s, false); }
    cram_block* block(int i) const { return s->block[i]; }
};

// Packs a string of '0'/'1' into a core block, bit cursor at the start.
BlockPtr bitsBlock(const std::string& bits)
{
    BlockPtr b(cram_new_block(CORE, 0));
    for (char c : bits)
        cram_block_put_bits(b.get(), c == '1', 1);
    // Writing left the cursor behind the last bit. Bits are read from the top of each byte, so the
    // start is byte 0, bit 7.
    b->byte = 0;
    b->bit = 7;
    return b;
}

// Returns what store writes: codec id, parameter size, then the parameters. The block starts
// empty, so the returned count must equal its whole size.
std::string stored(cram_codec* c, int version = 768)
{
    BlockPtr b(cram_new_block(EXTERNAL, 0));
    int n = c->store(c, b.get(), nullptr, version);
    EXPECT_EQ(n, b->uncomp_size);
    return blockData(b.get());
}

// ---- names and unsupported ids ---------------------------------------------------

TEST(CramCodecs, UnimplementedIdsAreNamedAndRefused)
{
    const struct {
        int id;
        const char* name;
    } cases[] = {{0, "NULL"}, {2, "GOLOMB"}, {8, "GOLOMB_RICE"}, {12, "(unknown)"}, {-1, "(unknown)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(cram_encoding_name(c.id), c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(decoder(c.id, bytes({1}), E_INT), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Unimplemented codec of type ") + c.name + "\n");
    }
}

TEST(CramCodecs, MalformedParametersAreRefusedWithTheirMessage)
{
    // Each entry breaks one rule of the parameter layout. For example, {1, 1, 5, 1, 1, 6, 0} holds
    // a length codec (id 1, one byte, content id 5) and a value codec (id 1, one byte, content id
    // 6), and the final 0 belongs to neither. Three 1-bit codes cannot exist because 0 and 1
    // already use up that length.
    const struct {
        int id;
        std::string params;
        int kind;
        const char* message;
    } cases[] = {
        {E_EXTERNAL, bytes({5, 0}), E_INT, "external"},          // a byte left over
        {E_EXTERNAL, bytes({0x80}), E_INT, "external"},          // ITF8 cut short
        {E_BETA, bytes({0, 8, 0}), E_INT, "beta"},
        {E_BETA, bytes({0, 33}), E_INT, "beta"},                 // wider than a value
        {E_BETA, bytes({0, 8}), E_BYTE_ARRAY_BLOCK, "beta"},
        {E_SUBEXP, bytes({0}), E_INT, "subexp"},
        {E_GAMMA, bytes({0, 0}), E_INT, "gamma"},
        {E_HUFFMAN, bytes({2, 1, 2, 2, 2, 2}), E_INT, "huffman"},  // longest length not below count
        {E_HUFFMAN, bytes({2, 1, 2}), E_INT, "huffman"},           // no second count
        {E_HUFFMAN, bytes({2, 1, 2, 3, 1, 1}), E_INT, "huffman"},  // second count differs
        {E_HUFFMAN, bytes({2, 1, 2, 2, 1}), E_INT, "huffman"},     // a length missing
        {E_HUFFMAN, bytes({3, 1, 2, 3, 3, 1, 1, 1}), E_INT, "huffman"},  // three 1-bit codes
        {E_HUFFMAN, bytes({0x7F, 1}), E_INT, "huffman"},           // more codes than bytes
        {E_HUFFMAN, bytes({0, 1, 1}), E_INT, "huffman"},           // no codes, one length
        {E_HUFFMAN, bytes({0, 0, 0}), E_INT, "huffman"},           // a byte after both lists
        {E_HUFFMAN, bytes({1, 65, 1, 0}), E_BYTE_ARRAY_BLOCK, "huffman"},
        {E_BYTE_ARRAY_STOP, bytes({9, 5, 0}), E_BYTE_ARRAY, "byte_array_stop"},
        {E_BYTE_ARRAY_STOP, "", E_BYTE_ARRAY, "byte_array_stop"},
        {E_BYTE_ARRAY_LEN, bytes({1, 1, 5, 1, 1, 6, 0}), E_BYTE_ARRAY, "byte_array_len"},
        {E_BYTE_ARRAY_LEN, bytes({1, 9, 5}), E_BYTE_ARRAY, "byte_array_len"},  // size past the end
    };
    for (const auto& c : cases) {
        // The loop variable must stay a reference, since the case number is its distance from the
        // start of the array.
        SCOPED_TRACE(testing::Message() << c.message << " case " << (&c - cases));
        testing::internal::CaptureStderr();
        EXPECT_EQ(decoder(c.id, c.params, c.kind), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Malformed ") + c.message + " header stream\n");
    }
}

// ---- EXTERNAL ------------------------------------------------------------------------

TEST(CramCodecs, ExternalDecodesRunsAndStopsAtTheEndOfItsBlock)
{
    SliceWith slice({{3, bytes({1, 2})}, {5, "ABCDE"}});
    CodecPtr ints = decoder(E_EXTERNAL, bytes({3}), E_INT);
    ASSERT_TRUE(ints);
    int32_t v[3] = {0, 0, 0};
    int n = 3;
    // Three values are wanted but the block holds two. The call fails, yet the two that were read
    // stay in the output and idx has moved past them, so a failed decode is not undone.
    EXPECT_EQ(ints->decode(slice.s, ints.get(), nullptr, reinterpret_cast<char*>(v), &n), -1);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(slice.block(0)->idx, 2);

    CodecPtr chars = decoder(E_EXTERNAL, bytes({5}), E_BYTE);
    char out[8] = {};
    n = 2;
    EXPECT_EQ(chars->decode(slice.s, chars.get(), nullptr, out, &n), 0);
    EXPECT_EQ(std::string(out, 2), "AB");
    // A null output still moves the cursor: after "AB" this passes over C, which leaves D and E
    // for the next request of three.
    n = 1;  // skipped without an output
    EXPECT_EQ(chars->decode(slice.s, chars.get(), nullptr, nullptr, &n), 0);
    n = 3;  // only two left
    EXPECT_EQ(chars->decode(slice.s, chars.get(), nullptr, out, &n), -1);

    CodecPtr blocks = decoder(E_EXTERNAL, bytes({5}), E_BYTE_ARRAY_BLOCK);
    // Back to B, so that three bytes give "BCD" and only E remains for the failing request. For
    // E_BYTE_ARRAY_BLOCK the output argument is really a cram_block, cast to char*, and the bytes
    // are appended to it.
    slice.block(1)->idx = 1;
    BlockPtr dst(cram_new_block(EXTERNAL, 0));
    n = 3;
    EXPECT_EQ(blocks->decode(slice.s, blocks.get(), nullptr, reinterpret_cast<char*>(dst.get()), &n), 0);
    EXPECT_EQ(blockData(dst.get()), "BCD");
    n = 2;
    EXPECT_EQ(blocks->decode(slice.s, blocks.get(), nullptr, reinterpret_cast<char*>(dst.get()), &n), -1);

    // A missing block fails only when values are wanted.
    CodecPtr missing = decoder(E_EXTERNAL, bytes({9}), E_BYTE);
    n = 0;
    EXPECT_EQ(missing->decode(slice.s, missing.get(), nullptr, out, &n), 0);
    n = 1;
    EXPECT_EQ(missing->decode(slice.s, missing.get(), nullptr, out, &n), -1);
}

TEST(CramCodecs, ExternalEncodesAndStoresItsContentId)
{
    int id = 200;
    CodecPtr c(cram_encoder_init(E_EXTERNAL, nullptr, E_INT, &id, 768));
    ASSERT_TRUE(c);
    // Codec id 1, two parameter bytes, then content id 200, which needs two ITF8 bytes because one
    // byte holds at most 127.
    EXPECT_EQ(stored(c.get()), bytes({1, 2, 0x80, 200}));
    BlockPtr out(cram_new_block(EXTERNAL, id));
    c->out = out.get();
    int32_t v = 300;
    EXPECT_EQ(c->encode(nullptr, c.get(), reinterpret_cast<char*>(&v), 1), 0);
    // 300 is 0x12C; the two-byte form puts the high bits behind the 0x80 marker, giving 0x81 0x2C.
    EXPECT_EQ(blockData(out.get()), bytes({0x81, 0x2C}));

    BlockPtr withPrefix(cram_new_block(EXTERNAL, 0));
    // The returned count includes the prefix: two bytes of "AP" plus the four stored before.
    EXPECT_EQ(c->store(c.get(), withPrefix.get(), "AP", 768), 6);
    EXPECT_EQ(blockData(withPrefix.get()), "AP" + bytes({1, 2, 0x80, 200}));
}

// ---- bit codecs -------------------------------------------------------------------------

TEST(CramCodecs, BitCodecsDecodeTheirCodes)
{
    // The offset is subtracted from the code read, so gamma 00101 with offset 1 gives 5 - 1 = 4.
    // Subexp with k = 2 reads a run of ones ended by a zero, then more bits: 0 11 is 3, 10 01 is 4
    // + 1 = 5, and 110 010 is 8 + 2 = 10. Huffman codes go by length, then by symbol value and not
    // by list order: in the last case -1 gets 0, 5 gets 10 and 0x7F gets 11.
    const struct {
        int id;
        std::string params;
        const char* bits;
        std::vector<int32_t> values;
    } cases[] = {
        {E_BETA, bytes({0, 3}), "101011", {5, 3}},
        {E_BETA, bytes({5, 0}), "", {-5, -5, -5}},                 // no bits read at all
        {E_BETA, bytes({0x81, 0x2C, 2}), "11", {3 - 300}},         // offset 300
        {E_GAMMA, bytes({0}), "1" "010" "011" "00100", {1, 2, 3, 4}},
        {E_GAMMA, bytes({1}), "1" "00101", {0, 4}},
        {E_SUBEXP, bytes({0, 2}), "011" "1001" "110010", {3, 5, 10}},
        {E_SUBEXP, bytes({0, 0}), "0" "10" "1100", {0, 1, 2}},
        {E_HUFFMAN, bytes({1, 65, 1, 0}), "", {65, 65}},                                   // one symbol
        {E_HUFFMAN, bytes({2, 7, 9, 2, 1, 1}), "10", {9, 7}},                               // codes 0, 1
        {E_HUFFMAN, bytes({3, 1, 2, 3, 3, 1, 2, 2}), "0" "10" "11" "0", {1, 2, 3, 1}},    // 0 10 11
        {E_HUFFMAN, bytes({3, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 5, 3, 2, 1, 2}), "11" "0" "10",
         {0x7F, -1, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << cram_encoding_name(c.id) << " case " << (&c - cases));
        CodecPtr d = decoder(c.id, c.params, E_INT);
        ASSERT_TRUE(d);
        BlockPtr core = bitsBlock(c.bits);
        std::vector<int32_t> got(c.values.size());
        int n = static_cast<int>(got.size());
        // These codecs read only the core block, so no slice is needed. For the cases with no bits
        // the block is empty, and decoding must still succeed.
        EXPECT_EQ(d->decode(nullptr, d.get(), core.get(), reinterpret_cast<char*>(got.data()), &n), 0);
        EXPECT_EQ(got, c.values);
    }
}

TEST(CramCodecs, BitCodecsFailWhenTheBitsRunOut)
{
    // With eight ones, two 3-bit beta values use six bits and leave too few for a third. The
    // Huffman code 11 fits four times, and gamma reads each single 1 as a value. Subexp never
    // finds the zero that ends its run, so nothing fits.
    const struct {
        int id;
        std::string params;
        int fits;  // values in the 8 one-bits
    } cases[] = {
        {E_BETA, bytes({0, 3}), 2},
        {E_HUFFMAN, bytes({3, 1, 2, 3, 3, 1, 2, 2}), 4},
        {E_GAMMA, bytes({0}), 8},
        {E_SUBEXP, bytes({0, 1}), 0},  // a unary run past the data
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cram_encoding_name(c.id));
        CodecPtr d = decoder(c.id, c.params, E_INT);
        BlockPtr core = bitsBlock("11111111");
        // The extra element gives the failing decode somewhere to write, and keeps the pointer
        // usable when fits is 0. Asking for zero values must succeed.
        std::vector<int32_t> got(c.fits + 1);
        int n = c.fits;
        EXPECT_EQ(d->decode(nullptr, d.get(), core.get(), reinterpret_cast<char*>(got.data()), &n), 0);
        n = 1;
        EXPECT_EQ(d->decode(nullptr, d.get(), core.get(), reinterpret_cast<char*>(got.data()), &n), -1);
    }
}

TEST(CramCodecs, HuffmanByteDecoderSkipsWithoutOutputAndRefusesWithoutCodes)
{
    // Codes 0, 10, 11 for 'A', 'B', 'C'.
    CodecPtr d = decoder(E_HUFFMAN, bytes({3, 'A', 'B', 'C', 3, 1, 2, 2}), E_BYTE);
    ASSERT_TRUE(d);
    // The bits spell A, C, B, A. The first is consumed without an output, so the next three come
    // out as "CBA".
    BlockPtr core = bitsBlock("0" "11" "10" "0");
    char out[4] = {};
    int n = 1;
    EXPECT_EQ(d->decode(nullptr, d.get(), core.get(), nullptr, &n), 0);
    n = 3;
    EXPECT_EQ(d->decode(nullptr, d.get(), core.get(), out, &n), 0);
    EXPECT_EQ(std::string(out, 3), "CBA");

    // A lone symbol has a code of length 0, so decoding reads no bits and even a null core block
    // is acceptable.
    CodecPtr one = decoder(E_HUFFMAN, bytes({1, 'A', 1, 0}), E_BYTE);
    n = 2;
    EXPECT_EQ(one->decode(nullptr, one.get(), nullptr, nullptr, &n), 0);  // nothing to do
    // No codes, with or without the empty list of lengths (htsjdk writes
    // it for series it never uses).
    for (const std::string& params : {bytes({0}), bytes({0, 0})}) {
        CodecPtr none = decoder(E_HUFFMAN, params, E_INT);
        ASSERT_TRUE(none) << params.size();
        // A decoder without codes can be created, but it has no symbol to return, so asking for a
        // single value fails.
        n = 1;
        int32_t v;
        EXPECT_EQ(none->decode(nullptr, none.get(), core.get(), reinterpret_cast<char*>(&v), &n), -1);
    }
}

TEST(CramCodecs, HuffmanEncoderBuildsCanonicalCodesFromStatistics)
{
    StatsPtr st(cram_stats_create());
    cram_stats_add(st.get(), 7);
    CodecPtr single(cram_encoder_init(E_HUFFMAN, st.get(), E_INT, nullptr, 768));
    ASSERT_TRUE(single);
    // Huffman is codec id 3 with four parameter bytes: one symbol, 7, then one length, 0. Encoding
    // 7 therefore adds nothing to the core block.
    EXPECT_EQ(stored(single.get()), bytes({3, 4, 1, 7, 1, 0}));
    BlockPtr core(cram_new_block(CORE, 0));
    single->out = core.get();
    int32_t seven = 7;
    EXPECT_EQ(single->encode(nullptr, single.get(), reinterpret_cast<char*>(&seven), 1), 0);
    EXPECT_EQ(core->uncomp_size, 0);

    // Skewed counts over the array, the map and negative values.
    StatsPtr many(cram_stats_create());
    // Joining the two smallest weights each time gives 1+3=4, 4+5=9, 9+10=19, 19+20=39 and
    // 39+50=89. The value counted 50 times thus gets one bit, and those counted 3 and 1 times get
    // five bits each.
    const std::vector<std::pair<int32_t, int>> counts = {{0, 50}, {1, 20}, {-1, 10}, {2000, 5}, {300, 3}, {-70000, 1}};
    std::vector<int32_t> values;
    for (auto [v, k] : counts)
        for (int i = 0; i < k; ++i) {
            cram_stats_add(many.get(), v);
            values.push_back(v);
        }
    CodecPtr enc(cram_encoder_init(E_HUFFMAN, many.get(), E_INT, nullptr, 768));
    ASSERT_TRUE(enc);
    // Equal weights keep the earlier node first; lengths 1, 2, 3, 4, 5, 5.
    std::string params = stored(enc.get()).substr(2);
    // Symbols are listed by code length and, within a length, by value, which puts -70000 before
    // 300. The 24 parameter bytes need a single size byte, so substr(2) removes exactly the id and
    // the size.
    EXPECT_EQ(params, itf8s({6, 0, 1, -1, 2000, -70000, 300, 6, 1, 2, 3, 4, 5, 5}));
    BlockPtr bits(cram_new_block(CORE, 0));
    enc->out = bits.get();
    EXPECT_EQ(enc->encode(nullptr, enc.get(), reinterpret_cast<char*>(values.data()),
                          static_cast<int>(values.size())),
              0);
    // 5 was never counted, so it has no code and encoding it must fail.
    int32_t absent = 5;
    EXPECT_EQ(enc->encode(nullptr, enc.get(), reinterpret_cast<char*>(&absent), 1), -1);

    CodecPtr dec = decoder(E_HUFFMAN, params, E_INT);
    ASSERT_TRUE(dec);
    // Encoding left the cursor at the end of the block, so it goes back to the first bit before
    // the same block is decoded.
    bits->byte = 0, bits->bit = 7;
    std::vector<int32_t> back(values.size());
    int n = static_cast<int>(back.size());
    EXPECT_EQ(dec->decode(nullptr, dec.get(), bits.get(), reinterpret_cast<char*>(back.data()), &n), 0);
    EXPECT_EQ(back, values);
}

TEST(CramCodecs, HuffmanByteEncoderTakesBytesAsUnsigned)
{
    StatsPtr st(cram_stats_create());
    // The statistics hold 200 as a positive number, while the same byte in a signed char is -56.
    // The encoder has to widen bytes as unsigned, or it would find no code for it.
    for (int v : {int{'#'}, int{'#'}, int{'F'}, 200})
        cram_stats_add(st.get(), v);
    CodecPtr enc(cram_encoder_init(E_HUFFMAN, st.get(), E_BYTE, nullptr, 768));
    BlockPtr core(cram_new_block(CORE, 0));
    enc->out = core.get();
    std::string in = bytes({'F', 200, '#'});
    EXPECT_EQ(enc->encode(nullptr, enc.get(), in.data(), 3), 0);
    CodecPtr dec = decoder(E_HUFFMAN, stored(enc.get()).substr(2), E_BYTE);
    core->byte = 0, core->bit = 7;
    char out[3];
    int n = 3;
    EXPECT_EQ(dec->decode(nullptr, dec.get(), core.get(), out, &n), 0);
    EXPECT_EQ(std::string(out, 3), in);
}

TEST(CramCodecs, BetaEncodesWithinTheRangeOfItsStatistics)
{
    StatsPtr st(cram_stats_create());
    for (int v : {-3, 4, 0, 2000})
        cram_stats_add(st.get(), v);
    CodecPtr enc(cram_encoder_init(E_BETA, st.get(), E_INT, nullptr, 768));
    ASSERT_TRUE(enc);
    // The smallest value, -3, gives offset 3, so codes run from 0 to 2003. That needs 11 bits, as
    // 1024 <= 2003 < 2048, and four values take 44 bits, or six bytes.
    EXPECT_EQ(enc->u.beta.offset, 3);
    EXPECT_EQ(enc->u.beta.bit_count, 11);
    EXPECT_EQ(stored(enc.get()), bytes({6, 2, 3, 11}));
    BlockPtr core(cram_new_block(CORE, 0));
    enc->out = core.get();
    std::vector<int32_t> values = {-3, 2000, 4, 0};
    EXPECT_EQ(enc->encode(nullptr, enc.get(), reinterpret_cast<char*>(values.data()), 4), 0);
    EXPECT_EQ(core->uncomp_size, 6);  // 44 bits

    CodecPtr dec = decoder(E_BETA, bytes({3, 11}), E_INT);
    core->byte = 0, core->bit = 7;
    std::vector<int32_t> back(4);
    int n = 4;
    EXPECT_EQ(dec->decode(nullptr, dec.get(), core.get(), reinterpret_cast<char*>(back.data()), &n), 0);
    EXPECT_EQ(back, values);

    // A given range replaces the statistics. With both ends 10 the offset is -10 and the width is
    // 0 bits. As ITF8, -10 takes five bytes, the last holding only the low four bits, 6, so the
    // parameters are six bytes in all.
    cram_beta_range range{10, 10};
    CodecPtr flat(cram_encoder_init(E_BETA, nullptr, E_BYTE, &range, 768));
    EXPECT_EQ(stored(flat.get()), bytes({6, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0}));
    StatsPtr empty(cram_stats_create());
    EXPECT_EQ(cram_encoder_init(E_BETA, empty.get(), E_INT, nullptr, 768), nullptr);
}

// ---- byte arrays ---------------------------------------------------------------------

TEST(CramCodecs, ByteArrayStopDecodesToTheStopByte)
{
    SliceWith slice({{4, bytes({0x41, 0x42, 0x09, 0x43})}, {6, bytes({0x41, 0x42})}});
    CodecPtr c = decoder(E_BYTE_ARRAY_STOP, bytes({9, 4}), E_BYTE_ARRAY);
    ASSERT_TRUE(c);
    char out[8];
    // On entry n is the room in the buffer, on return the length of the value. The stop byte is
    // consumed but not counted: two bytes come back while idx moves to 3.
    int n = 8;
    EXPECT_EQ(c->decode(slice.s, c.get(), nullptr, out, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(out, 2), "AB");
    EXPECT_EQ(slice.block(0)->idx, 3);

    // Without a stop byte a plain buffer is refused, and the cursor does not move, as the next
    // decode still gets both bytes. Into a block, the end of the data ends the value instead; once
    // nothing is left, that form fails too.
    CodecPtr unterminated = decoder(E_BYTE_ARRAY_STOP, bytes({9, 6}), E_BYTE_ARRAY);
    n = 8;
    EXPECT_EQ(unterminated->decode(slice.s, unterminated.get(), nullptr, out, &n), -1);
    CodecPtr asBlock = decoder(E_BYTE_ARRAY_STOP, bytes({9, 6}), E_BYTE_ARRAY_BLOCK);
    BlockPtr dst(cram_new_block(EXTERNAL, 0));
    EXPECT_EQ(asBlock->decode(slice.s, asBlock.get(), nullptr, reinterpret_cast<char*>(dst.get()), &n), 0);
    EXPECT_EQ(blockData(dst.get()), "AB");
    EXPECT_EQ(asBlock->decode(slice.s, asBlock.get(), nullptr, reinterpret_cast<char*>(dst.get()), &n), -1);

    // A value longer than the caller's buffer is refused, not written.
    slice.block(0)->idx = 0;
    n = 1;
    EXPECT_EQ(c->decode(slice.s, c.get(), nullptr, out, &n), -1);
}

TEST(CramCodecs, ByteArrayStopStoresBothForms)
{
    // Version 0x100 stores the content id as four little-endian bytes, 300 = 0x2C + 0x01 * 256,
    // while 0x300 uses ITF8. Encoder and decoder must be given the same version to agree on the
    // layout.
    const struct {
        int version;
        std::string params;
    } cases[] = {
        {0x100, bytes({9, 0x2C, 0x01, 0, 0})},
        {0x300, bytes({9, 0x81, 0x2C})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        cram_stop_param p{9, 300};
        CodecPtr enc(cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, c.version));
        std::string s = stored(enc.get(), c.version);
        EXPECT_EQ(s, bytes({5, static_cast<int>(c.params.size())}) + c.params);
        CodecPtr dec = decoder(E_BYTE_ARRAY_STOP, c.params, E_BYTE_ARRAY, c.version);
        ASSERT_TRUE(dec);
        EXPECT_EQ(dec->u.byte_array_stop.content_id, 300);
        EXPECT_EQ(dec->u.byte_array_stop.stop, 9);
    }
    cram_stop_param p{'\t', 1};
    CodecPtr enc(cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, 768));
    BlockPtr out(cram_new_block(EXTERNAL, 1));
    enc->out = out.get();
    // The encoder appends the stop byte itself; callers pass the value without it.
    EXPECT_EQ(enc->encode(nullptr, enc.get(), "xy", 2), 0);
    EXPECT_EQ(blockData(out.get()), "xy\t");
}

TEST(CramCodecs, ByteArrayLenRoundTripsThroughItsStoredParameters)
{
    int lenId = 40, valueId = 11;
    cram_byte_array_len_param p{E_EXTERNAL, &lenId, E_EXTERNAL, &valueId};
    CodecPtr enc(cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, 768));
    ASSERT_TRUE(enc);
    std::string s = stored(enc.get());
    // Codec id 4 with six parameter bytes: two nested external codecs, each as id 1, size 1 and
    // its content id, the length codec before the value codec.
    EXPECT_EQ(s, bytes({4, 6, 1, 1, 40, 1, 1, 11}));

    SliceWith slice({{40, ""}, {11, ""}});
    // The nested codecs each have their own out, which must be set separately so that lengths and
    // bytes go to different blocks. Encoding leaves idx at 0, so the same slice can be decoded
    // below without a rewind.
    enc->u.e_byte_array_len.len_codec->out = slice.block(0);
    enc->u.e_byte_array_len.value_codec->out = slice.block(1);
    EXPECT_EQ(enc->encode(nullptr, enc.get(), "read1", 5), 0);
    EXPECT_EQ(enc->encode(nullptr, enc.get(), "", 0), 0);
    EXPECT_EQ(enc->encode(nullptr, enc.get(), "r2", 2), 0);

    CodecPtr dec = decoder(E_BYTE_ARRAY_LEN, s.substr(2), E_BYTE_ARRAY);
    ASSERT_TRUE(dec);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        char out[16];
        // n has to be reset in every round, because the decoder replaces the room with the length
        // of the value just read.
        int n = sizeof out;
        ASSERT_EQ(dec->decode(slice.s, dec.get(), nullptr, out, &n), 0);
        got.emplace_back(out, n);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"read1", "", "r2"}));

    // Lengths past the caller's buffer fail; into a block they append.
    slice.block(0)->idx = slice.block(1)->idx = 0;
    char small[4];
    int n = sizeof small;
    EXPECT_EQ(dec->decode(slice.s, dec.get(), nullptr, small, &n), -1);
    // Only the lengths are rewound. The refused call had read the length 5 but taken no bytes from
    // the value block, so "read1" is still next there.
    slice.block(0)->idx = 0;
    CodecPtr toBlock = decoder(E_BYTE_ARRAY_LEN, s.substr(2), E_BYTE_ARRAY_BLOCK);
    BlockPtr dst(cram_new_block(EXTERNAL, 0));
    EXPECT_EQ(toBlock->decode(slice.s, toBlock.get(), nullptr, reinterpret_cast<char*>(dst.get()), &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(blockData(dst.get()), "read1");
}

TEST(CramCodecs, ByteArrayLenRefusesDeepNestingAndBadSubCodecs)
{
    // Each level wraps the previous one as its value codec.
    std::string params = bytes({1, 1, 3, 1, 1, 2});
    for (int depth = 0; depth < 6; ++depth)
        params = bytes({1, 1, 3, 4, static_cast<int>(params.size())}) + params;
    testing::internal::CaptureStderr();
    EXPECT_EQ(decoder(E_BYTE_ARRAY_LEN, params, E_BYTE_ARRAY), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Malformed byte_array_len header stream"),
              std::string::npos);

    testing::internal::CaptureStderr();
    // The length codec has id 8 and no parameters. Its own message is the only one expected, with
    // no "Malformed" line from the enclosing codec.
    EXPECT_EQ(decoder(E_BYTE_ARRAY_LEN, bytes({8, 0, 1, 1, 2}), E_BYTE_ARRAY), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unimplemented codec of type GOLOMB_RICE\n");
}

TEST(CramCodecs, BitsRunOutCleanly)
{
    BlockPtr b = bitsBlock("1010");
    EXPECT_EQ(b->uncomp_size, 1);
    EXPECT_EQ(cram_block_get_bits(b.get(), 3), 5);
    EXPECT_EQ(cram_block_get_bits(b.get(), 5), 0);  // the padding of the last byte
    EXPECT_EQ(cram_block_get_bits(b.get(), 1), -1);
    EXPECT_EQ(cram_block_get_bits(b.get(), 33), -1);
    BlockPtr w(cram_new_block(CORE, 0));
    // 32 ones and one more bit make 33 bits, so a fifth byte is started. Reading 32 ones back must
    // give 0xFFFFFFFF and not -1, which means failure, so the result has to be wider than 32 bits.
    ASSERT_EQ(cram_block_put_bits(w.get(), 0xFFFFFFFFu, 32), 0);
    ASSERT_EQ(cram_block_put_bits(w.get(), 1, 1), 0);
    EXPECT_EQ(w->uncomp_size, 5);
    w->byte = 0, w->bit = 7;
    EXPECT_EQ(cram_block_get_bits(w.get(), 32), 0xFFFFFFFFll);
}

}  // namespace
