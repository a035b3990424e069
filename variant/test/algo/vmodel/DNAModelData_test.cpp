/*
 * Pins down the feature table behind the variant models: the 82 names and their column order, the
 * columns the SNP and INDEL lists select, the codes given to categorical values, and the row of
 * numbers built from one record. The catalogue constant ties these tests together, since name
 * lookup, default lists and record setters are all checked against its order. That list and the
 * category lists are spelled out in full, so a shift in position or code shows up as a failure.
 * The last test covers a small JSON key helper on its own.
 */
#include "algo/vmodel/DNAModelData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/json_util.h"
#include "base/Exception.h"

namespace {

typedef DNAModelData::Record R;

// The catalogue as the model files know it, in column order.
const std::vector<std::string> kCatalogue = {
    "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist",
    "AC", "DB", "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP",
    "DPdiffratio", "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP",
    "MQ_by_NBQ", "MQRS_by_DP", "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff",
    "PL_02_diff", "PL_23_diff_DP", "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean",
    "mq_diff_mean", "qual_prev_diff_r", "qual_after_diff_r", "UDP_diff", "GC", "NB_20", "NB_100", "NB_200",
    "NB_1000", "NB_QUAL_MEAN_100", "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000", "NB_MQ_MEAN_100",
    "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000", "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000",
    "NB_GQ_MEAN_100", "NB_GQ_MEAN_200", "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100",
    "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000", "NB_AD_diff_DP_MEAN_100",
    "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000", "REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r",
    "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0", "RPA_1_d", "RPA_2_d", "DB_present"};

// Compared as a whole, so a change to the wording of the thrown text has to be made here too. The
// test below gets this message for a feature name that the catalogue lacks, while the version it
// passes is one that other tests use without error.
const char* const kVersionMessage =
    "Error: DNAModel: model file does not match the software version. You may want to use a newer "
    "software version.";

TEST(DNAModelDataTest, CatalogueHas82FeaturesInColumnOrder)
{
    DNAModelData d;
    EXPECT_EQ(d.featureNames, kCatalogue);
    // ASSERT stops the test here on a wrong size. The size also shows that the 82 catalogue names
    // are distinct, since a repeated name would share one entry.
    ASSERT_EQ(d.featureIndex.size(), 82u);
    EXPECT_EQ(d.featureIndex.at("QUAL"), 0);
    EXPECT_EQ(d.featureIndex.at("DB_present"), 81);
    for (int i = 0; i < 82; i++)
        EXPECT_EQ(d.featureIndex.at(kCatalogue[i]), i);
    EXPECT_EQ(d.version, 0u);
    EXPECT_EQ(d.mirror, 0);
    EXPECT_TRUE(d.snpColumns.empty());
    EXPECT_TRUE(d.indelColumns.empty());
}

TEST(DNAModelDataTest, DefaultListsLeaveOutMQ0AndGC)
{
    // Catalogue positions 0 to 70 are common to both kinds of variant: 71 names less MQ0 (position
    // 4) and GC (position 48) leaves 69. Both names stay in the catalogue, so they can still be
    // selected by name.
    std::vector<std::string> common;
    for (int i = 0; i <= 70; i++)
        if (kCatalogue[i] != "MQ0" && kCatalogue[i] != "GC")
            common.push_back(kCatalogue[i]);
    EXPECT_EQ(DNAModelData::defaultFeatures, common);
    // Addresses are compared, not contents: both names must refer to one object, so the two lists
    // cannot drift apart.
    EXPECT_EQ(&DNAModelData::commonFeatures, &DNAModelData::defaultFeatures);
    EXPECT_EQ(DNAModelData::interactionFeatures,
              (std::vector<std::string>{"REF_ALT_inter", "AC_MLEAF_inter"}));
    EXPECT_EQ(DNAModelData::repeatFeatures,
              (std::vector<std::string>{"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"}));
    EXPECT_EQ(DNAModelData::categoricalFeatures,
              (std::set<std::string>{"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU",
                                     "DB_present"}));

    DNAModelData d(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    // 69 common names plus 2 interaction features make 71 SNP columns; 69 plus 5 repeat features
    // make 74 INDEL columns. ASSERT guards the fixed subscripts 69 and 73 used further down.
    ASSERT_EQ(d.snpColumns.size(), 71u);
    ASSERT_EQ(d.indelColumns.size(), 74u);
    // Returns positions within the selected list, not catalogue numbers.
    auto categorical = [](const std::vector<DNAModelData::Column>& cols) {
        std::vector<size_t> at;
        for (size_t i = 0; i < cols.size(); i++)
            if (cols[i].categorical)
                at.push_back(i);
        return at;
    };
    // AC, DB, REF and ALT stand at 12 to 15 in the catalogue and move down by one because MQ0 at 4
    // is left out. The two interaction features follow the 69 common ones, at 69 and 70.
    EXPECT_EQ(categorical(d.snpColumns), (std::vector<size_t>{11, 12, 13, 14, 69, 70}));
    EXPECT_EQ(categorical(d.indelColumns), (std::vector<size_t>{11, 12, 13, 14, 73}));
    EXPECT_STREQ(d.indelColumns[73].name, "RU");
    // Position and index differ: RU is at 73 in the INDEL list but at 77 in the catalogue, which
    // is also its place in the full row that featureVector returns.
    EXPECT_EQ(d.indelColumns[73].index, 77);
    EXPECT_STREQ(d.snpColumns[69].name, "REF_ALT_inter");
    EXPECT_EQ(d.snpColumns[69].index, 71);
}

TEST(DNAModelDataTest, MirrorModeFollowsVersionUnlessGiven)
{
    // Versions 20220111 and 20220112 sit on either side of the switch from mode 0 to mode 2. A
    // mirror parameter wins over the version for old and new versions alike, text that is no
    // number gives 0 and not the version's default, and an unrelated key leaves that default in
    // place.
    struct Case {
        uint64_t version;
        std::map<std::string, std::string> params;
        int mirror;
    } cases[] = {
        {20220111, {}, 0},
        {20220112, {}, 2},
        {20220301, {}, 2},
        {20220111, {{"mirror", "1"}}, 1},
        {20220301, {{"mirror", "1"}}, 1},
        {20220301, {{"mirror", "x"}}, 0},
        {20220301, {{"other", "1"}}, 2},
    };
    for (const Case& c : cases) {
        DNAModelData d(c.version, c.params, {}, {});
        EXPECT_EQ(d.version, c.version);
        EXPECT_EQ(d.mirror, c.mirror) << c.version;
    }
}

TEST(DNAModelDataTest, ColumnsResolveCatalogueNamesOnly)
{
    DNAModelData d;
    // The result keeps the order and the repeats of the request: MQ0 is asked for twice and comes
    // back as columns 0 and 4, both with index 4.
    std::vector<DNAModelData::Column> cols = d.selectColumns({"MQ0", "GC", "DB_present", "RU_A_r", "MQ0"});
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_STREQ(cols[0].name, "MQ0");
    EXPECT_EQ(cols[0].index, 4);
    EXPECT_EQ(cols[1].index, 48);
    EXPECT_EQ(cols[2].categorical, 1);
    EXPECT_EQ(cols[3].categorical, 0);
    EXPECT_EQ(cols[4].index, 4);

    // One bad name in either list is enough for a refusal. In the second case mq0 differs from the
    // catalogue name only in letter case, so lookup is case-sensitive.
    struct Case {
        std::vector<std::string> snp;
        std::vector<std::string> indel;
    } cases[] = {
        {{"QUAL", "NOPE"}, {"QUAL"}},
        {{"QUAL"}, {"QUAL", "mq0"}},
    };
    for (const Case& c : cases) {
        DNAModelData m;
        try {
            m.init(20220301, {}, c.snp, c.indel);
            // Reached only if init returns normally; without this line a missing throw would pass
            // unnoticed.
            ADD_FAILURE() << "unknown feature accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), kVersionMessage);
        }
        // The version and the mirror mode are already set when the bad name is found, so both
        // survive the throw. The INDEL columns stay empty in both cases, even where the SNP list
        // was fine and the INDEL list failed at its second name.
        EXPECT_EQ(m.version, 20220301u);
        EXPECT_EQ(m.mirror, 2);
        EXPECT_TRUE(m.indelColumns.empty());
    }
}

TEST(DNAModelDataTest, EncodersListTheirCategoriesInByteOrder)
{
    DNAModelData d;
    // A value's code is its place in the list, so the order matters as much as the content. Here
    // "1,1" comes before "1", unlike plain byte order, where a prefix sorts first. The acMleaf
    // list has the same sequence, but there a comma sorts before an underscore.
    EXPECT_EQ(d.snpEncoders.ac.values, (std::vector<std::string>{"1,1", "1", "2"}));
    EXPECT_EQ(d.snpEncoders.ref.values, (std::vector<std::string>{"A", "C", "G", "T"}));
    EXPECT_EQ(d.snpEncoders.alt.values,
              (std::vector<std::string>{"A", "A,C", "A,G", "A,T", "C", "C,A", "C,G", "C,T", "G", "G,A",
                                        "G,C", "G,T", "T", "T,A", "T,C", "T,G"}));
    // Each reference base has 3 single alternatives and 6 ordered pairs of them, 9 per base and 36
    // in all. The order within a pair counts: A_C,G and A_G,C are separate values.
    EXPECT_EQ(d.snpEncoders.refAlt.values,
              (std::vector<std::string>{
                  "A_C",   "A_C,G", "A_C,T", "A_G",   "A_G,C", "A_G,T", "A_T",   "A_T,C", "A_T,G",
                  "C_A",   "C_A,G", "C_A,T", "C_G",   "C_G,A", "C_G,T", "C_T",   "C_T,A", "C_T,G",
                  "G_A",   "G_A,C", "G_A,T", "G_C",   "G_C,A", "G_C,T", "G_T",   "G_T,A", "G_T,C",
                  "T_A",   "T_A,C", "T_A,G", "T_C",   "T_C,A", "T_C,G", "T_G",   "T_G,A", "T_G,C"}));
    EXPECT_EQ(d.snpEncoders.acMleaf.values,
              (std::vector<std::string>{"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}));
    // REF and ALT share these 65 values. Runs such as AAA are not among them, and the lower-case
    // multi sorts after the capitals, which gives it code 64.
    const std::vector<std::string> indelAlleles = {
        "A",   "AAC", "AAG", "AAT", "AC",  "ACC", "ACG", "ACT", "AG",  "AGC", "AGG", "AGT", "AT",
        "ATC", "ATG", "ATT", "C",   "CA",  "CAA", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA",
        "CGG", "CGT", "CT",  "CTA", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAT", "GC",  "GCA",
        "GCC", "GCT", "GGA", "GGC", "GGT", "GT",  "GTA", "GTC", "GTT", "T",   "TA",  "TAA", "TAC",
        "TAG", "TC",  "TCA", "TCC", "TCG", "TG",  "TGA", "TGC", "TGG", "TTA", "TTC", "TTG", "multi"};
    EXPECT_EQ(d.indelEncoders.ref.values, indelAlleles);
    EXPECT_EQ(d.indelEncoders.alt.values, indelAlleles);
    // Numbers are sorted as text, so 10 to 14 come before 4. That gives 4 the code 6 and 9 the
    // code 11.
    EXPECT_EQ(d.indelEncoders.ru.values,
              (std::vector<std::string>{
                  "",    "10",  "11",  "12",  "13",  "14",  "4",   "5",   "6",   "7",   "8",   "9",   "A",
                  "AAC", "AAG", "AAT", "AC",  "ACA", "ACC", "ACG", "ACT", "AG",  "AGA", "AGC", "AGG", "AGT",
                  "AT",  "ATA", "ATC", "ATG", "ATT", "C",   "CA",  "CAA", "CAC", "CAG", "CAT", "CCA", "CCG",
                  "CCT", "CG",  "CGA", "CGC", "CGG", "CGT", "CT",  "CTA", "CTC", "CTG", "CTT", "G",   "GA",
                  "GAA", "GAC", "GAG", "GAT", "GC",  "GCA", "GCC", "GCG", "GCT", "GGA", "GGC", "GGT", "GT",
                  "GTA", "GTC", "GTG", "GTT", "T",   "TA",  "TAA", "TAC", "TAG", "TAT", "TC",  "TCA", "TCC",
                  "TCG", "TCT", "TG",  "TGA", "TGC", "TGG", "TGT", "TTA", "TTC", "TTG", "multi"}));
}

// An unlisted value is not an error: encode returns the size of the list, one past the last code.
// With 65 INDEL alleles AAA gives 65, and with 16 SNP alternatives A,C,G gives 16.
TEST(DNAModelDataTest, UnknownCategoriesShareOneCodePastTheLast)
{
    DNAModelData d;
    struct Case {
        // A reference into d, so d has to be declared before the table and outlive it.
        const DNAModelData::Encoder<std::string>& enc;
        const char* value;
        int code;
    } cases[] = {
        {d.snpEncoders.ac, "1,1", 0},
        {d.snpEncoders.ac, "2", 2},
        {d.snpEncoders.ac, "", 3},
        {d.snpEncoders.ac, "0,1", 3},
        {d.snpEncoders.alt, "A,C,G", 16},
        {d.indelEncoders.ref, "AAA", 65},
        {d.indelEncoders.ref, "multi", 64},
        {d.indelEncoders.ru, "", 0},
        {d.indelEncoders.ru, "4", 6},
        {d.indelEncoders.ru, "9", 11},
        {d.indelEncoders.ru, "multi", 88},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.enc.encode(c.value), c.code) << c.value;
    EXPECT_EQ(d.snpEncoders.db.encode(false), 0);
    EXPECT_EQ(d.indelEncoders.db.encode(true), 1);
}

// featureVector returns the whole catalogue in order, whatever columns are selected; the object
// here has none selected.
TEST(DNAModelDataTest, FeatureVectorReadsEachNamedField)
{
    // Every feature's field set to a value of its own, named as the
    // catalogue names it.
    const std::map<std::string, std::function<void(R&, double)>> set = {
        {"QUAL", [](R& r, double v) { r.qual = v; }},
        {"MQRankSum", [](R& r, double v) { r.mqRankSum = v; }},
        {"FS", [](R& r, double v) { r.fs = v; }},
        {"MQ", [](R& r, double v) { r.mq = v; }},
        {"MQ0", [](R& r, double v) { r.mq0 = int32_t(v); }},
        {"SOR", [](R& r, double v) { r.sor = v; }},
        {"DP", [](R& r, double v) { r.dp = int32_t(v); }},
        {"QD", [](R& r, double v) { r.qd = v; }},
        {"NBQ", [](R& r, double v) { r.nbq = v; }},
        {"GQ", [](R& r, double v) { r.gq = int32_t(v); }},
        {"Entropy", [](R& r, double v) { r.entropy = v; }},
        {"ReadPosEndDist", [](R& r, double v) { r.readPosEndDist = v; }},
        {"AC", [](R& r, double v) { r.acCode = int32_t(v); }},
        {"DB", [](R& r, double v) { r.dbCode = int32_t(v); }},
        {"REF", [](R& r, double v) { r.refCode = int32_t(v); }},
        {"ALT", [](R& r, double v) { r.altCode = int32_t(v); }},
        {"AD_0", [](R& r, double v) { r.ad0 = int32_t(v); }},
        {"AD_2", [](R& r, double v) { r.ad2 = int32_t(v); }},
        {"PL_1", [](R& r, double v) { r.pl1 = int32_t(v); }},
        {"PL_2", [](R& r, double v) { r.pl2 = int32_t(v); }},
        {"PL_3", [](R& r, double v) { r.pl3 = int32_t(v); }},
        {"PL_1_r", [](R& r, double v) { r.pl1Ratio = v; }},
        {"PL_5_r", [](R& r, double v) { r.pl5Ratio = v; }},
        {"PLdiffOverDP", [](R& r, double v) { r.plDiffOverDP = v; }},
        {"DPdiffratio", [](R& r, double v) { r.dpDiffRatio = v; }},
        {"AD_1_r", [](R& r, double v) { r.ad1Ratio = v; }},
        {"AD_2_r", [](R& r, double v) { r.ad2Ratio = v; }},
        {"AD_diff_DP", [](R& r, double v) { r.adDiffDP = v; }},
        {"PL_12_diff_r", [](R& r, double v) { r.pl12DiffRatio = v; }},
        {"AD_12_diff", [](R& r, double v) { r.ad12Diff = int32_t(v); }},
        {"PL_12_diff_DP", [](R& r, double v) { r.pl12DiffDP = v; }},
        {"MQ_by_NBQ", [](R& r, double v) { r.mqByNbq = v; }},
        {"MQRS_by_DP", [](R& r, double v) { r.mqrsByDP = v; }},
        {"UDP_r", [](R& r, double v) { r.udpRatio = v; }},
        {"GQ_by_DP", [](R& r, double v) { r.gqByDP = v; }},
        {"PL_34_diff_r", [](R& r, double v) { r.pl34DiffRatio = v; }},
        {"PL_35_diff_r", [](R& r, double v) { r.pl35DiffRatio = v; }},
        {"PL_01_diff", [](R& r, double v) { r.pl01Diff = int32_t(v); }},
        {"PL_02_diff", [](R& r, double v) { r.pl02Diff = int32_t(v); }},
        {"PL_23_diff_DP", [](R& r, double v) { r.pl23DiffDP = v; }},
        {"PL_13_diff_DP", [](R& r, double v) { r.pl13DiffDP = v; }},
        {"mq_prev_diff_r", [](R& r, double v) { r.mqPrevDiffRatio = v; }},
        {"mq_after_diff_r", [](R& r, double v) { r.mqAfterDiffRatio = v; }},
        {"pos_dist_mean", [](R& r, double v) { r.posDistMean = v; }},
        {"mq_diff_mean", [](R& r, double v) { r.mqDiffMean = v; }},
        {"qual_prev_diff_r", [](R& r, double v) { r.qualPrevDiffRatio = v; }},
        {"qual_after_diff_r", [](R& r, double v) { r.qualAfterDiffRatio = v; }},
        {"UDP_diff", [](R& r, double v) { r.udpDiff = int32_t(v); }},
        {"GC", [](R& r, double v) { r.gc = v; }},
        {"NB_20", [](R& r, double v) { r.nb20 = int32_t(v); }},
        {"NB_100", [](R& r, double v) { r.nb100 = int32_t(v); }},
        {"NB_200", [](R& r, double v) { r.nb200 = int32_t(v); }},
        {"NB_1000", [](R& r, double v) { r.nb1000 = int32_t(v); }},
        {"NB_QUAL_MEAN_100", [](R& r, double v) { r.nbQualMean[0] = v; }},
        {"NB_QUAL_MEAN_200", [](R& r, double v) { r.nbQualMean[1] = v; }},
        {"NB_QUAL_MEAN_1000", [](R& r, double v) { r.nbQualMean[2] = v; }},
        {"NB_MQ_MEAN_100", [](R& r, double v) { r.nbMqMean[0] = v; }},
        {"NB_MQ_MEAN_200", [](R& r, double v) { r.nbMqMean[1] = v; }},
        {"NB_MQ_MEAN_1000", [](R& r, double v) { r.nbMqMean[2] = v; }},
        {"NB_NBQ_MEAN_100", [](R& r, double v) { r.nbNbqMean[0] = v; }},
        {"NB_NBQ_MEAN_200", [](R& r, double v) { r.nbNbqMean[1] = v; }},
        {"NB_NBQ_MEAN_1000", [](R& r, double v) { r.nbNbqMean[2] = v; }},
        {"NB_GQ_MEAN_100", [](R& r, double v) { r.nbGqMean[0] = v; }},
        {"NB_GQ_MEAN_200", [](R& r, double v) { r.nbGqMean[1] = v; }},
        {"NB_GQ_MEAN_1000", [](R& r, double v) { r.nbGqMean[2] = v; }},
        {"NB_ReadPosEndDist_MEAN_100", [](R& r, double v) { r.nbReadPosEndDistMean[0] = v; }},
        {"NB_ReadPosEndDist_MEAN_200", [](R& r, double v) { r.nbReadPosEndDistMean[1] = v; }},
        {"NB_ReadPosEndDist_MEAN_1000", [](R& r, double v) { r.nbReadPosEndDistMean[2] = v; }},
        {"NB_AD_diff_DP_MEAN_100", [](R& r, double v) { r.nbAdDiffDPMean[0] = v; }},
        {"NB_AD_diff_DP_MEAN_200", [](R& r, double v) { r.nbAdDiffDPMean[1] = v; }},
        {"NB_AD_diff_DP_MEAN_1000", [](R& r, double v) { r.nbAdDiffDPMean[2] = v; }},
        {"REF_ALT_inter", [](R& r, double v) { r.refAltCode = int32_t(v); }},
        {"AC_MLEAF_inter", [](R& r, double v) { r.acMleafCode = int32_t(v); }},
        {"RU_A_r", [](R& r, double v) { r.ruARatio = v; }},
        {"RU_C_r", [](R& r, double v) { r.ruCRatio = v; }},
        {"RU_G_r", [](R& r, double v) { r.ruGRatio = v; }},
        {"RU_T_r", [](R& r, double v) { r.ruTRatio = v; }},
        {"RU", [](R& r, double v) { r.ruCode = int32_t(v); }},
        {"RPA_0", [](R& r, double v) { r.rpa0 = int32_t(v); }},
        {"RPA_1_d", [](R& r, double v) { r.rpa1Diff = int32_t(v); }},
        {"RPA_2_d", [](R& r, double v) { r.rpa2Diff = int32_t(v); }},
        {"DB_present", [](R& r, double v) { r.dbPresent = int32_t(v); }},
    };
    // With 82 keys, and each catalogue name looked up by at() below, the table covers exactly the
    // catalogue. A missing name would throw.
    ASSERT_EQ(set.size(), 82u);
    DNAModelData d;
    R r;
    // Feature i gets 1000 + i, so swapped fields show up: MQ0 holds 1004 and SOR 1005. These whole
    // numbers fit int32_t, so integer fields return them unchanged.
    for (int i = 0; i < 82; i++)
        set.at(kCatalogue[i])(r, 1000 + i);
    std::vector<double> v = d.featureVector(r);
    ASSERT_EQ(v.size(), 82u);
    for (int i = 0; i < 82; i++)
        EXPECT_EQ(v[i], 1000 + i) << kCatalogue[i];

    R plain;
    plain.dp = 35;
    plain.dbPresent = 1;
    v = d.featureVector(plain);
    EXPECT_EQ(v[6], 35.0);
    EXPECT_EQ(v.back(), 1.0);
}

// The text counts only as a key of an object. An array or a bare string holding it gives false and
// not an exception, so input can be probed before its type is known.
TEST(DNAModelDataTest, JsonHasKeyOnlyForObjects)
{
    using nlohmann::json;
    EXPECT_TRUE(jsonHasKey("model_ID", json::parse(R"({"model_ID":"x"})")));
    EXPECT_FALSE(jsonHasKey("model_ID", json::parse(R"({"other":1})")));
    EXPECT_FALSE(jsonHasKey("model_ID", json::parse(R"(["model_ID"])")));
    EXPECT_FALSE(jsonHasKey("model_ID", json::parse(R"("model_ID")")));
}

} // namespace
