/*
 * Turns a haplotype into a BAM record through HapRead and checks the fields one by one. The
 * haplotype supplies bases, cigar and position, while the template read supplies contig, mate
 * contig and read group. HapRead points into both, so they must outlive it; toBam() then writes
 * the record.
 */
#include "algo/vcall/HapRead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hap_fixture.h"
#include "readdata/BamHeader.h"
#include "readdata/bam_record.h"
#include "readdata/bam_record_builder.h"

namespace {

using hapfix::FakeHaplotype;

TEST(HapRead, HaplotypeBecomesARecordOnTheTemplatesContig)
{
    ReadGroup rg{};
    rg.id = "g";
    // Built in place: GCC 12 at -O3 takes assigning a short string into a
    // field's default for a read of uninitialised bytes.
    RecordFields tf{.tid = 3, .cigar = "4M", .mtid = 4, .seq = "ACGT"};
    BamPtr trec = makeRecord(tf);
    BAMRead tmpl(trec.get(), &rg, 0);
    // The inserted base counts toward the six bases but not the reference span: 3M and 2M cover 5
    // positions, 1000 to 1005.
    FakeHaplotype hap{"ACGTTA", 6, {1000, 1005},
                      {bam_cigar_gen(3, BAM_CMATCH), bam_cigar_gen(1, BAM_CINS), bam_cigar_gen(2, BAM_CMATCH)}};
    HapRead r(hap, tmpl);
    EXPECT_STREQ(r.name, "HAPLOTYPE");
    EXPECT_EQ(r.bases(), hap.bases); // borrowed, not copied
    EXPECT_EQ(static_cast<const void*>(r.cigar), static_cast<const void*>(hap.cigar.data()));
    EXPECT_EQ(r.rg, &rg);

    BamPtr b(bam1_init());
    r.toBam(b.get());
    const bam1_core_t& c = b->core;
    EXPECT_EQ(c.tid, 3);
    EXPECT_EQ(c.mtid, 4);
    EXPECT_EQ(c.pos, 1000);
    EXPECT_EQ(c.mpos, 1000);
    EXPECT_EQ(b->end, 1005);
    EXPECT_EQ(c.isize, 0);
    EXPECT_EQ(c.mapq, 60);
    EXPECT_EQ(c.flag, 64);
    EXPECT_EQ(c.l_qseq, 6);
    // The read group is set on the HapRead, yet toBam() writes no RG tag for a haplotype.
    EXPECT_EQ(b->l_aux, 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(bam1_qual(b.get())[i], 40);
    std::string cig;
    for (uint32_t k = 0; k < c.n_cigar; ++k)
        cig += std::to_string(bam_cigar_oplen(bam1_cigar_word(bam1_cigar(b.get()), static_cast<int>(k)))) +
               bam_cigar_opchr(bam_cigar_op(bam1_cigar_word(bam1_cigar(b.get()), static_cast<int>(k))));
    EXPECT_EQ(cig, "3M1I2M");
}

} // namespace
