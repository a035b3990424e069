#include "algo/vqsr/eval_site.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/eval_fixture.h"
#include "algo/vqsr/eval_stratifiers.h"

namespace {

using evaltest::line;

TEST(EvalSiteTest, TypeAlleleCountAndFirstAlleles)
{
    const struct {
        std::string ref, alt;
        int type, alts;
        std::string first; // REF "|" first ALT as the site holds them
    } cases[] = {
        {"C", "A,<DEL>", SITE_SNP | SITE_SYMBOLIC, 2, "C|A"},
        {"A", "AT", SITE_INDEL, 1, "A|AT"},
        {"AC", "GT", SITE_MNP, 1, "AC|GT"},
        {"C", "C", 0, 1, "C|C"},
        {"A", ".", 0, 0, "A|."},
        {"A", "G,.", SITE_SNP, 1, "A|G"},
        {"A", "C,AT", SITE_SNP | SITE_INDEL, 2, "A|C"},
        {"A", "<*:DEL>", SITE_SYMBOLIC, 1, std::string("A|\x04", 3)},
        {"A", "<NON_REF>", SITE_SYMBOLIC, 1, std::string("A|\x0e", 3)},
        {"A", "<INV>", SITE_SYMBOLIC, 1, std::string("A|\0", 3)},
        {"A", "<>", SITE_INDEL, 1, "A|<>"}, // too short to be symbolic
        {"ACG", "A,ACGT", SITE_INDEL, 2, "ACG|A"},
        // A deletion upstream is no variant here.
        {"A", "*", 0, 1, "A|*"},
        {"ATG", "*", 0, 1, "ATG|*"},
        {"A", "C,*", SITE_SNP, 2, "A|C"},
    };
    evaltest::Lines lines;
    for (const auto& c : cases) {
        const Site s = lines.site(line(c.ref, c.alt), 3);
        SCOPED_TRACE(c.ref + " " + c.alt);
        EXPECT_EQ(s.track, 3);
        EXPECT_EQ(s.typeFlags, c.type);
        EXPECT_EQ(s.altCount, c.alts);
        EXPECT_EQ(std::string(s.refText()) + "|" + std::string(s.altText()), c.first);
    }
}

TEST(EvalSiteTest, PairingQualityAndConcordance)
{
    const struct {
        std::string a, b; // REF/ALT
        int quality;
        bool concordant; // a's alleles among b's
    } cases[] = {
        {"A/G", "A/G", 2, true},
        {"A/G", "A/C", 1, false},
        {"A/G", "A/AT", 0, false},     // a SNP and an insertion
        {"A/.", "A/AT", 1, false},     // an untyped record pairs with anything
        {"A/*", "A/C", 1, false},
        {"A/*", "A/*", 2, true},       // two untyped records of the same alleles
        {"A/.", "A/.", 2, true},
        {"A/.", "A/*", 1, false},
        {"A/G", "G/A", 1, true},       // bi-allelic: REF and ALT swapped are concordant
        {"A/C,T", "A/T,C", 1, true},   // lists compare as sets
        {"A/C,T", "A/C", 2, false},
        {"A/C", "A/C,T", 2, true},     // bi-allelic against multi-allelic: the list rule
        {"A/<INV>", "A/<DUP>", 2, true}, // unknown symbolic alleles share one code
        {"A/<*:DEL>", "A/<INV>", 1, false},
        {"A/<*:DEL>", "A/<NON_REF>", 1, false},
        {"A/C,<DEL>", "A/C,AT", 0, false},
    };
    evaltest::Lines lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const auto site = [&](const std::string& ra) {
            const size_t slash = ra.find('/');
            return lines.site(line(ra.substr(0, slash), ra.substr(slash + 1)));
        };
        const Site a = site(c.a), b = site(c.b);
        EXPECT_EQ(matchQuality(a, b), c.quality);
        EXPECT_EQ(allelesConcordant(a, b), c.concordant);
    }
}

TEST(EvalSiteTest, AlleleListReplacesSymbolicAlleles)
{
    evaltest::Lines lines;
    std::vector<std::string_view> out = {"stale"};
    alleleList(lines.site(line("A", "AT,<NON_REF>,.")), out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "A");
    EXPECT_EQ(out[1], "AT");
    EXPECT_EQ(out[2], std::string_view("\x0e", 1));
    EXPECT_EQ(out[3], ".");
}

TEST(EvalSiteTest, FilterSamplesAndGenotypeCodes)
{
    const struct {
        std::string line;
        bool filtered, samples;
        std::vector<int> codes;
    } cases[] = {
        {line("A", "G"), false, false, {-1}},
        {line("A", "G", "", "."), false, false, {-1}},
        {line("A", "G", "", "LowQual"), true, false, {-1}},
        {line("A", "G", "", "pass"), true, false, {-1}},
        {"c1\t100\t.\tA\tG\t50\t\t.", false, false, {-1}},
        {line("A", "G", "0/1\t1|1\t0/0\t./.\t.|.:3\t1/2\t2/2:4"), false, true, {3, 2, 1, 0, 0, 3, 2}},
        {line("A", "G", "1\t.\t0/.\t0:1\t1/1", "q10"), true, true, {-1, -1, -1, -1, 2}},
        {line("A", "G", "10/10\t 0/ 1\t+1/1", "PASS", ".", "GT:DP"), false, true, {2, 3, 2}},
    };
    evaltest::Lines lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Site s = lines.site(c.line);
        EXPECT_EQ(isFiltered(*s.event), c.filtered);
        EXPECT_EQ(hasSamples(*s.event), c.samples);
        EXPECT_EQ(std::vector<int>(s.codes.begin(), s.codes.end()), c.codes);
    }
    EXPECT_EQ(carriedAlleles(std::vector<int>{3, 2, 1, 0, -1, 3}), 4);
}

TEST(EvalSiteTest, TransitionsAreUpperCaseOnly)
{
    const std::set<std::string> transitions = {"AG", "GA", "CT", "TC"};
    for (char r : std::string("ACGTacgtN"))
        for (char a : std::string("ACGTacgtN"))
            EXPECT_EQ(isTransitionPair(r, a), transitions.count({r, a}) == 1) << r << a;
}

TEST(EvalSiteTest, StratumWalkYieldsEnabledCombinationsInOrder)
{
    using Masks = std::vector<std::vector<uint8_t>>;
    const auto walk = [](const Masks& masks) {
        std::vector<std::pair<uint32_t, std::vector<int>>> out;
        StratumWalk w;
        for (bool more = w.start(masks); more; more = w.next())
            out.push_back({w.index(), w.states()});
        return out;
    };
    // Only the last stratifier has two states on: two combinations.
    auto two = walk({{0, 1}, {1}, {1}, {1, 0, 1}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].first, 3u); // 1*3 + 0
    EXPECT_EQ(two[1].first, 5u);
    EXPECT_EQ(two[1].second, (std::vector<int>{1, 0, 0, 2}));
    // Everything on: every combination once, in ascending index.
    auto all = walk({{1, 1}, {1, 1}, {1}, {1, 1, 1}});
    ASSERT_EQ(all.size(), 12u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].first, i);
    EXPECT_EQ(all[11].second, (std::vector<int>{1, 1, 0, 2}));
    // A stratifier with nothing on, or without states, yields nothing.
    EXPECT_TRUE(walk({{1, 1}, {0, 0}, {1}}).empty());
    EXPECT_TRUE(walk({{}, {1}}).empty());
}

TEST(EvalSiteTest, StratifierMasks)
{
    const std::vector<std::string> comps = {"comp", "dbsnp"}, evals = {"eval"};
    const std::set<int> known = {1};
    const auto strats = makeEvalStratifiers(comps, evals, known);
    ASSERT_EQ(strats.size(), 4u);
    const char* names[] = {"CompRod", "EvalRod", "JexlExpression", "Novelty"};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_STREQ(strats[k]->name(), names[k]);
    EXPECT_EQ(strats[0]->states(), comps);
    EXPECT_EQ(strats[1]->states(), evals);
    EXPECT_EQ(strats[2]->states(), std::vector<std::string>{"none"});
    EXPECT_EQ(strats[3]->states(), (std::vector<std::string>{"all", "known", "novel"}));

    evaltest::Lines lines;
    const Site eval = lines.site(line("A", "G")), compSite = lines.site(line("A", "G"), 0),
               dbsnp = lines.site(line("A", "G"), 1);
    using Mask = std::vector<uint8_t>;
    const struct {
        const char* what;
        SitePair pair;
        Mask comp, novelty;
    } cases[] = {
        {"paired with the known track", {eval, dbsnp}, {0, 1}, {1, 1, 0}},
        {"paired with a track not known", {eval, compSite}, {1, 0}, {1, 0, 1}},
        {"not paired", {eval, Site::empty(1)}, {0, 1}, {1, 0, 1}},
        {"comp-only of the known track", {Site::empty(0), dbsnp}, {0, 1}, {1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mask mask = {1, 1, 1, 1, 1};
        strats[0]->stratify(c.pair, mask);
        EXPECT_EQ(mask, c.comp);
        strats[1]->stratify(c.pair, mask);
        EXPECT_EQ(mask, Mask{1});
        strats[2]->stratify(c.pair, mask);
        EXPECT_EQ(mask, Mask{1});
        strats[3]->stratify(c.pair, mask);
        EXPECT_EQ(mask, c.novelty);
    }
}

} // namespace
