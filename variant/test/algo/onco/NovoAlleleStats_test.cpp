// The small-variant detector's allele statistics on planted likelihood
// rows: the normal's genotype as the tumor's null model, pairwise and
// triallelic fractions, the fraction floors, and the high-confidence counts.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/onco/NovoAlleleStats.h"
#include "algo/onco/VIdevurizida.h"
#include "base/log10_tables.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

constexpr int kClass = VIdevurizida::CLIP_ALLELE_PASS_OVERLAP;
constexpr int kLowMq = VIdevurizida::CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
constexpr int kMerged = VIdevurizida::CLIP_PAIR_MERGED;
constexpr int kTumor = 0, kNormal = 1;
const double kHalf = std::log10(0.5);

struct PlantedRead {
    int sample;
    std::vector<double> row; // reference first
    int status = kClass;
    int mapq = 60;
};

// The position's reads as the statistics take them.
struct Locus {
    Locus(const std::vector<PlantedRead>& reads, bool paired = true)
    {
        for (const PlantedRead& r : reads) {
            status.push_back(r.status);
            sample.push_back(r.sample);
            mapq.push_back(r.mapq);
            rows.insert(rows.end(), r.row.begin(), r.row.end());
        }
        view.status = &status;
        view.sample = &sample;
        view.mapq = &mapq;
        view.likelihoods = rows.data();
        view.alleles = reads.empty() ? 2 : reads[0].row.size();
        view.tumorIndex = kTumor;
        view.normalIndex = paired ? kNormal : -1;
    }
    std::vector<int> status, sample, mapq;
    std::vector<double> rows;
    NovoLocusReads view;
};

std::vector<PlantedRead> times(int n, const PlantedRead& r)
{
    return std::vector<PlantedRead>(static_cast<size_t>(n), r);
}

std::vector<PlantedRead> join(std::vector<std::vector<PlantedRead>> parts)
{
    std::vector<PlantedRead> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(NovoAlleleStats, NormalGenotypeBecomesTheTumorNull)
{
    const PlantedRead tumorRead{kTumor, {-2, -3}};
    struct Case {
        const char* name;
        std::vector<PlantedRead> normal;
        int besti, bestj;
        double tumorNull; // tumorGLs[0] of the one tumor read
    };
    const std::vector<Case> cases = {
        {"heterozygous normal", join({times(5, {kNormal, {-1, -5}}), times(5, {kNormal, {-5, -1}})}), 0, 1,
         log10_add(-2 + kHalf, -3 + kHalf)},
        {"homozygous alt normal", times(5, {kNormal, {-5, -1}}), 1, 1, -3},
        {"reference normal", times(5, {kNormal, {-1, -5}}), 0, 0, -2},
        {"no normal reads", {}, 0, 0, -2},
        // Reads of another class, or merged pairs, do not vote.
        {"normal reads outside the class", times(5, {kNormal, {-5, -1}, kLowMq}), 0, 0, -2},
        {"merged normal pairs", times(5, {kNormal, {-5, -1}, kClass | kMerged}), 0, 0, -2},
    };
    for (const Case& c : cases) {
        std::vector<PlantedRead> reads = c.normal;
        reads.push_back(tumorRead);
        Locus L(reads);
        TNInfo info;
        calcTNInfo(L.view, kClass, info, false, NovoStatsParam{});
        EXPECT_EQ(info.besti, c.besti) << c.name;
        EXPECT_EQ(info.bestj, c.bestj) << c.name;
        EXPECT_DOUBLE_EQ(info.tumorGLs[0], c.tumorNull) << c.name;
    }
}

TEST(NovoAlleleStats, PairwiseAndTriallelicFractions)
{
    // Reference, two alternates; no normal reads, so the null is the
    // reference.
    const std::vector<PlantedRead> reads = join({
        times(2, {kTumor, {-1, -5, -5}}),
        times(3, {kTumor, {-5, -1, -5}}),
        times(1, {kTumor, {-5, -5, -1}}),
        times(1, {kTumor, {-1, -1.05, -5}}), // too close to tell from the first alternate
        times(4, {kTumor, {-5, -1, -5}, kLowMq}), // another class
    });
    Locus L(reads);
    TNInfo info;
    calcTNInfo(L.view, kClass, info, false, NovoStatsParam{});
    EXPECT_EQ(info.count, 0);
    EXPECT_EQ(info.refCount, (std::vector<int>{2, 3}));
    EXPECT_EQ(info.altCount, (std::vector<int>{3, 1}));
    EXPECT_DOUBLE_EQ(info.AF[0], 3.0 / 5);
    EXPECT_DOUBLE_EQ(info.AF[1], 1.0 / 4);

    calcTNInfo(L.view, kClass, info, true, NovoStatsParam{});
    EXPECT_EQ(info.count, 6); // informative reads are the denominator
    EXPECT_EQ(info.refCount, (std::vector<int>{0, 0}));
    EXPECT_EQ(info.altCount, (std::vector<int>{3, 1}));
    EXPECT_DOUBLE_EQ(info.AF[0], 3.0 / 6);
    EXPECT_DOUBLE_EQ(info.AF[1], 1.0 / 6);

    // The other class sees only its own reads.
    calcTNInfo(L.view, kLowMq, info, false, NovoStatsParam{});
    EXPECT_EQ(info.altCount, (std::vector<int>{4, 0}));
    EXPECT_DOUBLE_EQ(info.AF[0], 1.0);
}

TEST(NovoAlleleStats, FractionFloorsAndNormalLikelihoods)
{
    const PlantedRead normalRead{kNormal, {-1, -3}};
    struct Case {
        const char* name;
        std::vector<PlantedRead> reads;
        double normalFraction; // fraction the normal's GLF uses
    };
    const std::vector<Case> cases = {
        {"tumor fraction 0.05 lifts to 0.2",
         join({times(1, {kTumor, {-5, -1}}), times(19, {kTumor, {-1, -5}}), {normalRead}}), 0.2},
        {"tumor fraction 0.5 stays",
         join({times(10, {kTumor, {-5, -1}}), times(10, {kTumor, {-1, -5}}), {normalRead}}), 0.5},
    };
    for (const Case& c : cases) {
        Locus L(c.reads);
        TNInfo info;
        calcTNInfo(L.view, kClass, info, false, NovoStatsParam{});
        const double g = c.normalFraction;
        EXPECT_NEAR(info.normalGLFs[0], -1, 1e-12) << c.name;
        EXPECT_NEAR(info.normalGLFs[1], log10_add(std::log10(g) - 3, std::log10(1 - g) - 1), 1e-12) << c.name;
        EXPECT_NEAR(info.normalGLs[1], log10_add(-3, -1) + kHalf, 1e-12) << c.name;
    }

    // An allele without tumor support: with the tumor floor 0 its tumor
    // likelihood is the null's. A normal read of mapping quality 0 counts
    // at the tumor fraction only; a merged tumor pair counts reads but adds
    // no likelihood.
    Locus L(join({times(4, {kTumor, {-1, -5, -5}}), times(2, {kTumor, {-5, -5, -1}, kClass | kMerged}),
                  times(1, {kNormal, {-1, -5, -5}, kClass, 0})}));
    TNInfo info;
    calcTNInfo(L.view, kClass, info, false, NovoStatsParam{});
    EXPECT_EQ(info.altCount, (std::vector<int>{0, 2}));
    EXPECT_EQ(info.tumorGLs[1], info.tumorGLs[0]);
    EXPECT_DOUBLE_EQ(info.tumorGLs[0], -4);
    EXPECT_EQ(info.normalGLs, (std::vector<double>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(info.normalGLFs[0], -1);
}

TEST(NovoAlleleStats, HighConfidenceCounts)
{
    struct Case {
        const char* name;
        std::vector<PlantedRead> reads;
        bool triallelic;
        bool paired;
        AltRefCounts expected;
    };
    // Mean tumor signal (4 + 4 + 0.4) / 3 gives the bar 1.4.
    const std::vector<PlantedRead> pairwise = join({
        times(1, {kTumor, {-5, -1}}),
        times(1, {kTumor, {-5, -1}, kLowMq}), // the tumor side ignores the class
        times(1, {kTumor, {-1.4, -1}}),       // alt, below the bar
        times(1, {kTumor, {-1, -5}}),
        times(1, {kTumor, {-1, -1.5}}), // ref, below the bar
        times(1, {kNormal, {-1, -5}}),
        times(1, {kNormal, {-1.5, -1}}), // informative alt, below the bar
        times(1, {kNormal, {-5, -1}}),
        times(1, {kNormal, {-1, -1.05}}),        // not informative
        times(1, {kNormal, {-5, -1}, kLowMq}),   // another class
    });
    // Mean tumor signal (4 + 4 + 0.3) / 3 gives the bar 1.38.
    const std::vector<PlantedRead> triallelic = join({
        times(2, {kTumor, {-5, -1, -5}}),
        times(1, {kTumor, {-5, -1, -1.3}}),
        times(1, {kTumor, {-1, -5, -5}}),
        times(1, {kTumor, {-5, -5, -1}}), // the other alternate: depth only
        times(1, {kNormal, {-1, -5, -5}}),
        times(1, {kNormal, {-5, -1, -1.25}}),
        times(1, {kNormal, {-5, -5, -1}}),
        times(1, {kNormal, {-1, -1.1, -5}}), // not informative
    });
    const std::vector<Case> cases = {
        {"pairwise", pairwise, false, true, {2, 1, 2, 1, 1, 1, 3, 3, 2}},
        {"pairwise without a normal", pairwise, false, false, {2, 1, 0, 0, 0, 0, 3, 0, 0}},
        {"triallelic", triallelic, true, true, {2, 1, 1, 1, 0, 1, 4, 3, 2}},
        // No tumor read favours the allele: the bar is the floor 0.1.
        {"floor", {{kTumor, {-1, -1.15}}, {kNormal, {-1, -1.12}}}, false, true, {0, 1, 0, 1, 0, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        Locus L(c.reads, c.paired);
        AltRefCounts counts;
        counts.fill(7);
        calcAltRefCnt(L.view, kClass, 0, counts, c.triallelic, NovoStatsParam{});
        EXPECT_EQ(counts, c.expected) << c.name;
    }
}

TEST(NovoAlleleStats, OverlappingMatesAddTheirLikelihoods)
{
    constexpr int kUsable =
        VIdevurizida::CLIP_PASS_BASE_FILTER | VIdevurizida::CLIP_PASS_HAP_ERROR | VIdevurizida::CLIP_COVERS_ALLELE;
    struct Case {
        const char* name;
        int mapq0, mapq1; // of the first and the second mate
        int status1;      // of the second mate
        bool linked;
        std::vector<double> rows;    // after, both mates, two alleles each
        std::vector<int> merged;     // CLIP_PAIR_MERGED per clip
    };
    const std::vector<Case> cases = {
        {"equal qualities mark the later mate", 60, 60, kUsable, true, {-3, -7, -3, -7}, {0, 1, 0}},
        {"the lower quality is marked", 20, 60, kUsable, true, {-3, -7, -3, -7}, {1, 0, 0}},
        {"the lower quality is marked, second", 60, 20, kUsable, true, {-3, -7, -3, -7}, {0, 1, 0}},
        {"a mate that misses the locus", 60, 60, kUsable & ~VIdevurizida::CLIP_COVERS_ALLELE, true,
         {-1, -5, -2, -2}, {0, 0, 0}},
        {"unlinked reads", 60, 60, kUsable, false, {-1, -5, -2, -2}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<Read> reads(3);
        const char* names[] = {"pair", "pair", "single"};
        for (size_t i = 0; i < 3; i++)
            reads[i].name = names[i];
        reads[0].mapq = static_cast<uint8_t>(c.mapq0);
        reads[1].mapq = static_cast<uint8_t>(c.mapq1);
        std::vector<ReadClip> clips(3);
        for (size_t i = 0; i < 3; i++)
            clips[i].read = &reads[i];
        if (c.linked) {
            clips[0].mate = &clips[1];
            clips[1].mate = &clips[0];
        }
        std::vector<int> status = {kUsable, c.status1, kUsable};
        std::vector<double> rows = {-1, -5, -2, -2, -4, -1};
        combineMateLikelihoods(clips, status, rows.data(), 2, 0, 0);
        EXPECT_EQ(std::vector<double>(rows.begin(), rows.begin() + 4), c.rows) << c.name;
        EXPECT_EQ(rows[4], -4) << c.name; // a lone read keeps its row
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ((status[i] & kMerged) != 0, c.merged[i] != 0) << c.name << " clip " << i;
    }
}

} // namespace
