/*
 * Checks how contigs are cut into pieces of work: buildRegionList turns the contigs and optional
 * intervals into regions, and buildShardPieces cuts these by the shard regions and counts the
 * bases. The fixture supplies three small contigs and flattens the shards into Piece values that
 * can be compared. Positions in text count from 1 and include the end, while pieces count from 0
 * and exclude it, so chr1:501-1000 becomes 500 to 1000. The shards point into the regions vector,
 * which must stay unchanged while they are read.
 */
#include "driver/ShardPieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/IntervalList.h"

namespace {

struct Piece {
    std::string contig;
    uint32_t start, end;
    // Index of the region the piece was cut from, not its place among the pieces, so it need not
    // start at 0.
    int group;
    bool operator==(const Piece&) const = default;
};

// Lets gtest print readable pieces when a comparison fails, instead of their raw bytes.
std::ostream& operator<<(std::ostream& os, const Piece& p)
{
    return os << p.contig << ":" << p.start << "-" << p.end << "/" << p.group;
}

class ShardPiecesTest : public testing::Test {
protected:
    // chr1 (1000 bases), chr2 (500 bases), then the unmapped reads.
    std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"NO_COOR", 0, 0}};

    // Parsing needs writable text, hence the copy. EXPECT is used because ASSERT does not compile
    // in a function that returns a value.
    RegionMap shards(const char* text)
    {
        RegionMap map;
        std::string copy(text);
        EXPECT_TRUE(parse_region_list(copy.data(), map));
        return map;
    }

    // Pieces as plain values; false when the shard regions are refused.
    bool pieces(const std::vector<Region>& regions, const RegionMap& shardRegions,
                std::vector<Piece>& out, uint64_t& bases)
    {
        std::vector<Shard> list;
        const bool ok = buildShardPieces(contigs, regions, shardRegions, list, bases);
        out.clear();
        for (const Shard& s : list) {
            out.push_back({s.contig, s.start, s.end, s.group});
            // Compares addresses: a shard of group i must point at element i itself, not at an
            // equal copy.
            EXPECT_EQ(s.region, &regions[static_cast<size_t>(s.group)]);
            EXPECT_EQ(s.number, 0);
        }
        return ok;
    }
};

TEST_F(ShardPiecesTest, WholeGenomeWithoutIntervals)
{
    std::vector<Region> regions;
    buildRegionList(contigs, nullptr, regions);
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].contig, contigs[0].name); // the contig list's own text
    std::vector<Piece> got;
    uint64_t bases = 0;
    ASSERT_TRUE(pieces(regions, {}, got, bases));
    const std::vector<Piece> want = {
        {"chr1", 0, 1000, 0}, {"chr2", 0, 500, 1}, {"NO_COOR", 0, 0, 2}};
    EXPECT_EQ(got, want);
    // 1000 + 500 bases; NO_COOR counts as an interval but has no length to add.
    EXPECT_EQ(contigLogLine(regions.size(), bases), "contig: 3 intervals 1500 bases\n");
}

TEST_F(ShardPiecesTest, ShardRegionsKeepOnlyTheirStretch)
{
    std::vector<Region> regions;
    buildRegionList(contigs, nullptr, regions);
    const RegionMap map = shards("chr1:501-1000,chr2:1-200");
    std::vector<Piece> got;
    uint64_t bases = 0;
    ASSERT_TRUE(pieces(regions, map, got, bases));
    const std::vector<Piece> want = {{"chr1", 500, 1000, 0}, {"chr2", 0, 200, 1}};
    EXPECT_EQ(got, want);
    // 500 + 200 bases. The count of intervals is that of the regions, so it stays 3 although only
    // two pieces came out.
    EXPECT_EQ(contigLogLine(regions.size(), bases), "contig: 3 intervals 700 bases\n");

    // Running to the end of the last contig, NO_COOR may follow.
    ASSERT_TRUE(pieces(regions, shards("chr2:101-500,NO_COOR"), got, bases));
    const std::vector<Piece> tail = {{"chr2", 100, 500, 1}, {"NO_COOR", 0, 0, 2}};
    EXPECT_EQ(got, tail);
    EXPECT_EQ(bases, 400u);
}

// Shard regions must form one unbroken stretch through the contig list. chr1:1-500 stops before
// the end of chr1, chr2:2-100 leaves out the first base, and chr1,NO_COOR jumps over chr2.
TEST_F(ShardPiecesTest, DiscontinuousShardRegionsAreRefused)
{
    std::vector<Region> regions;
    buildRegionList(contigs, nullptr, regions);
    // A contig named without a range is printed with the largest uint32_t as its end, not with its
    // real length.
    const struct {
        const char* shards;
        const char* message;
    } cases[] = {
        {"chr1:1-500,chr2", "Discontinuity between shard chr1:1-500 and chr2:1-4294967295\n"},
        {"chr1:1-100,chr1:200-300", "Discontinuity between shard chr1:1-100 and chr1:200-300\n"},
        {"chr1,chr2:2-100", "Discontinuity between shard chr1:1-4294967295 and chr2:2-100\n"},
        {"chr1,NO_COOR", "Discontinuity between shard chr1:1-4294967295 and NO_COOR\n"},
    };
    for (const auto& c : cases) {
        std::vector<Piece> got;
        uint64_t bases = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pieces(regions, shards(c.shards), got, bases)) << c.shards;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // Touching regions are joined before the check.
    std::vector<Piece> got;
    uint64_t bases = 0;
    EXPECT_TRUE(pieces(regions, shards("chr1:1-100,chr1:101-1000,chr2:1-10"), got, bases));
    // All 1000 bases of chr1 and the first 10 of chr2.
    EXPECT_EQ(bases, 1010u);
}

TEST_F(ShardPiecesTest, IntervalsBecomeRegions)
{
    IntervalList list;
    // Capturing starts before the parse, so the unknown contig must be reported exactly once
    // across parse, merge and buildRegionList.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(list.parse("chr2:101-200,chr1:901-1200,chr1:1-10,chrX:5-9,chr2:1301-1400"));
    list.merge();
    std::vector<Region> regions;
    buildRegionList(contigs, &list, regions);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrX, ignored\n");

    std::vector<Piece> got;
    uint64_t bases = 0;
    ASSERT_TRUE(pieces(regions, {}, got, bases));
    // Clipped to the contig; one past its end starts above its end. No NO_COOR.
    const std::vector<Piece> want = {
        {"chr1", 0, 10, 0}, {"chr1", 900, 1000, 1}, {"chr2", 100, 200, 2}, {"chr2", 1300, 500, 3}};
    EXPECT_EQ(got, want);
    // 10 + 100 + 100 bases. The piece from 1300 to 500 adds nothing; a plain unsigned end - start
    // would wrap there.
    EXPECT_EQ(contigLogLine(regions.size(), bases), "contig: 4 intervals 210 bases\n");

    // Shard regions cut the interval regions.
    ASSERT_TRUE(pieces(regions, shards("chr1:6-1000,chr2:1-150"), got, bases));
    const std::vector<Piece> cut = {
        {"chr1", 5, 10, 0}, {"chr1", 900, 1000, 1}, {"chr2", 100, 150, 2}};
    EXPECT_EQ(got, cut);
    // 5 + 100 + 50 bases; the region past the end of chr2 yields no piece this time.
    EXPECT_EQ(bases, 155u);
}

// Once intervals are given, NO_COOR is no longer added by itself as it is for the whole genome,
// but an interval can ask for it.
TEST_F(ShardPiecesTest, UnmappedReadsOnlyWhenNamed)
{
    IntervalList list;
    ASSERT_TRUE(list.parse("chr2,NO_COOR"));
    list.merge();
    std::vector<Region> regions;
    buildRegionList(contigs, &list, regions);
    std::vector<Piece> got;
    uint64_t bases = 0;
    ASSERT_TRUE(pieces(regions, {}, got, bases));
    const std::vector<Piece> want = {{"chr2", 0, 500, 0}, {"NO_COOR", 0, 0, 1}};
    EXPECT_EQ(got, want);
}

TEST_F(ShardPiecesTest, OneShardRegionSpanningSeveralIntervals)
{
    IntervalList list;
    ASSERT_TRUE(list.parse("chr1:11-20,chr1:101-200,chr1:301-400"));
    list.merge();
    std::vector<Region> regions;
    buildRegionList(contigs, &list, regions);
    std::vector<Piece> got;
    uint64_t bases = 0;
    ASSERT_TRUE(pieces(regions, shards("chr1:151-350"), got, bases));
    // The shard region covers 150 to 350, so the interval 10 to 20 falls outside and the groups
    // begin at 1. The other two are cut to 50 bases each.
    const std::vector<Piece> want = {{"chr1", 150, 200, 1}, {"chr1", 300, 350, 2}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(bases, 100u);
}

} // namespace
