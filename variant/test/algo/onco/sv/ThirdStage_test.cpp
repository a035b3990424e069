// The read-pair stage on real BAM input: a translocation chr1 -> chr2 with
// split reads and discordant pairs, and an insertion with split reads and
// pairs whose mates did not map; the mate evidence comes from VAdi through
// the driver.

#include "algo/onco/sv/ThirdStage.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/SvStep.h"
#include "algo/onco/sv/SvTables.h"
#include "base/coop.h"
#include "driver/run_process.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"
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

// The inputs are built once for the suite, since they need BAM files and a driver run; the handles
// and caches on them are opened anew for each test. in_ can be null when the inputs could not be
// made, and both setup steps then return early.
class ThirdStageRun : public svtest::SvSuite<ThirdStageRun> {
protected:
    static void SetUpTestSuite()
    {
        svtest::SvInputs* in = makeInputs("third_stage", kLen1, kLen2);
        if (!in)
            return;
        std::mt19937 rng(1031);
        insert_ = svtest::randomBases(rng, 100);
        std::vector<SamRead> t, n;
        // Split reads at both ends of the translocation and the insertion.
        for (int k = 0; k < 3; ++k) {
            const std::string id = std::to_string(k);
            // 70 bases aligned up to kP, followed by a 30-base clip that continues on chr2 at kQ.
            t.push_back(in->clipped("sR" + id, kP - 70, "", in->refSeq("chr2", kQ, 30), 70));
            // clipped() takes no contig, so the contig and the bases are replaced afterwards to
            // place the read on chr2: 30 bases from before kP, then 70 from kQ on.
            SamRead l = in->clipped("sL" + id, kQ, in->refSeq("chr1", kP - 30, 30), "", 70);
            l.contig = "chr2";
            l.seq = in->refSeq("chr1", kP - 30, 30) + in->refSeq("chr2", kQ, 70);
            t.push_back(l);
            // The right clip shows the first 30 bases of the insert and the left clip the last 30,
            // so the 40 bases between them appear in no split read.
            t.push_back(in->clipped("iR" + id, kI - 70, "", insert_.substr(0, 30), 70));
            t.push_back(in->clipped("iL" + id, kI, insert_.substr(70), "", 70));
        }
        // Discordant pairs: forward on chr1 before kP, mates reverse on chr2
        // after kQ; tumor 4, normal 1.
        for (int k = 0; k < 5; ++k) {
            const std::string name = "d" + std::to_string(k);
            const std::string rg = k < 4 ? "rgT" : "rgN";
            // On chr1 the reads start at 2500, 2580 and so on to 2820, and the last ends at 2920,
            // short of kP. The mates start at 2100 to 2340, past kQ.
            const uint32_t a = kP - 500 + 80 * uint32_t(k), b = kQ + 100 + 60 * uint32_t(k);
            // 0x1 marks a paired read, 0x20 a reverse mate and 0x40 the first of the pair; the
            // mate below has 0x10 for reverse and 0x80 for second.
            SamRead r1 = in->read(name, 0x1 | 0x20 | 0x40, rg, a, 100);
            r1.rnext = "chr2";
            r1.pnext = b;
            SamRead r2 = in->read(name, 0x1 | 0x10 | 0x80, rg, b, 100, "chr2");
            r2.rnext = "chr1";
            r2.pnext = a;
            (k < 4 ? t : n).push_back(r1);
            (k < 4 ? t : n).push_back(r2);
        }
        // Unmapped mates: forward reads before kI and reverse reads after it;
        // three tumor reads a side, one normal read.
        for (int k = 0; k < 7; ++k) {
            const bool forward = k % 2 == 0;
            const std::string rg = k < 6 ? "rgT" : "rgN";
            // Even k gives forward reads at 5550, 5650 and 5750 for the tumor and 5850 for the
            // normal, ending by 5950. Odd k gives reverse reads at 6060, 6140 and 6220. Neither
            // group reaches across kI.
            const uint32_t a = forward ? kI - 450 + 50 * uint32_t(k) : kI + 20 + 40 * uint32_t(k);
            SamRead r = in->read("u" + std::to_string(k), 0x1 | 0x8 | 0x40 | (forward ? 0 : 0x10), rg, a, 100);
            // An unmapped mate is given the position of its mapped partner, as is usual in SAM, so
            // the mate fields repeat the read's own place.
            r.rnext = "=";
            r.pnext = a;
            (k < 6 ? t : n).push_back(r);
        }
        // Plain coverage in the normal.
        for (uint32_t p = 100; p + 100 < uint32_t(kLen1); p += 400)
            n.push_back(in->read("n" + std::to_string(p), 0, "rgN", p, 100));
        tumor_ = in->bam("t", t, "@RG\tID:rgT\tSM:T\n");
        normal_ = in->bam("n", n, "@RG\tID:rgN\tSM:N\n");
        const std::string base = in->file("ev");
        // Needs both BAM files and the reference in place. mates_ is set after the status check,
        // so a failed run leaves it empty.
        const auto r = testutil::runProcess(testutil::driverPath(),
                                            {"-r", in->file("ref.fa"), "-i", tumor_, "-i", normal_, "--algo", "VAdi",
                                             "--tumor_sample", "T", "--normal_sample", "N", base});
        ASSERT_EQ(r.status, 0) << r.err;
        mates_ = base + ".mat.vcf.gz";
    }

    void SetUp() override
    {
        SvSuite::SetUp();
        if (!in_)
            return;
        fa_ = FAHandle::open(in_->file("ref.fa").c_str());
        for (const std::string& path : {tumor_, normal_})
            bams_.emplace_back(BAMHandle::create(path.c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs;
        for (auto& b : bams_)
            inputs.push_back(b.get());
        reads_ = std::make_unique<ReadCache>(inputs);
        // The cache numbers the samples itself, so the tumor is looked up by its name in the
        // merged header; tumorId_ stays -1 if no read group carries it.
        for (const ReadGroup& rg : reads_->header()->readGroups)
            if (rg.sample && std::string(rg.sample) == "T")
                tumorId_ = rg.sampleIndex;
        mateCache_ = std::make_unique<VCFCache>(mates_, GenomeIndex::Param());
    }

    BreakpointRecord record(char side, uint32_t pos, const std::string& clipped, const std::string& anchored)
    {
        BreakpointRecord r = svtest::makeRecord(pool_, side, pos, clipped, anchored, 3, 180);
        r.depth = 12;
        return r;
    }
    std::string seq(const std::string& contig, uint32_t pos, uint32_t len) { return in_->refSeq(contig, pos, len); }

    // The records the split reads make, and the stage's lines.
    std::string run(thread_coop* pool, uint32_t chunkSize, BndResults fusion = {}, BndResults insertions = {})
    {
        RecordLists records;
        // An 'R' record is stored at the last aligned base counted from 1, which equals the
        // exclusive end kP. An 'L' record is stored at its first aligned base, hence kI + 1 and kQ
        // + 1.
        records["chr1"] = {record('R', kP, seq("chr2", kQ, 30), seq("chr1", kP - 50, 50)),
                           record('R', kI, insert_.substr(0, 30), seq("chr1", kI - 50, 50)),
                           record('L', kI + 1, insert_.substr(70), seq("chr1", kI, 50))};
        records["chr2"] = {record('L', kQ + 1, seq("chr1", kP - 30, 30), seq("chr2", kQ, 50))};
        std::vector<MergeGroup> groups;
        const std::map<std::string, int> ordinals = {{"chr1", 0}, {"chr2", 1}};
        std::vector<SvRegion> contigs(2);
        contigs[0].contig = "chr1";
        contigs[0].end = kLen1;
        contigs[1].contig = "chr2";
        contigs[1].end = kLen2;
        const std::vector<std::string> names = {"chr1", "chr2"};
        // Stays empty, so no called breakend can confirm a candidate and the lines must come from
        // the split records and the read pairs.
        BreakendPositionIndex called;
        const SVScoreParams scores = SVScoreParams::standard();
        uint32_t bnd = 0, ins = 0;

        // Holds pointers to the locals above, so it is valid just within this call. out is filled
        // in last, inside the callback that supplies the stream.
        ClusterPairsInput in;
        in.pool = pool;
        in.mateCache = mateCache_.get();
        in.reads = reads_.get();
        in.reference = fa_.get();
        in.bndCounter = &bnd;
        in.insCounter = &ins;
        in.records = &records;
        in.groups = &groups;
        in.ordinals = &ordinals;
        in.orderedContigs = &contigs;
        in.orderedNames = &names;
        in.called = &called;
        in.scores = &scores;
        in.fusionPairs = &fusion;
        in.insertionPairs = &insertions;
        in.chunkSize = chunkSize;
        in.minSvSize = 150;
        in.minMatchLen = 20;
        in.minReadPairSupport = 2;
        in.tumorId = tumorId_;
        in.minMapq = 6;
        return svtest::written([&](FILE* f) {
            in.out = f;
            clusterPairs(in);
        });
    }

    inline static std::string insert_, tumor_, normal_, mates_;
    std::unique_ptr<FAHandle> fa_;
    // Declared before reads_, which was given raw pointers to these handles: members are destroyed
    // in reverse order, so the cache goes first.
    std::vector<std::unique_ptr<BAMHandle>> bams_;
    std::unique_ptr<ReadCache> reads_;
    std::unique_ptr<VCFCache> mateCache_;
    SequencePool pool_;
    int tumorId_ = -1;
    svtest::SampleColumns columns_{false};
};

TEST_F(ThirdStageRun, FindsTheTranslocationAndTheInsertion)
{
    const std::string out = run(nullptr, 1000000);
    const std::vector<std::string> lines = linesOf(out);
    // Two mate lines for the translocation and one line for the insertion.
    ASSERT_EQ(lines.size(), 3u) << out;
    // The search for the second tab starts at 5, just after "chr1" and its tab. The 'R' record at
    // 3000 breaks at 3000 - 1 = 2999.
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t', 5)), "chr1\t" + std::to_string(kP - 1)) << out;
    EXPECT_NE(lines[0].find("\tbnd_0\t"), std::string::npos) << out;
    EXPECT_NE(lines[0].find("MATEID=bnd_1"), std::string::npos) << out;
    EXPECT_EQ(lines[1].substr(0, 5), "chr2\t") << out;
    EXPECT_NE(lines[1].find("MATEID=bnd_0"), std::string::npos) << out;
    // The smaller of 6000 - 1 for the 'R' end and 6001 for the 'L' end, so 5999.
    EXPECT_EQ(lines[2].substr(0, lines[2].find("\tins_0\t")), "chr1\t" + std::to_string(kI - 1)) << out;
    EXPECT_NE(lines[2].find("\t<INS>\t"), std::string::npos) << out;
    // AD: depth 12 + 12 less 3 + 3 reads.
    EXPECT_NE(lines[2].find("\tGT:AD\t./.:18,6\t./.:."), std::string::npos) << out;
}

TEST_F(ThirdStageRun, SameLinesOnAnyThreadCountAndChunkSize)
{
    const std::string one = run(nullptr, 1000000);
    // Without this, runs that write nothing would count as equal.
    ASSERT_FALSE(one.empty());
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    EXPECT_EQ(run(&pool, 1000000), one);
    // 2500 cuts chr1 into four chunks and chr2 into three, with a border where the first
    // discordant pair starts, so evidence near a border must be neither lost nor counted twice.
    // The run without a pool then repeats this cut on the calling thread alone.
    EXPECT_EQ(run(&pool, 2500), one);
    EXPECT_EQ(run(nullptr, 2500), one);
    pool.shutdown();
}

} // namespace
