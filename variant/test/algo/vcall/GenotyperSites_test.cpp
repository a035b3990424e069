// What the Genotyper makes of hand-made pile-ups: SNP genotypes, the
// deletion-fraction rule, overlapping mates, emit modes, indel candidates
// and given alleles; each case a small BAM run through the real driver.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/vcall/genotyper_fixture.h"

using genotest::PileupData;
using genotest::formatValue;
using namespace genotest;
using testutil::contains;

namespace {

using Records = std::vector<std::vector<std::string>>;

// The record at a 1-based position; null when there is none.
const std::vector<std::string>* at(const Records& recs, int pos1)
{
    // Positions are compared as text in record order, so where two records share a position the
    // first one wins. The pointer refers into recs, so keep the records in a variable if the
    // result is read later.
    for (const auto& r : recs)
        if (r[POS] == std::to_string(pos1))
            return &r;
    return nullptr;
}

// A base other than the reference's; k picks among the three.
char otherBase(char ref, int k = 0)
{
    // Walks A, C, G, T, skipping ref and counting k down on the rest: ref 'A' with k 1 passes over
    // C and returns G. The comparison is case-sensitive, so ref should be upper case; a k above 2
    // then falls through to 'N'.
    for (char c : std::string("ACGT"))
        if (c != ref && k-- == 0)
            return c;
    return 'N';
}

class GenotyperSites : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so the cases need no check
        // of their own for samtools.
        if (!haveSamtools())
            GTEST_SKIP() << "samtools not installed";
    }

    // Runs and returns the records; the run must succeed.
    static Records call(PileupData& d, const std::vector<std::string>& args)
    {
        testutil::ProcessResult r = d.run(args);
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns records. After a failed run the records are still read and handed
        // back.
        EXPECT_EQ(r.status, 0) << r.err;
        return d.records();
    }
};

TEST_F(GenotyperSites, SnpGenotypesFollowTheBasesAndThePloidy)
{
    PileupData d;
    // Offsets into d.ref are 0-based and VCF positions 1-based, hence the k.pos + 1 below. The
    // read groups cover 250-349, 450-549 and 650-749, so the three sites share no reads.
    const int het = 300, hom = 500, mostly = 700;
    const char a = otherBase(d.ref[het]), b = otherBase(d.ref[hom]), c = otherBase(d.ref[mostly]);
    d.addMany(10, "r", 250, "100M");
    d.addMany(10, "h", 250, "100M", {{het, a}});
    d.addMany(20, "o", 450, "100M", {{hom, b}});
    d.addMany(10, "m", 650, "100M");
    // With these, 20 of the 30 reads at the site carry c, two thirds, which at ploidy 3 fits two
    // alternate copies of three: 0/1/1.
    d.addMany(20, "n", 650, "100M", {{mostly, c}});
    d.write();

    struct Case {
        int ploidy;
        int pos;
        char alt;
        const char* gt;
    };
    for (const Case& k : {Case{2, het, a, "0/1"}, Case{2, hom, b, "1/1"}, Case{1, hom, b, "1"},
                          Case{3, hom, b, "1/1/1"}, Case{3, mostly, c, "0/1/1"}, Case{4, hom, b, "1/1/1/1"}}) {
        SCOPED_TRACE("ploidy " + std::to_string(k.ploidy) + " at " + std::to_string(k.pos));
        // The BAM stays the same and only the ploidy option changes, so the different genotypes at
        // hom come from the ploidy alone.
        const Records recs = call(d, {"--ploidy", std::to_string(k.ploidy)});
        const auto* r = at(recs, k.pos + 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((*r)[REF], std::string(1, d.ref[static_cast<size_t>(k.pos)]));
        EXPECT_EQ((*r)[ALT], std::string(1, k.alt));
        EXPECT_EQ(formatValue(*r, "GT"), k.gt);
        EXPECT_EQ((*r)[FILTER], ".");
    }
}

TEST_F(GenotyperSites, ReferenceCodesOtherThanBasesAreNotCalled)
{
    PileupData d;
    d.ref[400] = 'N';
    d.ref[450] = 'R';
    // The reads cover 350-499 and show G over both codes, so a missing record at 401 or 451 can't
    // be put down to a lack of evidence. Offset 420 is the control: an ordinary base in the same
    // reads that must be called.
    d.addMany(20, "r", 350, "150M", {{400, 'G'}, {450, 'G'}, {420, otherBase(d.ref[420])}});
    d.write();
    const Records recs = call(d, {"--emit_mode", "all"});
    EXPECT_EQ(at(recs, 401), nullptr);
    EXPECT_EQ(at(recs, 451), nullptr);
    ASSERT_NE(at(recs, 421), nullptr);
    EXPECT_EQ(formatValue(*at(recs, 421), "GT"), "1/1");
    // Every other base of the contig has its record.
    EXPECT_EQ(recs.size(), d.ref.size() - 2);
}

TEST_F(GenotyperSites, DeletionsOverTheSiteStopTheCall)
{
    // bases and deletions over position p: called while 0.05 x all >= deletions.
    struct Case {
        int alt, low, del;
        bool called;
    };
    // Worked through: 21 reads allow 1.05 deletions, so one passes; 22 allow 1.1, so two are too
    // many; 18 good and 2 poor bases with one deletion make 21 again and pass; without the poor
    // ones 19 allow 0.95 and one deletion stops the call.
    for (const Case& k : {Case{20, 0, 1, true}, Case{20, 0, 2, false}, Case{18, 2, 1, true}, Case{18, 0, 1, false}}) {
        SCOPED_TRACE(std::to_string(k.alt) + " " + std::to_string(k.low) + " " + std::to_string(k.del));
        PileupData d;
        const int p = 300;
        const char alt = otherBase(d.ref[p]);
        d.addMany(k.alt, "a", 250, "100M", {{p, alt}});
        // '#' is base quality 2. These bases are too poor to support a genotype but still count
        // towards the total, which is what separates the third case from the fourth.
        for (int i = 0; i < k.low; i++)
            d.add("l" + std::to_string(i), 250, "100M", {{p, alt}}).qual = std::string(100, '#');
        // The first 50 bases cover 250-299, so the single deleted base is exactly offset 300, the
        // site p.
        d.addMany(k.del, "d", 250, "50M1D50M");
        d.write();
        const Records recs = call(d, {});
        EXPECT_EQ(at(recs, p + 1) != nullptr, k.called);
    }
}

TEST_F(GenotyperSites, LowQualityBasesGiveNoData)
{
    PileupData d;
    const int p = 300;
    const char alt = otherBase(d.ref[p]);
    for (int i = 0; i < 20; i++)
        d.add("l" + std::to_string(i), 250, "100M", {{p, alt}}).qual = std::string(100, '.'); // 13
    d.write();
    // Quality 13 lies below the default minimum, which leaves the site without usable bases and so
    // without a record in the default mode.
    EXPECT_EQ(at(call(d, {}), p + 1), nullptr);
    Records recs = call(d, {"--emit_mode", "all"});
    ASSERT_NE(at(recs, p + 1), nullptr);
    EXPECT_EQ((*at(recs, p + 1))[QUAL], ".");
    EXPECT_EQ(formatValue(*at(recs, p + 1), "GT"), "./.");
    // The minimum is inclusive: bases of quality 13 pass a limit of 13, and the same reads now
    // give a homozygous call.
    recs = call(d, {"--min_base_qual", "13"});
    ASSERT_NE(at(recs, p + 1), nullptr);
    EXPECT_EQ(formatValue(*at(recs, p + 1), "GT"), "1/1");
    // The mapping quality caps the base quality unless told otherwise.
    for (auto& r : d.reads) {
        r.qual.clear();
        r.mapq = 13;
    }
    // The reads were changed in memory, so the BAM has to be written again before the next run
    // sees the new mapping qualities.
    d.write();
    EXPECT_EQ(at(call(d, {}), p + 1), nullptr);
    // With the cap off the site is called, which shows that the base qualities themselves pass and
    // that the mapping quality of 13 alone held back the call before.
    EXPECT_NE(at(call(d, {"--cap_base_qual", "0"}), p + 1), nullptr);
}

TEST_F(GenotyperSites, OverlappingMatesCountOnceForPloidyTwo)
{
    // Five fragments read at the site by both mates, against the same ten
    // reads unpaired.
    const int p = 300;
    // Builds the same bases at the same places twice; just the pairing differs. The first read
    // covers 220-319 and the second 260-359, so both span p, and the template length is 360 - 220
    // = 140.
    auto make = [&](PileupData& d, bool paired) {
        const char alt = otherBase(d.ref[p]);
        for (int i = 0; i < 10; i++) {
            const std::map<int, char> snp = i < 5 ? std::map<int, char>{{p, alt}} : std::map<int, char>{};
            const std::string name = "f" + std::to_string(i);
            SamRead& first = d.add(name, 220, "100M", snp);
            if (paired) {
                first.flag = 99;
                first.matePos = 260;
                first.tlen = 140;
            }
            // Mates must share a name to be recognised as one fragment. The unpaired set adds "b",
            // which makes the second read a fragment of its own.
            SamRead& second = d.add(name + (paired ? "" : "b"), 260, "100M", snp);
            // 99 and 147 mark a proper pair, first read forward and second reverse. The unpaired
            // second read gets 16, so its strand is the same in both sets.
            second.flag = paired ? 147 : 16;
            if (paired) {
                second.matePos = 220;
                second.tlen = -140;
            }
        }
        d.write();
    };
    PileupData paired, single;
    make(paired, true);
    make(single, false);
    auto homRefPL = [&](PileupData& d, const char* ploidy) {
        const Records recs = call(d, {"--ploidy", ploidy});
        const auto* r = at(recs, p + 1);
        EXPECT_NE(r, nullptr);
        // PL lists the homozygous reference genotype first, and stoi stops at the comma after it.
        // The -1 keeps a missing record, already reported above, from being dereferenced.
        return r ? std::stoi(formatValue(*r, "PL")) : -1;
    };
    // A higher value is stronger evidence against the reference. Five alternate fragments weigh
    // less than the ten separate alternate reads, so the paired value must be lower.
    EXPECT_LT(homRefPL(paired, "2"), homRefPL(single, "2"));
    // At ploidy 3 overlapping mates are not merged, so both sets give ten alternate observations
    // and equal values.
    EXPECT_EQ(homRefPL(paired, "3"), homRefPL(single, "3"));
}

TEST_F(GenotyperSites, EmitModes)
{
    PileupData d;
    const int p = 300;
    d.addMany(10, "r", 250, "100M");
    d.addMany(10, "a", 250, "100M", {{p, otherBase(d.ref[p])}});
    d.write();

    Records recs = call(d, {});
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][POS], std::to_string(p + 1));

    // Confident reference sites come with no alternate; only covered ones.
    recs = call(d, {"--emit_mode", "confident"});
    // The 20 reads all cover 250-349, which gives 100 records: 99 reference sites and the SNP.
    EXPECT_EQ(recs.size(), 100u);
    ASSERT_NE(at(recs, 261), nullptr);
    EXPECT_EQ((*at(recs, 261))[ALT], ".");
    EXPECT_EQ(formatValue(*at(recs, 261), "GT"), "0/0");

    // All: every base, the uncovered ones without data.
    recs = call(d, {"--emit_mode", "all"});
    EXPECT_EQ(recs.size(), d.ref.size());
    ASSERT_NE(at(recs, 10), nullptr);
    EXPECT_EQ((*at(recs, 10))[REF], std::string(1, d.ref[9]));
    EXPECT_EQ((*at(recs, 10))[ALT], ".");
    EXPECT_EQ((*at(recs, 10))[QUAL], ".");
    EXPECT_EQ(formatValue(*at(recs, 10), "GT"), "./.");
}

TEST_F(GenotyperSites, AlternatesOfSeveralSamplesInSampleOrder)
{
    PileupData d;
    const int p = 300;
    const char c1 = otherBase(d.ref[p], 0), c2 = otherBase(d.ref[p], 1);
    d.addMany(10, "a", 250, "100M");
    d.addMany(10, "b", 250, "100M", {{p, c1}});
    for (int i = 0; i < 20; i++) {
        // Half of the S2 reads carry c2, as half of the other sample's carry c1, so each sample is
        // heterozygous for its own alternate.
        SamRead& r = d.add("c" + std::to_string(i), 250, "100M", i < 10 ? std::map<int, char>{} : std::map<int, char>{{p, c2}});
        r.sample = "S2";
    }
    d.write();
    Records recs = call(d, {});
    ASSERT_NE(at(recs, p + 1), nullptr);
    EXPECT_EQ((*at(recs, p + 1))[ALT], std::string({c1, ',', c2}));
    EXPECT_EQ(formatValue(*at(recs, p + 1), "GT", SAMPLE1), "0/1");
    // GT indexes the ALT list shared by the samples, so S2's own alternate is number 2 although S1
    // has no reads with it.
    EXPECT_EQ(formatValue(*at(recs, p + 1), "GT", SAMPLE2), "0/2");
    // Naming the samples in the other order turns the ALT list round, so the order comes from the
    // samples and not from the bases or the reads.
    recs = call(d, {"--sample", "S2,S1"});
    ASSERT_NE(at(recs, p + 1), nullptr);
    EXPECT_EQ((*at(recs, p + 1))[ALT], std::string({c2, ',', c1}));
}

TEST_F(GenotyperSites, IndelsNeedFiveReadsAndAQuarterOfTheCoverage)
{
    // Deletion of two bases after the anchor c; reads cover c.
    struct Case {
        int del, ref;
        bool called;
    };
    const int c = 300;
    // 5 of 20 is exactly a quarter and passes; 4 of 20 misses both limits; 5 of 21 has the reads
    // but is only 23.8 percent; 20 of 20 leaves no reference read and gives 1/1.
    for (const Case& k : {Case{5, 15, true}, Case{4, 16, false}, Case{5, 16, false}, Case{20, 0, true}}) {
        SCOPED_TRACE(std::to_string(k.del) + " of " + std::to_string(k.del + k.ref));
        PileupData d;
        // 51 bases from 250 end on the anchor at 300, so the deletion takes 301 and 302. REF is
        // therefore three bases and ALT the anchor alone.
        d.addMany(k.del, "d", 250, "51M2D49M");
        d.addMany(k.ref, "r", 250, "100M");
        d.write();
        const Records recs = call(d, {"--var_type", "indel"});
        const auto* r = at(recs, c + 1);
        ASSERT_EQ(r != nullptr, k.called);
        if (!r)
            continue;
        EXPECT_EQ((*r)[REF], d.ref.substr(c, 3));
        EXPECT_EQ((*r)[ALT], d.ref.substr(c, 1));
        EXPECT_EQ(formatValue(*r, "GT"), k.ref == 0 ? "1/1" : "0/1");
        // The indel genotyping reads its reads' likelihoods: AD counts them.
        EXPECT_EQ(formatValue(*r, "AD"), std::to_string(k.ref) + "," + std::to_string(k.del));
    }
}

TEST_F(GenotyperSites, IndelsNearTheContigEndsAreLeftAlone)
{
    PileupData d;
    // Anchors 79 and 80 near the start, 919 and 920 near the end (1000 bases).
    for (int anchor : {79, 80, 919, 920}) {
        // The first 50 bases end on the anchor. Reads of neighbouring anchors overlap, but with at
        // most 40 reads there the 10 carrying one deletion still make the quarter a candidate
        // needs.
        const int from = anchor - 49;
        d.addMany(10, "d" + std::to_string(anchor) + "_", from, "50M2D48M");
        d.addMany(10, "r" + std::to_string(anchor) + "_", from, "98M");
    }
    d.write();
    const Records recs = call(d, {"--var_type", "indel"});
    // Positions are one above the anchors. Anchors 80 and 919 have 80 bases between them and the
    // contig end and are called; 79 and 920 have 79 and are not.
    EXPECT_EQ(at(recs, 80), nullptr);
    EXPECT_NE(at(recs, 81), nullptr);
    EXPECT_NE(at(recs, 920), nullptr);
    EXPECT_EQ(at(recs, 921), nullptr);
}

TEST_F(GenotyperSites, TwoInsertionsAtOneSiteInHaplotypeOrder)
{
    PileupData d;
    const int c = 300;
    // The T insertions come first in the file.
    d.addMany(6, "t", 249, "52M1I47M", {}, "T");
    d.addMany(6, "g", 250, "51M1I48M", {}, "G");
    d.write();
    const Records recs = call(d, {"--var_type", "both"});
    const auto* r = at(recs, c + 1);
    ASSERT_NE(r, nullptr);
    const std::string x = d.ref.substr(c, 1);
    EXPECT_EQ((*r)[REF], x);
    EXPECT_EQ((*r)[ALT], x + "G," + x + "T");
    EXPECT_EQ(formatValue(*r, "GT"), "1/2");
}

TEST_F(GenotyperSites, InsertionsCutByTheReadEndSupportTheLongerOne)
{
    const int c = 300;
    // Full insertions first, then reads that end inside the inserted bases.
    struct Case {
        int partial;
        std::string cut;
        bool called;
    };
    // Four full insertions are one short of five. Two reads ending in TT, a prefix of TTG, raise
    // them to six; TA is no prefix and adds nothing; without cut reads, 4 of 8 is a large enough
    // share but still too few reads.
    for (const Case& k : {Case{2, "TT", true}, Case{2, "TA", false}, Case{0, "", false}}) {
        SCOPED_TRACE(k.cut);
        PileupData d;
        d.addMany(4, "f", 200, "101M3I50M", {}, "TTG");
        // 91 bases from 210 end on the anchor at 300, and the read stops after two inserted bases,
        // so its true insertion length is unknown.
        d.addMany(k.partial, "p", 210, "91M2I", {}, k.cut);
        d.addMany(4, "r", 210, "100M");
        d.write();
        const Records recs = call(d, {"--var_type", "indel"});
        const auto* r = at(recs, c + 1);
        ASSERT_EQ(r != nullptr, k.called);
        if (r) {
            EXPECT_EQ((*r)[ALT], d.ref.substr(c, 1) + "TTG");
        }
    }
}

TEST_F(GenotyperSites, ACutInsertionSupportsTheFirstLongerOneInAlleleOrder)
{
    const int c = 300;
    // ACGA has five reads, ACGT (read later) four: the read cut after ACG
    // counts for ACGA, so ACGT stays below the five reads a candidate needs.
    PileupData d;
    d.addMany(5, "a", 200, "101M4I50M", {}, "ACGA");
    d.addMany(4, "t", 200, "101M4I50M", {}, "ACGT");
    d.addMany(1, "p", 210, "91M3I", {}, "ACG");
    d.addMany(4, "r", 210, "100M");
    d.write();
    const Records recs = call(d, {"--var_type", "indel", "--emit_mode", "all"});
    const auto* r = at(recs, c + 1);
    ASSERT_NE(r, nullptr);
    // ACGT has 4 of 14 reads, more than a quarter, so the count of five alone keeps it out. Had
    // the cut read gone to it, both insertions would have five reads and stand in ALT.
    EXPECT_EQ((*r)[ALT], d.ref.substr(c, 1) + "ACGA");
}

// A bgzipped, indexed VCF of the given records (tab-separated text lines).
std::string givenFile(const PileupData& d, const std::vector<std::string>& lines)
{
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=" + std::to_string(d.ref.size()) +
                       ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // tabix needs the records sorted, so callers pass the lines in position order.
    for (const std::string& l : lines)
        text += l + "\n";
    spit(d.file("given.vcf"), text);
    EXPECT_EQ(shell("bgzip -f " + testutil::quoted(d.file("given.vcf")) + " && tabix -f -p vcf " +
                    testutil::quoted(d.file("given.vcf.gz"))),
              0);
    return d.file("given.vcf.gz");
}

TEST_F(GenotyperSites, GivenAllelesAreNormalisedAndCalled)
{
    // Checked here and not in SetUp because the other cases of this fixture don't use these tools.
    if (shell("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "bgzip or tabix not installed";
    PileupData d;
    const int snp = 300, del = 400, early = 50, bare = 450, star = 460, filtered = 470, uncovered = 800;
    const char alt = otherBase(d.ref[snp + 1]);
    d.addMany(10, "r", 250, "100M");
    d.addMany(10, "a", 250, "100M", {{snp + 1, alt}});
    d.addMany(8, "s", 350, "51M1D49M");
    d.addMany(12, "t", 350, "150M");
    // Only 3 reads carry this deletion, and its anchor at 50 is closer than 80 bases to the contig
    // start. Found from the reads it would fail both candidate limits; as a given allele it must
    // be called.
    d.addMany(3, "e", 10, "41M1D40M");
    d.addMany(7, "f", 10, "81M");
    d.write();
    auto pos = [](int p) { return "chrT\t" + std::to_string(p + 1) + "\t.\t"; };
    // The lines stay in position order for tabix. The SNP has one matching base on each side and
    // must be trimmed to its middle base; its FILTER of "." is accepted like PASS, while LowQual
    // drops the record.
    const std::string given = givenFile(
        d, {pos(early) + d.ref.substr(early, 2) + "\t" + d.ref.substr(early, 1) + "\t.\tPASS\t.",
            pos(snp) + d.ref.substr(snp, 3) + "\t" + d.ref[snp] + alt + d.ref[snp + 2] + "\t.\t.\t.",
            pos(del) + d.ref.substr(del, 2) + "\t" + d.ref.substr(del, 1) + "\t.\tPASS\t.",
            pos(bare) + d.ref.substr(bare, 1) + "\t.\t.\tPASS\t.",
            pos(star) + d.ref.substr(star, 1) + "\t*\t.\tPASS\t.",
            pos(filtered) + d.ref.substr(filtered, 1) + "\t" + otherBase(d.ref[filtered]) + "\t.\tLowQual\t.",
            pos(uncovered) + d.ref.substr(uncovered, 1) + "\t" + otherBase(d.ref[uncovered]) + "\t.\tPASS\t."});

    Records recs = call(d, {"--var_type", "both", "--given", given});
    // Left out are the sites without a real alternate (bare and star), the filtered one and the
    // one without reads.
    ASSERT_EQ(recs.size(), 3u);
    // REF ATG ALT ACG is the SNP T>C one base on.
    EXPECT_EQ(recs[0][POS], std::to_string(early + 1));
    EXPECT_EQ(recs[0][REF], d.ref.substr(early, 2));
    EXPECT_EQ(recs[1][POS], std::to_string(snp + 2));
    EXPECT_EQ(recs[1][REF], d.ref.substr(snp + 1, 1));
    EXPECT_EQ(recs[1][ALT], std::string(1, alt));
    EXPECT_EQ(formatValue(recs[1], "GT"), "0/1");
    EXPECT_EQ(recs[2][POS], std::to_string(del + 1));
    EXPECT_EQ(recs[2][REF], d.ref.substr(del, 2));
    EXPECT_EQ(recs[2][ALT], d.ref.substr(del, 1));
    EXPECT_EQ(formatValue(recs[2], "GT"), "0/1");

    // Emit mode all adds the sites without alternates and the given site
    // without reads, without data; nothing else.
    recs = call(d, {"--var_type", "both", "--given", given, "--emit_mode", "all"});
    std::vector<std::string> positions;
    for (const auto& r : recs)
        positions.push_back(r[POS]);
    // Comparing the whole list checks the order and the absence of extras at once; the filtered
    // site stays out even in this mode.
    EXPECT_EQ(positions, (std::vector<std::string>{std::to_string(early + 1), std::to_string(snp + 2),
                                                   std::to_string(del + 1), std::to_string(bare + 1),
                                                   std::to_string(star + 1), std::to_string(uncovered + 1)}));
    for (int p : {bare, star, uncovered}) {
        const auto* r = at(recs, p + 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((*r)[QUAL], ".");
        EXPECT_EQ(formatValue(*r, "GT"), "./.");
    }
    EXPECT_EQ((*at(recs, bare + 1))[ALT], ".");
    // The given alternate is kept although no read covers the site.
    EXPECT_EQ((*at(recs, uncovered + 1))[ALT], std::string(1, otherBase(d.ref[uncovered])));
}

} // namespace
