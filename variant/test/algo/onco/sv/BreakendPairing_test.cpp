/*
 * Plants junctions in a random two-contig genome and checks which breakpoint records get joined
 * and with what coordinates, shift and inserted bases. The fixture's tests pack records first,
 * then seed them, then pair them; that order matters because the seed lists point into the record
 * lists and the seeds come from the packed bases. The clip of each record in a planted junction
 * holds the other side reverse complemented, so a seed spanning one record's clip edge also occurs
 * in its partner. Two plain tests call the seed rules and the extraction of inserted bases
 * directly, without a pairing run.
 */
#include "algo/onco/sv/BreakendPairing.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "base/coop.h"
#include "sv_test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string rc(const std::string& s)
{
    return reverseComplement(s);
}

// Holds the genome, the records and one reusable pairing run. A test can call pair() several times
// over the same seeds with other limits, since each call starts from empty results.
class Pairing : public testing::Test {
protected:
    void SetUp() override
    {
        // The fixed seed gives each test the same two contigs, so the expected coordinates are
        // repeatable.
        std::mt19937 rng(108);
        genome["chr1"] = svtest::randomBases(rng, 6000);
        genome["chr2"] = svtest::randomBases(rng, 6000);
        contigIndex = {{"chr1", 0}, {"chr2", 1}};
    }
    // Bases [from, to), 0-based. With a 1-based breakpoint a, g(contig, a - 60, a) therefore ends
    // exactly on base a.
    std::string g(const std::string& contig, int from, int to) const
    {
        return genome.at(contig).substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    }
    // A right-clip record whose last anchored base is at 1-based position
    // end; returns its slot in the contig's list.
    size_t add(const std::string& contig, int end, const std::string& clipped, const std::string& anchored,
               char side = 'R', uint32_t support = 5)
    {
        BreakpointRecord r;
        r.side = side;
        // A right clip is placed at its first clipped base, one past the last anchored one: end
        // 2000 gives pos 2001. For another side, end is taken as it stands.
        r.pos = static_cast<uint32_t>(side == 'R' ? end + 1 : end);
        r.supportReads = support;
        r.mapqSum = 60 * support;
        packRecordSequence(r, clipped, anchored, pool);
        records[contig].push_back(r);
        return records[contig].size() - 1;
    }
    // Breakpoints after A[.. a) and B[.. b) joined through `inserted`: the
    // clip of each reads the other side reverse complemented.
    void translocation(const std::string& A, int a, const std::string& B, int b, const std::string& inserted = "",
                       int clip = 40)
    {
        // Inserted bases count towards the clip length: with 5 of them and a clip of 40, 35 bases
        // of the other side follow.
        const int rest = clip - static_cast<int>(inserted.size());
        add(A, a, inserted + rc(g(B, b - rest, b)), g(A, a - 60, a));
        add(B, b, rc(inserted) + rc(g(A, a - rest, a)), g(B, b - 60, b));
    }
    // Rebuilds the seed lists from the current records. They hold pointers into the record
    // vectors, so adding, sorting or clearing records afterwards requires another call before
    // pair().
    void seed(int minMatchLen, int64_t threshold)
    {
        k = pairingKmerSize(minMatchLen);
        seeds.clear();
        for (auto& [contig, list] : records)
            for (BreakpointRecord& r : list)
                if (prepareSeed(r, k, minMatchLen, threshold))
                    seeds[contig].push_back(&r);
        // Kept in run because pair() does not set it; seeding and pairing then work with the same
        // length.
        run.minMatchLen = minMatchLen;
    }
    // Progress lines are captured and dropped unless the caller captures them.
    BndResults pair(uint32_t minDist = 1000, int64_t threshold = 2, thread_coop* coop = nullptr, bool quiet = true)
    {
        // GoogleTest allows one stderr capture at a time, so a test that reads the progress lines
        // itself passes quiet = false.
        if (quiet)
            CaptureStderr();
        BndResults results;
        run.groups = &groups;
        // Separate from the threshold given to seed(), so a test can let a record into the seed
        // lists and still have the pairing turn it down.
        run.threshold = threshold;
        run.k = k;
        run.seeds = &seeds;
        run.minDist = minDist;
        run.results = &results;
        run.contigIndex = &contigIndex;
        runBreakpointPairing(run, coop);
        if (quiet)
            GetCapturedStderr();
        return results;
    }
    // The single candidate of a run, or null when there are none or several. It points into
    // results, which must outlive its use; on a temporary only the null check is meaningful.
    const BndCandidate* only(const BndResults& results)
    {
        size_t n = 0;
        const BndCandidate* c = nullptr;
        for (const auto& [contig, byIndex] : results)
            for (const auto& [index, list] : byIndex) {
                n += list.size();
                c = &list.front();
            }
        return n == 1 ? c : nullptr;
    }

    std::map<std::string, std::string> genome;
    std::map<std::string, int> contigIndex;
    SequencePool pool{4096};
    // Owns the records. Seeds and candidates refer to them by address, which lets tests compare
    // b->first with &records["chr1"][0].
    std::map<std::string, std::vector<BreakpointRecord>> records;
    std::vector<MergeGroup> groups;
    SeedLists seeds;
    PairingRun run;
    int k = 0;
};

TEST(PairingSeeds, KmerSizeAndSeedRules)
{
    EXPECT_EQ(pairingKmerSize(20), 20);
    EXPECT_EQ(pairingKmerSize(50), 20);
    // The k-mer can be longer than the match length asked for: 13 gives 16, while 50 is held at
    // 20.
    EXPECT_EQ(pairingKmerSize(13), 16);
    EXPECT_EQ(pairingKmerSize(8), 8);
    SequencePool pool(1024);
    std::mt19937 rng(5);
    // The 20-base seed is centred on the clip edge, so it needs 10 bases on both sides. A clip of
    // 40 puts it at 40 - 10 = 30 and a clip of 12 at 2; 9 bases on either side leave no seed and
    // offset -1.
    const struct {
        int clipped, anchored;
        uint32_t support;
        int offset;
        bool joins;
    } cases[] = {
        {40, 60, 5, 30, true}, {9, 60, 5, -1, false},  {40, 9, 5, -1, false}, {40, 10, 5, 30, true},
        {40, 60, 2, 30, false}, {12, 60, 5, 2, true}, {10, 5, 5, -1, false},
    };
    for (const auto& c : cases) {
        BreakpointRecord r;
        r.side = 'L';
        r.supportReads = c.support;
        const std::string clipped = svtest::randomBases(rng, c.clipped);
        packRecordSequence(r, clipped, svtest::randomBases(rng, c.anchored), pool);
        EXPECT_EQ(prepareSeed(r, 20, 20, 2), c.joins) << c.clipped << " " << c.anchored;
        // Checked for rejected records too: with support 2, not above the threshold of 2, the
        // offset is still 30 although the record does not join.
        EXPECT_EQ(r.seedOffset, c.offset);
        if (c.joins) {
            // Stored as on the reference for a left clip: the k bases from the offset.
            EXPECT_EQ(unpackBases(&r.seedKey, 0, 20), fullSequence(r).substr(static_cast<size_t>(c.offset), 20));
        }
    }
}

TEST_F(Pairing, TranslocationWithInsertedBases)
{
    const struct {
        const char* inserted;
    } cases[] = {{""}, {"ACGTT"}, {"G"}};
    for (const auto& c : cases) {
        records.clear();
        translocation("chr1", 2000, "chr2", 3000, c.inserted);
        seed(20, 2);
        const BndResults results = pair();
        const BndCandidate* b = only(results);
        ASSERT_TRUE(b) << c.inserted;
        // The junction is reported once, under the contig with the lower index, though both
        // records could find each other.
        EXPECT_EQ(results.begin()->first, "chr1");
        EXPECT_EQ(results.begin()->second.begin()->first, 0);
        EXPECT_EQ(b->first, &records["chr1"][0]);
        EXPECT_EQ(b->second, &records["chr2"][0]);
        EXPECT_EQ(b->contig1, 0);
        EXPECT_EQ(b->contig2, 1);
        // The breakpoint is the last anchored base, not the record's pos of 2001.
        EXPECT_EQ(b->bp1, 2000);
        EXPECT_EQ(b->bp2, 3000);
        // Inserted bases push the partner's clip edge past the searching record's own, so the
        // shift equals their number: 5 for ACGTT.
        EXPECT_EQ(b->shift, static_cast<int>(std::string(c.inserted).size()));
        EXPECT_EQ(b->junctionSeq1, c.inserted);
        EXPECT_EQ(b->junctionSeq2, rc(c.inserted));
        EXPECT_EQ(b->hits1, 0);
    }
    // Unrelated clips find nothing.
    records.clear();
    // These clips come from places far from the partner's anchored bases, so no seed can match
    // across the junction.
    add("chr1", 2000, g("chr2", 100, 140), g("chr1", 1940, 2000));
    add("chr2", 3000, g("chr1", 500, 540), g("chr2", 2940, 3000));
    seed(20, 2);
    EXPECT_TRUE(pair().empty());
}

TEST_F(Pairing, SameContigDistanceAndSupport)
{
    // The breakpoints lie 3000 - 1000 = 2000 apart. The distance must exceed minDist, so 2000
    // finds nothing and 1999 finds the pair.
    translocation("chr1", 1000, "chr1", 3000);
    seed(20, 2);
    EXPECT_TRUE(pair(2000).empty());
    EXPECT_TRUE(only(pair(1999)));
    // A record with only as many reads as the threshold searches nothing.
    EXPECT_TRUE(pair(1999, 5).empty());
    EXPECT_TRUE(only(pair(1999, 4)));
    // Nor does an inactive one.
    deactivate(records["chr1"][0], groups);
    EXPECT_TRUE(pair(1999).empty());
}

TEST_F(Pairing, FlanksOfTenBases)
{
    // k = 8: the seed centre lies four bases into the seed.
    const struct {
        bool forward;
        int flank;
        bool pairs;
    } cases[] = {{true, 9, false}, {true, 10, true}, {false, 9, false}, {false, 10, true}};
    // The changed base lies 9 or 10 bases from the centre, outside the four seed bases on each
    // side, so the seed still matches. Only the flank rule can reject: 9 agreeing bases are too
    // few, 10 are enough.
    for (const auto& c : cases) {
        records.clear();
        translocation("chr1", 2000, "chr2", 3000);
        // The searching record reads anchored (60) then clipped on the
        // partner's seed: break its agreement flank bases past the centre.
        BreakpointRecord& s = records["chr1"][0];
        std::string clipped = clippedSequence(s), anchored = anchoredSequence(s);
        // Index flank leaves exactly flank agreeing bases, 0 to flank - 1, after the centre. On
        // the anchored side the count runs back from index 59, hence 59 - flank.
        if (c.forward)
            clipped[static_cast<size_t>(c.flank)] = clipped[static_cast<size_t>(c.flank)] == 'A' ? 'C' : 'A';
        else
            anchored[static_cast<size_t>(59 - c.flank)] = anchored[static_cast<size_t>(59 - c.flank)] == 'A' ? 'C' : 'A';
        packRecordSequence(s, clipped, anchored, pool);
        // Seeding has to follow the repacking, or the seed would come from the old bases. A
        // minimum match of 8 keeps total length from deciding the outcome.
        seed(8, 2);
        const BndResults results = pair();
        const BndCandidate* b = only(results);
        EXPECT_EQ(b != nullptr, c.pairs) << c.forward << " " << c.flank;
        if (b) {
            EXPECT_EQ(c.forward ? b->fwdLen : b->backLen, 10);
        }
    }
}

TEST_F(Pairing, NegativeShiftNearTheContigStart)
{
    // The partner's clip stops 20 bases short of the junction, so the seed
    // centre lies 20 bases before the searching record's breakpoint.
    const auto build = [&](int end, bool weakForward) {
        records.clear();
        const std::string A = "chr1", B = "chr2";
        const int a = 2000, b = 3000;
        std::string anchoredS = g(A, a - 60, a);
        if (weakForward) // agreement ends 12 bases past the seed centre
            anchoredS[52] = anchoredS[52] == 'A' ? 'C' : 'A';
        BreakpointRecord s;
        s.side = 'R';
        s.pos = static_cast<uint32_t>(end + 1);
        s.supportReads = 5;
        packRecordSequence(s, rc(g(B, b - 20, b)), anchoredS, pool);
        records["chr1"].push_back(s);
        BreakpointRecord p;
        p.side = 'R';
        p.pos = static_cast<uint32_t>(b + 1);
        p.supportReads = 5;
        // stored: A[a - 40, a - 20) | A[a - 20, a) + rc(B[b - 60, b))
        packRecordSequence(p, rc(g(A, a - 40, a - 20)), g(B, b - 60, b) + rc(g(A, a - 20, a)), pool);
        records["chr2"].push_back(p);
        seed(20, 2);
        return pair();
    };
    // At end 999 the breakpoint becomes 999 - 20 = 979. At end 14 it would be -6, so the centre
    // moves 30 bases forward: the lengths go from 20 + 40 to 50 + 10, the shift to 10 and the
    // breakpoint to 24. With only 12 forward bases the centre can move just 2, giving 14 - 18 =
    // -4, and the pair is dropped.
    const struct {
        int end;
        bool weak;
        bool pairs;
        int shift, bp1, backLen, fwdLen;
    } cases[] = {
        {999, false, true, -20, 979, 20, 40},  // far from the start: the breakpoint moves back
        {14, false, true, 10, 24, 50, 10},     // re-balanced: forward cut to 10
        {14, true, false, 0, 0, 0, 0},         // even re-balanced it lies before the start
        {999, true, true, -20, 979, 20, 12},
    };
    for (const auto& c : cases) {
        const BndResults results = build(c.end, c.weak);
        const BndCandidate* b = only(results);
        ASSERT_EQ(b != nullptr, c.pairs) << c.end << " " << c.weak;
        if (!b)
            continue;
        EXPECT_EQ(b->shift, c.shift) << c.end << " " << c.weak;
        EXPECT_EQ(b->bp1, c.bp1);
        EXPECT_EQ(b->backLen, c.backLen);
        EXPECT_EQ(b->fwdLen, c.fwdLen);
    }
}

// Many junctions on both contigs: every thread count finds the same pairs,
// and progress is reported once per 5 percent bucket.
TEST_F(Pairing, ThreadCountsAgreeAndProgressLines)
{
    std::mt19937 rng(7);
    std::vector<std::tuple<std::string, int, std::string, int>> joins;
    // Contigs alternate so that junctions fall both within and between them, and every fourth one
    // gets 1 to 7 inserted bases.
    for (int i = 0; i < 24; ++i) {
        const std::string A = i % 3 ? "chr1" : "chr2";
        const std::string B = i % 2 ? "chr2" : "chr1";
        const int a = 200 + i * 230;
        const int b = 5800 - i * 230;
        translocation(A, a, B, b, i % 4 ? "" : svtest::randomBases(rng, i % 7 + 1));
    }
    // Sort each contig's records by position, as the stage reads them.
    for (auto& [contig, list] : records)
        std::sort(list.begin(), list.end(), [](const BreakpointRecord& x, const BreakpointRecord& y) {
            return x.pos < y.pos;
        });
    // Must come after the sort, which moves records between slots and would leave earlier seed
    // pointers on the wrong ones.
    seed(20, 2);
    // Flattens the results in map and list order, so comparing two runs also compares the order of
    // candidates. Partner addresses are comparable because the records stay put between runs.
    const auto summary = [](const BndResults& results) {
        std::vector<std::tuple<std::string, int, const BreakpointRecord*, int, int, int, std::string>> v;
        for (const auto& [contig, byIndex] : results)
            for (const auto& [index, list] : byIndex)
                for (const BndCandidate& b : list)
                    v.emplace_back(contig, index, b.second, b.bp1, b.bp2, b.shift, b.junctionSeq1);
        return v;
    };
    CaptureStderr();
    // The run without a coop is the reference. A minDist of 100 keeps close junctions on one
    // contig, such as i = 14 with breakpoints 3420 and 2580, which the default of 1000 would drop.
    const auto inline_ = summary(pair(100, 2, nullptr, false));
    const std::string progress = GetCapturedStderr();
    EXPECT_GE(inline_.size(), 24u);
    for (int threads : {1, 8}) {
        thread_coop coop;
        for (int t = 0; t < threads; ++t)
            coop.addThread();
        EXPECT_EQ(summary(pair(100, 2, &coop)), inline_) << threads;
        coop.shutdown();
    }

    std::istringstream lines(progress);
    // Since -1 / 5 is 0 in C++, the first line must already report at least 5 percent.
    int last = -1, count = 0;
    for (std::string line; std::getline(lines, line);) {
        int pct = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "VAdi 2nd stage: progress %d%%, elapsed", &pct), 1) << line;
        EXPECT_NE(line.find(", est remaining "), std::string::npos);
        EXPECT_NE(line.find("MB, peak mem "), std::string::npos);
        // Each line must enter a higher bucket: 12 after 10 would fail, as both fall in bucket 2.
        EXPECT_GT(pct / 5, last / 5) << progress;
        last = pct;
        ++count;
    }
    EXPECT_EQ(last, 100);
    EXPECT_GE(count, 5);
    // Buckets 1 to 20 are the only ones that can be reported, one line each.
    EXPECT_LE(count, 20);
}

TEST(PairingJunction, InsertedSequenceOrientation)
{
    // Q = 10 anchored bases then the clip; 4 inserted bases after the anchor.
    const std::string q = "AAAAAAAAAA" "ACCG" "TTTTTTTTTT";
    // Padding and sequence together make 32 bases: 8 + 24.
    const int pad = 32 - static_cast<int>(q.size());
    const std::vector<uint64_t> words = svtest::packAt(q, pad);
    // The result is limited both by the shift and by how far the match runs past the 10 anchored
    // bases: a match of 12 yields 2 of the 4 inserted bases, one of 10 none. The left flag reverse
    // complements the first sequence and the right flag the second, turning ACCG into CGGT.
    const struct {
        int shift, qStart, matchLen;
        bool left, right;
        const char *seq1, *seq2;
    } cases[] = {
        {4, 0, 24, false, false, "ACCG", "ACCG"},
        {4, 0, 24, true, false, "CGGT", "ACCG"},
        {4, 0, 24, false, true, "ACCG", "CGGT"},
        {4, 0, 12, false, false, "AC", "AC"}, // the match reaches 2 bases past the anchor
        {4, 0, 10, false, false, "", ""},
        {0, 0, 24, false, false, "", ""},
    };
    for (const auto& c : cases) {
        // Starting from "x" shows that the call overwrites both strings even when nothing is
        // inserted.
        std::string s1 = "x", s2 = "x";
        insertedSequenceAtJunction(c.shift, words.data(), c.qStart, 10, c.matchLen, c.left, c.right, s1, s2, pad);
        EXPECT_EQ(s1, c.seq1);
        EXPECT_EQ(s2, c.seq2);
    }
}

} // namespace
