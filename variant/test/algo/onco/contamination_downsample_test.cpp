// Contamination downsampling of a site: which informative reads of a sample
// are removed for a contamination fraction, by both removal modes.

#include "algo/onco/contamination_downsample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"

namespace {

constexpr int kKept = 8;
constexpr int kUsable = 7;

// Clips of tumor reads (group g1) and a row per clip: allele 0 or 1 by a
// lead of 5, or -1 for a row whose two values differ by exactly 0.2.
class Site {
public:
    explicit Site(const std::vector<int>& alleleOfRead) : dir("contam_site"), alleles_(alleleOfRead)
    {
        std::vector<dravolin::SamRead> reads;
        for (size_t i = 0; i < alleleOfRead.size(); i++) {
            std::string name = std::to_string(i);
            name = "r" + std::string(3 - std::min<size_t>(3, name.size()), '0') + name;
            reads.push_back(dravolin::matchingRead(genome, name, "chr1", 100, 50));
        }
        run = std::make_unique<dravolin::CallerRun>(dir, genome, reads);
        run->cache->setContig("chr1");
        run->cache->setOwnedRange(0, 3000);
        run->cache->fill(0, 3000);
        std::vector<Read*> got;
        run->cache->getReads(0, 3000, 0, got);
        std::sort(got.begin(), got.end(), [](Read* a, Read* b) { return std::string(a->name) < b->name; });
        for (size_t i = 0; i < got.size(); i++) {
            ReadClip c;
            c.read = got[i];
            c.rstart = got[i]->pos;
            c.rstop = got[i]->end;
            c.qstop = got[i]->len;
            clips.push_back(c);
            const int a = alleleOfRead[i];
            rows.push_back(a == 0 ? 0.0 : a == 1 ? -5.0 : 0.0);
            rows.push_back(a == 0 ? -5.0 : a == 1 ? 0.0 : -0.2);
        }
    }

    // The reads removed (no kept bit), by clip index.
    std::vector<size_t> removed(double fraction, int mode)
    {
        std::vector<int> status(clips.size(), kUsable);
        ContaminationDownsampling how;
        how.fraction = fraction;
        how.mode = mode;
        how.tieTolerance = 1e-6;
        how.mask = kUsable;
        how.keptBit = kKept;
        how.tumorIndex = 0;
        how.tumor = true;
        contaminationDownsample(clips, rows, 2, {{"A", 0}, {"C", 1}}, how, status);
        std::vector<size_t> out;
        for (size_t i = 0; i < status.size(); i++)
            if (!(status[i] & kKept))
                out.push_back(i);
        return out;
    }

    ScratchDir dir;
    dravolin::Genome genome;
    std::unique_ptr<dravolin::CallerRun> run;
    std::vector<ReadClip> clips;
    std::vector<double> rows;

private:
    std::vector<int> alleles_;
};

// n reads of allele a.
std::vector<int> reads(std::vector<int> v, int n, int a)
{
    v.insert(v.end(), static_cast<size_t>(n), a);
    return v;
}

TEST(ContaminationDownsample, RemovalFollowsTheFractionAndTheMode)
{
    // 15 reads of allele 0, then 5 of allele 1 (clips 15 .. 19).
    const std::vector<int> fifteenFive = reads(reads({}, 15, 0), 5, 1);
    // 20 of allele 0 and 7 of allele 1 interleaved: allele 1 at clips 0, 4, 8, ...
    std::vector<int> mixed;
    for (int i = 0, ones = 0; i < 27; i++) {
        const bool one = i % 4 == 0 && ones < 7;
        mixed.push_back(one ? 1 : 0);
        ones += one;
    }
    const struct Case {
        const char* name;
        std::vector<int> alleles;
        double fraction;
        int mode;
        std::vector<size_t> removed;
    } cases[] = {
        // 4 to remove: all of them from allele 1 leaves (15, 1).
        {"20 reads, mode 0: the first ones", fifteenFive, 0.2, 0, {15, 16, 17, 18}},
        // The draws for 5 reads losing 4: 1057861107 (the product wrapped)
        // gives 4, kept; then 2, 1, 0, 0, removed.
        {"20 reads, mode 1: the drawn ones", fifteenFive, 0.2, 1, {16, 17, 18, 19}},
        {"fraction 0.04: none", fifteenFive, 0.04, 1, {}},
        // 3 of allele 1's 7 go; the first draw wraps to a negative value,
        // which always removes.
        {"negative draws", mixed, 0.12, 1, {0, 4, 8}},
        {"negative draws, mode 0", mixed, 0.12, 0, {0, 4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(c.alleles);
        EXPECT_EQ(site.removed(c.fraction, c.mode), c.removed);
    }
}

TEST(ContaminationDownsample, AGapOfExactlyTwoTenthsIsNotInformative)
{
    // Reads 0 .. 9 of allele 0, 10 .. 14 of allele 1 and 15, 16 uninformative.
    const std::vector<int> alleles = reads(reads(reads({}, 10, 0), 5, 1), 2, -1);
    Site site(alleles);
    // 15 informative reads: 0.0625 of them is no read to remove (of 17 it
    // would be one).
    EXPECT_TRUE(site.removed(0.0625, 0).empty());
    // 3 to remove: from allele 0, (7, 5) scoring as well as (10, 2) and
    // coming first; the uninformative reads stay.
    EXPECT_EQ(site.removed(0.2, 0), (std::vector<size_t>{0, 1, 2}));
}

TEST(ContaminationDownsample, OtherSamplesAndUnusableClipsAreUntouched)
{
    Site site(reads(reads({}, 15, 0), 5, 1));
    std::vector<int> status(site.clips.size(), kUsable);
    status[0] = 3; // not covering the allele
    ContaminationDownsampling how;
    how.fraction = 0.2;
    how.mask = kUsable;
    how.keptBit = kKept;
    how.tumorIndex = 0;
    how.tumor = false; // the normal: no read here is one
    contaminationDownsample(site.clips, site.rows, 2, {{"A", 0}, {"C", 1}}, how, status);
    for (int s : status)
        EXPECT_EQ(s & kKept, 0);
    how.tumor = true;
    contaminationDownsample(site.clips, site.rows, 2, {{"A", 0}, {"C", 1}}, how, status);
    EXPECT_EQ(status[0], 3);
}

} // namespace
