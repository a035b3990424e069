/*
 * Runs the soft clip extension on a 12-base reference window and compares the results as text. The
 * extend helper turns a short list of clips into the input table, prepares one feature per
 * reference base and returns both outputs. The two describe overloads print those outputs: one
 * shows what each clip aligned to, the other what was added to the features. The tests cover the
 * merging of clips that begin alike, the placement of aligned bases, the score floor and the
 * window's edges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/Read.h"

namespace {

using FGA = FeatureGraphAssembler;

// Window [100, 112).
const std::string kRef = "ACGTACGTTGCA";
// The end is exclusive, and offset i in the window stands for position 100 + i, so the last base,
// A, is at 111.
constexpr Locus kStart = 100, kEnd = 112;

struct Extended {
    std::vector<FGA::Feature> features;
    FGA::ClipExtensionTable extensions;
};

// Clips given as (offset, leading?, key, reads) over fresh features.
struct ClipInput {
    // An index into the window, not a genome position.
    size_t offset;
    bool leading;
    // A leading clip is spelled outwards from its anchor, so its bases run against the reference.
    // TGCA at offset 8 gives 104:A 105:C 106:G 107:T. Both kinds of clip thus begin at the anchor.
    std::string key;
    int reads;
};

Extended extend(const std::vector<ClipInput>& input, int thresh = -10)
{
    // Static because the returned extensions still point at these reads after the function ends.
    // One call can use at most 64 reads in total, as the index below counts down from 63.
    static Read pool[64];
    FGA::SoftClipTable clips(kEnd - kStart);
    size_t next = 0;
    for (const ClipInput& c : input) {
        auto& list = (c.leading ? clips[c.offset].leading : clips[c.offset].trailing)[c.key];
        // Reads listed in falling address order: the extension sorts them.
        for (int i = 0; i < c.reads; ++i)
            list.push_back(&pool[63 - next++]);
    }
    Extended e;
    e.features.resize(kEnd - kStart);
    for (size_t i = 0; i < e.features.size(); ++i) {
        e.features[i].pos = kStart + static_cast<Locus>(i);
        e.features[i].refBase = kRef[i];
    }
    handleSoftClips(kStart, kEnd, kRef.data(), clips, e.features, e.extensions, thresh);
    return e;
}

// "clip(reads)[pos:seq ...]" per extension of the list.
std::string describe(const std::vector<FGA::ClipExtension>& list)
{
    std::string out;
    for (const FGA::ClipExtension& x : list) {
        // Printing also checks the order of the reads, so every test that describes an extension
        // covers the sorting. std::less gives a total order even for unrelated pointers.
        EXPECT_TRUE(std::is_sorted(x.reads.begin(), x.reads.end(), std::less<Read*>()));
        out += x.clip + "(" + std::to_string(x.reads.size()) + ")[";
        for (const FGA::ClipFeature& f : x.features)
            out += std::to_string(f.pos) + ":" + (f.sequence.empty() ? "-" : f.sequence) + " ";
        out += "] ";
    }
    return out;
}

// Prints allele count and then depth. Positions without alleles print nothing, so the text shows
// just what the extension added.
std::string describe(const std::vector<FGA::Feature>& features)
{
    std::string out;
    for (const FGA::Feature& f : features)
        for (const FGA::FeatureAllele& a : f.alleles)
            out += std::to_string(f.pos) + ":" + (a.sequence.empty() ? "-" : a.sequence) + "(" +
                   std::to_string(a.count) + ")/" + std::to_string(f.depth) + " ";
    return out;
}

TEST(HandleSoftClips, PrefixesMergeIntoLongerClips)
{
    // AC is a prefix of ACGT and joins it; AG mismatches the reference and
    // its alignment is rejected, but its extension stays.
    Extended e = extend({{0, false, "AC", 2}, {0, false, "ACGT", 1}, {0, false, "AG", 1}});
    EXPECT_EQ(describe(e.extensions[0].trailing), "ACGT(3)[100:A 101:C 102:G 103:T ] AG(1)[] ");
    // The count 3 is the merged 2 + 1 reads, while depth rises once per accepted extension. The
    // rejected AG adds nothing, or 100 would show a depth of 2.
    EXPECT_EQ(describe(e.features), "100:A(3)/1 101:C(3)/1 102:G(3)/1 103:T(3)/1 ");

    // A prefix of two clips of equal length joins the byte-wise smaller; a
    // shorter clip that begins neither survives alone.
    e = extend({{3, false, "ACGT", 1}, {3, false, "ACGA", 1}, {3, false, "AC", 1}, {3, false, "TT", 1}}, -100);
    std::string got = describe(e.extensions[3].trailing);
    EXPECT_EQ(got.substr(0, 8), "ACGA(2)[");
    EXPECT_NE(got.find("] ACGT(1)["), std::string::npos) << got;
    EXPECT_NE(got.find("] TT(1)["), std::string::npos) << got;
    // Leading and trailing clips of one offset never merge.
    e = extend({{8, true, "TGCA", 1}, {8, false, "TG", 1}});
    // TG is a prefix of TGCA, so the two would have merged had they been on the same side.
    EXPECT_EQ(e.extensions[8].leading.size(), 1u);
    EXPECT_EQ(e.extensions[8].trailing.size(), 1u);
}

TEST(HandleSoftClips, AlignmentsBecomeFeatures)
{
    struct Case {
        const char* what;
        ClipInput clip;
        int thresh;
        const char* expected;
    };
    // The leading clip at offset 0 is run with a floor of -100, so its empty result comes from the
    // lack of reference before the window and not from its score. In the insertion case ACTTGTAC
    // is AC, an extra TT, then GTAC, hence 101:CTT.
    const std::vector<Case> cases = {
        {"a match, a deleted base, two matches", {0, false, "AGT", 2}, -20, "AGT(2)[100:A 101:- 102:G 103:T ] "},
        {"... below the per-base floor", {0, false, "AGT", 2}, -10, "AGT(2)[] "},
        {"an inserted run lands on the base before it", {0, false, "ACTTGTAC", 1}, -10,
         "ACTTGTAC(1)[100:A 101:CTT 102:G 103:T 104:A 105:C ] "},
        {"at the window start inserted bases go with the base after them", {0, false, "TTACGTACGT", 1}, -10,
         "TTACGTACGT(1)[100:TTA 101:C 102:G 103:T 104:A 105:C 106:G 107:T ] "},
        {"a leading clip ends at its anchor", {8, true, "TGCA", 1}, -10, "TGCA(1)[104:A 105:C 106:G 107:T ] "},
        {"with floor 0 a positive score passes", {0, false, "ACGA", 1}, 0, "ACGA(1)[100:A 101:C 102:G 103:A ] "},
        {"with floor 0 a negative score fails", {0, false, "AG", 1}, 0, "AG(1)[] "},
        {"the last offset has one base of reference", {11, false, "A", 1}, -10, "A(1)[111:A ] "},
        {"a leading clip at the window start has nothing to align to", {0, true, "TT", 1}, -100, "TT(1)[] "},
    };
    for (const Case& c : cases) {
        Extended e = extend({c.clip}, c.thresh);
        const FGA::ClipExtensions& x = e.extensions[c.clip.offset];
        EXPECT_EQ(describe(c.clip.leading ? x.leading : x.trailing), c.expected) << c.what;
    }

    // Features get the clip's read count, one depth per extension.
    Extended e = extend({{0, false, "AGT", 2}}, -20);
    EXPECT_EQ(describe(e.features), "100:A(2)/1 101:-(2)/1 102:G(2)/1 103:T(2)/1 ");
}

TEST(HandleSoftClips, EmptyWindowAndText)
{
    std::vector<FGA::Feature> features;
    // Starts with four entries so that the check below proves the call resizes the caller's table
    // to the window, even an empty one.
    FGA::ClipExtensionTable extensions(4);
    handleSoftClips(kStart, kStart, kRef.data(), FGA::SoftClipTable(), features, extensions, -10);
    EXPECT_TRUE(extensions.empty());

    Extended e = extend({{0, false, "AGT", 2}}, -20);
    // A deleted base is printed here as a position with nothing after the colon, unlike the dash
    // that describe uses.
    EXPECT_EQ(clipExtensionToString(e.extensions[0].trailing[0], false, "chr1", 100),
              "trailing softclip at chr1:100 AGT generates 100:A 101: 102:G 103:T \n");
    EXPECT_EQ(clipExtensionToString(FGA::ClipExtension{"GA", {}, {}}, true, "chr1", 108),
              "leading softclip at chr1:108 GA generates \n");
}

} // namespace
