/*
 * Checks how two breakpoint records are joined into a breakend candidate, and how a ready
 * candidate is confirmed and written as VCF lines. PartialPairing cuts P and Q from one 100-base
 * sequence, wraps Q in a PreparedQuery and hands both to tryPartialPartner, or probes
 * sharesKmerWithQuery with hand-built indexes. ConfirmedPairs places called breakends around a
 * candidate, then measures the distances or parses the written text. The records that candidates
 * point to stay in the fixture's deque, so they outlive the calls under test.
 */
#include "algo/onco/sv/ThirdStagePairing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using svtest::makeRecord;

constexpr int kK = 16;
const uint64_t kMask = packedBaseMask(kK);

// Q as the searches see it: its reverse complement behind the filler slots,
// and its k-mers.
struct PreparedQuery {
    // buildReverseKmerIndex fills words, sets length and returns the k-mer index. The filler count
    // is the room in the words, at 32 bases each, less the length: 100 bases in four words leave
    // 28 slots.
    explicit PreparedQuery(const BreakpointRecord& Q)
        : words(packedWordCount(static_cast<size_t>(recordLength(Q))))
    {
        int length = 0;
        keys = buildReverseKmerIndex(Q, kK, words.data(), length);
        query = {&keys, words.data(), length, static_cast<int>(words.size()) * 32 - length};
    }
    std::vector<uint64_t> words;
    ReverseKmerIndex keys;
    // Points into keys and words of this same object, so the object must outlive the searches that
    // use it, and a copy would still refer to the original's buffers.
    PartialMatchQuery query;
};

class PartialPairing : public testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 rng(4242);
        X = svtest::randomBases(rng, 100);
    }
    // P stores seq with its breakpoint at 50.
    BreakpointRecord& partner(const std::string& seq, uint32_t pos = 9000)
    {
        stored.push_back(makeRecord(pool, 'L', pos, seq.substr(0, 50), seq.substr(50)));
        BreakpointRecord& P = stored.back();
        P.seedKey = packedBases(P.seq, 30, kK);
        return P;
    }
    // Q whose reverse complement is seq, breaking at 50 - s in it, so that
    // Q and P agree at shift s.
    BreakpointRecord& query(const std::string& seq, int s, char side, uint32_t pos)
    {
        // The length of Q's anchored part, which is also where Q breaks in seq. With s = 2 it is
        // 48 and with s = -2 it is 52, against the fixed 50 of P.
        const size_t a = static_cast<size_t>(50 - s);
        if (side == 'R') {
            stored.push_back(makeRecord(pool, 'R', pos, seq.substr(a), seq.substr(0, a)));
        } else {
            // An 'L' record is clipped on its left, so the split is made on the reverse
            // complement. For 100 bases and s = 2, the first 100 - 48 = 52 bases are clipped and
            // the last 48 anchored.
            const std::string rc = reverseComplement(seq);
            const size_t c = seq.size() - a;
            stored.push_back(makeRecord(pool, 'L', pos, rc.substr(0, c), rc.substr(c)));
        }
        return stored.back();
    }

    SequencePool pool;
    // A deque, because push_back leaves references to its elements valid: the record from
    // partner() is still in use after query() adds the next one. A vector could move it.
    std::deque<BreakpointRecord> stored;
    std::vector<MergeGroup> groups;
    std::string X;
};

TEST_F(PartialPairing, ShiftsAroundTheExpectedOffset)
{
    // Repeats every 2 bases, so a Q cut for shift 1 agrees with P at -1 as well, and the tie shows
    // which shift wins.
    const std::string period2 = [] {
        std::string s;
        for (int i = 0; i < 50; ++i)
            s += "AC";
        return s;
    }();
    // Repeats every 4 bases, so -2 and 2 both agree while -1, 0 and 1 do not.
    std::string period4;
    for (int i = 0; i < 25; ++i)
        period4 += "ACGT";
    const struct {
        const std::string* seq;
        int s; // where Q and P agree
        char side;
        uint32_t pos;
        int shiftRange;
        bool found;
        int shift;
        // A negative shift moves the breakpoint into Q's anchored part and a positive one leaves
        // it. For 'L' at 5000, shift -2 gives 5000 + 2 = 5002. For 'R' the count starts from pos -
        // 1: 5000 with shift -1 gives 4999 - 1 = 4998, and 3 with shift -2 gives 0, for which no
        // candidate is made.
        int32_t bp1;
    } cases[] = {
        {&X, 0, 'L', 5000, 2, true, 0, 5000},
        {&X, -1, 'L', 5000, 2, true, -1, 5001},
        {&X, -2, 'L', 5000, 2, true, -2, 5002},
        {&X, 1, 'L', 5000, 2, true, 1, 5000},
        {&X, 2, 'L', 5000, 2, true, 2, 5000},
        {&X, 2, 'L', 5000, 1, false, 0, 0},  // outside the range
        {&X, 0, 'L', 5000, -1, false, 0, 0}, // no shift at all
        {&X, -1, 'R', 5000, 2, true, -1, 4998},
        {&X, -1, 'R', 3, 2, true, -1, 1},
        {&X, -2, 'R', 3, 2, false, 0, 0},     // would break at 0
        {&X, 1, 'R', 3, 2, true, 1, 2},
        {&period2, 1, 'L', 5000, 2, true, -1, 5001}, // -1 and 1 agree: -1 first
        {&period4, 2, 'L', 5000, 2, true, -2, 5002}, // -2 and 2 agree: -2 first
    };
    for (const auto& c : cases) {
        BreakpointRecord& P = partner(*c.seq);
        BreakpointRecord& Q = query(*c.seq, c.s, c.side, c.pos);
        const PreparedQuery prepared(Q);
        std::optional<BndCandidate> out;
        tryPartialPartner(Q, P, prepared.query, 0, 1, groups, 10, 100000, out, 40, 10, c.shiftRange, kK, kMask);
        ASSERT_EQ(out.has_value(), c.found) << c.s << c.side << c.pos << " range " << c.shiftRange;
        if (!out)
            continue;
        EXPECT_EQ(out->shift, c.shift) << c.s << c.side << c.pos;
        EXPECT_EQ(out->bp1, c.bp1) << c.s << c.side << c.pos;
        EXPECT_EQ(out->bp2, 9000);
        EXPECT_EQ(out->first, &Q);
        EXPECT_EQ(out->second, &P);
        EXPECT_EQ(out->contig1, 0);
        EXPECT_EQ(out->contig2, 1);
        EXPECT_EQ(out->hits1 + out->hits2, 0);
        EXPECT_GT(std::min(out->backLen, out->fwdLen), 0);
    }
}

// P stays at 9000, so posQ sets the distance, which on one contig must be above 10 and at most
// 8000: 8990 is 10 away and fails, 8989 is 11 away and passes, 1000 is 8000 away and passes, 999
// is 8001 away and fails.
TEST_F(PartialPairing, PartnerGates)
{
    const struct {
        const char* what;
        uint32_t posQ;
        int32_t contigP;
        bool inactive, noKey;
        int minPartnerLen;
        bool found;
    } cases[] = {
        {"plain", 5000, 0, false, false, 40, true},
        {"10 apart on one contig", 8990, 0, false, false, 40, false},
        {"11 apart", 8989, 0, false, false, 40, true},
        {"at the largest distance", 1000, 0, false, false, 40, true},
        {"beyond it", 999, 0, false, false, 40, false},
        {"beyond it on another contig", 999, 1, false, false, 40, true},
        {"inactive", 5000, 0, true, false, 40, false},
        {"no shared k-mer", 5000, 0, false, true, 40, false},
        {"partner as long as needed", 5000, 0, false, false, 100, true},
        {"partner too short", 5000, 0, false, false, 101, false},
    };
    for (const auto& c : cases) {
        BreakpointRecord& P = partner(X);
        BreakpointRecord& Q = query(X, 0, 'L', c.posQ);
        if (c.inactive)
            P.active = 0;
        if (c.noKey)
            P.seedKey = 0;
        const PreparedQuery prepared(Q);
        // Starts out holding a candidate, so the rejected rows also show that tryPartialPartner
        // empties out instead of leaving an earlier result in it.
        std::optional<BndCandidate> out = BndCandidate();
        tryPartialPartner(Q, P, prepared.query, 0, c.contigP, groups, 10, 8000, out, c.minPartnerLen, 10, 2, kK,
                          kMask);
        EXPECT_EQ(out.has_value(), c.found) << c.what;
    }
}

TEST_F(PartialPairing, SharedKmerProbes)
{
    BreakpointRecord& P = partner(X);
    P.flankKey1 = packedBases(P.seq, 60, kK);
    P.flankKey2 = packedBases(P.seq, 70, kK);
    const uint64_t seed = P.seedKey, flank1 = P.flankKey1, flank2 = P.flankKey2;
    // Neither k-mer is stored in P as a key, so a hit must come from a probe worked out from a and
    // the length of Q. An a of -10 puts the first probe at base 10 of P.
    const uint64_t at10 = packedBases(P.seq, 10, kK), at45 = packedBases(P.seq, 45, kK);
    // The two queries differ in anchored length alone. Q60 has 20 + 40 = 60 bases, so its second
    // probe ends at 61 and starts at 61 - 16 = 45, where at45 was taken. Q99 has 99 bases, which
    // moves that end to 100.
    BreakpointRecord Q60 = makeRecord(pool, 'L', 10, X.substr(0, 20), X.substr(20, 40));
    BreakpointRecord Q99 = makeRecord(pool, 'L', 10, X.substr(0, 20), X.substr(20, 79));
    const struct {
        uint64_t key;
        int a;
        const BreakpointRecord* Q;
        bool shared;
    } cases[] = {
        {seed, 0, &Q60, true},
        {flank1, 0, &Q60, true},
        {flank2, 0, &Q60, true},
        {at10, -10, &Q60, true}, // P's k-mer where Q's anchored end meets it
        {at10, 0, &Q60, false},
        {at45, 0, &Q60, true},   // 1 - 0 + 60 bases: the k-mer ending there
        {at45, 0, &Q99, false},  // that end lies past P
        {~uint64_t(0) & kMask, 0, &Q60, false},
    };
    for (const auto& c : cases) {
        ReverseKmerIndex keys;
        keys[c.key].push_back(0);
        EXPECT_EQ(sharesKmerWithQuery(keys, c.a, *c.Q, P, kK, 100, kMask), c.shared) << c.key << " " << c.a;
    }
}

// Second-stage candidates confirmed by called breakends.
class ConfirmedPairs : public testing::Test {
protected:
    void SetUp() override
    {
        // Only the breakend distance counts: 100 less the distance.
        for (SVScoreSegment& s : params.segment)
            s = {0, 0, 0};
        // With the other segments at zero the score follows from the distance: 0 gives 100, 10
        // gives 90 and 20 gives 80.
        params.segment[5] = {-100, 0, 1};
        std::mt19937 rng(99);
        anchorF = svtest::randomBases(rng, 50);
        anchorS = svtest::randomBases(rng, 50);
    }
    // first: an 'L' record on chr1 breaking at 1000; second: an 'R' record
    // on chr2 breaking at 5000.
    BndResults candidates()
    {
        std::mt19937 rng(3);
        stored.push_back(makeRecord(pool, 'L', 1000, svtest::randomBases(rng, 30), anchorF, 6));
        BreakpointRecord* F = &stored.back();
        // An 'R' record breaks one base before its position, hence 5001 here and 5000 in bp2. Its
        // depth of 3, set below, is less than its 4 supporting reads.
        stored.push_back(makeRecord(pool, 'R', 5001, svtest::randomBases(rng, 30), anchorS, 4));
        F->depth = 20;
        stored.back().depth = 3;
        BndCandidate b;
        b.first = F;
        b.second = &stored.back();
        b.contig1 = 0;
        b.contig2 = 1;
        b.bp1 = 1000;
        b.bp2 = 5000;
        b.junctionSeq1 = b.junctionSeq2 = "";
        BndResults results;
        results["chr1"][0] = {b};
        return results;
    }
    // Returns the text the writer produces. The call also changes the fixture: counter moves on by
    // the ids used and the written records become inactive, so the same candidates cannot be
    // written twice.
    std::string written(const BndResults& results, uint64_t maxDistance, FAHandle* reference = nullptr)
    {
        return svtest::written([&](FILE* f) {
            writeConfirmedBndCandidates(results, positions, f, maxDistance, groups, params, 90.0, 0, reference,
                                        names, counter);
        });
    }

    SequencePool pool;
    std::deque<BreakpointRecord> stored;
    std::string anchorF, anchorS;
    SVScoreParams params;
    BreakendPositionIndex positions;
    std::vector<MergeGroup> groups;
    std::vector<std::string> names = {"chr1", "chr2"};
    uint32_t counter = 0;

private:
    svtest::SampleColumns columns_{true};
};

// End 0 breaks at chr1:1000 and looks for 'R' breakends at or after it; end 1 breaks at chr2:5000
// and looks for 'L' breakends at or before it. When none qualifies the distance is 2147483647, the
// largest 32-bit signed value.
TEST_F(ConfirmedPairs, Distances)
{
    BndResults results = candidates();
    const BndCandidate& b = results["chr1"][0][0];
    const struct {
        char side; // of the called breakend
        const char* contig;
        uint32_t pos;
        uint64_t d0, d1;
    } cases[] = {
        {'R', "chr1", 1000, 0, 2147483647},         // at the breakpoint
        {'R', "chr1", 1007, 7, 2147483647},
        {'R', "chr1", 999, 2147483647, 2147483647}, // only before an 'L' record
        {'L', "chr1", 1000, 2147483647, 2147483647}, // same side: not looked at
        {'L', "chr2", 5000, 2147483647, 0},
        {'L', "chr2", 4990, 2147483647, 10},
        {'L', "chr2", 5001, 2147483647, 2147483647}, // only after an 'R' record
        {'R', "chr2", 4990, 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        positions = BreakendPositionIndex();
        positions.add(c.side, c.contig, c.pos);
        EXPECT_EQ(distanceToCalledBreakend(b, positions, names, 0), c.d0) << c.side << c.contig << c.pos;
        EXPECT_EQ(distanceToCalledBreakend(b, positions, names, 1), c.d1) << c.side << c.contig << c.pos;
    }
    // The nearest of several.
    positions = BreakendPositionIndex();
    for (uint32_t p : {900u, 1003u, 1010u})
        positions.add('R', "chr1", p);
    for (uint32_t p : {4000u, 4996u, 5100u})
        positions.add('L', "chr2", p);
    EXPECT_EQ(distanceToCalledBreakend(b, positions, names, 0), 3u);
    EXPECT_EQ(distanceToCalledBreakend(b, positions, names, 1), 4u);
}

// The limit is exclusive: 5000 - 4950 = 50 fails against a maxDistance of 50, and distance 0 fails
// against 0. The score then picks the filter without holding the lines back: distance 20 scores 80
// and gets q90, distance 10 scores exactly 90 and passes.
TEST_F(ConfirmedPairs, WhatIsWritten)
{
    const struct {
        const char* what;
        char side;
        const char* contig;
        uint32_t pos;
        uint64_t maxDistance;
        int32_t hits1;
        bool inactive;
        const char* qualFilter; // "" when nothing is written
    } cases[] = {
        {"at the breakpoint", 'R', "chr1", 1000, 50, 0, false, "100 PASS"},
        {"maxDistance 0", 'R', "chr1", 1000, 0, 0, false, ""},
        {"first end", 'R', "chr1", 1020, 50, 0, false, "80 q90"},
        {"second end", 'L', "chr2", 4990, 50, 0, false, "90 PASS"},
        {"as far as the limit", 'L', "chr2", 4950, 50, 0, false, ""},
        {"no breakend near", 'R', "chr1", 900, 50, 0, false, ""},
        {"tumor pairs counted", 'R', "chr1", 1000, 50, 1, false, ""},
        {"record already written", 'R', "chr1", 1000, 50, 0, true, ""},
    };
    for (const auto& c : cases) {
        positions = BreakendPositionIndex();
        positions.add(c.side, c.contig, c.pos);
        BndResults results = candidates();
        BndCandidate& b = results["chr1"][0][0];
        b.hits1 = c.hits1;
        if (c.inactive)
            b.second->active = 0;
        // Starting above 0 shows that ids continue from the counter and that it stands still when
        // nothing is written.
        counter = 4;
        const std::string vcf = written(results, c.maxDistance);
        if (!*c.qualFilter) {
            EXPECT_EQ(vcf, "") << c.what;
            EXPECT_EQ(counter, 4u);
            EXPECT_EQ(isActive(*b.first, groups), true) << c.what;
            continue;
        }
        std::istringstream lines(vcf);
        std::string line1, line2;
        std::getline(lines, line1);
        std::getline(lines, line2);
        std::istringstream f1(line1), f2(line2);
        std::string chrom1, pos1, id1, ref1, alt1, qual1, filter1, chrom2, pos2, id2, ref2, alt2, qual2, filter2;
        f1 >> chrom1 >> pos1 >> id1 >> ref1 >> alt1 >> qual1 >> filter1;
        f2 >> chrom2 >> pos2 >> id2 >> ref2 >> alt2 >> qual2 >> filter2;
        EXPECT_EQ(chrom1 + ":" + pos1 + " " + id1 + " " + chrom2 + ":" + pos2 + " " + id2, "chr1:1000 bnd_4 chr2:5000 bnd_5")
            << c.what;
        EXPECT_EQ(qual1 + " " + filter1, c.qualFilter) << c.what;
        EXPECT_EQ(qual2 + " " + filter2, c.qualFilter) << c.what;
        // Without a reference: the first anchored base of the 'L' record,
        // the last one of the 'R' record.
        EXPECT_EQ(ref1, std::string(1, anchorF[0]));
        EXPECT_EQ(ref2, std::string(1, anchorS.back()));
        EXPECT_NE(line1.find("GT:AD\t./.:14,6"), std::string::npos) << line1;
        // The first number is depth less support, 20 - 6 = 14 for the other record; here 3 - 4
        // would be negative, so it is held at 0.
        EXPECT_NE(line2.find("GT:AD\t./.:0,4"), std::string::npos) << line2;
        EXPECT_EQ(counter, 6u);
        EXPECT_FALSE(isActive(*b.first, groups));
        EXPECT_FALSE(isActive(*b.second, groups));
    }
}

TEST_F(ConfirmedPairs, ReferenceBasesAndSharedRecords)
{
    const std::string dir = testutil::scratchDir("svbnd");
    std::mt19937 rng(17);
    const std::string chr1 = svtest::randomBases(rng, 1500), chr2 = svtest::randomBases(rng, 6000);
    std::ofstream(dir + "/ref.fa") << ">chr1\n" << chr1 << "\n>chr2\n" << chr2 << "\n";
    testutil::shellOk("samtools faidx " + testutil::quoted(dir + "/ref.fa"));
    std::unique_ptr<FAHandle> reference = FAHandle::open((dir + "/ref.fa").c_str());
    positions.add('R', "chr1", 1000);
    BndResults results = candidates();
    // A later candidate sharing the first record is passed over.
    BndCandidate again = results["chr1"][0][0];
    // Key 3 follows key 0, so this copy is reached after the first candidate has used up both
    // records.
    results["chr1"][3] = {again};
    const std::string vcf = written(results, 50, reference.get());
    std::istringstream lines(vcf);
    std::vector<std::string> refs;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string chrom, pos, id, ref;
        fields >> chrom >> pos >> id >> ref;
        refs.push_back(ref);
    }
    // Two entries mean one pair of lines. Positions count from 1 and strings from 0, so position
    // 1000 is chr1[999] and 5000 is chr2[4999].
    EXPECT_EQ(refs, (std::vector<std::string>{std::string(1, chr1[999]), std::string(1, chr2[4999])})) << vcf;
    testutil::shellOut("rm -rf " + testutil::quoted(dir));
}

} // namespace
