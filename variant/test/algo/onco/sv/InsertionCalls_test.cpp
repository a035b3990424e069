/*
 * Checks how two neighbouring clip records become an insertion candidate and when that candidate
 * is written as a VCF line. The tests pair an 'L' and an 'R' record, set the pair counts by hand,
 * file the candidate under its contig and capture what callInsertions prints. Candidates point to
 * their records, and writing one makes its records inactive, which is how a later candidate
 * sharing a record is passed over. The score is cut down to mean mapping quality less an offset,
 * so expected QUAL values can be worked out by hand.
 */
#include "algo/onco/sv/InsertionCalls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/SvTables.h"
#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using svtest::makeRecord;

class Insertions : public testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 rng(5);
        clip = svtest::randomBases(rng, 30);
        anchor = svtest::randomBases(rng, 50);
        // Only the mean mapping quality counts, above its low end.
        for (SVScoreSegment& s : params.segment)
            s = {0, 0, 0};
        // With the defaults of candidate() the mean is 600 / 10 = 60 and the score 60 - 0 = 60,
        // well above the cutoff of 30 that written() passes.
        params.segment[0] = {0, 100, 1};
    }
    // The candidate of an 'L' record at posL and an 'R' record at posR.
    BndCandidate candidate(uint32_t posL, uint32_t posR, uint32_t support = 10, uint32_t mapqSum = 600)
    {
        // A deque keeps references to its elements valid on push_back. L has to survive the second
        // push, and the returned candidate goes on pointing at both records; a vector could move
        // them.
        stored.push_back(makeRecord(pool, 'L', posL, clip, anchor, support, mapqSum));
        BreakpointRecord* L = &stored.back();
        stored.push_back(makeRecord(pool, 'R', posR, clip, anchor, support, mapqSum));
        std::vector<BndCandidate> out;
        EXPECT_TRUE(pairAdjacentClips(*L, stored.back(), 0, 3, out));
        return out.at(0);
    }
    // Captures what callInsertions prints, with a breakend distance limit of 300 and a quality
    // cutoff of 30. counter is a member, so IDs run on between calls of one test unless it is
    // reset.
    std::string written(const BndResults& results, uint32_t minPairSupport = 10, FAHandle* reference = nullptr)
    {
        return svtest::written([&](FILE* f) {
            callInsertions(results, positions, f, 300, groups, params, 30.0, 0, counter, minPairSupport, reference,
                           names);
        });
    }

    SequencePool pool;
    std::deque<BreakpointRecord> stored;
    std::string clip, anchor;
    SVScoreParams params;
    BreakendPositionIndex positions;
    std::vector<MergeGroup> groups;
    std::vector<std::string> names = {"chr1", "chr2"};
    uint32_t counter = 0;

private:
    svtest::SampleColumns columns_{true};
};

TEST_F(Insertions, PairingNeighbours)
{
    // bp1 is the 'L' position less one: L at 1001 gives 1000, L at 1000 gives 999. Support has to
    // exceed the minimum of 3, so 3 fails and 4 passes, while a clip of exactly 20 bases is long
    // enough.
    const struct {
        char sideA;
        uint32_t posA, supportA;
        int clipA;
        char sideB;
        uint32_t posB, supportB;
        int clipB;
        bool paired;
        int32_t bp1;
    } cases[] = {
        {'L', 1001, 4, 20, 'R', 1000, 4, 20, true, 1000},
        {'L', 1000, 4, 20, 'R', 1003, 4, 20, true, 999},
        {'R', 1003, 4, 20, 'L', 1000, 4, 20, true, 999}, // either order
        {'L', 1000, 3, 20, 'R', 1003, 4, 20, false, 0},  // support equal to the minimum
        {'L', 1000, 4, 20, 'R', 1003, 3, 20, false, 0},
        {'L', 1000, 4, 19, 'R', 1003, 4, 20, false, 0},  // 19 clipped bases
        {'L', 1000, 4, 20, 'R', 1003, 4, 19, false, 0},
    };
    std::mt19937 rng(8);
    for (const auto& c : cases) {
        BreakpointRecord a = makeRecord(pool, c.sideA, c.posA, svtest::randomBases(rng, c.clipA), anchor, c.supportA);
        BreakpointRecord b = makeRecord(pool, c.sideB, c.posB, svtest::randomBases(rng, c.clipB), anchor, c.supportB);
        // One element is there beforehand, so the size check shows that a pair is appended and
        // that a refusal adds nothing.
        std::vector<BndCandidate> out(1);
        EXPECT_EQ(pairAdjacentClips(a, b, 1, 3, out), c.paired) << c.posA << " " << c.posB;
        ASSERT_EQ(out.size(), c.paired ? 2u : 1u);
        if (!c.paired)
            continue;
        const BndCandidate& got = out[1];
        EXPECT_EQ(got.bp1, c.bp1);
        EXPECT_EQ(got.contig1, 1);
        EXPECT_EQ(got.first, c.sideA == 'L' ? &a : &b);
        EXPECT_EQ(got.second, c.sideA == 'L' ? &b : &a);
        EXPECT_TRUE(got.junctionSeq1.empty() && got.junctionSeq2.empty());
        EXPECT_EQ(got.backLen + got.fwdLen + got.hits1 + got.hits2 + got.contig2 + got.bp2 + got.shift, 0);
    }
    // A negative minimum takes records without reads.
    BreakpointRecord a = makeRecord(pool, 'L', 10, clip, anchor, 0), b = makeRecord(pool, 'R', 12, clip, anchor, 0);
    std::vector<BndCandidate> out;
    // Support 0 is not above 0 but is above -1. The second call passes only if the comparison is
    // signed, as -1 turned unsigned would exceed the support.
    EXPECT_FALSE(pairAdjacentClips(a, b, 0, 0, out));
    EXPECT_TRUE(pairAdjacentClips(a, b, 0, -1, out));
}

TEST_F(Insertions, BreakendDistances)
{
    positions.add('L', "chr1", 700);
    positions.add('L', "chr1", 1000);
    positions.add('R', "chr1", 999);
    positions.add('R', "chr1", 1300);
    positions.add('R', "chr2", 5000);
    // The back distance goes to the nearest 'L' at or before bp1, the forward one to the nearest
    // 'R' at or after it. For 1001 these are 1001 - 1000 = 1 and 1300 - 1001 = 299. With no such
    // breakend the result is 2147483647, the largest int32_t.
    const struct {
        int32_t contig, bp1;
        uint64_t back, forward;
    } cases[] = {
        {0, 1000, 0, 300},           // 'L' at the position itself
        {0, 999, 299, 0},
        {0, 1001, 1, 299},
        {0, 600, 2147483647, 399},   // no 'L' breakend before
        {0, 1301, 301, 2147483647},  // no 'R' breakend after
        {1, 4000, 2147483647, 1000}, // chr2 has no 'L' entry
        {2, 10, 2147483647, 2147483647},
    };
    // contig1 indexes names, so contig 2 needs a third name; chr3 has no entries in positions at
    // all.
    names.push_back("chr3");
    for (const auto& c : cases) {
        BndCandidate b;
        b.contig1 = c.contig;
        b.bp1 = c.bp1;
        const std::array<uint64_t, 2> d = insertionBreakendDistances(b, positions, names);
        EXPECT_EQ(d[0], c.back) << c.bp1;
        EXPECT_EQ(d[1], c.forward) << c.bp1;
    }
}

TEST_F(Insertions, SupportOnBothSides)
{
    // Candidate at 1000 (L at 1001, R at 1000); an 'L' breakend 299 or 300
    // before it stands in for forward-strand support, an 'R' one after it
    // for reverse-strand support.
    const struct {
        int32_t backLen, fwdLen;
        uint32_t leftAt, rightAt; // 0: none
        bool written;
    } cases[] = {
        {10, 10, 0, 0, true},
        {9, 10, 0, 0, false},
        {10, 9, 0, 0, false},
        {0, 10, 701, 0, true},   // back 299
        {0, 10, 700, 0, false},  // back 300
        {10, 0, 0, 1299, true},  // forward 299
        {10, 0, 0, 1300, false},
        {0, 0, 701, 1299, true},
        {-1, 10, 0, 0, true},    // counts compare unsigned
    };
    for (const auto& c : cases) {
        // Emptied so that a breakend of the previous case can't lend support to this one.
        // candidate() adds nothing to the index, so the candidate's own records don't act as
        // neighbours.
        positions = BreakendPositionIndex();
        if (c.leftAt)
            positions.add('L', "chr1", c.leftAt);
        if (c.rightAt)
            positions.add('R', "chr1", c.rightAt);
        BndResults results;
        BndCandidate b = candidate(1001, 1000);
        // The minimum is 10 pairs on a side, and 10 itself is enough. A count of -1 becomes
        // 4294967295 when compared unsigned and therefore passes.
        b.backLen = c.backLen;
        b.fwdLen = c.fwdLen;
        results["chr1"][0] = {b};
        const std::string vcf = written(results);
        EXPECT_EQ(!vcf.empty(), c.written) << c.backLen << " " << c.fwdLen << " " << c.leftAt << " " << c.rightAt;
        EXPECT_EQ(isActive(*b.first, groups), !c.written);
        EXPECT_EQ(isActive(*b.second, groups), !c.written);
    }
}

TEST_F(Insertions, RecordLines)
{
    // The mean is 60, so low 30.6 gives 29.4, printed as 29 with q30, and low 30.5 gives 29.5,
    // printed as 30 with PASS. The filter thus goes with the rounded score, as 29.5 itself is
    // below 30. %c takes the REF base.
    const struct {
        double low; // the score is 60 less this
        bool single;
        const char* line;
    } cases[] = {
        {30.6, true, "chr1\t1000\tins_0\t%c\t<INS>\t29\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,24\n"},
        {30.5, true, "chr1\t1000\tins_1\t%c\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,24\n"},
        {30.5, false, "chr1\t1000\tins_2\t%c\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,24\t./.:.\n"},
    };
    const std::string dir = testutil::scratchDir("svins");
    std::mt19937 rng(77);
    const std::string bases = svtest::randomBases(rng, 2000);
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // samtools reads it.
    std::ofstream(dir + "/ref.fa") << ">chr1\n" << bases << "\n";
    testutil::shellOk("samtools faidx " + testutil::quoted(dir + "/ref.fa"));
    std::unique_ptr<FAHandle> reference = FAHandle::open((dir + "/ref.fa").c_str());
    std::string vcfs[2];
    // The cast gives both list elements one type; with a bare nullptr the list's type could not be
    // deduced.
    for (FAHandle* ref : {static_cast<FAHandle*>(nullptr), reference.get()}) {
        counter = 0;
        for (const auto& c : cases) {
            singleSampleOutput = c.single;
            params.segment[0].low = c.low;
            BndCandidate b = candidate(1001, 1000);
            // Supports 15 and 9 against depths 10 and 12: no reference reads left.
            b.first->supportReads = 15;
            // The sums keep the mean at (900 + 540) / 24 = 60; 24 is also the alternate depth
            // expected in AD.
            b.first->mapqSum = 15 * 60;
            b.first->depth = 10;
            b.second->supportReads = 9;
            b.second->mapqSum = 9 * 60;
            b.second->depth = 12;
            b.backLen = b.fwdLen = 10;
            BndResults results;
            results["chr1"][0] = {b};
            // Without a reference: the 'L' record's first anchored base.
            const char refBase = ref ? bases[999] : anchor[0];
            char want[200];
            std::snprintf(want, sizeof want, c.line, refBase);
            const std::string got = written(results, 10, ref);
            EXPECT_EQ(got, want);
            vcfs[c.single ? 0 : 1] += got;
        }
    }
    // Both shapes read back by bcftools under a plain header.
    for (int twoSamples = 0; twoSamples < 2; ++twoSamples) {
        const std::string path = dir + "/ins" + std::to_string(twoSamples) + ".vcf";
        std::ofstream(path) << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                               "##ALT=<ID=INS,Description=\"Insertion\">\n"
                               "##FILTER=<ID=q30,Description=\"Quality below 30\">\n"
                               "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
                               "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic\">\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR"
                            << (twoSamples ? "\tNORMAL" : "") << "\n"
                            << vcfs[twoSamples];
        // Standard error is folded into the output, so a bcftools warning about the header or the
        // records would break the exact comparison below.
        const std::string q = testutil::shellOk("bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL %FILTER "
                                                "%SVTYPE[ %GT:%AD]\\n' " +
                                                testutil::quoted(path) + " 2>&1");
        if (twoSamples)
            EXPECT_EQ(q, std::string("chr1 1000 ins_2 ") + anchor[0] + " <INS> 30 PASS INS ./.:0,24 ./.:.\n" +
                             "chr1 1000 ins_2 " + bases[999] + " <INS> 30 PASS INS ./.:0,24 ./.:.\n");
        else
            EXPECT_EQ(q, std::string("chr1 1000 ins_0 ") + anchor[0] + " <INS> 29 q30 INS ./.:0,24\n" +
                             "chr1 1000 ins_1 " + anchor[0] + " <INS> 30 PASS INS ./.:0,24\n" + "chr1 1000 ins_0 " +
                             bases[999] + " <INS> 29 q30 INS ./.:0,24\n" + "chr1 1000 ins_1 " + bases[999] +
                             " <INS> 30 PASS INS ./.:0,24\n");
    }
    testutil::shellOut("rm -rf " + testutil::quoted(dir));
}

TEST_F(Insertions, RecordsReportedOnce)
{
    // Two candidates share the 'R' record: the second is passed over, and
    // a candidate whose record went into a merged group follows the group.
    BndCandidate first = candidate(1001, 1000);
    stored.push_back(makeRecord(pool, 'L', 1005, clip, anchor));
    BndCandidate second = first;
    second.first = &stored.back();
    BndCandidate third = candidate(2001, 2000);
    third.first->group = 0;
    groups.resize(1);
    groups[0].active = 0;
    BndResults results;
    for (BndCandidate* b : {&first, &second, &third})
        b->backLen = b->fwdLen = 10;
    results["chr1"][0] = {first, second};
    results["chr1"][5] = {third};
    const std::string vcf = written(results);
    // This prefix also rules out an empty result, for which the next check would hold: find
    // returns npos, which equals size() - 1 when the size is 0.
    EXPECT_EQ(vcf.substr(0, 12), "chr1\t1000\tin");
    EXPECT_EQ(vcf.find('\n'), vcf.size() - 1) << vcf;
    // The shared 'R' record blocked the second candidate; its own 'L' record was not used up.
    EXPECT_TRUE(isActive(*second.first, groups));
    EXPECT_EQ(counter, 1u);
}

} // namespace
