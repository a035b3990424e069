/*
 * Checks which clip records are brought together as candidates, and in what order, for inversions,
 * deletions and duplications, fusions and insertions. The offering tests put a recording callback
 * in place of a real caller, and its return value says whether a call was made, which steers the
 * rest of the search. The other tests build records from random bases with fixed seeds, run a scan
 * or pairing step and compare the written lines or the candidates. Seeds and candidates point into
 * the record lists, so a list has to be filled and sorted before they are made.
 */
#include "algo/onco/sv/SvPairingScans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "base/coop.h"
#include "sv_test_util.h"

namespace {

using svtest::makeRecord;

// Records of one contig "chr1" from (side, pos) with throwaway sequences.
class Offers : public testing::Test {
protected:
    // Appends in the order given and does not sort, so the cases list their ends by rising
    // position.
    void contig(const std::vector<std::pair<char, uint32_t>>& ends, const std::string& name = "chr1")
    {
        for (const auto& [side, pos] : ends)
            records[name].push_back(makeRecord(pool, side, pos, "ACGTACGTAC", "TTGCATTGCA"));
    }
    // "i j sx sy tol" of every inversion test offered, in order; the tests
    // listed in `accept` report a call.
    std::vector<std::string> inversions(uint32_t gapToLinit, const std::set<std::string>& accept = {})
    {
        // The callback records and answers but retires nothing, so a record whose test was
        // accepted can still turn up in a later round with other sx and sy values.
        std::vector<std::string> offered;
        offerInversions(records, groups, gapToLinit,
                        [&](std::vector<BreakpointRecord>&, const std::string& c, size_t i, size_t j, bool sx,
                            bool sy, uint32_t tol) {
                            std::ostringstream s;
                            s << c << " " << i << " " << j << " " << sx << sy << " " << tol;
                            offered.push_back(s.str());
                            return accept.count(s.str()) > 0;
                        });
        return offered;
    }

    SequencePool pool{4096};
    RecordLists records;
    std::vector<MergeGroup> groups;
};

// Three rounds show in the expected lists: junction pairs on both sides (00, with gapToLinit as
// tolerance), then a single first record against a pair (10), then a pair against a single second
// record (01), both with tolerance 10. A junction pair is two neighbours of opposite sides that
// lie close enough together. The index of a pair is that of its lower record.
TEST_F(Offers, InversionTestsAndTheirOrder)
{
    // Row one, worked: R100, L105 and R110 form the pairs (0,1) and (1,2). They share record 1, so
    // no 00 test is possible. Single 0 meets the pair at 1, giving "0 1 10", and the pair at 0
    // meets single 2, giving "0 2 01". In the last row the accepted "0 2 00" suppresses "0 4 00",
    // while record 2 still gets its own search.
    const struct {
        const char* what;
        std::vector<std::pair<char, uint32_t>> ends;
        uint32_t gapToLinit;
        std::set<std::string> accept;
        std::vector<std::string> offered;
    } cases[] = {
        {"three records: no junction pairs on both sides",
         {{'R', 100}, {'L', 105}, {'R', 110}},
         20,
         {},
         {"chr1 0 1 10 10", "chr1 0 2 01 10"}},
        {"junction gaps of exactly gaptolinit",
         {{'L', 100}, {'R', 120}, {'L', 5000}, {'R', 5020}},
         20,
         {},
         {"chr1 0 2 00 20"}},
        {"gaps of 11 never join the single-record tests",
         {{'L', 100}, {'R', 111}, {'L', 5000}, {'R', 5011}},
         20,
         {},
         {"chr1 0 2 00 20"}},
        {"gaps of 10 join all three",
         {{'L', 100}, {'R', 110}, {'L', 5000}, {'R', 5010}},
         20,
         {},
         {"chr1 0 2 00 20", "chr1 0 2 10 10", "chr1 1 2 10 10", "chr1 0 2 01 10", "chr1 0 3 01 10"}},
        {"a gap above gaptolinit",
         {{'L', 100}, {'R', 121}, {'L', 5000}, {'R', 5010}},
         20,
         {},
         {"chr1 0 2 10 10", "chr1 1 2 10 10"}},
        {"same sides are no junction pair",
         {{'L', 100}, {'L', 105}, {'R', 5000}, {'R', 5005}},
         20,
         {},
         {}},
        {"a call ends the search of its first record",
         {{'L', 100}, {'R', 105}, {'L', 2000}, {'R', 2005}, {'L', 3000}, {'R', 3005}},
         20,
         {"chr1 0 2 00 20", "chr1 0 2 10 10", "chr1 0 2 01 10"},
         {"chr1 0 2 00 20", "chr1 2 4 00 20", "chr1 0 2 10 10", "chr1 1 2 10 10", "chr1 1 4 10 10",
          "chr1 2 4 10 10", "chr1 3 4 10 10", "chr1 0 2 01 10", "chr1 2 4 01 10", "chr1 2 5 01 10"}},
    };
    for (const auto& c : cases) {
        // contig() appends, so records left from the previous case would shift every index in the
        // expected strings.
        records.clear();
        contig(c.ends);
        EXPECT_EQ(inversions(c.gapToLinit, c.accept), c.offered) << c.what;
    }
}

// Retiring record 1 breaks up the pair (0,1), although its gap of 10 would qualify. Only the pair
// (2,3) is left, and record 0 is the one active single before it.
TEST_F(Offers, RetiredRecordsAreNotOffered)
{
    contig({{'L', 100}, {'R', 110}, {'L', 5000}, {'R', 5010}});
    deactivate(records["chr1"][1], groups);
    const std::vector<std::string> expected = {"chr1 0 2 10 10"};
    EXPECT_EQ(inversions(20), expected);
    std::vector<std::pair<size_t, size_t>> offered;
    // Both arguments refer to elements of the list itself, so subtracting the start of the vector
    // gives their indexes. Returning false means no call, which keeps each walk going to the end
    // of the list.
    offerDeletionsAndDuplications(records, groups, [&](BreakpointRecord& a, BreakpointRecord& b, const std::string&) {
        offered.emplace_back(static_cast<size_t>(&a - records["chr1"].data()),
                             static_cast<size_t>(&b - records["chr1"].data()));
        return false;
    });
    // A retired record is skipped as the first of a pair but still arrives as the second, as in
    // (0,1), (2,1) and (3,1). A callback for this scan therefore can't assume that its second
    // record is active. Partners come nearest first: record 2 goes up to 3, then down to 1 and 0.
    const std::vector<std::pair<size_t, size_t>> pairs = {{0, 1}, {0, 2}, {0, 3}, {2, 3}, {2, 1}, {2, 0},
                                                          {3, 2}, {3, 1}, {3, 0}};
    EXPECT_EQ(offered, pairs);
}

std::string rc(const std::string& s)
{
    return reverseComplement(s);
}

// A deletion and a tandem duplication on one contig: the forward walk
// finds the first, the backward walk the second, whichever of the two
// kinds was asked for.
TEST(DeletionDuplicationScan, BothWalks)
{
    // The number of sample columns is not an argument of the scan. This object selects it and has
    // to exist while lines are written.
    svtest::SampleColumns columns(true);
    std::mt19937 rng(41);
    // The fixed seed gives the same bases on every run, and random sequence makes a chance match
    // between distant places very unlikely.
    const std::string ref = svtest::randomBases(rng, 4000);
    auto r = [&](int from, int to) { return ref.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)); };
    SequencePool pool;
    RecordLists records;
    // ref[1000, 2000) deleted; ref[2500, 3000) duplicated in tandem.
    records["chr1"].push_back(makeRecord(pool, 'R', 1001, r(2000, 2040), r(940, 1000)));
    // The same deletion seen from its far end: the clipped bases are the last 40 before the gap
    // and the anchored ones the first 60 after it.
    records["chr1"].push_back(makeRecord(pool, 'L', 2001, r(960, 1000), r(2000, 2060)));
    // In a tandem copy the end of the unit runs into its start. The record at the start therefore
    // carries clipped bases from the end, 2960 to 3000, and the one at 3001 carries bases from the
    // start.
    records["chr1"].push_back(makeRecord(pool, 'L', 2501, r(2960, 3000), r(2500, 2560)));
    records["chr1"].push_back(makeRecord(pool, 'R', 3001, r(2500, 2540), r(2940, 3000)));
    std::vector<MergeGroup> groups;
    std::vector<JunctionSequence> called;
    std::vector<CoverageFileMap> coverage;
    std::vector<std::string> stems;
    uint32_t counter = 0;
    svtest::CandidateLists lists;
    const std::string out = svtest::written([&](FILE* f) {
        EventCallContext ctx{f, called, groups, records, counter, coverage, stems};
        scanDeletionsAndDuplications(ctx, lists.delDupSingles, lists.delDupPairs, 150, 1000000);
    });
    std::istringstream lines(out);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string contig, pos, id, base, alt;
        f >> contig >> pos >> id >> base >> alt;
        kinds.push_back(alt + " " + pos);
    }
    // The deletion keeps the position of its lower record, 1001, while the duplication is printed
    // one base above its own, 2502 for the record at 2501.
    const std::vector<std::string> expected = {"<DEL> 1001", "<DUP> 2502"};
    EXPECT_EQ(kinds, expected) << out;
    // Each call leaves one junction sequence behind in the context.
    EXPECT_EQ(called.size(), 2u);
    // Both events were called directly, so nothing was queued for realignment.
    EXPECT_TRUE(lists.delDupSingles.empty() && lists.delDupPairs.empty());
}

// A seed of 20 bases takes 10 from each side of the junction, so both parts need at least 10. With
// 40 clipped bases it starts at 40 - 10 = 30, and with 10 at 0. The two parts must also reach the
// 40 bases passed in: 10 + 30 is accepted and 10 + 29 is not. An offset of -1 marks a record
// without a seed.
TEST(FusionSeeding, SeedLengthAndWhoSeeds)
{
    EXPECT_EQ(pairingKmerSize(13), 16);
    EXPECT_EQ(pairingKmerSize(3), 4);
    EXPECT_EQ(pairingKmerSize(40), 20);
    const struct {
        int clipped, anchored;
        uint32_t support;
        int seedStart;
        bool listed;
    } cases[] = {
        {9, 60, 10, -1, false},  {10, 30, 10, 0, true},  {10, 29, 10, -1, false},
        {40, 60, 5, 30, false},  {40, 60, 6, 30, true},  {40, 9, 10, -1, false},
    };
    std::mt19937 rng(3);
    SequencePool pool;
    RecordLists records;
    for (const auto& c : cases)
        records["chr1"].push_back(makeRecord(pool, 'L', 100, svtest::randomBases(rng, c.clipped),
                                             svtest::randomBases(rng, c.anchored), c.support));
    SeedLists seeds;
    // Support has to exceed the threshold of 5, not equal it. The record with support 5 still gets
    // its offset of 30 but is left out of the seed list.
    EXPECT_EQ(seedBreakpoints(records, 40, 5, seeds), 20);
    std::vector<const BreakpointRecord*> listed;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const BreakpointRecord& r = records["chr1"][i];
        EXPECT_EQ(r.seedOffset, cases[i].seedStart) << i;
        if (cases[i].listed)
            listed.push_back(&r);
    }
    // Compares addresses, not contents, so the seeds must be the very records of the list, in list
    // order.
    EXPECT_EQ(std::vector<const BreakpointRecord*>(seeds["chr1"].begin(), seeds["chr1"].end()), listed);
}

// Runs the same pairing with one thread and with eight and wants identical results, including
// their order.
TEST(FusionPairing, SameAtAnyThreadCount)
{
    std::mt19937 rng(11);
    std::map<std::string, std::string> genome = {{"chr1", svtest::randomBases(rng, 6000)},
                                                 {"chr2", svtest::randomBases(rng, 6000)}};
    auto g = [&](const std::string& c, int from, int to) {
        return genome[c].substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    };
    SequencePool pool;
    RecordLists records;
    // Junctions joining chr1 after a to chr2 after b, read from both sides.
    for (int i = 0; i < 12; ++i) {
        // The positions run against each other: a rises from 300 to 5250 while b falls from 5700
        // to 750. The slices reach back at most 60 bases, so they stay inside the 6000.
        const int a = 300 + i * 450, b = 5700 - i * 450;
        records["chr1"].push_back(makeRecord(pool, 'R', a + 1, rc(g("chr2", b - 40, b)), g("chr1", a - 60, a)));
        records["chr2"].push_back(makeRecord(pool, 'R', b + 1, rc(g("chr1", a - 40, a)), g("chr2", b - 60, b)));
    }
    // The chr2 records were added by falling position, so they need sorting. This has to come
    // before seeding, because sorting moves records under any pointer already taken.
    for (auto& [name, list] : records)
        std::sort(list.begin(), list.end(),
                  [](const BreakpointRecord& x, const BreakpointRecord& y) { return x.pos < y.pos; });
    const std::map<std::string, int> ordinals = {{"chr1", 0}, {"chr2", 1}};
    std::vector<MergeGroup> groups;
    SeedLists seeds;
    const int k = seedBreakpoints(records, 40, 3, seeds);
    // Flattens the nested results into values that can be compared. The order within each
    // candidate list is kept, so a difference in order alone fails the test.
    auto summary = [](const BndResults& results) {
        std::vector<std::tuple<std::string, int, int, int, int32_t, int32_t, std::string>> v;
        for (const auto& [contig, byIndex] : results)
            for (const auto& [index, list] : byIndex)
                for (const BndCandidate& b : list)
                    v.emplace_back(contig, index, b.contig1, b.contig2, b.bp1, b.bp2, b.junctionSeq1);
        return v;
    };
    std::vector<std::tuple<std::string, int, int, int, int32_t, int32_t, std::string>> first;
    // One thread has to come first, since its result is the reference for the run with eight.
    for (int threads : {1, 8}) {
        thread_coop coop;
        for (int t = 0; t < threads; ++t)
            coop.addThread();
        BndResults pairs;
        // Keeps what the pairing prints out of the test log; the text itself is not checked.
        testing::internal::CaptureStderr();
        pairFusionBreakpoints(seeds, k, groups, 3, 40, 150, ordinals, &coop, pairs);
        testing::internal::GetCapturedStderr();
        coop.shutdown();
        if (threads == 1) {
            first = summary(pairs);
            // At least one candidate for each of the 12 junctions, so the later comparison can't
            // pass on two empty results.
            EXPECT_GE(first.size(), 12u);
        } else {
            EXPECT_EQ(summary(pairs), first);
        }
    }
}

// Of the candidates laid out here only the first qualifies: opposite sides, at most 10 apart,
// support above 3 and a contig with an ordinal. All records share the same sequences, so side,
// distance, support and contig decide.
TEST(InsertionPairing, NeighboursOfOppositeSides)
{
    std::mt19937 rng(13);
    const std::string clip = svtest::randomBases(rng, 30), anchor = svtest::randomBases(rng, 50);
    SequencePool pool;
    RecordLists records;
    auto add = [&](const char* contig, char side, uint32_t pos, uint32_t support = 10) {
        records[contig].push_back(makeRecord(pool, side, pos, clip, anchor, support));
    };
    add("chr1", 'R', 1000);
    add("chr1", 'L', 1010); // 10 apart: an insertion
    add("chr1", 'R', 2000);
    add("chr1", 'L', 2011); // 11 apart
    add("chr1", 'L', 3000);
    add("chr1", 'L', 3002); // same side
    add("chr1", 'R', 4000);
    add("chr1", 'L', 4001, 3); // support at the threshold
    add("chrX", 'R', 1000);
    add("chrX", 'L', 1001); // no ordinal
    std::vector<MergeGroup> groups;
    BndResults insertions;
    pairInsertionBreakpoints(records, groups, {{"chr1", 4}}, 3, insertions);
    // These sizes are asserted because the lookups below need the entries to exist.
    ASSERT_EQ(insertions.size(), 1u);
    ASSERT_EQ(insertions["chr1"].size(), 1u);
    // The first at() takes the index of the lower record, the second the place in its candidate
    // list.
    const BndCandidate& c = insertions["chr1"].at(0).at(0);
    // Sides decide the roles, not positions: the 'L' record at 1010 is first and the 'R' record at
    // 1000 second, yet bp1 is 1000. contig1 is the ordinal from the map, 4.
    EXPECT_EQ(c.first, &records["chr1"][1]);
    EXPECT_EQ(c.second, &records["chr1"][0]);
    EXPECT_EQ(c.contig1, 4);
    EXPECT_EQ(c.bp1, 1000);
}

} // namespace
