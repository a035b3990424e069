#include "algo/vcall/IndelQualModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "test_util.h"

namespace {

struct Caps {
    uint8_t ins, del;
    bool operator==(const Caps&) const = default;
};

Caps adjusted(const IndelQualModel& m, const std::string& unit, int count, uint8_t ins = 60,
              uint8_t del = 60)
{
    m.adjust(reinterpret_cast<const uint8_t*>(unit.data()), static_cast<int32_t>(unit.size()), count,
             ins, del);
    return {ins, del};
}

TEST(OriginalIndelQualModel, CurvesOfTheThreeLevels)
{
    const std::vector<uint8_t> want[3] = {
        {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
        {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
        {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33},
    };
    for (int level = 1; level <= 3; ++level) {
        const OriginalIndelQualModel m(level);
        EXPECT_EQ(std::vector<uint8_t>(m.caps.begin(), m.caps.end()), want[level - 1]) << level;
    }
}

TEST(OriginalIndelQualModel, CapsBothQualitiesByCount)
{
    const OriginalIndelQualModel hostile(1);
    EXPECT_EQ(adjusted(hostile, "A", 11), (Caps{10, 10}));
    EXPECT_EQ(adjusted(hostile, "AC", 25), (Caps{10, 10})); // beyond 20: the cap of 20
    EXPECT_EQ(adjusted(hostile, "A", 2, 45, 30), (Caps{39, 30})); // never raised
    EXPECT_EQ(adjusted(hostile, "A", 0, 45, 45), (Caps{40, 40}));
}

class IndelQualCalTableTest : public ::testing::Test {
protected:
    std::string write(const std::string& text)
    {
        const std::string path = testutil::scratchDir("pcrmodel") + "/model.txt";
        std::ofstream(path) << text;
        return path;
    }
};

// Each line covers the counts above the unit's previous line up to its rl;
// larger counts take the last line.
TEST_F(IndelQualCalTableTest, LinesCoverCountRanges)
{
    const IndelQualCalTable t(write("AC 3 40 38\nAC 5 30 30\nA 1 20 25\nAAT 2 12 13\n"));
    const struct {
        const char* unit;
        int count;
        Caps want;
    } cases[] = {
        {"AC", 1, {40, 38}}, {"AC", 3, {40, 38}}, {"AC", 4, {30, 30}}, {"AC", 5, {30, 30}},
        {"AC", 9, {30, 30}}, {"A", 7, {20, 25}},  {"AAT", 2, {12, 13}},
        {"AC", 0, {60, 60}},  // counts below 1 change nothing
        {"CA", 3, {60, 60}},  // a unit not in the file
        {"ac", 3, {60, 60}},  // matched byte for byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(adjusted(t, c.unit, c.count), c.want) << c.unit << " " << c.count;
}

TEST_F(IndelQualCalTableTest, BadLinesAreReportedAndSkipped)
{
    const std::string path = write("unit rl ins del\nAC 3 40\n\nAC 3 40 38\nAC 2 20 20\nG 0 5 5\n"
                                   "  T 2 15 15\nAC 4 30 31\n");
    testing::internal::CaptureStderr();
    const IndelQualCalTable t(path);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    // A header, two numbers, an empty line, an rl that does not extend the unit, rl 0.
    for (int line : {1, 2, 3, 5, 6})
        want += "Invalid data format at line " + std::to_string(line) + " of PCR indel model file " +
                path + "\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(adjusted(t, "AC", 2), (Caps{40, 38}));
    EXPECT_EQ(adjusted(t, "AC", 4), (Caps{30, 31}));
    EXPECT_EQ(adjusted(t, "G", 1), (Caps{60, 60}));
    // White space before the unit belongs to the key, which no read unit matches.
    EXPECT_EQ(adjusted(t, "T", 2), (Caps{60, 60}));
}

TEST_F(IndelQualCalTableTest, UnreadableFileFailsTheConstructor)
{
    const std::string path = testutil::scratchDir("pcrmodel") + "/missing.txt";
    try {
        IndelQualCalTable t(path);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PairHMM failed to load PCR indel model file " + path + ": No such file or directory");
    }
    // A directory opens but cannot be read.
    EXPECT_THROW(IndelQualCalTable(testutil::scratchDir("pcrmodel")), RuntimeError);
}

} // namespace
