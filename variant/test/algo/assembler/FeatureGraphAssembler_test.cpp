/*
 * Feeds small sets of aligned reads over one 20-base window to FeatureGraphAssembler and compares
 * the resulting haplotypes as text. Region holds what a run needs: a test sets param and adds
 * reads first, then calls assemble, which adds to results, and reads them back through haplotypes.
 * Scores in that text come from read support or are 0, so the read counts in a test decide the
 * expected number. The last two tests skip the reads and check createHaplotype and the ranking
 * order directly.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/feature_fixture.h"

namespace {

using FGA = FeatureGraphAssembler;

// Window [100, 120) of chr1.
const std::string kRef = "ACGTACGTTGCAACGTTGCA";
// Positions are 0-based and half-open, so kEnd - kStart has to equal the 20 bases of kRef.
constexpr Locus kStart = 100, kEnd = 120;

// Copies n reference bases from position from and overwrites single bases at absolute positions. A
// position must lie in [from, from + n), because the index at - from is not checked: 105 with the
// default start writes index 5, the C after ACGTA.
std::string with(const std::vector<std::pair<Locus, char>>& changes, Locus from = kStart, size_t n = 20)
{
    std::string s = kRef.substr(from - kStart, n);
    for (const auto& [at, b] : changes)
        s[at - from] = b;
    return s;
}

struct Region {
    Region() : ref(kRef.data(), kRef.size(), GenomeLoc{100, 120, "chr1"}, true)
    {
        ref.cigar.add(20, BAM_CMATCH);
        // Realignment is off so that the expected CIGARs follow directly from the features; tests
        // that want it turn it on themselves.
        param.realignHaplotypes = false;
    }
    // Runs the assembler into results, returning what it wrote on standard
    // error.
    std::string assemble(uint32_t traceFlags = 0)
    {
        // Capture has to begin before the assembler runs. Calling this twice on one Region adds to
        // the same results, which the first test relies on.
        testing::internal::CaptureStderr();
        FGA(&param, traceFlags).assemble(ref, reads.clips, &results);
        return testing::internal::GetCapturedStderr();
    }
    // "bases cigar score" per haplotype of results, the reference as "ref".
    std::string haplotypes() const
    {
        // Haplotypes appear in the order they were added. The score is cut to an integer, so a
        // test that cares about the exact value compares it separately.
        std::string out;
        for (const Haplotype* h : results.haplotypes) {
            // A haplotype keeps the whole window as its location even when deletions make its
            // bases fewer than 20.
            EXPECT_EQ(h->genomeLoc.start, 100);
            EXPECT_EQ(h->genomeLoc.end, 120);
            out += h->isRef ? std::string("ref") : std::string(h->bases, h->length) + " " + cigarOpsToString(h->cigar);
            out += " " + std::to_string(static_cast<int>(h->score)) + "; ";
        }
        return out;
    }

    Haplotype ref;
    FGA::Param param;
    asmtest::AlignedReads reads;
    AssemblyResultSet results;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FeatureGraphAssembler, NoEligibleReadsGiveTheReference)
{
    Region r;
    // The five reads agree on a T at 105, yet with mapping quality 0 they add no haplotype.
    for (int i = 0; i < 5; ++i)
        r.reads.add(100, "20M", with({{105, 'T'}})).mapq = 0;
    r.assemble();
    EXPECT_EQ(r.haplotypes(), "ref 0; ");
    // Nothing new when the reference is already there.
    r.assemble();
    EXPECT_EQ(r.results.getHaplotypeCount(), 1u);
}

TEST(FeatureGraphAssembler, SingleFeaturesAllGoIntoOneHaplotype)
{
    Region r;
    const std::string alt = with({{105, 'T'}});
    // Dropping index 10 of alt removes the base at 110, which matches 10M1D9M: 19 read bases over
    // 20 reference bases. As the six reads agree on both changes, neither place has a second
    // allele to choose from.
    r.reads.add(6, 100, "10M1D9M", alt.substr(0, 10) + alt.substr(11));
    r.assemble();
    EXPECT_EQ(r.haplotypes(), "ref 0; ACGTATGTTGAACGTTGCA 10M1D9M 0; ");
    // Realigned, the same CIGAR.
    Region realigned;
    realigned.param.realignHaplotypes = true;
    realigned.reads.add(6, 100, "10M1D9M", alt.substr(0, 10) + alt.substr(11));
    realigned.assemble();
    EXPECT_EQ(realigned.haplotypes(), r.haplotypes());
}

TEST(FeatureGraphAssembler, OneMultiAllelicFeatureGivesOneHaplotypePerAllele)
{
    Region r;
    // The colour limit does not apply to one multi-allelic feature.
    r.param.maxHaplotypes = 1;
    // Position 105 gets three alleles: the reference C from four reads, T from three, and C with
    // TT before it from three. The result is three haplotypes, counting the reference, although
    // maxHaplotypes is 1.
    r.reads.add(4, 100, "20M", kRef);
    r.reads.add(3, 100, "20M", with({{105, 'T'}}));
    r.reads.add(3, 100, "5M2I15M", kRef.substr(0, 5) + "TT" + kRef.substr(5));
    r.assemble();
    // The reference allele's haplotype is the reference and comes once.
    EXPECT_EQ(r.haplotypes(), "ref 0; ACGTATGTTGCAACGTTGCA 20M 0; ACGTATTCGTTGCAACGTTGCA 5M2I15M 0; ");
}

TEST(FeatureGraphAssembler, PhasedFeaturesBecomeColours)
{
    Region r;
    // Six reads carry the reference at both places and five carry both changes, so the reads link
    // T at 105 with G at 110. The 10-base read added next ends before 110 and cannot show the
    // second change, but it still raises the score from 5 to 6.
    r.reads.add(6, 100, "20M", kRef);
    r.reads.add(5, 100, "20M", with({{105, 'T'}, {110, 'G'}}));
    // A read that shows only the first change joins the heavier colour.
    r.reads.add(100, "10M", with({{105, 'T'}}, 100, 10));
    const std::string err = r.assemble();
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.haplotypes(), "ref 0; ACGTATGTTGGAACGTTGCA 20M 6; ");
    EXPECT_EQ(r.results.haplotypes[1]->score, 6);
}

TEST(FeatureGraphAssembler, SoftClipsAddFeaturesAndPhase)
{
    Region r;
    r.param.extendSoftclip = true;
    r.reads.add(4, 100, "20M", kRef);
    // The clips show a change at 112 that no aligned base shows.
    const std::string alt = with({{105, 'T'}, {112, 'T'}});
    // The aligned part covers 100 to 109 and the clip 110 to 114, so T at 112 is seen only in
    // clipped bases. Beyond the read's end the haplotype continues with reference bases to fill
    // the window.
    r.reads.add(4, 100, "10M5S", alt.substr(0, 15));
    r.assemble();
    EXPECT_EQ(r.haplotypes(), "ref 0; ACGTATGTTGCATCGTTGCA 20M 4; ");
}

TEST(FeatureGraphAssembler, NoScaffoldLeftMeansNoHaplotype)
{
    Region r;
    // Six reads can never reach a support of 100. At 105 and 110 three reads differ from the other
    // three, while at 115 the six agree, which fits the 2 features in the trace line.
    r.param.minScaffoldSupport = 100;
    r.reads.add(3, 100, "20M", with({{115, 'A'}}));
    r.reads.add(3, 100, "20M", with({{105, 'T'}, {110, 'G'}, {115, 'A'}}));
    const std::string err = r.assemble(4);
    // Not even the single feature at 115 makes a haplotype.
    EXPECT_EQ(r.haplotypes(), "ref 0; ");
    EXPECT_TRUE(contains(err, "FeatureGraphAssembler INFO :2 features, 0 scaffolds, 0 colors\n")) << err;
}

TEST(FeatureGraphAssembler, TraceOutput)
{
    auto fill = [](Region& r) {
        r.reads.add(2, 100, "20M", kRef);
        r.reads.add(2, 100, "20M", with({{105, 'T'}, {110, 'G'}}));
    };
    Region r;
    fill(r);
    // Another assembler's haplotype is counted in the selection line.
    const std::string other = with({{103, 'A'}});
    // A haplotype with A at 103, which no read shows, so the assembler cannot produce it by
    // itself.
    Haplotype found(other.data(), other.size(), r.ref.genomeLoc);
    r.results.add(&r.ref);
    r.results.add(&found);

    // The text compared is the first 27 characters, the length of the heading with its line break.
    std::string err = r.assemble(1);
    // Flag 1: the colour coverage only.
    EXPECT_EQ(err.substr(0, 27), "Features covered by color:\n") << err;
    EXPECT_FALSE(contains(err, "haplotype")) << err;

    Region t;
    fill(t);
    t.results.add(&r.ref);
    t.results.add(&found);
    // Four reads and two alleles give the 6 in "C,6". The score of 2 is printed as 2000*.001. This
    // assembler reports 2 haplotypes of its own, the reference and the T/G one, while the
    // selection counts 3 because found is in the set already; the new haplotype therefore has
    // index 2.
    err = t.assemble(4);
    // Selected features show their depth plus the alleles kept.
    for (const char* line : {"Features at chr1:105(C,6) C(2) T(2) \n", "Features at chr1:110(C,6) C(2) G(2) \n",
                             "0:105_C+1:110_C+(2)\n", "0:105_T+1:110_G+(2)\n",
                             "haplotype: bases=ACGTATGTTGGAACGTTGCA,len=20,GenomeLoc=chr1:101-120,isRef=f,"
                             "score=2000*.001,cigar=20M \n",
                             "total haplotype: 2 \n", "select 3 haplotypes\n", "haplotype 2 : bases=ACGTATGTTG"})
        EXPECT_TRUE(contains(err, line)) << line << "\n" << err;
    EXPECT_TRUE(contains(err, "Features covered by color:\n"));
}

TEST(CreateHaplotype, AllelesAndCigars)
{
    auto feature = [](Locus pos, const std::vector<std::string>& alleles) {
        return asmtest::makeFeature(kRef, kStart, pos, alleles, 3);
    };
    struct Case {
        const char* what;
        std::vector<FGA::Feature> multi;
        // Entry i is an index into the alleles of multi[i], where 0 is the reference allele in
        // these cases. -1 leaves the reference base, and an empty vector leaves multi out
        // altogether.
        std::vector<int> choice;
        // These are applied without a choice.
        std::vector<FGA::Feature> single;
        const char* bases;
        const char* cigar;
        bool isRef;
    };
    // An allele's text replaces the one reference base at its position, and an empty text deletes
    // it. CAG at 105 makes 22 bases, with CA as the insertion and G as the match, hence 5M2I15M.
    // Deletions at 105 and 106 merge into 2D although one comes from single and the other from
    // multi.
    const std::vector<Case> cases = {
        {"nothing applied", {}, {}, {}, "ACGTACGTTGCAACGTTGCA", "20M", true},
        {"reference allele chosen", {feature(105, {"C", "T"})}, {0}, {}, "ACGTACGTTGCAACGTTGCA", "20M", true},
        {"undecided keeps the reference", {feature(105, {"C", "T"})}, {-1}, {}, "ACGTACGTTGCAACGTTGCA", "20M", true},
        {"an insertion is extra bases before one match", {feature(105, {"C", "T", "CAG"})}, {2}, {},
         "ACGTACAGGTTGCAACGTTGCA", "5M2I15M", false},
        {"a deletion", {}, {}, {feature(105, {""})}, "ACGTAGTTGCAACGTTGCA", "5M1D14M", false},
        {"adjacent deletions make one", {feature(106, {"G", ""})}, {1}, {feature(105, {""})}, "ACGTATTGCAACGTTGCA",
         "5M2D13M", false},
        {"single and multi-allelic features together", {feature(110, {"C", "G"}), feature(119, {"A", "C"})}, {1, 0},
         {feature(101, {"T"}), feature(115, {""})}, "ATGTACGTTGGAACGTGCA", "15M1D4M", false},
        {"empty choice applies single features only", {feature(110, {"C", "G"})}, {}, {feature(101, {"T"})},
         "ATGTACGTTGCAACGTTGCA", "20M", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Haplotype> h = createHaplotype(c.multi, c.choice, c.single, kStart, kEnd, kRef.data(), false);
        EXPECT_EQ(std::string(h->bases, h->length), c.bases) << c.what;
        EXPECT_EQ(cigarOpsToString(h->cigar), c.cigar) << c.what;
        EXPECT_EQ(h->isRef, c.isRef) << c.what;
        EXPECT_TRUE(h->ownsBases);
        EXPECT_EQ(h->score, 0);
        // Realignment gives a CIGAR of the same reference span.
        h = createHaplotype(c.multi, c.choice, c.single, kStart, kEnd, kRef.data(), true);
        EXPECT_EQ(h->cigar.getReferenceLength(), 20) << c.what;
        // A deletion shortens the bases but not the span: 5M1D14M reads 19 bases and covers 20.
        // The CIGAR text is not compared here, since an aligner may place a gap elsewhere.
        EXPECT_EQ(h->cigar.getReadLength(), static_cast<int64_t>(h->length)) << c.what;
    }
}

TEST(HaplotypeRank, ReferenceScoreLengthBases)
{
    GenomeLoc loc{100, 104, "chr1"};
    struct Case {
        const char* a;
        bool aRef;
        double aScore;
        const char* b;
        bool bRef;
        double bScore;
        bool aFirst;
    };
    // The reference comes first even with 0 against 9. Next the higher score wins, even for the
    // longer haplotype. In the third case b has both the slightly higher score and fewer bases.
    // With score and length equal, byte order decides: ACGA before ACGT.
    const std::vector<Case> cases = {
        {"ACGT", true, 0, "ACG", false, 9, true},
        {"ACGT", false, 5000, "ACG", false, 3000, true},
        {"ACGT", false, 3.0000001, "ACG", false, 3.0000004, false},
        {"ACGA", false, 1, "ACGT", false, 1, true},
    };
    for (const Case& c : cases) {
        Haplotype a(c.a, std::strlen(c.a), loc, c.aRef, c.aScore), b(c.b, std::strlen(c.b), loc, c.bRef, c.bScore);
        // Both directions are checked because a comparison for sorting must never hold both ways
        // for one pair.
        EXPECT_EQ(HaplotypeRankLess()(&a, &b), c.aFirst) << c.a << " " << c.b;
        EXPECT_EQ(HaplotypeRankLess()(&b, &a), !c.aFirst) << c.a << " " << c.b;
    }
}

} // namespace
