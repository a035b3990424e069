/*
 * Checks how an aligned read is reduced to its bases at known loci and how those bases are weighed
 * against two haplotypes. getReadEvtThread picks the loci inside the read's span and stores
 * quality and base for each; alleleCode turns one stored entry into an allele number, or -1 when
 * it is unknown. compareWithHaplotypes adds up the quality weights of the disagreements with each
 * haplotype and derives a phase and a poor flag from the two sums. The extraction tests use real
 * BAM records, while the scoring tests build threads by hand, so the expected sums follow directly
 * from the chosen qualities.
 */
#include "algo/phaser/ReadEvtThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

// Owns the reads it hands out. reads_ is declared after group_ and is therefore destroyed first,
// so the group outlives the reads that were given its address.
class ReadEvtThreadTest : public ::testing::Test {
protected:
    // A read at pos with cigar, seq and one quality letter per base.
    Read* read(int32_t pos, const std::string& cigar, const std::string& seq, const std::string& qual)
    {
        RecordFields f;
        f.name = "r" + std::to_string(reads_.size());
        f.pos = pos;
        f.cigar = cigar;
        f.seq = seq;
        f.qual = qual;
        BamPtr rec = makeRecord(f);
        reads_.emplace_back(new BAMRead(rec.get(), &group_, 0, 0));
        // The pointer stays valid when later reads are added, because the vector moves the owning
        // pointers and not the reads.
        return reads_.back().get();
    }

    static PhaseLocus locus(uint32_t pos, char ref, const std::string& alts, uint8_t tag = 2)
    {
        PhaseLocus l;
        l.pos = pos;
        l.ref = ref;
        l.alts = alts;
        l.tag = tag;
        return l;
    }

    ReadGroup group_{};
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

// '+' is quality 10, '*' quality 9, 'I' quality 40.
TEST_F(ReadEvtThreadTest, ThreadHoldsTheLociOfTheSpan)
{
    // Read 100..110 with a 2-base deletion at 104-105.
    Read* r = read(100, "4M2D4M", "ACGTACGT", "IIII+*II");
    // The read covers 100-103 and 106-109 with bases and 104-105 with the deletion, so its
    // half-open span is [100, 110). Indexes 1 to 5 of this list fall inside.
    const std::vector<int32_t> tot = {90, 100, 103, 104, 106, 107, 110};
    ReadEvtThread t;
    getReadEvtThread(r, tot, t);
    EXPECT_EQ(t.start, 100);
    EXPECT_EQ(t.end, 110);
    EXPECT_EQ(t.len, 8);
    EXPECT_EQ(t.iEvt_s, 1); // the locus at the start is in
    EXPECT_EQ(t.iEvt_e, 6); // the one at the end is out
    ASSERT_EQ(t.basequals.size(), 5u);
    // An entry holds the quality in the high byte and the base letter in the low byte.
    EXPECT_EQ(t.basequals[0], (40 << 8) | 'A');
    EXPECT_EQ(t.basequals[1], (40 << 8) | 'T');
    EXPECT_EQ(t.basequals[2], kGapPlaceholder); // inside the deletion
    EXPECT_EQ(t.basequals[3], (10 << 8) | 'A');
    EXPECT_EQ(t.basequals[4], (9 << 8) | 'C');

    // Allele codes: reference, alternative, unknown at quality 9 and for
    // the gap, and outside the thread.
    EXPECT_EQ(alleleCode(t, locus(100, 'A', "C"), 1), 0);
    // The last argument is the index in the full locus list, not in the thread; index 2 is the
    // second stored entry, T. It is the second letter of "GT", hence code 2, and with "G" alone it
    // matches nothing.
    EXPECT_EQ(alleleCode(t, locus(103, 'C', "GT"), 2), 2);
    EXPECT_EQ(alleleCode(t, locus(103, 'C', "G"), 2), -1);
    EXPECT_EQ(alleleCode(t, locus(104, 'A', "C"), 3), -1);
    // The gap entry matches a reference of N, so it is coded as the reference here.
    EXPECT_EQ(alleleCode(t, locus(104, 'N', "C"), 3), 0);
    // Quality 10 is still accepted, while the C at 107 has quality 9 and stays unknown although it
    // equals the alternative.
    EXPECT_EQ(alleleCode(t, locus(106, 'G', "A"), 4), 1);
    EXPECT_EQ(alleleCode(t, locus(107, 'A', "C"), 5), -1);
    EXPECT_EQ(alleleCode(t, locus(90, 'A', "C"), 0), -1);

    ReadEvtThread empty;
    // 110 is the exclusive end of the read, so none of these loci is inside and the index range is
    // empty.
    getReadEvtThread(r, {50, 110, 120}, empty);
    EXPECT_EQ(empty.iEvt_s, empty.iEvt_e);
    EXPECT_TRUE(empty.basequals.empty());
}

TEST_F(ReadEvtThreadTest, ReadEndingInADeletionIsPaddedWithGaps)
{
    Read* r = read(200, "3M4D", "GGG", "III");
    ReadEvtThread t;
    // The deletion covers 203-206 and counts towards the span, giving end 207, although the read
    // has just three bases.
    getReadEvtThread(r, {201, 203, 206}, t);
    EXPECT_EQ(t.end, 207);
    ASSERT_EQ(t.basequals.size(), 3u);
    EXPECT_EQ(t.basequals[0], (40 << 8) | 'G');
    EXPECT_EQ(t.basequals[1], kGapPlaceholder);
    EXPECT_EQ(t.basequals[2], kGapPlaceholder);
}

TEST(QualityWeight, CappedAtForty)
{
    // The weight is 10^(q/10): quality 30 gives 1000. It stops growing at 40, and 255, which BAM
    // uses for a missing quality, weighs nothing.
    EXPECT_DOUBLE_EQ(qualityWeight[0], 1.0);
    EXPECT_DOUBLE_EQ(qualityWeight[10], 10.0);
    EXPECT_DOUBLE_EQ(qualityWeight[30], 1000.0);
    EXPECT_DOUBLE_EQ(qualityWeight[40], 10000.0);
    EXPECT_DOUBLE_EQ(qualityWeight[254], 10000.0);
    EXPECT_DOUBLE_EQ(qualityWeight[255], 0.0);
}

// A thread over n loci, all reference 'A' / alternative 'C', with the
// given bases and qualities.
ReadEvtThread thread(const std::string& bases, const std::vector<int>& quals, int len)
{
    ReadEvtThread t;
    t.len = len;
    t.iEvt_s = 0;
    t.iEvt_e = static_cast<int64_t>(bases.size());
    for (size_t k = 0; k < bases.size(); ++k)
        t.basequals.push_back(static_cast<uint16_t>(quals[k] << 8 | bases[k]));
    return t;
}

std::vector<PhaseLocus> lociAC(size_t n)
{
    std::vector<PhaseLocus> loci(n);
    for (size_t k = 0; k < n; ++k) {
        loci[k].pos = static_cast<uint32_t>(k * 10);
        loci[k].ref = 'A';
        loci[k].alts = "C";
    }
    return loci;
}

TEST(HaplotypePairComparison, RangeAndFinalRules)
{
    // Haplotype 0 has the reference A at each locus and haplotype 1 the alternative C. An A
    // therefore adds its weight to mm1 and a C adds to mm0. In the first case 10000 + 100 = 10100
    // goes to mm1, and the smaller mm0 gives phase 1.
    const std::vector<int32_t> h0 = {0, 0, 0}, h1 = {1, 1, 1};
    struct Case {
        const char* what;
        std::string bases;
        std::vector<int> quals;
        VerdictRule rule;
        double mm0, mm1;
        int phase;
        bool poor;
    } cases[] = {
        {"agrees with h0, quality 9 ignored", "AAA", {40, 20, 9}, VerdictRule::Range, 0, 10100, 1, false},
        {"agrees with h1", "CCA", {30, 30, 0}, VerdictRule::Range, 2000, 0, 2, false},
        {"d below 1000", "AAC", {20, 20, 30}, VerdictRule::Range, 1000, 200, 0, false},
        {"final: d below 100", "AAA", {19, 0, 0}, VerdictRule::Final, 0, 79.43282347242814, 0, false},
        {"final: decided", "AAA", {30, 10, 10}, VerdictRule::Final, 0, 1020, 1, false},
        {"final: gap counts at weight 10", "NNN", {10, 10, 10}, VerdictRule::Final, 30, 30, 0, false},
    };
    const auto loci = lociAC(3);
    for (const Case& c : cases) {
        const ReadEvtThread t = thread(c.bases, c.quals, 100);
        const PairVerdict v = compareWithHaplotypes(t, loci, h0, h1, 0, 3, c.rule, nullptr, 0);
        EXPECT_NEAR(v.mm0, c.mm0, 1e-9) << c.what;
        EXPECT_NEAR(v.mm1, c.mm1, 1e-9) << c.what;
        EXPECT_EQ(v.phase, c.phase) << c.what;
        EXPECT_EQ(v.poor, c.poor) << c.what;
    }
}

TEST(HaplotypePairComparison, PoorReads)
{
    const auto loci = lociAC(2);
    // Range rule: about 50 against 5000 is not poor; 2000 against 5000 is
    // (3 * 2000 > 3000).
    ReadEvtThread t = thread("CA", {37, 17}, 100);
    PairVerdict v = compareWithHaplotypes(t, loci, {1, 1}, {0, 0}, 0, 2, VerdictRule::Range, nullptr, 0);
    EXPECT_NEAR(v.mm0, 50.118723362727, 1e-9);
    EXPECT_FALSE(v.poor);
    EXPECT_EQ(v.phase, 1);
    t = thread("CC", {33, 37}, 100);
    // The first C disagrees with h0 for about 1995 and the second with h1 for about 5012. The
    // difference is over 1000, yet the phase is 0 because the read is poor.
    v = compareWithHaplotypes(t, loci, {0, 1}, {1, 0}, 0, 2, VerdictRule::Range, nullptr, 0);
    EXPECT_TRUE(v.poor);
    EXPECT_EQ(v.phase, 0);
    // A range outside the thread compares nothing.
    v = compareWithHaplotypes(t, loci, {0, 1}, {1, 0}, 2, 2, VerdictRule::Range, nullptr, 0);
    EXPECT_EQ(v.mm0 + v.mm1, 0);

    // Unknown on one side takes the other side's allele; both unknown skip.
    t = thread("CC", {40, 40}, 100);
    v = compareWithHaplotypes(t, loci, {-1, -1}, {1, -1}, 0, 2, VerdictRule::Range, nullptr, 0);
    EXPECT_EQ(v.mm0, 0);
    EXPECT_EQ(v.mm1, 0);

    // Final rule: poor only when the smaller sum reaches twice the read
    // length and 3000 per locus of the thread; flagged loci are skipped.
    const std::vector<int32_t> ref = {0, 0};
    // Both sums are 20000, above 2 * 5001 = 10002 and 2 * 3000 = 6000. Skipping the flagged locus
    // leaves 10000, just under the length limit.
    t = thread("CC", {40, 40}, 5001);
    v = compareWithHaplotypes(t, loci, ref, ref, 0, 2, VerdictRule::Final, nullptr, 0);
    EXPECT_TRUE(v.poor);
    const std::vector<uint8_t> flags = {0, TAG_POOR};
    v = compareWithHaplotypes(t, loci, ref, ref, 0, 2, VerdictRule::Final, &flags, 0);
    EXPECT_EQ(v.mm0, 10000);
    EXPECT_FALSE(v.poor); // below twice the length
    // Only the C disagrees, for about 1995: above twice the length, 200, but under 6000.
    t = thread("CA", {33, 40}, 100);
    v = compareWithHaplotypes(t, loci, ref, ref, 0, 2, VerdictRule::Final, nullptr, 0);
    EXPECT_FALSE(v.poor); // below 3000 per locus
}

TEST(RegionMismatchWeight, OnlyLociWithoutSource)
{
    auto loci = lociAC(3);
    loci[1].tag = 1;
    loci[2].tag = 2;
    const ReadEvtThread t = thread("CCC", {20, 40, 40}, 40);
    // Starts at -1 to show that the call overwrites it, also when no locus counts.
    int mask = -1;
    // Only locus 0 counts, with quality 20 and weight 100. The other two would have added 10000
    // each.
    EXPECT_DOUBLE_EQ(regionMismatchWeight(t, loci, mask), 100.0);
    EXPECT_EQ(mask, 1);
    loci[0].tag = 3;
    EXPECT_DOUBLE_EQ(regionMismatchWeight(t, loci, mask), 0.0);
    EXPECT_EQ(mask, 0);
}

} // namespace
