// Optical duplicates within one duplicate group, from tile:x:y read names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/demo/OpticalDuplicates.h"
#include "dedup_fixture.h"

using deduptest::Reads;

namespace {

// A group of pairs whose first ends have these names and read groups.
int countGroup(const std::vector<std::pair<std::string, int>>& names, int32_t distance, MarkingWindow w = {0, 0, 1000000},
               int firstPos = 1000)
{
    // Two entries, so that the second value of a name can pick read group 0 or 1.
    Reads reads({"lib", "lib"});
    std::vector<PairEnds> group;
    for (size_t i = 0; i < names.size(); ++i) {
        PairEnds p{};
        // Only the first read moves to firstPos; the others stay at 1000.
        p.read1 = reads.add({names[i].first, BAM_FPAIRED, 0, i == 0 ? firstPos : 1000, "50M", 0, 1200, 30,
                             names[i].second});
        group.push_back(p);
    }
    return countOpticalDuplicates(group.data(), static_cast<int>(group.size()), w, distance);
}

TEST(OpticalDuplicates, Clusters)
{
    // The distance holds for x and y separately and includes the limit: 50 and 90 apart count
    // although the straight line is about 103. A cluster of k reads adds k - 1, so the chain 1000,
    // 1080, 1160 gives 2 though its ends are 160 apart, and two clusters of two give 1 + 1.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> names;
        int want;
    } cases[] = {
        {"within 100", {{"M1:7:FC:1:1101:1000:2000", 0}, {"M1:7:FC:1:1101:1050:2090", 0}}, 1},
        {"y 101 apart", {{"M1:7:FC:1:1101:1000:2000", 0}, {"M1:7:FC:1:1101:1050:2101", 0}}, 0},
        {"x 100 apart", {{"M1:7:FC:1:1101:1000:2000", 0}, {"M1:7:FC:1:1101:1100:1900", 0}}, 1},
        {"transitive", {{"a:b:c:5:1000:1000", 0}, {"a:b:c:5:1080:1000", 0}, {"a:b:c:5:1160:1000", 0}}, 2},
        {"two clusters", {{"a:b:c:5:10:10", 0}, {"a:b:c:5:20:20", 0}, {"a:b:c:5:900:900", 0}, {"a:b:c:5:950:950", 0}}, 2},
        {"other tile", {{"a:b:c:5:1000:1000", 0}, {"a:b:c:6:1000:1000", 0}}, 0},
        {"other read group", {{"a:b:c:5:1000:1000", 0}, {"a:b:c:5:1000:1000", 1}}, 0},
        {"negative tile", {{"a:b:c:-5:1000:1000", 0}, {"a:b:c:-5:1000:1000", 0}}, 0},
        {"three colons only", {{"a:1:2:3", 0}, {"a:1:2:3", 0}}, 0},
        {"not numbers", {{"a:b:c:d:1:2", 0}, {"a:b:c:d:1:2", 0}}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(countGroup(c.names, 100), c.want) << c.what;
}

TEST(OpticalDuplicates, CountsInTheWindowOfTheFirstRead)
{
    // In the second check the other read, at 1000, lies inside 995 to 2000, so the 0 shows that
    // the first read alone decides. The third shows that the window's end is exclusive.
    const std::vector<std::pair<std::string, int>> names = {{"a:b:c:5:1:1", 0}, {"a:b:c:5:2:2", 0}};
    EXPECT_EQ(countGroup(names, 100, {0, 0, 1000000}, 1000), 1);
    EXPECT_EQ(countGroup(names, 100, {995, 995, 2000}, 990), 0); // starts before the window
    EXPECT_EQ(countGroup(names, 100, {0, 0, 995}, 995), 0);      // at its end
}

TEST(OpticalDuplicates, ParsesLocations)
{
    // Tile, x and y are the last three fields, and at least four colons are needed. A leading
    // space, a sign and text after the last number are accepted; an empty field or a number beyond
    // 32 bits is not.
    struct Case {
        const char* name;
        bool ok;
        int32_t tile, x, y;
    } cases[] = {
        {"x:a:1:2:3", true, 1, 2, 3},
        {"a:1:2:3", false, 0, 0, 0},
        {":1:2:3", false, 0, 0, 0},
        {"M1:7:FC:1:1101:1000:2000", true, 1101, 1000, 2000},
        {"q:r:s: 7:-8:+9/1", true, 7, -8, 9},
        {"q:r:s:7:8", false, 0, 0, 0},
        {"q:r:s:7:8:", false, 0, 0, 0},
        {"q:r:s:7:99999999999:1", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t tile = 0, x = 0, y = 0;
        ASSERT_EQ(parseOpticalLocation(c.name, tile, x, y), c.ok) << c.name;
        // After a failed parse the outputs are not compared.
        if (c.ok) {
            EXPECT_EQ(tile, c.tile) << c.name;
            EXPECT_EQ(x, c.x) << c.name;
            EXPECT_EQ(y, c.y) << c.name;
        }
    }
}

} // namespace
