/*
 * Turns aligned read clips into scaffolds and scaffolds into colours, and checks each step. A
 * scaffold holds one allele index per multi-allelic feature, with -1 where the read decides
 * nothing, and equal scaffolds are counted in a map. makeVertices gives each map entry its support
 * and feature range, and colorScaffolds merges compatible vertices into colours, which choose an
 * allele for every feature. The build tests start from reads laid over one 20-base reference
 * window, while the colour tests fill the map by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/feature_fixture.h"

namespace {

using FGA = FeatureGraphAssembler;

// Window [100, 120).
const std::string kRef = "ACGTACGTTGCAACGTTGCA";
// The end is exclusive, and position p is kRef[p - 100]: 105 is index 5 and 110 is index 10, both
// C.
constexpr Locus kStart = 100, kEnd = 120;

FGA::Feature feature(Locus pos, const std::vector<std::string>& alleles)
{
    return asmtest::makeFeature(kRef, kStart, pos, alleles, 5);
}

// Feature 0 at 105 (C or T), feature 1 at 110 (C or G).
std::vector<FGA::Feature> twoSnps() { return {feature(105, {"C", "T"}), feature(110, {"C", "G"})}; }

// The reference from pos for n bases with the given changes.
std::string bases(Locus pos, size_t n, const std::vector<std::pair<Locus, char>>& changes = {})
{
    // Each changed position must lie within the n bases from pos, as it indexes the copy directly.
    // For example, bases(100, 8, {{105, 'T'}}) turns ACGTACGT into ACGTATGT.
    std::string s = kRef.substr(pos - kStart, n);
    for (const auto& [at, b] : changes)
        s[at - pos] = b;
    return s;
}

// Follows the order of the map, in which an undecided -1 comes after the alleles, and ends each
// entry with a blank, so the expected texts do too.
std::string describe(const FGA::ScaffoldMap& scaffolds)
{
    std::string out;
    for (const auto& [s, count] : scaffolds) {
        out += "(";
        for (size_t i = 0; i < s.size(); ++i)
            out += (i ? "," : "") + std::to_string(s[i]);
        out += "):" + std::to_string(count) + " ";
    }
    return out;
}

FGA::ScaffoldMap build(const asmtest::AlignedReads& reads, const std::vector<FGA::Feature>& multi,
                       int minScaffoldSupport = 0, const FGA::ClipExtensionTable& extensions = {})
{
    FGA::ScaffoldMap scaffolds;
    // Extensions are switched on only when a table is given, so the default empty table is never
    // consulted for them.
    buildScaffolds(kStart, kEnd, reads.clips, 15, multi, extensions, scaffolds, minScaffoldSupport,
                   !extensions.empty(), 4, 20);
    return scaffolds;
}

TEST(BuildScaffolds, OneScaffoldPerReadCounted)
{
    asmtest::AlignedReads reads;
    reads.add(2, 100, "20M", bases(100, 20, {{110, 'G'}}));
    // Ends at 108, before feature 1, so that entry stays -1.
    reads.add(100, "8M", bases(100, 8, {{105, 'T'}}));
    // Reads that show nothing usable: no multi-allelic feature covered, a
    // base failing the quality floor, an allele that was not retained.
    reads.add(111, "9M", bases(111, 9));
    reads.add(100, "8M", bases(100, 8), 10);
    reads.add(100, "8M", bases(100, 8, {{105, 'A'}}));
    const std::vector<FGA::Feature> multi = twoSnps();
    FGA::ScaffoldMap scaffolds = build(reads, multi);
    EXPECT_EQ(describe(scaffolds), "(0,1):2 (1,-1):1 ");
    // With a minimum support of 2, the scaffold seen once is dropped.
    EXPECT_EQ(describe(build(reads, multi, 2)), "(0,1):2 ");

    const std::vector<FGA::Vertex> v = makeVertices(scaffolds);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].support, 2);
    EXPECT_EQ(v[0].firstFeature, 0);
    // The end is one past the last decided feature: 2 for (0,1), but 1 for (1,-1).
    EXPECT_EQ(v[0].endFeature, 2);
    EXPECT_EQ(v[1].support, 1);
    EXPECT_EQ(v[1].endFeature, 1);
}

TEST(BuildScaffolds, ClipsOfOneReadShareAScaffoldOnlyWhenAdjacent)
{
    asmtest::AlignedReads reads;
    reads.add(100, "20M", bases(100, 20, {{105, 'T'}, {110, 'G'}}));
    reads.add(100, "20M", bases(100, 20));
    // The first read in two clips: [100, 108) and [108, 120).
    std::vector<ReadClip> clips = {reads.clips[0], reads.clips[0], reads.clips[1], reads.clips[0]};
    // Reference and read ends move together, since in a 20M alignment read index 8 lies at
    // position 108.
    clips[0].rstop = 108, clips[0].qstop = 8;
    clips[1].rstart = 108, clips[1].qstart = 8;
    // Repeats the second part of the first read after a clip of another read. No longer adjacent
    // to its first part, it starts a scaffold of its own, (-1,1), while the first two clips join
    // into (1,1).
    clips[3] = clips[1];
    reads.clips = clips;
    EXPECT_EQ(describe(build(reads, twoSnps())), "(0,0):1 (1,1):1 (-1,1):1 ");
}

TEST(BuildScaffolds, DeletionsNeedAShownBaseBeforeThem)
{
    const std::vector<FGA::Feature> multi = {feature(110, {"C", ""})};
    // Leaves out the base at 110, so 10 + 9 = 19 bases are matched around the deletion; the empty
    // allele is index 1.
    const std::string del = bases(100, 10) + bases(111, 9);
    asmtest::AlignedReads good, poor;
    good.add(100, "10M1D9M", del);
    std::vector<uint8_t> q(del.size(), 30);
    // Index 9 is the base at 109, the last one before the deletion. Its quality of 15 is too low
    // to support the deleted allele.
    q[9] = 15;
    poor.add(100, "10M1D9M", del, 30, q);
    EXPECT_EQ(describe(build(good, multi)), "(1):1 ");
    EXPECT_EQ(describe(build(poor, multi)), "");
}

TEST(BuildScaffolds, ClipExtensionsSetTheAllelesTheyShow)
{
    const std::vector<FGA::Feature> multi = twoSnps();
    asmtest::AlignedReads reads;
    // The reference is still used after the next add, so add must not move reads it has already
    // stored.
    Read& trailing = reads.add(100, "10M3S", bases(100, 10, {{105, 'T'}}) + "GAA");
    Read& late = reads.add(120, "5S3M", "ACGTAAAA");
    // One entry per window position: index 10 is position 110, and a read starting at 120 would
    // need index 20, one past the end.
    FGA::ClipExtensionTable extensions(kEnd - kStart);
    // A trailing extension of the first read, anchored at 110, and one of
    // another read before it in the list: only the read's own counts.
    static Read other;
    extensions[10].trailing.push_back(FGA::ClipExtension{"GAA", {&other}, {{110, "C"}}});
    // The G at 110 selects allele 1 of feature 1. The A at 111 belongs to no feature and changes
    // nothing.
    extensions[10].trailing.push_back(FGA::ClipExtension{"GA", {&trailing}, {{110, "G"}, {111, "A"}}});
    (void)late; // aligned at the window end: its leading clip has no entry
    EXPECT_EQ(describe(build(reads, multi, 0, extensions)), "(1,1):1 ");
}

TEST(ColorScaffolds, MergeCompatibleScaffoldsHeaviestFirst)
{
    const std::vector<FGA::Feature> multi = twoSnps();
    FGA::ScaffoldMap scaffolds;
    scaffolds[{0, 1}] = 2;
    scaffolds[{1, -1}] = 1;
    // The two scaffolds disagree on feature 0, so they cannot share a colour and each keeps its
    // own support as weight.
    const std::vector<FGA::Color> colors = colorScaffolds(makeVertices(scaffolds), multi, 128, 0, "chr1");
    ASSERT_EQ(colors.size(), 2u);
    EXPECT_EQ(colors[0].choice, (std::vector<int>{0, 1}));
    EXPECT_EQ(colors[0].weight, 2);
    // Completed with the last allele of feature 1.
    EXPECT_EQ(colors[1].choice, (std::vector<int>{1, 1}));
    EXPECT_EQ(colors[1].weight, 1);
}

TEST(ColorScaffolds, TiesAndOrder)
{
    const std::vector<FGA::Feature> multi = twoSnps();
    // Equal supports: the larger scaffold starts the first colour; a vertex
    // compatible with two colours of equal weight joins the first.
    FGA::ScaffoldMap scaffolds;
    scaffolds[{0, -1}] = 1;
    scaffolds[{1, -1}] = 1;
    scaffolds[{-1, 0}] = 1;
    // (0,-1) and (1,-1) clash on feature 0, which forces two colours. (-1,0) fits either one and
    // raises the winner to 1 + 1 = 2; the other is completed to (0,1) with the last allele.
    std::vector<FGA::Color> colors = colorScaffolds(makeVertices(scaffolds), multi, 128, 0, "chr1");
    ASSERT_EQ(colors.size(), 2u);
    EXPECT_EQ(colors[0].choice, (std::vector<int>{1, 0}));
    EXPECT_EQ(colors[0].weight, 2);
    EXPECT_EQ(colors[1].choice, (std::vector<int>{0, 1}));

    // Colours of equal weight: an undecided entry orders above any allele.
    scaffolds.clear();
    scaffolds[{0, 1}] = 1;
    scaffolds[{-1, 0}] = 1;
    colors = colorScaffolds(makeVertices(scaffolds), multi, 128, 0, "chr1");
    ASSERT_EQ(colors.size(), 2u);
    // Comes from (-1,0), whose open feature 0 was filled with its last allele, 1.
    EXPECT_EQ(colors[0].choice, (std::vector<int>{1, 0}));
    EXPECT_EQ(colors[1].choice, (std::vector<int>{0, 1}));
}

TEST(ColorScaffolds, TruncatedToTheHeaviest)
{
    FGA::Feature f;
    f.pos = 105;
    // Repeats one of four bases a / 4 + 1 times, so all 200 alleles differ; a = 5 gives CC.
    for (int a = 0; a < 200; ++a)
        addFeature(f, std::string(static_cast<size_t>(a / 4 + 1), "ACGT"[a % 4]), 1);
    FGA::ScaffoldMap scaffolds;
    for (int a = 0; a < 200; ++a)
        scaffolds[{a}] = a + 1;
    const std::vector<FGA::Color> colors = colorScaffolds(makeVertices(scaffolds), {f}, 128, 0, "chr1");
    ASSERT_EQ(colors.size(), 128u);
    EXPECT_EQ(colors.front().weight, 200);
    // The supports run from 1 to 200 and every scaffold clashes with the others on the single
    // feature, so the 128 heaviest end at 200 - 128 + 1 = 73.
    EXPECT_EQ(colors.back().weight, 73);
}

TEST(ColorScaffolds, CoverageTableWithAnyTraceFlag)
{
    std::vector<FGA::Feature> multi = twoSnps();
    FGA::ScaffoldMap scaffolds;
    scaffolds[{0, 1}] = 2;
    scaffolds[{1, -1}] = 1;
    testing::internal::CaptureStderr();
    colorScaffolds(makeVertices(scaffolds), multi, 128, 0, "chr1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // G counts 2 and not 3: the scaffold (1,-1) says nothing about feature 1, and the allele used
    // to complete its colour is not counted as coverage.
    colorScaffolds(makeVertices(scaffolds), multi, 128, 1, "chr1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Features covered by color:\n"
              "Features at chr1:105(C,2) C(2) T(1) \n"
              "Features at chr1:110(C,2) C(0) G(2) \n");
}

TEST(ScaffoldText, DecidedEntriesOnly)
{
    std::vector<FGA::Feature> multi = {feature(105, {"A", "C"}), feature(108, {"G", "T"}), feature(110, {"C", ""})};
    // The positions are replaced only after feature() has built the alleles, because kRef covers
    // just 100 to 119.
    multi[0].pos = 1200, multi[1].pos = 1205, multi[2].pos = 1210;
    // Each decided entry gives feature index, position and allele and ends with a plus sign, the
    // last one too; an empty allele is written as a dash.
    EXPECT_EQ(scaffoldToString({0, -1, 1}, multi), "0:1200_A+2:1210_-+");
    EXPECT_EQ(scaffoldToString({-1, -1, -1}, multi), "");
}

} // namespace
