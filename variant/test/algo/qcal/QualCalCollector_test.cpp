// Counting reads into recalibration cells: what is counted where, what is
// never counted, BAQ spreading of errors, read-group keys, and folding
// thread copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/QualCalCollector.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

// One whole error in the fixed-point errors field, so shares of an error can be added as integers.
constexpr uint64_t kUnit = uint64_t(1) << 24;

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// Holds a 2000-base contig and a collector with the single group rg1, whose cells are in
// counts[0]. Tests build reads with read(), count them and inspect sections: event 0 is
// mismatches, 1 and 2 are insertions and deletions.
class Counting : public testing::Test {
protected:
    Counting() : ref_(randomBases(2000, 5))
    {
        group_.id = "rg1";
        group_.platform = "ILLUMINA";
        group_.platformUnit = nullptr;
        group_.index = 0;
        group_.header = nullptr;
        // The unit is null here as in group_, so reads and collector describe the group alike.
        c_.registerRGId("rg1", nullptr, "ILLUMINA");
    }

    // A read of rg1 at 0-based pos with the reference's bases, edited by
    // the caller through seq (same length as the aligned reference).
    std::unique_ptr<BAMRead> read(int pos, const std::string& cigar, const std::string& seq,
                                  const std::string& qual, int flag = 0,
                                  const std::string& tags = "")
    {
        // SAM positions are 1-based, hence pos + 1. The tags are appended as they are, so a
        // non-empty string must begin with a tab.
        const std::string sam = "r\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) +
                                "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual + tags;
        BamPtr rec = recordFromSam(sam, {"c1"});
        return std::make_unique<BAMRead>(rec.get(), &group_, 0);
    }
    std::string refAt(int pos, int n) const { return ref_.substr(static_cast<size_t>(pos), static_cast<size_t>(n)); }

    void count(QualCalCollector& c, const std::vector<Read*>& reads,
               std::vector<int32_t> absolute = {})
    {
        // The lowest read start becomes the origin of the region. At least one read is needed, or
        // base stays at UINT32_MAX.
        uint32_t base = UINT32_MAX;
        for (Read* r : reads)
            base = std::min(base, r->pos);
        // Known sites come as flat begin, end pairs on the contig and are made relative to base:
        // {110, 112} with a read at 100 becomes {10, 12}. The vector is taken by value, so the
        // caller's copy keeps its contig positions.
        for (int32_t& x : absolute)
            x -= static_cast<int32_t>(base);
        c.processReads(base, base + 1000, base, ref_.data(), static_cast<int64_t>(ref_.size()),
                       absolute.data(), static_cast<int>(absolute.size() / 2), reads.data(),
                       reads.data() + reads.size(), 16, static_cast<uint32_t>(ref_.size()), {0});
    }
    void count(const std::vector<Read*>& reads, std::vector<int32_t> absolute = {})
    {
        count(c_, reads, std::move(absolute));
    }

    // A section starts with one cell for the whole read group, followed by one per quality, then
    // the context cells and then the cycle cells. The offset counts from the section's start.
    const QCalCount& cell(int event, int offset = 0) const
    {
        return c_.counts[0].get(static_cast<size_t>(c_.sectionOffset(event) + offset));
    }
    const QCalCount& quality(int event, int q) const { return cell(event, 1 + q); }
    // Sum of a cell range's observations and errors in one section.
    std::pair<int64_t, uint64_t> sum(int event, int from, int to) const
    {
        // The range is half-open, so contextsFrom(), cyclesFrom() and sectionEnd() can be chained
        // without counting a cell twice.
        int64_t n = 0;
        uint64_t e = 0;
        for (int i = from; i < to; ++i) {
            n += cell(event, i).observations;
            e += cell(event, i).errors;
        }
        return {n, e};
    }
    static int contextsFrom(int) { return 1 + QualCalCollector::kQualities; }
    // Each quality has its own run of context slots, and their number depends on the event.
    int cyclesFrom(int event) const
    {
        return contextsFrom(event) + QualCalCollector::kQualities * c_.contextSlots(event);
    }
    int sectionEnd(int event) const { return c_.sectionSize[event]; }

    std::string ref_;
    ReadGroup group_{};
    QualCalCollector c_;
};

// Each base adds one observation to the group cell, to a quality, to a context and to a cycle, so
// all four sums are 50 in each section.
TEST_F(Counting, MatchingReadCountsEveryBaseInEverySection)
{
    auto r = read(100, "50M", refAt(100, 50), std::string(50, '?'));
    count({r.get()});
    // The array is created only when something is counted, and the checks below read through it.
    ASSERT_TRUE(c_.counts[0]);
    for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(cell(e).observations, 50);
        EXPECT_EQ(cell(e).errors, 0u);
        EXPECT_EQ(sum(e, contextsFrom(e), cyclesFrom(e)).first, 50);
        EXPECT_EQ(sum(e, cyclesFrom(e), sectionEnd(e)).first, 50);
    }
    // '?' is 63, so its quality is 30. The indel sections are indexed by the character itself, 45
    // + 33 = 78, and not by the quality.
    EXPECT_EQ(quality(0, 30).observations, 50);
    // Without BI / BD, insertions and deletions count at quality 45 ('N').
    EXPECT_EQ(quality(1, 78).observations, 50);
    EXPECT_EQ(quality(2, 78).observations, 50);
}

TEST_F(Counting, KnownSitesLowQualitiesAndNonBasesCountNowhere)
{
    std::string seq = refAt(100, 50);
    std::string qual(50, '?');
    qual[20] = '&';      // quality 5
    qual[25] = static_cast<char>(33 + 100); // above 93: read-group cell only
    seq[30] = 'N';
    auto r = read(100, "50M", seq, qual);
    // The pair is half-open and masks two bases, 110 and 111.
    count({r.get()}, {110, 112});
    for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(cell(e).observations, 46); // 50 - 2 known - q5 - N
        // The base of quality 100 is in the group cell but has no quality cell, which leaves 45
        // mismatch observations. Indels use their default quality instead of the base's, so they
        // keep 46.
        EXPECT_EQ(sum(e, 1, contextsFrom(e)).first, e == 0 ? 45 : 46);
    }
    EXPECT_EQ(quality(0, 5).observations, 0);
}

TEST_F(Counting, IndelsAtReadEndsMarkNoBase)
{
    // An insertion first on a forward read, last on a reverse read, and a
    // deletion first in the list: no base takes the event.
    auto a = read(100, "2I48M", "TT" + refAt(100, 48), std::string(50, '?'));
    // Flag 16 marks a reverse read, which was sequenced from its right end, so this insertion too
    // lies at the start of sequencing.
    auto b = read(300, "48M2I", refAt(300, 48) + "TT", std::string(50, '?'), 16);
    // The leading deletion takes positions 500 and 501, so the bases come from 502 on.
    auto d = read(500, "2D48M", refAt(502, 48), std::string(50, '?'));
    count({a.get(), b.get(), d.get()});
    // Inserted bases are still observed; only the deleted positions have no base to count.
    EXPECT_EQ(cell(1).observations, 50 + 50 + 48);
    EXPECT_EQ(cell(1).errors, 0u);
    EXPECT_EQ(cell(2).errors, 0u);
    EXPECT_EQ(cell(0).errors, 0u);
}

TEST_F(Counting, AMismatchIsSharedOverItsUncertainStretch)
{
    // The last base mismatches: it may as well be an insertion, so its place
    // is uncertain and its error is shared with the base before it.
    std::string seq = refAt(100, 50);
    // Picks a base that surely differs from the reference, whatever the random contig holds.
    seq[49] = seq[49] == 'A' ? 'C' : 'A';
    auto r = read(100, "50M", seq, std::string(50, '?'));
    count({r.get()});
    EXPECT_EQ(cell(0).observations, 50);
    EXPECT_EQ(cell(0).errors, kUnit);
    int cyclesWithErrors = 0;
    uint64_t total = 0;
    for (int i = cyclesFrom(0); i < sectionEnd(0); ++i) {
        cyclesWithErrors += cell(0, i).errors != 0;
        total += cell(0, i).errors;
    }
    EXPECT_GE(cyclesWithErrors, 2);
    // Shares are rounded to integers and may lose a few units: a third of 2^24 is 5592405, and
    // three of them make 16777215. The group cell above is not made of shares and is compared
    // exactly.
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(kUnit), 3.0);
    EXPECT_NEAR(static_cast<double>(quality(0, 30).errors), static_cast<double>(kUnit), 3.0);
}

TEST_F(Counting, ContigEndRuleDropsReadsWithEventsOnly)
{
    // The 50 bases end exactly at the contig's last position.
    const int pos = 2000 - 50;
    auto clean = read(pos, "50M", refAt(pos, 50), std::string(50, '?'));
    std::string seq = refAt(pos, 50);
    seq[10] = seq[10] == 'A' ? 'C' : 'A';
    auto mismatch = read(pos, "50M", seq, std::string(50, '?'));
    // The read with the mismatch goes first: once the other one is counted the array exists, and a
    // dropped read could no longer be told by its absence.
    count({mismatch.get()});
    EXPECT_FALSE(c_.counts[0]);
    count({clean.get()});
    ASSERT_TRUE(c_.counts[0]);
    EXPECT_EQ(cell(0).observations, 50);
}

TEST_F(Counting, ReadsWithGapsOrUnknownGroupsAreSkipped)
{
    // 20 bases from 100 to 119, a gap of 100, then 30 bases from 220. The sequence follows the
    // reference, so only the gap can cause the skip.
    auto gapped = read(100, "20M100N30M", refAt(100, 20) + refAt(220, 30), std::string(50, '?'));
    QualCalCollector::ReadLayout lay = c_.readLayout(gapped.get(), 2000, nullptr);
    EXPECT_TRUE(lay.skip);
    auto r = read(100, "50M", refAt(100, 50), std::string(50, '?'));
    QualCalCollector other;
    // An empty list of reads must not create the count array, and neither must the next call,
    // whose group index is -1.
    c_.processReads(100, 1000, 100, ref_.data(), 2000, nullptr, 0, nullptr, nullptr, 4, 2000, {0});
    std::vector<Read*> reads{r.get()};
    c_.processReads(100, 1100, 100, ref_.data(), 2000, nullptr, 0, reads.data(), reads.data() + 1,
                    4, 2000, {-1});
    EXPECT_FALSE(c_.counts[0]);
}

TEST_F(Counting, ThreadCopiesFoldToOneCollector)
{
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::mt19937 rng(9);
    for (int i = 0; i < 40; ++i) {
        // Reads start at 50 to 1849 and end by 1909, well inside the contig, so the rule for its
        // end does not drop any.
        const int pos = 50 + static_cast<int>(rng() % 1800);
        std::string seq = refAt(pos, 60);
        for (int k = 0; k < 3; ++k)
            if (rng() % 2)
                seq[rng() % 60] = "ACGT"[rng() % 4];
        std::string qual(60, '?');
        for (char& q : qual)
            q = static_cast<char>(33 + 10 + rng() % 30);
        owned.push_back(read(pos, "60M", seq, qual, (rng() % 2) ? 16 : 0));
    }
    std::vector<Read*> all, first, second;
    // Multiples of three go to second, so the halves differ in size: 26 and 14 reads.
    for (size_t i = 0; i < owned.size(); ++i) {
        all.push_back(owned[i].get());
        (i % 3 ? first : second).push_back(owned[i].get());
    }
    count(all);
    QualCalCollector master;
    master.registerRGId("rg1", nullptr, "ILLUMINA");
    // The copies take over the registered group, so they can count without registering it again.
    QualCalCollector a(master), b(master);
    count(a, first);
    count(b, second);
    master.absorb(a);
    master.absorb(b);
    // Absorbing takes the counts out of the copy, so they cannot be added a second time.
    EXPECT_FALSE(a.counts[0]);
    ASSERT_TRUE(master.counts[0]);
    // Observations and errors are integers, so the order in which reads and copies are added
    // cannot change them and the cells must be equal.
    for (int32_t i = 0; i < c_.cellsPerGroup; ++i) {
        ASSERT_EQ(master.counts[0][static_cast<size_t>(i)].observations,
                  c_.counts[0][static_cast<size_t>(i)].observations) << i;
        ASSERT_EQ(master.counts[0][static_cast<size_t>(i)].errors, c_.counts[0][static_cast<size_t>(i)].errors) << i;
    }
}

// Cells are read through the blocks written: cells at block edges and in
// the last, short block add up, and unwritten cells read as zero.
TEST(CountArray, AddsWrittenCellsAtBlockEdges)
{
    // Three full blocks of 256 cells and a last one of 17, 785 in all.
    const size_t n = 3 * 256 + 17;
    QCalCountArray a(n), b(n);
    // Cell 255 is written in both arrays and must hold the sum: 256 + 1 observations and 7 + 255
    // errors. Cell 768, n - 17, is the first of the short block.
    const std::vector<size_t> inA = {0, 255, 256, n - 1}, inB = {255, 511, 512, n - 17};
    for (size_t i : inA)
        a[i] = {static_cast<int64_t>(i + 1), 7};
    for (size_t i : inB)
        b[i] = {1, static_cast<uint64_t>(i)};
    a.add(b);
    for (size_t i = 0; i < n; ++i) {
        // Works out the expected sum from the index lists, so cells written in neither array are
        // checked to be zero.
        const bool x = std::count(inA.begin(), inA.end(), i), y = std::count(inB.begin(), inB.end(), i);
        EXPECT_EQ(a.get(i).observations, (x ? static_cast<int64_t>(i + 1) : 0) + (y ? 1 : 0)) << i;
        EXPECT_EQ(a.get(i).errors, (x ? 7u : 0u) + (y ? i : 0u)) << i;
    }
    // Cell 0 was written only in a, so adding must leave b as it was.
    EXPECT_EQ(b.get(0).observations, 0);
}

TEST_F(Counting, ReadsWaitingForTheirBaqCountAsReadsCountedAlone)
{
    // Enough reads with events to fill several BAQ batches, of mixed shapes
    // (clips and indels change the band), masked by known sites: the counts
    // equal those of the same reads given one at a time.
    struct Shape {
        // The lengths that follow spell out the same CIGAR for building the sequence, so the two
        // must agree: 25M3D35M is 25 before, 3 deleted and 35 after.
        const char* cigar;
        int before, inserted, deleted, after, clipFront, clipBack;
    };
    const Shape shapes[] = {{"60M", 60, 0, 0, 0, 0, 0},          {"30M2I28M", 30, 2, 0, 28, 0, 0},
                            {"25M3D35M", 25, 0, 3, 35, 0, 0},     {"5S55M", 55, 0, 0, 0, 5, 0},
                            {"52M8S", 52, 0, 0, 0, 0, 8},         {"20M1I39M", 20, 1, 0, 39, 0, 0}};
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::mt19937 rng(21);
    for (int i = 0; i < 300; ++i) {
        const Shape& s = shapes[rng() % std::size(shapes)];
        const int pos = 50 + static_cast<int>(rng() % 1800);
        // Clipped and inserted bases are random, while the stretches before and after follow the
        // reference, the second one starting beyond the deleted bases.
        std::string seq = randomBases(static_cast<size_t>(s.clipFront), 100 + static_cast<unsigned>(i)) +
                          refAt(pos, s.before) + randomBases(static_cast<size_t>(s.inserted), 7) +
                          refAt(pos + s.before + s.deleted, s.after) +
                          randomBases(static_cast<size_t>(s.clipBack), 200 + static_cast<unsigned>(i));
        // The end of the unclipped part within the read. Substitutions fall between clipFront and
        // this index, so clips are left alone: 5 to 59 for 5S55M, 0 to 51 for 52M8S.
        const size_t aligned = static_cast<size_t>(s.clipFront + s.before + s.inserted + s.after);
        for (int k = 0; k < 2; ++k)
            if (rng() % 3)
                seq[static_cast<size_t>(s.clipFront) + rng() % (aligned - static_cast<size_t>(s.clipFront))] =
                    "ACGT"[rng() % 4];
        std::string qual(seq.size(), '?');
        // Qualities run from 2 to 41, so some bases fall at or below the 5 that an earlier test
        // finds uncounted.
        for (char& q : qual)
            q = static_cast<char>(33 + 2 + rng() % 40);
        owned.push_back(read(pos, s.cigar, seq, qual, (rng() % 2) ? 16 : 0));
    }
    std::vector<int32_t> known;
    // Two known bases every 97 positions: 90 and 91, 187 and 188, and so on.
    for (int32_t p = 90; p < 1900; p += 97)
        known.insert(known.end(), {p, p + 2});
    std::vector<Read*> all;
    for (const auto& r : owned)
        all.push_back(r.get());
    std::sort(all.begin(), all.end(), [](const Read* a, const Read* b) { return a->pos < b->pos; });
    count(all, known);
    QualCalCollector alone;
    alone.registerRGId("rg1", nullptr, "ILLUMINA");
    // One read per call leaves nothing to share a batch with. Each call shifts its own copy of the
    // known sites by that read's start.
    for (Read* r : all)
        count(alone, {r}, known);
    ASSERT_TRUE(c_.counts[0]);
    ASSERT_TRUE(alone.counts[0]);
    // Without errors in the counts the comparison below would say nothing about BAQ.
    EXPECT_GT(c_.counts[0][0].errors, 0u);
    for (int32_t i = 0; i < c_.cellsPerGroup; ++i) {
        ASSERT_EQ(alone.counts[0][static_cast<size_t>(i)].observations,
                  c_.counts[0][static_cast<size_t>(i)].observations) << i;
        ASSERT_EQ(alone.counts[0][static_cast<size_t>(i)].errors, c_.counts[0][static_cast<size_t>(i)].errors) << i;
    }
}

// A unit gives the key PU plus the unit, a missing unit RG plus the id, and PACBIO the bare id.
// Platform names are compared without regard to case, so a and b share a group and five
// registrations make four groups.
TEST(CollectorGroups, KeysByUnitIdAndPlatform)
{
    QualCalCollector c;
    testing::internal::CaptureStderr();
    c.registerRGId("a", "unit1", "ILLUMINA");
    c.registerRGId("b", "unit1", "illumina");
    c.registerRGId("p", "unit2", "PACBIO");
    c.registerRGId("s", nullptr, "SOLID");
    c.registerRGId("x", nullptr, "FOO");
    const std::string err = testing::internal::GetCapturedStderr();
    // An unsupported platform draws a warning but still gets a group, with platform -1.
    EXPECT_EQ(err,
              "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n"
              "Warning: Unsupported platform: FOO, no recalibration will be performed. \n");
    ASSERT_EQ(c.groups.size(), 4u);
    EXPECT_EQ(c.groups[0].key, "PUunit1");
    EXPECT_EQ(c.groups[0].platform, 0);
    EXPECT_EQ(c.groups[1].key, "p");
    EXPECT_EQ(c.groups[2].key, "RGs");
    EXPECT_EQ(c.groups[2].platform, -1);
    EXPECT_EQ(c.groupMembers.at("PUunit1"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.groupMembers.count("p"), 0u);
    EXPECT_EQ(c.getRGId("a", "unit1", "ILLUMINA"), 0);
    EXPECT_EQ(c.getRGId("z", "unit1", nullptr), 0); // no PL, same unit
    EXPECT_EQ(c.getRGId("p", "unit2", "PACBIO"), 1);
    // A lookup gives -1 for a unit that was not registered and adds no group.
    EXPECT_EQ(c.getRGId("q", "unit9", "ILLUMINA"), -1);

    // A copy keeps the groups and a count slot for each, but not the key index.
    const QualCalCollector copy(c);
    EXPECT_EQ(copy.groups.size(), 4u);
    EXPECT_TRUE(copy.keyIndex.empty());
    EXPECT_EQ(copy.counts.size(), 4u);
}

// Uncertainty comes from the qualities here: a base of quality 4 is always
// certain (4 - 4), one of 255 never (BAQ is at most 99).
struct SpreadCase {
    // Positions in uncertain get quality 255, those in flagged carry one error each, and expected
    // is the share of each base afterwards.
    const char* name;
    int n;
    std::vector<int> uncertain;
    std::vector<int> flagged;
    std::vector<double> expected;
};

// A stretch takes in one certain neighbour on each side, if there is one, and its errors are
// averaged. Base 5 alone spreads over 4 to 6, a third each; bases 0 and 1 have no left neighbour
// and spread over 0 to 2.
TEST(Spreading, ErrorsOfAnUncertainStretchBecomeTheirMean)
{
    const double third = 1.0 / 3;
    const SpreadCase cases[] = {
        {"certain read keeps its flags", 8, {}, {5}, {0, 0, 0, 0, 0, 1, 0, 0}},
        {"one uncertain base and its neighbours", 8, {5}, {5}, {0, 0, 0, 0, third, third, third, 0}},
        {"stretch at the read start", 6, {0, 1}, {1}, {third, third, third, 0, 0, 0}},
        {"stretch open at the read end", 6, {4, 5}, {5}, {0, 0, 0, third, third, third}},
        {"two stretches", 8, {1, 5}, {1, 6}, {third, third, third, 0, third, third, third, 0}},
    };
    const std::string window = randomBases(40, 11);
    for (const SpreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> quals(static_cast<size_t>(c.n), 4);
        for (int u : c.uncertain)
            quals[static_cast<size_t>(u)] = 255;
        std::vector<int32_t> flags(static_cast<size_t>(c.n), 0), none(static_cast<size_t>(c.n), 0);
        for (int f : c.flagged)
            flags[static_cast<size_t>(f)] = 1;
        std::vector<double> out(static_cast<size_t>(c.n)), o1(out), o2(out);
        // One list for each event. Only the first carries flags; the other two share a list of
        // zeros but need outputs of their own.
        const int32_t* const f3[3] = {flags.data(), none.data(), none.data()};
        double* const out3[3] = {out.data(), o1.data(), o2.data()};
        const QualCalCollector::Block block{BLOCK_ALIGNED, c.n};
        QualCalCollector col;
        // Cut at offset 3 of the window, which is also the read's place passed to the call, so the
        // bases match along the diagonal.
        const std::string bases = window.substr(3, static_cast<size_t>(c.n));
        ASSERT_EQ(col.fractionalErrors(c.n, quals.data(), bases.data(), window.data(), 20, &block, 1,
                                       3, 0, c.n, false, f3, out3),
                  0);
        for (int i = 0; i < c.n; ++i)
            EXPECT_NEAR(out[static_cast<size_t>(i)], c.expected[static_cast<size_t>(i)], 1e-12) << i;
    }
}

TEST(Spreading, ReadsBaqCannotPlaceAreNotCounted)
{
    const std::string window = randomBases(40, 11);
    std::vector<uint8_t> quals(10, 30);
    std::vector<int32_t> flags(10, 0);
    std::vector<double> out(10);
    const int32_t* const f3[3] = {flags.data(), flags.data(), flags.data()};
    // The three outputs may share a buffer, as only the return value is checked: 1 means the read
    // is not counted, 0 that it is.
    double* const out3[3] = {out.data(), out.data(), out.data()};
    QualCalCollector c;
    const QualCalCollector::Block m{BLOCK_ALIGNED, 10}, bad{-1, 10};
    const char* bases = window.data() + 3;
    EXPECT_EQ(c.fractionalErrors(10, quals.data(), bases, window.data(), 20, &m, 1, 3, 0, 10, true, f3, out3), 1);
    // An empty range, 4 to 4, is turned down like the call before it. The one-base range 4 to 5
    // below also prints a warning, hence the capture.
    EXPECT_EQ(c.fractionalErrors(10, quals.data(), bases, window.data(), 20, &m, 1, 3, 4, 4, false, f3, out3), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.fractionalErrors(10, quals.data(), bases, window.data(), 20, &m, 1, 3, 4, 5, false, f3, out3), 1);
    EXPECT_EQ(c.fractionalErrors(10, quals.data(), bases, window.data(), 20, &bad, 1, 3, 0, 10, false, f3, out3), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: query length is 1. Skip this read\nError: unrecognized CIGAR operator2 -1\n");
}

TEST(Spreading, BaqOfAPerfectMatchIsHighAndPlacesEveryBase)
{
    const std::string window = randomBases(60, 12);
    const std::string query = window.substr(3, 50);
    std::vector<uint8_t> quals(50, 30);
    std::vector<int32_t> state(50);
    std::vector<uint8_t> baq(50);
    QualCalCollector c;
    // The window has three spare bases on either side of the 50-base read.
    c.baqHmm(window.data(), 56, query.data(), 50, quals.data(), state.data(), baq.data());
    for (int i = 0; i < 50; ++i) {
        // Base i lies at window position 3 + i in state M, so the values run from 12 for the first
        // base to 208 for the last.
        EXPECT_EQ(state[static_cast<size_t>(i)], (3 + i) * 4) << i;
        EXPECT_GE(baq[static_cast<size_t>(i)], 30) << i;
    }
    // An n on either side emits 1: a read of n bases still places every
    // base, on the diagonal.
    const std::string ns(50, 'n');
    c.baqHmm(window.data(), 56, ns.data(), 50, quals.data(), state.data(), baq.data());
    // A remainder of 0 is the match state. The position is not checked, since a read of n bases
    // fits equally well at several offsets.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(state[static_cast<size_t>(i)] % 4, 0) << i;
    // Known bases come back in lower case, and a letter outside the four, such as u, becomes n.
    EXPECT_EQ(normalizeBase('G'), 'g');
    EXPECT_EQ(normalizeBase('u'), 'n');
}

} // namespace
