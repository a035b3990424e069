/*
 * Exercises the engine that turns per-position reference confidence into GVCF blocks, and the
 * merge that joins them across shards. Positions in one GQ band gather in pending; a band change,
 * a gap or a variant closes the run. A run that is the first thing to close in its shard becomes
 * the head and one still open at the end the tail. Both travel in the result so that merge() can
 * join them with neighbouring shards, while blocks between them go to the part file. For each
 * shard the order is place(), init(), feeding, finish(), then merge().
 */
#include "algo/VariantCallEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall_fixture.h"

using namespace vcalltest;

namespace {

class EngineTest : public testing::Test {
protected:
    EngineTest() : dir("vcengine"), ref(dir)
    {
        run.reference = ref.fa.get();
        run.cmdline = "driver";
    }

    // A GVCF caller writing `name` in the scratch directory.
    std::unique_ptr<TestCaller> makeCaller(const std::string& name = "out.g.vcf")
    {
        auto c = std::make_unique<TestCaller>(run);
        c->samples = {"S1"};
        c->emitMode = EMIT_GVCF;
        c->outputPath = name == "-" ? name : dir.file(name);
        c->init();
        // The tests read each shard's part from its file.
        if (c->writer)
            c->writer->setPartMemoryLimit(0);
        return c;
    }

    // Feeds [a, e) with the given GQ at every position: genotype rows
    // (0, -(gq + 0.5) / 10, -10) give exactly that GQ and a depth of 7.
    static void feed(VariantCallAlgo::Engine& e, uint32_t a, uint32_t end, int gq)
    {
        std::vector<double> rows;
        std::string bases;
        std::vector<int32_t> depths;
        for (uint32_t i = a; i < end; i++) {
            // GQ 65 gives -6.55, or 65.5 on the phred scale: the GQ is cut down to 65 while the PL
            // rounds to 66. The extra half keeps the value away from a whole number, where
            // floating-point error could change the GQ.
            rows.insert(rows.end(), {0.0, -(gq + 0.5) / 10, -10.0});
            bases += refBase(i);
            depths.push_back(7);
        }
        e.addRefConfidence(a, end, bases.data(), depths.data(), rows.data(), 2);
    }

    static std::unique_ptr<VariantCallAlgo::Result> finish(VariantCallAlgo::Engine& e)
    {
        return std::unique_ptr<VariantCallAlgo::Result>(dynamic_cast<VariantCallAlgo::Result*>(e.finish()));
    }

    // (POS, INFO) of each reference-block line.
    static std::vector<std::pair<std::string, std::string>> blocks(const std::string& text)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& l : dataLines(text)) {
            auto f = tabs(l);
            out.emplace_back(f[1], f[7]);
        }
        return out;
    }

    ScratchDir dir;
    Reference ref;
    AlgoContext run;
};

TEST_F(EngineTest, OneRunInOneBandStaysOpenUnlessTheContigEnds)
{
    auto c = makeCaller();
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c->createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);

    s.place("chr1", 0, 500, 0);
    engine.init();
    feed(engine, 100, 200, 65);
    auto r = finish(engine);
    ASSERT_TRUE(r);
    // Nothing closed the run, so the head is empty at the run's start and all 100 positions sit in
    // the tail, where merge() can still extend them.
    EXPECT_EQ(r->head.start, 100u);
    EXPECT_EQ(r->head.end, 100u);
    EXPECT_EQ(r->tail.start, 100u);
    EXPECT_EQ(r->tail.end, 200u);
    EXPECT_EQ(r->tail.bandLow, 60);
    EXPECT_EQ(r->tail.bandHigh, 70);
    EXPECT_EQ(r->tail.GQs.values(), std::vector<int32_t>(100, 65));
    EXPECT_EQ(r->tail.minPL, (std::vector<int32_t>{0, 66, 100}));
    EXPECT_EQ(r->tail.bases.size(), 100u);
    EXPECT_TRUE(dataLines(partText(*r)).empty());
    EXPECT_EQ(r->memorySize(), 1024u + 16 * 100);

    // chr2 ends at 500: the run is finished and becomes the head.
    s.place("chr2", 0, 500, 1);
    engine.init();
    feed(engine, 100, 200, 65);
    r = finish(engine);
    EXPECT_EQ(r->head.start, 100u);
    EXPECT_EQ(r->head.end, 200u);
    EXPECT_EQ(r->tail.start, 200u);
    EXPECT_EQ(r->tail.end, 200u);
    EXPECT_TRUE(r->tail.GQs.empty());
    EXPECT_TRUE(dataLines(partText(*r)).empty());

    // Nothing fed: an empty head at the shard's end.
    s.place("chr1", 500, 800, 2);
    engine.init();
    r = finish(engine);
    EXPECT_EQ(r->head.start, 800u);
    EXPECT_EQ(r->head.end, 800u);
    EXPECT_EQ(r->memorySize(), 1024u);
}

TEST_F(EngineTest, BandsChangeAtBandValuesAndGQCapsAt99)
{
    auto c = makeCaller();
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c->createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
    s.place("chr2", 0, 500, 0);
    engine.init();
    // GQs 59 | 60 69 | 70 | 100->99 99; the first block is the head.
    int gqs[] = {59, 60, 69, 70, 100, 99};
    for (uint32_t i = 0; i < 6; i++)
        feed(engine, i, i + 1, gqs[i]);
    // Both are held as 99, so the fed 100 and 99 share the top band, whose upper limit is INT_MAX.
    EXPECT_EQ(engine.pending.GQs.values(), (std::vector<int32_t>{99, 99}));
    EXPECT_EQ(engine.pending.bandLow, 99);
    EXPECT_EQ(engine.pending.bandHigh, INT_MAX);
    auto r = finish(engine);
    EXPECT_EQ(r->head.start, 0u);
    EXPECT_EQ(r->head.end, 1u);
    EXPECT_EQ(r->head.bandLow, 59);
    auto b = blocks(partText(*r));
    // Four runs give three lines, because [0, 1) is the head and is not written. The shard reaches
    // the end of chr2, so the last run, [4, 6), is closed and written instead of staying open as
    // the tail.
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], (std::pair<std::string, std::string>{"2", "END=3"}));
    EXPECT_EQ(b[1], (std::pair<std::string, std::string>{"4", "END=4"}));
    EXPECT_EQ(b[2], (std::pair<std::string, std::string>{"5", "END=6"}));
    std::string first = dataLines(partText(*r))[0];
    // The block holds 60.5 and 69.5 on the phred scale. The smallest PL is 60.5 rounded to 61, and
    // the GQ in the line is also 61, though the first position's own GQ is 60.
    EXPECT_EQ(first, "chr2\t2\t.\tC\t<NON_REF>\t.\t.\tEND=3\tGT:DP:GQ:MIN_DP:PL\t0/0:7:61:7:0,61,100") << first;
}

TEST_F(EngineTest, RepeatedPositionsAreSkippedAndGapsCloseBlocks)
{
    auto c = makeCaller();
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c->createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
    s.place("chr1", 0, 500, 0);
    engine.init();
    feed(engine, 10, 20, 65);
    // [20, 25) is new and the overlap [15, 20) is dropped, so 10 + 5 = 15 values are held and no
    // position is stored twice.
    feed(engine, 15, 25, 65);
    feed(engine, 12, 18, 65); // wholly seen already
    EXPECT_EQ(engine.pending.start, 10u);
    EXPECT_EQ(engine.pending.end, 25u);
    EXPECT_EQ(engine.pending.GQs.size(), 15u);
    const std::vector<char> bases = engine.pending.bases.values();
    EXPECT_EQ(std::string(bases.begin(), bases.end()), "GTACGTACGTACGTA");
    // Positions 25 to 29 are missing, so the block cannot go on even though the GQ is the same. As
    // the first run to close, [10, 25) becomes the head.
    feed(engine, 30, 40, 65);
    EXPECT_EQ(engine.head.start, 10u);
    EXPECT_EQ(engine.head.end, 25u);
    EXPECT_EQ(engine.pending.start, 30u);
    EXPECT_EQ(engine.pending.end, 40u);
    feed(engine, 50, 60, 65);
    auto r = finish(engine);
    auto b = blocks(partText(*r));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], (std::pair<std::string, std::string>{"31", "END=40"}));
    EXPECT_EQ(r->tail.start, 50u);
    EXPECT_EQ(r->tail.end, 60u);
}

TEST_F(EngineTest, AVariantClosesTheRunAndHidesItsPositions)
{
    auto c = makeCaller();
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c->createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
    std::vector<char> window;
    for (uint32_t i = 0; i < 500; i++)
        window.push_back(refBase(i)[0]);

    s.place("chr1", 0, 500, 0);
    engine.init();
    VCFRecord rec;
    auto variant = [&](uint32_t pos, const char* refText) {
        rec.clear();
        rec.contig = "chr1";
        rec.position = static_cast<int32_t>(pos);
        // The end is exclusive: ACG at 20 ends at 23, the first position a block may cover again.
        rec.end = static_cast<int32_t>(pos + strlen(refText));
        rec.ref = refText;
        rec.refLength = static_cast<int32_t>(strlen(refText));
        rec.alts.push_back({"A", 1});
        rec.setFormat("S1", "GT", "0/1");
        engine.emitVariant(rec, 0, static_cast<uint32_t>(window.size()), window);
    };

    // A variant before any reference position: an empty head at it.
    variant(5, "C");
    EXPECT_EQ(engine.head.start, 5u);
    EXPECT_EQ(engine.head.end, 5u);
    feed(engine, 6, 20, 65);
    variant(20, "ACG"); // [20, 23)
    // An end below the start marks a run that has no positions yet. The start at 23 hides the
    // variant's own bases from later feeds, and the one base already held is the T at 23, taken
    // from the window.
    EXPECT_EQ(engine.pending.start, 23u);
    EXPECT_EQ(engine.pending.end, 20u);
    EXPECT_EQ(engine.pending.bases.values(), std::vector<char>{'T'});
    feed(engine, 20, 23, 65); // inside the variant
    EXPECT_EQ(engine.pending.start, 23u);
    EXPECT_EQ(engine.pending.end, 20u);
    feed(engine, 20, 30, 65);
    EXPECT_EQ(engine.pending.start, 23u);
    EXPECT_EQ(engine.pending.end, 30u);
    EXPECT_EQ(engine.pending.GQs.size(), 7u);
    EXPECT_EQ(engine.pending.bases.front(), 'T');
    // A record ending at the window's last base keeps '.' as the next base.
    feed(engine, 30, 499, 65);
    variant(499, "T");
    EXPECT_EQ(engine.pending.bases.values(), std::vector<char>{'.'});

    auto r = finish(engine);
    auto lines = dataLines(partText(*r));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(tabs(lines[0])[1], "6");  // the SNP at 5
    EXPECT_EQ(tabs(lines[1])[1], "7");  // block [6, 20)
    EXPECT_EQ(tabs(lines[1])[7], "END=20");
    EXPECT_EQ(tabs(lines[2])[1], "21"); // the variant at 20
    EXPECT_EQ(tabs(lines[3])[7], "END=499");
    EXPECT_EQ(tabs(lines[4])[1], "500");
    // The variant at 5 came before any block, so the head is empty and [6, 20) was written as an
    // ordinary block. The variant at 499 left the start at 500, above the end, and nothing was fed
    // after it.
    EXPECT_TRUE(r->head.empty());
    EXPECT_TRUE(r->tail.reversed());
}

TEST_F(EngineTest, ShardsMergeLikeOneShard)
{
    // The same reference positions walked in one shard and in three; the
    // output is the same, block for block.
    auto walk = [&](const std::string& name, const std::vector<std::pair<uint32_t, uint32_t>>& shards) {
        auto c = makeCaller(name);
        ShardContext s(run, ref.contigs);
        std::unique_ptr<Algo::Engine> e(c->createEngine(s.ctx));
        auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
        int n = 0;
        for (auto [a, b] : shards) {
            s.place("chr1", a, b, n++);
            engine.init();
            // The GQ changes at 300 and 700. The cut at 250 falls inside a band, so the merge has
            // to join the two sides; the cut at 300 falls on a band change, so it must keep them
            // apart. The shard [250, 300) is one run that never closes within its own shard.
            for (uint32_t i = a; i < b; i++)
                feed(engine, i, i + 1, i < 300 ? 65 : i < 700 ? 30 : 65);
            Algo::Result* r = engine.finish();
            // The raw result is handed over here and the test does not touch it again. Shards are
            // merged in ascending order, numbered by n.
            c->merge(&s.ctx.shard, r);
        }
        c->finish();
        return slurp(dir.file(name));
    };
    std::string one = walk("one.g.vcf", {{0, 1000}});
    std::string three = walk("three.g.vcf", {{0, 250}, {250, 300}, {300, 1000}});
    EXPECT_EQ(dataLines(one), dataLines(three));
    auto b = blocks(one);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], (std::pair<std::string, std::string>{"1", "END=300"}));
    EXPECT_EQ(b[1], (std::pair<std::string, std::string>{"301", "END=700"}));
    EXPECT_EQ(b[2], (std::pair<std::string, std::string>{"701", "END=1000"}));
    // Temporary files are gone once merged.
    for (const char* n : {"one.g.vcf_0", "three.g.vcf_1"})
        EXPECT_NE(access(dir.file(n).c_str(), F_OK), 0) << n;
}

TEST_F(EngineTest, StandardOutputTemporaryNames)
{
    run.tmpdir = dir.file("tmp");
    mkdir(run.tmpdir.c_str(), 0700);
    // Capturing starts before the caller exists, so whatever the caller writes to standard output
    // is in the text read back at the end.
    testing::internal::CaptureStdout();
    auto c = makeCaller("-");
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c->createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
    s.place("chr1", 0, 500, 3);
    engine.init();
    // Head and tail blocks only: the part writes nothing and makes no file.
    feed(engine, 0, 10, 65);
    Algo::Result* r = engine.finish();
    EXPECT_EQ(dynamic_cast<VariantCallAlgo::Result&>(*r).part->path, "");
    c->merge(&s.ctx.shard, r);
    // A written block spills (no memory allowed) under the shard's name.
    s.place("chr1", 500, 800, 4);
    engine.init();
    // [500, 510) becomes the head and [520, 530) the tail; the band changes on both sides make
    // [510, 520) the one block written to the part.
    feed(engine, 500, 510, 65);
    feed(engine, 510, 520, 30);
    feed(engine, 520, 530, 65);
    r = engine.finish();
    std::string prefix = run.tmpdir + "/stdout" + std::to_string(getpid()) + "_4_";
    // Copied out before merge(), since the result is handed over there and the path is needed
    // afterwards to check that the file has gone.
    const std::string part = dynamic_cast<VariantCallAlgo::Result&>(*r).part->path;
    EXPECT_EQ(part.rfind(prefix, 0), 0u) << part;
    c->merge(&s.ctx.shard, r);
    EXPECT_NE(access(part.c_str(), F_OK), 0) << part;
    c->finish();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(blocks(out), (std::vector<std::pair<std::string, std::string>>{
                               {"1", "END=10"}, {"501", "END=510"}, {"511", "END=520"}, {"521", "END=530"}}));
}

TEST_F(EngineTest, NoWriterNoResult)
{
    TestCaller c(run); // never initialised: no writer
    c.samples = {"S1"};
    // Without init() the bands are set by hand, because the engine sorts each GQ into a band even
    // when it has no writer.
    ASSERT_TRUE(parseGQBands(c.gqBands, "20"));
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c.createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
    s.place("chr1", 0, 500, 0);
    engine.init();
    feed(engine, 0, 10, 65);
    // A position without likelihoods has no confidence.
    const double nan = std::nan("");
    double rows[] = {nan, nan, nan};
    int32_t depth = 0;
    // All-NaN likelihoods give GQ 0, which falls in the band starting at 0, so this position opens
    // a new run after the one at 65.
    engine.addRefConfidence(10, 11, "A", &depth, rows, 2);
    EXPECT_EQ(engine.pending.GQs.back(), 0);
    EXPECT_EQ(engine.pending.bandLow, 0);
    EXPECT_EQ(engine.finish(), nullptr);
}

TEST_F(EngineTest, SiteQualityUsesTheEnginesOwnPriors)
{
    TestCaller c(run);
    c.samples = {"S1"};
    ShardContext s(run, ref.contigs);
    std::unique_ptr<Algo::Engine> e(c.createEngine(s.ctx));
    auto& engine = dynamic_cast<VariantCallAlgo::Engine&>(*e);
    // Two chromosomes have three priors, one for each alternate count 0, 1 and 2. The call also
    // fills the engine's own table under key 2 and leaves the caller's table empty.
    EXPECT_EQ(engine.logPriors(2, true).size(), 3u);
    EXPECT_EQ(engine.priors.snpLogPriors.count(2), 1u);
    EXPECT_TRUE(c.priors.snpLogPriors.empty());

    // A clear het SNP: kept, with QUAL from the no-variant posterior.
    AlleleSpan r{"A", 1};
    std::vector<AlleleSpan> alts = {{"G", 1}};
    GenotypeLikelihoods g(2);
    g.gl = {-10, 0, -10};
    double qual = -1;
    EXPECT_EQ(engine.computeAlleleCounts(r, alts, {g}, qual, EMIT_VARIANT, 30, 30, MODEL_COALESCENT, true), 1);
    EXPECT_GT(qual, 30);
    // QUAL is the phred form of the probability that there is no alternate allele: a log10
    // posterior of -9 would give 90.
    EXPECT_NEAR(qual, -10 * engine.afResult.log10PosteriorAC0, 1e-9);
}

} // namespace
