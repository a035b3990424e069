// VIdevurizida's region pipeline on SAM fixtures: which regions are taken,
// the given alleles of a region, the likelihood chunks, the realignment,
// the explained-read bound, the haplotype BAM records and the regions the
// region caller sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RealignedRead.h"
#include "base/coop.h"
#include "base/text.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/bam_record.h"
#include "driver/run_process.h"
#include "videvurizida_fixture.h"

namespace {

using namespace videvurizida;

// As written its sign bit is clear, and -kNaN sets it. The tests use that bit to tell two kinds of
// unscored row apart: kNaN for a row the pair-HMM left, -kNaN for one the read filter blanked.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// GoogleTest builds a new fixture for each test, so no test sees the scratch directory object or
// genome object of another.
class VIdevurizidaRegionTest : public testing::Test {
protected:
    VIdevurizidaRegionTest() : dir("videvurizida_region") {}

    ScratchDir dir;
    Genome genome;
};

// Sees the regions the region caller gets instead of calling them.
class ProbeEngine : public VIdevurizida::Engine {
public:
    using VIdevurizida::Engine::Engine;
    // Copies the values out, since the region refers to its status and haplotypes through pointers
    // and the tests look at them after processRegion has returned.
    void callRegion(VIdevurizida::CalledRegion& region) override
    {
        called.push_back(region.calling);
        statuses.push_back(*region.clipStatus);
        haplotypeCounts.push_back(region.haplotypes->size());
        region.phaseSpan = 7;
    }
    std::vector<Region> called;
    std::vector<std::vector<int>> statuses;
    std::vector<size_t> haplotypeCounts;
};

// The reads of [from, to) of chr1 as the engine fetches them.
std::vector<Read*> fetch(VIdevurizida::Engine& e, uint32_t from, uint32_t to)
{
    // The pointers are borrowed: the tests never delete them, and use them before they call finish
    // on the engine.
    std::vector<Read*> reads;
    e.fetchRegion(Region{"chr1", from, to}, reads);
    return reads;
}

// A haplotype of chr1 over [from, to) with one M operation, alt at offset
// k when given.
std::unique_ptr<Haplotype> haplotypeOf(const Genome& g, uint32_t from, uint32_t to, bool isRef, int k = -1)
{
    std::string bases = g.seq("chr1").substr(from, to - from);
    // k counts from the start of the haplotype, not of the chromosome: with from = P - 100, k =
    // 100 changes the base at P. The default of -1 leaves the reference bases.
    if (k >= 0)
        bases[static_cast<size_t>(k)] = dravolin::otherBase(bases[static_cast<size_t>(k)]);
    // One M covers the changed base as well, because M stands for a match or a mismatch. The
    // operation is to - from long, the same as the bases.
    Cigar cigar;
    cigar.add(to - from, BAM_CMATCH);
    // Its own copy of the bases: the string goes at the return.
    return std::unique_ptr<Haplotype>(Haplotype::makeOwned(
        bases.data(), bases.size(), GenomeLoc{static_cast<int32_t>(from), static_cast<int32_t>(to), "chr1"}, isRef,
        0, cigar));
}

// ---------------------------------------------------------------- regions

TEST_F(VIdevurizidaRegionTest, RegionsAtTheShardEndOnlyContinueOneFromInside)
{
    CallerRun run(dir, genome, {});
    auto a = makeAlgo(dir, run, kPair);
    // The shard is [1000, 2000). A region ending at 1000 has no base inside and is refused, while
    // one ending at 1001 has one and is taken. A region starting at 2000 is taken only where the
    // one before it ended exactly there and itself began inside: {1900, 2000} lets {2000, 2100}
    // in, but {2100, 2200} then follows a region that began outside. With 1950 as the last end,
    // the gap breaks the chain.
    const struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> regions;
        std::vector<bool> taken;
    } cases[] = {
        {"ends at the shard start", {{900, 1000}, {950, 1001}}, {false, true}},
        {"inside, then its continuation", {{1900, 2000}, {2000, 2100}}, {true, true}},
        {"continuation of a continuation", {{1900, 2000}, {2000, 2100}, {2100, 2200}}, {true, true, false}},
        {"nothing began inside", {{2000, 2100}}, {false}},
        {"a gap after the last", {{1800, 1950}, {2000, 2100}}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer for a region depends on the regions offered before it, so a case needs an
        // engine with no past.
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 1000, 2000);
        std::vector<bool> taken;
        for (auto [s, t] : c.regions)
            taken.push_back(e.takeRegion(Region{"chr1", s, t}));
        EXPECT_EQ(taken, c.taken);
        // finish hands over an object that the caller has to delete.
        delete e.finish();
    }
}

// Feeds one small VCF per case to givenEvents and checks which records are used, at which position
// they land and how far REF and ALT are cut. Scratch directory, run and engine are new for each
// case, so no records carry over.
TEST_F(VIdevurizidaRegionTest, GivenAllelesAreCutToTheBasesTheyDoNotShare)
{
    const std::string& chr1 = genome.seq("chr1");
    auto line = [&](uint32_t p, const std::string& ref, const std::string& alt, const char* filter) {
        // VCF positions count from 1 and the code's from 0, hence p + 1.
        return "chr1\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" + alt + "\t.\t" + filter + "\t.\n";
    };
    const std::string b4 = chr1.substr(P, 4);
    const std::string s = chr1.substr(P, 1), s2 = chr1.substr(P + 2, 1);
    const std::string other(1, dravolin::otherBase(s[0])), other2(1, dravolin::otherBase(s2[0]));
    typedef std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> Loci;
    // Trace of the shared suffix: for REF ACGT and ALT AGT the common GT goes, which leaves AC and
    // A at the same position. One base has to stay on both sides, so the cut stops there. A shared
    // prefix is cut too, and moves the position: with two equal leading bases the event lands on P
    // + 2. A record with no usable ALT still yields an event, of the first REF base and an empty
    // ALT, whereas a filtered record yields none.
    const struct Case {
        const char* name;
        std::string lines;
        Loci loci; // position, REF, ALT ("" none)
    } cases[] = {
        {"shared suffix", line(P, b4, b4.substr(0, 1) + b4.substr(2), "PASS"),
         {{P, {b4.substr(0, 2), b4.substr(0, 1)}}}},
        {"ACGT to AGT", line(P, "ACGT", "AGT", "PASS"), {{P, {"AC", "A"}}}},
        {"shared prefix", line(P, s + chr1.substr(P + 1, 2), s + chr1.substr(P + 1, 1) + other2, "."),
         {{P + 2, {s2, other2}}}},
        {"spanning deletion dropped", line(P, s, other + ",*", "PASS"), {{P, {s, other}}}},
        {"symbolic only", line(P, b4, "<NON_REF>", "PASS"), {{P, {s, ""}}}},
        {"no alternate", line(P, b4, ".", "PASS"), {{P, {s, ""}}}},
        {"LowQual ignored", line(P, s, other, "LowQual"), {}},
        {"outside the region", line(P + 100, s, other, "PASS"), {}},
        {"reaching past the window end", line(P + 40, chr1.substr(P + 40, 30), chr1.substr(P + 40, 1), "PASS"),
         {}},
        // VCF bases are case-insensitive; events are upper case, like reads.
        {"lower-case SNP", line(P, toLower(s), toLower(other), "PASS"), {{P, {s, other}}}},
        {"lower-case deletion with a shared suffix",
         line(P, toLower(b4), toLower(b4.substr(0, 1) + b4.substr(2)), "PASS"),
         {{P, {b4.substr(0, 2), b4.substr(0, 1)}}}},
        {"two records at one position", line(P, s, other, "PASS") + line(P, s, "T,G", "."),
         {{P, {s, other}}, {P, {s, "T"}}, {P, {s, "G"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida_given");
        CallerRun run(sub, genome, {});
        auto a = makeAlgo(sub, run, kPair);
        a->given = new VCFCache(indexedVcf(sub, "given.vcf", c.lines), GenomeIndex::Param());
        VIdevurizida::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        // Done with the shard's own bounds, 0 to 3000, before any events are asked for.
        e.given->advance(0, 3000);
        VIdevurizida::AlleleEventMap events;
        // Events hold bare pointers and lengths, so the strings in store must outlive them. A
        // deque leaves its elements where they are as it grows at the end; a vector would move
        // them, and with them the characters of short strings.
        std::deque<std::string> store;
        // The region ends at P + 50 and the window at P + 60. The record at P + 40 with 30 REF
        // bases starts inside the region but would end at P + 70, past the window, so it is
        // dropped.
        e.givenEvents(Region{"chr1", P, P + 50}, P + 60, events, store);
        Loci seen;
        for (const auto& [pos, list] : events)
            for (const VIdevurizida::AlleleEvent& ev : list) {
                // Given alleles come from the VCF and from no haplotype, which -1 marks.
                EXPECT_EQ(ev.haplotype, -1);
                // alt may be null for an event without an alternate, and a string must not be
                // built from a null pointer.
                seen.push_back({pos, {std::string(ev.ref, static_cast<size_t>(ev.refLength)),
                                      std::string(ev.alt ? ev.alt : "", static_cast<size_t>(ev.altLength))}});
            }
        // The order counts as well: by position from the map, then in the order of the list, so
        // two records at one position stay in file order and their ALTs in the order written.
        EXPECT_EQ(seen, c.loci);
        delete e.finish();
    }
}

// Runs the same reads twice with a given VCF whose record differs in its FILTER alone. The reads
// would support a call in both cases, so the missing one is due to the given alleles.
TEST_F(VIdevurizidaRegionTest, ARegionWithoutUsableGivenAllelesProducesNothing)
{
    const std::string& chr1 = genome.seq("chr1");
    std::vector<SamRead> reads = join(pileup(genome, "g1", 12, 6), pileup(genome, "g2", 12, 0));
    const std::string other(1, dravolin::otherBase(chr1[P]));
    const struct Case {
        const char* name;
        std::string line;
        size_t called;
    } cases[] = {
        {"usable", "chr1\t" + std::to_string(P + 1) + "\t.\t" + chr1.substr(P, 1) + "\t" + other + "\t.\tPASS\t.\n",
         1},
        {"filtered", "chr1\t" + std::to_string(P + 1) + "\t.\t" + chr1.substr(P, 1) + "\t" + other +
                         "\t.\tLowQual\t.\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida_given_none");
        CallerRun run(sub, genome, reads);
        // The haplotype BAM is switched on so that the shard writer's buffer shows whether the
        // region left any records.
        auto a = makeAlgo(sub, run, withPair({"--bam_output", sub.file("hap.bam")}));
        a->given = new VCFCache(indexedVcf(sub, "given.vcf", c.line), GenomeIndex::Param());
        ProbeEngine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        e.given->advance(0, 3000);
        e.processRegion(Region{"chr1", P - 20, P + 20});
        EXPECT_EQ(e.called.size(), c.called);
        // Both ways are checked: records are there when the region was called, and none when it
        // was not.
        EXPECT_EQ(e.shardWriter()->buffer.empty(), c.called == 0);
        delete e.finish();
    }
}

// Sends a region through the whole of processRegion and looks at what arrives at callRegion, with
// no given alleles this time.
TEST_F(VIdevurizidaRegionTest, TheRegionCallerSeesTheTrimmedRegionAndItsReadStatus)
{
    CallerRun run(dir, genome, join(pileup(genome, "g1", 12, 6), pileup(genome, "g2", 12, 0)));
    auto a = makeAlgo(dir, run, kPair);
    ProbeEngine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    e.processRegion(Region{"chr1", P - 20, P + 20});
    ASSERT_EQ(e.called.size(), 1u);
    // Trimming may move both ends, but P has to stay inside the half-open region: start at or
    // before it, end after it.
    EXPECT_LE(e.called[0].start, P);
    EXPECT_GT(e.called[0].end, P);
    EXPECT_EQ(e.haplotypeCounts[0], 2u);
    // Every read is long, well mapped and explained by a haplotype.
    ASSERT_EQ(e.statuses[0].size(), 24u);
    // Compared for equality and not bit by bit, so a further status bit on a read would fail the
    // test too.
    for (int s : e.statuses[0])
        EXPECT_EQ(s, VIdevurizida::CLIP_PASS_BASE_FILTER | VIdevurizida::CLIP_PASS_HAP_ERROR);
    delete e.finish();
}

// ---------------------------------------------------------------- likelihoods

TEST_F(VIdevurizidaRegionTest, LikelihoodRowsAreSplitIntoChunksOfWholeReads)
{
    thread_coop pool;
    for (int i = 0; i < 3; i++)
        pool.addThread();
    // The chunk size counts matrix cells, not reads. With 8 columns, 1000 cells make 1000 / 8 =
    // 125 rows, so 300 rows become 125, 125 and 50. A matrix of 50 x 4 = 200 cells fits into one
    // chunk. A size of zero or below, or no pool, gives a single call over all rows.
    const struct Case {
        size_t rows, cols;
        int chunk;
        bool pool;
        std::vector<std::pair<uint32_t, uint32_t>> calls;
    } cases[] = {
        {300, 8, 1000, true, {{0, 125}, {125, 250}, {250, 300}}},
        {50, 4, 1000, true, {{0, 50}}},
        {300, 8, 0, true, {{0, 300}}},
        {300, 8, -5, true, {{0, 300}}},
        {300, 8, 1000, false, {{0, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " chunk " << c.chunk);
        std::mutex m;
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        runRowChunks(c.pool ? &pool : nullptr, c.rows, c.cols, c.chunk,
                     [&](uint32_t a, uint32_t b) {
                         // Chunks may run on several threads at once, and emplace_back on a shared
                         // vector needs the lock.
                         std::lock_guard<std::mutex> g(m);
                         calls.emplace_back(a, b);
                     },
                     nullptr);
        // Chunks finish in no fixed order, so the calls are sorted before they are compared.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, c.calls);
    }
    // A failing chunk is reported once every chunk has run.
    std::atomic<int> done{0};
    // The first chunk throws at once while the other two sleep before they count. Finding done at
    // 2 right after the throw therefore shows that the call waited for them. It has to, as the
    // callback refers to locals of the caller, which may be gone once the exception has left its
    // scope.
    EXPECT_THROW(runRowChunks(&pool, 300, 8, 1000,
                              [&](uint32_t a, uint32_t) {
                                  if (a == 0)
                                      throw std::runtime_error("chunk");
                                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                  done++;
                              },
                              nullptr),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 2);
    pool.shutdown();
}

// Scores the same 300 reads against the same 8 alleles, first in one piece and then in chunks, and
// asks for identical matrices.
TEST_F(VIdevurizidaRegionTest, TheMatrixIsTheSameInChunksAndInline)
{
    std::vector<SamRead> reads;
    // Every third read comes from carrying and every seventh moves to group g2. Read 1 falls under
    // neither rule, so it stays in g1 with its low mapping quality.
    for (int i = 0; i < 300; i++) {
        const std::string name = "t" + std::to_string(i);
        SamRead r = i % 3 == 0 ? carrying(genome, name, "g1") : around(genome, name, "g1");
        if (i % 7 == 0)
            r.rg = "g2";
        // One tumor read too poorly mapped to score.
        if (i == 1)
            r.mapq = 10;
        reads.push_back(r);
    }
    CallerRun run(dir, genome, reads, 3);
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<Allele> alleles;
    for (int k = 0; k < 8; k++) {
        // Haplotype 0 is the reference. The others change one base each at offsets 37 to 43, which
        // are the positions P - 3 to P + 3, so no two are alike.
        haps.push_back(haplotypeOf(genome, P - 40, P + 40, k == 0, k == 0 ? -1 : 40 - 4 + k));
        // The allele points into the bases of the haplotype and owns nothing, so haps must live as
        // long as alleles. Growth of haps moves the unique_ptrs but not the haplotypes behind
        // them.
        alleles.push_back(Allele{reinterpret_cast<const uint8_t*>(haps.back()->bases),
                                 static_cast<int32_t>(haps.back()->length), k == 0 ? 1 : 0});
    }
    auto a = makeAlgo(dir, run, kPair);
    std::vector<double> reference;
    // Size 0 has to come first: its matrix becomes the reference for the chunked pass.
    for (const int chunk : {0, 1000}) {
        SCOPED_TRACE(chunk);
        VIdevurizida::Engine e(run.ctx, *a);
        e.phmm_chunk_size = chunk;
        prepare(run, e, 0, 3000);
        std::vector<Read*> rs = fetch(e, P - 40, P + 40);
        std::vector<ReadClip> clips;
        makeReadClips(P - 40, P + 40, rs, clips);
        ASSERT_EQ(clips.size(), 300u);
        std::vector<int> status;
        std::vector<double> matrix;
        const Region calling{"chr1", P - 10, P + 10};
        // The log on stderr is the visible sign of how the work was split. Without it the chunked
        // pass could run inline and the comparison below would prove nothing.
        testing::internal::CaptureStderr();
        e.pairhmm(calling, alleles, clips, 0x08, status, matrix);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(testutil::contains(err, "+chr1:490-510 R300xH8\n")) << err;
        EXPECT_EQ(testutil::contains(err, "CHUNK chr1:490-510 R300xH8 split into 3 chunks\n"), chunk == 1000)
            << err;
        // One row per read and one column per allele, 300 x 8 cells, with read i starting at i *
        // 8.
        ASSERT_EQ(matrix.size(), 2400u);
        size_t blanked = 0;
        for (size_t i = 0; i < 300; i++) {
            // The filter blanks a row with a NaN carrying the sign bit; the
            // pair-HMM may leave others NaN for reads no candidate fits.
            const bool filtered = std::isnan(matrix[i * 8]) && std::signbit(matrix[i * 8]);
            blanked += filtered;
            // The status bit and the blanked row must agree: a read without the bit has a blanked
            // row, and a read with it has none.
            EXPECT_EQ((status[i] & VIdevurizida::CLIP_PASS_BASE_FILTER) == 0, filtered);
        }
        // Only the read with mapping quality 10 is filtered.
        EXPECT_EQ(blanked, 1u);
        if (reference.empty()) {
            reference = matrix;
        } else {
            ASSERT_EQ(matrix.size(), reference.size());
            for (size_t i = 0; i < matrix.size(); i++) {
                // NaN is unequal to itself, so cells that are NaN on both sides are passed over. A
                // NaN on one side alone still fails below, where the values must match exactly and
                // without a tolerance.
                if (std::isnan(matrix[i]) && std::isnan(reference[i]))
                    continue;
                EXPECT_EQ(matrix[i], reference[i]) << i;
            }
        }
        delete e.finish();
    }
}

// Gives realign a handmade matrix, so that the choice of haplotype rests on the scores and not on
// what the reads contain: the read named ref is sent to the alternate haplotype.
TEST_F(VIdevurizidaRegionTest, ReadsAreRealignedToTheirFirstBestHaplotype)
{
    CallerRun run(dir, genome, {carrying(genome, "alt", "g1"), around(genome, "ref", "g1"),
                                around(genome, "blank", "g1")});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> rs = fetch(e, P - 100, P + 100);
    std::vector<ReadClip> clips;
    makeReadClips(P - 100, P + 100, rs, clips);
    ASSERT_EQ(clips.size(), 3u);
    auto ref = haplotypeOf(genome, P - 100, P + 100, true);
    auto alt = haplotypeOf(genome, P - 100, P + 100, false, 100);
    const std::vector<Haplotype*> haps{ref.get(), alt.get()};
    std::vector<double> matrix(6);
    for (size_t i = 0; i < 3; i++) {
        // Rows are filled by read name, so the test does not depend on the order of the clips.
        const std::string name = clips[i].read->name;
        if (name == "alt") {
            // The alternate haplotype leads by less than the tie bound.
            matrix[2 * i] = -10.0;
            matrix[2 * i + 1] = -10.0 + 5e-5;
        } else if (name == "ref") {
            matrix[2 * i] = -10.0;
            matrix[2 * i + 1] = -3.0;
        } else {
            // The NaN in the first cell rules the whole row out, although the 0 beside it would be
            // the best score.
            matrix[2 * i] = -kNaN;
            matrix[2 * i + 1] = 0;
        }
    }
    std::vector<std::unique_ptr<RealignedRead>> owned;
    // Replaces the read pointers in clips by realigned reads that owned holds, so owned must
    // outlive their use through clips. A read without scores keeps its old pointer, which the cast
    // below shows as null.
    e.realign(*ref, haps, matrix, 0x10, clips, owned);
    for (size_t i = 0; i < 3; i++) {
        const std::string name = clips[i].read->name;
        const RealignedRead* r = dynamic_cast<const RealignedRead*>(clips[i].read);
        SCOPED_TRACE(name);
        if (name == "blank") {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        // The alternate leads the read named alt by 5e-5 only, which counts as a tie, and a tie
        // goes to the earlier haplotype, here index 0.
        EXPECT_EQ(r->haplotypeIndex, name == "alt" ? 0 : 1);
        // Both haplotypes start at P - 100 and have one M, so a read at offset 70 comes back to P
        // - 30 with its 60 bases in one M.
        EXPECT_EQ(r->pos, P - 30);
        EXPECT_EQ(r->cigarString(), "60M");
    }
    delete e.finish();
}

TEST_F(VIdevurizidaRegionTest, ReadsExplainedWithinTheirErrorAllowancePass)
{
    CallerRun run(dir, genome, {dravolin::matchingRead(genome, "long", "chr1", P, 100)});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> rs = fetch(e, P, P + 100);
    std::vector<ReadClip> clips;
    makeReadClips(P, P + 100, rs, clips);
    ASSERT_EQ(clips.size(), 1u);
    // The bound grows with the clipped length, so the cases below hold for 100 bases only.
    ASSERT_EQ(clips[0].qstop - clips[0].qstart, 100);
    // Bound: -4 x min(ceil(0.02 x 100), 2.0) = -8.
    const struct Case {
        // One score per haplotype. The best one counts and the bound itself still passes: -3 and
        // -8 are enough, while a best of -9 is not. A row whose first cell is NaN fails even with
        // a 0 beside it.
        std::vector<double> row;
        bool pass;
    } cases[] = {{{-3, -9}, true}, {{-9, -12}, false}, {{-9, -8}, true}, {{-kNaN, 0}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row[0] << "," << c.row[1]);
        // Starts from 0 in each case, as markWellAligned sets a bit in the status it is given.
        std::vector<int> status(1, 0);
        markWellAligned(clips, c.row, 2, e.max_error_per_read, VIdevurizida::CLIP_PASS_HAP_ERROR, status);
        EXPECT_EQ(status[0] == VIdevurizida::CLIP_PASS_HAP_ERROR, c.pass);
    }
    delete e.finish();
}

// ---------------------------------------------------------------- haplotype BAM

TEST_F(VIdevurizidaRegionTest, HaplotypeBamMappingQualityIsTheLeadOfTheBestHaplotype)
{
    std::vector<SamRead> reads;
    for (const char* name : {"lead", "far", "poor", "blank"}) {
        SamRead r = around(genome, name, "g1");
        // A value that none of the computed qualities below takes, so a kept quality can be told
        // from a computed one.
        r.mapq = 42;
        reads.push_back(r);
    }
    CallerRun run(dir, genome, reads);
    auto a = makeAlgo(dir, run, withPair({"--bam_output", dir.file("hap.bam")}));
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> rs = fetch(e, P - 100, P + 100);
    std::vector<ReadClip> clips;
    makeReadClips(P - 100, P + 100, rs, clips);
    ASSERT_EQ(clips.size(), 4u);
    auto ref = haplotypeOf(genome, P - 100, P + 100, true);
    auto alt = haplotypeOf(genome, P - 100, P + 100, false, 100);
    const std::vector<Haplotype*> haps{ref.get(), alt.get()};
    // The quality is ten times the gap between the best and the second-best score: -2.0 - -4.5 =
    // 2.5 gives 25. A gap of 30 gives 300, which does not fit the one-byte field and is held at
    // 255. Rows that start with NaN keep the read's own 42, whichever sign the NaN has.
    const std::map<std::string, std::pair<std::vector<double>, int>> rows = {
        {"lead", {{-4.5, -2.0}, 25}},
        {"far", {{0.0, -30.0}, 255}}, // clamped, not wrapped to 44
        {"poor", {{kNaN, 0.0}, 42}},   // left unscored by the pair-HMM
        {"blank", {{-kNaN, 0.0}, 42}}, // blanked by the read filter
    };
    std::vector<double> matrix;
    // The matrix has no names in it, so its rows must follow the order of clips.
    for (const ReadClip& c : clips) {
        const auto& r = rows.at(c.read->name).first;
        matrix.insert(matrix.end(), r.begin(), r.end());
    }
    HapBamWriter w(e.shardWriter());
    pushHaplotypeBamRecords(w, haps, P - 100, P + 100, clips, matrix.data(), true);
    // Four reads and two haplotypes.
    ASSERT_EQ(w.buffer.size(), 6u);
    int haplotypes = 0;
    for (const bam1_t* b : w.buffer) {
        const std::string name = bam1_qname(b);
        const uint8_t* zh = bam1_aux_find(b, "ZH");
        ASSERT_NE(zh, nullptr);
        // ZH is on both kinds of record, but ZR on reads alone, which is how the two are told
        // apart.
        if (!bam1_aux_find(b, "ZR")) {
            haplotypes++;
            continue;
        }
        SCOPED_TRACE(name);
        EXPECT_EQ(b->core.mapq, rows.at(name).second);
        // The name carries the window, 400 to 600, and the haplotype index of the read. These
        // reads never went through realign, so the index is -1.
        EXPECT_EQ(std::string(bam1_aux2Z(zh)), "A400_600_H-1");
    }
    EXPECT_EQ(haplotypes, 2);

    // The small-variant detector gives 0 to a scored read that it writes
    // as read (it failed the haplotype error test); unscored rows keep theirs.
    HapBamWriter novo(e.shardWriter());
    // One entry per clip, all zero: no read may use its lead. The scored reads lead and far drop
    // to 0, while the two unscored ones still have 42.
    std::vector<char> leads(clips.size(), 0);
    pushHaplotypeBamRecords(novo, haps, P - 100, P + 100, clips, matrix.data(), true, &leads);
    for (const bam1_t* b : novo.buffer) {
        if (!bam1_aux_find(b, "ZR"))
            continue;
        const std::string name = bam1_qname(b);
        EXPECT_EQ(b->core.mapq, name == "poor" || name == "blank" ? 42 : 0) << name;
    }

    // A region with the reference haplotype alone leaves no runner-up: 0.
    HapBamWriter one(e.shardWriter());
    const std::vector<Haplotype*> refOnly{ref.get()};
    // With one haplotype the matrix has one column, so a single score per read is the full matrix.
    const std::vector<double> single(clips.size(), -1.0);
    pushHaplotypeBamRecords(one, refOnly, P - 100, P + 100, clips, single.data(), true);
    ASSERT_EQ(one.buffer.size(), 5u);
    for (const bam1_t* b : one.buffer) {
        if (bam1_aux_find(b, "ZR")) {
            EXPECT_EQ(b->core.mapq, 0) << bam1_qname(b);
        }
    }
    delete e.finish();
}

} // namespace

// ---------------------------------------------------------------- annotation

namespace {

const AnnotatorField kNoFields[] = {{0, nullptr, nullptr, nullptr, nullptr}};

// Keeps what the tumor-normal context shows it and leaves results in it.
class ContextProbe : public Annotator {
public:
    ContextProbe() : Annotator(kNoFields, false) {}
    void annotate(VCFRecord&, const AnnotationContext& ctx) const override
    {
        // A cast to a reference throws when the context is of another type, so a wrong context
        // cannot go unnoticed.
        const auto& tn = dynamic_cast<const AnnotationContextTNnovo&>(ctx);
        mask = tn.statusMask;
        called = tn.calledAllele;
        normal = tn.normalSampleIndex;
        tumor = tn.tumorSampleIndex;
        // Kept as addresses, to check that the caller's own tables are passed on and not copies.
        locusRef = tn.locusRef;
        origins = tn.alleleOrigins;
        status = tn.readStatus;
        qual = tn.qual;
        // Lengths are added to those of earlier calls, so a test that annotates twice looks at the
        // last two. The likelihoods are copied and replaced each time, as the table shown to
        // annotators may not outlive the call.
        for (const AlleleSpan& a : *tn.alts)
            lengths.push_back(a.length);
        rows = *tn.alleleLikelihoods;
        tn.results.normalAltCount = 3;
        tn.results.repeatUnit = "T";
        tn.results.repeatCounts[0] = 5;
        tn.results.repeatCounts[1] = 4;
    }
    // The starting values differ from what the test expects, for instance -2 against a called
    // allele of 0 or 1, so a probe that never ran is noticed.
    mutable int mask = 0, called = -2, normal = -2, tumor = -2;
    mutable const AlleleSpan* locusRef = nullptr;
    mutable const std::vector<TNAlleleOrigin>* origins = nullptr;
    mutable const std::vector<int>* status = nullptr;
    mutable double qual = -1;
    mutable std::vector<int> lengths;
    mutable std::vector<double> rows;
};

} // namespace

// Calls annotateSite without annotators, then with a probe for allele 1 and again for allele 0,
// and checks what the probe was shown, what comes back and that the inputs are unchanged.
TEST_F(VIdevurizidaRegionTest, AnnotatorsSeeTheCalledAlleleAndTheReadsForAnnotation)
{
    CallerRun run(dir, genome, {around(genome, "a", "g1"), around(genome, "b", "g1"), around(genome, "c", "g2")});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> reads = fetch(e, P - 50, P + 50);
    std::vector<ReadClip> clips;
    makeReadClips(P - 50, P + 50, reads, clips);
    ASSERT_EQ(clips.size(), 3u);
    const std::string& chr1 = genome.seq("chr1");
    const AlleleSpan ref{chr1.data() + P, 1}, locusRef{chr1.data() + P, 2};
    // The spans below point into these strings, which therefore must outlive them.
    const std::string g = "G", t = "T";
    const std::vector<AlleleSpan> alleles{{g.data(), 1}, {t.data(), 1}};
    const std::vector<TNAlleleOrigin> origins{{ref, alleles[0]}, {ref, alleles[1]}};
    // Three reads by three alleles, the reference first and then G and T. Cell 3 is thus the first
    // one of the second read.
    const std::vector<double> likelihoods{-1, -2, -3, -4, -5, -6, -7, -8, -9};
    // The third read has another bit set as well, so the annotation mark has to be tested as a bit
    // and not by equality.
    const std::vector<int> status{VIdevurizida::CLIP_FOR_ANNOTATION, 0, VIdevurizida::CLIP_FOR_ANNOTATION | 1};
    VCFRecord record;

    // No annotators: nothing comes back.
    std::vector<std::unique_ptr<Annotator>> none;
    e.annotators = &none;
    TNAnnotationResults r = e.annotateSite(P, ref, alleles, locusRef, &origins, reads, clips, likelihoods, status, 1,
                                           record);
    EXPECT_EQ(r.normalAltCount, 0);
    EXPECT_EQ(r.normalAltQualSum, 0);
    EXPECT_TRUE(r.repeatUnit.empty());

    std::vector<std::unique_ptr<Annotator>> list;
    list.push_back(std::make_unique<ContextProbe>());
    const ContextProbe& probe = static_cast<const ContextProbe&>(*list[0]);
    e.annotators = &list;
    r = e.annotateSite(P, ref, alleles, locusRef, &origins, reads, clips, likelihoods, status, 1, record);
    EXPECT_EQ(probe.mask, 0x80);
    EXPECT_EQ(probe.called, 1);
    EXPECT_EQ(probe.tumor, e.tumorIndex);
    EXPECT_EQ(probe.normal, e.normalIndex);
    EXPECT_NE(probe.normal, probe.tumor);
    EXPECT_EQ(probe.locusRef, &locusRef);
    EXPECT_EQ(probe.origins, &origins);
    EXPECT_EQ(probe.status, &status);
    EXPECT_EQ(probe.qual, 0.0);
    // Annotators see both alternates in their places, but the one not called has length 0. Indexes
    // into the other tables therefore still fit.
    EXPECT_EQ(probe.lengths, (std::vector<int>{0, 1}));
    // The read without the annotation mark is left out by its first cell.
    ASSERT_EQ(probe.rows.size(), 9u);
    EXPECT_TRUE(std::isnan(probe.rows[3]));
    EXPECT_EQ(std::vector<double>(probe.rows.begin() + 4, probe.rows.end()),
              std::vector<double>(likelihoods.begin() + 4, likelihoods.end()));
    EXPECT_EQ(std::vector<double>(probe.rows.begin(), probe.rows.begin() + 3),
              std::vector<double>(likelihoods.begin(), likelihoods.begin() + 3));
    // What the annotators left comes back.
    EXPECT_EQ(r.normalAltCount, 3);
    EXPECT_EQ(r.repeatUnit, "T");
    EXPECT_EQ(r.repeatCounts[0], 5);
    EXPECT_EQ(r.repeatCounts[1], 4);

    // The caller's tables serve a later record at the same position as
    // they were: the next one calls allele 0 and sees both rows it marks.
    EXPECT_EQ(alleles[0].length, 1);
    // Leaving out a read and emptying an allele must happen on copies, or the first call would
    // spoil the tables for the second.
    EXPECT_FALSE(std::isnan(likelihoods[3]));
    e.annotateSite(P, ref, alleles, locusRef, &origins, reads, clips, likelihoods, status, 0, record);
    EXPECT_EQ(probe.called, 0);
    EXPECT_EQ(std::vector<int>(probe.lengths.end() - 2, probe.lengths.end()), (std::vector<int>{1, 0}));
    // The list is declared after the engine and so is destroyed before it. Clearing the pointer
    // keeps the engine from holding the address of a dead list.
    e.annotators = nullptr;
    delete e.finish();
}
