/*
 * Tests block compression in three layers: single methods through cram_compress_by_method and
 * cram_uncompress_block, the choice among methods in cram_compress_block, and plain inflation. The
 * choice rests on a cram_block_metrics record that the caller keeps from block to block; it counts
 * trials and blocks until the next trial, and adds up sizes per method. Several tests preset or
 * inspect that record, so the order and number of calls matter. Expected sizes are measured by
 * running the same method directly instead of being written down.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "readdata/cram/cram_fixture.h"
#include "readdata/cram/cram_io.h"

namespace {

// Stored method, compressed bytes, uncompressed size.
BlockPtr compressedBlock(const std::string& in, int method, int level = 5, int strat = Z_FILTERED)
{
    size_t n = 0;
    char* out = cram_compress_by_method(in.data(), in.size(), &n, method, level, strat);
    EXPECT_NE(out, nullptr) << cram_method_name(method);
    BlockPtr b(cram_new_block(EXTERNAL, 1));
    b->data = reinterpret_cast<unsigned char*>(out);
    b->alloc = n;
    b->comp_size = static_cast<int>(n);
    b->uncomp_size = static_cast<int>(in.size());
    b->method = method == RANS1 ? RANS0 : method;
    return b;
}

TEST(CramCompress, EveryMethodRoundTrips)
{
    const struct {
        int method, strat;
    } methods[] = {{GZIP, Z_FILTERED}, {GZIP, Z_RLE}, {BZIP2, 0}, {LZMA, 0}, {RANS0, 0}, {RANS1, 0}};
    // Lengths 1 to 3 are shorter than the four interleaved rANS states, and 1001 and 50001 are not
    // multiples of four, which exercises the leftover bytes. The run of one letter is the extreme
    // case of a single symbol.
    const std::string inputs[] = {"A", "AC", "ACG", std::string(5000, 'Z'), qualityBytes(1001, 1),
                                  randomBytes(50001, 2)};
    for (const auto& m : methods) {
        for (const std::string& in : inputs) {
            SCOPED_TRACE(testing::Message() << cram_method_name(m.method) << " strat " << m.strat << " size "
                                            << in.size());
            BlockPtr b = compressedBlock(in, m.method, 5, m.strat);
            ASSERT_EQ(cram_uncompress_block(b.get()), 0);
            EXPECT_EQ(b->method, RAW);
            EXPECT_EQ(b->alloc, in.size());
            EXPECT_EQ(blockData(b.get()), in);
        }
    }
}

TEST(CramCompress, XzBlocksOfEveryPresetDecodeAndHugeDictionariesAreRefused)
{
    const std::string in = qualityBytes(20000, 4);
    for (int preset = 0; preset <= 9; ++preset) {
        SCOPED_TRACE(preset);
        BlockPtr b = compressedBlock(in, LZMA, preset);
        ASSERT_EQ(cram_uncompress_block(b.get()), 0);
        EXPECT_EQ(blockData(b.get()), in);
    }
    // The same stream declaring a 3 GiB dictionary (LZMA2 property 39): its
    // header's CRC made good, so only the memory it asks for is wrong.
    BlockPtr b = compressedBlock(in, LZMA, 0);
    // h points into the block's own data, so the edits below change the stream that is decoded.
    // The first header byte holds the size in units of four bytes, less one.
    unsigned char* h = b->data + 12;  // the block header follows the stream header
    const size_t headerSize = (h[0] + 1u) * 4;
    size_t prop = 0;
    // The search starts behind the size and flags bytes and stops before the CRC. It looks for
    // filter id 0x21 (LZMA2) followed by a property size of 1; the byte after that is the
    // dictionary size.
    for (size_t i = 2; i + 2 < headerSize - 4 && !prop; ++i)
        if (h[i] == 0x21 && h[i + 1] == 1)
            prop = i + 2;
    ASSERT_NE(prop, 0u);
    h[prop] = 39;
    // The CRC covers the header without its last four bytes, where it is stored little-endian.
    // Without this repair the header would fail its checksum and the memory limit would never be
    // reached.
    const uLong crc = crc32(0, h, static_cast<uInt>(headerSize - 4));
    for (int k = 0; k < 4; ++k)
        h[headerSize - 4 + k] = static_cast<unsigned char>(crc >> (8 * k));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_uncompress_block(b.get()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("xz block needs "), std::string::npos) << err;
    EXPECT_NE(err.find(" bytes to decode, more than the 134217728 allowed\n"), std::string::npos) << err;
}

TEST(CramCompress, WrongSizesAreRefusedAndLeaveTheBlockAlone)
{
    const std::string in = qualityBytes(3000, 3);
    for (int method : {GZIP, BZIP2, LZMA, RANS0, RANS1}) {
        // A declared size that is one byte off in either direction must be noticed, and the
        // failure must leave the method and compressed data as they were.
        for (int delta : {+1, -1}) {
            SCOPED_TRACE(testing::Message() << cram_method_name(method) << " uncompressed size " << delta);
            BlockPtr b = compressedBlock(in, method);
            b->uncomp_size += delta;
            std::string before = blockData(b.get());
            EXPECT_EQ(cram_uncompress_block(b.get()), -1);
            EXPECT_NE(b->method, RAW);
            EXPECT_EQ(blockData(b.get()), before);
        }
        SCOPED_TRACE(cram_method_name(method));
        BlockPtr b = compressedBlock(in, method);
        b->comp_size += 1;  // longer than its data
        EXPECT_EQ(cram_uncompress_block(b.get()), -1);
    }
    BlockPtr b = compressedBlock(in, GZIP);
    b->method = 7;
    EXPECT_EQ(cram_uncompress_block(b.get()), -1);
}

TEST(CramCompress, EmptyAndCompressedBlocksAreLeftAlone)
{
    MemCram m;
    for (int mask : {0, 0x802, 0x41e}) {
        BlockPtr b = blockWith("");
        cram_block_metrics trial;
        ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), &trial, mask, 5), 0);
        EXPECT_EQ(b->method, RAW);
        EXPECT_EQ(b->comp_size, 0);
        // A new record starts with one trial pending. An empty block must not use it up, since it
        // says nothing about which method is better.
        EXPECT_EQ(trial.trial, 1);  // no trial spent on it
    }
    BlockPtr b = blockWith(qualityBytes(2000, 4));
    ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), nullptr, 1 << GZIP, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    std::string once = blockData(b.get());
    uint32_t crc = b->crc32;
    // The block is already GZIP, so asking for BZIP2 changes neither its data nor its CRC.
    ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), nullptr, 1 << BZIP2, 9), 0);
    EXPECT_EQ(blockData(b.get()), once);
    EXPECT_EQ(b->crc32, crc);
    // Level 0 keeps it RAW, with its CRC.
    BlockPtr raw = blockWith("abc");
    ASSERT_EQ(cram_compress_block(m.fd.get(), raw.get(), nullptr, 1 << GZIP, 0), 0);
    EXPECT_EQ(raw->method, RAW);
    EXPECT_EQ(raw->comp_size, 3);
    EXPECT_NE(raw->crc32, 0u);
}

TEST(CramCompress, VerboseFileNamesTheMethod)
{
    MemCram m;
    m.fd->verbose = 1;
    BlockPtr b = blockWith(std::string(4000, 'x'), EXTERNAL, 12);
    cram_block_metrics trial;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), &trial, 1 << RANS1, 5), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The message names the method that was chosen, RANS1, although the block itself records
    // RANS0.
    EXPECT_EQ(err, "Compressed block ID 12 from 4000 to " + std::to_string(b->comp_size) + " by method RANS1\n");
    EXPECT_EQ(b->method, RANS0);  // stored as rANS
}

// Mask 0x802 on a new record: one trial of run-length and filtered gzip,
// then 49 blocks with the winner, then a new period of two trials.
TEST(CramCompress, TrialCycleOfANewRecord)
{
    MemCram m;
    cram_block_metrics t;
    // Half runs and half varied bytes make the two gzip strategies give different sizes. The later
    // checks rely on that, because both are stored as GZIP and only the size shows which one was
    // used.
    const std::string data = std::string(3000, 'A') + qualityBytes(3000, 5);
    size_t rle = 0, def = 0;
    free(cram_compress_by_method(data.data(), data.size(), &rle, GZIP, 1, Z_RLE));
    free(cram_compress_by_method(data.data(), data.size(), &def, GZIP, 5, Z_FILTERED));
    ASSERT_NE(rle, def);

    BlockPtr b = blockWith(data);
    ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), &t, 0x802, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    EXPECT_EQ(static_cast<size_t>(b->comp_size), std::min(rle, def));
    EXPECT_EQ(t.trial, 0);
    EXPECT_EQ(t.revised_method, 0x802);
    EXPECT_EQ(t.sz_gz_rle, static_cast<int>(rle));  // level 5: no scaling of gzip-rle
    // At level 5 the filtered gzip total is raised by 2% in integer arithmetic, and the record
    // keeps the scaled figure.
    EXPECT_EQ(t.sz_gz_def, static_cast<int>(def * 102 / 100));
    EXPECT_EQ(t.sz_rans0, 0);
    EXPECT_EQ(t.strat, t.sz_gz_rle <= t.sz_gz_def ? Z_RLE : Z_FILTERED);
    const cram_block_metrics chosen = t;

    for (int i = 0; i < 49; ++i) {
        BlockPtr next = blockWith(data);
        ASSERT_EQ(cram_compress_block(m.fd.get(), next.get(), &t, 0x802, 5), 0);
        ASSERT_EQ(static_cast<size_t>(next->comp_size), t.strat == Z_RLE ? rle : def) << i;
        ASSERT_EQ(t.sz_gz_rle, chosen.sz_gz_rle) << i;  // no trial
        // The countdown starts at 50 and drops by one per block: 49 after the first pass and 1
        // after the last.
        ASSERT_EQ(t.next_trial, 49 - i);
    }
    EXPECT_EQ(t.next_trial, 1);
    // The period ends: two trial blocks, sizes halved first.
    BlockPtr next = blockWith(data);
    ASSERT_EQ(cram_compress_block(m.fd.get(), next.get(), &t, 0x802, 5), 0);
    EXPECT_EQ(t.trial, 1);
    EXPECT_EQ(t.next_trial, 50);
    // Old totals are halved once at the start of the period, so earlier data still counts but
    // fades. The second trial below adds its size without halving again, and the countdown stays
    // at 50 while trials run.
    EXPECT_EQ(t.sz_gz_rle, chosen.sz_gz_rle / 2 + static_cast<int>(rle));
    next = blockWith(data);
    ASSERT_EQ(cram_compress_block(m.fd.get(), next.get(), &t, 0x802, 5), 0);
    EXPECT_EQ(t.trial, 0);
    EXPECT_EQ(t.next_trial, 50);
    EXPECT_EQ(t.sz_gz_rle, chosen.sz_gz_rle / 2 + 2 * static_cast<int>(rle));
}

// Accumulated sizes are scaled by the file's level before the choice.
TEST(CramCompress, ChoiceWeighsMethodsByLevel)
{
    const std::string data = qualityBytes(4000, 6);
    size_t g = 0, r = 0;
    free(cram_compress_by_method(data.data(), data.size(), &g, GZIP, 5, Z_FILTERED));
    free(cram_compress_by_method(data.data(), data.size(), &r, RANS0, 5, 0));
    const struct {
        int file_level;
        int gz_total, rans_total;
        int expect;
    } cases[] = {
        {1, 100000, 102000, RANS0},  // gzip costs 4% more at low levels
        {5, 100000, 102000, GZIP},   // 2%: a tie, and gzip comes first
        {5, 100000, 101999, RANS0},
        {9, 100000, 102000, GZIP},   // no scaling
        {9, 100000, 99999, RANS0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.file_level << " " << c.gz_total << " vs " << c.rans_total);
        MemCram m;
        m.fd->level = c.file_level;
        cram_block_metrics t;
        // The trial adds the real sizes g and r to the record, so starting that much lower makes
        // the totals exactly those of the table. At level 1, 100000 becomes 104000 and loses to
        // 102000; at level 5 it becomes 102000 and ties. The level that counts is the file's, not
        // the 5 passed as an argument.
        t.sz_gz_def = c.gz_total - static_cast<int>(g);
        t.sz_rans0 = c.rans_total - static_cast<int>(r);
        BlockPtr b = blockWith(data);
        ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), &t, (1 << GZIP) | (1 << RANS0), 5), 0);
        EXPECT_EQ(t.method, c.expect);
        EXPECT_EQ(t.strat, Z_FILTERED);
    }
}

// A method that keeps losing by more than 20% is no longer tried; the
// winner stays.
TEST(CramCompress, PersistentLoserIsDropped)
{
    MemCram m;
    m.fd->level = 9;
    std::string cycle;
    // After A always comes C, and so on, so order-1 coding costs almost nothing. Order-0 sees four
    // equally frequent letters and needs about two bits for each, which makes RANS0 lose clearly
    // every time.
    for (int i = 0; i < 4000; ++i)
        cycle += "ACGT"[i % 4];
    cram_block_metrics t;
    const int mask = (1 << RANS0) | (1 << RANS1);
    int blocks = 0;
    // revised_method is 0 until the first choice, hence the second condition. The limit of 400
    // blocks keeps the loop finite if the method is never dropped.
    while ((t.revised_method & (1 << RANS0)) || !t.revised_method) {
        BlockPtr b = blockWith(cycle);
        ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), &t, mask, 5), 0);
        ASSERT_LT(++blocks, 400);
    }
    // Lost at the choices after blocks 1, 52, 103 and 154.
    EXPECT_EQ(blocks, 154);
    EXPECT_EQ(t.revised_method, 1 << RANS1);
    EXPECT_EQ(t.method, RANS1);
    EXPECT_EQ(t.rans1_cnt, 0);
    EXPECT_EQ(t.rans0_cnt, 4);
    EXPECT_GE(t.rans0_extra, 0.20);
}

TEST(CramCompress, BlockStaysRawWhenEveryTrialFails)
{
    MemCram m;
    m.fd->level = 9;  // sizes unscaled at the choice
    cram_block_metrics t;
    const std::string data = qualityBytes(1000, 7);
    BlockPtr b = blockWith(data);
    // No library takes level 99.
    testing::internal::CaptureStderr();
    ASSERT_EQ(cram_compress_block(m.fd.get(), b.get(), &t, (1 << GZIP) | (1 << BZIP2) | (1 << LZMA), 99), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(b->method, RAW);
    EXPECT_EQ(b->comp_size, 1000);
    EXPECT_EQ(blockData(b.get()), data);
    // 2 * 1000 + 1000 = 3000, far above the raw size, so a failed method cannot win against
    // leaving the block RAW.
    EXPECT_EQ(t.sz_bzip2, 3000);  // a failure counts twice the size plus 1000
    MemCram w;
    w.startWriting();
    // Writing the block and reading it back shows that its header still agrees with its data after
    // the failed trials.
    ASSERT_EQ(cram_write_block(w.fd.get(), b.get()), 0);
    MemCram r;
    r.startReading(w.written());
    BlockPtr back(cram_read_block(r.fd.get()));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(blockData(back.get()), data);

    // Without a trial record the failure is an error.
    BlockPtr c = blockWith(data);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_compress_block(m.fd.get(), c.get(), nullptr, 1 << GZIP, 99), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Compression failed!\n"), std::string::npos);
    EXPECT_EQ(m.fd->err, CRAM_ERR_LIB);
    EXPECT_EQ(c->method, RAW);
    EXPECT_EQ(blockData(c.get()), data);
}

TEST(CramCompress, InflateTakesZlibAndGzipWrappers)
{
    const std::string in = qualityBytes(20000, 8);
    uLongf n = compressBound(in.size());
    std::string z(n, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                        in.size(), 6),
              Z_OK);
    // compressBound gave only an upper limit; compress2 set n to the real size, so the unused tail
    // is cut off before inflating.
    z.resize(n);
    // The expected size is only a hint. With 0 or 10 the output buffer has to grow, and all 20000
    // bytes must still come back.
    for (size_t expected : {in.size(), size_t{0}, size_t{10}}) {
        size_t got = 0;
        char* out = zlib_inflate_buffer(z.data(), z.size(), expected, &got);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, got), in) << expected;
        free(out);
    }
}

}  // namespace
