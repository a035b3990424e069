// The read phaser on single reads: which phase set a read is scored in,
// how its bases weigh against the two haplotypes, and how the site window
// follows the reads.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/ReadPhaser.h"
#include "read_phaser_fixture.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bamfixture.h"

using readphasertest::PlantedRead;

namespace {

// The VCF and BAM are written once per suite, with a separate stretch of contig for nearly every
// situation. The header, the VCF cache and the reads are opened afresh for each test, so changes a
// test makes to a read do not reach the next one.
class ReadPhaserTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const auto ref = readphasertest::reference();
        auto base = [&](int pos) { return ref.at("chr20a")[static_cast<size_t>(pos)]; };
        auto alt = [&](int pos) { return std::string(1, readphasertest::otherBase(base(pos))); };
        std::string vcf = readphasertest::vcfMeta();
        // The sample text is genotype and phase set. An empty altText means a base that differs
        // from the reference.
        auto add = [&](int pos, const std::string& sample, const std::string& altText = "") {
            vcf += readphasertest::site(ref, "chr20a", pos, altText.empty() ? alt(pos) : altText, sample);
        };
        // Phase sets 100, 100, 200, 200, 100 under one read.
        for (int i = 0; i < 5; ++i)
            add(10010 + 10 * i, "0|1:" + std::string(i == 2 || i == 3 ? "200" : "100"));
        add(20010, "0|1:20011");
        add(20020, "0|1:20011");
        add(30010, "0|1:30011");
        add(40010, ".|1:40011");
        // The read "ends_at_site" starts at 50000 and its last base is at 50099, so this site is
        // the first position past it.
        add(50100, "0|1:50101");
        for (int p : {60010, 60020, 60030})
            add(p, "0|1:60011");
        // A dot as ALT leaves the record with the reference allele alone, although the genotype
        // names allele 1.
        add(70010, "0|1:70011", ".");
        // The format has GT without PS, so the genotype is phased but belongs to no phase set.
        vcf += readphasertest::site(ref, "chr20a", 80010, alt(80010), "0|1", "GT");
        // The one site with 1|0: a read with the reference base matches the second haplotype and
        // must get phase 2.
        vcf += readphasertest::site(ref, "chr20b", 5010,
                                    std::string(1, readphasertest::otherBase(ref.at("chr20b")[5010])), "1|0:5011");

        std::vector<PlantedRead> reads;
        // Reads without planted bases carry the reference, which is the first haplotype wherever
        // the genotype is 0|1.
        reads.push_back({"runs", "chr20a", 10000});
        reads.push_back({"q30", "chr20a", 20000});
        PlantedRead q15{"q15", "chr20a", 30000};
        q15.quals[30010] = 15;
        reads.push_back(q15);
        PlantedRead dot{"dot", "chr20a", 40000};
        // The read shows the alternative, the only allele known at this site, so it disagrees with
        // neither haplotype.
        dot.bases[40010] = alt(40010)[0];
        reads.push_back(dot);
        reads.push_back({"ends_at_site", "chr20a", 50000});
        PlantedRead poor{"poor", "chr20a", 60000};
        poor.qual = 40;
        poor.bases[60010] = alt(60010)[0];
        for (int p : {60020, 60030})
            poor.bases[p] = readphasertest::otherBase(base(p), alt(p)[0]);
        reads.push_back(poor);
        reads.push_back({"alt_dot", "chr20a", 70000});
        reads.push_back({"unphased", "chr20a", 80000});
        reads.push_back({"next_contig", "chr20b", 5000});
        PlantedRead skip{"skip", "chr20b", 5000};
        // The site at 5010 lies in the first 50 aligned bases, so the N operation is the reason
        // this read gets no score, not a lack of sites.
        skip.cigar = "50M10N50M";
        reads.push_back(skip);

        dir_ = phasertest::makeInputs("read_phaser", {{"phased.vcf", vcf}});
        if (!dir_.empty() && !readphasertest::writeBam(dir_, reads))
            dir_.clear();
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + phasertest::q(dir_));
    }

    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools missing";
        inputs_.add(dir_ + "/reads.bam");
        header_ = std::make_unique<BamHeader>(inputs_.handles, nullptr);
        cache_ = std::make_unique<VCFCache>(dir_ + "/phased.vcf.gz", GenomeIndex::Param());
        // Maps a contig name to its index in the BAM header. The check has to pass before any
        // scoring, hence the fatal assertion.
        std::map<std::string, int> names;
        for (size_t i = 0; i < header_->contigs.size(); ++i)
            names.emplace(header_->contigs[i].name, static_cast<int>(i));
        ASSERT_TRUE(cache_->checkHeader(header_->contigs, names, false));
        bam1_t* rec = nullptr;
        while (inputs_.handles[0]->readRecord(rec) > 0) {
            auto r = std::make_unique<BAMRead>(rec, header_->getReadGroup(rec, 0), 0, 0);
            r->xflag = bam1_read_marks(rec); // as the read source marks it
            // The planted names are all different, so no read replaces another in the map.
            reads_[r->name] = std::move(r);
        }
        bam1_destroy(rec);
    }

    // Loads the window for the read and scores it.
    ReadPhaser::Verdict score(ReadPhaser& phaser, const std::string& name)
    {
        Read* r = reads_.at(name).get();
        phaser.loadSites(r);
        return phaser.scoreRead(r);
    }

    static std::string dir_;
    Inputs inputs_;
    std::unique_ptr<BamHeader> header_;
    std::unique_ptr<VCFCache> cache_;
    std::map<std::string, std::unique_ptr<BAMRead>> reads_;
};

std::string ReadPhaserTest::dir_;

TEST_F(ReadPhaserTest, ScoresTheReadInItsLongestPhaseSetRun)
{
    // One phaser serves all cases, which are listed in the order of their positions, so the window
    // moves forward as it would over a sorted BAM.
    ReadPhaser phaser(0, "HP", cache_.get(), false);
    struct Case {
        const char* read;
        int32_t phaseId, validEvt;
        double m1, m2;
        int phase;
        bool poor;
    };
    // Mismatch weights for one base of quality 30 and 40, 10^(q/10).
    const double q30 = 1000, q40 = 10000;
    // m1 and m2 are the weights against the first and second haplotype, and the smaller one names
    // the phase. validEvt is the length of the winning run, so "runs" has validEvt 2 but m2 = 3 *
    // 1000. In "q15" the lead is 10^1.5, about 31.6, too little for a decision. A read with
    // nothing to score has phaseId -1.
    const Case cases[] = {
        // Runs of 2, 2 and 1: the first run of 2 wins, and all three sites
        // of set 100 weigh.
        {"runs", 100, 2, 0, 3 * q30, 1, false},
        {"q30", 20011, 2, 0, 2 * q30, 1, false},
        {"q15", 30011, 1, 0, std::pow(10.0, 1.5), 0, false},
        // "." is no allele: the other haplotype's letter stands for both.
        {"dot", 40011, 1, 0, 0, 0, false},
        {"ends_at_site", -1, 0, 0, 0, 0, false},
        {"poor", 60011, 3, 3 * q40, 2 * q40, 0, true},
        // With no ALT the second allele is unknown: REF on both sides.
        {"alt_dot", 70011, 1, 0, 0, 0, false},
        // A record without PS is never loaded.
        {"unphased", -1, 0, 0, 0, 0, false},
        {"next_contig", 5011, 1, q30, 0, 2, false},
        // A read with a skip is not scored.
        {"skip", -1, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        const ReadPhaser::Verdict v = score(phaser, c.read);
        EXPECT_EQ(v.phaseId, c.phaseId);
        EXPECT_EQ(v.validEvt, c.validEvt);
        EXPECT_NEAR(v.m1, c.m1, 1e-6);
        EXPECT_NEAR(v.m2, c.m2, 1e-6);
        EXPECT_EQ(v.phase_ret, c.phase);
        EXPECT_EQ(v.poor_read, c.poor);
    }
}

TEST_F(ReadPhaserTest, WindowFollowsTheReads)
{
    ReadPhaser phaser(0, "HP", cache_.get(), false);
    score(phaser, "runs");
    // The read covers 10000 to 10100, and the window reaches 1000 bases further on either side.
    EXPECT_EQ(phaser.windowStart(), 9000u);
    EXPECT_EQ(phaser.windowEnd(), 11100u);
    ASSERT_EQ(phaser.sites().size(), 5u);
    EXPECT_EQ(phaser.sites().front().pos, 10010);
    // Allele numbers in genotype order; 0 is REF and 1 the first ALT.
    EXPECT_EQ(phaser.sites().front().gt, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(phaser.sites().front().alleles.size(), 2u);

    // Far past the start: the window moves, the old sites go.
    score(phaser, "q30");
    EXPECT_EQ(phaser.windowStart(), 19000u);
    EXPECT_EQ(phaser.windowEnd(), 21100u);
    ASSERT_EQ(phaser.sites().size(), 2u);
    EXPECT_EQ(phaser.sites().front().pos, 20010);

    // A read before the window start brings back its sites, in order.
    score(phaser, "runs");
    // Going back extends the window to the start of the read itself, 10000, without the margin of
    // 1000. The sites at 20010 and 20020 are kept, so 5 + 2 = 7 are held, and the loop checks that
    // the earlier ones were put in front.
    EXPECT_EQ(phaser.windowStart(), 10000u);
    ASSERT_EQ(phaser.sites().size(), 7u);
    for (size_t i = 1; i < phaser.sites().size(); ++i)
        EXPECT_LT(phaser.sites()[i - 1].pos, phaser.sites()[i].pos);

    // A new contig starts from an empty window.
    score(phaser, "next_contig");
    // The read starts at 5000 on the new contig, so the usual margin gives 4000 to 6100. The seven
    // sites of the previous contig must be gone.
    EXPECT_EQ(phaser.windowStart(), 4000u);
    EXPECT_EQ(phaser.windowEnd(), 6100u);
    ASSERT_EQ(phaser.sites().size(), 1u);
    EXPECT_EQ(phaser.sites().front().ps, 5011);
}

TEST_F(ReadPhaserTest, SelectionKeepsTheChosenPhases)
{
    struct Case {
        uint32_t mask;
        const char* read;
        bool kept;
    };
    // Bit p of the mask keeps phase p: 2 keeps phase 1, 4 keeps phase 2, and 1 keeps phase 0,
    // which covers both undecided and poor reads.
    const Case cases[] = {
        {2, "q30", true},   {2, "next_contig", false}, {2, "q15", false},
        {2, "poor", false}, {4, "next_contig", true},  {1, "q15", true},
        {1, "poor", true},  {1, "q30", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.read) + " mask " + std::to_string(c.mask));
        // A new phaser per case, so no window carries over from the read before.
        ReadPhaser phaser(c.mask, "HP", cache_.get(), false);
        Read* r = reads_.at(c.read).get();
        // phaseRead hands back the same read when it is kept and null when it is dropped.
        EXPECT_EQ(phaser.phaseRead(r), c.kept ? r : nullptr);
    }
}

TEST_F(ReadPhaserTest, DebugLinesNameTheSitesAndTheVerdict)
{
    ReadPhaser phaser(0, "HP", cache_.get(), true);
    // Capture starts before scoring, because both the site lines and the verdict line are written
    // while the read is loaded and scored.
    testing::internal::CaptureStderr();
    score(phaser, "q15");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0/30010/"), std::string::npos) << err;
    // The site is printed with its 0-based position 30010, while phaseId is the PS value 30011
    // from the VCF. The second mismatch sum is 10^1.5 with six decimals.
    EXPECT_NE(err.find("Read q15 validEvt 1, mismatch 0.000000 31.622777, phaseId 30011 phase_ret 0 poor_read f\n"),
              std::string::npos)
        << err;
}

} // namespace
