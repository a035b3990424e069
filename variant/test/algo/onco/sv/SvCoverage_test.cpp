/*
 * Checks how read depth is averaged from per-contig count files and how the averages steer the
 * choice of a breakpoint's partner. The fixture writes files of 32-bit counts to a scratch
 * directory, and queries go through a CoverageFileMap, which keeps opened files by contig name and
 * so serves one sample. Windows are 1-based and exclude their end, and -1 marks a ratio or mean
 * that was not measured. The partner pickers change the candidate in place or leave it untouched.
 */
#include "algo/onco/sv/SvCoverage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "algo/onco/sv/EventCandidate.h"
#include "base/Exception.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using svtest::writeCoverage;

std::vector<uint32_t> flat(size_t n, uint32_t value)
{
    return std::vector<uint32_t>(n, value);
}

class SvCoverage : public testing::Test {
protected:
    void SetUp() override { dir = testutil::scratchDir("svcoverage"); }
    std::string prefix(const std::string& sample) const { return dir + "/" + sample; }
    void write(const std::string& sample, const std::string& contig, const std::vector<uint32_t>& counts) const
    {
        writeCoverage(prefix(sample) + "_" + contig + ".bpu", counts);
    }
    std::string dir;
};

TEST_F(SvCoverage, WindowMeans)
{
    std::vector<uint32_t> ramp(200);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint32_t>(i + 1); // count = position
    write("s", "chr1", ramp);
    write("s", "short", flat(10, 4));
    // The four counts add up to 17179869180, which does not fit in 32 bits.
    write("s", "deep", flat(4, 0xffffffffu));
    std::vector<uint32_t> wide = flat(600000, 5); // read in slices
    // Raises positions 262144 and 262145, which lie on either side of byte offset 1048576. The
    // whole window sums to 600000 * 5 + 2 * 600000 = 4200000, a mean of 7; a window starting at
    // 262145 holds just one of the two.
    wide[262143] = wide[262144] = 5 + 600000;
    write("s", "wide", wide);
    CoverageFileMap map;
    const std::string p = prefix("s");
    const struct {
        const char* contig;
        int64_t start, end;
        float mean;
    } cases[] = {
        {"chr1", 1, 80, 40.0f},    // sum 1..79 over 79
        {"chr1", -5, 3, 1.5f},     // starts at 1: (1 + 2) / 2
        {"chr1", 50, 50, 0.0f},    // empty window
        {"chr1", 60, 50, 0.0f},    // reversed window
        {"short", 6, 16, 2.0f},    // five held positions of 4 over ten
        {"short", 11, 20, 0.0f},   // entirely past the end
        {"short", 10, 11, 4.0f},   // the last position held
        {"missing", 1, 100, 0.0f}, // no file
        {"deep", 1, 5, 4294967295.0f},
        {"wide", 1, 600001, 7.0f},
        {"wide", 262145, 600001, 5.0f + 600000.0f / 337856},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(meanCoverage(map, p, c.start, c.end, c.contig), c.mean)
            << c.contig << " " << c.start << ".." << c.end;
    // Sizes are in bytes: 200 counts of 4. A contig without a file still gets an entry, with size
    // 0 and no handle.
    EXPECT_EQ(map.at("chr1").size, 800);
    EXPECT_EQ(map.at("missing").size, 0);
    EXPECT_FALSE(map.at("missing").handle);

    // A breakpoint at 30 measures positions 1 .. 79.
    std::vector<CoverageFileMap> maps(1);
    // Maps and prefixes run in parallel, one of each per sample. The window goes from 50 below the
    // position to 50 above it, end excluded: 30 gives -20 to 80, and raising the start to 1 leaves
    // 79 positions.
    const std::vector<float> around = coverageAroundPosition(maps, {p}, 30, "chr1");
    ASSERT_EQ(around.size(), 1u);
    EXPECT_FLOAT_EQ(around[0], 40.0f);
    // Around 100: 50 .. 149.
    EXPECT_FLOAT_EQ(coverageAroundPosition(maps, {p}, 100, "chr1")[0], 99.5f);
}

TEST_F(SvCoverage, FileKeptOpenAndTruncationReported)
{
    write("s", "chr1", flat(100, 7));
    CoverageFileMap map;
    EXPECT_FLOAT_EQ(meanCoverage(map, prefix("s"), 1, 101, "chr1"), 7.0f);
    // The size was taken when the file was opened; a file cut since is read short.
    ASSERT_EQ(truncate((prefix("s") + "_chr1.bpu").c_str(), 40), 0);
    try {
        // Positions 5 to 49 are bytes 16 to 195, and the size remembered in the map is still 400,
        // so the read is attempted and runs out at byte 40. A new map would see a 40-byte file and
        // count the lost positions as 0 without an error.
        meanCoverage(map, prefix("s"), 5, 50, "chr1");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Failed to read coverage file " + prefix("s") + "_chr1.bpu, corrupted/truncated file at offset 40"),
                  std::string::npos)
            << what;
    }
}

TEST_F(SvCoverage, ContigNamesOutsideTheFolderReadNothing)
{
    // Both names with a slash lead to existing files, s_x/y.bpu and, through s_x/.., y.bpu. The
    // mean of 0 therefore comes from refusing the name, not from a missing file.
    ASSERT_EQ(mkdir((dir + "/s_x").c_str(), 0755), 0);
    writeCoverage(dir + "/s_x/y.bpu", flat(10, 3));
    writeCoverage(dir + "/y.bpu", flat(10, 3));
    writeCoverage(dir + "/s_ok.bpu", flat(10, 3));
    CoverageFileMap map;
    EXPECT_FLOAT_EQ(meanCoverage(map, dir + "/s", 1, 5, "ok"), 3.0f);
    for (const char* contig : {"x/y", "x/../y"}) {
        EXPECT_FLOAT_EQ(meanCoverage(map, dir + "/s", 1, 5, contig), 0.0f) << contig;
        EXPECT_FALSE(map.at(contig).handle) << contig;
    }
}

TEST_F(SvCoverage, SampleVectorsAndRatios)
{
    write("normal", "chr1", flat(300, 10));
    write("tumor", "chr1", flat(300, 25));
    write("third", "chr1", flat(300, 5));
    write("normal", "chr2", flat(300, 0));
    write("tumor", "chr2", flat(300, 8));
    const std::vector<std::string> two = {prefix("normal"), prefix("tumor")};
    std::vector<CoverageFileMap> maps(2);

    // Start and end may come in either order here, whereas meanCoverage returns 0 for a reversed
    // window. The equals sign means the same contig.
    std::vector<float> v = coverageAcrossSamples(maps, two, 200, 100, "chr1", "=");
    EXPECT_EQ(v, (std::vector<float>{10.0f, 25.0f}));
    EXPECT_FLOAT_EQ(coverageRatio(v), 2.5f);
    EXPECT_EQ(coverageAcrossSamples(maps, two, 100, 200, "chr1", "chr1"), v);
    // Other mate contig: nothing measured.
    v = coverageAcrossSamples(maps, two, 100, 200, "chr1", "chr2");
    EXPECT_EQ(v, (std::vector<float>{-1.0f, -1.0f}));
    EXPECT_FLOAT_EQ(coverageRatio(v), -1.0f);
    // A normal mean of 0 gives no ratio.
    EXPECT_FLOAT_EQ(coverageRatio(coverageAcrossSamples(maps, two, 100, 200, "chr2", "=")), -1.0f);

    std::vector<CoverageFileMap> maps3(3);
    v = coverageAcrossSamples(maps3, {prefix("normal"), prefix("tumor"), prefix("third")}, 100, 200, "chr1", "=");
    EXPECT_EQ(v.size(), 3u);
    // A ratio takes exactly two samples, the second mean divided by the first.
    EXPECT_FLOAT_EQ(coverageRatio(v), -1.0f);
    EXPECT_FLOAT_EQ(coverageRatio({}), -1.0f);
}

TEST_F(SvCoverage, ClosestConsistentPartner)
{
    // Normal 10 everywhere; tumor gain (20), loss (5) or even (10) by contig.
    for (const char* contig : {"gain", "loss", "even"})
        write("normal", contig, flat(1000, 10));
    write("tumor", "gain", flat(1000, 20));
    write("tumor", "loss", flat(1000, 5));
    write("tumor", "even", flat(1000, 10));
    write("normal", "solo", flat(1000, 10));
    const std::vector<std::string> two = {prefix("normal"), prefix("tumor")};
    const int32_t p = 500;
    PartnerPositions positions;
    // The bool in the cases picks one of the two lists. With the first, p becomes pos1 and the
    // partner pos2; with the second the roles swap. Partners lie 5 and 8 away, so a result of 492
    // shows that the nearer 505 was ruled out.
    for (const char* contig : {"gain", "loss", "even", "solo"})
        positions[contig] = {std::vector<int32_t>{p + 5, p - 8}, std::vector<int32_t>{p + 5, p - 8}};
    // 505 and 495 are equally far from 500, so the one listed first wins, not the smaller number.
    positions["tie"] = {std::vector<int32_t>{p + 5, p - 5}, std::vector<int32_t>{}};
    write("normal", "tie", flat(1000, 10));
    write("tumor", "tie", flat(1000, 10));

    // A tumor to normal ratio of 2 needs pos1 above pos2, and a ratio of 0.5 needs pos1 below
    // pos2. With an even ratio or none, the nearer 505 is taken.
    const struct {
        const char* contig;
        bool second;
        bool oneSample;
        int32_t pos1, pos2; // 0, 0: unchanged
    } cases[] = {
        {"gain", false, false, p, p - 8}, // (p, p + 5) has pos1 < pos2: ruled out
        {"loss", false, false, p, p + 5},
        {"even", false, false, p, p + 5},
        {"solo", false, true, p, p + 5}, // no ratio
        {"gain", true, false, p + 5, p}, // the second list reverses the pair
        {"loss", true, false, p - 8, p},
        {"tie", false, false, p, p + 5}, // ties keep the earlier position
        {"tie", true, false, 0, 0},      // empty list
        {"absent", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<CoverageFileMap> maps(c.oneSample ? 1 : 2);
        const std::vector<std::string> prefixes =
            c.oneSample ? std::vector<std::string>{prefix("normal")} : two;
        EventCandidate e;
        e.contig = "old";
        e.pos1 = 100;
        e.pos2 = 400;
        pickClosestConsistentPartner(e, positions, p, c.second, maps, prefixes, c.contig);
        if (c.pos1 == 0) {
            EXPECT_EQ(e.pos1, 100) << c.contig;
            EXPECT_EQ(e.contig, "old");
        } else {
            EXPECT_EQ(e.pos1, c.pos1) << c.contig << " " << c.second;
            EXPECT_EQ(e.pos2, c.pos2) << c.contig << " " << c.second;
            EXPECT_EQ(e.contig, c.contig);
        }
    }
    // A candidate already closer than every partner stays.
    std::vector<CoverageFileMap> maps(2);
    EventCandidate close;
    close.pos1 = 10;
    close.pos2 = 13;
    pickClosestConsistentPartner(close, positions, p, false, maps, two, "even");
    EXPECT_EQ(close.pos2, 13);
}

TEST(SvCoveragePick, LowestRatioPartner)
{
    PartnerCoverage entries;
    entries["chr1"][0] = {{10.0f, 5.0f}, 700};  // ratio 0.5, after p
    entries["chr1"][1] = {{10.0f, 30.0f}, 300}; // ratio 3, before p
    entries["chr2"][0] = {{10.0f}, 900};        // no ratio
    // Has the coverage of chr1 slot 0 and lies after p, yet is refused: the largest int32 value
    // does not count as a partner position.
    entries["chr3"][0] = {{10.0f, 5.0f}, 2147483647};
    const std::vector<float> here = {10.0f, 10.0f}; // r0 = 1
    // The score is r0 plus the partner's ratio, and lower is better: 1 + 0.5 = 1.5 for chr1 slot
    // 0, 1 + 3 = 4 for slot 1. A partner without a ratio enters as -1, so chr2 scores 0.
    const struct {
        const char* contig;
        int direction;
        int32_t p;
        float ratio2, best;
        bool taken;
        float score;
    } cases[] = {
        {"chr1", 0, 500, 2.0f, 10.0f, true, 1.5f},
        {"chr1", 0, 500, 1.0f, 10.0f, false, 10.0f}, // ratio2 not above r0
        {"chr1", 0, 500, 2.0f, 1.5f, false, 1.5f},   // not below the best
        {"chr1", 0, 800, 2.0f, 10.0f, false, 10.0f}, // direction 0 wants c > p
        {"chr1", 1, 500, 2.0f, 10.0f, true, 4.0f},
        {"chr1", 1, 200, 2.0f, 10.0f, false, 10.0f},
        {"chr2", 0, 500, 2.0f, 10.0f, true, 0.0f}, // r0 - 1
        {"chr3", 0, 500, 2.0f, 10.0f, false, 10.0f},
        {"chr9", 0, 500, 2.0f, 10.0f, false, 10.0f},
    };
    for (const auto& c : cases) {
        EventCandidate e;
        e.ratio2 = c.ratio2;
        float best = c.best;
        pickLowestRatioPartner(e, entries, best, here, c.p, c.direction, c.contig);
        EXPECT_FLOAT_EQ(best, c.score) << c.contig << " " << c.direction << " " << c.p;
        if (c.taken) {
            const CoverageEntry& entry = entries.at(c.contig)[static_cast<size_t>(c.direction)];
            EXPECT_EQ(e.pos1, entry.pos);
            EXPECT_EQ(e.pos2, c.p);
            EXPECT_EQ(e.kind, c.direction);
            EXPECT_EQ(e.contig, c.contig);
            EXPECT_EQ(e.cov1, entry.coverage);
            EXPECT_EQ(e.cov2, here);
        } else {
            EXPECT_EQ(e.pos1, 0);
            EXPECT_TRUE(e.contig.empty());
        }
    }
}

} // namespace
