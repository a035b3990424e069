// The breakend solver's steps on small indexed VCFs made with bgzip and
// tabix: which alleles load with which haplotype, support and CIGAR; how
// haplotypes are searched, ranked and paired; and the joined ALT texts.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/SVSolver.h"
#include "algo/sv/SvBreakendVcf.h"
#include "algo/sv/breakend_fixture.h"
#include "base/coop.h"
#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFCache.h"
#include "test_util.h"

namespace {

using Breakend = SVSolver::Breakend;
using Adjacency = SVSolver::Adjacency;

// Drives the solver's steps one at a time inside the test process. Loading tests write a small
// indexed VCF, build a solver from a command line, call loadBreakends and read the keys of its
// breakends map. Matching tests start from a VCF without data lines, put breakends into that map
// by hand, and call solveChunk for the raw joins or matchBreakends for sorted and paired ones.
// Adjacencies point at the map's keys and the map's values point at adjacencies, so the tests that
// reuse one solver empty these containers between cases.
const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##contig=<ID=chr1,length=100000>\n"
                       "##contig=<ID=chr2,length=100000>\n"
                       "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

using svtest::junction;
using svtest::Junction;
using svtest::randomBases;
using svtest::revcomp;

// The scratch directory and the reference serve the whole suite, while the context and the command
// line belong to one test.
class SVSolverSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(testutil::scratchDir("svsolver"));
        // release() hands the handle over to the raw static pointer, so TearDownTestSuite has to
        // delete it.
        reference_ = FAHandle::open((testutil::sourceDir() + "/example/ref.fa").c_str()).release();
    }
    static void TearDownTestSuite()
    {
        testutil::shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
        delete reference_;
    }

    // body: data lines after the header; bgzipped and indexed.
    static std::string vcf(const std::string& name, const std::string& body, const std::string& header = kHeader)
    {
        const std::string path = *dir_ + "/" + name + ".vcf";
        FILE* f = std::fopen(path.c_str(), "w");
        // The function returns a string, so the ASSERT form, which returns nothing, cannot be used
        // here.
        EXPECT_NE(f, nullptr);
        // An empty body gives a VCF with a header alone, enough to build a solver whose breakends
        // the test adds itself.
        const std::string text = header + body;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        testutil::shellOk("bgzip -f " + testutil::quoted(path) + " && tabix -f -p vcf " +
                          testutil::quoted(path + ".gz"));
        return path + ".gz";
    }

    std::unique_ptr<SVSolver> solver(const std::string& input, std::vector<std::string> options = {})
    {
        // The strings are members because argv_ points into them. The whole list is built before
        // the first pointer is taken, as a growing vector may move its strings.
        args_ = {"SVSolver", "--vcf", input};
        args_.insert(args_.end(), options.begin(), options.end());
        args_.push_back(*dir_ + "/unused.vcf");
        argv_.clear();
        for (std::string& a : args_)
            argv_.push_back(a.data());
        // argv ends with a null pointer, as main's does; the count passed below leaves it out.
        argv_.push_back(nullptr);
        ctx_.reference = reference_;
        // getopt keeps its place in this global. Without the reset, the second solver made in the
        // process would start to read its options where the last one stopped.
        optind = 1;
        return std::make_unique<SVSolver>(ctx_, static_cast<int>(args_.size()), argv_.data());
    }

    std::unique_ptr<SVSolver> loaded(const std::string& name, const std::string& body,
                                     std::vector<std::string> options = {})
    {
        // Loading is a step of its own, so that tests can also use a solver whose map is still
        // empty.
        auto s = solver(vcf(name, body), options);
        s->loadBreakends();
        return s;
    }

    // The pointers lead into the solver's map and stay good as long as the solver lives and its
    // breakends are not cleared. They follow the map's key order.
    static std::vector<const Breakend*> keys(const SVSolver& s)
    {
        std::vector<const Breakend*> out;
        // Bound by reference: the address of a copy would be useless after the loop step.
        for (const auto& [b, a] : s.breakends)
            out.push_back(&b);
        return out;
    }

    inline static std::string* dir_ = nullptr;
    inline static FAHandle* reference_ = nullptr;
    AlgoContext ctx_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// ---------------------------------------------------------------- loading

TEST_F(SVSolverSteps, AllelesSidesAndHaplotypes)
{
    const std::string h0 = randomBases(30, 1), h1 = randomBases(30, 2);
    // Side 0 is the form with the dot first, side 1 the form with the dot last. AD 3 and 4 give
    // supports 2 and 3, enough for both alleles to load.
    auto s = loaded("sides", "chr1\t100\t.\tA\t.A,C.\t50\tPASS\tBNDHAP=" + h0 + "|30M," + h1 +
                                 "|30M\tGT:AD\t1/2:0,3,4\n");
    const auto k = keys(*s);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0]->allele, 0);
    EXPECT_EQ(k[0]->side, 0);
    EXPECT_EQ(k[0]->ins(), 0);
    EXPECT_EQ(k[0]->hap, h0);
    EXPECT_EQ(k[1]->allele, 1);
    EXPECT_EQ(k[1]->side, 1);
    EXPECT_EQ(k[1]->ins(), 0);
    // A side 1 haplotype is turned to the other strand, so that on both sides it reads from the
    // breakend into the aligned part.
    EXPECT_EQ(k[1]->hap, revcomp(h1));
    EXPECT_EQ(k[0]->chrom, "chr1");
    // POS 100 becomes the half-open, 0-based range 99 to 100, one base for the one-base REF.
    EXPECT_EQ(k[0]->pos, 99u);
    EXPECT_EQ(k[0]->end, 100u);

    // Short haplotypes need min_match 0 to load.
    struct Case {
        const char* alt;
        const char* bndhap;
        std::vector<std::string> haps, cigars;
    };
    // The inserted bases are joined to the aligned part: ATTG. with GCA gives GCATTG, stored as
    // its reverse complement CAATGC, and .TTGA with AGC gives TTGAGC as it stands. An entry
    // without a CIGAR still loads, with an empty one.
    const Case cases[] = {
        {"ATTG.", "GCA|3M", {"CAATGC"}, {"3M"}},
        {".TTGA", "AGC|3M", {"TTGAGC"}, {"3M"}},
        {".A,.C", "ACGTACGT,CCCC|4M", {"ACGTACGT", "CCCC"}, {"", "4M"}},
        // Entries of other alleles, and entries past the alleles, are not used.
        {"G,A.", "|5M,GCATGCAATC|10M,TTTT|4M", {"GATTGCATGC"}, {"10M"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alt);
        // A new file name for each case keeps one input from replacing another.
        auto t = loaded("hap" + std::to_string(n++),
                        std::string("chr1\t100\t.\tA\t") + c.alt + "\t50\tPASS\tBNDHAP=" + c.bndhap +
                            "\tGT:AD\t0/1:1,4,4\n",
                        {"--min_match", "0"});
        const auto got = keys(*t);
        ASSERT_EQ(got.size(), c.haps.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->hap, c.haps[i]);
            EXPECT_EQ(got[i]->cigar, c.cigars[i]);
        }
    }
}

TEST_F(SVSolverSteps, SupportFromAlleleDepths)
{
    const std::string a = randomBases(30, 3), b = randomBases(30, 4);
    const std::string line = "chr1\t100\t.\tA\t.A,.C\t50\tPASS\tBNDHAP=" + a + "|30M," + b + "|30M\t";
    struct Case {
        const char* what;
        std::string samples; // FORMAT and sample column
        std::vector<std::string> options;
        // An allele that is refused leaves no entry, so a shorter list means a refusal and not a
        // support of 0.
        std::vector<int32_t> supports; // of the loaded alleles, in order
    };
    // Support is the allele's AD less one: 3 gives 2 and 5 gives 4. A support equal to min_support
    // is enough, as 4 is in the second row. By default 2 loads and 1, from two reads, does not.
    const Case cases[] = {
        {"sums from -1", "GT:AD\t1/2:7,3,5", {}, {2, 4}},
        {"below min_support", "GT:AD\t1/2:7,3,5", {"--min_support", "4"}, {4}},
        {"a count that is no number adds nothing", "GT:AD\t1/2:7,.,5", {}, {4}},
        {"an allele of two reads is below the default", "GT:AD\t1/2:7,2,3", {}, {2}},
        {"no AD: -1, refused", "GT\t1/2", {}, {}},
        {"no AD: -1, refused with min_support 0", "GT\t1/2", {"--min_support", "0"}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = loaded("ad" + std::to_string(n++), line + c.samples + "\n", c.options);
        std::vector<int32_t> got;
        for (const Breakend* k : keys(*s))
            got.push_back(k->support);
        EXPECT_EQ(got, c.supports);
    }
    // Two samples add up.
    const std::string two = std::string(kHeader).replace(std::string(kHeader).size() - 1, 1, "\tS2\n");
    auto s = solver(vcf("ad2", line + "GT:AD\t1/2:0,1,1\t1/2:0,2,2\n", two));
    s->loadBreakends();
    std::vector<int32_t> got;
    for (const Breakend* k : keys(*s))
        got.push_back(k->support);
    // The sum over samples starts from -1 once, not for each sample: -1 + 1 + 2 = 2.
    EXPECT_EQ(got, (std::vector<int32_t>{2, 2}));
}

TEST_F(SVSolverSteps, LowComplexityStarts)
{
    auto s = solver(vcf("lc", ""));
    const std::string tail = "GATCCTAGGT";
    struct Case {
        const char* what;
        std::string seq;
        bool low;
    };
    // A start counts as low in complexity when its first 20 bases repeat a unit of one, two or
    // three bases. For three the check runs to 21 bases, the next whole unit, if the sequence has
    // that many: a T as the 21st base clears it, while a sequence that ends at 20 is still low.
    const Case cases[] = {
        {"20 equal bases", std::string(20, 'A') + tail, true},
        {"19 equal bases", std::string(19, 'A') + "C" + tail, false},
        {"20 bases of AC", "ACACACACACACACACACAC" + tail, true},
        {"21 bases of a 3-base unit", "ACGACGACGACGACGACGACG" + tail, true},
        {"the 21st base breaks the unit", "ACGACGACGACGACGACGAC" + std::string("T") + tail, false},
        {"exactly 20 bases of a 3-base unit", "ACGACGACGACGACGACGAC", true},
        {"shorter than three", "AA", false},
        {"random", randomBases(40, 9), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s->isLowComplexity(c.seq), c.low) << c.what;

    // A low-complexity haplotype is not loaded.
    auto t = loaded("lcload", "chr1\t100\t.\tA\t.A\t50\tPASS\tBNDHAP=" + std::string(25, 'A') +
                                  "|25M\tGT:AD\t0/1:1,4\n");
    EXPECT_TRUE(t->breakends.empty());
}

TEST_F(SVSolverSteps, TheFirstOfEqualKeysStays)
{
    const std::string a = randomBases(30, 5), b = randomBases(30, 6), c = randomBases(30, 7);
    // The lines share chromosome, position and ALT. The second differs from the first in its
    // haplotype alone, which is no part of the key, so it is dropped.
    auto s = loaded("dup", "chr1\t100\t.\tA\t.A\t50\tPASS\tBNDHAP=" + a + "|30M\tGT:AD\t0/1:1,4\n"
                           "chr1\t100\t.\tA\t.A\t50\tPASS\tBNDHAP=" + b + "|30M\tGT:AD\t0/1:1,4\n"
                           "chr1\t100\t.\tAC\t.A\t50\tPASS\tBNDHAP=" + c + "|30M\tGT:AD\t0/1:1,4\n");
    const auto k = keys(*s);
    ASSERT_EQ(k.size(), 2u); // a longer REF gives another end
    EXPECT_EQ(k[0]->hap, a);
    EXPECT_EQ(k[1]->hap, c);
}

TEST_F(SVSolverSteps, NoAnchorNoBreakend)
{
    // 25 inserted bases and no BNDHAP entry: long enough, but there is no
    // anchor base to show.
    auto s = loaded("noanchor", "chr1\t100\t.\tA\t." + randomBases(25, 8) + "A\t50\tPASS\t.\tGT:AD\t0/1:1,4\n");
    EXPECT_TRUE(s->breakends.empty());
}

// ---------------------------------------------------------------- collecting

TEST_F(SVSolverSteps, FetchBreakends)
{
    // The lines differ in one respect each that decides whether they are taken: FILTER, a missing
    // CIGAR, an ALT that is no breakend, or a start before the region.
    const std::string path =
        vcf("fetch", "chr1\t100\t.\tA\tA.,.C\t50\tPASS\tMIN_DP=40;DP=12;BNDHAP=AAC|3M,CCG|3M\tGT\t1/2\n"
                     "chr1\t200\t.\tA\tACGT.,AT.\t50\t.\tDP=30;BNDHAP=GGA|3M,TTA|3M\tGT\t1/2\n"
                     "chr1\t300\t.\tA\tAG.\t50\tLowQual\tDP=50;BNDHAP=GGA|3M\tGT\t0/1\n"
                     "chr1\t400\t.\tA\tAG.\t50\tPASS\tDP=20;BNDHAP=GGA\tGT\t0/1\n"
                     "chr1\t500\t.\tA\tC\t50\tPASS\tDP=60\tGT\t0/1\n"
                     // Starts before the region and reaches into it.
                     "chr1\t550\t.\tA\tA.\t50\tPASS\tEND=700;BNDHAP=GGA|3M\tGT\t0/1\n"
                     "chr1\t620\t.\tA\tAT.\t50\tPASS\tBNDHAP=CCA|3M\tGT\t0/1\n");
    VCFCache cache(path, GenomeIndex::Param());
    std::vector<BndAllele> out;
    int maxDp = -1;
    // With a null cache the call returns early and writes nothing: the -1 set above is still
    // there.
    fetchBreakends(nullptr, "chr1", 0, 1000, 1, out, maxDp);
    EXPECT_EQ(maxDp, -1);
    EXPECT_TRUE(out.empty());

    // The argument after the range is the side, 0 for ALTs that begin with the dot and 1 for those
    // that end with it.
    fetchBreakends(&cache, "chr1", 0, 1000, 0, out, maxDp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].alt, ".C");
    EXPECT_EQ(out[0].hap, "CCG"); // its own entry
    EXPECT_EQ(out[0].pos, 99);
    EXPECT_EQ(out[0].ref, "A");
    // The 60 comes from the line at 500, which has no breakend: depth is taken from lines that add
    // nothing to the list.
    EXPECT_EQ(maxDp, 60); // DP only, not MIN_DP

    auto alts = [&](uint32_t start, uint32_t end) {
        // Emptied before each call, so that the result holds the alleles of this region alone.
        out.clear();
        fetchBreakends(&cache, "chr1", start, end, 1, out, maxDp);
        std::vector<std::string> got;
        for (const BndAllele& a : out)
            got.push_back(a.alt + "/" + a.hap);
        return got;
    };
    // 300 is filtered (its DP counts), 400 has no CIGAR.
    EXPECT_EQ(alts(150, 450), (std::vector<std::string>{"ACGT./GGA", "AT./TTA"}));
    // Down from 60, so the call sets the depth anew and does not raise the earlier value. The 50
    // is from the filtered line at 300.
    EXPECT_EQ(maxDp, 50);
    // 550 starts before the region: passed over, the scan goes on.
    EXPECT_EQ(alts(600, 1000), (std::vector<std::string>{"AT./CCA"}));
    // Neither line that reaches into this region has a DP, which gives 0 and not -1.
    EXPECT_EQ(maxDp, 0);
}

// ---------------------------------------------------------------- matching

TEST_F(SVSolverSteps, ReferenceOffsets)
{
    Breakend b;
    struct Case {
        const char* cigar;
        int side;
        int32_t n, offset;
    };
    // The walk starts at the breakend's end of the CIGAR, the front for side 0 and the back for
    // side 1. A clip is skipped and uses none of the n bases, a deletion adds to the offset only.
    // For 5S10M2D10M and 12 bases that is 10 + 2 + 2 = 14, negative on side 1. An n of 0 or less
    // gives 0.
    const Case cases[] = {
        {"5S10M2D10M", 0, 12, 14},
        {"10M2D10M5S", 1, 12, -14},
        {"5S10M2D10M", 0, 0, 0},
        {"5S10M2D10M", 0, -3, 0},
        {"40M", 0, 12, 0},        // one operation: nothing is walked
        {"", 1, 12, 0},           // none
        {"3S7M40I", 0, 30, 7},    // stops inside the insertion
        {"1S4M", 0, 30, 4},       // runs out of operations
    };
    for (const Case& c : cases) {
        b.cigar = c.cigar;
        b.side = c.side;
        EXPECT_EQ(SVSolver::referenceOffset(b, c.n), c.offset) << c.cigar << " " << c.n;
    }
}

TEST_F(SVSolverSteps, SearchWindow)
{
    // b1: 5 inserted bases and 20 bases of haplotype, so every find of its
    // pattern is accepted; the partner has 40 inserted bases and 100 bases:
    // finds may start at 0 to 75.
    auto s = solver(vcf("window", ""));
    Breakend b1;
    b1.chrom = "chr1";
    b1.pos = 100;
    b1.end = 101;
    b1.alt = "." + randomBases(5, 20) + "A";
    // 5 inserted bases, the anchor A and 14 more make the 20 bases.
    b1.hap = b1.alt.substr(1) + randomBases(14, 21);
    // Two partners face each other, so the haplotype of one is found as its reverse complement in
    // the other.
    const std::string pattern = revcomp(b1.hap);
    struct Case {
        std::vector<int> at;     // where the pattern is put
        std::vector<int> found;  // where the adjacencies were found
        size_t ins2 = 40;
    };
    // With 40 inserted bases a find at 75 has homology 75 + 20 - 5 - 40 = 50 and is taken, one at
    // 76 has 51 and is not. With 60, a find at 15 has -30 and is taken, one at 14 has -31 and is
    // not.
    const Case cases[] = {
        {{0, 75}, {0, 75}},
        {{76}, {}},
        // 60 inserted bases move the window's start to 15.
        {{14, 40}, {40}, 60},
        {{15, 60}, {15, 60}, 60},
    };
    uint32_t seed = 30;
    for (const Case& c : cases) {
        // Both are emptied, as an adjacency would otherwise keep pointing at a breakend that is
        // gone.
        s->breakends.clear();
        s->adjacencies.clear();
        Breakend b2;
        b2.chrom = "chr1";
        b2.pos = 200;
        b2.end = 201;
        // A new seed for each case, so the background around the pattern differs.
        b2.hap = randomBases(100, seed++);
        for (int p : c.at)
            b2.hap.replace(static_cast<size_t>(p), pattern.size(), pattern);
        // Made after the pattern is put in, because the ALT's inserted bases have to be the first
        // bases of the finished haplotype.
        b2.alt = "." + b2.hap.substr(0, c.ins2) + "A";
        // The map's value is the breakend's chosen adjacency; null means not paired yet.
        s->breakends.emplace(b1, nullptr);
        s->breakends.emplace(b2, nullptr);
        std::vector<Adjacency> out;
        // The range holds the first key alone, the breakend at 100, which is thus the one whose
        // pattern is searched for in the partners.
        s->solveChunk(out, s->breakends.cbegin(), std::next(s->breakends.cbegin()));
        std::vector<int> got;
        for (const Adjacency& a : out)
            if (a.b2->pos == 200)
                got.push_back(a.homology - 15 + static_cast<int>(c.ins2)); // homology = p + 20 - 5 - ins2
        EXPECT_EQ(got, c.found) << testing::PrintToString(c.at);
    }
}

TEST_F(SVSolverSteps, ExactJoinsRestoringJoinsAndMismatches)
{
    auto s = solver(vcf("exact", ""));
    struct Case {
        const char* what;
        std::string xChrom, yChrom;
        uint32_t xPos, yPos;
        int flip = -1; // a base of y's haplotype made different
        bool found;
    };
    // Positions 999 and 1000 on one contig are neighbours, so joining them gives the reference
    // again and is refused; 999 and 1001 leave one base out and count. Of the changed bases, 3 and
    // 24 lie inside the 50-base overlap and prevent the join, while 60 lies past it.
    const Case cases[] = {
        {"exact join", "chr1", "chr2", 999, 4999, -1, true},
        {"restores the reference", "chr1", "chr1", 999, 1000, -1, false},
        {"one base further", "chr1", "chr1", 999, 1001, -1, true},
        {"a mismatch far from the seed", "chr1", "chr2", 999, 4999, 3, false},
        {"a different base past the overlap", "chr1", "chr2", 999, 4999, 60, true},
        {"a mismatch next to the anchor", "chr1", "chr2", 999, 4999, 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Junction j = junction(40, "", 25, 25, c.xChrom, c.xPos, c.yChrom, c.yPos);
        if (c.flip >= 0)
            j.y.hap[static_cast<size_t>(c.flip)] = j.y.hap[static_cast<size_t>(c.flip)] == 'A' ? 'C' : 'A';
        // The adjacencies go to a local list here, so the map is all that has to be emptied.
        s->breakends.clear();
        s->breakends.emplace(j.x, nullptr);
        s->breakends.emplace(j.y, nullptr);
        std::vector<Adjacency> out;
        // The whole map is searched, so both partners are looked at, yet the join is expected once
        // and not once from each of them.
        s->solveChunk(out, s->breakends.cbegin(), s->breakends.cend());
        ASSERT_EQ(out.size(), c.found ? 1u : 0u);
        if (!c.found)
            continue;
        EXPECT_EQ(out[0].homology, 0);
        EXPECT_EQ(out[0].offset1, 0);
        EXPECT_EQ(out[0].offset2, 0);
        EXPECT_EQ(out[0].overlap, 50); // 25 + 25 bases face each other
        // The partner of side 1, the one on chr1, is reported first.
        EXPECT_EQ(out[0].b1->side, 1);
    }
}

TEST_F(SVSolverSteps, RankingAndGreedyPairing)
{
    auto s = solver(vcf("rank", ""));
    // x joins y1 and y2 alike (the same haplotype at two places): the first
    // partner in map order wins, and y2 stays free although x's other join
    // would take it. z joins w twice as well, w2 with more inserted bases
    // and so a longer overlap, which wins.
    const Junction a = junction(50, "", 25, 25, "chr1", 999, "chr2", 4999);
    Breakend y2 = a.y;
    // Start and end are both part of the key and have to move together.
    y2.pos = 5999;
    y2.end = 6000;
    const Junction b = junction(60, "", 25, 25, "chr3", 999, "chr4", 4999);
    // The same seed gives the same sequences; only the place and the inserted bases of the chr4
    // side differ. Overlap is 25 + 30 = 55 here against 50 for the other three joins.
    const Junction b2 = junction(60, "", 25, 30, "chr3", 999, "chr4", 5999);
    // The chr3 breakend is the same for both junctions and is added once, which makes six entries.
    for (const Breakend* k : std::initializer_list<const Breakend*>{&a.x, &a.y, &y2, &b.x, &b.y, &b2.y})
        s->breakends.emplace(*k, nullptr);
    s->matchBreakends();
    auto mateOf = [&](const std::string& chrom, uint32_t pos) -> std::string {
        for (const auto& [k, adj] : s->breakends) {
            if (k.chrom != chrom || k.pos != pos)
                continue;
            if (!adj)
                return "none";
            // The adjacency names both partners in a fixed order, so the mate is whichever of the
            // two is not this key.
            const Breakend* m = adj->b1 == &k ? adj->b2 : adj->b1;
            return m->chrom + ":" + std::to_string(m->pos);
        }
        // Kept apart from none, which stands for a breakend that is in the map but has no mate.
        return "missing";
    };
    EXPECT_EQ(mateOf("chr1", 999), "chr2:4999");
    EXPECT_EQ(mateOf("chr2", 4999), "chr1:999");
    EXPECT_EQ(mateOf("chr2", 5999), "none");
    EXPECT_EQ(mateOf("chr3", 999), "chr4:5999");
    EXPECT_EQ(mateOf("chr4", 5999), "chr3:999");
    EXPECT_EQ(mateOf("chr4", 4999), "none");
    // The joins that lost stay in the list; two of the four are used for pairs.
    ASSERT_EQ(s->adjacencies.size(), 4u);
    // Pairing takes joins from the front, so the list has to run from the longest overlap down.
    for (size_t i = 1; i < s->adjacencies.size(); ++i)
        EXPECT_GE(s->adjacencies[i - 1].overlap, s->adjacencies[i].overlap);
}

TEST_F(SVSolverSteps, PoolTasksPairAsInline)
{
    // n breakends: junction pairs over four contigs and one spare.
    auto pairs = [&](size_t n, thread_coop* pool) {
        auto s = solver(vcf("pool" + std::to_string(n), ""));
        const char* contigs[] = {"chr1", "chr2", "chr3", "chr4"};
        // 100 breakends come from 49 junctions and two spares, 101 from 50 and one, 301 from 150
        // and one.
        for (uint32_t i = 0; i < (n - 1) / 2; ++i) {
            // Every third junction has novel bases, so the homologies differ. The positions grow
            // with i, which keeps the keys distinct.
            const Junction j = junction(100 + i, i % 3 ? "" : "TTG", 25, 25, contigs[i % 4], 1000 + 100 * i,
                                        contigs[(i + 1) % 4], 50000 + 100 * i);
            s->breakends.emplace(j.x, nullptr);
            s->breakends.emplace(j.y, nullptr);
        }
        // Runs on the map's size, as an emplace with a key that is already there adds nothing.
        // Only one side of each spare junction goes in, so it has no partner.
        for (uint32_t spare = 7; s->breakends.size() < n; ++spare)
            s->breakends.emplace(junction(spare, "", 25, 25, "chr1", 90000 + spare, "chr2", 90000).x, nullptr);
        EXPECT_EQ(s->breakends.size(), n);
        // Set for this call only. The pool is a local of the test, and the context should not go
        // on pointing at it.
        ctx_.pool = pool;
        s->matchBreakends();
        ctx_.pool = nullptr;
        std::vector<std::string> out;
        size_t paired = 0;
        for (const auto& [k, adj] : s->breakends) {
            std::string text = k.chrom + ":" + std::to_string(k.pos);
            if (adj) {
                const Breakend* m = adj->b1 == &k ? adj->b2 : adj->b1;
                text += " " + m->chrom + ":" + std::to_string(m->pos) + " " + std::to_string(adj->overlap) + " " +
                        std::to_string(adj->homology);
                ++paired;
            }
            out.push_back(text);
        }
        // An odd (n - 1) is rounded down: n = 100 gives 49 pairs and 98 paired breakends.
        EXPECT_EQ(paired, (n - 1) / 2 * 2);
        return out;
    };
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    // The run without a pool is the yardstick; ties between equal overlaps have to be settled
    // alike in both.
    for (size_t n : {100u, 101u, 301u})
        EXPECT_EQ(pairs(n, nullptr), pairs(n, &pool)) << n;
    pool.shutdown();
}

// ---------------------------------------------------------------- joined texts

TEST_F(SVSolverSteps, JoinedAltTexts)
{
    auto s = solver(vcf("alts", ""));
    struct Case {
        const char* what;
        std::string novel;
        size_t insX;
        // Expected homology for rows with inserted bases; the row without them is checked against
        // 30 below.
        int32_t homology;
        std::string x, y; // with L, N, R for the left flank, novel bases, right flank
    };
    const Case cases[] = {
        {"no inserted bases", "", 0, 0, "A[chr2:5000[", "]chr1:1000]C"},
        // Novel bases are shown once on each side; bases past the junction
        // that are the mate's aligned part are not.
        {"homology 0", "", 3, 0, "A[chr2:5000[", "]chr1:1000]C"},
        {"homology -3", "TTG", 3, -3, "ATTG[chr2:5000[", "]chr1:1000]TTGC"},
        {"homology -5", "TTGCA", 3, -5, "ATTGCA[chr2:5000[", "]chr1:1000]TTGCAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Junction j = junction(70, c.novel, c.insX, 25 + c.novel.size(), "chr1", 999, "chr2", 4999);
        s->breakends.clear();
        s->adjacencies.clear();
        // This row needs haplotypes of its own: with nothing inserted, the join can come only from
        // bases that both aligned parts hold.
        if (c.insX == 0) {
            // No inserted bases on either side: the aligned parts overlap.
            // Their 30 shared bases begin with y's anchor and end with x's.
            const std::string shared = "C" + randomBases(28, 71) + "A";
            Breakend x = j.x, y = j.y;
            // The chr1 side is stored as its reverse complement, so that it begins at the anchor
            // as a loaded side 1 haplotype does.
            x.hap = revcomp(randomBases(10, 72) + shared);
            y.alt = ".C";
            y.hap = shared + randomBases(10, 73);
            s->breakends.emplace(x, nullptr);
            s->breakends.emplace(y, nullptr);
        } else {
            s->breakends.emplace(j.x, nullptr);
            s->breakends.emplace(j.y, nullptr);
        }
        s->matchBreakends();
        ASSERT_EQ(s->adjacencies.size(), 1u);
        const Adjacency& a = s->adjacencies[0];
        EXPECT_EQ(a.homology, c.insX ? c.homology : 30);
        // Positions are 0-based in the breakends and 1-based in the text, so 4999 is shown as 5000
        // and 999 as 1000.
        EXPECT_EQ(SVSolver::mateAlt(a, *a.b1), c.x);
        EXPECT_EQ(SVSolver::mateAlt(a, *a.b2), c.y);
    }
    // A breakend paired with itself is its own mate.
    Breakend self;
    self.chrom = "chr5";
    self.pos = 9;
    self.alt = ".C";
    self.hap = "CAT";
    const Adjacency a{30, 0, 0, 0, &self, &self};
    // The bracket follows the mate's side: [ for side 0, as here, and ] for side 1. The position
    // is 9 + 1 = 10, and the anchor C stays on the right because the dot stood on its left.
    EXPECT_EQ(SVSolver::mateAlt(a, self), "[chr5:10[C");
}

} // namespace
