/*
 * Runs the inversion caller and the deletion or duplication caller on clip records cut from a
 * random reference, so that the expected results follow from the coordinates. The fixture lends
 * its own lists to the call context and captures the written lines in memory. A return of true
 * means the event was dealt with, not that a line was written: it may have become a candidate
 * because a side maps poorly, or been dropped for its size. A refusal returns false, and records
 * checked afterwards are still active. Record positions are 1-based, while offsets into the
 * reference are 0-based.
 */
#include "algo/onco/sv/SvEventCalls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "sv_test_util.h"

namespace {

std::string rc(const std::string& s)
{
    return reverseComplement(s);
}

// The callers' context with an in-memory output.
class EventCalls : public testing::Test {
protected:
    void SetUp() override
    {
        // This is a global that outlives the test, so its value is saved here and put back in
        // TearDown.
        saved = singleSampleOutput;
        singleSampleOutput = true;
        std::mt19937 rng(1093);
        ref = svtest::randomBases(rng, 4000);
        // open_memstream brings buf and len up to date at a flush or close, so code that reads
        // either one must flush first. The buffer belongs to the caller and is freed in TearDown
        // after the stream is closed.
        out = open_memstream(&buf, &len);
    }
    void TearDown() override
    {
        std::fclose(out);
        std::free(buf);
        singleSampleOutput = saved;
    }
    std::string output()
    {
        std::fflush(out);
        return std::string(buf, len);
    }
    std::string r(int from, int to) const { return ref.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)); }

    BreakpointRecord record(char side, int pos, const std::string& clipped, const std::string& anchored,
                            double mapq = 60, uint32_t support = 4)
    {
        BreakpointRecord rec;
        rec.side = side;
        rec.pos = static_cast<uint32_t>(pos);
        rec.endPos = rec.pos + 1;
        rec.supportReads = support;
        // The record keeps a sum over its reads, so a mean of 4.75 with 4 reads is stored as 19.
        // The cast would drop a fraction; the means used here give whole sums.
        rec.mapqSum = static_cast<uint32_t>(mapq * support);
        packRecordSequence(rec, clipped, anchored, pool);
        return rec;
    }

    // Inversion of ref[x, y): the four clip records, in position order
    // Rx, Lx at X and Ry, Ly at Y.
    std::vector<BreakpointRecord> inversion(int x, int y, int dX = 0, int dY = 0, double mapqX = 60,
                                            double mapqY = 60)
    {
        // The resulting indexes are 0 for L at X, 1 for R at X, 2 for L at Y and 3 for R at Y. dX
        // and dY move just the position of the R records; their sequences stay cut at x and y.
        std::vector<BreakpointRecord> v;
        v.push_back(record('L', x + 1, rc(r(y, y + 40)), r(x, x + 60), mapqX));
        v.push_back(record('R', x + 1 + dX, rc(r(y - 40, y)), r(x - 60, x), mapqX));
        v.push_back(record('L', y + 1, rc(r(x, x + 40)), r(y, y + 60), mapqY));
        v.push_back(record('R', y + 1 + dY, rc(r(x - 40, x)), r(y - 60, y), mapqY));
        return v;
    }

    EventCallContext context() { return {out, support, groups, lists, counter, coverage, prefixes}; }

    bool inv(std::vector<BreakpointRecord>& v, size_t i, size_t j, bool singleX = false, bool singleY = false,
             uint32_t maxSize = 100000)
    {
        EventCallContext ctx = context();
        // i and j are the first records of the X and Y sides, with the second record of a side
        // right behind unless that side is flagged single. The final 20 is the gap allowed between
        // the two records of a side: an offset of 11 passes and 21 is refused.
        return callInversion(v, i, j, "chr1", ctx, "INV", singleX, singleY, single, paired, 50, maxSize, false, 20);
    }

    bool saved = false;
    std::string ref;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = nullptr;
    SequencePool pool{4096};
    std::vector<JunctionSequence> support;
    std::vector<MergeGroup> groups;
    RecordLists lists;
    uint32_t counter = 0;
    std::vector<CoverageFileMap> coverage;
    std::vector<std::string> prefixes;
    std::vector<EventCandidate> single, paired;
};

TEST_F(EventCalls, InversionFromFourRecords)
{
    const int x = 1000, y = 2500;
    std::vector<BreakpointRecord> v = inversion(x, y);
    ASSERT_TRUE(inv(v, 0, 2));
    // POS is x + 1 = 1001 and END is y + 2 = 2502, so SVLEN is 2502 - 1001 = 1501. The REF base is
    // ref[x], the base at position 1001.
    EXPECT_EQ(output(), "chr1\t1001\t.\t" + r(x, x + 1) +
                            "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=1501;SOMATIC;"
                            "CIEND=-100,100;END=2502\tGT\t./.\n");
    EXPECT_EQ(counter, 1u);
    ASSERT_EQ(support.size(), 2u);
    // The two junctions of the rearranged sequence.
    EXPECT_EQ(support[0].sequence, r(x - 60, x) + rc(r(y - 60, y)));
    // split is the offset where the second half starts. The first junction joins the anchors of
    // the two R records and the second those of the two L records, with one anchor of 60 bases
    // reverse complemented in each.
    EXPECT_EQ(support[0].split, 60);
    EXPECT_EQ(support[1].sequence, rc(r(x, x + 60)) + r(y, y + 60));
    EXPECT_EQ(support[1].split, 60);
    for (const BreakpointRecord& rec : v)
        EXPECT_FALSE(isActive(rec, groups));
    EXPECT_TRUE(single.empty() && paired.empty());
}

TEST_F(EventCalls, InversionChecksEveryClip)
{
    const int x = 1000, y = 2500;
    for (size_t broken = 0; broken < 4; ++broken) {
        std::vector<BreakpointRecord> v = inversion(x, y);
        std::string clipped = clippedSequence(v[broken]);
        // One substituted base in a single clip must be enough to refuse the whole inversion,
        // whichever of the four records has it. Sequences are stored packed, so the record is
        // built again instead of being edited.
        clipped[5] = clipped[5] == 'A' ? 'C' : 'A';
        v[broken] = record(v[broken].side, static_cast<int>(v[broken].pos), clipped, anchoredSequence(v[broken]));
        EXPECT_FALSE(inv(v, 0, 2)) << broken;
        for (const BreakpointRecord& rec : v)
            EXPECT_TRUE(isActive(rec, groups));
    }
    EXPECT_TRUE(support.empty());
    EXPECT_EQ(output(), "");
    // Breakpoints further apart than the gap.
    std::vector<BreakpointRecord> v = inversion(x, y, 21);
    EXPECT_FALSE(inv(v, 0, 2));
}

TEST_F(EventCalls, InversionAssemblyOrder)
{
    const int x = 1000, y = 2500;
    const struct {
        int dX, dY;
        bool yFirst;
    } cases[] = {{11, 3, true}, {3, 11, false}, {-1, 0, true}};
    // Offsets 11 and 3 let the Y side lead, and 3 and 11 the X side. With -1 and 0 Y leads again,
    // although -1 is the smaller signed number.
    for (const auto& c : cases) {
        std::vector<BreakpointRecord> v = inversion(x, y, c.dX, c.dY);
        const BreakpointRecord &Lx = v[0], &Rx = v[1], &Ly = v[2], &Ry = v[3];
        const std::string SRx = fullSequence(Rx), SLx = fullSequence(Lx);
        const std::string SRy = fullSequence(Ry), SLy = fullSequence(Ly);
        std::string J1, J2;
        int s1 = 0, s2 = 0;
        // The leading side's R and L sequences go first, and the last argument is true when X
        // leads. An R sequence is divided after its anchor and an L sequence after its clip, hence
        // anchoredLen for one and clippedLen for the other.
        if (c.yFirst)
            ASSERT_TRUE(assembleInversionJunctions(SRy, SLy, SRx, SLx, Ry.anchoredLen, Ly.clippedLen, Rx.anchoredLen,
                                                   Lx.clippedLen, J1, J2, s1, s2, false));
        else
            ASSERT_TRUE(assembleInversionJunctions(SRx, SLx, SRy, SLy, Rx.anchoredLen, Lx.clippedLen, Ry.anchoredLen,
                                                   Ly.clippedLen, J1, J2, s1, s2, true));
        // The support list keeps growing from call to call, so it is emptied to make the indexes
        // below refer to this case.
        support.clear();
        ASSERT_TRUE(inv(v, 0, 2)) << c.dX << " " << c.dY;
        ASSERT_EQ(support.size(), 2u);
        EXPECT_EQ(support[0].sequence, J1);
        EXPECT_EQ(support[0].split, s1);
        EXPECT_EQ(support[1].sequence, J2);
        EXPECT_EQ(support[1].split, s2);
    }
}

TEST_F(EventCalls, InversionAboveMaxSizeIsDroppedQuietly)
{
    std::vector<BreakpointRecord> v = inversion(1000, 2500);
    // The span of about 1500 exceeds the limit of 1000. The event still counts as handled, so the
    // records are switched off and no other call can pick them up.
    EXPECT_TRUE(inv(v, 0, 2, false, false, 1000));
    EXPECT_EQ(output(), "");
    EXPECT_EQ(counter, 0u);
    for (const BreakpointRecord& rec : v)
        EXPECT_FALSE(isActive(rec, groups));
    EXPECT_TRUE(single.empty() && paired.empty());
}

TEST_F(EventCalls, PoorlyMappedInversionsBecomeCandidates)
{
    const int x = 1000, y = 2500;
    // Each side's sequence reads as the reference around its breakpoint.
    const std::string xSide = r(x - 60, x + 60), ySide = r(y - 60, y + 60);
    // A side is poor at a mapping quality of 4.75 but not at 5.0. Two poor sides make one paired
    // candidate; a single poor side goes to the other list, with kind 1 for Y and -1 for X, and
    // its own sequence and position come first.
    const struct {
        double mapqX, mapqY;
        bool paired;
        int kind;
    } cases[] = {{2, 2, true, 0}, {60, 2, false, 1}, {2, 60, false, -1}, {4.75, 5.0, false, -1}};
    for (const auto& c : cases) {
        single.clear();
        paired.clear();
        std::vector<BreakpointRecord> v = inversion(x, y, 0, 0, c.mapqX, c.mapqY);
        ASSERT_TRUE(inv(v, 0, 2));
        ASSERT_EQ(paired.size(), c.paired ? 1u : 0u);
        ASSERT_EQ(single.size(), c.paired ? 0u : 1u);
        const EventCandidate& e = c.paired ? paired[0] : single[0];
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.contig, "chr1");
        EXPECT_EQ(e.support, 16);
        EXPECT_EQ(e.refBase, ref[x]);
        EXPECT_DOUBLE_EQ(e.mapq1, c.mapqX);
        EXPECT_DOUBLE_EQ(e.mapq4, c.mapqY);
        if (c.kind == 1) {
            EXPECT_EQ(e.seq1, ySide);
            EXPECT_EQ(e.pos1, y + 1);
            EXPECT_EQ(e.pos2, x + 1);
            EXPECT_EQ(e.len1, 60);
        } else {
            EXPECT_EQ(e.seq1, xSide);
            EXPECT_EQ(e.pos1, x + 1);
            EXPECT_EQ(e.pos2, y + 1);
            EXPECT_EQ(e.len1, 60);
        }
        if (c.paired) {
            EXPECT_EQ(e.seq2, ySide);
            EXPECT_EQ(e.len2, 60);
        }
    }
    EXPECT_EQ(output(), "");
}

TEST_F(EventCalls, InversionWithOneRecordAtX)
{
    const int x = 1000, y = 2500;
    std::vector<BreakpointRecord> v = inversion(x, y);
    // Rx alone at X: the REF base comes from Ly's clip, and a poor Rx makes X poor.
    std::vector<BreakpointRecord> w = {v[1], v[2], v[3]};
    // A mean of 4 is below the limit for a well mapped side, while both Y records keep 60.
    w[0].mapqSum = 4 * w[0].supportReads;
    ASSERT_TRUE(inv(w, 0, 1, true, false));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].kind, -1);
    EXPECT_EQ(single[0].refBase, ref[x]);
    EXPECT_EQ(single[0].pos1, x + 1);
    // No L record exists at X, so mapq1 is 0 and the support is that of three records, 3 * 4 = 12.
    EXPECT_DOUBLE_EQ(single[0].mapq1, 0.0);
    EXPECT_EQ(single[0].support, 12);
    // Y leads and the lone X side takes Ly's full sequence as it stands.
    ASSERT_EQ(support.size(), 2u);
    EXPECT_EQ(support[1].sequence, fullSequence(v[2]));
    EXPECT_EQ(support[1].split, 40);
    // Rx's anchor supplies the 60 bases before x. The 40 bases after it come from Ly's clip, which
    // holds them reverse complemented.
    EXPECT_EQ(single[0].seq1, r(x - 60, x + 40));

    // Two single sides of different clip sides are refused.
    std::vector<BreakpointRecord> u = {v[1], v[2]};
    EXPECT_FALSE(inv(u, 0, 1, true, true));
}

TEST_F(EventCalls, SupportCountsAGroupOnce)
{
    lists["chr1"].push_back(record('L', 100, "ACGTACGTAC", "GGGGCCCCAA", 60, 3));
    lists["chr1"].push_back(record('R', 200, "ACGTACGTAC", "GGGGCCCCAA", 60, 5));
    lists["chr2"].push_back(record('L', 300, "ACGTACGTAC", "GGGGCCCCAA", 60, 7));
    lists["chr2"].push_back(record('L', 400, "ACGTACGTAC", "GGGGCCCCAA", 60, 11));
    lists["chr2"].push_back(record('L', 500, "ACGTACGTAC", "GGGGCCCCAA", 60, 13));
    // The group number set on a record below is the index of its group in this list, and the
    // members name records by contig and index. Record 1 of chr2 stays outside both groups.
    groups.push_back({1, {{"chr1", 0}, {"chr1", 1}, {"chr2", 0}}});
    groups.push_back({1, {{"chr2", 2}}});
    for (auto [contig, index, group] : {std::tuple{"chr1", 0, 0}, {"chr1", 1, 0}, {"chr2", 0, 0}, {"chr2", 2, 1}})
        lists[contig][static_cast<size_t>(index)].group = group;
    const BreakpointRecord* a = &lists["chr1"][0];
    const BreakpointRecord* b = &lists["chr1"][1];
    const BreakpointRecord* loose = &lists["chr2"][1];
    const BreakpointRecord* other = &lists["chr2"][2];
    // a and b share group 0, which adds 3 + 5 + 7 once, including a chr2 member that was not
    // passed in. The null pointer adds nothing and the ungrouped record its own 11.
    EXPECT_EQ(sumSupport(groups, lists, {a, b, nullptr, loose}), 3 + 5 + 7 + 11);
    EXPECT_EQ(sumSupport(groups, lists, {a}), 15);
    EXPECT_EQ(sumSupport(groups, lists, {other, loose, a}), 13 + 11 + 15);
    EXPECT_EQ(sumSupport(groups, lists, {nullptr}), 0);
}

// Deletion of ref[r, l): R at r keeps ref[l, ...) as its clip, L at l
// keeps ref[..., r). A homology of h bases before both breakpoints lets L
// anchor h bases early.
struct Join {
    BreakpointRecord R, L;
};

class DeletionCalls : public EventCalls {
protected:
    Join join(int rEnd, int lStart, int homology = 0, double mapqR = 60, double mapqL = 60)
    {
        // Copies the bases before rEnd to just before lStart, changing the shared reference for
        // later joins too. With 1000, 2000 and 10, L sits at 1991, its anchor opens with the 10
        // copied bases, and its clip shrinks to the 30 bases from 960 to 990.
        if (homology)
            ref.replace(static_cast<size_t>(lStart - homology), static_cast<size_t>(homology),
                        r(rEnd - homology, rEnd));
        const int l = lStart - homology;
        return {record('R', rEnd + 1, r(lStart, lStart + 40), r(rEnd - 60, rEnd), mapqR),
                record('L', l + 1, r(rEnd - 40, rEnd - homology), r(l, l + 60), mapqL)};
    }
    bool call(Join& j, const std::string& contigL = "=", bool realign = true, uint32_t maxSize = 100000,
              uint32_t minSize = 50)
    {
        EventCallContext ctx = context();
        return callDeletionOrDuplication(j.R, j.L, "chr1", contigL, ctx, single, paired, realign, minSize, maxSize);
    }
    // p2 is one less than the END written: 1001 and 2001 give END=2002 and SVLEN=1001.
    static std::string line(const char* type, int p1, int p2, char refBase)
    {
        return "chr1\t" + std::to_string(p1) + "\t.\t" + std::string(1, refBase) + "\t<" + type +
               ">\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=" + type + ";SVLEN=" + std::to_string(p2 + 1 - p1) +
               ";SOMATIC;CIEND=-100,100;END=" + std::to_string(p2 + 1) + "\tGT\t./.\n";
    }
};

TEST_F(DeletionCalls, Calls)
{
    const struct {
        int rEnd, lStart, homology;
        const char* type;
        int p1, p2;
    } cases[] = {
        {1000, 2000, 0, "DEL", 1001, 2001},
        {1000, 2000, 10, "DEL", 1001, 2001}, // joins at shift 10 only
        {3000, 2000, 0, "DUP", 2002, 3000},  // tandem duplication
        {2000, 2000, 0, "DUP", 2001, 2001},  // at its partner
    };
    for (const auto& c : cases) {
        // A fresh reference for each case keeps the copied homology of an earlier one from leaking
        // in.
        std::mt19937 rng(static_cast<unsigned>(c.rEnd + c.homology));
        ref = svtest::randomBases(rng, 4000);
        Join j = join(c.rEnd, c.lStart, c.homology);
        const size_t before = support.size();
        std::fflush(out);
        // Marks the end of what earlier cases wrote, so the comparison below sees just the new
        // line. len is current only because of the flush before it.
        const size_t from = len;
        // The minimum size of 0 lets through the last case, whose two breakpoints coincide; the
        // default of 50 would drop it without a line.
        ASSERT_TRUE(call(j, "=", true, 100000, 0)) << c.rEnd << " " << c.homology;
        EXPECT_FALSE(isActive(j.R, groups));
        EXPECT_FALSE(isActive(j.L, groups));
        ASSERT_EQ(support.size(), before + 1);
        EXPECT_EQ(support.back().sequence, anchoredSequence(j.R) + anchoredSequence(j.L));
        EXPECT_EQ(support.back().split, 60);
        EXPECT_EQ(output().substr(from), line(c.type, c.p1, c.p2, anchoredSequence(j.L)[0])) << c.rEnd;
    }
    EXPECT_EQ(counter, 4u);
    EXPECT_TRUE(single.empty() && paired.empty());
}

TEST_F(DeletionCalls, ShiftMovesTheEnd)
{
    for (int homology : {0, 10}) {
        Join j = join(1000, 2000, homology);
        std::fflush(out);
        const size_t from = len;
        ASSERT_TRUE(call(j));
        const std::string written = output().substr(from);
        EXPECT_EQ(written, line("DEL", 1001, 2001, anchoredSequence(j.L)[0])) << homology;
        // The shift is applied to the written line and not to the record: with 10 shared bases L
        // stays at 1991 while the line uses 2001.
        EXPECT_EQ(j.L.pos, static_cast<uint32_t>(2001 - homology));
    }
    // Shift 11 is not tried.
    Join j = join(1000, 2000, 11);
    EXPECT_FALSE(call(j));
    EXPECT_TRUE(isActive(j.R, groups) && isActive(j.L, groups));
}

TEST_F(DeletionCalls, SizeGateAndFusion)
{
    Join small = join(1000, 1030);
    // The 30 bases deleted are below the minimum of 50, so the join is consumed without a line.
    EXPECT_TRUE(call(small));
    Join large = join(1000, 2000);
    EXPECT_TRUE(call(large, "=", true, 500));
    EXPECT_EQ(output(), "");
    EXPECT_FALSE(isActive(large.R, groups));
    Join fusion = join(1000, 1030);
    // The same distance of 30 is no obstacle here, as the size limits do not apply between two
    // contigs.
    EXPECT_TRUE(call(fusion, "chr2"));
    EXPECT_NE(output().find("\t<FUS>\t"), std::string::npos);
}

TEST_F(DeletionCalls, Refusals)
{
    Join j = join(1000, 2000);
    std::swap(j.R, j.L);
    EXPECT_FALSE(call(j)); // sides swapped
    Join k = join(1000, 2000);
    deactivate(k.L, groups);
    EXPECT_FALSE(call(k));
    EXPECT_TRUE(isActive(k.R, groups));
    EXPECT_TRUE(support.empty());
}

TEST_F(DeletionCalls, PoorlyMappedJoinsBecomeCandidates)
{
    // seq1 comes from the poorly mapped side while pos1 is the position of the well mapped one,
    // the reverse of the inversion candidates. When both are poor, R supplies seq1 and pos1, and L
    // supplies seq2 and pos2.
    const struct {
        double mapqR, mapqL;
        bool paired;
        int kind;
        bool seqFromR;
    } cases[] = {{60, 1, false, 1, false}, {1, 60, false, -1, true}, {1, 1, true, 1, true}};
    for (const auto& c : cases) {
        for (int homology : {0, 10}) {
            single.clear();
            paired.clear();
            std::mt19937 rng(7);
            ref = svtest::randomBases(rng, 4000);
            Join j = join(1000, 2000, homology, c.mapqR, c.mapqL);
            ASSERT_TRUE(call(j));
            ASSERT_EQ(paired.size(), c.paired ? 1u : 0u);
            ASSERT_EQ(single.size(), c.paired ? 0u : 1u);
            const EventCandidate& e = c.paired ? paired[0] : single[0];
            EXPECT_EQ(e.kind, c.kind);
            // len1 carries the shift as a negative number, -10 for 10 shared bases, while the
            // positions stay as the records have them.
            EXPECT_EQ(e.len1, -homology);
            EXPECT_EQ(e.seq1, c.seqFromR ? anchoredSequence(j.R) : anchoredSequence(j.L));
            if (c.paired) {
                EXPECT_EQ(e.seq2, anchoredSequence(j.L));
            }
            EXPECT_EQ(e.pos1, static_cast<int32_t>(c.kind == 1 ? j.R.pos : j.L.pos));
            EXPECT_EQ(e.pos2, static_cast<int32_t>(c.kind == 1 ? j.L.pos : j.R.pos));
            EXPECT_DOUBLE_EQ(e.mapq1, c.mapqR);
            EXPECT_DOUBLE_EQ(e.mapq3, c.mapqL);
            EXPECT_EQ(e.support, 4);
            EXPECT_EQ(e.refBase, anchoredSequence(j.L)[0]);
        }
    }
    EXPECT_EQ(output(), "");
    // Without realignment the join is written.
    Join j = join(1000, 2000, 0, 1, 1);
    ASSERT_TRUE(call(j, "=", false));
    EXPECT_NE(output().find("<DEL>"), std::string::npos);
}

} // namespace
