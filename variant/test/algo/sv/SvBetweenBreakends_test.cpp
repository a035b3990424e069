// Calling the bases between two breakends from reads in a BAM file: the
// depth limit, the distance filter, the anchor base, the allele depths,
// and the sequence tests used on the way.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/SvBetweenBreakends.h"
#include "algo/sv/SvBreakendVcf.h"
#include "algo/sv/SvConsensus.h"
#include "driver/run_process.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFHeader.h"
#include "sv_reads_fixture.h"
#include "sv_test_read.h"
#include "test_util.h"

using svtest::randomBases;
using testutil::shellOk;
using testutil::shellOut;

namespace {

constexpr uint32_t kLength = 20000;
constexpr uint32_t kA = 5000; // left breakend
constexpr uint32_t kB = 6000; // right breakend

SVCalledCandidate pairCandidate(uint32_t left, uint32_t right, int32_t distOff)
{
    SVCalledCandidate c;
    c.end1 = {0, left, true};
    c.end2 = {0, right, false};
    c.dist_off = distOff;
    c.junction = true;
    c.pos1Min = c.pos1Max = left;
    c.pos2Min = c.pos2Max = right;
    return c;
}

BndAllele defaultAllele(const SvEdgeEnd& e)
{
    BndAllele a;
    a.contig = "chrA";
    a.pos = static_cast<int32_t>(e.pos);
    a.forward = e.plus ? 1 : 0;
    return a;
}

class SvBetweenBreakendsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(testutil::scratchDir("svbetween"));
        ref_ = new std::string(randomBases(kLength, 108));
        insert_ = new std::string(randomBases(700, 1108));
        FILE* f = std::fopen((*dir_ + "/ref.fa").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, ">chrA\n%s\n", ref_->c_str());
        std::fclose(f);
        shellOk("samtools faidx " + testutil::quoted(*dir_ + "/ref.fa"));
    }
    static void TearDownTestSuite()
    {
        shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
        delete ref_;
        delete insert_;
    }

    // A read through both breakends with dist bases between them: dist - 1
    // inserted ones, then the base at the left breakend (an insertion right
    // beside a deletion is not a valid alignment).
    void spanning(const std::string& name, int dist, uint32_t left = kA, uint32_t right = kB)
    {
        const int k = dist - 1;
        sam_ << name << "\t0\tchrA\t" << left - 100 + 1 << "\t60\t100M" << k << "I1M" << right - left - 1
             << "D100M\t*\t0\t0\t" << ref_->substr(left - 100, 100) << insert_->substr(0, static_cast<size_t>(k))
             << ref_->substr(left, 1) << ref_->substr(right, 100) << "\t*\tRG:Z:g\n";
    }
    void line(const std::string& name, uint32_t pos, const std::string& cigar, const std::string& seq, int flag = 0)
    {
        sam_ << name << "\t" << flag << "\tchrA\t" << pos + 1 << "\t60\t" << cigar << "\t*\t0\t0\t" << seq << "\t*\tRG:Z:g\n";
    }

    // Sorts and indexes the reads so far and makes the worker over them.
    void open()
    {
        static int serial = 0;
        const std::string base = *dir_ + "/reads" + std::to_string(serial++);
        FILE* f = std::fopen((base + ".sam").c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:" + std::to_string(kLength) +
                                 "\n@RG\tID:g\tSM:s\n" +
                                 sam_.str();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        shellOk("samtools sort -o " + testutil::quoted(base + ".bam") + " " + testutil::quoted(base + ".sam") + " 2>/dev/null && samtools index " +
                testutil::quoted(base + ".bam"));
        // The read cache's handles report to the input they were copied from:
        // they go first.
        worker_.reset();
        caller_.reset();
        reads_.reset();
        fasta_ = FAHandle::open((*dir_ + "/ref.fa").c_str());
        input_.reset(BAMHandle::create((base + ".bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs{input_.get()};
        reads_ = std::make_unique<ReadCache>(inputs);
        caller_ = std::make_unique<SvCaller>(param_, contigs_, names_, cands_, header_, *dir_ + "/unused.vcf.gz");
        caller_->reference = fasta_.get();
        caller_->reads = reads_.get();
        worker_ = std::make_unique<SvCaller::Worker>(*caller_);
    }

    std::deque<SVCalledCandidate> call(const SVCalledCandidate& c)
    {
        std::deque<SVCalledCandidate> out;
        callBasesBetweenBnds(*worker_, c, defaultAllele(c.end1), defaultAllele(c.end2), out);
        return out;
    }

    void TearDown() override
    {
        worker_.reset();
        caller_.reset();
        reads_.reset();
        input_.reset();
        fasta_.reset();
    }

    LongReadSV::Param param_;
    const std::vector<Contig> contigs_ = {{"chrA", 0, static_cast<int32_t>(kLength)}};
    const std::map<std::string, int> names_ = {{"chrA", 0}};
    std::deque<SVCalledCandidate> cands_;
    VCFHeader header_;
    std::ostringstream sam_;
    std::unique_ptr<FAHandle> fasta_;
    std::unique_ptr<BAMHandle> input_;
    std::unique_ptr<ReadCache> reads_;
    std::unique_ptr<SvCaller> caller_;
    std::unique_ptr<SvCaller::Worker> worker_;

    inline static std::string* dir_ = nullptr;
    inline static std::string* ref_ = nullptr;
    inline static std::string* insert_ = nullptr;
};

TEST_F(SvBetweenBreakendsTest, DepthLimitNeedsBothSidesDeep)
{
    // 600 reads at the left breakend, 400 at the right one, 101 more there.
    for (int i = 0; i < 600; ++i)
        line("l" + std::to_string(i), kA - 10, "20M", ref_->substr(kA - 10, 20));
    for (int i = 0; i < 501; ++i)
        line("r" + std::to_string(i), kB - 10, "20M", ref_->substr(kB - 10, 20), i < 400 ? 0 : 0x400);
    open();
    const SVCalledCandidate c = pairCandidate(kA, kB, 0);
    BreakendReads found;
    EXPECT_TRUE(collectBreakendReads(*worker_, c, defaultAllele(c.end1), defaultAllele(c.end2), found));
    EXPECT_EQ(found.combined.size(), 1000u);
    // The duplicates flagged above pass a mask that lets them through.
    param_.read_flag_mask &= ~0x400u;
    worker_ = std::make_unique<SvCaller::Worker>(*caller_);
    EXPECT_FALSE(collectBreakendReads(*worker_, c, defaultAllele(c.end1), defaultAllele(c.end2), found));
}

TEST_F(SvBetweenBreakendsTest, AllelesAtANegativeDistanceAreSkipped)
{
    spanning("s", 50);
    open();
    param_.debug = 2;
    for (const int32_t distOff : {0, -3}) {
        const SVCalledCandidate c = pairCandidate(kA, kB, distOff);
        BndAllele left = defaultAllele(c.end1);
        left.ref = "A";
        left.pos = static_cast<int32_t>(kA) + 5; // expected distance dist_off - 5
        BreakendReads found;
        testing::internal::CaptureStderr();
        const bool kept = collectBreakendReads(*worker_, c, left, defaultAllele(c.end2), found);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(found.expDist, distOff - 5);
        EXPECT_EQ(kept, distOff < 0) << distOff;
        EXPECT_EQ(err.find("Skip due to bad matched bnd\n") != std::string::npos, distOff >= 0) << err;
    }
}

TEST_F(SvBetweenBreakendsTest, DistanceTolerance)
{
    struct Case {
        int32_t expDist;
        std::vector<int> pass, fail;
    };
    const Case cases[] = {
        {500, {460, 549}, {450, 550}},
        {100, {81, 119}, {80, 120}}, // the floor of 200 gives 20
    };
    for (const Case& c : cases) {
        sam_.str("");
        std::set<std::string> passed;
        for (int k : c.pass) {
            spanning("p" + std::to_string(k), k);
            passed.insert("p" + std::to_string(k));
        }
        for (int k : c.fail)
            spanning("f" + std::to_string(k), k);
        open();
        const std::deque<SVCalledCandidate> out = call(pairCandidate(kA, kB, c.expDist));
        ASSERT_EQ(out.size(), 1u) << c.expDist;
        const SVCalledCandidate& r = out.front();
        EXPECT_EQ(r.spanCounts, (std::vector<int32_t>{2, 2})) << c.expDist;
        ASSERT_EQ(r.spanReads.size(), 1u);
        EXPECT_EQ(r.spanReads[0], passed) << c.expDist;
        // The consensus holds the inserted sequence the passing reads share.
        ASSERT_EQ(r.consensuses.size(), 1u);
        ASSERT_GE(r.consensuses[0].size(), 60u);
        EXPECT_EQ(r.consensuses[0].substr(0, 60), insert_->substr(0, 60));
        EXPECT_EQ(r.dist_off, static_cast<int32_t>(r.consensuses[0].size()));
        EXPECT_EQ(r.end1.pos, kA);
        EXPECT_EQ(r.end2.pos, kB);
    }
    // No read at the expected distance: nothing.
    sam_.str("");
    spanning("far", 300);
    open();
    EXPECT_TRUE(call(pairCandidate(kA, kB, 100)).empty());
}

TEST_F(SvBetweenBreakendsTest, AnchorBase)
{
    // A deletion: no bases between the offsets, the base before the left
    // breakend's position anchors the record.
    for (int i = 0; i < 3; ++i)
        line("d" + std::to_string(i), kA - 100, "100M1000D100M", ref_->substr(kA - 100, 100) + ref_->substr(kA + 1000, 100));
    // An insertion with both breakends at one position keeps its bases
    // behind the anchor.
    const uint32_t at = 12000;
    for (int i = 0; i < 3; ++i)
        line("i" + std::to_string(i), at - 100, "100M80I100M",
             ref_->substr(at - 100, 100) + insert_->substr(0, 80) + ref_->substr(at, 100));
    open();
    std::deque<SVCalledCandidate> out = call(pairCandidate(kA - 1, kA + 999, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].end1.pos, kA - 2);
    EXPECT_EQ(out[0].end2.pos, kA + 999);
    EXPECT_EQ(out[0].consensuses, (std::vector<std::string>{ref_->substr(kA - 2, 1)}));
    EXPECT_EQ(out[0].dist_off, 0);
    EXPECT_EQ(out[0].ad, (std::vector<int32_t>{0, 3}));

    out = call(pairCandidate(at, at, 80));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].end1.pos, at - 1);
    EXPECT_EQ(out[0].consensuses, (std::vector<std::string>{ref_->substr(at - 1, 1) + insert_->substr(0, 80)}));
    EXPECT_EQ(out[0].dist_off, 80);
}

// Reads that reach one breakend only decide the depths of the side that
// has fewer of them (ties to the left).
TEST_F(SvBetweenBreakendsTest, OneSidedReadsGiveTheDepths)
{
    struct Case {
        int leftOnly, rightOnly;
        bool leftSide;
    };
    // Besides these, one left-only read that does not show the junction.
    const Case cases[] = {{0, 1, true}, {1, 3, true}, {1, 1, false}};
    for (const Case& c : cases) {
        sam_.str("");
        spanning("s1", 120);
        spanning("s2", 120);
        for (int i = 0; i < c.leftOnly; ++i)
            line("l" + std::to_string(i), kA - 100, "100M60S", ref_->substr(kA - 100, 100) + insert_->substr(0, 60));
        for (int i = 0; i < c.rightOnly; ++i)
            line("r" + std::to_string(i), kB, "60S100M", insert_->substr(60, 60) + ref_->substr(kB, 100));
        line("x", kA - 100, "100M60S", ref_->substr(kA - 100, 100) + randomBases(60, 7));
        open();
        SVCalledCandidate cand = pairCandidate(kA, kB, 120);
        cand.ad = {1, 2, 3};
        const std::deque<SVCalledCandidate> out = call(cand);
        ASSERT_EQ(out.size(), 1u);
        const SVCalledCandidate& r = out.front();
        EXPECT_EQ(r.leftCounts, (std::vector<int32_t>{1, c.leftOnly}));
        EXPECT_EQ(r.rightCounts, (std::vector<int32_t>{0, c.rightOnly}));
        EXPECT_EQ(r.spanCounts, (std::vector<int32_t>{0, 2}));
        const std::vector<int32_t> ad = c.leftSide ? std::vector<int32_t>{1, c.leftOnly + 2}
                                                   : std::vector<int32_t>{0, c.rightOnly + 2};
        EXPECT_EQ(r.ad, ad) << c.leftOnly << "/" << c.rightOnly;
        ASSERT_EQ(r.leftReads.size(), 1u);
        EXPECT_EQ(r.leftReads[0].count("x"), 0u);
        EXPECT_EQ(static_cast<int>(r.leftReads[0].size()), c.leftOnly);
    }
}

TEST(SvBetweenBreakends, Median)
{
    std::vector<int32_t> d = {11, 5, 9, 7};
    EXPECT_EQ(upperMedian(d), 9);
    d = {3, 0};
    EXPECT_EQ(upperMedian(d), 3);
    d = {0};
    EXPECT_EQ(upperMedian(d), 0);
}

TEST(SvBetweenBreakends, JunctionHapLength)
{
    EXPECT_EQ(junctionHapLength(10, 30, true, 200), 30);
    EXPECT_EQ(junctionHapLength(10, 80, true, 200), 50);
    EXPECT_EQ(junctionHapLength(70, 80, true, 200), 70);
    EXPECT_EQ(junctionHapLength(10, 180, false, 200), 20);
}

TEST(SvBetweenBreakends, SequenceTests)
{
    const std::string a = randomBases(60, 3), b = randomBases(60, 4);
    TestRead r("q", 1000, "120M", 0, a + b);
    std::string got;
    EXPECT_TRUE(extractReadPiece(r.read, 60, 10, true, false, got));
    EXPECT_EQ(got, b.substr(0, 10));
    EXPECT_TRUE(extractReadPiece(r.read, 60, 10, false, false, got));
    EXPECT_EQ(got, a.substr(50));
    EXPECT_TRUE(extractReadPiece(r.read, 60, 4, true, true, got)); // before, reverse-complemented
    std::string rc = a.substr(56);
    reverseComplement(rc);
    EXPECT_EQ(got, rc);
    EXPECT_FALSE(extractReadPiece(r.read, 60, 61, false, false, got));
    EXPECT_FALSE(extractReadPiece(r.read, 60, -1, false, false, got));
    EXPECT_TRUE(extractReadPiece(r.read, 60, 0, false, false, got));
    EXPECT_TRUE(got.empty());

    // Below 20 bases nothing is aligned.
    EXPECT_TRUE(pieceAligns(a.substr(0, 19), b.substr(0, 19), 19));
    EXPECT_FALSE(pieceAligns(a.substr(0, 20), b.substr(0, 20), 20));
    EXPECT_TRUE(pieceAligns(a.substr(0, 30), a.substr(0, 30), 30));

    // The read shows a before the offset and b after it.
    EXPECT_TRUE(readMatchesBndAllele(r.read, 60, false, a.substr(20), b.substr(0, 30), true));
    EXPECT_FALSE(readMatchesBndAllele(r.read, 60, false, b.substr(0, 30), a.substr(20), true));
    EXPECT_FALSE(readMatchesBndAllele(r.read, 60, false, a, b + b, true)); // leaves the read

    // Bases ending at the junction must cover 80 % from where it aligns to
    // the reference's end; one starting there from the start to its end.
    EXPECT_TRUE(flankAligns(a, a.substr(30), false, true));
    EXPECT_FALSE(flankAligns(a, a.substr(0, 30), false, true));
    EXPECT_TRUE(flankAligns(a, a.substr(0, 30), true, false));
    EXPECT_FALSE(flankAligns(a, a.substr(30), true, false));
    EXPECT_TRUE(flankAligns(a, a.substr(0, 30), false, false));
    EXPECT_FALSE(flankAligns(a, a.substr(0, 30), true, true));
    EXPECT_FALSE(flankAligns(a, "", false, true));

    // A flank that aligns nowhere never matches, whichever end is pinned.
    const std::string polyA(60, 'A'), polyC(30, 'C');
    const struct {
        bool fromRefStart, toRefEnd;
    } pins[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    for (const auto& p : pins)
        EXPECT_FALSE(flankAligns(polyA, polyC, p.fromRefStart, p.toRefEnd)) << p.fromRefStart << p.toRefEnd;

    // A reference read through a forward junction: its bases after the
    // offset are not the far side, so it does not show the junction.
    TestRead plain("p", 1000, "90M", 0, a.substr(0, 60) + polyC);
    EXPECT_FALSE(readMatchesJunction(plain.read, 60, a, polyA, true));

    EXPECT_TRUE(readMatchesJunction(r.read, 60, a, b, true));
    EXPECT_TRUE(readMatchesJunction(r.read, 60, b, a, false));
    EXPECT_FALSE(readMatchesJunction(r.read, 121, a, b, true));
}

} // namespace
