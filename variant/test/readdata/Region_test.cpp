/*
 * Pins the text form of genome regions and the merging of region lists. Text counts from 1 with
 * both ends included, while a Region holds a 0-based start and an exclusive end, so "chr1:100-200"
 * is stored as 99 and 200. The list parser fills a map by contig, and merging then works on that
 * map in place.
 */
#include "readdata/Region.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t kEnd = Region::END_OF_CONTIG;

} // namespace

TEST(Region, ParseForms)
{
    struct Case {
        const char* text;
        const char* contig;
        uint32_t start, end;
    };
    // A plus sign gives a length: 100+50 starts at 99 and ends at 99 + 50 = 149. With several
    // colons the last one splits, so "HLA:01:02" is base 2 of "HLA:01". After NO_COOR whatever
    // follows the colon is ignored, though "NO" is an ordinary contig.
    const Case cases[] = {
        {"chr1", "chr1", 0, kEnd},
        {"chr1:", "chr1", 0, kEnd},
        {"chr1:100", "chr1", 99, 100},
        {"chr1:100-200", "chr1", 99, 200},
        {"chr1:100+50", "chr1", 99, 149},
        {"chr1:100-", "chr1", 99, kEnd},
        {"chr1:100+", "chr1", 99, kEnd},
        {"chr1: 100- 200", "chr1", 99, 200},
        {"chr1:1-4294967295", "chr1", 0, kEnd},
        {"NO_COOR", "NO_COOR", 0, kEnd},
        {"NO_COOR:1-5", "NO_COOR", 0, kEnd},
        {"NO_COOR:junk", "NO_COOR", 0, kEnd},
        {"NO:1-5", "NO", 0, 5},
        {"HLA:01:02", "HLA:01", 1, 2},
        {"", "", 0, kEnd},
    };
    for (const Case& c : cases) {
        // parse needs writable text and the contig lives in it, so each case gets a copy that must
        // outlast r.
        std::string text = c.text;
        Region r;
        ASSERT_TRUE(Region::parse(r, text.data())) << c.text;
        EXPECT_STREQ(r.contig, c.contig) << c.text;
        EXPECT_EQ(r.start, c.start) << c.text;
        EXPECT_EQ(r.end, c.end) << c.text;
        EXPECT_EQ(r.contig, text.data()) << "contig points into the parsed text";
    }
}

TEST(Region, ParseRejects)
{
    // 100-99 is refused because it would be empty, and 10+4294967290 because 9 + 4294967290 =
    // 4294967299 exceeds the largest end, 4294967295.
    const char* bad[] = {
        "chr1:0-10",  "chr1:200-100", "chr1:100-99", "chr1:abc", "chr1:100x200",
        "chr1:0",     "chr1:100 ",    "chr1:-5",     "chr1:5--3",
        // past 32 bits, and a length that runs past the largest end
        "chr1:4294967296", "chr1:5-4294967296", "chr1:10+4294967290",
    };
    for (const char* t : bad) {
        std::string text = t;
        Region r;
        EXPECT_FALSE(Region::parse(r, text.data())) << t;
        EXPECT_EQ(text, t) << "a failed parse leaves the text whole";
    }
}

TEST(Region, ToString)
{
    Region r;
    r.contig = "chr1";
    r.start = 99;
    r.end = 200;
    EXPECT_EQ(Region::toString(r), "chr1:100-200");
    r.start = 0;
    r.end = kEnd;
    EXPECT_EQ(Region::toString(r), "chr1:1-4294967295");
    r.contig = "NO_COOR";
    EXPECT_EQ(Region::toString(r), "NO_COOR");

    // Text form parses back to the same region.
    std::string text = "chrX:1000-2000";
    ASSERT_TRUE(Region::parse(r, text.data()));
    std::string again = Region::toString(r);
    EXPECT_EQ(again, "chrX:1000-2000");
}

TEST(RegionList, ParseAndMerge)
{
    std::string text = "chr2:1-10,chr1:5-9,,chr2:5-20";
    RegionMap map;
    ASSERT_TRUE(parse_region_list(text.data(), map));
    // Overwriting in the same length keeps the buffer, so a contig pointer left in it would read
    // x's and fail the comparison below.
    text.assign(text.size(), 'x'); // regions must not point into the parsed text
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map["chr1"].size(), 1u);
    ASSERT_EQ(map["chr2"].size(), 2u);
    EXPECT_EQ(map["chr2"][0].start, 0u);
    EXPECT_EQ(map["chr2"][1].start, 4u);
    EXPECT_STREQ(map["chr2"][1].contig, "chr2");

    EXPECT_EQ(merge_region_map(map), 2u);
    ASSERT_EQ(map["chr2"].size(), 1u);
    EXPECT_EQ(map["chr2"][0].start, 0u);
    EXPECT_EQ(map["chr2"][0].end, 20u);
}

TEST(RegionList, MergeJoinsTouchingDropsEmpty)
{
    RegionMap map;
    auto add = [&](const char* c, uint32_t s, uint32_t e) {
        auto it = map.try_emplace(c).first;
        Region r;
        r.contig = it->first.c_str();
        r.start = s;
        r.end = e;
        it->second.push_back(r);
    };
    add("a", 300, 400);
    add("a", 100, 200);
    add("a", 200, 250); // touches the one before
    add("a", 50, 50);   // empty
    add("a", 390, kEnd);
    add("b", 10, 10); // only empty ones: the contig goes
    map["c"];         // no regions at all
    // The result counts regions left, not contigs: [100,200) and [200,250) become one, [300,400)
    // and [390,kEnd) the other.
    EXPECT_EQ(merge_region_map(map), 2u);
    // count() looks without inserting; map["b"] would create the entry being checked for.
    ASSERT_EQ(map.count("b") + map.count("c"), 0u);
    const auto& a = map["a"];
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].start, 100u);
    EXPECT_EQ(a[0].end, 250u);
    EXPECT_EQ(a[1].start, 300u);
    EXPECT_EQ(a[1].end, kEnd);
}

TEST(RegionList, StopsAtBadPiece)
{
    std::string text = "chr1:1-10,chr1:0-5,chr2";
    RegionMap map;
    testing::internal::CaptureStderr();
    // The piece before the bad one is kept and the one after it is never stored.
    EXPECT_FALSE(parse_region_list(text.data(), map));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to parse interval string chr1:0-5"), std::string::npos) << err;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count("chr2"), 0u);
}
