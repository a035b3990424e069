// The TNsnv algo and engine outside the driver: the settings its options
// leave, the debug loci and tables each instance keeps, and for a window of
// a small tumor/normal BAM the LOD screen, the read filter, the indel marks
// and the pile-ups handed to the per-locus test.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "tnsnv_fixture.h"

using tnsnvtest::SamRead;

namespace {

// One pile-up element as the test sees it.
struct Element {
    // Held as a copied name, not a pointer to the read, because walk() returns these elements
    // after its own read cache and engine are gone.
    std::string read;
    uint32_t flags;
    // A base index as baseIndexTable gives it. A deletion element is expected to hold 0 here as
    // well, so only PILEUP_BASE in the flags tells it from a real base of index 0.
    int base;
    int qual;
    double errorProb;
};

// What the per-locus test was handed for one window.
struct Handed {
    // Indexed by offset within the window. The tests below index it by position, which works only
    // because each of them walks from 0.
    std::vector<SnvLocus> loci;
    std::vector<int32_t> status;
    // A position is a key only if its status was 0: a missing key means it was screened out, an
    // empty vector that it was kept without any read.
    std::map<int, std::vector<Element>> tumor, normal; // by position
};

// Replaces the per-locus test with a recorder, so a test can look at the screen's results and the
// pile-ups just as that step would receive them. The base callLocus() is not run, so no call is
// made or written.
class CapturingEngine : public TNsnv::Engine {
public:
    using TNsnv::Engine::Engine;
    void callLocus() override
    {
        // Loci and statuses are copied whole, screened positions included, so that the tests can
        // also read the counts and LODs of a position that was dropped.
        handed.push_back({loci, positionStatus, {}, {}});
        Handed& h = handed.back();
        for (size_t i = 0; i < loci.size(); ++i) {
            // Nonzero is the reason a position was dropped, such as POSITION_LOW_LOD; it gets no
            // entry in the maps.
            if (positionStatus[i] != 0)
                continue;
            // Pile-ups are not stored by locus index; candidateCount2 gives the slot of locus i in
            // both the tumor and the normal array.
            const size_t k = static_cast<size_t>(candidateCount2[i]);
            auto copy = [](const std::vector<PileupElement>& pileup, std::vector<Element>& out) {
                for (const PileupElement& e : pileup)
                    out.push_back({e.read->name, e.flags, e.base, e.qual, e.errorProb});
            };
            // The map's operator[] makes the entry even when the pile-up is empty, which the count
            // of 1000 positions under --out_all_locus relies on.
            copy(tumorPileups[k], h.tumor[loci[i].pos]);
            copy(normalPileups[k], h.normal[loci[i].pos]);
        }
    }
    std::vector<Handed> handed;
};

// The BAM and reference are built once for the suite, while handles, caches and output directory
// are new for each test. The three sites lie 200 bases apart and the reads are at most 50 long, so
// no read reaches two sites.
class TNsnvEngineTest : public testing::Test {
protected:
    static constexpr uint32_t kY = 200; // a somatic-looking site
    static constexpr uint32_t kZ = 400; // one good tumor alternate read
    static constexpr uint32_t kP = 600; // one alternate from overlapping mates

    static void SetUpTestSuite()
    {
        // Leaves in_ null, which SetUp() takes as the sign to skip each test.
        if (!tnsnvtest::haveTools())
            return;
        dir_ = testutil::scratchDir("tnsnv_engine");
        in_ = new tnsnvtest::Inputs(dir_);
        tnsnvtest::Inputs& in = *in_;
        std::vector<SamRead> v;
        const char altY = in.altBase("chr1", kY);
        // Y: 30 tumor reads over [180, 230), ten reading another base at 200.
        for (int i = 0; i < 20; ++i) {
            // Odd reads are on the reverse strand, so the ten alternates split into five forward
            // (t0, t2, ...) and five reverse (t1, t3, ...).
            SamRead r = in.read("t" + std::to_string(i), i % 2 ? 16 : 0, "rgT", 180, 50);
            // Offset 20 of a read starting at 180 is position 200, that is kY.
            if (i < 10)
                r.seq[20] = altY;
            v.push_back(r);
        }
        // Three forms of one tag: only the character-typed value M is expected to fail the read
        // filter, not the character U and not a string M.
        SamRead xtm = in.read("xtM", 0, "rgT", 180, 50);
        xtm.tags = "\tXT:A:M";
        SamRead xtu = in.read("xtU", 0, "rgT", 180, 50);
        xtu.tags = "\tXT:A:U";
        SamRead xtz = in.read("xtZ", 0, "rgT", 180, 50);
        xtz.tags = "\tXT:Z:M";
        // A deletion at 200, an N there, an insertion after 18 bases.
        SamRead del = in.read("del", 16, "rgT", 180, 49);
        // 20M covers 180 to 199, the deletion takes 200 and 29M covers 201 to 229: 49 read bases
        // over 50 reference bases.
        del.cigar = "20M1D29M";
        del.seq = in.refSeq("chr1", 180, 20) + in.refSeq("chr1", 201, 29);
        SamRead nbase = in.read("nbase", 0, "rgT", 180, 50);
        nbase.seq[20] = 'N';
        SamRead ins = in.read("ins", 0, "rgT", 180, 50);
        // With one inserted base before it, position 200 is at read offset 18 + 1 + 2 = 21, close
        // enough to the insertion to be marked.
        ins.cigar = "18M1I31M";
        ins.seq = in.refSeq("chr1", 180, 18) + "A" + in.refSeq("chr1", 198, 31);
        // Soft clips of 30% and 20% of the CIGAR length.
        SamRead clip30 = in.read("clip30", 0, "rgT", 180, 35);
        // 15 of 50 is 0.30 and must fail; clip20 below has 10 of 50, 0.20, and must pass. Bases
        // and qualities are extended to 50 to match the CIGAR, while the alignment still starts at
        // 180.
        clip30.cigar = "15S35M";
        clip30.seq = std::string(15, 'A') + clip30.seq;
        clip30.qual = std::string(50, 'I');
        SamRead clip20 = in.read("clip20", 0, "rgT", 180, 40);
        clip20.cigar = "10S40M";
        clip20.seq = std::string(10, 'A') + clip20.seq;
        clip20.qual = std::string(50, 'I');
        // Mismatch quality sums of 100 and 101, away from 200.
        SamRead mm100 = in.read("mm100", 0, "rgT", 180, 50), mm101 = in.read("mm101", 0, "rgT", 180, 50);
        // Positions 185, 190, 210 and 215. Four mismatches of quality 25 sum to 100, which passes;
        // raising the last to 26 in mm101 gives 101, which fails, so the two reads pin the limit
        // from both sides.
        for (uint32_t off : {5u, 10u, 30u, 35u}) {
            mm100.seq[off] = mm101.seq[off] = in.altBase("chr1", 180 + off);
            mm100.qual[off] = mm101.qual[off] = ':'; // 25
        }
        mm101.qual[35] = ';'; // 26
        v.insert(v.end(), {xtm, xtu, xtz, del, nbase, ins, clip30, clip20, mm100, mm101});
        for (int i = 0; i < 10; ++i)
            v.push_back(in.read("n" + std::to_string(i), 0, "rgN", 180, 50));
        SamRead nins = in.read("nins", 0, "rgN", 180, 50);
        nins.cigar = "18M1I31M";
        // The same insertion as in the tumor read, so that the missing mark on the normal element
        // comes from the sample and not from the alignment.
        nins.seq = ins.seq;
        v.push_back(nins);

        // Z: 20 tumor reference reads, one good alternate, and alternates
        // that must not count: mapping quality 0, quality 3, normal reads.
        const char altZ = in.altBase("chr1", kZ);
        for (int i = 0; i < 20; ++i)
            v.push_back(in.read("z" + std::to_string(i), 0, "rgT", 380, 40));
        SamRead good = in.read("zgood", 0, "rgT", 380, 40);
        good.seq[20] = altZ;
        // Copied after the base was changed, so both carry the alternate and differ from the good
        // read in one property each.
        SamRead mq0 = good, lowq = good;
        mq0.name = "zmq0";
        mq0.mapq = 0;
        lowq.name = "zlowq";
        // '$' is quality 3 (36 - 33), under the default minimum base quality of 5.
        lowq.qual[20] = '$';
        v.insert(v.end(), {good, mq0, lowq});
        for (int i = 0; i < 3; ++i) {
            SamRead n = good;
            n.name = "zn" + std::to_string(i);
            n.rg = "rgN";
            v.push_back(n);
        }
        // P: 20 tumor reference reads and two overlapping tumor pairs; the
        // mates of one both read another base (counted once), those of the
        // other disagree (counted not at all).
        const char altP = in.altBase("chr1", kP);
        for (int i = 0; i < 20; ++i)
            v.push_back(in.read("p" + std::to_string(i), 0, "rgT", 580, 40));
        for (int k = 0; k < 2; ++k) {
            // Flags 99 and 147 make a proper pair, first mate forward and second reverse. They
            // cover [580, 620) and [590, 630), so 600 is offset 20 of the lead and offset 10 of
            // the mate, and the template is 50 long.
            SamRead lead = in.read("pair" + std::to_string(k), 99, "rgT", 580, 40);
            SamRead mate = in.read("pair" + std::to_string(k), 147, "rgT", 590, 40);
            lead.rnext = mate.rnext = "=";
            lead.pnext = 590;
            mate.pnext = 580;
            lead.tlen = 50;
            mate.tlen = -50;
            // In pair 0 both mates read the alternate; in pair 1 only the mate does, so the two
            // disagree at 600.
            if (k == 0)
                lead.seq[20] = altP;
            mate.seq[10] = altP;
            v.insert(v.end(), {lead, mate});
        }
        bam_ = in.bam("engine", v);
    }
    static void TearDownTestSuite()
    {
        delete in_;
        in_ = nullptr;
        // The check on dir_ keeps an empty path out of the rm command when the suite was skipped.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + tnsnvtest::q(dir_));
        dir_.clear();
    }

    void SetUp() override
    {
        // A skip ends SetUp() here, but TearDown() still runs, hence its check for an empty out_.
        if (!in_)
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("tnsnv_engine_out");
        fa_ = FAHandle::open(in_->file("ref.fa").c_str());
        std::map<std::string, int> names;
        fa_->getContigs(contigs_, names);
        input_.reset(BAMHandle::create(bam_.c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs{input_.get()};
        master_ = std::make_unique<ReadCache>(inputs);
        ctx_.mode = MODE_TRAVERSAL;
        // The context only borrows these pointers; fa_ and master_ must outlive any algo or engine
        // made from it.
        ctx_.reference = fa_.get();
        ctx_.reads = master_.get();
        ctx_.tmpdir = out_;
    }
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + tnsnvtest::q(out_));
    }

    // A TNsnv of tumor T and normal N with the options given.
    std::unique_ptr<TNsnv> make(std::vector<std::string> options)
    {
        std::vector<std::string> args = {"TNsnv", "--tumor_sample", "T", "--normal_sample", "N"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out_ + "/out" + std::to_string(made_++) + ".vcf");
        // The strings are kept in args_ because argv points into their buffers. Later calls may
        // grow args_, but that moves the inner vectors without moving their strings, so the
        // pointers of earlier instances stay valid.
        args_.push_back(args);
        std::vector<char*> argv;
        for (std::string& a : args_.back())
            argv.push_back(a.data());
        // The terminating null that argv has by convention; it is left out of the count passed
        // below.
        argv.push_back(nullptr);
        // getopt keeps its place in this global, so without the reset a second instance in the
        // same process would start parsing where the first one stopped.
        optind = 1;
        return std::make_unique<TNsnv>(ctx_, static_cast<int>(argv.size() - 1), argv.data());
    }

    // One shard of one window [start, end) of contig through a capturing
    // engine; the algo's outputs are opened and closed around it.
    std::vector<Handed> walk(TNsnv& algo, const char* contig, uint32_t start, uint32_t end)
    {
        // The steps follow the life of a run: the algo is opened, one engine works the window, its
        // result is merged, then the algo is finished. The engine gets its own reference handle
        // and a clone of the read cache.
        algo.init();
        FAHandle ref(*fa_);
        std::unique_ptr<ReadCache> reads(master_->clone(&ref));
        // A copy, so the contig and shard set here do not stay in ctx_ for the next walk.
        AlgoContext ctx = ctx_;
        ctx.reference = &ref;
        ctx.reads = reads.get();
        // The pointer refers to an element of contigs_, which must not change during the walk. The
        // name has to exist in the reference, as current_contig is dereferenced right after the
        // loop.
        for (const Contig& c : contigs_)
            if (std::string(c.name) == contig)
                ctx.current_contig = &c;
        ctx.shard.contig = ctx.current_contig->name;
        ctx.shard.start = ctx.shard_start = start;
        ctx.shard.end = ctx.shard_end = end;
        CapturingEngine engine(ctx, algo);
        reads->setContig(contig);
        // The cache must hold the window's reads before exec() works on it, and getReads() below
        // asks for the same range.
        reads->fill(start, end);
        engine.init();
        engine.exec(start, end);
        filterVerdicts_.clear();
        std::vector<Read*> list;
        reads->getReads(start, end, algo.readFlagMask, list);
        // Keyed by name, so of two mates only the one listed last keeps its verdict; the reads
        // checked by the filter test are all unpaired.
        for (Read* r : list)
            filterVerdicts_[r->name] = engine.failsReadFilter(r);
        algo.merge(nullptr, engine.finish());
        algo.finish();
        return engine.handed;
    }

    // Returns the first element of that read, or null. The pointer is into the pile-up passed in
    // and lasts as long as that vector.
    static const Element* find(const std::vector<Element>& pileup, const std::string& read)
    {
        for (const Element& e : pileup)
            if (e.read == read)
                return &e;
        return nullptr;
    }

    static inline std::string dir_, bam_;
    static inline tnsnvtest::Inputs* in_ = nullptr;
    std::string out_;
    // Declaration order matters: members are destroyed in reverse, so master_ goes before input_,
    // the BAM handle it was built on by raw pointer.
    std::unique_ptr<FAHandle> fa_;
    std::vector<Contig> contigs_;
    std::unique_ptr<BAMHandle> input_;
    std::unique_ptr<ReadCache> master_;
    AlgoContext ctx_;
    std::vector<std::vector<std::string>> args_;
    // Numbers the output files, so several instances in one test do not share one.
    int made_ = 0;
    // True means the read fails the filter. Each walk() replaces the whole map.
    std::map<std::string, bool> filterVerdicts_;
};

TEST_F(TNsnvEngineTest, CommandLineNumbersAreExactWhereDefaultsAreSinglePrecision)
{
    // 2.2f widened to double is about 2.20000005, not 2.2. A LOD falling between the two would be
    // judged differently, so the default has to keep the single-precision value while an option
    // keeps the double it spells.
    auto byDefault = make({});
    EXPECT_EQ(byDefault->minNormalLod, static_cast<double>(2.2f));
    EXPECT_NE(byDefault->minNormalLod, 2.2);
    EXPECT_EQ(byDefault->powerAlleleFrac, static_cast<double>(0.3f));
    EXPECT_EQ(byDefault->minTumorLod, 6.3f);
    EXPECT_EQ(byDefault->maxAltMapq, 20);
    auto given = make({"--min_normal_lod", "2.2", "--power_allele_frac", "0.3", "--min_tumor_lod", "6.3",
                       "--max_alt_mapq", "255"});
    EXPECT_EQ(given->minNormalLod, 2.2);
    EXPECT_EQ(given->powerAlleleFrac, 0.3);
    // Unlike the two options above, this one is expected in single precision even when given on
    // the command line.
    EXPECT_EQ(given->minTumorLod, 6.3f);
    EXPECT_EQ(given->maxAltMapq, 255);
    // The power calculators must take the settings of the parsed options, not the defaults.
    EXPECT_EQ(given->normalPower.lodThreshold, 2.2);
    EXPECT_EQ(given->tumorPower.alleleFrac, 0.3);
    // The larger of the two fractions.
    auto cells = make({"--min_cell_mutation_frac", "0.1"});
    EXPECT_EQ(cells->effectiveContamination, static_cast<double>(0.1f));
    EXPECT_EQ(byDefault->effectiveContamination, static_cast<double>(0.02f));
}

TEST_F(TNsnvEngineTest, EachInstanceKeepsItsOwnTablesAndDebugLoci)
{
    // The number after # is the level and holds for the whole list. Ranges are 1-based and
    // inclusive, so 100-200 becomes [99, 200) and the single position 5 becomes [4, 5) in
    // levelAt().
    setenv("dbgloc", "chr1:100-200,chr2:5#3", 1);
    auto a = make({"--min_base_qual", "30"});
    // Changed after a was made: a must keep the loci it read at construction. A bare contig covers
    // all its positions, and without # the level is 1.
    setenv("dbgloc", "chr2", 1);
    auto b = make({});
    unsetenv("dbgloc");
    auto c = make({});
    EXPECT_EQ(a->debugLevel, 3);
    EXPECT_EQ(a->debugLoci.levelAt("chr1", 99), 3);
    EXPECT_EQ(a->debugLoci.levelAt("chr1", 200), 0);
    EXPECT_EQ(a->debugLoci.levelAt("chr2", 4), 3);
    EXPECT_EQ(a->debugLoci.levelAt("chr2", 5), 0);
    EXPECT_EQ(b->debugLevel, 1);
    EXPECT_EQ(b->debugLoci.levelAt("chr2", 250), 1);
    EXPECT_EQ(c->debugLevel, 0);
    // b was made later with the default minimum of 5; if the tables were shared, its values would
    // have replaced the cut at 30 here.
    EXPECT_EQ(a->tables.passMinBaseQualTable[29], 0);
    EXPECT_EQ(a->tables.passMinBaseQualTable[30], 1);
    EXPECT_EQ(b->tables.passMinBaseQualTable[5], 1);
    EXPECT_EQ(b->tables.passMinBaseQualTable[4], 0);
}

TEST_F(TNsnvEngineTest, TheLodScreenKeepsOnlyStrongPositions)
{
    for (bool allLocus : {false, true}) {
        SCOPED_TRACE(allLocus);
        auto algo = make(allLocus ? std::vector<std::string>{"--out_all_locus"} : std::vector<std::string>{});
        const auto handed = walk(*algo, "chr1", 0, 1000);
        ASSERT_EQ(handed.size(), 1u);
        const Handed& h = handed[0];
        // Y survives both screens.
        EXPECT_EQ(h.status[kY], 0);
        EXPECT_EQ(h.tumor.count(kY), 1u);
        // Z reaches the fraction minimum but not the first LOD.
        const SnvLocus& z = h.loci[kZ];
        // Counts and LODs are stored per base index, so letters are mapped through the same table
        // the engine's elements use.
        const int r = baseIndexTable[static_cast<uint8_t>(in_->ref("chr1")[kZ])];
        const int a = baseIndexTable[static_cast<uint8_t>(in_->altBase("chr1", kZ))];
        EXPECT_EQ(z.tumorBaseCount[r], 20u);
        EXPECT_EQ(z.tumorBaseCount[a], 1u);
        // One alternate among 21 good bases gives a LOD of about 2.73; the next test works out the
        // formula.
        EXPECT_LT(z.initTumorLod[a], 4.0);
        if (allLocus) {
            EXPECT_EQ(h.status[kZ], 0);
            EXPECT_EQ(z.altStatus[a], ALT_LIVE);
            // 20 reference reads, the good alternate, zmq0 and zlowq. The pile-up keeps the poor
            // elements that the base counts above leave out.
            EXPECT_EQ(h.tumor.at(kZ).size(), 23u);
            EXPECT_EQ(h.normal.at(kZ).size(), 3u);
            // Every position of A, C, G or T reaches the test, read or not.
            EXPECT_EQ(h.tumor.size(), 1000u);
        } else {
            EXPECT_EQ(h.status[kZ], POSITION_LOW_LOD);
            EXPECT_EQ(z.altStatus[a], ALT_LOW_LOD);
            EXPECT_EQ(h.tumor.count(kZ), 0u);
            EXPECT_EQ(h.tumor.size(), 1u);
        }
    }
}

TEST_F(TNsnvEngineTest, LodEvidenceComesFromGoodTumorBasesOnly)
{
    auto algo = make({});
    const auto handed = walk(*algo, "chr1", 0, 1000);
    ASSERT_EQ(handed.size(), 1u);
    // 20 reference bases and one alternate, all of quality 40, at fraction
    // 1/21; the other bases are below the fraction minimum.
    const double f = 1.0 / 21, e = std::pow(10.0, -4.0);
    // Compares a mixture with alternate fraction f against pure reference. An error of rate e goes
    // to each other base with e / 3. The 20 reference bases cost about 0.42 together and the
    // alternate adds about 3.16, which leaves 2.73.
    const double expected = 20 * (std::log10((1 - e) * (1 - f) + f * e / 3) - std::log10(1 - e)) +
                            std::log10((1 - e) * f + (1 - f) * e / 3) - std::log10(e / 3);
    // Both sites must come to the same counts: at kP the agreeing pair gives the single alternate,
    // and the disagreeing pair adds neither a reference base nor an alternate.
    for (uint32_t pos : {kZ, kP}) {
        SCOPED_TRACE(pos);
        const SnvLocus& z = handed[0].loci[pos];
        const int r = baseIndexTable[static_cast<uint8_t>(in_->ref("chr1")[pos])];
        const int a = baseIndexTable[static_cast<uint8_t>(in_->altBase("chr1", pos))];
        EXPECT_EQ(z.tumorBaseCount[r], 20u);
        EXPECT_EQ(z.tumorBaseCount[a], 1u);
        EXPECT_NEAR(z.initTumorLod[a], expected, 1e-9);
        EXPECT_EQ(z.tumorAlleleFrac[a], f);
        for (int j = 0; j < 4; ++j) {
            if (j != a) {
                EXPECT_EQ(z.initTumorLod[j], 0.0) << j;
            }
        }
        EXPECT_EQ(z.altStatus[r], ALT_IS_REFERENCE);
    }
}

TEST_F(TNsnvEngineTest, TheReadFilterJudgesEachRead)
{
    auto algo = make({});
    // Only the verdicts that walk() leaves in filterVerdicts_ are used here.
    walk(*algo, "chr1", 0, 1000);
    const std::map<std::string, bool> expected = {
        {"xtM", true},     {"xtU", false},     {"xtZ", false},  {"clip30", true}, {"clip20", false},
        {"mm100", false},  {"mm101", true},    {"t0", false},   {"del", false},   {"ins", false},
    };
    for (const auto& [read, fails] : expected) {
        // Makes sure the read was fetched at all; otherwise at() below would throw instead of
        // naming the read.
        ASSERT_TRUE(filterVerdicts_.count(read)) << read;
        EXPECT_EQ(filterVerdicts_.at(read), fails) << read;
    }
}

TEST_F(TNsnvEngineTest, PileUpElementsCarryTheirFlags)
{
    auto algo = make({});
    const auto handed = walk(*algo, "chr1", 0, 1000);
    ASSERT_EQ(handed.size(), 1u);
    const std::vector<Element>& tumor = handed[0].tumor.at(kY);
    const std::vector<Element>& normal = handed[0].normal.at(kY);
    const int altY = baseIndexTable[static_cast<uint8_t>(in_->altBase("chr1", kY))];
    // The flags of a sound tumor base, before strand and indel marks are added.
    const uint32_t good = PILEUP_TUMOR | PILEUP_QUAL_OK | PILEUP_MAPPED | PILEUP_READ_OK | PILEUP_BASE;
    struct Case {
        std::string read;
        uint32_t flags;
        int base; // -1: the reference base
    };
    // Flags are compared whole, so an extra bit fails as much as a missing one. The deletion has
    // neither PILEUP_BASE nor PILEUP_QUAL_OK, and its own position carries no indel mark.
    const Case cases[] = {
        {"t0", good | PILEUP_FORWARD, altY},
        {"t1", good | PILEUP_REVERSE, altY},
        {"t10", good | PILEUP_FORWARD, -1},
        // A failing read still counts, without its pass mark.
        {"xtM", (good & ~PILEUP_READ_OK) | PILEUP_FORWARD, -1},
        {"clip30", (good & ~PILEUP_READ_OK) | PILEUP_FORWARD, -1},
        {"ins", good | PILEUP_FORWARD | PILEUP_NEAR_INS, -1},
        {"del", PILEUP_TUMOR | PILEUP_MAPPED | PILEUP_READ_OK | PILEUP_REVERSE, 0},
    };
    const int ref = baseIndexTable[static_cast<uint8_t>(in_->ref("chr1")[kY])];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        const Element* e = find(tumor, c.read);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->flags, c.flags);
        EXPECT_EQ(e->base, c.base < 0 ? ref : c.base);
        if (c.read == "del") {
            // A deletion has no base quality of its own; the element gets 60, and 10^(-60/10) is
            // the 1e-6 below.
            EXPECT_EQ(e->qual, 60);
            EXPECT_EQ(e->errorProb, 1e-6);
        } else {
            EXPECT_EQ(e->qual, 40);
            EXPECT_EQ(e->errorProb, algo->tables.errorProbTable[40]);
        }
    }
    // An N adds nothing; every other tumor read adds one element.
    EXPECT_EQ(find(tumor, "nbase"), nullptr);
    // 20 t reads and the 10 special ones, less nbase.
    EXPECT_EQ(tumor.size(), 29u);
    // A normal read carries no tumor bit and no indel marks.
    const Element* nins = find(normal, "nins");
    ASSERT_NE(nins, nullptr);
    EXPECT_EQ(nins->flags, PILEUP_QUAL_OK | PILEUP_MAPPED | PILEUP_READ_OK | PILEUP_BASE | PILEUP_FORWARD);
    EXPECT_EQ(normal.size(), 11u);
}

TEST(TNsnvIndelMarks, MarksLieAroundEachIndelTheFirstMarkKept)
{
    struct Case {
        std::vector<uint32_t> cigar; // (length << 4) | operation
        int32_t len;
        std::string marks; // per read offset: '.', 'I' or 'D'
    };
    // The BAM packing of a CIGAR operation: op(20, 0) is 20M, or 320, and op(1, 1) is 1I, or 17.
    // Codes 2, 4 and 5 are deletion, soft clip and hard clip.
    auto op = [](uint32_t n, uint32_t code) { return n << 4 | code; };
    // Marks reach five offsets to each side of the CIGAR length before the indel. In the second
    // case the deletion at 10 marks 5 to 15 and the insertion at 16 would mark 11 to 21, so only
    // 16 to 21 become I.
    const Case cases[] = {
        // An insertion after 20 bases of CIGAR marks offsets 15 to 25.
        {{op(20, 0), op(1, 1), op(29, 0)}, 50, std::string(15, '.') + std::string(11, 'I') + std::string(24, '.')},
        // A deletion after 10 bases, then an insertion after 16: the
        // deletion's marks stay where both reach.
        {{op(10, 0), op(1, 2), op(5, 0), op(1, 1), op(20, 0)},
         36, std::string(5, '.') + std::string(11, 'D') + std::string(6, 'I') + std::string(14, '.')},
        // Clips count toward the length before an operation; the marks stop
        // at the read's ends.
        {{op(3, 5), op(2, 4), op(1, 1), op(8, 0)}, 11, std::string(11, 'I')},
        {{op(30, 0)}, 30, std::string(30, '.')},
    };
    for (const Case& c : cases) {
        Read r;
        // A writable copy, since the read takes a plain pointer to the words; it must stay alive
        // until the marks are made.
        std::vector<uint32_t> ops = c.cigar;
        r.cigar = reinterpret_cast<cigar_word_t*>(ops.data());
        r.n_cigar = static_cast<int32_t>(ops.size());
        r.len = c.len;
        std::vector<uint8_t> marks;
        TNsnv::Engine::readIndelMarks(&r, marks);
        std::string got;
        for (uint8_t m : marks)
            got += m == 0 ? '.' : m == 1 ? 'I' : 'D';
        EXPECT_EQ(got, c.marks);
    }
}

} // namespace
