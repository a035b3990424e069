// Joint genotyping of single positions from hand-written GVCF records: the
// allele merge, breakends, pruning, the remapping of PL, AD and SAC, the
// called deletions behind "*", and the rules that trim or drop a site.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/vcall/gvcftyper_fixture.h"
#include "base/Exception.h"

using namespace gvcftest;

namespace {

// One chr1 line: POS REF ALT INFO FORMAT SAMPLE.
std::string rec(uint32_t pos, const std::string& ref, const std::string& alt, const std::string& info,
                const std::string& format, const std::string& sample)
{
    // ID, QUAL and FILTER are fixed to ".", so after a split on tabs column 3 is REF, 4 is ALT and
    // 5 is QUAL, counted from zero.
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\t" + format + "\t" +
           sample;
}

// With three alleles a diploid PL has six values, in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. The 0
// marks the best genotype: in kHomAlt it is the third value, 1/1, and in kHomRef the first, 0/0.
const char* const kVar = "GT:AD:DP:GQ:PL";
// Diploid genotypes over REF, one ALT and <NON_REF>.
const char* const kHomAlt = "1/1:0,20,0:20:60:600,60,0,600,60,600";
const char* const kHomRef = "0/0:20,0,0:20:60:0,60,600,60,600,600";

// A reference block from pos to end, both 1-based. Its only ALT is <NON_REF>, so a diploid sample
// carries three PL values.
std::string block(uint32_t pos, uint32_t end, const std::string& sample = "0/0:20:60:20:0,60,600")
{
    // refBase counts from zero and a record from one, hence the minus one; pos must be at least 1.
    return rec(pos, refBase(pos - 1), "<NON_REF>", "END=" + std::to_string(end), "GT:DP:GQ:MIN_DP:PL", sample);
}

// Column n of an output line, counted from zero. There is no range check, so callers first assert
// that the line exists.
std::string col(const std::string& line, int n)
{
    return tabs(line)[static_cast<size_t>(n)];
}

TEST(GVCFtyperSite, MergesTheAllelesOfAllInputs)
{
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* ref;
        const char* alt;
        std::vector<const char*> gt;
    };
    // In the first case the longest REF is AC, so A to AT gains the trailing C and becomes ATC,
    // while AC to A stays as it is. In the last case the uncalled deletion lends its REF ACG,
    // which turns T into TCG; once the deletion is dropped, the common CG is cut and A to T
    // remains.
    const std::vector<Case> cases = {
        {"a shorter REF is extended to the longest",
         {rec(5, "A", "AT,<NON_REF>", "DP=20", kVar, kHomAlt), rec(5, "AC", "A,<NON_REF>", "DP=20", kVar, kHomAlt)},
         "AC", "ATC,A", {"1/1", "2/2"}},
        {"one SNP of two inputs is one allele",
         {rec(5, "A", "G,<NON_REF>", "DP=20", kVar, kHomAlt), rec(5, "A", "G,<NON_REF>", "DP=20", kVar, kHomAlt)},
         "A", "G", {"1/1", "1/1"}},
        {"different SNPs are different alleles",
         {rec(5, "A", "G,<NON_REF>", "DP=20", kVar, kHomAlt),
          rec(5, "A", "T,<NON_REF>", "DP=20", kVar, "0/1:10,9,1:20:60:300,0,600,330,610,900")},
         "A", "G,T", {"1/1", "0/2"}},
        {"a block starting here brings no allele",
         {rec(5, "A", "C,<NON_REF>", "DP=20", kVar, kHomAlt), block(5, 9)}, "A", "C", {"1/1", "0/0"}},
        {"a REF taken from an uncalled deletion is trimmed away",
         {rec(5, "ACG", "A,<NON_REF>", "DP=20", kVar, kHomRef), rec(5, "A", "T,<NON_REF>", "DP=20", kVar, kHomAlt)},
         "A", "T", {"0/0", "1/1"}},
    };
    for (const Case& c : cases) {
        // Two samples without opening records; site() then takes one line per sample in the same
        // order. Each case gets a new Typer because the engine keeps the deletions it has called
        // from one site to the next.
        Typer t({"", ""});
        std::vector<std::string> out = t.site(5, c.lines);
        // ASSERT rather than EXPECT, since out[0] below would be out of bounds on an empty result.
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(col(out[0], 3), c.ref) << c.what;
        EXPECT_EQ(col(out[0], 4), c.alt) << c.what;
        for (size_t s = 0; s < c.gt.size(); s++)
            EXPECT_EQ(sampleFields(out[0], s)["GT"], c.gt[s]) << c.what << " sample " << s;
    }
}

TEST(GVCFtyperSite, RemapsLikelihoodsDepthsAndStrandCountsToTheMergedAlleles)
{
    Typer t({"", ""});
    std::vector<std::string> out =
        t.site(5, {rec(5, "A", "G,<NON_REF>", "DP=20", kVar, kHomAlt),
                   rec(5, "A", "T,<NON_REF>", "DP=20", "GT:AD:DP:GQ:PL:SAC",
                       "0/1:10,9,1:20:60:300,0,600,330,610,900:5,5,4,5,1,0")});
    ASSERT_EQ(out.size(), 1u);
    // Merged REF, G, T: the second input's G is its <NON_REF>.
    std::map<std::string, std::string> s2 = sampleFields(out[0], 1);
    // The input's alleles REF, T, <NON_REF> become merged 0, 2, 1. Merged 0/0, 0/1, 1/1, 0/2, 1/2,
    // 2/2 therefore read the input's 0/0, 0/2, 2/2, 0/1, 1/2, 1/1, which are 300, 330, 900, 0,
    // 610, 600.
    EXPECT_EQ(s2["PL"], "300,330,900,0,610,600");
    EXPECT_EQ(s2["AD"], "10,1,9");
    // SAC holds two counts per allele and moves in pairs: 1,0 of <NON_REF> goes to G and 4,5 to T.
    EXPECT_EQ(s2["SAC"], "5,5,1,0,4,5");
    // The first input has no SAC: none is written for it.
    std::map<std::string, std::string> s1 = sampleFields(out[0], 0);
    // Here G is already allele 1 and T takes the place of <NON_REF> as allele 2, so PL and AD keep
    // their order.
    EXPECT_EQ(s1["PL"], "600,60,0,600,60,600");
    EXPECT_EQ(s1["AD"], "0,20,0");
    EXPECT_EQ(s1["SAC"], ".");
}

// The calls share one Typer and must run in ascending order: site 5 records the deletion that
// decides at 8 and 9 whether "*" may stay.
TEST(GVCFtyperSite, SpanningDeletionsKeepStarOnlyWhereACalledDeletionReaches)
{
    Typer t({"", ""});
    const std::string del = rec(5, "ACGT", "A,<NON_REF>", "DP=20", kVar, kHomAlt);
    std::vector<std::string> out = t.site(5, {del, block(5, 6)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(col(out[0], 4), "A");
    ASSERT_EQ(t.engine->deletions.size(), 1u);
    // The interval is zero-based and half-open: POS 5 gives start 4, and the four REF bases give
    // end 8. POS 8 is thus the last position inside it.
    EXPECT_EQ(t.engine->deletions.front().start, 4u);
    EXPECT_EQ(t.engine->deletions.front().end, 8u);

    // Inside the called deletion: its allele is "*", the last one.
    out = t.site(8, {del, rec(8, "T", "A,<NON_REF>", "DP=20", kVar, "0/1:10,10,0:20:60:300,0,300,330,330,660")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(col(out[0], 4), "A,*");
    EXPECT_EQ(sampleFields(out[0], 0)["GT"], "2/2");
    EXPECT_EQ(sampleFields(out[0], 1)["GT"], "0/1");

    // Past its end "*" goes: only an input's longer deletion still passes.
    const std::string longer = rec(5, "ACGTACGTA", "A,<NON_REF>", "DP=20", kVar, kHomAlt);
    // The longer record spans 5 to 13 and so overlaps 9, but it was not given to site 5, so the
    // recorded deletion still ends at 8.
    out = t.site(9, {longer, rec(9, "A", "C,<NON_REF>", "DP=20", kVar, "0/1:10,10,0:20:60:300,0,300,330,330,660")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(col(out[0], 4), "C");
    // Without "*" the sample's deletion has no allele here. REF and C read its PLs for 0/0, 0/2
    // and 2/2, which are all 600, so no genotype stands out.
    EXPECT_EQ(sampleFields(out[0], 0)["GT"], "./.");
}

TEST(GVCFtyperSite, SiteWhereOnlyStarIsCalledIsNotWritten)
{
    Typer t({"", ""});
    const std::string del = rec(5, "ACGT", "A,<NON_REF>", "DP=20", kVar, kHomAlt);
    // Calling site 5 first records the deletion over 6 to 8. The empty results below then come
    // from "*" being the sole ALT, not from "*" being removed for lack of a called deletion.
    ASSERT_EQ(t.site(5, {del, block(5, 6)}).size(), 1u);
    // "<*:DEL>" is "*" too.
    EXPECT_TRUE(t.site(6, {del, block(6, 9)}).empty());
    EXPECT_TRUE(t.site(7, {del, rec(7, "G", "<*:DEL>,<NON_REF>", "DP=20", kVar, kHomAlt)}).empty());
}

TEST(GVCFtyperSite, ReferenceOnlySitesFollowTheEmitMode)
{
    struct Case {
        const char* mode;
        const char* flat; // the second sample's block PL
        size_t lines;
        const char* qual;
        std::vector<const char*> gt;
    };
    // The first sample is informative in each of these cases, which is enough for "confident" to
    // write the site even when the second has flat PLs. Equal likelihoods give "./." although the
    // input says 0/0.
    const std::vector<Case> cases = {
        {"variant", "0,60,600", 0, "", {}},
        {"confident", "0,60,600", 1, nullptr, {"0/0", "0/0"}},
        {"confident", "0,0,0", 1, nullptr, {"0/0", "./."}},
        {"all", "0,0,0", 1, nullptr, {"0/0", "./."}},
    };
    for (const Case& c : cases) {
        Typer t({"", ""}, {"--emit_mode", c.mode});
        std::vector<std::string> out =
            t.site(5, {block(5, 9), block(5, 9, std::string("0/0:20:60:20:") + c.flat)});
        ASSERT_EQ(out.size(), c.lines) << c.mode << " " << c.flat;
        // In mode "variant" no line is expected, so there is nothing to index below.
        if (!c.lines)
            continue;
        EXPECT_EQ(col(out[0], 4), ".");
        for (size_t s = 0; s < c.gt.size(); s++)
            EXPECT_EQ(sampleFields(out[0], s)["GT"], c.gt[s]) << c.mode << " " << c.flat;
    }
    // Nobody informative: only emit mode all writes it, without QUAL.
    for (const char* mode : {"confident", "all"}) {
        Typer t({"", ""}, {"--emit_mode", mode});
        const std::string flat = "0/0:20:60:20:0,0,0";
        std::vector<std::string> out = t.site(5, {block(5, 9, flat), block(5, 9, flat)});
        ASSERT_EQ(out.size(), std::string(mode) == "all" ? 1u : 0u) << mode;
        if (!out.empty()) {
            EXPECT_EQ(col(out[0], 5), ".");
            EXPECT_EQ(sampleFields(out[0], 0)["GT"], "./.");
            EXPECT_EQ(sampleFields(out[0], 1)["GT"], "./.");
        }
    }
}

// Inside a deletion where no record starts, its "*" is an indel: the
// site's QUAL follows the indel heterozygosity, not the SNP one.
TEST(GVCFtyperSite, StarWhereNoRecordStartsTakesTheIndelPrior)
{
    const std::string del = rec(5, "ACGT", "A,<NON_REF>", "DP=14", kVar, "0/1:7,7,0:14:99:30,0,300,330,330,660");
    const auto qual = [&](std::vector<std::string> options) {
        // Mode "all" makes the site come out although "*" is its only possible ALT, so that its
        // QUAL can be read.
        options.insert(options.end(), {"--emit_mode", "all"});
        Typer t({"", ""}, options);
        std::vector<std::string> out = t.site(6, {del, block(1, 20)});
        // ASSERT_EQ returns from a void function and does not compile in a lambda that returns a
        // string, so the empty result is handled by hand.
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? std::string() : col(out[0], 5);
    };
    const std::string base = qual({});
    // Without this check two empty strings would satisfy the comparison that follows.
    EXPECT_FALSE(base.empty());
    EXPECT_EQ(qual({"--snp_heterozygosity", "0.1"}), base);
    EXPECT_NE(qual({"--indel_heterozygosity", "0.01"}), base);
}

TEST(GVCFtyperSite, BreakendAllelesMergeByTheirHaplotypes)
{
    // The two lengths bracket the overlap needed for a merge: 25 common bases are enough and 19
    // are not.
    const std::string shared25 = "ACGTTGCAACGGTACCATGATCCGA";
    const std::string shared19 = shared25.substr(6);
    struct Case {
        const char* what;
        // Each input has a breakend ALT and its haplotype, written as bases, "|" and a CIGAR over
        // those bases.
        std::string a1, hap1, a2, hap2;
        const char* alt;
        // The expected BNDHAP: one haplotype per remaining breakend, separated by commas in ALT
        // order.
        std::string bndhap;
    };
    // A trailing dot compares the ends of the haplotypes, a leading dot their starts. In the first
    // case GGGGG and TTT differ before the shared 25 bases, so the merged haplotype is cut to
    // those and its CIGAR from 30M to 25M. Unmerged breakends keep their haplotypes whole.
    const std::vector<Case> cases = {
        {"trailing, 25 shared bases", "ACGT.", "GGGGG" + shared25 + "|30M", "A.", "TTT" + shared25 + "|28M",
         "ACGT.", shared25 + "|25M"},
        {"trailing, 19 shared bases", "ACGT.", std::string(11, 'G') + shared19 + "|30M", "A.",
         std::string(9, 'T') + shared19 + "|28M", "ACGT.,A.",
         std::string(11, 'G') + shared19 + "|30M," + std::string(9, 'T') + shared19 + "|28M"},
        {"leading, 25 shared bases", ".TGCA", shared25 + "GGGGG|30M", ".A", shared25 + "TTT|28M", ".TGCA",
         shared25 + "|28M"},
        {"the shared part is all of it", "ACGT.", shared25 + "|25M", "A.", "TTT" + shared25 + "|28M", "ACGT.",
         shared25 + "|25M"},
    };
    for (const Case& c : cases) {
        Typer t({"", ""});
        std::vector<std::string> out =
            t.site(5, {rec(5, "A", c.a1 + ",<NON_REF>", "DP=20;BNDHAP=" + c.hap1, kVar, kHomAlt),
                       rec(5, "A", c.a2 + ",<NON_REF>", "DP=20;BNDHAP=" + c.hap2, kVar, kHomAlt)});
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(col(out[0], 4), c.alt) << c.what;
        EXPECT_EQ(infoFields(out[0])["BNDHAP"], c.bndhap) << c.what;
        EXPECT_EQ(infoFields(out[0])["SVTYPE"], "BND") << c.what;
    }
    // A breakend with nothing to merge by is not an allele of the site.
    Typer t({"", ""});
    std::vector<std::string> out = t.site(5, {rec(5, "A", "A.,<NON_REF>", "DP=20", kVar, kHomAlt),
                                              rec(5, "A", "G,<NON_REF>", "DP=20", kVar, kHomAlt)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(col(out[0], 4), "G");
    // With its breakend gone, the sample's 0/0, 0/G and G/G read PLs 600, 600 and 600 through
    // <NON_REF>, which is no call.
    EXPECT_EQ(sampleFields(out[0], 0)["GT"], "./.");
    EXPECT_EQ(infoFields(out[0]).count("BNDHAP"), 0u);
}

TEST(GVCFtyperSite, TrimCigarKeepsTheQueryInterval)
{
    struct Case {
        const char* cigar;
        // A half-open interval in query bases; "to" may lie past the end of the query.
        int from, to;
        const char* kept;
    };
    // Deletions and hard clips use no query bases. For 5S10M2I10M from 3 to 20, two soft-clipped
    // bases remain, then 10M up to 15, 2I up to 17 and 3M up to 20. In 4M4M the two remaining 2M
    // pieces join into one 4M.
    const std::vector<Case> cases = {
        {"30M", 5, 33, "25M"},
        {"30M", 0, 28, "28M"},
        {"10M5D10M", 5, 15, "5M5D5M"},
        {"10M5D10M", 10, 20, "10M"},   // a deletion at the start is not taken
        {"10M5D10M", 9, 20, "1M5D10M"},
        {"10M5D10M", 0, 10, "10M"},    // the walk ends where the interval does
        {"5S10M2I10M", 3, 20, "2S10M2I3M"},
        {"10M3H", 2, 30, "8M3H"},
        {"4M4M", 2, 6, "4M"},
    };
    for (const Case& c : cases) {
        Cigar cigar = parseCigar(c.cigar);
        // trimCigar edits a plain vector of operations in place, so the parsed CIGAR is copied out
        // and back.
        std::vector<uint32_t> ops(cigar.begin(), cigar.end());
        GVCFtyper::Engine::trimCigar(ops, c.from, c.to);
        EXPECT_EQ(cigarOpsToString(Cigar(ops.begin(), ops.end())), c.kept) << c.cigar << " " << c.from;
    }
}

TEST(GVCFtyperSite, PruningKeepsTheBestSupportedAlleles)
{
    struct Case {
        const char* max;
        // One PL list per sample; sample i is homozygous for snps[i], so each list is the support
        // of one allele.
        std::vector<const char*> pls;
        const char* alt;
    };
    // T has the strongest support at 500, then C at 300 and G at 200. A limit of 2 drops G and
    // leaves C,T in merge order, not in order of support. A limit of 0 means no limit.
    const std::vector<Case> cases = {
        {"1", {"300,30,0,300,30,300", "200,20,0,200,20,200", "500,50,0,500,50,500"}, "T"},
        {"2", {"300,30,0,300,30,300", "200,20,0,200,20,200", "500,50,0,500,50,500"}, "C,T"},
        {"1", {"300,30,0,300,30,300", "300,30,0,300,30,300", "300,30,0,300,30,300"}, "C"}, // ties: the first
        {"0", {"300,30,0,300,30,300", "200,20,0,200,20,200", "500,50,0,500,50,500"}, "C,G,T"},
    };
    const char* const snps[] = {"C", "G", "T"};
    for (const Case& c : cases) {
        Typer t({"", "", ""}, {"--max_alt_alleles", c.max});
        std::vector<std::string> lines;
        for (size_t i = 0; i < 3; i++)
            lines.push_back(rec(5, "A", std::string(snps[i]) + ",<NON_REF>", "DP=20", kVar,
                                std::string("1/1:0,20,0:20:60:") + c.pls[i]));
        std::vector<std::string> out = t.site(5, lines);
        ASSERT_EQ(out.size(), 1u) << c.max;
        EXPECT_EQ(col(out[0], 4), c.alt) << c.max << " " << c.pls[0];
    }
}

TEST(GVCFtyperSite, ValueListsThatDoNotFitTheirAllelesStopTheRun)
{
    struct Case {
        const char* format;
        const char* sample;
        const char* message;
    };
    // REF, G and <NON_REF> make three alleles: a diploid needs 6 PL, 3 AD and 6 SAC values, a
    // haploid 3 PL. The cases give 4, 2, 3 and 2.
    const std::vector<Case> cases = {
        {"GT:PL", "0/1:0,10,100,20", "Inconsistent PL length at chr1:5 for sample S1"},
        {"GT:AD:PL", "0/1:1,2:0,10,100,20,30,40", "Inconsistent AD length at chr1:5 for sample S1"},
        {"GT:SAC:PL", "0/1:1,2,3:0,10,100,20,30,40", "Inconsistent SAC length at chr1:5 for sample S1"},
        {"GT:PL", "1:0,10", "Inconsistent PL length at chr1:5 for sample S1"},
    };
    for (const Case& c : cases) {
        Typer t({""});
        try {
            t.site(5, {rec(5, "A", "G,<NON_REF>", "DP=20", c.format, c.sample)});
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(GVCFtyperSite, PloidyComesFromEachGenotype)
{
    Typer t({"", ""});
    // Haploid, and an input without <NON_REF>: absent alleles are its REF.
    std::vector<std::string> out = t.site(5, {rec(5, "A", "G", "DP=20", "PL:GT", "200,0:1"),
                                              rec(5, "A", "T,<NON_REF>", "DP=20", kVar, kHomAlt)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(col(out[0], 4), "G,T");
    EXPECT_EQ(sampleFields(out[0], 0)["GT"], "1");
    // A haploid PL has one value per allele. T is absent from this input and there is no
    // <NON_REF>, so T takes the 200 of REF. GT is found by its name in FORMAT, here in second
    // place.
    EXPECT_EQ(sampleFields(out[0], 0)["PL"], "200,0,200");
    EXPECT_EQ(sampleFields(out[0], 1)["GT"], "2/2");
}

TEST(GVCFtyperSite, MergesDepthsAndCopiesOtherFormatValues)
{
    Typer t({"", "", ""});
    std::vector<std::string> out =
        t.site(5, {rec(5, "A", "G,<NON_REF>", "DP=20;MQRankSum=1.5", "GT:DP:PL:XX", "1/1:15:600,60,0,600,60,600:5%s"),
                   rec(3, "G", "<NON_REF>", "END=9;DP=7;MQRankSum=-9.5", "GT:DP:GQ:MIN_DP:PL", "0/0:30:60:12:0,60,600"),
                   rec(5, "A", "G,<NON_REF>", "MQRankSum=0.5", "GT:AD:DP:PL", "0/1:4,5,0:9:90,0,80,110,100,200")});
    ASSERT_EQ(out.size(), 1u);
    std::map<std::string, std::string> s1 = sampleFields(out[0], 0), s2 = sampleFields(out[0], 1);
    // Without AD: the depth, then zeros; other values verbatim.
    EXPECT_EQ(s1["AD"], "15,0");
    // The value contains a printf conversion on purpose: it has to be copied as text and not used
    // as a format string.
    EXPECT_EQ(s1["XX"], "5%s");
    // A block's MIN_DP is its depth.
    EXPECT_EQ(s2["DP"], "12");
    EXPECT_EQ(s2["AD"], "12,0");
    std::map<std::string, std::string> info = infoFields(out[0]);
    // 20 + the block's own 7 + the third sample's depth 9; the block's other
    // INFO values do not count.
    EXPECT_EQ(info["DP"], "36");
    // The upper median of 1.5 and 0.5: the block's value would make it 0.5.
    EXPECT_EQ(info["MQRankSum"], "1.500");

    // A variant site without depth is not written.
    EXPECT_TRUE(t.site(6, {rec(6, "C", "T,<NON_REF>", ".", "GT:DP:PL", "1/1:0:600,60,0,600,60,600"), "", ""})
                    .empty());
}

TEST(GVCFtyperSite, CalledDeletionsRecordTheBasesTheyRemove)
{
    struct Case {
        const char* ref;
        const char* alt;
        uint32_t end;
    };
    // The end is start + 1 + the number of removed bases, not start + the length of REF. ACGTC to
    // AC removes three bases, so 100 + 1 + 3 = 104, where the REF length would give 105.
    const std::vector<Case> cases = {{"ACGT", "A", 104}, {"ATT", "AT", 102}, {"ACGTC", "AC", 104}};
    for (const Case& c : cases) {
        Typer t({""});
        GVCFtyper::Engine& e = *t.engine;
        AlleleRef ref{c.ref, static_cast<int32_t>(strlen(c.ref)), 0};
        std::vector<AlleleRef> alts = {{c.alt, static_cast<int32_t>(strlen(c.alt)), 1}};
        std::vector<GenotypeLikelihoods> gls(1);
        // Likelihoods for 0/0, 0/1 and 1/1, equal to PLs 600, 60 and 0 divided by -10, so the
        // deletion is called homozygous.
        gls[0].gl = {-60, -6, 0};
        double qual = 0;
        EXPECT_EQ(e.callAlleles("chr1", 100, ref, alts, gls, qual, false), 1) << c.ref;
        ASSERT_EQ(e.deletions.size(), 1u) << c.ref;
        EXPECT_EQ(e.deletions.back().start, 100u);
        EXPECT_EQ(e.deletions.back().end, c.end) << c.ref << " " << c.alt;
    }
}

TEST(GVCFtyperInputs, PloidyOfEachSampleComesFromItsFirstRecord)
{
    struct Case {
        std::string record;
        int ploidy;
    };
    const auto line = [](const char* format, const char* sample) {
        return rec(1, "A", "<NON_REF>", "END=4", format, sample);
    };
    // Ploidy is the number of alleles in GT, split at "/" or "|", and missing alleles count too:
    // "." is 1 and "./." is 2. It falls back to 2 when there is no record, no GT in FORMAT, or a
    // sample that ends before its GT value.
    const std::vector<Case> cases = {
        {line("GT:DP", "0/1:3"), 2}, {line("GT:DP", "0|1|1:3"), 3}, {line("GT", "1"), 1},
        {line("GT:DP", ".:3"), 1},   {line("GT", "./."), 2},        {line("DP:GT", "3:0/0/0/0"), 4},
        {line("DP", "3"), 2},        {"", 2},                       {line("DP:GT", "3"), 2},
    };
    std::vector<std::string> records;
    for (const Case& c : cases)
        records.push_back(c.record);
    // All records go into one Typer as separate inputs. The ploidies are known once it is built,
    // without a call to site().
    Typer t(records);
    ASSERT_EQ(t.algo->ploidies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(t.algo->ploidies[i], cases[i].ploidy) << cases[i].record;
}

} // namespace
