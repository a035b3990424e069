// The phaser's output thread fed with hand-built shard results: joins at
// shard seams, the phased VCF, the sites VCF and the BED file; and the
// engine's end of shard with hand-built blocks.
#include "algo/phaser/VariantPhaser.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "algo/Shard.h"
#include "phaser_fixture.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

using phasertest::q;
using testutil::shellOut;

namespace {

// Declares the two contigs and the keys the records below use; the suite joins it with kRecords
// into one input file. PS is declared here because two input records already carry a phase set of
// their own, which the output has to replace or drop.
const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##contig=<ID=chr20a,length=100000>\n"
                       "##contig=<ID=chr20b,length=100000>\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Input phase set\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// One line per record the tests look at; the comments say what each shows.
const char kRecords[] = "chr20a\t1001\t.\tA\tC\t50\tPASS\t.\tGT:AD:DP\t0/1:3,4:7\n" // phased, PS appended
                        "chr20a\t2001\t.\tG\tT\t50\tPASS\t.\tGT:PS\t0|1:5\n"        // no block locus: unphased
                        "chr20a\t3001\t.\tA\tC,G\t50\tPASS\t.\tGT\t1/2\n"           // other ALT than the locus
                        "chr20a\t4001\t.\tC\tA\t50\tPASS\t.\tGT\t0/1\n"             // homozygous in the block
                        "chr20a\t5001\t.\tT\tC\t50\tPASS\t.\tGT\t0/1\n"             // poor call
                        "chr20a\t6001\t.\tA\tG\t50\tPASS\tDP=9\tGT:PS\t0/1:77\n"    // second block, PS replaced
                        "chr20a\t6501\t.\tA\tG\t50\tPASS\t.\tAD\t3,4\n"             // no GT
                        "chr20a\t9001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"
                        "chr20b\t501\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n";

// Positions are 0-based, so locus(1000, ...) belongs to the record at POS 1001. Each character of
// alts is one ALT allele: "CG" stands for C,G. The contig is fixed to chr20a.
PhaseLocus locus(uint32_t pos, char ref, const char* alts)
{
    PhaseLocus l;
    l.contig = "chr20a";
    l.pos = pos;
    l.ref = ref;
    l.alts = alts;
    return l;
}

// The last block of the first shard [0, 5500).
std::unique_ptr<PhaseBlock> tailOfFirstShard()
{
    // The core [1000, 5001) runs from the first locus to one past the last. The reads reach 6100,
    // past the start 6000 of the block behind the seam; without that overlap the two blocks could
    // not be joined.
    auto pb = std::make_unique<PhaseBlock>();
    pb->chr = "chr20a";
    pb->s = 1000;
    pb->e = 5001;
    pb->rs = 900;
    pb->re = 6100;
    pb->ext_s = 950;
    pb->ext_e = 5600;
    pb->variants = {locus(1000, 'A', "C"), locus(3000, 'A', "C"), locus(4000, 'C', "A"), locus(5000, 'T', "C")};
    pb->variant_tags = {0, 0, 0, TAG_POOR};
    // haps[h][i] is the allele of haplotype h at locus i, 0 for REF and 1 for the first ALT. The
    // third column is {1, 1}, so locus 4000 is homozygous: the sites file shows 1/1, while the
    // input record gets no phase from it.
    pb->haps = {{0, 0, 1, 0}, {1, 1, 1, 1}};
    // The scores are logarithms, one per haplotype. With -20 haplotype 1 hardly counts for r1, so
    // the join rests on haplotype 0: cis is about 0 + y[0] and trans about 0 + y[1].
    pb->readScores["r1"] = ReadScoreEntry{900, 6500, {0, -20}};
    return pb;
}

// The first block of the second shard [5500, 100000); y are the scores of
// the read both blocks hold.
std::unique_ptr<PhaseBlock> headOfSecondShard(std::vector<double> y)
{
    auto pb = std::make_unique<PhaseBlock>();
    pb->chr = "chr20a";
    pb->s = 6000;
    pb->e = 7001;
    pb->rs = 5400;
    pb->re = 7100;
    pb->ext_s = 5600;
    pb->ext_e = 8000;
    pb->variants = {locus(6000, 'A', "G"), locus(7000, 'A', "T")};
    pb->variant_tags = {0, 0};
    // At locus 6000 the ALT is on the first haplotype, so a join that keeps the orientation writes
    // 1|0 and one that flips the block writes 0|1.
    pb->haps = {{1, 0}, {0, 1}};
    // The same key and range as in the first block. r1 ends at 6500, inside this block, and is of
    // no use after a join; r2 ends at 9000, past the block end 7001, and can still link to a later
    // block.
    pb->readScores["r1"] = ReadScoreEntry{900, 6500, y};
    pb->readScores["r2"] = ReadScoreEntry{6900, 9000, {0, -2}};
    return pb;
}

// The input files are made once for the suite, the output directory anew for each test. Members
// are destroyed in reverse order of declaration, so reads_ goes before input_, to which it was
// given a raw pointer, and ctx_ goes before the objects it points to. Keep that order when adding
// members.
class VariantPhaserTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An empty name coming back means that the inputs could not be made. SetUp then skips each
        // test instead of letting it fail on absent files.
        dir_ = phasertest::makeInputs("phaser", {{"in.vcf", std::string(kHeader) + kRecords}});
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
        dir_.clear();
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "bgzip, tabix or bcftools not installed, or the inputs could not be made";
        fa_ = FAHandle::open((dir_ + "/ref.fa").c_str());
        std::map<std::string, int> names;
        fa_->getContigs(contigs_, names);
        input_.reset(BAMHandle::create((dir_ + "/reads.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs{input_.get()};
        reads_ = std::make_unique<ReadCache>(inputs);
        ctx_.mode = MODE_TRAVERSAL;
        ctx_.reference = fa_.get();
        ctx_.reads = reads_.get();
        out_ = testutil::scratchDir("phaser_out");
    }
    void TearDown() override
    {
        // A skipped SetUp returns before out_ is set, and gtest calls TearDown all the same, so
        // the empty name has to be caught here.
        if (!out_.empty())
            shellOut("rm -rf " + q(out_));
    }

    // Builds the phaser through its command line, as a user would start it: the input comes first,
    // then the options of the test, and the output path last as the positional argument. init() is
    // left to the caller, since the engine tests do without it.
    std::unique_ptr<VariantPhaser> make(std::vector<std::string> options)
    {
        std::vector<std::string> args = {"VariantPhaser", "-v", dir_ + "/in.vcf.gz"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out_ + "/out.vcf.gz");
        // args_ keeps the strings until the test ends, so pointers into them outlast this call.
        // Growing args_ for a second command line moves the inner vectors but not their strings.
        // The argv array itself is gone when make returns.
        args_.push_back(args);
        std::vector<char*> argv;
        for (std::string& a : args_.back())
            argv.push_back(a.data());
        // The closing null follows the C convention for argv and is not counted, hence the size
        // minus one below.
        argv.push_back(nullptr);
        // getopt keeps its position in this global. Without the reset, the second phaser made in
        // one process would start parsing where the first one stopped.
        optind = 1;
        return std::make_unique<VariantPhaser>(ctx_, static_cast<int>(argv.size() - 1), argv.data());
    }

    static Shard shard(const char* contig, uint32_t start, uint32_t end)
    {
        Shard s;
        s.contig = contig;
        s.start = start;
        s.end = end;
        return s;
    }

    // A region makes bcftools use the index, so such a query also shows that the file was indexed.
    // The format stands in single quotes for the shell and must not contain one; its \\n reaches
    // bcftools as backslash and n.
    std::string query(const std::string& file, const std::string& format, const std::string& region = "")
    {
        return shellOut("bcftools query -f '" + format + "' " + q(file) + (region.empty() ? "" : " -r " + region));
    }

    std::unique_ptr<FAHandle> fa_;
    std::vector<Contig> contigs_;
    std::unique_ptr<BAMHandle> input_;
    std::unique_ptr<ReadCache> reads_;
    AlgoContext ctx_;
    std::string out_;
    std::vector<std::vector<std::string>> args_;
    static std::string dir_;
};

std::string VariantPhaserTest::dir_;

// Runs the three shards through merge() in genome order and checks both VCF files. Confidence is
// ten times the difference of the two log scores: 10 * (-1.0 - -4.5) = 35, which passes a bar of
// 30 and fails one of 35.5. A joined block takes the phase set 1001 of the earlier block, its
// start plus one; a block left apart keeps its own, 6001.
TEST_F(VariantPhaserTest, SeamJoinDecidesPhaseSetsAndGenotypes)
{
    struct Case {
        const char* name;
        std::vector<double> y;
        const char* callConf;
        const char* expected; // POS GT PS of chr20a
    };
    // The shared read gives cis -1.0 and trans -4.5 (confidence 35), or the
    // other way round.
    const Case cases[] = {
        {"cis", {-1, -4.5}, "30",
         "1001 0|1 1001\n2001 0/1 .\n3001 1/2 .\n4001 0/1 .\n5001 0/1 .\n6001 1|0 1001\n6501 . .\n9001 0/1 .\n"},
        {"trans flips the later block", {-4.5, -1}, "30",
         "1001 0|1 1001\n2001 0/1 .\n3001 1/2 .\n4001 0/1 .\n5001 0/1 .\n6001 0|1 1001\n6501 . .\n9001 0/1 .\n"},
        {"too little confidence", {-1, -4.5}, "35.5",
         "1001 0|1 1001\n2001 0/1 .\n3001 1/2 .\n4001 0/1 .\n5001 0/1 .\n6001 1|0 6001\n6501 . .\n9001 0/1 .\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto algo = make({"--call_conf", c.callConf, "--out_ext", out_ + "/ext.vcf.gz"});
        algo->init();
        // The seam lies at 5500, between the loci 5000 and 6000. The third shard is on another
        // contig and has no blocks, so its record must come out as read.
        Shard s1 = shard("chr20a", 0, 5500), s2 = shard("chr20a", 5500, 100000), s3 = shard("chr20b", 0, 100000);
        // The results are handed over to merge(), and the test does not delete them.
        auto* r1 = new VariantPhaser::Result();
        r1->tailBlock = tailOfFirstShard();
        algo->merge(&s1, r1);
        auto* r2 = new VariantPhaser::Result();
        r2->headBlock = headOfSecondShard(c.y);
        algo->merge(&s2, r2);
        algo->merge(&s3, new VariantPhaser::Result());
        // The files are read only after finish(), when the last records are out and the output is
        // complete.
        algo->finish();
        const std::string out = out_ + "/out.vcf.gz";
        EXPECT_EQ(query(out, "%POS [%GT] [%PS]\\n", "chr20a"), c.expected);
        // Every record once, in order; the others as read.
        EXPECT_EQ(query(out, "%CHROM %POS %REF %ALT\\n"), query(dir_ + "/in.vcf.gz", "%CHROM %POS %REF %ALT\\n"));
        // The raw lines are compared as well, because the bcftools query does not show the order
        // of the FORMAT keys or that the PS key itself is gone from the record at 2001.
        const std::string lines = shellOut("zcat " + q(out) + " | grep -v '^#'");
        EXPECT_NE(lines.find("\tGT:AD:DP:PS\t0|1:3,4:7:1001\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("chr20a\t2001\t.\tG\tT\t50\tPASS\t.\tGT\t0/1\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("\tDP=9\tGT:PS\t"), std::string::npos) << lines;
        EXPECT_NE(lines.find("chr20a\t6501\t.\tA\tG\t50\tPASS\t.\tAD\t3,4\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("chr20b\t501\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"), std::string::npos) << lines;

        // Sites: every block locus but the poor one, with the block's phase set.
        const std::string ps2 = std::string(c.callConf) == "30" ? "1001" : "6001";
        // The third case has the same scores as the first, so its genotypes keep their orientation
        // although the blocks are not joined; only the phase set differs. Locus 7000 has no input
        // record and shows up in the sites file alone.
        const std::string gt6000 = c.y[0] == -1 ? "1|0" : "0|1";
        const std::string gt7000 = c.y[0] == -1 ? "0|1" : "1|0";
        EXPECT_EQ(shellOut("zcat " + q(out_ + "/ext.vcf.gz") + " | grep -v '^#'"),
                  "chr20a\t1001\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:1001\n"
                  "chr20a\t3001\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:1001\n"
                  "chr20a\t4001\t.\tC\tA\t.\t.\t.\tGT:PS\t1/1:1001\n"
                  "chr20a\t6001\t.\tA\tG\t.\t.\t.\tGT:PS\t" + gt6000 + ":" + ps2 + "\n"
                  "chr20a\t7001\t.\tA\tT\t.\t.\t.\tGT:PS\t" + gt7000 + ":" + ps2 + "\n");
        // Fetching a single position works only with an index next to the sites file.
        EXPECT_EQ(query(out_ + "/ext.vcf.gz", "%POS\\n", "chr20a:6001"), "6001\n");

        std::map<std::string, std::vector<std::string>> stats;
        algo->collectStats(stats);
        struct stat st;
        // The reported size has to match the finished file on disk, which is why the statistics
        // are collected after finish().
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(stats["output file size"], std::vector<std::string>{std::to_string(st.st_size)});
    }
}

// Follows BED entries through the queue that merge() fills and empties. The last number of an
// entry is a set of tag bits: 1 prints as PHASED, 3 as PHASED,LOWCOV and 25 = 1 + 8 + 16 as
// PHASED,POOR,EXT_LOWCOV. In the untagged case only the entries with the value 1 are printed.
TEST_F(VariantPhaserTest, BedEntriesAreTrimmedAtSeamsAndReleased)
{
    struct Case {
        const char* callConf;
        bool tagged;
        const char* expected;
    };
    const Case cases[] = {
        // Apart: the earlier block's entries end at the later block's reads,
        // the later block's start after the earlier block's reads.
        {"40", true,
         "chr20a\t950\t5000\tPHASED\nchr20a\t5000\t5400\tPHASED,LOWCOV\nchr20a\t6100\t6500\tPHASED\n"
         "chr20a\t6500\t8000\tPHASED,POOR,EXT_LOWCOV\n"},
        {"40", false, "chr20a\t950\t5000\nchr20a\t6100\t6500\n"},
        // Joined: the queue only merges the touching entries.
        {"30", true,
         "chr20a\t950\t5000\tPHASED\nchr20a\t5000\t5600\tPHASED,LOWCOV\nchr20a\t5600\t6500\tPHASED\n"
         "chr20a\t6500\t8000\tPHASED,POOR,EXT_LOWCOV\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.callConf) + (c.tagged ? " tagged" : ""));
        std::vector<std::string> options = {"--call_conf", c.callConf, "--out_bed", out_ + "/b.bed"};
        if (c.tagged)
            options.insert(options.end(), {"--output_bed_tag", "1"});
        auto algo = make(options);
        algo->init();
        Shard s1 = shard("chr20a", 0, 5500), s2 = shard("chr20a", 5500, 100000), s3 = shard("chr20b", 0, 100000);
        auto* r1 = new VariantPhaser::Result();
        r1->tailBlock = tailOfFirstShard();
        // Reaches past the seam on purpose. Apart, its end drops from 5600 to 5400, where the
        // reads of the later block begin; joined, it stays at 5600.
        r1->beds = {{"chr20a", 950, 5000, 1}, {"chr20a", 5000, 5600, 3}};
        algo->merge(&s1, r1);
        // Near the shard end: kept for the next seam.
        EXPECT_EQ(algo->queuedBedEntries().size(), 2u);
        auto* r2 = new VariantPhaser::Result();
        r2->headBlock = headOfSecondShard({-1, -4.5});
        // Overlaps the entry before it by 200 bases. Apart, its start moves to 6100, the end of
        // the earlier block's reads; joined, it moves to 5600, where the earlier entry ends.
        r2->beds = {{"chr20a", 5400, 6500, 1}, {"chr20a", 6500, 8000, 25}};
        algo->merge(&s2, r2);
        // Far from the end of the second shard: printed.
        EXPECT_TRUE(algo->queuedBedEntries().empty());
        algo->merge(&s3, new VariantPhaser::Result());
        algo->finish();
        EXPECT_EQ(testutil::readFile(out_ + "/b.bed"), c.expected);
    }
}

// Puts blocks straight into the engine, without exec(), and looks at what finish() makes of them:
// blocks outside the shard go, those across an end are cut, the first and the last become head and
// tail, and the rest are passed on as finished.
TEST_F(VariantPhaserTest, EngineCutsBlocksAtTheShardEnds)
{
    auto algo = make({});
    AlgoContext ctx = ctx_;
    ctx.current_contig = &contigs_[0];
    // Runs one engine over the shard [start, end) with one block and one BED entry for each core.
    // The cores have to be given in ascending order, since pos carries over from one to the next.
    auto run = [&](uint32_t start, uint32_t end, std::vector<std::pair<uint32_t, uint32_t>> cores) {
        ctx.shard = shard(contigs_[0].name, start, end);
        ctx.shard_start = start;
        ctx.shard_end = end;
        VariantPhaser::Engine engine(ctx, *algo);
        engine.init();
        uint32_t pos = 0;
        for (auto [s, e] : cores) {
            PhaseBlock pb;
            pb.chr = contigs_[0].name;
            pb.s = pb.rs = pb.ext_s = s;
            pb.e = pb.re = pb.ext_e = e;
            pb.haps.resize(2);
            // A locus at each end of the core. For a core of one base, such as [100, 101), both
            // are 100; pos is 101 by then and the second is skipped, so no locus appears twice.
            for (uint32_t p : {s, e - 1}) {
                if (p < pos)
                    continue;
                pb.variants.push_back(locus(p, 'A', "C"));
                pb.variant_tags.push_back(0);
                pb.haps[0].push_back(0);
                pb.haps[1].push_back(1);
                pos = p + 1;
            }
            pb.readScores["r"] = ReadScoreEntry{s, e, {0, -1}};
            engine.blocks.push_back(std::move(pb));
            // blocks and blockBeds run in parallel: entry i of one belongs to entry i of the
            // other, so both have to grow together.
            engine.blockBeds.push_back({{contigs_[0].name, s, e, 1}});
        }
        // finish() returns a new result through its base type; the cast restores the type and the
        // unique_ptr takes ownership.
        return std::unique_ptr<VariantPhaser::Result>(static_cast<VariantPhaser::Result*>(engine.finish()));
    };

    // Before, across the start, inside, across the end, after.
    auto r = run(5000, 20000, {{1000, 4000}, {4500, 6000}, {8000, 9000}, {10000, 12000}, {19000, 21000}, {22000, 23000}});
    // The block [4500, 6000) is cut at the shard start 5000 and becomes the head. It keeps its
    // read scores, because the join with the tail of the shard before needs them.
    ASSERT_TRUE(r->headBlock);
    EXPECT_EQ(r->headBlock->s, 5000u);
    EXPECT_EQ(r->headBlock->e, 6000u);
    EXPECT_EQ(r->headBlock->readScores.size(), 1u);
    ASSERT_TRUE(r->tailBlock);
    // [19000, 21000) is cut at the shard end in the same way.
    EXPECT_EQ(r->tailBlock->s, 19000u);
    EXPECT_EQ(r->tailBlock->e, 20000u);
    EXPECT_EQ(r->tailBlock->readScores.size(), 1u);
    ASSERT_EQ(r->blocks.size(), 2u);
    EXPECT_EQ(r->blocks[0].s, 8000u);
    EXPECT_EQ(r->blocks[1].s, 10000u);
    // Blocks between head and tail touch no seam, so their read scores have served their purpose
    // and are dropped.
    for (const PhaseBlock& pb : r->blocks)
        EXPECT_TRUE(pb.readScores.empty());
    // One entry for each of the four blocks that remain. The first still starts at 4500, not 5000:
    // the engine does not cut BED entries at the shard ends, and seams are trimmed later by
    // merge().
    ASSERT_EQ(r->beds.size(), 4u);
    EXPECT_EQ(r->beds.front().start, 4500u);

    // A shard at the contig start has no head; one block there is the tail.
    r = run(0, 5000, {{1000, 2000}});
    EXPECT_FALSE(r->headBlock);
    ASSERT_TRUE(r->tailBlock);
    // One block in a later shard is its head.
    r = run(5000, 20000, {{6000, 7000}});
    EXPECT_TRUE(r->headBlock);
    EXPECT_FALSE(r->tailBlock);
    r = run(5000, 20000, {});
    EXPECT_FALSE(r->headBlock || r->tailBlock);
    EXPECT_TRUE(r->blocks.empty() && r->beds.empty());
}

// The fetched range is the shard plus 10000 bases on either side, held within the contig. For
// [5000, 6000) the start would fall below zero, which an unsigned position cannot hold, so it is
// 0, and the end is 16000.
TEST_F(VariantPhaserTest, EngineReadsOneBufferAroundTheShard)
{
    auto algo = make({});
    AlgoContext ctx = ctx_;
    ctx.current_contig = &contigs_[0]; // 100000 bases
    struct Case {
        uint32_t start, end, fetchStart, fetchEnd;
    };
    for (const Case& c : {Case{0, 50000, 0, 60000}, Case{50000, 100000, 40000, 100000}, Case{5000, 6000, 0, 16000}}) {
        ctx.shard = shard(contigs_[0].name, c.start, c.end);
        ctx.shard_start = c.start;
        ctx.shard_end = c.end;
        VariantPhaser::Engine engine(ctx, *algo);
        engine.init();
        EXPECT_EQ(engine.fetchStart(), c.fetchStart);
        EXPECT_EQ(engine.fetchEnd(), c.fetchEnd);
        // The result is not looked at here, but it belongs to the caller and has to be freed.
        delete engine.finish();
    }
}

// The first shard of a 1.5 Mb contig is collected from 0 through the
// shard end plus the look-behind distance, one distance behind each window.
TEST_F(VariantPhaserTest, EngineCollectsThroughTheFetchEnd)
{
    auto algo = make({});
    // A copy with a larger length and the same name, so the read files still know the contig. The
    // reads cover the real contig at most; only the arithmetic of the windows is under test.
    Contig longer = contigs_[0];
    longer.length = 1500000;
    AlgoContext ctx = ctx_;
    ctx.current_contig = &longer;
    ctx.shard = shard(longer.name, 0, 1000000);
    ctx.shard_start = 0;
    ctx.shard_end = 1000000;
    ASSERT_TRUE(reads_->setContig(longer.name));
    VariantPhaser::Engine engine(ctx, *algo);
    engine.init();
    EXPECT_EQ(engine.fetchStart(), 0u);
    EXPECT_EQ(engine.fetchEnd(), 1010000u);
    EXPECT_EQ(engine.readVariantTracker.getStart(), 0u);
    // Loads the whole fetch range in advance, so that each window below finds its reads in the
    // cache.
    reads_->fill(0, 1010000);
    for (uint32_t w = 0; w < 1000000; w += 100000) {
        engine.exec(w, w + 100000);
        // The first window [0, 100000) collects up to 90000, the second up to 190000. The last has
        // no window after it to catch up, so it goes through to the fetch end 1010000.
        const uint32_t collected = w + 100000 == 1000000 ? 1010000u : w + 100000 - 10000;
        EXPECT_EQ(engine.readVariantTracker.collectedEnd(), collected) << w;
        EXPECT_LE(engine.readVariantTracker.getStart(), collected);
    }
    delete engine.finish();
}

} // namespace

// Calls the static helpers directly, so it needs neither the fixture nor external tools. A
// successful join leaves its result in the first block.
TEST(VariantPhaserBlocks, JoinNeedsSharedReadsAndConfidence)
{
    // cis -1.0, trans -4.5: confidence 35.
    auto pb0 = tailOfFirstShard();
    auto pb1 = headOfSecondShard({-1, -4.5});
    ASSERT_TRUE(VariantPhaser::mergePhaseBlocks(*pb0, *pb1, 30));
    EXPECT_EQ(pb0->s, 1000u);
    EXPECT_EQ(pb0->e, 7001u);
    EXPECT_EQ(pb0->rs, 900u);
    EXPECT_EQ(pb0->re, 7100u);
    EXPECT_EQ(pb0->ext_s, 950u);
    EXPECT_EQ(pb0->ext_e, 8000u);
    EXPECT_EQ(pb0->variants.size(), 6u);
    // The alleles of the later block are appended in their own order, as cis won.
    EXPECT_EQ(pb0->haps[0], (std::vector<int32_t>{0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(pb0->haps[1], (std::vector<int32_t>{1, 1, 1, 1, 0, 1}));
    // Only the read that reaches past the joined end stays.
    ASSERT_EQ(pb0->readScores.size(), 1u);
    EXPECT_EQ(pb0->readScores.at("r2").scores, (std::vector<double>{0, -2}));

    pb0 = tailOfFirstShard();
    pb1 = headOfSecondShard({-4.5, -1});
    ASSERT_TRUE(VariantPhaser::mergePhaseBlocks(*pb0, *pb1, 30));
    // Trans won: the two haplotypes of the later block change places before they are appended.
    EXPECT_EQ(pb0->haps[0], (std::vector<int32_t>{0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(pb0->haps[1], (std::vector<int32_t>{1, 1, 1, 1, 1, 0}));
    // The scores of r2 swap along with the haplotypes. Left as they were, they would point to the
    // wrong haplotype at the next seam.
    EXPECT_EQ(pb0->readScores.at("r2").scores, (std::vector<double>{-2, 0}));

    // Equal likelihoods: joined only without a confidence bar.
    pb0 = tailOfFirstShard();
    pb1 = headOfSecondShard({0, -20});
    pb1->readScores["r1"].scores = {-3, -3};
    pb0->readScores["r1"].scores = {-3, -3};
    // Cis and trans come out equal, so the confidence is 0. That is below 0.001 but meets a bar of
    // 0, which shows that reaching the bar exactly is enough.
    EXPECT_FALSE(VariantPhaser::mergePhaseBlocks(*pb0, *pb1, 0.001));
    EXPECT_TRUE(VariantPhaser::mergePhaseBlocks(*pb0, *pb1, 0));

    // No read reaches from one into the other; the ranges are still fixed.
    pb0 = tailOfFirstShard();
    pb1 = headOfSecondShard({-1, -4.5});
    // The reads of the first block now end where the second block starts. That alone rules out a
    // join, even though r1 is still listed in both.
    pb0->re = pb1->s;
    pb1->ext_s = 5000;
    EXPECT_FALSE(VariantPhaser::mergePhaseBlocks(*pb0, *pb1, 30));
    // The start 5000 lay before the end 5600 of the earlier extension and was moved up to it.
    EXPECT_EQ(pb1->ext_s, 5600u);

    // Other contigs: never joined, nothing changes.
    pb0 = tailOfFirstShard();
    pb1 = headOfSecondShard({-1, -4.5});
    pb1->chr = "chr20b";
    // A value that would be raised to 5600 on the same contig. It has to stay at 10, since
    // positions on different contigs cannot be compared.
    pb1->ext_s = 10;
    EXPECT_FALSE(VariantPhaser::mergePhaseBlocks(*pb0, *pb1, 30));
    EXPECT_EQ(pb1->ext_s, 10u);
    BedList a = {{"chr20a", 950, 5600, 1}}, b = {{"chr20b", 10, 6500, 1}};
    VariantPhaser::adjustSeamBeds(*pb0, *pb1, a, b);
    EXPECT_EQ(a.back().end, 5600u);
    EXPECT_EQ(b.front().start, 10u);
}

TEST(VariantPhaserBlocks, ExtensionRangesBecomeDisjoint)
{
    auto pb0 = tailOfFirstShard();
    auto pb1 = headOfSecondShard({0, 0});
    pb0->ext_e = 6500;
    pb1->ext_s = 4500;
    VariantPhaser::fixPhaseBlockExt(*pb0, *pb1);
    // The earlier extension may not run into the core of the later block, so 6500 becomes 6000.
    // The later start 4500 is then raised to that new end, and the ranges meet without overlap.
    EXPECT_EQ(pb0->ext_e, 6000u);
    EXPECT_EQ(pb1->ext_s, 6000u);
    EXPECT_EQ(pb0->variants.size(), 4u);
    // Loci outside the narrowed range go.
    pb0 = tailOfFirstShard();
    pb1 = headOfSecondShard({0, 0});
    // Ends the extension before locus 5000, the last of the four, which is removed together with
    // its column in the haplotypes.
    pb0->ext_e = 4500;
    VariantPhaser::fixPhaseBlockExt(*pb0, *pb1);
    EXPECT_EQ(pb0->variants.size(), 3u);
    EXPECT_EQ(pb0->haps[1].size(), 3u);
}

// Checks the text of single lines without any files. An empty ps with no alleles stands for a
// record that was not phased here.
TEST(VariantPhaserOutput, LineForms)
{
    struct Case {
        std::string format, sample, ps;
        std::vector<int32_t> alleles;
        std::string tail; // FORMAT and sample of the written line
    };
    const Case cases[] = {
        {"GT:AD:DP", "0/1:3,4:7", "101", {0, 1}, "GT:AD:DP:PS\t0|1:3,4:7:101"},
        {"GT:PS", "0/1:5", "101", {1, 0}, "GT:PS\t1|0:101"},
        {"PS:GT", "5:0/1", "101", {1, 2}, "PS:GT\t101:1|2"},
        // Not phased here: the input's phase and phase set go, wherever they stand.
        {"GT:PS", "0|1:5", "", {}, "GT\t0/1"},
        {"PS:GT:AD", "5:1|0:3,4", "", {}, "GT:AD\t1/0:3,4"},
        {"GT:AD", "1|2|1:3,4", "", {}, "GT:AD\t1/2/1:3,4"},
        {"GT:AD", "0/1:3,4", "", {}, "GT:AD\t0/1:3,4"},
        // Cannot carry a phase: as read.
        {"AD", "3,4", "101", {0, 1}, "AD\t3,4"},
        {"GT:AD", "0/1", "101", {0, 1}, "GT:AD\t0/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " " + c.sample);
        // The leading zero of the position must survive, which shows that the fixed columns are
        // copied as text and not parsed and printed again.
        std::string text = "chr1\t0101\trs1\tA\tC\t50\tPASS\tDP=3\t" + c.format + "\t" + c.sample;
        // parse() takes a writable, null-terminated buffer, so the text is copied.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(buf.data()), 0);
        std::string line;
        VariantPhaser::eventLine(ev, c.ps, c.alleles, line);
        EXPECT_EQ(line, "chr1\t0101\trs1\tA\tC\t50\tPASS\tDP=3\t" + c.tail + "\n");
    }

    PhaseLocus l = locus(999, 'A', "CG");
    EXPECT_EQ(VariantPhaser::extLine(l, "1000", {1, 2}), "chr20a\t1000\t.\tA\tC,G\t.\t.\t.\tGT:PS\t1|2:1000\n");
    // An unknown allele (-1) takes the value of the other haplotype, and the genotype is written
    // with a slash. With both unknown, as in the next check, it becomes 0/0.
    EXPECT_EQ(VariantPhaser::extLine(l, "1000", {-1, 2}), "chr20a\t1000\t.\tA\tC,G\t.\t.\t.\tGT:PS\t2/2:1000\n");
    EXPECT_EQ(VariantPhaser::extLine(l, "1000", {-1, -1}), "chr20a\t1000\t.\tA\tC,G\t.\t.\t.\tGT:PS\t0/0:1000\n");
    // Without an ALT the reference base is written in its place, so the column is never empty.
    l.alts.clear();
    EXPECT_EQ(VariantPhaser::extLine(l, "1000", {0, 1}), "chr20a\t1000\t.\tA\tA\t.\t.\t.\tGT:PS\t0|1:1000\n");

    EXPECT_EQ(VariantPhaser::bedLine({"c", 100, 110, 1}, false), "c\t100\t110\n");
    EXPECT_EQ(VariantPhaser::bedLine({"c", 100, 110, 3}, true), "c\t100\t110\tPHASED,LOWCOV\n");
    // 30 = 2 + 4 + 8 + 16, the four bits besides PHASED; with bit 1 clear the list starts with
    // UNPHASED.
    EXPECT_EQ(VariantPhaser::bedLine({"c", 100, 110, 30}, true), "c\t100\t110\tUNPHASED,LOWCOV,PHASEBIAS,POOR,EXT_LOWCOV\n");
}
