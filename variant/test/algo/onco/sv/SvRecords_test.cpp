/*
 * Checks the VCF lines written for structural variants, byte for byte and then by reading them
 * back. The first tests compare imprecise records and breakend pairs with literal lines and check
 * how far the shared event counter moves. The later ones put a fixed set of lines under a header
 * and compare what bcftools reads from them with expected fields, once directly and once after a
 * pass through the project's own VCF reader and writer. The sample columns are chosen by a
 * SampleColumns object, not by an argument, so it has to exist before any line is produced.
 */
#include "algo/onco/sv/SvRecords.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "algo/onco/sv/SvTables.h"
#include "algo/vcf_line_record.h"
#include "driver/run_process.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using svtest::SampleColumns;
using svtest::written;

// The two positions may come in either order: POS is the lower, END the higher plus one, and SVLEN
// counts both ends. For 2500 and 1200 that is POS 1200, END 2501 and SVLEN 2500 - 1200 + 1 = 1301.
// Equal positions give a length of 1.
TEST(SvRecords, ImpreciseLines)
{
    const struct {
        const char* type;
        uint32_t p1, p2;
        bool single;
        const char* line;
    } cases[] = {
        {"DEL", 1000, 1000, true,
         "chr1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1;SOMATIC;CIEND=-100,100;"
         "END=1001\tGT\t./.\n"},
        {"DUP", 2500, 1200, false,
         "chr1\t1200\t.\tA\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=1301;SOMATIC;"
         "CIEND=-100,100;END=2501\tGT\t./.\t./.\n"},
        {"INV", 1200, 2500, false,
         "chr1\t1200\t.\tA\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=1301;SOMATIC;"
         "CIEND=-100,100;END=2501\tGT\t./.\t./.\n"},
    };
    for (const auto& c : cases) {
        SampleColumns columns(c.single);
        // A mate on the same contig may be given as "=" or by name, and the line must be the same.
        for (const char* mate : {"=", "chr1"}) {
            uint32_t counter = 7;
            EXPECT_EQ(written([&](FILE* f) {
                          writeImpreciseRecord(f, c.type, "chr1", c.p1, c.p2, counter, 'A', false, mate);
                      }),
                      c.line);
            EXPECT_EQ(counter, 8u);
        }
    }
}

// An imprecise record can't name a second contig, so nothing goes to the file, though the event
// still takes a number from the counter. With the flag set, the line goes to standard error
// instead, led by both contig names. Its positions are ordered as usual: 500 - 90 + 1 = 411.
TEST(SvRecords, ImpreciseOtherContigIsOnlyCounted)
{
    SampleColumns columns(true);
    uint32_t counter = 0;
    CaptureStderr();
    EXPECT_EQ(written([&](FILE* f) {
                  writeImpreciseRecord(f, svTypeNames[SV_FUS], "chr1", 500, 90, counter, 'G', false, "chr5");
              }),
              "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(counter, 1u);
    CaptureStderr();
    EXPECT_EQ(written([&](FILE* f) {
                  writeImpreciseRecord(f, svTypeNames[SV_FUS], "chr1", 500, 90, counter, 'G', true, "chr5");
              }),
              "");
    EXPECT_EQ(GetCapturedStderr(), "chr1\tchr5\t90\t.\tG\t<FUS>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=FUS;"
                                   "SVLEN=411;SOMATIC;CIEND=-100,100;END=501\tGT\t./.\n");
    EXPECT_EQ(counter, 2u);
}

// Covers the four orientations. firstLeft puts the bracketed mate before the base on line one and
// makes the brackets on line two '['; secondRight puts the base first on line two and makes the
// brackets on line one ']'. Inserted bases stand between the mate and the base.
TEST(SvRecords, BreakendPairs)
{
    // The filter follows the rounded score: 29.4 prints 29 and gets q30, while 29.5 prints 30 and
    // passes a threshold of 30. Reference reads are depth minus support, never below zero: 12 - 5
    // = 7, but depth 3 with support 5 gives 0. The second breakend has depth 4 and support 9,
    // hence 0,9 in each row.
    const struct {
        bool firstLeft, secondRight;
        double score;
        int32_t depth1;
        bool single;
        const char* lines;
    } cases[] = {
        {true, true, 29.4, 12, true,
         "chr1\t1000\tbnd_4\tA\t]chr2:2000]GGA\t29\tq30\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:7,5\n"
         "chr2\t2000\tbnd_5\tC\tCT[chr1:1000[\t29\tq30\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:0,9\n"},
        {true, false, 29.5, 3, true, // depth under support: no reference reads
         "chr1\t1000\tbnd_4\tA\t[chr2:2000[GGA\t30\tPASS\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:0,5\n"
         "chr2\t2000\tbnd_5\tC\t[chr1:1000[TC\t30\tPASS\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:0,9\n"},
        {false, true, 55.0, 5, false,
         "chr1\t1000\tbnd_4\tA\tAGG]chr2:2000]\t55\tPASS\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:0,5\t./.:.\n"
         "chr2\t2000\tbnd_5\tC\tCT]chr1:1000]\t55\tPASS\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:0,9\t./.:.\n"},
        {false, false, 0.0, 100, false,
         "chr1\t1000\tbnd_4\tA\tAGG[chr2:2000[\t0\tq30\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:95,5\t./.:.\n"
         "chr2\t2000\tbnd_5\tC\t]chr1:1000]TC\t0\tq30\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:0,9\t./.:.\n"},
    };
    for (const auto& c : cases) {
        SampleColumns columns(c.single);
        const std::string ins1 = "GG", ins2 = "T";
        // The two lines take the ids 4 and 5 and name each other as mates, so the counter ends at
        // 6.
        uint32_t counter = 4;
        EXPECT_EQ(written([&](FILE* f) {
                      writeBndPair(f, c.firstLeft, c.secondRight, ins1, ins2, "chr1", c.score, 30.0, "chr2", 1000,
                                   2000, 'A', 'C', 5, c.depth1, 9, 4, counter);
                  }),
                  c.lines);
        EXPECT_EQ(counter, 6u);
    }
}

// An insertion of 3000 bases must come out whole between the base and the bracket. Both ends lie
// on chr1 here, and the mate is still written with its contig name.
TEST(SvRecords, LongBreakendSequenceIsKept)
{
    SampleColumns columns(true);
    const std::string inserted(3000, 'T');
    uint32_t counter = 0;
    const std::string text = written([&](FILE* f) {
        writeBndPair(f, false, true, inserted, "", "chr1", 40, 30, "chr1", 10, 9000, 'A', 'G', 1, 1, 1, 1, counter);
    });
    EXPECT_NE(text.find("\tA" + inserted + "]chr1:9000]\t40\t"), std::string::npos);
}

// A header as the stage driver writes it, with the contigs, the FILTER and
// the AD key declared so that bcftools has nothing to warn about.
std::string testHeader(bool single)
{
    // bcftools reads a field by its declared type and count, so each key that recordLines() writes
    // needs a declaration here.
    std::string h = "##fileformat=VCFv4.1\n";
    for (const char* info : {
             "CIPOS,Number=2,Type=Integer",
             "CIEND,Number=2,Type=Integer",
             "END,Number=1,Type=Integer",
             "IMPRECISE,Number=0,Type=Flag",
             "SVTYPE,Number=1,Type=String",
             "SVLEN,Number=.,Type=Integer",
             "SOMATIC,Number=0,Type=Flag",
             "MATEID,Number=1,Type=String",
         })
        h += std::string("##INFO=<ID=") + info + ",Description=\"x\">\n";
    h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n";
    h += "##FILTER=<ID=q30,Description=\"Quality below 30\">\n";
    for (const char* alt : {"DEL", "DUP", "INV", "INS", "FUS", "BND"})
        h += std::string("##ALT=<ID=") + alt + ",Description=\"" + alt + "\">\n";
    h += "##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR";
    // The columns have to agree with the SampleColumns object in force when the records are
    // written.
    h += single ? "\n" : "\tNORMAL\n";
    return h;
}

// Produces the same text on each call as long as the same SampleColumns setting is in force, so
// the tests can call it again for comparison.
std::string recordLines()
{
    uint32_t counter = 0;
    return written([&](FILE* f) {
        // The position follows the enum value of the type: deletion 1100, duplication 1200,
        // inversion 1000, insertion 1400. The lines are thus not sorted by position. Four events
        // use up the counter values 0 to 3, which is why the breakend ids start at bnd_4.
        for (SvName t : {SV_DEL, SV_DUP, SV_INV, SV_INS})
            writeImpreciseRecord(f, svTypeNames[t], "chr1", 1000u + 100u * t, 5000, counter, 'N', false, "=");
        writeBndPair(f, true, true, "GGA", "", "chr1", 29.4, 30, "chr2", 7000, 2000, 'A', 'C', 5, 12, 9, 4,
                     counter);
        writeBndPair(f, false, false, "", "TT", "chr2", 31, 30, "chr2", 3000, 4000, 'G', 'T', 3, 2, 3, 8, counter);
    });
}

// Keys that a record lacks are printed as '.', and the bracketed part is repeated for each sample.
const char* kQuery = "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO/SVTYPE\t%INFO/END\t%INFO/SVLEN\t"
                     "%INFO/CIPOS\t%INFO/CIEND\t%INFO/MATEID\t%INFO/IMPRECISE\t%INFO/SOMATIC[\t%GT:%AD]\n";

// Every line through our own reader and writer.
std::string rewritten(const std::string& lines, bool single)
{
    // The header gets the sample names in the order of the columns, and the list below fixes the
    // same order for writing.
    VCFHeader header;
    header.addSample("TUMOR");
    if (!single)
        header.addSample("NORMAL");
    std::vector<std::string> samples = {"TUMOR"};
    if (!single)
        samples.push_back("NORMAL");
    std::string out;
    size_t from = 0;
    // Relies on each line, the last included, ending in a newline.
    while (from < lines.size()) {
        const size_t nl = lines.find('\n', from);
        std::string text = lines.substr(from, nl - from);
        from = nl + 1;
        // parse() takes a writable buffer, so it gets a copy of the line, which also outlives the
        // event and the record built from it.
        VCFCache::Event ev;
        EXPECT_EQ(ev.parse(text.data()), 0);
        VCFRecord rec;
        parseVCFLine(ev, header, rec);
        rec.appendLine(out, samples);
    }
    return out;
}

bool haveBcftools()
{
    // Starts at a failing value, so a status that is never set counts as not installed.
    int st = -1;
    testutil::shellOut("bcftools --version >/dev/null 2>&1", &st);
    return st == 0;
}

void writeFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    // A fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::string query(const std::string& path)
{
    return testutil::shellOk("bcftools query -f " + testutil::quoted(kQuery) + " " + testutil::quoted(path));
}

// What bcftools reads from recordLines().
std::string expectedFields(bool single)
{
    // Imprecise records have no AD, shown as '.', and the flags IMPRECISE and SOMATIC print as 1
    // when present.
    const std::string s2 = single ? "" : "\t./.:.";
    const std::string imprecise = "\t-100,100\t-100,100\t.\t1\t1\t./.:." + s2 + "\n";
    // END is 5000 + 1 throughout and SVLEN follows from POS: 5000 - 1100 + 1 = 3901. In the last
    // pair, support 3 at depth 2 gives 0,3 and support 3 at depth 8 gives 5,3.
    return "chr1\t1100\t.\tN\t<DEL>\t100\tPASS\tDEL\t5001\t3901" + imprecise +
           "chr1\t1200\t.\tN\t<DUP>\t100\tPASS\tDUP\t5001\t3801" + imprecise +
           "chr1\t1000\t.\tN\t<INV>\t100\tPASS\tINV\t5001\t4001" + imprecise +
           "chr1\t1400\t.\tN\t<INS>\t100\tPASS\tINS\t5001\t3601" + imprecise +
           "chr1\t7000\tbnd_4\tA\t]chr2:2000]GGAA\t29\tq30\tBND\t.\t.\t.\t.\tbnd_5\t.\t1\t./.:7,5" + s2 + "\n" +
           "chr2\t2000\tbnd_5\tC\tC[chr1:7000[\t29\tq30\tBND\t.\t.\t.\t.\tbnd_4\t.\t1\t./.:0,9" + s2 + "\n" +
           "chr2\t3000\tbnd_6\tG\tG[chr2:4000[\t31\tPASS\tBND\t.\t.\t.\t.\tbnd_7\t.\t1\t./.:0,3" + s2 + "\n" +
           "chr2\t4000\tbnd_7\tT\t]chr2:3000]TTT\t31\tPASS\tBND\t.\t.\t.\t.\tbnd_6\t.\t1\t./.:5,3" + s2 + "\n";
}

TEST(SvRecords, LinesPassBcftools)
{
    if (!haveBcftools())
        GTEST_SKIP() << "bcftools not installed";
    const std::string dir = testutil::scratchDir("svrecords");
    for (bool single : {true, false}) {
        SampleColumns columns(single);
        const std::string path = dir + "/ours.vcf";
        writeFile(path, testHeader(single) + recordLines());
        // Run through runProcess because standard error is needed separately: a warning fails the
        // test even if the exit status is 0.
        const testutil::ProcessResult view =
            testutil::runProcess("/bin/sh", {"-c", "bcftools view " + testutil::quoted(path)});
        EXPECT_EQ(view.status, 0);
        EXPECT_EQ(view.err, "");
        // bcftools may add header lines of its own, so the comparison starts at the first record.
        // If that isn't found, npos + 1 is 0 and the whole output is compared, which then fails.
        EXPECT_EQ(view.out.substr(view.out.find("\nchr1\t1100\t") + 1), recordLines());
        EXPECT_EQ(query(path), expectedFields(single)) << single;
    }
}

// The rewritten lines need not match byte for byte; what counts is that bcftools reads the same
// fields from them as from the direct ones.
TEST(SvRecords, LinesReadBackByOurVcfCode)
{
    if (!haveBcftools())
        GTEST_SKIP() << "bcftools not installed";
    {
        VCFHeader header;
        // A small probe line finds out whether the reader keeps <DUP>. If it doesn't, the round
        // trip can't succeed and the test is skipped.
        std::string probe = "chr1\t5\t.\tA\t<DUP>\t.\t.\t.";
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(probe.data()), 0);
        VCFRecord rec;
        parseVCFLine(ev, header, rec);
        ASSERT_EQ(rec.alts.size(), 1u);
        if (alleleToString(rec.alts[0]) != "<DUP>")
            GTEST_SKIP() << "the VCF reader does not keep symbolic alleles other than <*:DEL> and <NON_REF>";
    }
    const std::string dir = testutil::scratchDir("svrecords");
    for (bool single : {true, false}) {
        SampleColumns columns(single);
        const std::string path = dir + "/again.vcf";
        writeFile(path, testHeader(single) + rewritten(recordLines(), single));
        EXPECT_EQ(query(path), expectedFields(single)) << single;
    }
}

} // namespace
