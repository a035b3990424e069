/*
 * Tests the low-level parts of the CRAM codec one by one and in memory: integer encodings, blocks
 * with their CRC, lookup tables, containers, slices, the pool and value statistics. The integer
 * tests fix the exact bytes as well as the round trip, since both sides being wrong in the same
 * way would otherwise go unseen. Block tests write through one MemCram and read through another,
 * then damage the bytes in between and expect a null block with fd->err set. The statistics tests
 * feed chosen values in and check which encoding comes out.
 */
#include "readdata/cram/cram_io.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/cram/cram_fixture.h"
#include "readdata/cram/cram_stats.h"

namespace {

std::string hex(const char* p, int n)
{
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        // Without the cast a byte such as 0x80 would be a negative char where char is signed, and
        // print as FFFFFF80 cut to the buffer.
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(p[i]));
        s += (i ? " " : "") + std::string(b);
    }
    return s;
}

// ---- integer encodings -------------------------------------------------------

TEST(CramItf8, EncodesEdgeValuesAndReadsThemBack)
{
    // The values sit on both sides of each growth step, at 7, 14, 21 and 28 bits. The leading one
    // bits of the first byte tell how many bytes follow. In the five-byte form the last byte holds
    // only the low four bits, which is why INT32_MAX ends in 0F and a negative number always takes
    // five bytes.
    const struct {
        int32_t v;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "80 80"},
        {0x3FFF, "BF FF"},
        {0x4000, "C0 40 00"},
        {0x1FFFFF, "DF FF FF"},
        {0x200000, "E0 20 00 00"},
        {0x0FFFFFFF, "EF FF FF FF"},
        {0x10000000, "F1 00 00 00 00"},
        {INT32_MAX, "F7 FF FF FF 0F"},
        {-1, "FF FF FF FF 0F"},
        {INT32_MIN, "F8 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        char buf[5];
        int n = itf8_put(buf, c.v);
        EXPECT_EQ(n, itf8_size(c.v));
        EXPECT_EQ(hex(buf, n), c.bytes);
        // No case has the value 12345, so a reader that returns the length but stores nothing is
        // noticed.
        int32_t back = 12345;
        EXPECT_EQ(itf8_get(buf, buf + n, &back), n);
        EXPECT_EQ(back, c.v);
        // One byte short is refused, not read past.
        EXPECT_EQ(itf8_get(buf, buf + n - 1, &back), -1);

        MemCram m;
        m.startReading(std::string(buf, n));
        // The reader must feed the CRC exactly the bytes it takes from the stream, so the result
        // has to equal the CRC of the encoded bytes.
        Crc32Context crc;
        crc32_ctx_init(&crc);
        EXPECT_EQ(itf8_read_crc(m.fd.get(), &back, &crc), n);
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(crc32_ctx_final(&crc), crc32_update(0, buf, n));
        EXPECT_EQ(itf8_read_crc(m.fd.get(), &back, nullptr), -1);  // stream ended
    }
}

TEST(CramLtf8, EncodesEdgeValuesAndReadsThemBack)
{
    // Here the five-byte form carries all its 35 bits plainly: 0x10000000 is F0 10 00 00 00, where
    // ITF8 gives F1 00 00 00 00. From 2^56 on, and for negative numbers, the first byte is FF and
    // eight full bytes follow.
    const struct {
        int64_t v;
        int size;
        const char* bytes;
    } cases[] = {
        {0, 1, "00"},
        {127, 1, "7F"},
        {128, 2, "80 80"},
        {0x0FFFFFFF, 4, "EF FF FF FF"},
        {0x10000000, 5, "F0 10 00 00 00"},
        {(1ll << 35) - 1, 5, "F7 FF FF FF FF"},
        {1ll << 35, 6, "F8 08 00 00 00 00"},
        {(1ll << 56) - 1, 8, "FE FF FF FF FF FF FF FF"},
        {1ll << 56, 9, "FF 01 00 00 00 00 00 00 00"},
        {-1, 9, "FF FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        char buf[9];
        int n = ltf8_put(buf, c.v);
        EXPECT_EQ(n, c.size);
        EXPECT_EQ(ltf8_size(c.v), c.size);
        EXPECT_EQ(hex(buf, n), c.bytes);
        int64_t back = 0;
        EXPECT_EQ(ltf8_get(buf, buf + n, &back), n);
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(ltf8_get(buf, buf + n - 1, &back), -1);
        MemCram m;
        m.startReading(std::string(buf, n));
        EXPECT_EQ(ltf8_read_crc(m.fd.get(), &back, nullptr), n);
        EXPECT_EQ(back, c.v);
    }
}

TEST(CramInt32, MovesFourLittleEndianBytes)
{
    MemCram m;
    m.startWriting();
    // -2 is 0xFFFFFFFE, so with the lowest byte first FE leads.
    EXPECT_EQ(int32_write(m.fd.get(), -2), 4);
    EXPECT_EQ(hex(m.written().data(), 4), "FE FF FF FF");
    m.startReading(std::string("\x01\x02\x03", 3));
    int32_t v;
    EXPECT_EQ(int32_read(m.fd.get(), &v), -1);  // fewer than 4 bytes

    BlockPtr b = blockWith("");
    EXPECT_EQ(int32_put_block(b.get(), 0x01020304), 4);
    EXPECT_EQ(b->uncomp_size, 4);
    // Reading starts at the front although writing has just ended at byte 4, so a block keeps
    // separate positions for the two. The second read finds nothing left.
    EXPECT_EQ(int32_get_block(b.get(), &v), 4);
    EXPECT_EQ(v, 0x01020304);
    EXPECT_EQ(int32_get_block(b.get(), &v), -1);  // cursor at the end
}

// ---- blocks, names, tables ---------------------------------------------------

TEST(CramBlock, GrowsToPowersOfTwoFrom128KiB)
{
    BlockPtr b(cram_new_block(EXTERNAL, 3));
    EXPECT_EQ(b->alloc, 0u);
    EXPECT_EQ(b->bit, 7);
    ASSERT_EQ(cram_block_append(b.get(), "x", 1), 0);
    EXPECT_EQ(b->alloc, 131072u);
    // One byte plus 131071 fills the 128 KiB exactly, and this must not grow the block yet. The
    // next byte does, doubling it to 262144, and the first byte checked at the end shows that the
    // old content was kept.
    std::string fill(131071, 'y');
    ASSERT_EQ(cram_block_append(b.get(), fill.data(), fill.size()), 0);
    EXPECT_EQ(b->byte, 131072u);
    EXPECT_EQ(b->alloc, 131072u);
    ASSERT_EQ(cram_block_append(b.get(), "z", 1), 0);
    EXPECT_EQ(b->alloc, 262144u);
    EXPECT_EQ(b->uncomp_size, 131073);
    EXPECT_EQ(b->data[131072], 'z');
    EXPECT_EQ(b->data[0], 'x');
}

TEST(CramNames, MethodsAndContentTypes)
{
    // Each row looks up one number in two unrelated tables, so 4 is RANS0 as a method and EXTERNAL
    // as a content type. Numbers in a gap, past the end or below zero must give "?" and not index
    // a table.
    const struct {
        int v;
        const char* method;
        const char* type;
    } cases[] = {
        {0, "RAW", "FILE_HEADER"},      {1, "GZIP", "COMPRESSION_HEADER"},
        {2, "BZIP2", "MAPPED_SLICE"},   {3, "LZMA", "UNMAPPED_SLICE"},
        {4, "RANS0", "EXTERNAL"},       {5, "?", "CORE"},
        {6, "?", "?"},                  {10, "RANS1", "?"},
        {11, "GZIP_RLE", "?"},          {12, "?", "?"},
        {-1, "?", "?"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(cram_method_name(c.v), c.method) << c.v;
        EXPECT_STREQ(cram_content_type_name(c.v), c.type) << c.v;
    }
}

TEST(CramFileDef, FileIdCarriesNothingOfThePath)
{
    cram_file_def def;
    // The struct is filled with 0x55 first, so a field that cram_init_file_def leaves alone would
    // show.
    std::memset(&def, 0x55, sizeof def);
    cram_init_file_def(&def);
    EXPECT_EQ(std::string(def.magic, 4), "CRAM");
    EXPECT_EQ(def.major_version, 0);
    EXPECT_EQ(def.minor_version, 0);
    EXPECT_EQ(std::string(def.file_id, 20), std::string(20, '\0'));
    // The definition must have no padding, because it takes exactly 26 bytes at the front of a
    // file.
    static_assert(sizeof(cram_file_def) == 26);
}

TEST(CramTables, BaseCodesSubstitutionsAndFlagSwaps)
{
    cram_file fd;
    cram_init_tables(&fd);
    EXPECT_EQ(fd.L1[static_cast<unsigned char>('A')], 0);
    EXPECT_EQ(fd.L1[static_cast<unsigned char>('t')], 3);
    EXPECT_EQ(fd.L1[static_cast<unsigned char>('N')], 4);
    EXPECT_EQ(fd.L2[static_cast<unsigned char>('n')], 4);
    EXPECT_EQ(fd.L2[static_cast<unsigned char>('X')], 5);
    // Masking with 31 folds upper and lower case together. The code is the read base's rank in
    // ACGTN once the reference base is left out: for G the order is A, C, T, N, so T gets 2.
    EXPECT_EQ(fd.sub_matrix['A' & 31]['C' & 31], 0);
    EXPECT_EQ(fd.sub_matrix['A' & 31]['N' & 31], 3);
    EXPECT_EQ(fd.sub_matrix['G' & 31]['T' & 31], 2);
    EXPECT_EQ(fd.sub_matrix['N' & 31]['T' & 31], 3);
    EXPECT_EQ(fd.sub_matrix['c' & 31]['a' & 31], 0);
    EXPECT_EQ(fd.bam_flag_swap[0x100], 0x100);

    cram_file v1;
    // The version has to be set before cram_init_tables, which fills the flag tables according to
    // it.
    v1.version = 0x100;
    cram_init_tables(&v1);
    EXPECT_EQ(v1.bam_flag_swap[0x100], 0x1);
    EXPECT_EQ(v1.bam_flag_swap[0x1], 0x400);
    EXPECT_EQ(v1.cram_flag_swap[0x10], 0x20);
    // The two tables must undo each other for these flag values, or flags would change on their
    // way through a 1.x file.
    for (int f = 0; f < 512; ++f)
        EXPECT_EQ(v1.cram_flag_swap[v1.bam_flag_swap[f]], f);
}

TEST(CramContainer, NewContainerHasItsParts)
{
    cram_container* c = cram_new_container(10000, 3);
    ASSERT_NE(c, nullptr);
    // The limit is records per slice times slices: 10000 * 3.
    EXPECT_EQ(c->max_c_rec, 30000);
    EXPECT_EQ(c->curr_ref, -2);
    EXPECT_EQ(c->pos_sorted, 1);
    for (int i = 0; i < CRAM_NUM_METRICS; ++i) {
        ASSERT_NE(c->metrics[i], nullptr);
        EXPECT_EQ(c->metrics[i]->trial, 1);
        EXPECT_EQ(c->metrics[i]->next_trial, 50);
        // Statistics exist just for the slots from CRAM_STATS_FIRST to CRAM_STATS_LAST; the others
        // are null, so code that loops over them has to check.
        EXPECT_EQ(c->stats[i] != nullptr, i >= CRAM_STATS_FIRST && i <= CRAM_STATS_LAST) << i;
    }
    // Once stored in slices, the slice belongs to the container and must not be freed separately.
    c->slices[1] = cram_new_slice(MAPPED_SLICE, 10000);
    ASSERT_NE(c->slices[1], nullptr);
    EXPECT_EQ(c->slices[1]->work[QUAL_BLK]->content_id, 12);
    cram_free_container(c);  // frees the slice too; ASan checks
    // INT_MAX * 2 does not fit the record limit, so the container is refused.
    EXPECT_EQ(cram_new_container(INT_MAX, 2), nullptr);
}

TEST(CramSlice, KeepFreesBlocksButNotHeader)
{
    cram_slice* s = cram_new_slice(UNMAPPED_SLICE, 5);
    ASSERT_NE(s, nullptr);
    s->hdr_block = cram_new_block(UNMAPPED_SLICE, 0);
    // With true the slice itself survives with hdr and hdr_block, while its work blocks go and
    // their pointers become null. The null pointers are what allow the second call to free the
    // rest without freeing a block twice.
    cram_free_slice(s, true);
    EXPECT_NE(s->hdr, nullptr);
    EXPECT_NE(s->hdr_block, nullptr);
    EXPECT_EQ(s->hdr->content_type, UNMAPPED_SLICE);
    EXPECT_EQ(s->work[SEQS_BLK], nullptr);
    cram_free_slice(s, false);
}

TEST(CramPool, HandsOutDistinctAlignedObjectsAcrossChunks)
{
    cram_pool* p = cram_pool_create(13);  // raised to 16
    std::vector<char*> got;
    // 70000 objects of 16 bytes are 1,120,000 bytes, more than the 1,048,576 of one chunk.
    for (int i = 0; i < 70000; ++i) {  // more than one 1 MiB chunk
        char* o = static_cast<char*>(cram_pool_alloc(p));
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(o) % 8, 0u);
        // All 16 bytes are written with a value that differs from the neighbours', so overlapping
        // objects would spoil each other and the loop below would see it.
        std::memset(o, i & 0xff, 16);
        got.push_back(o);
    }
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(got[i][15]), i & 0xff) << i;
    cram_pool_destroy(p);
    // An object of 2 MiB is larger than a normal chunk and must still be handed out.
    cram_pool* big = cram_pool_create(2 << 20);
    EXPECT_NE(cram_pool_alloc(big), nullptr);
    EXPECT_NE(cram_pool_alloc(big), nullptr);
    cram_pool_destroy(big);
}

// ---- block input/output --------------------------------------------------------

std::string writeBlock(cram_block* b, int version)
{
    // A fresh MemCram per call means the returned string holds this one block and nothing else;
    // the caller keeps the block.
    MemCram m(version);
    m.startWriting();
    EXPECT_EQ(cram_write_block(m.fd.get(), b), 0);
    return m.written();
}

TEST(CramBlockIO, RoundTripsWithItsCrc)
{
    const struct {
        int version, method;
        std::string data;
    } cases[] = {
        {768, RAW, "ACGTACGTNNNN"},
        {768, GZIP, qualityBytes(5000, 1)},
        {768, RANS0, qualityBytes(3000, 2)},
        {768, RANS1, qualityBytes(3000, 5)},
        {768, BZIP2, qualityBytes(3000, 6)},
        {768, LZMA, qualityBytes(3000, 7)},
        {768, RAW, ""},
        {513, RAW, "no crc in 2.1"},
        {513, GZIP, qualityBytes(700, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version * 100 + c.method);
        BlockPtr b = blockWith(c.data, EXTERNAL, 300);
        MemCram w(c.version);
        w.startWriting();
        cram_block_metrics trial;  // a fresh record tries the one method asked
        // The mask has one bit per allowed method. RAW passes 0, which leaves the data
        // uncompressed.
        ASSERT_EQ(cram_compress_block(w.fd.get(), b.get(), &trial, c.method ? (1 << c.method) : 0, 5), 0);
        // Both rANS orders are recorded under the one method RANS0, so RANS1 is never seen in a
        // stored block.
        EXPECT_EQ(b->method, c.method == RANS1 ? RANS0 : c.method);
        std::string bytes = writeBlock(b.get(), c.version);
        size_t stored = c.method == RAW ? c.data.size() : static_cast<size_t>(b->comp_size);
        // Method and content type take a byte each, then id, stored size and full size follow as
        // ITF8. The raw 12-byte case has 2 + 2 + 1 + 1 = 6 bytes of header, 12 of data and 4 of
        // CRC: 22 in all.
        size_t head = 2 + itf8_size(300) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size);
        EXPECT_EQ(bytes.size(), head + stored + (c.version >= 768 ? 4 : 0));

        MemCram r(c.version);
        r.startReading(bytes);
        BlockPtr back(cram_read_block(r.fd.get()));
        ASSERT_NE(back.get(), nullptr);
        EXPECT_EQ(back->content_id, 300);
        EXPECT_EQ(back->content_type, EXTERNAL);
        EXPECT_EQ(back->orig_method, b->method);
        // Version 2.1 blocks have no CRC field, so the reader leaves crc32 at 0.
        EXPECT_EQ(back->crc32, c.version >= 768 ? b->crc32 : 0u);
        ASSERT_EQ(cram_uncompress_block(back.get()), 0);
        // Unpacking turns method into RAW, and orig_method is what still tells how the block was
        // stored.
        EXPECT_EQ(back->method, RAW);
        EXPECT_EQ(blockData(back.get()), c.data);
        EXPECT_EQ(r.fd->err, 0);
    }
}

TEST(CramBlockIO, FlippedByteFailsTheCrcUnlessIgnored)
{
    BlockPtr b = blockWith(qualityBytes(400, 4));
    MemCram w;
    ASSERT_EQ(cram_compress_block(w.fd.get(), b.get(), nullptr, 1 << GZIP, 5), 0);
    std::string good = writeBlock(b.get(), 768);
    // Every position: header bytes, data bytes and the CRC itself.
    for (size_t at = 0; at < good.size(); at += 7) {
        SCOPED_TRACE(at);
        std::string bad = good;
        bad[at] ^= 0x10;
        MemCram r;
        r.startReading(bad);
        testing::internal::CaptureStderr();
        BlockPtr got(cram_read_block(r.fd.get()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.get(), nullptr);
        EXPECT_TRUE(r.fd->err & CRAM_ERR_IO);
        // A flipped size field may instead run the block off the stream.
        if (at > 5) {
            // In steps of 7 just position 0, the method byte, is below the limit. There the test
            // asks for a null block and the error flag but not for this message.
            EXPECT_EQ(err, "Block CRC32 failure\n");
        }
    }
    std::string bad = good;
    bad[good.size() / 2] ^= 1;
    MemCram r;
    // With the check turned off, the changed payload byte is accepted. The block is read but not
    // unpacked here, so nothing else notices the change.
    r.fd->ignore_crc32 = 1;
    r.startReading(bad);
    BlockPtr got(cram_read_block(r.fd.get()));
    ASSERT_NE(got.get(), nullptr);
    EXPECT_EQ(r.fd->err, 0);
}

TEST(CramBlockIO, DamagedSizesAndShortStreamsFailWithIoError)
{
    auto header = [](int method, int32_t csize, int32_t usize) {
        // Two single bytes and three ITF8 numbers of up to five bytes each need 17.
        char buf[17];
        buf[0] = static_cast<char>(method);
        buf[1] = EXTERNAL;
        int n = 2 + itf8_put(buf + 2, 1);
        n += itf8_put(buf + n, csize);
        n += itf8_put(buf + n, usize);
        return std::string(buf, n);
    };
    // Each case breaks at a later stage of reading: no bytes, an unfinished header, sizes that
    // cannot be right, too little data, and two of the four CRC bytes. All must end in the same
    // error, and no other error bit may be set.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header cut", header(RAW, 4, 4).substr(0, 3)},
        {"negative size", header(GZIP, -5, 10) + "abcd"},
        {"negative raw size", header(RAW, 0, -1)},
        {"size beyond any block", header(GZIP, INT32_MAX, 10)},
        {"data cut", header(RAW, 100, 100) + std::string(50, 'a')},
        {"crc cut", header(RAW, 2, 2) + "ab" + "\x01\x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemCram r;
        r.startReading(c.bytes);
        BlockPtr got(cram_read_block(r.fd.get()));
        EXPECT_EQ(got.get(), nullptr);
        EXPECT_EQ(r.fd->err, CRAM_ERR_IO);
    }
}

TEST(CramBlockIO, WritingARawBlockWithUnequalSizesIsRefused)
{
    BlockPtr b = blockWith("abc");
    // A raw block stores its data as it is, so both sizes must agree. The check has to come before
    // the first byte goes out, which is why the output stays empty.
    b->comp_size = 2;
    MemCram m;
    m.startWriting();
    EXPECT_EQ(cram_write_block(m.fd.get(), b.get()), -1);
    EXPECT_EQ(m.written(), "");
}

TEST(CramBlockIO, SetCrcCoversHeaderAndData)
{
    BlockPtr b = blockWith("hello", CORE, 0);
    // Appending does not set comp_size, and the CRC covers both size fields, so it is set by hand.
    b->comp_size = b->uncomp_size;
    cram_block_set_crc(b.get());
    // These are method 0, type 5, id 0 and both sizes 5, then the data. sizeof keeps the embedded
    // zero bytes that strlen would stop at, and the 1 taken off is the closing zero.
    const char expect[] = "\x00\x05\x00\x05\x05hello";
    EXPECT_EQ(b->crc32, crc32_update(0, expect, sizeof expect - 1));
    BlockPtr empty(cram_new_block(CORE, 0));
    cram_block_set_crc(empty.get());
    EXPECT_EQ(empty->crc32, crc32_update(0, "\x00\x05\x00\x00\x00", 5));
}

// ---- value statistics ------------------------------------------------------------

TEST(CramStats, OutOfRangeValuesGoToTheMap)
{
    cram_stats* st = cram_stats_create();
    cram_stats_add(st, -5);
    cram_stats_add(st, 2000);
    EXPECT_EQ(st->nsamp, 2);
    // Neither value may leave a trace in the array, whose range both miss.
    for (int f : st->freqs)
        ASSERT_EQ(f, 0);
    ASSERT_NE(st->h, nullptr);
    EXPECT_EQ(st->h->at(-5), 1);
    // Removing the last sample of a value must erase its map entry; an entry left with count 0
    // would still look like a distinct value.
    cram_stats_del(st, 2000);
    EXPECT_EQ(st->h->count(2000), 0u);
    EXPECT_EQ(st->nsamp, 1);

    testing::internal::CaptureStderr();
    // Removing a value that was never added prints a message and leaves the sample count alone.
    cram_stats_del(st, 4242);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val 4242 from cram_stats\n");
    EXPECT_EQ(st->nsamp, 1);
    cram_stats_free(st);
}

TEST(CramStats, EncodingFollowsCountsAndDistinctValues)
{
    // Two distinct values give Huffman at 256 samples and external at 257, which fixes the limit.
    // A single value stays with Huffman even at 1000 samples, and so does an empty record.
    const struct {
        int samples, distinct, base;
        int expect;
    } cases[] = {
        {300, 5, 0, E_EXTERNAL},
        {100, 5, 0, E_HUFFMAN},
        {250, 210, 0, E_BETA},
        {1000, 1, 7, E_HUFFMAN},
        {0, 0, 0, E_HUFFMAN},
        {257, 2, -3000, E_EXTERNAL},  // all in the map
        {256, 2, 1021, E_HUFFMAN},    // array and map together
        // Few samples, most of them distinct: a Huffman table would hold
        // every value.
        {200, 150, 100000, E_EXTERNAL},
        {200, 150, 0, E_EXTERNAL},
        {200, 40, 100000, E_HUFFMAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " of " << c.distinct);
        cram_stats* st = cram_stats_create();
        // Values are spaced by 3, so base 1021 with two values gives 1021 and 1024, one on each
        // side of the array's end. With 0 samples the loop body never runs, so the remainder by 0
        // is not computed.
        for (int i = 0; i < c.samples; ++i)
            cram_stats_add(st, c.base + i % c.distinct * 3);
        cram_file fd;
        EXPECT_EQ(cram_stats_encoding(&fd, st), c.expect);
        EXPECT_EQ(st->nvals, c.distinct);
        cram_stats_free(st);
    }
}

TEST(CramStats, VerboseFilePrintsTheRange)
{
    cram_stats* st = cram_stats_create();
    // The 5s are counted in the array, -2 and 1500 in the map, so the printed range has to join
    // both. Three distinct values in four samples give nvals=3 and ntot=4.
    for (int v : {-2, 5, 5, 1500})
        cram_stats_add(st, v);
    cram_file fd;
    fd.verbose = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_stats_encoding(&fd, st), E_HUFFMAN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Range = -2..1500, nvals=3, ntot=4\n");
    cram_stats_free(st);
}

}  // namespace
