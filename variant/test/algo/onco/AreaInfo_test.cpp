// The area information of a region: read counts by how the haplotypes
// explain them, the entropy of the reads over the haplotypes, and the
// table line.

#include "algo/onco/AreaInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "videvurizida_fixture.h"

namespace {

using namespace videvurizida;

// Serves both as the status of a well explained read and as the status calc_area_info is told to
// accept; the cases below use 0 for a poor read.
constexpr int kGood = VIdevurizida::CLIP_PASS_HAP_ERROR;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of the read's best haplotype: -1 on it, -10 elsewhere.
std::vector<double> bestOn(const std::vector<int>& best, size_t H)
{
    // Row by row, H scores per read. A negative entry marks the read unscored by a NaN in its
    // first column: best {1, -1} with H = 2 gives -10, -1, NaN, 0.
    std::vector<double> m;
    for (int b : best)
        for (size_t h = 0; h < H; h++)
            m.push_back(b < 0 ? (h == 0 ? kNaN : 0.0) : (static_cast<int>(h) == b ? -1.0 : -10.0));
    return m;
}

// Supplies 14 piled-up reads, ten named g1 (tumor) and four named g2 (normal), as clips in that
// order. Scores and statuses are then set by hand, one row or entry per clip, so their order must
// follow that of clips.
class AreaInfoTest : public testing::Test {
protected:
    AreaInfoTest()
        : dir("area_info"), run(dir, genome, join(pileup(genome, "g1", 10, 0), pileup(genome, "g2", 4, 0))),
          algo(makeAlgo(dir, run, kPair)), engine(run.ctx, *algo)
    {
        prepare(run, engine, 0, 3000);
        engine.fetchRegion(Region{"chr1", P - 50, P + 50}, reads);
        std::vector<ReadClip> all;
        makeReadClips(P - 50, P + 50, reads, all);
        // Tumor reads first, then the normal's.
        for (bool tumor : {true, false})
            for (const ReadClip& c : all)
                if ((std::string(c.read->name).rfind("g1", 0) == 0) == tumor)
                    clips.push_back(c);
    }
    // The object finish() returns belongs to the caller, hence the delete.
    ~AreaInfoTest() override { delete engine.finish(); }

    // Relies on the constructor having put the ten tumor clips first.
    std::vector<ReadClip> tumorClips() const { return {clips.begin(), clips.begin() + 10}; }
    // The haplotypes are all alike: which read prefers which comes from the score matrix alone.
    static std::vector<Allele> haplotypes(size_t n) { return std::vector<Allele>(n, Allele{nullptr, 1, 0}); }

    // Declaration order matters: run is built from dir and genome, algo from dir and run, and
    // engine from run and algo.
    ScratchDir dir;
    Genome genome;
    CallerRun run;
    std::unique_ptr<VIdevurizida> algo;
    VIdevurizida::Engine engine;
    std::vector<Read*> reads;
    std::vector<ReadClip> clips;
};

TEST_F(AreaInfoTest, EntropyAndDiploidReadsFollowTheCounts)
{
    // Entropy uses natural logarithms, so an even split gives ln 2. The diploid count is the two
    // largest haplotype counts together: in "counts 5, 3, 2" it is 5 + 3 = 8, although the first
    // two in the order hold only 3 + 2. With poor reads, each of them enters the entropy as a
    // class of its own: counts 4 and 4 plus two singles of ten give 0.8 ln 2.5 + 0.2 ln 10 =
    // 1.193550.
    const struct Case {
        const char* name;
        size_t H;
        std::vector<int> order;
        std::vector<int> best; // per read: its haplotype, -1 unscored
        std::vector<int> status;
        int total, poor, diploid;
        double entropy;
    } cases[] = {
        {"two even haplotypes", 2, {0, 1}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, std::vector<int>(10, kGood), 10, 0, 10,
         0.6931471805599453},
        {"two of three and poor reads", 3, {2, 0, 1}, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2},
         {kGood, kGood, kGood, kGood, kGood, kGood, kGood, kGood, 0, 0}, 10, 2, 8, 1.193550},
        {"counts 5, 3, 2", 3, {0, 1, 2}, {2, 2, 2, 2, 2, 0, 0, 0, 1, 1}, std::vector<int>(10, kGood), 10, 0, 8,
         -(0.5 * std::log(0.5) + 0.3 * std::log(0.3) + 0.2 * std::log(0.2))},
        {"counts 5, 3, 2 in another order", 3, {2, 1, 0}, {1, 1, 1, 1, 1, 2, 2, 2, 0, 0},
         std::vector<int>(10, kGood), 10, 0, 8, -(0.5 * std::log(0.5) + 0.3 * std::log(0.3) + 0.2 * std::log(0.2))},
        {"unscored reads are not counted", 2, {0, 1}, {0, 0, 0, 0, 1, 1, 1, 1, -1, -1},
         std::vector<int>(10, kGood), 8, 0, 8, 0.6931471805599453},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AreaInfo info;
        ASSERT_TRUE(calc_area_info(haplotypes(c.H), c.order, bestOn(c.best, c.H), tumorClips(), c.status, kGood,
                                   engine.tumorIndex, true, true, info));
        EXPECT_EQ(info.totalReads, c.total);
        EXPECT_EQ(info.poorReads, c.poor);
        EXPECT_EQ(info.diploidReads, c.diploid);
        EXPECT_EQ(info.haplotypeCount, static_cast<int>(c.H));
        // The tolerance covers expected values written to six decimals.
        EXPECT_NEAR(info.entropy, c.entropy, 5e-7);
    }
}

TEST_F(AreaInfoTest, NearTiesGoToTheBetterScoredHaplotype)
{
    // Five reads clearly on haplotype 0, five on which haplotype 0 leads
    // haplotype 1 by 5e-7; haplotype 1 comes first in the order.
    std::vector<double> m;
    // A strict maximum would put all ten reads on haplotype 0 and give entropy 0. The expected ln
    // 2 needs a five to five split, so a lead of 5e-7 must count as a tie and go to the haplotype
    // that comes first in the order.
    for (int i = 0; i < 10; i++) {
        m.push_back(-1.0);
        m.push_back(i < 5 ? -10.0 : -1.0 - 5e-7);
    }
    AreaInfo info;
    ASSERT_TRUE(calc_area_info(haplotypes(2), {1, 0}, m, tumorClips(), std::vector<int>(10, kGood), kGood,
                               engine.tumorIndex, true, true, info));
    EXPECT_NEAR(info.entropy, std::log(2.0), 1e-12);
}

TEST_F(AreaInfoTest, SamplesAreSelectedAndAnEmptySelectionCountsNothing)
{
    // Tumor reads all sit on haplotype 0 and normal reads on haplotype 1, so either sample alone
    // has entropy 0 and only both together give a mixture, 10 and 4 of 14.
    const std::vector<int> best = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    const std::vector<double> m = bestOn(best, 2);
    const std::vector<int> status(14, kGood);
    const struct Case {
        bool tumor, normal;
        int total;
        double entropy;
    } cases[] = {
        {true, true, 14, -(10.0 / 14 * std::log(10.0 / 14) + 4.0 / 14 * std::log(4.0 / 14))},
        {true, false, 10, 0.0},
        {false, true, 4, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tumor << c.normal);
        AreaInfo info;
        ASSERT_TRUE(calc_area_info(haplotypes(2), {0, 1}, m, clips, status, kGood, engine.tumorIndex, c.tumor,
                                   c.normal, info));
        EXPECT_EQ(info.totalReads, c.total);
        EXPECT_NEAR(info.entropy, c.entropy, 1e-12);
    }
    // Nothing scored: no line, and the values stay zero.
    AreaInfo none;
    // The matrix still has 14 rows, but each is marked unscored, so the call returns false even
    // with both samples selected.
    EXPECT_FALSE(calc_area_info(haplotypes(2), {0, 1}, bestOn(std::vector<int>(14, -1), 2), clips, status, kGood,
                                engine.tumorIndex, true, true, none));
    EXPECT_EQ(none.totalReads, 0);
    EXPECT_EQ(none.haplotypeCount, 0);
    EXPECT_EQ(none.entropy, 0.0);
}

TEST(AreaInfoLine, HoldsElevenColumns)
{
    AreaInfo info;
    info.totalReads = 10;
    info.diploidReads = 8;
    info.poorReads = 2;
    info.haplotypeCount = 3;
    info.phaseSpan = 7;
    // A seventh decimal, to show the rounding to 1.193550 in the line.
    info.entropy = 1.1935496;
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    // The start is printed one higher (10 becomes 11) and the end unchanged. The two fractions are
    // diploid and poor reads over the total, 8 / 10 and 2 / 10.
    writeAreaInfoLine(f, Region{"chr1", 10, 20}, info);
    // Closing comes before the comparison because text and size are only settled by a flush or
    // close; the buffer is then the caller's to free.
    fclose(f);
    EXPECT_EQ(std::string(text, size), "chr1\t11\t20\t10\t8\t2\t0.800000\t0.200000\t1.193550\t3\t7\n");
    free(text);
}

} // namespace
