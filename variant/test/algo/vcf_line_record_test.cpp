/*
 * Each test has VCFCache::Event split a VCF data line, lets parseVCFLine turn the event into a
 * VCFRecord under a given VCFHeader, and then checks the record's fields or the text appendLine
 * writes back. The header decides which sample names the genotype columns belong to. The record's
 * REF points into the parsed event, so text, event and record have to live together while a test
 * reads them. The last test parses several lines into one record and compares it with freshly
 * parsed ones.
 */
#include "algo/vcf_line_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

// REF in rec is borrowed from ev, which was parsed from text, so the three are kept in one object
// and rec must not be used after it is gone. text is declared first so that it is initialized
// before the constructor body parses it.
struct Parsed {
    std::string text;
    VCFCache::Event ev;
    VCFRecord rec;

    Parsed(const std::string& line, const VCFHeader& h) : text(line)
    {
        // gtest's fatal assertions cannot be used in a constructor, so a failed parse is only
        // recorded here and parseVCFLine still runs.
        EXPECT_EQ(ev.parse(text.data()), 0) << line;
        parseVCFLine(ev, h, rec);
    }
};

VCFHeader samples(std::initializer_list<const char*> names)
{
    VCFHeader h;
    for (const char* n : names)
        h.addSample(n);
    return h;
}

TEST(ParseVCFLine, SiteColumns)
{
    VCFHeader h = samples({"S1"});
    Parsed p("chr1\t100\trs7\tACG\tA,<NON_REF>,<*:DEL>,<DEL>\t12.5\tq10;LowQual\tDB;DP=12;AF=0.5,0.5;.;DP=13\tGT\t0/1", h);
    const VCFRecord& r = p.rec;
    EXPECT_EQ(r.contig, "chr1");
    // POS 100 is stored zero-based as 99. The three REF bases then give an exclusive end of 99 + 3
    // = 102.
    EXPECT_EQ(r.position, 99);
    EXPECT_EQ(r.end, 102);
    EXPECT_EQ(r.id, "rs7");
    EXPECT_EQ(std::string(r.ref, r.refLength), "ACG");
    EXPECT_EQ(r.ref, p.ev.column(VCFCache::Event::REF)); // borrowed, not copied
    ASSERT_EQ(r.alts.size(), 4u);
    EXPECT_EQ(alleleToString(r.alts[0]), "A");
    EXPECT_EQ(r.alts[1].length, 1);
    // The NON_REF allele is held as a single code byte, not as its text; alleleToString turns it
    // back into the bracketed form.
    EXPECT_EQ(r.alts[1].bases[0], VCFRecord::SYMBOLIC_NON_REF);
    EXPECT_EQ(alleleToString(r.alts[1]), "<NON_REF>");
    EXPECT_EQ(alleleToString(r.alts[2]), "<*:DEL>");
    EXPECT_EQ(alleleToString(r.alts[3]), "<DEL>"); // other symbolic alleles keep their text
    EXPECT_TRUE(r.alts[3].isSymbolic());
    EXPECT_FALSE(r.alts[0].isSymbolic());
    EXPECT_DOUBLE_EQ(r.quality, 12.5);
    EXPECT_EQ(r.filters, (std::set<std::string>{"LowQual", "q10"}));
    // A flag has its key present with an empty value list, which differs from a key that is
    // absent.
    EXPECT_EQ(r.info.at("DB"), VCFRecord::Values{});
    EXPECT_EQ(r.info.at("DP"), VCFRecord::Values{"13"}); // the last occurrence
    EXPECT_EQ(r.info.at("AF"), (VCFRecord::Values{"0.5", "0.5"}));
    EXPECT_EQ(r.info.count("."), 0u);
}

TEST(ParseVCFLine, SymbolicAllelesAreWrittenBackAsRead)
{
    VCFHeader h = samples({"S1"});
    for (const char* alt : {"<DEL>", "<DUP:TANDEM>", "<INV>", "<INS>", "<NON_REF>", "<*:DEL>", "<*>",
                            "G]chr2:500]", "<CN0>,<CN2>"}) {
        const std::string line = std::string("chr1\t100\t.\tA\t") + alt + "\t.\t.\t.\tGT\t0/1\n";
        // appendLine ends the line with a newline, while the parser is given the same text without
        // it.
        Parsed p(line.substr(0, line.size() - 1), h);
        std::string out;
        p.rec.appendLine(out, {"S1"});
        EXPECT_EQ(out, line);
    }
}

TEST(ParseVCFLine, MissingValues)
{
    VCFHeader h = samples({"S1", "S2"});
    Parsed p("chr2\t5\t.\tA\t.\t.\t.\t.\tGT:AD:DP\t./.:.:7\t.", h);
    const VCFRecord& r = p.rec;
    EXPECT_TRUE(r.id.empty());
    EXPECT_TRUE(r.alts.empty());
    EXPECT_TRUE(std::isnan(r.quality));
    EXPECT_TRUE(r.filters.empty());
    EXPECT_TRUE(r.info.empty());
    EXPECT_EQ(r.format.at("S1").at("GT"), VCFRecord::Values{"./."});
    EXPECT_EQ(r.format.at("S1").at("DP"), VCFRecord::Values{"7"});
    EXPECT_EQ(r.format.at("S1").count("AD"), 0u);
    // A lone "." is kept as the GT value, unlike the "." under AD, which leaves no entry at all.
    // The fields S2's column does not reach are absent too.
    EXPECT_EQ(r.format.at("S2").at("GT"), VCFRecord::Values{"."});
    EXPECT_EQ(r.format.at("S2").size(), 1u);
}

TEST(ParseVCFLine, SampleColumnsFollowTheHeader)
{
    struct Case {
        const char* line;
        std::initializer_list<const char*> names;
        size_t samplesWithValues;
    } cases[] = {
        {"chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1", {}, 0},
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3", {"S1"}, 0},        // sites only
        {"chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1", {"S1", "S2"}, 1}, // fewer columns than samples
        {"chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1", {"S1", "S2"}, 2},
    };
    for (const Case& c : cases) {
        VCFHeader h = samples(c.names);
        Parsed p(c.line, h);
        EXPECT_EQ(p.rec.format.size(), c.samplesWithValues) << c.line;
    }
}

TEST(ParseVCFLine, GenotypesMustNameAllelesOfTheLine)
{
    VCFHeader h = samples({"S1"});
    for (const char* gt : {"0/1", "1|1", "./.", ".", "0", "1/0"}) {
        VCFHeader hh = samples({"S1"});
        EXPECT_NO_THROW(Parsed(std::string("chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t") + gt, hh)) << gt;
    }
    // With one ALT only alleles 0 and 1 exist. "12|0" shows that an index of two digits is read
    // whole.
    for (const char* gt : {"0/2", "12|0", "2"}) {
        try {
            Parsed p(std::string("chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t") + gt, h);
            ADD_FAILURE() << gt;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("of sample S1 at chr1:1"), std::string::npos) << e.what();
        }
    }
}

TEST(ParseVCFLine, GVCFBlockLineWritesBackUnchanged)
{
    VCFHeader h = samples({"NA1"});
    const std::string line =
        "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT:DP:GQ:MIN_DP:PL\t0/0:7:20:5:0,21,300";
    Parsed p(line, h);
    // INFO END sets the end here; the one-base REF alone would give 99 + 1 = 100.
    EXPECT_EQ(p.rec.end, 150);
    std::string out;
    p.rec.appendLine(out, h.samples);
    EXPECT_EQ(out, line + "\n");
}

TEST(ParseVCFLine, ReusedRecordHoldsOnlyTheNewLine)
{
    // Each line parsed into a record that held the one before (and values
    // set after parsing) must equal the line parsed into a fresh record.
    VCFHeader h = samples({"S1", "S2"});
    const std::vector<std::string> lines = {
        "chr1\t10\tid1\tA\tC,G\t5\tPASS\tDP=3;AS_SB_TABLE=10,2|3,4|5,6;LONGKEY_NAME_OVER_FIFTEEN=a_value_longer_than_sso;DB\t"
        "GT:AD:AF\t0/1:1,2,3:0.5,0.25\t0/0:4,0,0:.",
        "chr1\t20\t.\tAT\tA\t.\t.\tDB=1,2;TLOD=7.5\tGT:AD\t0/1:9,1\t./.:.",
        "chr1\t30\t.\tG\tT\t.\tq10\tLONGKEY_NAME_OVER_FIFTEEN;DP=4,5,6;DP=7\tAD:GT\t.:0/1\t1,0:0/0",
        "chr1\t40\t.\tG\tT\t.\t.\t.\tGT\t0/1",
        "chr1\t50\t.\tG\tT\t.\t.\tX=1\tGT:AD\t0/1:2,2\t0/1:3,3",
    };
    VCFRecord reused;
    std::vector<std::string> texts;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        texts.push_back(lines[i]);
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(texts.back().data()), 0);
        parseVCFLine(ev, h, reused);
        Parsed fresh(lines[i], h);
        EXPECT_EQ(reused.info, fresh.rec.info);
        EXPECT_EQ(reused.format, fresh.rec.format);
        EXPECT_EQ(reused.filters, fresh.rec.filters);
        EXPECT_EQ(reused.id, fresh.rec.id);
        std::string a, b;
        reused.appendLine(a, h.samples);
        fresh.rec.appendLine(b, h.samples);
        EXPECT_EQ(a, b);
        // These values are in none of the lines, so if the next parse failed to clear them, the
        // info and format comparisons would differ.
        reused.setInfo("AS_FilterStatus", "%s", "SITE");
        reused.setFormat("S2", "NEW", "%d", 1);
    }
    // A line that fails half-way leaves what a fresh record would hold.
    std::string bad = "chr1\t60\t.\tG\tT\t.\t.\t.\tGT:AD\t0/1:1,1\t0/3:2,2";
    std::string badCopy = bad;
    VCFCache::Event ev, freshEv;
    ASSERT_EQ(ev.parse(bad.data()), 0);
    ASSERT_EQ(freshEv.parse(badCopy.data()), 0);
    VCFRecord fresh;
    // S1's genotype is valid and S2 names allele 3 of a line with one ALT, so both records meet
    // the error with a good sample column before the bad one.
    EXPECT_THROW(parseVCFLine(ev, h, reused), RuntimeError);
    EXPECT_THROW(parseVCFLine(freshEv, h, fresh), RuntimeError);
    EXPECT_EQ(reused.info, fresh.info);
    EXPECT_EQ(reused.format, fresh.format);
}

} // namespace
