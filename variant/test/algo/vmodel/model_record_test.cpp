#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "algo/vcf_line_record.h"
#include "algo/vmodel/DNAModelData.h"
#include "base/Exception.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

typedef DNAModelData::Record R;

// A record of sample "S" built from texts: "key=v1,v2" INFO items ("key"
// alone a flag) and "key=v1,v2" FORMAT items.
class Line {
public:
    Line(const std::string& ref, const std::vector<std::string>& alts,
         const std::vector<std::string>& info = {}, const std::vector<std::string>& format = {},
         double qual = 50)
    {
        header.addSample("S");
        texts.push_back(ref);
        rec.ref = texts.back().c_str();
        rec.refLength = static_cast<int32_t>(ref.size());
        for (const std::string& a : alts) {
            texts.push_back(a);
            VCFRecord::Allele al;
            if (a.size() >= 3 && a.front() == '<' && a.back() == '>') {
                al.bases = lookupSymbolicAllele(a.c_str(), a.size());
                al.length = 1;
            } else {
                al.bases = texts.back().c_str();
                al.length = static_cast<int32_t>(a.size());
            }
            rec.alts.push_back(al);
        }
        rec.contig = "chr1";
        rec.position = 100;
        rec.quality = qual;
        for (const std::string& item : info)
            put(item, [&](const std::string& k) -> VCFRecord::Values& { return rec.info[k]; });
        for (const std::string& item : format)
            put(item, [&](const std::string& k) -> VCFRecord::Values& { return rec.format["S"][k]; });
    }

    R encode(const DNAModelData& d = DNAModelData()) const
    {
        R r;
        d.encodeRecord(rec, header, r);
        return r;
    }

    VCFRecord rec;
    VCFHeader header;

private:
    template <class F>
    void put(const std::string& item, F slot)
    {
        size_t eq = item.find('=');
        VCFRecord::Values& v = slot(item.substr(0, eq));
        if (eq == std::string::npos)
            return;
        std::string rest = item.substr(eq + 1);
        for (size_t p = 0;;) {
            size_t c = rest.find(',', p);
            v.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
            if (c == std::string::npos)
                break;
            p = c + 1;
        }
    }

    std::deque<std::string> texts; // stable addresses for the borrowed alleles
};

TEST(ModelRecordTest, ReferenceCallsAreNotScored)
{
    struct Case {
        const char* what;
        Line line;
    } cases[] = {
        {"reference block", Line("A", {"<NON_REF>"}, {"END=200"}, {"GT=0/0"})},
        {"GVCF line with a reference genotype", Line("A", {"C", "<NON_REF>"}, {}, {"GT=0/0"})},
        {"no ALT at all", Line("A", {}, {}, {"GT=0/0"})},
    };
    for (const Case& c : cases) {
        R r = c.line.encode();
        EXPECT_EQ(r.type, -1) << c.what;
        EXPECT_EQ(r.altCount, 0) << c.what;
    }
}

TEST(ModelRecordTest, GvcfLinesChooseTheCalledAlleles)
{
    Line het("A", {"C", "<NON_REF>"}, {"RPA=3,4"},
             {"GT=0/1", "AD=7,5,0", "PL=30,0,40,99,99,99"});
    R r = het.encode();
    EXPECT_EQ(r.type, 0);
    EXPECT_TRUE(r.hasNonRef);
    EXPECT_EQ(r.ploidy, 2);
    EXPECT_EQ(r.altCount, 1);
    EXPECT_EQ(r.allele1, 1);
    EXPECT_EQ(r.allele2, 3);
    EXPECT_EQ(r.acText, "1");
    EXPECT_EQ(r.altText, "C");
    EXPECT_EQ(r.rpa0, 3);
    EXPECT_EQ(r.rpaAllele1, 4);
    EXPECT_EQ(r.rpaAllele2, 0);
    EXPECT_EQ(r.ad2, 0);
    EXPECT_EQ(r.pl1, 0);
    EXPECT_EQ(r.pl3, -999);
    EXPECT_EQ(r.pl4, -999);
    EXPECT_EQ(r.pl5, -999);

    struct Case {
        std::vector<std::string> alts;
        const char* gt;
        const char* ac;
        const char* altText;
    } cases[] = {
        {{"C", "<NON_REF>"}, "GT=1/1", "2", "C"},
        {{"C", "G", "<NON_REF>"}, "GT=1/2", "1,1", "C,G"},
        {{"C", "G", "<NON_REF>"}, "GT=0|2", "1", "G"},
    };
    for (const Case& c : cases) {
        R x = Line("A", c.alts, {}, {c.gt}).encode();
        EXPECT_EQ(x.acText, c.ac) << c.gt;
        EXPECT_EQ(x.altText, c.altText) << c.gt;
    }
}

TEST(ModelRecordTest, PlainVcfTakesTheFirstTwoAllelesAndInfoAC)
{
    R r = Line("A", {"C", "G", "T"}, {"AC=1,2,0"}, {"GT=0/0"}).encode();
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.altCount, 2);
    EXPECT_EQ(r.allele1, 1);
    EXPECT_EQ(r.allele2, 2);
    EXPECT_EQ(r.altText, "C,G");
    EXPECT_EQ(r.acText, "1,2,0");

    EXPECT_EQ(Line("AT", {"A"}, {}, {"GT=0/1"}).encode().type, 1);
    EXPECT_EQ(Line("A", {"C", "CT"}, {}, {"GT=1/2"}).encode().type, 1);
    EXPECT_EQ(Line("A", {"C", "G", "CT"}, {}, {"GT=1/2"}).encode().type, 0);
}

TEST(ModelRecordTest, GvcfRepairsMappingQualityDepthAndStrandBias)
{
    R r = Line("A", {"C", "<NON_REF>"}, {"DP=20", "RAW_MQ=72000"},
               {"GT=0/1", "DP=10", "SB=10,10,0,0"}, 40)
              .encode();
    EXPECT_DOUBLE_EQ(r.mq, 60);
    EXPECT_DOUBLE_EQ(r.qd, 4);
    EXPECT_DOUBLE_EQ(r.sor, std::log(2.0));
    EXPECT_EQ(r.fs, 0);

    // (20, 0; 0, 20): two-sided p = 2 / C(40, 20).
    r = Line("A", {"C", "<NON_REF>"}, {}, {"GT=0/1", "SB=20,0,0,20"}).encode();
    EXPECT_NEAR(r.fs, -10 * std::log10(2 / 137846528820.0), 1e-6);

    struct Case {
        const char* what;
        std::vector<std::string> alts;
        std::vector<std::string> info;
        std::vector<std::string> format;
        double mq, fs, sor;
    } cases[] = {
        {"values present", {"C", "<NON_REF>"}, {"MQ=50", "FS=1.5", "SOR=0.7", "DP=20", "RAW_MQ=72000"},
         {"GT=0/1", "SB=10,10,0,0"}, 50, 1.5, 0.7},
        {"no GVCF allele", {"C"}, {"DP=20", "RAW_MQ=72000"}, {"GT=0/1", "SB=10,10,0,0"}, -999, -999, -999},
        {"SB incomplete", {"C", "<NON_REF>"}, {}, {"GT=0/1", "SB=10,10,0"}, -999, -999, -999},
        {"SB negative", {"C", "<NON_REF>"}, {}, {"GT=0/1", "SB=10,-1,0,0"}, -999, -999, -999},
        {"two reads only", {"C", "<NON_REF>"}, {}, {"GT=0/1", "SB=1,0,1,0"}, -999, -999, std::log(2.0)},
    };
    for (const Case& c : cases) {
        R x = Line("A", c.alts, c.info, c.format).encode();
        EXPECT_DOUBLE_EQ(x.mq, c.mq) << c.what;
        EXPECT_DOUBLE_EQ(x.fs, c.fs) << c.what;
        EXPECT_DOUBLE_EQ(x.sor, c.sor) << c.what;
    }
}

TEST(ModelRecordTest, MleafTextFromTheChosenAlleles)
{
    struct Case {
        std::vector<std::string> alts;
        const char* mleaf;
        const char* gt;
        const char* text;
    } cases[] = {
        {{"C", "<NON_REF>"}, "MLEAF=1.0,0", "GT=1/1", "[1.0]"},
        {{"C", "<NON_REF>"}, "MLEAF=0.5,0", "GT=0/1", "[0.5]"},
        {{"C", "G", "<NON_REF>"}, "MLEAF=0.5,0.5,0", "GT=1/2", "[0.5, 0.5]"},
        {{"C", "<NON_REF>"}, "MLEAF=0.25", "GT=0/1", "[1.0]"},
        {{"C", "<NON_REF>"}, "X=1", "GT=0/1", "[0.5, 0.5]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Line("A", c.alts, {c.mleaf}, {c.gt}).encode().mleafText, c.text) << c.mleaf;
}

// Two chosen alleles with every per-allele value distinct.
Line twoAlleleSnp()
{
    return Line("A", {"C", "G"}, {"DP=20", "MQ=60", "NBQ=29", "MQRankSum=1", "UDP=25", "RPA=2,3,5", "RU=AC"},
                {"GT=1/2", "AD=5,10,3", "PL=100,50,80,60,0,90", "GQ=39", "DP=18"});
}

TEST(ModelRecordTest, DerivesRatiosAndDifferences)
{
    R r = twoAlleleSnp().encode();
    EXPECT_EQ(r.pl0, 100);
    EXPECT_EQ(r.pl1, 50);
    EXPECT_EQ(r.pl2, 80);
    EXPECT_EQ(r.pl3, 60);
    EXPECT_EQ(r.pl4, 0);
    EXPECT_EQ(r.pl5, 90);
    EXPECT_DOUBLE_EQ(r.pl1Ratio, 0.5);
    EXPECT_DOUBLE_EQ(r.pl5Ratio, 0.9);
    EXPECT_EQ(r.plMiddle, 80);
    EXPECT_DOUBLE_EQ(r.plDiffOverDP, 80.0 / 21);
    EXPECT_DOUBLE_EQ(r.dpDiffRatio, 2 * 100.0 / 21);
    EXPECT_DOUBLE_EQ(r.ad1Ratio, 11.0 / 6);
    EXPECT_DOUBLE_EQ(r.ad2Ratio, 4.0 / 6);
    EXPECT_DOUBLE_EQ(r.adDiffDP, 5.0 / 20);
    EXPECT_DOUBLE_EQ(r.pl12DiffRatio, 0.5 - 0.8);
    EXPECT_EQ(r.ad12Diff, 7);
    EXPECT_DOUBLE_EQ(r.pl12DiffDP, -30.0 / 20);
    EXPECT_DOUBLE_EQ(r.pl23DiffDP, 20.0 / 20);
    EXPECT_DOUBLE_EQ(r.pl13DiffDP, -10.0 / 20);
    EXPECT_DOUBLE_EQ(r.mqByNbq, 61.0 / 30);
    EXPECT_DOUBLE_EQ(r.mqrsByDP, 2.0 / 21);
    EXPECT_DOUBLE_EQ(r.udpRatio, 20.0 / 25);
    EXPECT_DOUBLE_EQ(r.gqByDP, 40.0 / 21);
    EXPECT_DOUBLE_EQ(r.pl34DiffRatio, 0.6 - 0.0);
    EXPECT_DOUBLE_EQ(r.pl35DiffRatio, 0.6 - 0.9);
    EXPECT_EQ(r.pl01Diff, -50);
    EXPECT_EQ(r.pl02Diff, -20);
    EXPECT_EQ(r.udpDiff, 5);
    EXPECT_EQ(r.rpa1Diff, 1);
    EXPECT_EQ(r.rpa2Diff, 3);
    EXPECT_EQ(r.ruText, "AC");
    EXPECT_EQ(r.sampleDP, 18);
    EXPECT_EQ(r.gq, 39);

    // Missing values stay -999 and enter the arithmetic as they are; a zero
    // divisor gives infinity, not an error.
    R bare = Line("A", {"C"}, {}, {"GT=0/1", "PL=0,10,20"}).encode();
    EXPECT_EQ(bare.dp, -999);
    EXPECT_EQ(bare.mq, -999);
    EXPECT_DOUBLE_EQ(bare.mqByNbq, 1.0);
    EXPECT_DOUBLE_EQ(bare.gqByDP, 1.0);
    EXPECT_TRUE(std::isinf(bare.pl1Ratio));
}

TEST(ModelRecordTest, MirrorSwapsTheTwoAlleles)
{
    DNAModelData mode2(20220301, {}, {}, {});
    R r = twoAlleleSnp().encode(mode2);
    R m = r;
    ASSERT_TRUE(mirrorRecord(mode2, m));
    EXPECT_EQ(m.allele1, 2);
    EXPECT_EQ(m.allele2, 1);
    EXPECT_EQ(m.altText, "G,C");
    EXPECT_EQ(m.pl1, 60);
    EXPECT_EQ(m.pl3, 50);
    EXPECT_EQ(m.pl2, 90);
    EXPECT_EQ(m.pl5, 80);
    EXPECT_EQ(m.pl4, 0);
    EXPECT_EQ(m.adAllele1, 3);
    EXPECT_EQ(m.ad2, 10);
    EXPECT_EQ(m.rpaAllele1, 5);
    EXPECT_EQ(m.rpa1Diff, 3);
    EXPECT_EQ(m.plMiddle, 90);
    EXPECT_DOUBLE_EQ(m.plDiffOverDP, 90.0 / 21);
    EXPECT_EQ(m.ad12Diff, -7);
    EXPECT_EQ(m.pl01Diff, -40);
    EXPECT_EQ(m.pl02Diff, -10);
    EXPECT_DOUBLE_EQ(m.pl12DiffDP, -30.0 / 20);
    EXPECT_DOUBLE_EQ(m.pl34DiffRatio, 0.5);
    EXPECT_DOUBLE_EQ(m.adDiffDP, r.adDiffDP);
    // Mirroring twice gives the record back.
    ASSERT_TRUE(mirrorRecord(mode2, m));
    EXPECT_EQ(m.altText, r.altText);
    EXPECT_EQ(m.pl1, r.pl1);
    EXPECT_EQ(m.plMiddle, r.plMiddle);
    EXPECT_DOUBLE_EQ(m.pl12DiffRatio, r.pl12DiffRatio);

    DNAModelData mode1(20220301, {{"mirror", "1"}}, {}, {});
    DNAModelData mode0(20220111, {}, {}, {});
    R snp = r;
    EXPECT_FALSE(mirrorRecord(mode1, snp));
    EXPECT_FALSE(mirrorRecord(mode0, snp));
    EXPECT_EQ(snp.altText, "C,G");
    R haploid = Line("A", {"C", "G"}, {}, {"GT=1"}).encode();
    EXPECT_FALSE(mirrorRecord(mode2, haploid));
    R indel = Line("A", {"AC", "ACC"}, {"RU=C"}, {"GT=1/2"}).encode();
    EXPECT_TRUE(mirrorRecord(mode1, indel));
    R indelNoRu = Line("A", {"AC", "ACC"}, {}, {"GT=1/2"}).encode();
    EXPECT_FALSE(mirrorRecord(mode1, indelNoRu));
}

TEST(ModelRecordTest, TextThatIsNotANumberNamesTheField)
{
    struct Case {
        std::vector<std::string> info;
        std::vector<std::string> format;
        const char* message;
    } cases[] = {
        {{"DP=."}, {"GT=0/1"}, "Error: Invalid number '.' for DP at chr1:101\n"},
        {{}, {"GT=0//1"}, "Error: Invalid number '/1' for GT at chr1:101\n"},
        {{}, {"GT=0/1", "AD=5,x"}, "Error: Invalid number 'x' for AD at chr1:101\n"},
        {{}, {"GT=0/1", "PL=99999999999,0,1"}, "Error: Invalid number '99999999999' for PL at chr1:101\n"},
    };
    for (const Case& c : cases) {
        try {
            Line("A", {"C"}, c.info, c.format).encode();
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ModelRecordTest, GenotypeAllelesBeyondTheRecordAreNotCounted)
{
    R r = Line("A", {"C", "<NON_REF>"}, {}, {"GT=0/7"}).encode();
    EXPECT_EQ(r.ploidy, 2);
    EXPECT_EQ(r.altCount, 0);
    R none = Line("A", {"C"}, {}, {}).encode();
    EXPECT_EQ(none.ploidy, 0);
    EXPECT_EQ(none.altCount, 1);
}

TEST(ModelRecordTest, ReusedRecordsStartFromEmptyTexts)
{
    DNAModelData d;
    R r = twoAlleleSnp().encode(d);
    d.addContextFeatures(r);
    d.encodeRecord(Line("A", {"T", "<NON_REF>"}, {}, {"GT=./."}).rec, Line("A", {"T"}).header, r);
    EXPECT_EQ(r.altText, "");
    EXPECT_EQ(r.acText, "");
    EXPECT_EQ(r.refAltText, "");
}

TEST(ModelRecordTest, SetAllCopiesTheHeaderFlag)
{
    std::vector<R> records(3);
    DNAModelData d;
    d.dbPresent = 1;
    DNAModelData::setAll(records, d.dbPresent);
    for (const R& r : records)
        EXPECT_EQ(r.dbPresent, 1);
}

TEST(ModelRecordTest, EncodesAParsedGvcfLine)
{
    std::string text =
        "chr2\t1001\t.\tA\tC,<NON_REF>\t40.5\t.\tDP=20;RAW_MQ=72000;DB;MLEAF=0.5,0\t"
        "GT:AD:DP:GQ:PL:SB\t0/1:6,4,0:10:39:40,0,60,58,70,99:3,3,2,2";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    VCFCache::Event ev;
    ASSERT_EQ(ev.parse(buf.data()), 0);
    VCFHeader header;
    header.addSample("NA1");
    VCFRecord vcf;
    parseVCFLine(ev, header, vcf);

    DNAModelData d(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    R r;
    d.encodeRecord(vcf, header, r);
    d.addContextFeatures(r);
    EXPECT_EQ(r.position, 1000u);
    EXPECT_EQ(r.type, 0);
    EXPECT_DOUBLE_EQ(r.qual, 40.5);
    EXPECT_DOUBLE_EQ(r.mq, 60);
    EXPECT_DOUBLE_EQ(r.qd, 4.05);
    EXPECT_TRUE(r.dbFlag);
    EXPECT_EQ(r.acText, "1");
    EXPECT_EQ(r.mleafText, "[0.5]");
    EXPECT_EQ(r.acMleafCode, 1);
    EXPECT_EQ(r.refAltText, "A_C");
    EXPECT_EQ(r.ad0, 6);
    EXPECT_EQ(r.adAllele1, 4);
    EXPECT_EQ(r.pl1, 0);
    EXPECT_EQ(r.pl2, 60);
    EXPECT_EQ(r.gq, 39);
    EXPECT_GT(r.sor, 0);
    EXPECT_GE(r.fs, 0);
}

} // namespace
