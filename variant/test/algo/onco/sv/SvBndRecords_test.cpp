/*
 * Runs the writers of insertion and breakend lines on hand-made candidate pairs and checks the
 * text, the filter and the side effects. Writing a pair takes its two records out of use, which
 * keeps a later candidate from using them again. In strict mode the writers also demand read
 * support and may register the called positions in an index. The fixture keeps that index and the
 * id counters across calls, so tests that loop over cases reset the index or avoid fixed ids.
 */
#include "algo/onco/sv/SvBndRecords.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "sv_test_util.h"

namespace {

using svtest::makeRecord;

// Only the mean mapping quality scores, one point per unit, so a record's
// mapqSum / support is the QUAL-to-be.
class CallWriters : public testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 rng(31);
        clip = svtest::randomBases(rng, 30);
        anchor = svtest::randomBases(rng, 50);
        for (SVScoreSegment& s : params.segment)
            s = {0, 0, 0};
        // The other segments are zero, so a record with mapqSum 600 and support 10 scores 60.
        params.segment[0] = {0, 100, 1};
    }
    BreakpointRecord* record(char side, uint32_t pos, uint32_t support = 10, uint32_t mapqSum = 600,
                             int32_t depth = 20)
    {
        stored.push_back(makeRecord(pool, side, pos, clip, anchor, support, mapqSum));
        stored.back().depth = depth;
        // The address stays valid as more records are added, because push_back on a deque does not
        // move its elements; a vector would break earlier candidates.
        return &stored.back();
    }
    // An insertion of an 'R' record at pos and an 'L' record 5 after it.
    BndCandidate insertion(uint32_t pos, BreakpointRecord* R = nullptr, BreakpointRecord* L = nullptr)
    {
        BndCandidate c;
        c.first = R ? R : record('R', pos);
        c.second = L ? L : record('L', pos + 5);
        c.contig1 = 0;
        // The insertion is placed at the base before the 'R' record, so a record at 1000 is
        // reported at 999.
        c.bp1 = int32_t(pos - 1);
        return c;
    }
    BndCandidate breakend(BreakpointRecord* A, BreakpointRecord* B, int32_t contigB = 1)
    {
        BndCandidate c;
        c.junctionSeq1 = "AC";
        c.junctionSeq2 = "GT";
        c.first = A;
        c.second = B;
        c.contig1 = 0;
        c.contig2 = contigB;
        c.bp1 = int32_t(A->pos);
        c.bp2 = int32_t(B->pos);
        return c;
    }
    // Empty text means nothing was written. The null argument stands for the absent reference, so
    // bases come from the records.
    std::string insertions(const BndResults& r, bool strict, uint32_t minSupport = 3)
    {
        return svtest::written([&](FILE* f) {
            writeInsertionRecords(r, f, groups, called, params, settings, insCounter, minSupport, nullptr, strict,
                                  names);
        });
    }
    std::string breakends(const BndResults& r, bool strict)
    {
        // The values 150, 600 and 50 set the accepted gap for strict pairs without tumor support:
        // from 150 - 50 = 100 up to 600 + 50 = 650.
        return svtest::written([&](FILE* f) {
            writeBndPairRecords(r, groups, 150, 600, 50, params, settings, called, f, nullptr, strict, names,
                                bndCounter);
        });
    }
    // Counts distinct positions over both sides and all contigs, so a registered pair adds two.
    size_t registered() const
    {
        size_t n = 0;
        for (const auto& side : called.entries)
            for (const auto& [contig, byPos] : side)
                n += byPos.size();
        return n;
    }

    SequencePool pool;
    std::deque<BreakpointRecord> stored;
    std::string clip, anchor;
    SVScoreParams params;
    SvCallSettings settings;
    BreakendPositionIndex called;
    std::vector<MergeGroup> groups;
    std::vector<std::string> names = {"chr1", "chr2"};
    uint32_t insCounter = 0, bndCounter = 0;
    svtest::SampleColumns columns{false};
};

// Strict mode needs the minimum of 3 tumor reads on each end separately, and the normal reads of
// both ends are added up: one in total is accepted, one on each end is not.
TEST_F(CallWriters, StrictInsertionsNeedTumorReadsOnBothEndsAndFewNormals)
{
    const struct {
        int32_t tumorR, tumorL, normalR, normalL;
        bool strict, written;
    } cases[] = {
        {3, 3, 1, 0, true, true},
        {3, 3, 0, 1, true, true},
        {3, 3, 1, 1, true, false},
        {2, 3, 0, 0, true, false},
        {3, 2, 0, 0, true, false},
        {0, 0, 5, 5, false, true}, // plain mode writes whatever is live
    };
    for (const auto& c : cases) {
        BndCandidate ins = insertion(1000);
        // For insertions these fields carry the tumor reads of the 'R' and 'L' ends, and hits1 and
        // hits2 the normal reads.
        ins.backLen = c.tumorR;
        ins.fwdLen = c.tumorL;
        ins.hits1 = c.normalR;
        ins.hits2 = c.normalL;
        BndResults r;
        // The map gets a copy of the candidate, but the copy points to the same records, so their
        // state after writing can be read through ins.
        r["chr1"][999] = {ins};
        const std::string out = insertions(r, c.strict);
        EXPECT_EQ(!out.empty(), c.written) << c.tumorR << c.tumorL << c.normalR << c.normalL;
        // A skipped pair stays live for the writers after it.
        EXPECT_EQ(isActive(*ins.first, groups), !c.written);
        EXPECT_EQ(isActive(*ins.second, groups), !c.written);
    }
}

TEST_F(CallWriters, QualFilterAndRegistration)
{
    const struct {
        uint32_t support, mapqSum;
        const char* qualFilter;
        size_t registered;
    } cases[] = {
        {2, 59, "\t30\tPASS\t", 2},  // 29.5
        {5, 147, "\t29\tq30\t", 0},  // 29.4
    };
    for (const auto& c : cases) {
        called = BreakendPositionIndex();
        BndResults r;
        r["chr1"][999] = {insertion(1000, record('R', 1000, c.support, c.mapqSum), record('L', 1005, c.support,
                                                                                          c.mapqSum))};
        // Strict mode looks at these counts, not at the records' support, so the case with a
        // support of 2 is not refused.
        r["chr1"][999][0].backLen = r["chr1"][999][0].fwdLen = 3;
        const std::string out = insertions(r, true);
        EXPECT_NE(out.find(c.qualFilter), std::string::npos) << out;
        EXPECT_EQ(registered(), c.registered);
        if (c.registered) {
            // Both sides are registered under the reported position 999, not under the record
            // positions 1000 and 1005.
            EXPECT_EQ(called.entries[0].at("chr1").count(999), 1u);
            EXPECT_EQ(called.entries[1].at("chr1").count(999), 1u);
        }
    }
}

// The alternative depth is the support of both ends, 4 + 3 = 7. The reference depth is what
// remains of the summed depths, 10 + 2 - 7 = 5, and is held at 0 when the depths are smaller than
// the support. Tumor-only output drops the last sample column.
TEST_F(CallWriters, InsertionLineAndReadDepths)
{
    const struct {
        int32_t depthA, depthB;
        bool tumorOnly;
        const char* tail;
    } cases[] = {
        {10, 2, false, "\tGT:AD\t./.:5,7\t./.:.\n"},
        {1, 1, false, "\tGT:AD\t./.:0,7\t./.:.\n"},
        {10, 2, true, "\tGT:AD\t./.:5,7\n"},
    };
    for (const auto& c : cases) {
        // This object is not passed to the writer; creating it before the call is what selects the
        // sample columns, in place of the fixture's two-sample setting.
        svtest::SampleColumns columns(c.tumorOnly);
        BndResults r;
        r["chr1"][99] = {insertion(100, record('R', 100, 4, 240, c.depthA), record('L', 105, 3, 180, c.depthB))};
        const std::string out = insertions(r, false);
        const size_t tab = out.find("\tGT:AD");
        ASSERT_NE(tab, std::string::npos) << out;
        EXPECT_EQ(out.substr(tab), c.tail);
        // The number after ins_ is left out because the counter keeps rising from case to case.
        EXPECT_EQ(out.rfind("chr1\t99\tins_", 0), 0u) << out;
        EXPECT_NE(out.find("\t<INS>\t60\tPASS\tSVTYPE=INS;SOMATIC\t"), std::string::npos) << out;
    }
}

TEST_F(CallWriters, ReferenceBaseFallbacks)
{
    // Without a reference the insertion takes the complement of the last
    // stored base of its 'R' record, a breakend the complement of the base
    // at the clip's length.
    BreakpointRecord* R = record('R', 1000);
    BreakpointRecord* L = record('L', 1005);
    BndResults ins;
    ins["chr1"][999] = {insertion(1000, R, L)};
    const std::string insLine = insertions(ins, false);
    const char lastComplement = complementBase(unpackBases(R->seq, R->anchoredLen + R->clippedLen - 1, 1)[0]);
    EXPECT_EQ(insLine.substr(insLine.find("ins_0\t") + 6, 1), std::string(1, lastComplement));

    // New records are needed because the pair written above is no longer live.
    BreakpointRecord* R2 = record('R', 5000);
    BreakpointRecord* L2 = record('L', 9000);
    BndResults bnd;
    bnd["chr1"][5000] = {breakend(R2, L2)};
    const std::string bndLines = breakends(bnd, false);
    const char atClip = complementBase(unpackBases(R2->seq, R2->clippedLen, 1)[0]);
    // An 'L' record gives its base as stored, without the complement that the 'R' end takes.
    const char atClipL = unpackBases(L2->seq, L2->clippedLen, 1)[0];
    EXPECT_EQ(bndLines.substr(bndLines.find("bnd_0\t") + 6, 1), std::string(1, atClip)) << bndLines;
    EXPECT_EQ(bndLines.substr(bndLines.find("bnd_1\t") + 6, 1), std::string(1, atClipL)) << bndLines;
    EXPECT_NE(bndLines.find("MATEID=bnd_1"), std::string::npos);
    EXPECT_NE(bndLines.find("MATEID=bnd_0"), std::string::npos);
}

// The gap is the 'L' position minus the 'R' position, whichever record comes first, so it can be
// negative. A strict pair is accepted for a fitting gap or for tumor pairs, and only the latter
// registers its two ends.
TEST_F(CallWriters, StrictBreakendsAcceptInsertGapsUnregistered)
{
    // (A, B, contig of B, tumor pairs) -> written, registered ends.
    const struct {
        char sideA;
        uint32_t posA;
        char sideB;
        uint32_t posB;
        int32_t contigB, tumorPairs;
        bool strict, written;
        size_t registered;
    } cases[] = {
        {'R', 1000, 'L', 1400, 0, 0, true, true, 0},   // gap 400 <= 600 + 50
        {'R', 1000, 'L', 1700, 0, 0, true, false, 0},  // gap 700: needs a tumor pair
        {'R', 1000, 'L', 1700, 0, 2, true, true, 2},
        {'L', 1000, 'R', 1090, 0, 0, true, false, 0},  // 'L' first: gap -90 below 150 - 50
        {'R', 1000, 'R', 1400, 0, 0, true, false, 0},  // same sides: not a gap pair
        {'R', 1000, 'L', 1400, 1, 0, true, false, 0},  // other contig
        {'R', 1000, 'L', 1400, 1, 1, true, true, 2},
        {'R', 1000, 'L', 9400, 1, 0, false, true, 0},  // plain mode never registers
        {'R', 1000, 'L', 9400, 1, 4, false, true, 0},
    };
    for (const auto& c : cases) {
        called = BreakendPositionIndex();
        BndResults r;
        BndCandidate b = breakend(record(c.sideA, c.posA), record(c.sideB, c.posB), c.contigB);
        // For breakends hits1 carries the tumor read pairs, unlike in an insertion, where it holds
        // normal reads.
        b.hits1 = c.tumorPairs;
        r["chr1"][int(c.posA)] = {b};
        const std::string out = breakends(r, c.strict);
        EXPECT_EQ(!out.empty(), c.written) << c.sideA << c.posA << c.sideB << c.posB;
        EXPECT_EQ(registered(), c.registered) << c.sideA << c.posA << c.sideB << c.posB;
    }
}

// Both candidates have enough tumor pairs, so the shared record alone decides: the first one
// written uses it up and the second is skipped. The counter ends at 2 because each written pair
// takes two ids and the skipped one takes none.
TEST_F(CallWriters, SharedRecordWrittenOnce)
{
    BreakpointRecord* shared = record('R', 1000);
    BndResults r;
    r["chr1"][1000] = {breakend(shared, record('L', 20000)), breakend(shared, record('L', 30000))};
    r["chr1"][1000][0].hits1 = r["chr1"][1000][1].hits1 = 3;
    const std::string out = breakends(r, true);
    EXPECT_NE(out.find(":20000"), std::string::npos) << out;
    EXPECT_EQ(out.find(":30000"), std::string::npos) << out;
    EXPECT_EQ(bndCounter, 2u);
}

} // namespace
