/*
 * Checks how generatePhaseBlock turns a combined block, its loci and the threads of its reads into
 * a phase block, flagged intervals and per-read scores. The fixture starts with two A/G loci at
 * 1000 and 1100 on opposite haplotypes; a test then appends reads through add, adjusts the block
 * and makes one call. Reads are tied by index across threads, phase_ret, readFlags and wt, and
 * loci across loci, tot, haps and evtFlags, so each group has to grow in step.
 */
#include "algo/phaser/generate_phase_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/CombinedBlock.h"
#include "algo/phaser/ReadEvtThread.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

class GeneratePhaseBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t p : {1000u, 1100u}) {
            PhaseLocus l;
            l.pos = p;
            l.ref = 'A';
            l.alts = "G";
            l.tag = 2;
            loci.push_back(l);
            tot.push_back(static_cast<int32_t>(p));
        }
        // The block takes loci [0, 2), end excluded; a haplotype entry is 0 for the reference
        // letter and 1 for the alt.
        block.hc_evts = 0;
        block.hc_evte = 2;
        block.haps = {std::vector<int32_t>{0, 0}, std::vector<int32_t>{1, 1}};
        block.evtFlags.assign(2, 0);
        // Coverage is known for [900, 1100) only.
        tracker.setStart(900);
        tracker.coverage.assign(200, 11);
    }

    // Appends a read of one repeated letter, so it backs the same allele at each locus it covers.
    // phase is 1 or 2 for a haplotype and 0 for undecided. The thread is built from tot at once,
    // so a test that adds a locus must do so before its reads.
    void add(int32_t pos, const std::string& cigar, char base, int phase)
    {
        RecordFields f;
        f.name = "r" + std::to_string(reads_.size());
        f.pos = pos;
        f.cigar = cigar;
        size_t qlen = 0;
        for (size_t i = 0, n = 0; i < cigar.size(); ++i) {
            if (isdigit(static_cast<unsigned char>(cigar[i]))) {
                n = n * 10 + static_cast<size_t>(cigar[i] - '0');
            } else {
                if (cigar[i] == 'M')
                    qlen += n;
                n = 0;
            }
        }
        f.seq = std::string(qlen, base);
        f.qual = std::string(qlen, '?');
        BamPtr rec = makeRecord(f);
        reads_.emplace_back(new BAMRead(rec.get(), &group_, 0, 0));
        threads.emplace_back();
        getReadEvtThread(reads_.back().get(), tot, threads.back());
        block.phase_ret.push_back(phase);
        block.readFlags.push_back(0);
        block.wt.push_back(1000);
    }

    // Entries are half-open. A miss is recorded without stopping the test, which goes on with
    // 0xff.
    uint8_t flagsAt(const BedList& beds, uint32_t p)
    {
        for (const BedEntry& e : beds)
            if (e.start <= p && p < e.end)
                return e.flags;
        ADD_FAILURE() << "no entry at " << p;
        return 0xff;
    }

    std::vector<PhaseLocus> loci;
    std::vector<int32_t> tot;
    CombinedBlock block;
    std::vector<ReadEvtThread> threads;
    ReadVariantTracker tracker;
    VariantPhaser::Param param;
    ReadGroup group_{};
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

TEST_F(GeneratePhaseBlockTest, BedFlagsFollowPhasedCoverage)
{
    // These ten are r0 to r9 and span [950, 1050), so they cover the locus at 1000 but not the one
    // at 1100.
    for (int i = 0; i < 10; ++i)
        add(950, "100M", 'A', 1);
    add(950, "100M", 'G', 2);
    add(980, "50M", 'A', 0);
    // Deletions past 1100: 301 bases is ignored at ignore_del_len 300, 300
    // bases counts.
    add(1060, "20M301D20M", 'A', 1);
    add(1060, "20M300D20M", 'G', 2);
    PhaseBlock pb;
    BedList beds;
    generatePhaseBlock(block, param, "c", loci, threads, tracker, pb, beds);

    EXPECT_EQ(pb.rs, 950u);
    // 1060 + 20 + 301 + 20 = 1401: the ignored deletion still counts towards where its read ends.
    EXPECT_EQ(pb.re, 1401u);
    EXPECT_EQ(pb.ext_s, 950u);
    EXPECT_EQ(pb.ext_e, 1401u);
    EXPECT_EQ(pb.s, 1000u);
    // One past the last locus.
    EXPECT_EQ(pb.e, 1101u);
    ASSERT_EQ(pb.variants.size(), 2u);
    EXPECT_EQ(pb.haps[0], (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(pb.haps[1], (std::vector<int32_t>{1, 1}));

    // Past the deletions both reads cover 1390, but the phase 2 read ends at 1400, so 1400 has
    // phase 1 alone and is biased again.
    struct Case {
        uint32_t pos;
        uint8_t flags;
    } cases[] = {
        // N1 10, N2 1, depth 11: biased (0.2 x 10 > 1) and low (1 < 2.2).
        {960, BED_PHASED | BED_PHASEBIAS | BED_LOWCOV},
        // Only the undecided read: no phase, no bias, low coverage.
        {1055, BED_LOWCOV},
        {1070, BED_PHASED | BED_LOWCOV},
        // Inside both deletions: only the 300-base one counts.
        {1090, BED_PHASED | BED_PHASEBIAS | BED_LOWCOV},
        // Beyond the known coverage.
        {1200, BED_PHASED | BED_PHASEBIAS | BED_EXT_LOWCOV},
        {1390, BED_PHASED | BED_EXT_LOWCOV},
        {1400, BED_PHASED | BED_PHASEBIAS | BED_EXT_LOWCOV},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagsAt(beds, c.pos), c.flags) << c.pos;
    // Consecutive equal flags merge; entries touch.
    for (size_t i = 0; i + 1 < beds.size(); ++i) {
        EXPECT_EQ(beds[i].end, beds[i + 1].start);
        EXPECT_NE(beds[i].flags, beds[i + 1].flags);
    }
    EXPECT_EQ(beds.front().start, 950u);
    EXPECT_EQ(beds.back().end, 1401u);

    // Read scores: one point per differing base at usable loci.
    EXPECT_EQ(pb.readScores.at("r0").scores, (std::vector<double>{0, -1}));
    // r10 carries G at 1000 and so loses its point against the first haplotype. Neither read
    // reaches 1100, hence -1 and not -2.
    EXPECT_EQ(pb.readScores.at("r10").scores, (std::vector<double>{-1, 0}));
    EXPECT_EQ(pb.readScores.at("r0").start, 950u);
    EXPECT_EQ(pb.readScores.at("r0").end, 1050u);
}

TEST_F(GeneratePhaseBlockTest, UnusableLociBoundTheExtendedRange)
{
    // The third locus lies outside the block, whose end stays 2, and the first is cut off by
    // moving the start to 1. All reads span [950, 1250), so the loci and not the reads limit the
    // range.
    PhaseLocus l = loci[0];
    l.pos = 1200;
    loci.push_back(l);
    tot.push_back(1200);
    block.haps[0].push_back(-1);
    block.haps[1].push_back(-1);
    block.evtFlags.push_back(TAG_LOW_DEPTH | TAG_POOR);
    block.evtFlags[0] = TAG_BIASED;
    block.hc_evts = 1;
    for (int i = 0; i < 4; ++i)
        add(950, "300M", i % 2 ? 'G' : 'A', 1 + i % 2);
    PhaseBlock pb;
    BedList beds;
    generatePhaseBlock(block, param, "c", loci, threads, tracker, pb, beds);
    EXPECT_EQ(pb.ext_s, 1001u); // after the unusable first locus
    EXPECT_EQ(pb.ext_e, 1200u); // before the unusable last one
    ASSERT_EQ(pb.variants.size(), 1u);
    EXPECT_EQ(pb.variants[0].pos, 1100u);
    EXPECT_EQ(beds.front().start, 1001u);
    EXPECT_EQ(beds.back().end, 1200u);
}

TEST_F(GeneratePhaseBlockTest, EveryReadPoorGivesAnEmptyBlock)
{
    for (int i = 0; i < 3; ++i)
        add(950, "200M", 'A', 0);
    // Set after the reads are added, because add gives each one a flag of 0.
    block.readFlags.assign(block.readFlags.size(), READ_POOR);
    PhaseBlock pb;
    BedList beds;
    generatePhaseBlock(block, param, "c", loci, threads, tracker, pb, beds);
    EXPECT_EQ(pb.s, pb.e);
    EXPECT_TRUE(beds.empty());
    EXPECT_TRUE(pb.readScores.empty());
}

} // namespace
