// VIdevurizida's engine on SAM fixtures: the per-locus evidence and
// activity, the walk of a shard's windows, the cutting of active regions
// and the read-clip filter of the likelihood step.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/bam_record.h"
#include "videvurizida_fixture.h"

namespace {

using namespace videvurizida;

// Holds the scratch directory and genome for a test's single run. Tests that loop over cases open
// a new directory per case, so the files of one case cannot reach the next.
class VIdevurizidaEngineTest : public testing::Test {
protected:
    VIdevurizidaEngineTest() : dir("videvurizida_engine") {}
    ScratchDir dir;
    Genome genome;
};

// ---------------------------------------------------------------- loci

TEST_F(VIdevurizidaEngineTest, TumorLodFollowsTheBaseModel)
{
    // 13 tumor reads over P, 3 of them with another base there.
    CallerRun run(dir, genome, pileup(genome, "g1", 13, 3));
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    e.lociCalcActivity(P - 10, P + 10);
    // The evidence is indexed from the start of the range asked for, so index 10 of a range
    // beginning at P - 10 is P itself. The other tests in this file index the same way.
    const VIdevurizida::LocusEvidence& L = e.evidence()[10];
    EXPECT_EQ(L.tumorRefCnt, 10);
    EXPECT_EQ(L.tumorAltCnt, 3);
    // The reads have quality 30, which is an error rate of 0.001. The fraction f is the observed
    // one, 3/13 or about 0.23.
    const double err = 1e-3, f = 3.0 / 13;
    EXPECT_DOUBLE_EQ(L.tumorf, f);
    // Each read adds the log10 ratio of its probability with a variant at fraction f to that with
    // no variant. The denominators are the second case: a reference base is read correctly with 1
    // - err, and one particular wrong base appears with err / 3.
    const double expected = 10 * (std::log10(f * err / 3 + (1 - f) * 0.999) - std::log10(1 - err)) +
                            3 * (std::log10(f * 0.999 + (1 - f) * 0.333) - std::log10(err / 3));
    EXPECT_NEAR(L.tumorLOD, expected, 1e-9);
    EXPECT_EQ(L.depth, 13);
    EXPECT_EQ(e.locusStatus()[10], 0);
    EXPECT_EQ(e.activityValues()[10], 1.0);
    // Reference loci beside it: no tumor signal.
    EXPECT_EQ(e.locusStatus()[9], VIdevurizida::LOCUS_LOW_AF);
    EXPECT_EQ(e.activityValues()[9], 0.0);
    EXPECT_EQ(e.locusDepths()[9], 13);
    delete e.finish();
}

// Reads whose bases at P count as alternates for their neighbours alone.
struct EdgeReads {
    SamRead beforeInsertion, afterClip, deletion;
};

EdgeReads edgeReads(const Genome& g)
{
    const std::string chr1 = g.seq("chr1");
    EdgeReads r;
    // Matches the reference but ends its block before an insertion.
    r.beforeInsertion = around(g, "ins", "g1");
    r.beforeInsertion.cigar = "31M2I29M";
    r.beforeInsertion.seq = chr1.substr(P - 30, 31) + "TT" + chr1.substr(P + 1, 29);
    r.beforeInsertion.qual = std::string(62, '?');
    // Matches the reference from P on, after a soft clip.
    r.afterClip = dravolin::matchingRead(g, "clip", "chr1", P, 30);
    r.afterClip.cigar = "30S30M";
    r.afterClip.seq = std::string(30, 'A') + chr1.substr(P, 30);
    r.afterClip.qual = std::string(60, '?');
    // Deletes P .. P + 2.
    r.deletion = around(g, "del", "g1");
    r.deletion.cigar = "30M3D30M";
    // The first 30 bases end at P - 1 and the rest start at P + 3. The read has no base at P, yet
    // it covers the locus and adds to its depth.
    r.deletion.seq = chr1.substr(P - 30, 30) + chr1.substr(P + 3, 30);
    r.deletion.qual = std::string(60, '?');
    return r;
}

TEST_F(VIdevurizidaEngineTest, BasesCountByQualityAndNeighbours)
{
    const Genome& g = genome;
    const auto [beforeInsertion, afterClip, deletion] = edgeReads(g);

    // The quality must exceed the bound: at the default, 10 does not count and 11 does. Such a
    // base is left out of both the ref and alt counts but stays in the depth. A read of mapping
    // quality 19 is dropped before that, so its depth is 4 and not 5.
    const struct Case {
        const char* name;
        std::vector<SamRead> reads;
        std::vector<std::string> args;
        int ref, alt, depth;
    } cases[] = {
        {"quality at the bound", join(pileup(g, "g1", 4, 0), {carrying(g, "q10", "g1", 10)}), {}, 4, 0, 5},
        {"quality above the bound", join(pileup(g, "g1", 4, 0), {carrying(g, "q11", "g1", 11)}), {}, 4, 1, 5},
        {"raised bound", join(pileup(g, "g1", 4, 0), {carrying(g, "q20", "g1", 20)}), {"--min_base_qual", "20"}, 4,
         0, 5},
        {"next to an insertion", join(pileup(g, "g1", 4, 0), {beforeInsertion}), {}, 4, 1, 5},
        {"after a soft clip", join(pileup(g, "g1", 4, 0), {afterClip}), {}, 4, 1, 5},
        {"deletion counted", join(pileup(g, "g1", 4, 0), {deletion}), {"--min_base_qual", "29"}, 4, 1, 5},
        // Nothing of quality 30 counts any more.
        {"deletion not counted", join(pileup(g, "g1", 4, 0), {deletion}), {"--min_base_qual", "30"}, 0, 0, 5},
        {"low mapping quality", [&] {
             SamRead r = carrying(g, "mq19", "g1");
             r.mapq = 19;
             return join(pileup(g, "g1", 4, 0), {r});
         }(),
         {}, 4, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida_bases");
        CallerRun run(sub, genome, c.reads);
        auto a = makeAlgo(sub, run, withPair(c.args));
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        e.lociCalcActivity(P - 10, P + 10);
        const VIdevurizida::LocusEvidence& L = e.evidence()[10];
        EXPECT_EQ(L.tumorRefCnt, c.ref);
        EXPECT_EQ(L.tumorAltCnt, c.alt);
        EXPECT_EQ(L.depth, c.depth);
        delete e.finish();
    }
}

// Traced loci (dbgloc with flag 0x80) are counted base by base, the others
// block by block: every locus must come out the same either way.
TEST_F(VIdevurizidaEngineTest, TracedLociCountLikeTheOthers)
{
    const Genome& g = genome;
    const auto [beforeInsertion, afterClip, deletion] = edgeReads(g);
    const std::vector<SamRead> reads =
        join(pileup(g, "g1", 6, 2), {beforeInsertion, afterClip, deletion, carrying(g, "q10", "g1", 10),
                                     carrying(g, "q11", "g1", 11)});
    std::vector<VIdevurizida::LocusEvidence> counts[2];
    for (int traced = 0; traced < 2; traced++) {
        // The value 128 is the flag 0x80, given here for all loci. The variable is set before the
        // algorithm and engine of this round are built.
        setenv("dbgloc", traced ? "*#128" : "#0", 1);
        ScratchDir sub("videvurizida_traced");
        CallerRun run(sub, genome, reads);
        auto a = makeAlgo(sub, run, withPair({"--min_base_qual", "10"}));
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        testing::internal::CaptureStderr();
        e.lociCalcActivity(P - 40, P + 40);
        const std::string trace = testing::internal::GetCapturedStderr();
        // Confirms that the two rounds really differed: only the traced one writes to stderr.
        // Without it, two runs along the same path would agree and prove nothing.
        EXPECT_EQ(trace.empty(), !traced);
        counts[traced] = e.evidence();
        delete e.finish();
    }
    // The environment belongs to the whole process, so tracing is turned off again for the tests
    // that follow.
    setenv("dbgloc", "#0", 1);
    ASSERT_EQ(counts[0].size(), counts[1].size());
    int alternates = 0;
    for (size_t i = 0; i < counts[0].size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[0][i].depth, counts[1][i].depth);
        EXPECT_EQ(counts[0][i].tumorRefCnt, counts[1][i].tumorRefCnt);
        EXPECT_EQ(counts[0][i].tumorAltCnt, counts[1][i].tumorAltCnt);
        alternates += counts[0][i].tumorAltCnt;
    }
    // The carriers, the deletion's three loci and the edges of the others.
    EXPECT_GT(alternates, 6);
}

// Bases beyond the end of a short fragment are adapter and not genome, so they must count neither
// as depth nor as reference or alternate.
TEST_F(VIdevurizidaEngineTest, ShortFragmentsStopAtTheirMate)
{
    const Genome& g = genome;
    // Forward, insert 80: bases from pos + 80 on read the adapter.
    SamRead forward = dravolin::matchingRead(g, "fwd", "chr1", P - 90, 100);
    forward.flag = 0x1 | 0x20 | 0x40;
    forward.matePos = P - 90;
    forward.tlen = 80;
    // Reverse, its mate starting inside it: nothing before the mate counts.
    SamRead reverse = dravolin::matchingRead(g, "rev", "chr1", P - 30, 60);
    reverse.flag = 0x1 | 0x10 | 0x80;
    reverse.matePos = P + 5;
    reverse.tlen = -40;
    CallerRun run(dir, genome, {forward, reverse});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    e.lociCalcActivity(P - 20, P + 20);
    const auto& L = e.evidence();
    // Index i is locus P - 20 + i. The reverse read also lies over P - 11, but that is in front of
    // its mate, so only the forward read counts there.
    EXPECT_EQ(L[9].depth, 1);  // P - 11: the forward read's last counted base
    EXPECT_EQ(L[10].depth, 0); // P - 10 = pos + 80
    EXPECT_EQ(L[24].depth, 0); // P + 4
    EXPECT_EQ(L[25].depth, 1); // P + 5: the mate's start
    EXPECT_EQ(L[9].tumorRefCnt, 1);
    EXPECT_EQ(L[10].tumorRefCnt, 0);
    delete e.finish();
}

TEST_F(VIdevurizidaEngineTest, OnlyReferenceBasesCanBeActive)
{
    // The reference reader upper-cases: a soft-masked base is an ordinary
    // one, an N never becomes active.
    for (const char* edit : {"N", "lower"}) {
        SCOPED_TRACE(edit);
        const bool n = std::string(edit) == "N";
        Genome g = genome;
        // A reference into the local copy, so the edit changes the genome that the run reads and
        // not the fixture's.
        char& b = g.seqs[0][P];
        b = n ? 'N' : static_cast<char>(std::tolower(b));
        ScratchDir sub("videvurizida_badref");
        // For the N case the reads are built from the edited genome, for the lower case from the
        // original, whose bases are upper case. Either way 6 of 13 reads carry an alternate,
        // enough for activity if the reference base allows it.
        CallerRun run(sub, g, pileup(n ? g : genome, "g1", 13, 6));
        auto a = makeAlgo(sub, run, kPair);
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        e.lociCalcActivity(P - 10, P + 10);
        EXPECT_EQ(e.locusStatus()[10], n ? VIdevurizida::LOCUS_BAD_REF : 0);
        EXPECT_EQ(e.activityValues()[10], n ? 0.0 : 1.0);
        // The depth is counted even where the reference is N; only the activity is withheld.
        EXPECT_EQ(e.evidence()[10].depth, 13);
        delete e.finish();
    }
}

TEST_F(VIdevurizidaEngineTest, TheNormalSampleCanSilenceALocus)
{
    // The normal carries the tumor's allele at half its reads.
    const std::vector<SamRead> reads = join(pileup(genome, "g1", 15, 5), pileup(genome, "g2", 10, 5));
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        bool dropNormalName;
        int status, depth, normalAlt;
    } cases[] = {
        {"checked", {}, false, VIdevurizida::LOCUS_NORMAL_FAIL, 25, 5},
        {"without normal_sample", {}, true, 0, 25, 5},
        {"ignore_normal_lod_loc", {"--ignore_normal_lod_loc", "1"}, false, 0, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida_normal");
        CallerRun run(sub, genome, reads);
        auto a = makeAlgo(sub, run, withPair(c.args));
        if (c.dropNormalName)
            a->normalSample.clear();
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        e.lociCalcActivity(P - 10, P + 10);
        const VIdevurizida::LocusEvidence& L = e.evidence()[10];
        EXPECT_EQ(e.locusStatus()[10], c.status);
        EXPECT_EQ(e.activityValues()[10], c.status == 0 ? 1.0 : 0.0);
        EXPECT_EQ(L.depth, c.depth);
        EXPECT_EQ(L.normalAltCnt, c.normalAlt);
        if (c.normalAlt > 0) {
            EXPECT_EQ(L.normalRefCnt, 5);
            EXPECT_EQ(L.flags & 1, 1);
            // The value is the no-variant sum minus the heterozygous one, so it is high for a
            // normal without the allele. Five alt reads of ten pull it below 1.0.
            EXPECT_LT(L.normalLOD, 1.0);
            EXPECT_DOUBLE_EQ(L.normalLOD, L.normalNullSum - L.normalHetSum);
        }
        delete e.finish();
    }
}

// A given allele makes its locus active without any read evidence, provided its FILTER is PASS or
// a dot. The run has no reads, so activity here can come from the file alone.
TEST_F(VIdevurizidaEngineTest, PassingGivenAllelesForceActivity)
{
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                             "##FILTER=<ID=LowQual,Description=\"x\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string& chr1 = genome.seq("chr1");
    auto line = [&](uint32_t p, const char* filter) {
        return "chr1\t" + std::to_string(p + 1) + "\t.\t" + chr1.substr(p, 1) + "\tA\t.\t" + filter + "\t.\n";
    };
    // The lines are written in ascending order, which tabix needs to index them. The position is
    // turned from 0-based to 1-based in the helper above.
    spit(dir.file("given.vcf"), head + line(P - 5, ".") + line(P, "PASS") + line(P + 5, "LowQual"));
    ASSERT_EQ(shell("bgzip -f " + testutil::quoted(dir.file("given.vcf")) + " && tabix -p vcf " +
                    testutil::quoted(dir.file("given.vcf.gz"))),
              0);
    CallerRun run(dir, genome, {});
    auto a = makeAlgo(dir, run, kPair);
    a->given = new VCFCache(dir.file("given.vcf.gz"), GenomeIndex::Param());
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    e.lociCalcActivity(P - 10, P + 10);
    const std::vector<double>& v = e.activityValues();
    // Indexes 5, 10 and 15 are P - 5, P and P + 5: dot, PASS and LowQual. Index 11 shows that the
    // locus beside a given allele is not made active along with it.
    EXPECT_EQ(v[5], 1.0);
    EXPECT_EQ(v[10], 1.0);
    EXPECT_EQ(v[15], 0.0);
    EXPECT_EQ(v[11], 0.0);
    delete e.finish();
}

// ---------------------------------------------------------------- the walk

TEST_F(VIdevurizidaEngineTest, LociAreScoredBehindTheWindowAndInTheMargins)
{
    CallerRun run(dir, genome, dravolin::tiledReads(genome, "chr1", 0, 3000, {}));
    auto a = makeAlgo(dir, run, kPair);
    // Scoring stays 100 bases behind the window: the window 1000 to 1300 scores 900 to 1200. At
    // the contig's start there is nothing behind, so the window 0 to 100 scores the empty range 0
    // to 0, and 100 to 200 scores 0 to 100.
    const struct Case {
        uint32_t start, end, step;
        std::vector<std::pair<int64_t, int64_t>> ranges; // -1: the fetch start, -2: the fetch end
    } cases[] = {
        {1000, 2000, 300, {{-1, 900}, {900, 1200}, {1200, 1500}, {1500, 1800}, {1800, 1900}, {1900, -2}}},
        {0, 250, 100, {{0, 0}, {0, 100}, {100, 150}, {150, -2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        VIdevurizida::Engine e(run.ctx, *a);
        std::vector<std::pair<int64_t, int64_t>> seen;
        // Set before prepare(), so that a range scored early is not missed.
        e.lociHook = [&](uint32_t x, uint32_t y) { seen.emplace_back(x, y); };
        prepare(run, e, c.start, c.end);
        const int64_t fetchStart = e.fetchStart(), fetchEnd = e.fetchEnd();
        // The margin is the larger of the 100-base lag and the distance over which the profile
        // spreads activity. For a shard at the contig's start it is cut off at 0.
        EXPECT_EQ(fetchStart, c.start == 0 ? 0 : int64_t{c.start} - std::max<int64_t>(100, e.activity.spreadDistance()));
        // The last window is shortened to the shard's end. It also scores the margin behind the
        // shard, since the comparison below runs before finish().
        for (uint32_t w = c.start; w < c.end; w += c.step)
            e.exec(w, std::min(w + c.step, c.end));
        // The margin in front is scored only when it reaches beyond the
        // lag (with this profile the fetch start is just the lag before the
        // shard); the one behind always is.
        std::vector<std::pair<int64_t, int64_t>> expected;
        for (auto [x, y] : c.ranges) {
            if (x == -1 && fetchStart >= y)
                continue;
            expected.emplace_back(x == -1 ? fetchStart : x, y == -2 ? fetchEnd : y);
        }
        EXPECT_EQ(seen, expected);
        delete e.finish();
    }
}

// Feeds a fully active profile straight into the engine, without reads, and checks the pieces
// handed to regionSink. Pieces are at most 300 bases long and lie inside the target intervals.
TEST_F(VIdevurizidaEngineTest, ActiveRegionsAreCutToIntervalsAndPieces)
{
    const std::vector<double> ones(1000, 1.0);
    const std::vector<int32_t> none(1000, 0);
    typedef std::vector<std::pair<uint32_t, uint32_t>> Spans;
    const struct Case {
        const char* name;
        std::vector<Region> intervals;
        int group;
        uint32_t shardStart, from, to;
        Spans pieces;
    } cases[] = {
        {"700 bases in one interval", {}, 0, 0, 1000, 1700, {{1000, 1300}, {1300, 1600}, {1600, 1700}}},
        {"across two intervals",
         {Region{"chr1", 0, 1150}, Region{"chr1", 1200, 3000}},
         1,
         1200,
         1100,
         1250,
         {{1100, 1150}, {1200, 1250}}},
        {"between intervals", {Region{"chr1", 0, 1000}, Region{"chr1", 2000, 3000}}, 1, 2000, 1400, 1500, {}},
        {"no current interval", {}, -1, 0, 1000, 1100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida_cut");
        CallerRun run(sub, genome, {});
        if (!c.intervals.empty())
            run.regions = c.intervals;
        auto a = makeAlgo(sub, run, kPair);
        VIdevurizida::Engine e(run.ctx, *a);
        Spans seen;
        e.regionSink = [&](VIdevurizida::Engine&, const Region& r) {
            EXPECT_STREQ(r.contig, "chr1");
            seen.emplace_back(r.start, r.end);
        };
        prepare(run, e, c.shardStart, 3000, c.group);
        // reset() moves the profile's start, addRange() adds the active stretch, and truncate()
        // ends it at c.to. Without that end the last, shorter piece would stay open, waiting for
        // more loci.
        e.activity.reset(c.from);
        e.activity.addRange(c.from, c.to, ones.data(), none.data());
        e.activity.truncate(c.to);
        e.cutActiveRegions();
        EXPECT_EQ(seen, c.pieces);
        // The sink writes to seen, which is declared after the engine and destroyed before it.
        // Clearing the sink first keeps finish() from reporting into it.
        e.regionSink = nullptr;
        delete e.finish();
    }
}

// Reads in front of the fetch start are no longer needed, so it may advance only as far as regions
// have settled, less a margin for the next one.
TEST_F(VIdevurizidaEngineTest, TheFetchStartOnlyMovesForward)
{
    CallerRun run(dir, genome, {});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    e.regionSink = [&](VIdevurizida::Engine&, const Region& r) { seen.emplace_back(r.start, r.end); };
    prepare(run, e, 1000, 3000);
    const uint32_t first = e.fetchStart();
    ASSERT_GT(first, 0u);
    // Nothing settled yet: the profile reports no end.
    e.cutActiveRegions();
    EXPECT_EQ(e.fetchStart(), first);
    // One full piece settles; the rest still forms from 1300.
    const std::vector<double> ones(500, 1.0);
    const std::vector<int32_t> none(500, 0);
    // There is no truncate() here, so the profile stays open. Of the 500 active bases 1000 to 1300
    // make a full piece, while the last 200 could still grow and are held back.
    e.activity.addRange(1000, 1500, ones.data(), none.data());
    e.cutActiveRegions();
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 1300}}));
    // The next region can begin at 1300, and 100 bases in front of it are kept for its reads: 1300
    // - 100 = 1200.
    EXPECT_EQ(e.fetchStart(), 1200u);
    e.regionSink = nullptr;
    delete e.finish();
}

// If the reference of a region cannot be loaded, the fetch returns no reads and leaves the earlier
// window in place. A caller has to go by the empty read list, since the window still describes the
// previous region.
TEST_F(VIdevurizidaEngineTest, AReferenceThatCannotBeReadFetchesNothing)
{
    CallerRun run(dir, genome, pileup(genome, "g1", 5, 0));
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> reads;
    e.fetchRegion(Region{"chr1", P - 50, P + 50}, reads);
    EXPECT_EQ(reads.size(), 5u);
    EXPECT_EQ(e.refWindowStart, P - 50);
    EXPECT_EQ(e.refWindowEnd, P + 50);
    EXPECT_EQ(std::string(e.refWindow.begin(), e.refWindow.end()), genome.seq("chr1").substr(P - 50, 100));
    // Cleared so that the check after the failing fetch sees only what that fetch added.
    reads.clear();
    e.fetchRegion(Region{"chr1", 3000, 3100}, reads); // beyond the contig
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(e.refWindowStart, P - 50);
    delete e.finish();
}

// ---------------------------------------------------------------- clip filter

TEST_F(VIdevurizidaEngineTest, ClipsOfPoorReadsAreNotScored)
{
    SamRead normal0 = around(genome, "n_mq0", "g2");
    normal0.mapq = 0;
    SamRead tumor0 = around(genome, "t_mq0", "g1");
    tumor0.mapq = 0;
    SamRead tumor60 = around(genome, "t_mq60", "g1");
    SamRead badMate = around(genome, "t_badmate", "g1");
    CallerRun run(dir, genome, {normal0, tumor0, tumor60, badMate});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> reads;
    // The reads are taken from the run's cache without the engine's region fetch, so that poor
    // ones can be handed to the filter directly.
    run.cache->getReads(0, 3000, 0, reads);
    auto find = [&](const char* name) {
        for (Read* r : reads)
            if (std::string(r->name) == name)
                return r;
        return static_cast<Read*>(nullptr);
    };
    // The mark is set by hand on the cached read, so the test does not depend on the step that
    // normally finds bad mates.
    find("t_badmate")->xflag |= BAM_MARK_BADMATE;
    const struct Case {
        const char* read;
        int length;
        bool pass;
    } cases[] = {
        {"n_mq0", 30, true}, {"n_mq0", 29, false}, {"t_mq0", 30, false},
        {"t_mq60", 30, true}, {"t_mq60", 29, false}, {"t_badmate", 60, false},
    };
    std::vector<ReadClip> clips;
    for (const Case& c : cases) {
        ReadClip clip;
        clip.read = find(c.read);
        ASSERT_NE(clip.read, nullptr) << c.read;
        clip.qstart = 0;
        clip.qstop = c.length;
        clip.rstart = clip.read->pos;
        clip.rstop = clip.read->pos + static_cast<uint32_t>(c.length);
        clips.push_back(clip);
    }
    // Both haplotypes point into this string without copying it, so it has to outlive the filter
    // call.
    const std::string bases = genome.seq("chr1").substr(P - 30, 60);
    const std::vector<Allele> haplotypes = {Allele{reinterpret_cast<const uint8_t*>(bases.data()), 60, 1},
                                            Allele{reinterpret_cast<const uint8_t*>(bases.data()), 60, 0}};
    // The status starts with an unrelated bit, to show that the filter adds its own bit 1 and
    // leaves the rest alone: 0x40 becomes 0x41 on a pass.
    std::vector<int> status(clips.size(), 0x40);
    std::vector<double> matrix(clips.size() * 2, -1.0);
    e.filterReadClips(haplotypes, clips, status, matrix);
    for (size_t i = 0; i < clips.size(); i++) {
        SCOPED_TRACE(testing::Message() << cases[i].read << " " << cases[i].length);
        EXPECT_EQ(status[i], cases[i].pass ? 0x41 : 0x40);
        // A rejected clip gets NaN in the first column of its row only. That one value marks the
        // row as not scored, so the second column keeps its -1.
        EXPECT_EQ(std::isnan(matrix[2 * i]), !cases[i].pass);
        EXPECT_EQ(matrix[2 * i + 1], -1.0);
    }
    delete e.finish();
}

// With a Fisher bound, a normal with enough alt reads silences a locus only
// when the one-sided test of the tumor and normal counts reaches the bound:
// 3 of 30 tumor reads against 4 of 64 normal ones give 0.40 (both tails:
// 0.68), below the bound 0.5.
TEST_F(VIdevurizidaEngineTest, TheFisherBoundTakesOneTail)
{
    const std::vector<SamRead> reads = join(pileup(genome, "g1", 30, 3), pileup(genome, "g2", 64, 4));
    const struct Case {
        double bound;
        int status;
    } cases[] = {{0, VIdevurizida::LOCUS_NORMAL_FAIL}, {0.5, 0}, {0.3, VIdevurizida::LOCUS_NORMAL_FAIL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        ScratchDir sub("videvurizida_fisher");
        CallerRun run(sub, genome, reads);
        auto a = makeAlgo(sub, run, kPair);
        VIdevurizida::Engine e(run.ctx, *a);
        // Set on the engine itself, before prepare(), so that it holds for the scoring below.
        e.max_fisher_pv_active = c.bound;
        prepare(run, e, 0, 3000);
        e.lociCalcActivity(P - 10, P + 10);
        const VIdevurizida::LocusEvidence& L = e.evidence()[10];
        ASSERT_EQ(L.normalAltCnt, 4);
        ASSERT_EQ(L.tumorAltCnt, 3);
        // The normal's likelihood ratio is above 1.0, so it is not what silences the locus. The
        // failing cases come from the number of alt reads in the normal, and the Fisher bound can
        // lift that verdict.
        EXPECT_GT(L.normalLOD, 1.0);
        EXPECT_EQ(e.locusStatus()[10], c.status);
        delete e.finish();
    }
}

} // namespace
