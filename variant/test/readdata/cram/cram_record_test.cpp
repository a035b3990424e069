/*
 * Checks three CRAM helpers against values worked out by hand: packing one alignment into a
 * bam1_t, sizing a slice's buffers from totals of earlier slices, and turning a parsed SAM header
 * into a bam_hdr_t. The record tests compare packed fields and then try the limits at which
 * packing returns -1. In the sizing test one cram_file carries the totals between slices, so the
 * first must be accounted before it is freed and before the second is presized.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

struct RecDel {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};

TEST(CramBuildRecord, FieldsBasesQualitiesAndBins)
{
    const uint32_t cigar[] = {bam_cigar_gen(3, BAM_CSOFT_CLIP), bam_cigar_gen(7, BAM_CMATCH)};
    const struct {
        const char* what;
        int pos, end, ncigar;
        const char* seq;
        const char* qual;
        // Two bases to a byte, the first in the high half: A=1, C=2, G=4 gives 0x12 0x40, with the
        // unused last half zero.
        std::string packed;     // bases as stored
        // Copied without taking off 33; a null qual gives 0xff for each base.
        std::string quals;      // qualities as stored
        // Smallest bin holding the whole 0-based range: in the last row 16379 and 16385 fall in
        // different 16384-base windows, so the bin moves up a level from 4681 to 585.
        uint16_t bin;
        // Comes from the CIGAR, not from the end passed in: 3S7M covers seven reference bases, so
        // the last row gives 16380 + 7 - 1 = 16386 although it passes 16390.
        int32_t cachedEnd;
    } cases[] = {
        {"three bases", 100, 106, 2, "ACG", "\x1e\x1f\x20", "\x12\x40", "\x1e\x1f\x20", 4681, 106},
        {"no qualities", 100, 106, 2, "acgt", nullptr, "\x12\x48", "\xff\xff\xff\xff", 4681, 106},
        {"no cigar", 50000, 50000, 0, "NRY=", "!!!!", std::string("\xf5\xa0", 2), "!!!!",
         static_cast<uint16_t>(4681 + 49999 / 16384), 50000},
        {"spans two bins", 16380, 16390, 2, "A", "!", "\x10", "!", 585, 16386},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<bam1_t, RecDel> b(bam1_init());
        const int n = static_cast<int>(std::strlen(c.seq));
        ASSERT_EQ(cram_build_bam_record(b.get(), 7, "read/1", 6, 0x63, 2, c.pos, c.end, 37,
                                        c.ncigar, cigar, 3, 500, -250, n, c.seq, c.qual),
                  0);
        const bam1_core_t& core = b->core;
        EXPECT_EQ(core.tid, 2);
        EXPECT_EQ(core.pos, c.pos - 1);
        EXPECT_EQ(core.bin, c.bin);
        EXPECT_EQ(core.mapq, 37);
        EXPECT_EQ(core.flag, 0x63);
        EXPECT_EQ(core.l_qname, 7);
        EXPECT_EQ(core.n_cigar, c.ncigar);
        EXPECT_EQ(core.l_qseq, n);
        EXPECT_EQ(core.mtid, 3);
        EXPECT_EQ(core.mpos, 499);
        EXPECT_EQ(core.isize, -250);
        EXPECT_STREQ(bam1_qname(b.get()), "read/1");
        // Name with its NUL, four bytes per CIGAR operation, qualities, packed bases and the seven
        // extra bytes asked for: 7 + 8 + 3 + 2 + 7 = 27 in the first row.
        EXPECT_EQ(b->data_len, 7 + 4 * c.ncigar + n + (n + 1) / 2 + 7);
        EXPECT_EQ(b->l_aux, 7);
        // Grown to a power of two.
        EXPECT_EQ(b->m_data & (b->m_data - 1), 0);
        EXPECT_GE(b->m_data, b->data_len);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bam1_seq(b.get())), (n + 1) / 2), c.packed);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bam1_qual(b.get())), n), c.quals);
        EXPECT_EQ(b->end, c.cachedEnd);
    }
}

TEST(CramBuildRecord, RefusesWhatThePackedRecordCannotHold)
{
    std::unique_ptr<bam1_t, RecDel> b(bam1_init());
    // BAM stores the name length, NUL included, in eight bits, so 254 characters are the longest
    // that fit.
    std::string name(255, 'n');
    EXPECT_EQ(cram_build_bam_record(b.get(), 0, name.c_str(), 255, 0, 0, 1, 1, 0, 0, nullptr, -1,
                                    0, 0, 0, "", nullptr),
              -1);
    EXPECT_EQ(cram_build_bam_record(b.get(), 0, name.c_str(), 254, 0, 0, 1, 1, 0, 0, nullptr, -1,
                                    0, 0, 0, "", nullptr),
              0);
    // BAM counts operations in 16 bits, at most 65535. The CIGAR pointer is null here, so the
    // refusal has to come before any operation is read.
    EXPECT_EQ(cram_build_bam_record(b.get(), 0, "r", 1, 0, 0, 1, 1, 0, 70000, nullptr, -1, 0, 0,
                                    0, "", nullptr),
              -1);
}

TEST(CramSizing, SecondSliceIsSizedFromTheFirst)
{
    cram_file fd;
    cram_slice* first = cram_new_slice(MAPPED_SLICE, 100);
    ASSERT_TRUE(first);
    first->hdr->num_records = 100;
    ASSERT_EQ(cram_presize_slice(&fd, first), 0);
    EXPECT_EQ(first->cigar, nullptr);  // nothing known yet
    EXPECT_EQ(first->work[QUAL_BLK]->alloc, 0u);
    first->ncigar = 400;
    first->nfeatures = 80;
    std::string q(15000, 'I');
    cram_block_append(first->work[QUAL_BLK], q.data(), q.size());
    cram_sizing_account(&fd, first);
    EXPECT_EQ(fd.sizing_records, 100);
    EXPECT_EQ(fd.sizing_cigar, 400);
    EXPECT_EQ(fd.sizing_features, 80);
    EXPECT_EQ(fd.sizing_block_bytes[QUAL_BLK], 15000);
    cram_free_slice(first, false);

    cram_slice* second = cram_new_slice(MAPPED_SLICE, 50);
    second->hdr->num_records = 50;
    ASSERT_EQ(cram_presize_slice(&fd, second), 0);
    // Half the records of the first, plus 25 %.
    EXPECT_EQ(second->cigar_alloc, 250);
    EXPECT_NE(second->cigar, nullptr);
    EXPECT_EQ(second->afeatures, 50);
    EXPECT_EQ(second->work[QUAL_BLK]->alloc, 9375u);
    EXPECT_EQ(second->work[SEQS_BLK]->alloc, 0u);
    cram_free_slice(second, false);
}

TEST(CramHeaderSnapshot, TextAndReferences)
{
    // 4000000000 is above the signed 32-bit limit, so target lengths must be held unsigned.
    const std::string text = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\n@SQ\tSN:c2\tLN:4000000000\n@RG\tID:g\n";
    sam_hdr* sh = sam_hdr_parse_text(text.c_str(), text.size());
    ASSERT_TRUE(sh);
    bam_hdr_t* h = cram_header_snapshot(sh);
    ASSERT_TRUE(h);
    EXPECT_EQ(std::string(h->text, h->l_text), text);
    EXPECT_EQ(h->text[h->l_text], 0);
    ASSERT_EQ(h->n_targets, 2);
    EXPECT_STREQ(h->target_name[0], "c1");
    EXPECT_STREQ(h->target_name[1], "c2");
    EXPECT_EQ(h->target_len[0], 100u);
    EXPECT_EQ(h->target_len[1], 4000000000u);
    // Frees what the header points to but not the struct, hence the free that follows.
    bam_hdr_destroy(h);
    std::free(h);
    sam_hdr_release(sh);
}

}  // namespace
