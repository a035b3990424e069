// The small-variant detector's region caller on planted regions: its INFO
// and FORMAT values, QUAL, one record per passing allele, given alleles,
// the low-mapping-quality class of syn mode, and phasing.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "algo/onco/NovoRegion.h"
#include "planted_region.h"
#include "videvurizida_fixture.h"

namespace {

using namespace videvurizida;

// The settings are captured by value, so the returned caller stays valid once the argument, often
// a temporary such as novo({}), is gone.
RegionCaller novo(const NovoCallerSettings& settings)
{
    return [settings](VIdevurizida::Engine& e, VIdevurizida::CalledRegion& r) { callNovoRegion(e, settings, r); };
}

NovoCallerSettings synMode(int mode)
{
    NovoCallerSettings s;
    s.synMode = mode;
    return s;
}

// The value of FORMAT key of sample column s (0 tumor, 1 normal), "-"
// without it.
std::string sampleValue(const std::string& line, int s, const std::string& key)
{
    // Columns count from 0, so FORMAT is 8 and the samples follow from 9. Keys and values are
    // walked in step: with "GT:AF" and "0/1:0.5", looking up AF moves k to 3 and v to 4 and
    // returns "0.5".
    const std::string keys = column(line, 8), values = column(line, 9 + s);
    size_t k = 0, v = 0;
    for (;;) {
        const size_t ke = keys.find(':', k), ve = values.find(':', v);
        // At the last key ke is npos, and substr clamps the oversized length to the end of the
        // string, so the last field needs no special case.
        if (keys.substr(k, ke - k) == key)
            return values.substr(v, ve - v);
        // Also ends on a sample column with fewer values than FORMAT has keys. Going on would add
        // 1 to npos, which wraps to 0 and restarts the scan.
        if (ke == std::string::npos || ve == std::string::npos)
            return "-";
        k = ke + 1;
        v = ve + 1;
    }
}

// gtest builds a new fixture for each test, so tests share neither the scratch directory object
// nor the genome.
class NovoRegionCallingTest : public testing::Test {
protected:
    NovoRegionCallingTest() : dir("novo_region_calling") {}
    ScratchDir dir;
    Genome genome;
};

TEST_F(NovoRegionCallingTest, RecordValuesWithAndWithoutANormal)
{
    // Read group g1 is the tumor and g2 the normal. Ten tumor reads come from haplotype 1, which
    // carries the variant at P, and ten from the reference haplotype 0; all 20 normal reads are
    // reference.
    const Planted planted = plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}});
    auto lines = callPlanted(dir, genome, planted, {}, true, novo({}));
    ASSERT_EQ(lines.size(), 1u);
    std::string l = lines[0];
    // At fraction 0.5 the 20 tumor reads together pay 20 * log10(2) = 6.02, and 33.98 is 40 less
    // that cost, about 4 gained by each of the ten alternate reads.
    EXPECT_NEAR(std::stod(info(l, "TLOD")), 33.98, 0.01) << l;
    // Each of the 20 reference reads of the normal loses log10(2) under a heterozygous genotype:
    // 20 * 0.30103 = 6.02. NLODF uses the tumor fraction, here also 0.5, and so comes out the
    // same.
    EXPECT_EQ(info(l, "NLOD"), "6.02");
    EXPECT_EQ(info(l, "NLODF"), "6.02");
    EXPECT_EQ(info(l, "HCNT"), "1");
    EXPECT_EQ(info(l, "ECNT"), "1");
    // Only the form is checked, a value below 1 with four decimals; the region-finish tests pin
    // exact p-values.
    EXPECT_TRUE(std::regex_match(info(l, "PV"), std::regex("0\\.[0-9]{4}"))) << l;
    EXPECT_TRUE(std::regex_match(info(l, "PV2"), std::regex("0\\.[0-9]{4}"))) << l;
    EXPECT_EQ(info(l, "TLODLOWMQ"), "");
    // QUAL from the NLOD margin 6.02 - 2.2: -10 log10 of about 10^-3.82.
    EXPECT_NEAR(std::stod(column(l, 5)), 38.2, 0.1) << l;
    EXPECT_EQ(column(l, 6), "PASS");
    const std::vector<std::pair<std::string, std::string>> tumor = {
        {"GT", "0/1"}, {"AF", "0.5"}, {"AFDP", "20"}, {"ALTHC", "10"}, {"DPHC", "20"}, {"AFLOWMQ", "-"}};
    for (const auto& [key, value] : tumor)
        EXPECT_EQ(sampleValue(l, 0, key), value) << key << "\n" << l;
    const std::vector<std::pair<std::string, std::string>> normal = {
        {"GT", "0/0"}, {"AF", "0"}, {"AFDP", "20"}, {"ALTHC", "0"}, {"DPHC", "20"}};
    for (const auto& [key, value] : normal)
        EXPECT_EQ(sampleValue(l, 1, key), value) << key << "\n" << l;

    // The same tumor reads without a normal: NLOD is still written, as 0.00, but PV is left out
    // because it compares tumor with normal counts.
    lines = callPlanted(dir, genome, plant({many("g1", 10, 1), many("g1", 10, 0)}, {{P, 1}}), {}, false, novo({}));
    ASSERT_EQ(lines.size(), 1u);
    l = lines[0];
    EXPECT_EQ(info(l, "NLOD"), "0.00");
    EXPECT_EQ(info(l, "PV"), "");
    EXPECT_EQ(sampleValue(l, 0, "AF"), "0.5");
    EXPECT_EQ(sampleValue(l, 1, "AFDP"), "-") << "no normal values";
}

TEST(NovoRegionCalling, Quality)
{
    struct Case {
        double tlodMargin, nlodMargin;
        bool paired;
        double qual;
    };
    // With q = 10^-tlodMargin, plus 10^-nlodMargin when paired, the quality is -10 log10(q / (1 +
    // q)). Zero margins give q = 1 unpaired, so 1/2 and 3.01, and q = 2 paired, so 2/3 and 1.76.
    const std::vector<Case> cases = {
        {0, 0, false, 3.0103},
        {0, 0, true, -10 * std::log10(2.0 / 3)},
        {10, 2, true, -10 * std::log10((1e-10 + 1e-2) / (1 + 1e-10 + 1e-2))},
        {400, 1e9, false, 4000},   // q underflows to 0
        {20, -400, true, 0},       // far below the normal threshold
        {-400, 5, true, 0},
    };
    // The extreme rows check that the result stays finite. 10^-400 underflows, yet the quality
    // must be 10 * 400 = 4000; 10^400 overflows, where the plain quotient would be infinity over
    // infinity, and the quality must be 0.
    for (const Case& c : cases)
        EXPECT_NEAR(novoCallQuality(c.tlodMargin, c.nlodMargin, c.paired), c.qual, 1e-4)
            << c.tlodMargin << " " << c.nlodMargin;
}

TEST_F(NovoRegionCallingTest, OneRecordPerPassingAllele)
{
    // Two alternates at P: haplotype 1 with 10 reads, haplotype 2 with 6.
    const Planted two =
        plant({many("g1", 10, 1), many("g1", 6, 2), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}, {P, 2}}, 3);
    auto lines = callPlanted(dir, genome, two, {}, true, novo({}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(column(lines[0], 4), column(lines[1], 4));
    // Records are expected in allele order, so the haplotype with 10 reads comes before the one
    // with 6.
    const std::vector<std::string> altHc = {"10", "6"};
    for (size_t i = 0; i < 2; i++) {
        const std::string& l = lines[i];
        EXPECT_EQ(column(l, 1), std::to_string(P + 1));
        EXPECT_EQ(column(l, 6), "triallelic_site") << l;
        // Triallelic: every informative read is the depth, and each record
        // counts its own allele from the same tables.
        EXPECT_EQ(sampleValue(l, 0, "AFDP"), "26") << l;
        // 10 + 6 + 10 tumor reads, so the other alternate's reads stay in the depth of both
        // records.
        EXPECT_EQ(sampleValue(l, 0, "DPHC"), "26") << l;
        EXPECT_EQ(sampleValue(l, 0, "ALTHC"), altHc[i]) << l;
        EXPECT_EQ(sampleValue(l, 0, "AD"), "10," + altHc[i]) << l; // annotated from undamaged tables
        EXPECT_EQ(info(l, "ECNT"), "2");
        // Both records sit at the same position, so the nearest event is 0 bases away.
        EXPECT_EQ(info(l, "MIN_ED"), "0");
    }

    // One read of the second alternate: it fails and gives no record.
    lines = callPlanted(dir, genome,
                        plant({many("g1", 10, 1), many("g1", 1, 2), many("g1", 10, 0), many("g2", 20, 0)},
                              {{P, 1}, {P, 2}}, 3),
                        {}, true, novo({}));
    ASSERT_EQ(lines.size(), 1u);
    // The failed allele must not leave triallelic_site on the surviving record.
    EXPECT_EQ(column(lines[0], 6), "PASS") << lines[0];

    // With given alleles an allele no read supports is still reported.
    NovoCallerSettings given;
    given.given = true;
    lines = callPlanted(dir, genome,
                        plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}, {P, 2}}, 3), {},
                        true, novo(given));
    ASSERT_EQ(lines.size(), 2u);
    // Haplotype 2 is planted as an allele but has no reads, hence no evidence over the null. The
    // record is kept with its failing filter, and the site counts as triallelic all the same.
    EXPECT_EQ(info(lines[1], "TLOD"), "0.00") << lines[1];
    EXPECT_EQ(column(lines[1], 6), "t_lod_fstar;triallelic_site") << lines[1];
}

TEST_F(NovoRegionCallingTest, SynModeLowMappingQualityClass)
{
    auto reads = many("g1", 10, 1);
    for (PlantedRead& r : reads)
        r.mapq = 10;
    // Tumor reads are 10 alternate at quality 10, 10 alternate at the default quality and 20
    // reference. The ordinary class sees 10 of 30, or 0.333333; the low-quality class takes in
    // both kinds and sees 20 of 40, or 0.500.
    const Planted planted = plant({reads, many("g1", 10, 1), many("g1", 20, 0), many("g2", 20, 0)}, {{P, 1}});
    for (int mode : {1, 2}) {
        const auto lines = callPlanted(dir, genome, planted, {}, true, novo(synMode(mode)));
        ASSERT_EQ(lines.size(), 1u) << mode;
        const std::string& l = lines[0];
        // Mapping quality 10 is below min_map_qual 20: those reads count
        // only in the low-mapping-quality class.
        EXPECT_EQ(sampleValue(l, 0, "AFDP"), "30") << l;
        EXPECT_EQ(sampleValue(l, 0, "AF"), "0.333333") << l;
        EXPECT_EQ(sampleValue(l, 0, "AFDPLOWMQ"), "40") << l;
        EXPECT_EQ(sampleValue(l, 0, "AFLOWMQ"), "0.500") << l;
        EXPECT_EQ(sampleValue(l, 1, "AFLOWMQ"), "0.000") << l;
        // The ten extra alternate reads can only be seen in this class, so its evidence must be
        // the stronger.
        EXPECT_GT(std::stod(info(l, "TLODLOWMQ")), std::stod(info(l, "TLOD"))) << l;
        EXPECT_NE(info(l, "NLODFLOWMQ"), "") << l;
        // Mode 1 writes the p-values; mode 2 keeps the record by the weak
        // test alone.
        EXPECT_EQ(info(l, "PV").empty(), mode == 2) << l;
        EXPECT_EQ(column(l, 6), "PASS");
    }
}

TEST_F(NovoRegionCallingTest, HeaderLinesDefineEveryValue)
{
    if (shell("command -v bcftools >/dev/null") != 0)
        GTEST_SKIP() << "bcftools not installed";
    // Syn mode 1 writes the low-mapping-quality INFO values, so its header
    // defines them.
    std::string header;
    // The engine is reachable only inside the callback, so the header text is copied out here for
    // use after the run. The lines must be added before the copy, or the saved text would lack
    // them.
    const RegionCaller caller = [&](VIdevurizida::Engine& e, VIdevurizida::CalledRegion& r) {
        addNovoHeaderLines(e.algo, 1);
        header = e.algo.header.text();
        callNovoRegion(e, synMode(1), r);
    };
    const Planted planted = plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}});
    const auto lines = callPlanted(dir, genome, planted, {}, true, caller);
    ASSERT_EQ(lines.size(), 1u);
    for (const char* line : {"##INFO=<ID=TLODLOWMQ,", "##INFO=<ID=PV2,", "##FORMAT=<ID=ALTHCLOWMQ,"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    const std::string vcf = dir.file("novo.vcf");
    spit(vcf, header + lines[0]);
    const std::string err = dir.file("err");
    EXPECT_EQ(shell("bcftools view " + testutil::quoted(vcf) + " >/dev/null 2>" + testutil::quoted(err)), 0);
    // For a tag the header does not define, bcftools may just warn and still exit with 0, so empty
    // stderr is the stricter check.
    EXPECT_EQ(slurp(err), "");
}

TEST_F(NovoRegionCallingTest, SitesOnOneHaplotypeArePhased)
{
    // Both sites lie on haplotype 1 and are carried by the same ten reads, which is what lets them
    // be phased together.
    const Planted planted = plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}, {P + 3, 1}});
    auto lines = callPlanted(dir, genome, planted, {}, true, novo({}));
    ASSERT_EQ(lines.size(), 2u);
    // The phase set is named after its first record as position, REF and ALT, and both records
    // carry that one name, in the normal's column too.
    const std::string pid =
        std::to_string(P + 1) + "_" + column(lines[0], 3) + "_" + column(lines[0], 4);
    for (const std::string& l : lines)
        for (int s : {0, 1}) {
            EXPECT_EQ(sampleValue(l, s, "PID"), pid) << l;
            EXPECT_EQ(sampleValue(l, s, "PGT"), "0|1") << l;
        }
    lines = callPlanted(dir, genome, planted, {"--phasing", "0"}, true, novo({}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(sampleValue(lines[0], 0, "PID"), "-");
}

} // namespace
