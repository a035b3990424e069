// Pelorix through the driver on tumor and normal BAMs with a translocation
// chr1 -> chr2 and a 100-base insertion in chr1, with split reads and read
// pairs enough for the caller's fixed support thresholds.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "sv_fixture.h"
#include "sv_test_util.h"
#include "test_util.h"

using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

constexpr int kLen1 = 8000;
constexpr int kLen2 = 6000;
constexpr uint32_t kP = 3000; // chr1 [.., kP) joins chr2 [kQ, ..)
constexpr uint32_t kQ = 2000;
constexpr uint32_t kI = 6000; // 100 bases inserted before chr1 kI
constexpr int kSplit = 8;     // split reads at each junction end
constexpr int kPairs = 14;    // tumor read pairs across the junction
// The insertion's score passes only with 20 reads a side whose mates lie in
// the inserted bases (the read-pair term grows per ten reads) and 10 split
// reads a side.
constexpr int kInsSplit = 10;
constexpr int kInsPairs = 20;
constexpr int kInsSpan = 6;   // tumor reads of the other allele across kI

class PelorixSvRun : public svtest::SvSuite<PelorixSvRun> {
protected:
    static void SetUpTestSuite()
    {
        svtest::SvInputs* in = makeInputs("pelorix_sv", kLen1, kLen2);
        if (!in)
            return;
        std::vector<SamRead> t, n;
        for (int k = 0; k < kSplit; ++k) {
            const std::string id = std::to_string(k);
            const uint32_t shift = uint32_t(k) * 3;
            t.push_back(in->clipped("sR" + id, kP - 80 + shift, "", in->refSeq("chr2", kQ, 50), 80 - shift));
            SamRead l = in->clipped("sL" + id, kQ, in->refSeq("chr1", kP - 50, 50), "", 80 - shift);
            l.contig = "chr2";
            l.seq = in->refSeq("chr1", kP - 50, 50) + in->refSeq("chr2", kQ, 80 - shift);
            t.push_back(l);
        }
        // Discordant pairs across the translocation: tumor kPairs, normal 1.
        for (int k = 0; k <= kPairs; ++k) {
            const std::string name = "d" + std::to_string(k);
            const std::string rg = k < kPairs ? "rgT" : "rgN";
            const uint32_t a = kP - 600 + 30 * uint32_t(k), b = kQ + 100 + 25 * uint32_t(k);
            SamRead r1 = in->read(name, 0x1 | 0x20 | 0x40, rg, a, 100);
            r1.rnext = "chr2";
            r1.pnext = b;
            SamRead r2 = in->read(name, 0x1 | 0x10 | 0x80, rg, b, 100, "chr2");
            r2.rnext = "chr1";
            r2.pnext = a;
            (k < kPairs ? t : n).push_back(r1);
            (k < kPairs ? t : n).push_back(r2);
        }
        // The insertion: reads clipped into it from both ends (60 inserted
        // bases each, overlapping by 20), and reads whose mates lie in the
        // inserted bases and did not map: forward before kI, reverse after.
        std::mt19937 rng(1031);
        const std::string inserted = svtest::randomBases(rng, 100);
        for (int k = 0; k < kInsSplit; ++k) {
            const std::string id = std::to_string(k);
            const uint32_t shift = uint32_t(k) * 3;
            t.push_back(in->clipped("iR" + id, kI - 80 + shift, "", inserted.substr(0, 60), 80 - shift));
            t.push_back(in->clipped("iL" + id, kI, inserted.substr(40), "", 80 - shift));
        }
        for (int k = 0; k < 2 * kInsPairs; ++k) {
            const bool forward = k % 2 == 0;
            const uint32_t a = forward ? kI - 450 + 9 * uint32_t(k) : kI + 20 + 9 * uint32_t(k);
            SamRead r = in->read("u" + std::to_string(k), 0x1 | 0x8 | 0x40 | (forward ? 0 : 0x10), "rgT", a, 100);
            r.rnext = "=";
            r.pnext = a;
            t.push_back(r);
        }
        for (int k = 0; k < kInsSpan; ++k)
            t.push_back(in->read("s" + std::to_string(k), 0, "rgT", kI - 90 + 25 * uint32_t(k), 100));
        for (uint32_t p = 100; p + 100 < uint32_t(kLen1); p += 200)
            n.push_back(in->read("n" + std::to_string(p), 0, "rgN", p, 100));
        tumor_ = in->bam("t", t, "@RG\tID:rgT\tSM:T\n");
        normal_ = in->bam("n", n, "@RG\tID:rgN\tSM:N\n");
    }

    inline static std::string tumor_, normal_;
};

TEST_F(PelorixSvRun, WritesTheMatedBreakendsAndTheInsertionAtAnyThreadCount)
{
    std::string first;
    for (const char* threads : {"1", "8"}) {
        const std::string out = out_ + "/calls" + threads + ".vcf.gz";
        const auto r = testutil::runProcess(testutil::driverPath(),
                                            {"-t", threads, "-r", in_->file("ref.fa"), "-i", tumor_, "-i", normal_,
                                             "--algo", "Pelorix", "--tumor_sample", "T", "--normal_sample", "N", out});
        ASSERT_EQ(r.status, 0) << r.err;
        int status = -1;
        const std::string sv = testutil::shellOut("bcftools view -H -i 'INFO/SVTYPE!=\"\"' " + q(out), &status);
        ASSERT_EQ(status, 0) << sv;
        SCOPED_TRACE(sv);
        const std::vector<std::string> lines = linesOf(sv);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].rfind("chr1\t" + std::to_string(kP) + "\tbnd_0\t", 0), 0u);
        EXPECT_NE(lines[0].find("\tPASS\tSVTYPE=BND;MATEID=bnd_1"), std::string::npos);
        EXPECT_EQ(lines[2].rfind("chr2\t" + std::to_string(kQ + 1) + "\tbnd_1\t", 0), 0u);
        EXPECT_NE(lines[2].find("\tPASS\tSVTYPE=BND;MATEID=bnd_0"), std::string::npos);
        // AD of the tumor: its split reads; the normal has no call.
        EXPECT_NE(lines[0].find("\tGT:AD\t./.:0," + std::to_string(kSplit) + "\t./.:."), std::string::npos);
        // The insertion at the base before it: alt the split reads of both
        // ends, ref the depth of both ends beyond them.
        EXPECT_EQ(lines[1].rfind("chr1\t" + std::to_string(kI) + "\tins_0\t", 0), 0u);
        EXPECT_NE(lines[1].find("\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:8," +
                                std::to_string(2 * kInsSplit) + "\t./.:."),
                  std::string::npos);
        if (first.empty())
            first = sv + ".";
        EXPECT_EQ(sv + ".", first) << threads;
    }
}

// Paired reads whose mate has no place (RNEXT '*'), mapped or not: the
// only abnormal pairs of the input, they give no mate line and the run
// goes through.
class PelorixUnplacedMateRun : public svtest::SvSuite<PelorixUnplacedMateRun> {
protected:
    static void SetUpTestSuite() { makeInputs("pelorix_unplaced_mate", 4000, 2000); }
};

TEST_F(PelorixUnplacedMateRun, PairedReadsWithoutAMatePlaceGiveNoMateLine)
{
    struct Case {
        const char* what;
        int flag;
    };
    const Case cases[] = {
        {"mate mapped", 0x1 | 0x40},
        {"mate unmapped", 0x1 | 0x8 | 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SamRead> t, n;
        SamRead odd = in_->read("odd", c.flag, "rgT", 1500, 100);
        odd.rnext = "*";
        t.push_back(odd);
        for (uint32_t p = 100; p + 100 < 4000; p += 300) {
            t.push_back(in_->read("t" + std::to_string(p), 0, "rgT", p, 100));
            n.push_back(in_->read("n" + std::to_string(p), 0, "rgN", p, 100));
        }
        const std::string tag = std::to_string(c.flag);
        const std::string tumor = in_->bam("t" + tag, t, "@RG\tID:rgT\tSM:T\n");
        const std::string normal = in_->bam("n" + tag, n, "@RG\tID:rgN\tSM:N\n");
        const std::string out = out_ + "/calls" + tag + ".vcf.gz";
        const auto r = testutil::runProcess(testutil::driverPath(),
                                            {"-r", in_->file("ref.fa"), "-i", tumor, "-i", normal, "--algo",
                                             "Pelorix", "--tumor_sample", "T", "--normal_sample", "N", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("outside the contig list"), std::string::npos) << r.err;
        int status = -1;
        const std::string sv = testutil::shellOut("bcftools view -H -i 'INFO/SVTYPE!=\"\"' " + q(out), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(sv, "");
    }
}

} // namespace
