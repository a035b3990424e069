/*
 * Checks how aligned reads become per-position alleles with counts, and which positions then
 * survive selection. The collecting tests lay short reads over a twelve-base reference and go
 * through collect(), which fixes the thresholds; the allele list and the soft-clip table are then
 * compared as text from the two describe overloads. The selection tests use no reads and build
 * positions with feature(), which relies on addFeature, itself tested with many alleles. Depth
 * grows by one per addFeature call, not by the count passed in, and several expected values rest
 * on that.
 */
#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/feature_fixture.h"

namespace {

using FGA = FeatureGraphAssembler;

// Window [100, 112).
const std::string kRef = "ACGTACGTTGCA";
constexpr Locus kStart = 100;

// Every position that has alleles: "pos:seq(count) ... /depth;", deletions
// as "-".
std::string describe(const std::vector<FGA::Feature>& features)
{
    std::string out;
    for (const FGA::Feature& f : features) {
        // Positions without alleles are left out of the text, so a window where nothing was
        // collected gives "".
        if (f.alleles.empty())
            continue;
        out += std::to_string(f.pos) + ":";
        for (const FGA::FeatureAllele& a : f.alleles)
            out += (a.sequence.empty() ? "-" : a.sequence) + "(" + std::to_string(a.count) + ")";
        // Each entry ends in a space, so the expected strings need their trailing space too.
        out += "/" + std::to_string(f.depth) + " ";
    }
    return out;
}

struct Collected {
    std::vector<FGA::Feature> features;
    FGA::SoftClipTable clips;
};

Collected collect(const asmtest::AlignedReads& reads, bool extendSoftclip = false, Locus end = kStart + 12)
{
    Collected c;
    // The quality floor 15 is exclusive (15 adds nothing, 16 counts), while the mapping quality
    // minimum 20 is inclusive. The 4 is the fewest bases a read may have, soft-clipped ones
    // included: 1S2M is left out, 1S2M1S is taken.
    collectReadFeatures(kStart, end, reads.clips, kRef.data(), c.features, c.clips, 15, extendSoftclip, 4, 20);
    return c;
}

// One read and what collecting it should give.
struct ReadCase {
    const char* what;
    uint32_t pos;
    const char* cigar;
    const char* bases;
    std::vector<uint8_t> quals; // empty: all 30
    // Allele text or clip-table text, depending on which output the test describes.
    const char* expected;
};

TEST(CollectReadFeatures, WhatEachReadShowsPerPosition)
{
    // In the 2M2I2M case A and C fill 100 and 101, then the inserted TT waits for the next aligned
    // base and is stored with it as TTG at 102, even though that G has quality 10. In 1M2I1D1M the
    // next reference base is a deleted one, so GG alone stands at 101 and T follows at 102.
    const std::vector<ReadCase> cases = {
        {"bases agreeing with the reference count too", 100, "4M", "ACGT", {},
         "100:A(1)/1 101:C(1)/1 102:G(1)/1 103:T(1)/1 "},
        {"quality at the floor adds nothing, the base before still counts", 100, "4M", "ACGT", {30, 30, 15, 30},
         "100:A(1)/1 101:C(1)/1 103:T(1)/1 "},
        {"quality one above the floor counts", 100, "4M", "ACGT", {30, 30, 16, 30},
         "100:A(1)/1 101:C(1)/1 102:G(1)/1 103:T(1)/1 "},
        {"insertion goes with the base after it, whatever that base's quality", 100, "2M2I2M", "ACTTGT",
         {30, 30, 30, 30, 10, 30}, "100:A(1)/1 101:C(1)/1 102:TTG(1)/1 103:T(1)/1 "},
        {"every deleted base shows the empty allele", 100, "1M2D3M", "ATAC", {},
         "100:A(1)/1 101:-(1)/1 102:-(1)/1 103:T(1)/1 104:A(1)/1 105:C(1)/1 "},
        {"insertion then deletion: the inserted bases replace the deleted base", 100, "1M2I1D1M", "AGGT", {},
         "100:A(1)/1 101:GG(1)/1 102:T(1)/1 "},
        {"a deletion after a poor base still shows", 100, "1M1D3M", "AGTA", {10, 30, 30, 30},
         "101:-(1)/1 102:G(1)/1 103:T(1)/1 104:A(1)/1 "},
        {"inserted bases at the read end have no base to replace", 100, "4M2I", "ACGTGG", {},
         "100:A(1)/1 101:C(1)/1 102:G(1)/1 103:T(1)/1 "},
        {"soft clips are ignored without extension", 100, "2S4M", "TTACGT", {},
         "100:A(1)/1 101:C(1)/1 102:G(1)/1 103:T(1)/1 "},
    };
    for (const ReadCase& c : cases) {
        asmtest::AlignedReads reads;
        reads.add(c.pos, c.cigar, c.bases, 30, c.quals);
        EXPECT_EQ(describe(collect(reads).features), c.expected) << c.what;
    }
}

TEST(CollectReadFeatures, WindowEndsAndExclusions)
{
    // An insertion at the window end stops the walk; the base before it counts.
    asmtest::AlignedReads atEnd;
    atEnd.add(100, "4M2I2M", "ACGTGGAC");
    EXPECT_EQ(describe(collect(atEnd, false, 104).features), "100:A(1)/1 101:C(1)/1 102:G(1)/1 103:T(1)/1 ");

    // Reads that take no part: poor mapping quality, the filter mark, too
    // few bases, outside the window. Each carries a soft clip, which is not
    // collected either.
    asmtest::AlignedReads excluded;
    // One below the minimum of 20; the read set to exactly 20 further down is taken.
    excluded.add(102, "2S4M", "TTGTAC").mapq = 19;
    excluded.add(102, "2S4M", "TTGTAC").xflag = 1;
    excluded.add(102, "1S2M", "TGT");
    // The window is half-open, so 112 is the first position outside it.
    excluded.add(112, "2S4M", "TTGTAC");
    // Extension is switched on, so a missing clip comes from the read being excluded and not from
    // clips being ignored.
    Collected c = collect(excluded, true);
    EXPECT_EQ(describe(c.features), "");
    for (const FGA::SoftClips& s : c.clips)
        EXPECT_TRUE(s.leading.empty() && s.trailing.empty());

    // Mapping quality at the minimum is enough.
    asmtest::AlignedReads ok;
    ok.add(102, "4M", "GTAC").mapq = 20;
    EXPECT_EQ(describe(collect(ok).features), "102:G(1)/1 103:T(1)/1 104:A(1)/1 105:C(1)/1 ");

    // An empty window collects nothing.
    std::vector<FGA::Feature> features(3);
    // Both outputs start with three stale entries, so the check below also shows that an empty
    // window clears them.
    FGA::SoftClipTable clips(3);
    collectReadFeatures(kStart, kStart, ok.clips, kRef.data(), features, clips, 15, true, 4, 20);
    EXPECT_TRUE(features.empty() && clips.empty());
}

TEST(CollectReadFeatures, ThirtyReferenceReadsMakeOneAlleleThatSelectionDrops)
{
    asmtest::AlignedReads reads;
    reads.add(30, 100, "12M", kRef);
    Collected c = collect(reads);
    ASSERT_EQ(c.features[5].alleles.size(), 1u);
    EXPECT_EQ(c.features[5].alleles[0].count, 30);
    EXPECT_EQ(c.features[5].depth, 30);
    std::vector<FGA::Feature> multi, single;
    // A position whose only allele is the reference base shows no variation, so it enters neither
    // list, however many reads support it.
    selectFeatures(c.features, multi, single, FGA::Param());
    EXPECT_TRUE(multi.empty());
    EXPECT_TRUE(single.empty());
}

// "offset:kind:key(reads) ..." of the clip table.
std::string describe(const FGA::SoftClipTable& clips)
{
    std::string out;
    // The index is the offset from the window start: a leading clip of a read at 104 is listed
    // under 4, and a trailing clip after 2M from 104 under 6.
    for (size_t i = 0; i < clips.size(); ++i) {
        for (const auto& [key, reads] : clips[i].leading)
            out += std::to_string(i) + ":L:" + key + "(" + std::to_string(reads.size()) + ") ";
        for (const auto& [key, reads] : clips[i].trailing)
            out += std::to_string(i) + ":T:" + key + "(" + std::to_string(reads.size()) + ") ";
    }
    return out;
}

TEST(CollectReadFeatures, SoftClipKeys)
{
    // Keys are read outward from the alignment. For 4S2M with AGGTAC the clip AGGT gives TGGA;
    // quality 15 on its third base stops the run after T, and a poor fourth base leaves no key at
    // all.
    const std::vector<ReadCase> cases = {
        {"leading clips are stored reversed", 104, "4S2M", "AGGTAC", {}, "4:L:TGGA(1) "},
        {"a poor base ends the leading run", 104, "4S2M", "AGGTAC", {30, 30, 15, 30, 30, 30}, "4:L:T(1) "},
        {"no good base next to the alignment, no key", 104, "4S2M", "AGGTAC", {30, 30, 30, 15, 30, 30}, ""},
        {"trailing clips are anchored after the last aligned base", 104, "2M3S", "ACTTG", {}, "6:T:TTG(1) "},
        {"a poor base ends the trailing run", 104, "2M3S", "ACTTG", {30, 30, 30, 10, 30}, "6:T:T(1) "},
        {"a soft clip behind a hard clip is leading", 104, "5H2S2M", "GTAC", {}, "4:L:TG(1) "},
        {"clips at both ends", 104, "1S2M1S", "CACG", {}, "4:L:C(1) 6:T:G(1) "},
    };
    for (const ReadCase& c : cases) {
        asmtest::AlignedReads reads;
        reads.add(c.pos, c.cigar, c.bases, 30, c.quals);
        EXPECT_EQ(describe(collect(reads, true).clips), c.expected) << c.what;
    }

    // Reads of one clip are listed together; the clip's read range bounds it.
    asmtest::AlignedReads reads;
    reads.add(3, 104, "4S4M", "AGGTACGT");
    reads.add(104, "4S4M", "AGGTACGT");
    // Starting the read range at 2 cuts AG off the clip AGGT. The remaining GT, reversed, is the
    // key TG, kept apart from the three full TGGA reads.
    reads.clips.back().qstart = 2;
    EXPECT_EQ(describe(collect(reads, true).clips), "4:L:TGGA(3) 4:L:TG(1) ");
}

// Builds a position at 100 from sequence and count pairs, with "" for a deletion. Its depth is the
// number of pairs plus extraDepth: two alleles and 98 give depth 100, whatever their counts.
FGA::Feature feature(const std::vector<std::pair<std::string, int>>& alleles, char refBase = 'A',
                     int extraDepth = 0)
{
    FGA::Feature f;
    f.pos = 100;
    f.refBase = refBase;
    for (const auto& [seq, count] : alleles)
        addFeature(f, seq, count);
    f.depth += extraDepth;
    return f;
}

TEST(SelectFeatures, SupportRatioAndKind)
{
    struct Case {
        const char* what;
        FGA::Feature in;
        const char* kept; // "multi:" or "single:" and the kept sequences, or "" when dropped
    };
    // A count of 2 is 2% at depth 100 but under 1% at depth 300. In the single-read case the depth
    // is only 2, so the ratio is high and the support count alone rejects C; the reference A left
    // over is then dropped as well.
    const std::vector<Case> cases = {
        {"count 2 at depth 100 passes", feature({{"A", 90}, {"C", 2}}, 'A', 98), "multi:A,C"},
        {"count 2 at depth 300 fails the ratio", feature({{"A", 290}, {"C", 2}}, 'A', 298), ""},
        {"a single read fails the support", feature({{"A", 10}, {"C", 1}}), ""},
        {"only a non-reference allele: single", feature({{"C", 10}, {"T", 1}}), "single:C"},
        {"a deletion is of the indel class", feature({{"", 3}, {"A", 1}}), "single:"},
        {"an insertion is of the indel class", feature({{"A", 5}, {"TTA", 2}}), "multi:A,TTA"},
    };
    for (const Case& c : cases) {
        std::vector<FGA::Feature> multi, single;
        selectFeatures({c.in}, multi, single, FGA::Param());
        std::string got;
        for (const auto* list : {&multi, &single}) {
            for (const FGA::Feature& f : *list) {
                // A kept deletion adds an empty sequence after the label, so it reads as just
                // "single:".
                got += list == &multi ? "multi:" : "single:";
                for (size_t i = 0; i < f.alleles.size(); ++i)
                    got += (i ? "," : "") + f.alleles[i].sequence;
                // A selected position carries the input depth plus one for each kept allele: the
                // first case goes in with 100 and comes out with 102.
                EXPECT_EQ(f.depth, c.in.depth + static_cast<int>(f.alleles.size())) << c.what;
            }
        }
        EXPECT_EQ(got, c.kept) << c.what;
    }

    // SNP and indel thresholds are separate; positions below the depth floor
    // are skipped.
    FGA::Param p;
    // The deletion's 4 reads now fall short of 5, while A and C with the same 4 are judged by the
    // SNP limit and stay.
    p.minIndelSupport = 5;
    std::vector<FGA::Feature> multi, single;
    selectFeatures({feature({{"A", 4}, {"C", 4}, {"", 4}})}, multi, single, p);
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi[0].alleles.size(), 2u);
    // Three addFeature calls make the depth 3, not 12, so the whole position is skipped.
    p.minDepth = 4;
    multi.clear();
    selectFeatures({feature({{"A", 4}, {"C", 4}, {"", 4}})}, multi, single, p);
    EXPECT_EQ(multi.size(), 0u);
}

// A noisy position shows many distinct insertions: counts and lookups stay
// right for the alleles added before and after the lookup changes method.
TEST(AddFeature, ManyAllelesAtOnePosition)
{
    FGA::Feature f;
    std::vector<std::string> seqs;
    // Gives 40 distinct sequences: A followed by 1 to 20 C, then A followed by 1 to 20 G.
    for (int i = 0; i < 40; ++i)
        seqs.push_back("A" + std::string(static_cast<size_t>(i % 20 + 1), i < 20 ? 'C' : 'G'));
    std::map<std::string, int> expected;
    // The first round creates the alleles; the later two must find them again instead of adding
    // duplicates.
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < seqs.size(); ++i) {
            addFeature(f, seqs[i], static_cast<int>(i) + 1);
            expected[seqs[i]] += static_cast<int>(i) + 1;
        }
    ASSERT_EQ(f.alleles.size(), seqs.size());
    // 120 calls, although the counts add up to far more.
    EXPECT_EQ(f.depth, 3 * 40);
    for (size_t i = 0; i < f.alleles.size(); ++i) {
        EXPECT_EQ(f.alleles[i].count, expected[f.alleles[i].sequence]) << f.alleles[i].sequence;
        EXPECT_EQ(f.findAllele(f.alleles[i].sequence), static_cast<int>(i));
    }
    EXPECT_EQ(f.alleles[0].sequence, seqs[0]); // first-added order
    EXPECT_EQ(f.findAllele("AAAA"), -1);
    // The empty sequence is the deletion allele, so it must not be found before one is added.
    EXPECT_EQ(f.findAllele(""), -1);
}

TEST(FeatureText, AllelesWithCounts)
{
    EXPECT_EQ(featureAllelesToString(feature({{"A", 3}, {"", 2}, {"TTA", 1}})), "A(3) -(2) TTA(1) \n");
}

} // namespace
