/*
 * Builds CRAM compression and slice headers byte by byte and checks the structures the decoder
 * makes of them. Small helpers encode integers and raw bytes, HeaderBytes joins three maps into
 * one block's content, and decode hands that block to the decoder with a cram_file supplied by the
 * test. The file handle matters on both sides: its version picks the layout, and failures leave
 * their error code in it. Tests for damaged input therefore use a fresh handle for each attempt,
 * and expect a null result together with CRAM_ERR_IO.
 */
#include "readdata/cram/cram_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fixture.h"

namespace {

// The explicit length keeps zero bytes, which ITF8 output may contain; five bytes is the longest
// form of a 32-bit value.
std::string itf8(int32_t v)
{
    char b[5];
    return std::string(b, itf8_put(b, v));
}

// Takes ints so that values above 127 and embedded zeros can be listed without casts or an
// explicit length.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// A map: its byte size, its entry count, its entries.
struct MapBytes {
    std::string entries;
    int count = 0;
    // A nonzero value makes the size disagree with the content while the entries themselves stay
    // well formed.
    int sizeSlack = 0;  // added to the declared size
    void add(const std::string& e) { entries += e, ++count; }
    // The declared size covers the count as well as the entries, so an empty map is the two bytes
    // 1, 0.
    std::string bytes() const
    {
        std::string body = itf8(count) + entries;
        return itf8(static_cast<int32_t>(body.size()) + sizeSlack) + body;
    }
};

struct HeaderBytes {
    MapBytes pres, series, tags;
    // A preservation flag is its two-letter key and one raw value byte, with no length in between.
    void flag(const char* key, int v) { pres.add(std::string(key, 2) + static_cast<char>(v)); }
    void ds(const char* key, int enc, const std::string& params)
    {
        series.add(std::string(key, 2) + itf8(enc) + itf8(static_cast<int>(params.size())) + params);
    }
    void tag(const char* key, int enc, const std::string& params)
    {
        // The key packs two tag letters and a type letter into 24 bits: NMc is 0x4E4D63, which
        // ITF8 stores in four bytes.
        int32_t k = key[0] << 16 | key[1] << 8 | key[2];
        tags.add(itf8(k) + itf8(enc) + itf8(static_cast<int>(params.size())) + params);
    }
    // The order is fixed by the format: preservation, data series, tags. Nothing but the declared
    // sizes separates the maps.
    std::string bytes() const { return pres.bytes() + series.bytes() + tags.bytes(); }
};

struct HeaderDeleter {
    void operator()(cram_compression_header* h) const { cram_free_compression_header(h); }
};
using HeaderPtr = std::unique_ptr<cram_compression_header, HeaderDeleter>;

HeaderPtr decode(cram_file* fd, const std::string& data)
{
    // The block is local and the header outlives it, so the tests compare offsets with the bytes
    // they built themselves.
    BlockPtr b = blockWith(data, COMPRESSION_HEADER, 0);
    return HeaderPtr(cram_decode_compression_header(fd, b.get()));
}

// A row is four characters indexed by substitution code; the length is given so that no terminator
// is needed.
std::string row(const cram_compression_header* h, int r) { return std::string(h->substitution_matrix[r], 4); }

TEST(CramCompressionHeader, SubstitutionRowsFollowTheSmBytes)
{
    // An SM byte holds a two-bit code for each other base of its row, first base in the top bits.
    // For row A the bases are C, G, T, N: 0x93 is 10 01 00 11, so C has code 2, G 1, T 0 and N 3,
    // which reads TGCN by code. Without SM the rows equal those of 0x1B, codes 0 to 3 in order.
    const struct {
        bool withSm;
        int aByte;
        const char* aRow;
    } cases[] = {{false, 0, "CGTN"}, {true, 0x1B, "CGTN"}, {true, 0xE4, "NTGC"}, {true, 0x93, "TGCN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aByte);
        HeaderBytes hb;
        if (c.withSm)
            hb.pres.add("SM" + bytes({c.aByte, 0x1B, 0x1B, 0x1B, 0x1B}));
        cram_file fd;
        HeaderPtr h = decode(&fd, hb.bytes());
        ASSERT_TRUE(h);
        EXPECT_EQ(row(h.get(), 0), c.aRow);
        EXPECT_EQ(row(h.get(), 1), "AGTN");
        EXPECT_EQ(row(h.get(), 4), "ACGT");
        EXPECT_EQ(h->preservation_map.count('S' * 256 + 'M'), c.withSm ? 1u : 0u);
        EXPECT_EQ(h->ap_delta, 1);
        EXPECT_EQ(h->read_names_included, 0);
    }
}

TEST(CramCompressionHeader, FlagsAndRrSetTheirFields)
{
    // RR is stored inverted, as no_ref in the file handle rather than in the header. Where the key
    // is present, the starting value is the opposite of the expected one, so a decoder that
    // ignored RR would be caught.
    const struct {
        int rr;
        int noRefBefore;
        int noRefAfter;
    } cases[] = {{0, 0, 1}, {1, 1, 0}, {-1, 1, 1}};  // -1: no RR key
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rr);
        HeaderBytes hb;
        // RN and AP are set against their defaults of 0 and 1, which the substitution test checks.
        hb.flag("RN", 1);
        hb.flag("AP", 0);
        if (c.rr >= 0)
            hb.flag("RR", c.rr);
        cram_file fd;
        fd.no_ref = c.noRefBefore;
        HeaderPtr h = decode(&fd, hb.bytes());
        ASSERT_TRUE(h);
        EXPECT_EQ(fd.no_ref, c.noRefAfter);
        EXPECT_EQ(h->read_names_included, 1);
        EXPECT_EQ(h->ap_delta, 0);
    }
}

TEST(CramCompressionHeader, TagDictionaryIsCutIntoLists)
{
    // A zero byte ends a list, and a last list without one still counts. The explicit length 11
    // keeps both terminators of the two-list case.
    const struct {
        std::string td;
        std::vector<std::string> lists;
    } cases[] = {
        {"NMcMDZ", {"NMcMDZ"}},
        {std::string("NMcMDZ\0RGZ\0", 11), {"NMcMDZ", "RGZ"}},
        {std::string("\0", 1), {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.td);
        HeaderBytes hb;
        hb.pres.add("TD" + itf8(static_cast<int>(c.td.size())) + c.td);
        cram_file fd;
        HeaderPtr h = decode(&fd, hb.bytes());
        ASSERT_TRUE(h);
        ASSERT_EQ(h->n_tag_lists, static_cast<int>(c.lists.size()));
        for (size_t i = 0; i < c.lists.size(); ++i)
            EXPECT_EQ(h->tag_lists[i], c.lists[i]);
    }
}

TEST(CramCompressionHeader, SeriesAndTagMapsMakeTheirCodecs)
{
    HeaderBytes hb;
    hb.ds("BF", E_EXTERNAL, itf8(15));
    // The parameters are the stop byte 0, then content id 11.
    hb.ds("RN", E_BYTE_ARRAY_STOP, bytes({0, 11}));
    hb.ds("QS", E_EXTERNAL, itf8(12));
    hb.ds("TM", E_EXTERNAL, itf8(45));
    // An unknown key is reported but is no error: its entry stays in the map, and the entries
    // after it must still parse.
    hb.ds("XX", E_EXTERNAL, itf8(3));
    hb.ds("BF", E_EXTERNAL, itf8(16));  // a later entry wins the lookup
    hb.series.add("FN" + itf8(E_NULL) + itf8(0));
    // Two nested encodings, each an id, a parameter size and parameters: lengths come from
    // external block 40, values from block 41.
    hb.tag("NMc", E_BYTE_ARRAY_LEN, bytes({1, 1, 40, 1, 1, 41}));
    cram_file fd;
    testing::internal::CaptureStderr();
    HeaderPtr h = decode(&fd, hb.bytes());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unrecognised key: XX\n");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->codecs[DS_BF]);
    EXPECT_EQ(h->codecs[DS_BF]->u.external.content_id, 16);
    EXPECT_EQ(h->codecs[DS_RN]->kind, E_BYTE_ARRAY_BLOCK);
    EXPECT_EQ(h->codecs[DS_QS]->kind, E_BYTE);
    EXPECT_EQ(h->codecs[DS_TM], nullptr);
    EXPECT_EQ(h->codecs[DS_FN], nullptr);

    cram_encoding_entry* bf = cram_map_find(h->series_encoding_map, 'B' * 256 + 'F', false);
    ASSERT_TRUE(bf);
    EXPECT_EQ(bf->encoding, E_EXTERNAL);
    EXPECT_EQ(bf->size, 1);
    // The offset counts from the start of the header's data and points at the parameters, past
    // key, encoding and size; here that is the single byte 16.
    EXPECT_EQ(std::string(hb.bytes()).at(bf->offset), 16);
    EXPECT_TRUE(cram_map_find(h->series_encoding_map, 'X' * 256 + 'X', false));
    EXPECT_TRUE(cram_map_find(h->series_encoding_map, 'T' * 256 + 'M', false));
    EXPECT_FALSE(cram_map_find(h->series_encoding_map, 'F' * 256 + 'N', false));

    cram_encoding_entry* nm = cram_map_find(h->tag_encoding_map, 'N' * 65536 + 'M' * 256 + 'c', true);
    ASSERT_TRUE(nm);
    ASSERT_TRUE(nm->codec);
    EXPECT_EQ(nm->codec->codec, E_BYTE_ARRAY_LEN);
    EXPECT_EQ(nm->codec->kind, E_BYTE_ARRAY_BLOCK);
    // The type letter is part of the key, so NMC must not find the NMc entry.
    EXPECT_FALSE(cram_map_find(h->tag_encoding_map, 'N' * 65536 + 'M' * 256 + 'C', true));
}

TEST(CramCompressionHeader, BadHeadersFailWithTheIoError)
{
    HeaderBytes good;
    good.flag("RN", 1);
    good.pres.add("TD" + itf8(4) + std::string("NMc\0", 4));
    good.ds("BF", E_EXTERNAL, itf8(15));
    good.tag("NMc", E_EXTERNAL, itf8(40));

    HeaderBytes biggerSeries = good;
    biggerSeries.series.sizeSlack = 1;
    HeaderBytes smallerPres = good;
    smallerPres.pres.sizeSlack = -1;
    HeaderBytes badCodec = good;
    // Content id 1 takes one byte, which leaves the 2 as an unread parameter.
    badCodec.ds("AP", E_EXTERNAL, bytes({1, 2}));
    HeaderBytes unknownCodec = good;
    unknownCodec.tag("XYZ", E_GOLOMB, bytes({1}));
    HeaderBytes hugeTd;
    // Declares 268435456 bytes of dictionary where three follow.
    hugeTd.pres.add("TD" + itf8(1 << 28) + "NMc");

    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"series size one too large", biggerSeries.bytes()},
        {"preservation size one too small", smallerPres.bytes()},
        {"malformed series codec", badCodec.bytes()},
        {"unimplemented tag codec", unknownCodec.bytes()},
        {"dictionary past the block", hugeTd.bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cram_file fd;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode(&fd, c.data));
        // Ends the capture and drops the decoder's messages; gtest allows one stderr capture at a
        // time.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd.err, CRAM_ERR_IO);
    }
    // Every cut of a good header fails cleanly.
    std::string whole = good.bytes();
    {
        cram_file fd;
        // Shows that the uncut header decodes, without which the failures below would prove
        // nothing.
        EXPECT_TRUE(decode(&fd, whole));
    }
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        cram_file fd;
        EXPECT_FALSE(decode(&fd, whole.substr(0, n)));
        EXPECT_EQ(fd.err, CRAM_ERR_IO);
    }
}

TEST(CramCompressionHeader, Version1KeepsContainerFields)
{
    cram_file fd;
    fd.version = 0x100;
    // Version 1 puts container fields ahead of the maps: reference 2, start 100, span 50, 7
    // records, then 2 landmarks, 10 and 300.
    std::string v1 = itf8(2) + itf8(100) + itf8(50) + itf8(7) + itf8(2) + itf8(10) + itf8(300);
    HeaderPtr h = decode(&fd, v1 + HeaderBytes().bytes());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ref_seq_id, 2);
    EXPECT_EQ(h->ref_seq_span, 50);
    EXPECT_EQ(h->num_records, 7);
    ASSERT_EQ(h->num_landmarks, 2);
    EXPECT_EQ(h->landmark[1], 300);
    // More landmarks than bytes is damage, not an allocation.
    cram_file bad;
    bad.version = 0x100;
    EXPECT_FALSE(decode(&bad, itf8(0) + itf8(0) + itf8(0) + itf8(0) + itf8(1 << 27) + itf8(1)));
    EXPECT_EQ(bad.err, CRAM_ERR_IO);
}

TEST(CramCompressionHeader, CompressedBlockIsUncompressedFirst)
{
    HeaderBytes hb;
    hb.flag("RN", 1);
    hb.ds("BF", E_EXTERNAL, itf8(15));
    BlockPtr b = blockWith(hb.bytes(), COMPRESSION_HEADER, 0);
    cram_file fd;
    ASSERT_EQ(cram_compress_block(&fd, b.get(), nullptr, 1 << GZIP, 5), 0);
    // Makes sure the block really is compressed; a raw one would pass the checks below without any
    // uncompressing.
    ASSERT_EQ(b->method, GZIP);
    HeaderPtr h(cram_decode_compression_header(&fd, b.get()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->read_names_included, 1);
    EXPECT_TRUE(h->codecs[DS_BF]);
}

// ---- slice headers -----------------------------------------------------------------

struct SliceDeleter {
    void operator()(cram_slice_header* h) const
    {
        // The id array comes from the C allocator and the header from new, so each is released in
        // its own way, the array first.
        if (h)
            std::free(h->block_content_ids);
        delete h;
    }
};
using SliceHeaderPtr = std::unique_ptr<cram_slice_header, SliceDeleter>;

TEST(CramSliceHeader, DecodesMappedAndUnmappedSlices)
{
    std::string md5(16, '\x5A');
    // The layout depends on version and type. Version 3 stores the counter as LTF8: C1 00 00 has
    // two extra bytes and gives 0x10000, while 2.1 uses ITF8. The unmapped slice has no reference
    // fields, so those are expected as 0, and version 1 has neither counter nor digest.
    const struct {
        int version;
        int type;
        std::string data;
        int refId, refStart, numRecords, numBlocks, refBaseId;
        int64_t counter;
    } cases[] = {
        {0x300, MAPPED_SLICE,
         itf8(1) + itf8(1000) + itf8(250) + itf8(12) + bytes({0xC1, 0, 0}) + itf8(3) + itf8(2) + itf8(11) +
             itf8(12) + itf8(-1) + md5,
         1, 1000, 12, 3, -1, 0x10000},
        {0x201, MAPPED_SLICE,
         itf8(0) + itf8(5) + itf8(9) + itf8(4) + itf8(300) + itf8(1) + itf8(1) + itf8(30) + itf8(30) + md5, 0,
         5, 4, 1, 30, 300},
        {0x300, UNMAPPED_SLICE, itf8(8) + itf8(77) + itf8(2) + itf8(2) + itf8(1) + itf8(2) + md5, 0, 0, 8, 2, 0,
         77},
        {0x100, MAPPED_SLICE, itf8(2) + itf8(3) + itf8(4) + itf8(5) + itf8(1) + itf8(1) + itf8(9) + itf8(9), 2,
         3, 5, 1, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.type);
        cram_file fd;
        fd.version = c.version;
        BlockPtr b = blockWith(c.data, c.type, 0);
        SliceHeaderPtr h(cram_decode_slice_header(&fd, b.get()));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->content_type, c.type);
        EXPECT_EQ(h->ref_seq_id, c.refId);
        EXPECT_EQ(h->ref_seq_start, c.refStart);
        EXPECT_EQ(h->num_records, c.numRecords);
        EXPECT_EQ(h->record_counter, c.counter);
        EXPECT_EQ(h->num_blocks, c.numBlocks);
        EXPECT_EQ(h->ref_base_id, c.refBaseId);
        // The shift leaves the major version; for version 1 the digest field must come out zeroed.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(h->md5), 16),
                  c.version >> 8 == 1 ? std::string(16, '\0') : md5);
        // Every cut fails cleanly.
        for (size_t n = 0; n < c.data.size(); ++n) {
            cram_file cut;
            // The cut must be read under the same layout as the whole, or it could fail for
            // another reason.
            cut.version = c.version;
            BlockPtr p = blockWith(c.data.substr(0, n), c.type, 0);
            EXPECT_FALSE(SliceHeaderPtr(cram_decode_slice_header(&cut, p.get())));
            EXPECT_EQ(cut.err, CRAM_ERR_IO);
        }
    }
    cram_file fd;
    // These are the bytes of the first case, but in a block whose type is not a slice header.
    BlockPtr ext = blockWith(cases[0].data, EXTERNAL, 0);
    EXPECT_FALSE(SliceHeaderPtr(cram_decode_slice_header(&fd, ext.get())));
    EXPECT_EQ(fd.err, CRAM_ERR_IO);
}

}  // namespace
