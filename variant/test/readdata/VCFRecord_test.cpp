/*
 * Compares VCF records and reference blocks with the exact lines they must produce. Record tests
 * fill a VCFRecord and write it to memory through line(); block tests also read their own #FGQB
 * lines back and check where the stream is left. A block can become VCF text through a VCFRecord
 * built from it or directly through appendBlockLine, and both ways must agree. Starts are 0-based
 * in memory and 1-based in text, so 99 prints as 100.
 */
#include "readdata/VCFRecord.h"

#include <gtest/gtest.h>

#include <cmath>

#include "readdata/GQBlock.h"
#include "vcf_test_util.h"

namespace {

std::string line(const VCFRecord& r, const std::vector<std::string>& samples)
{
    MallocIOHandle out;
    r.write(&out, samples);
    EXPECT_EQ(out.error(), 0);
    return vcftest::contents(out);
}

// Builds an allele from literal text with its length. Symbolic alleles are made differently, from
// the pointer that lookupSymbolicAllele returns and a length of 1.
VCFRecord::Allele allele(const char* s)
{
    return {s, static_cast<int32_t>(strlen(s))};
}

} // namespace

TEST(VCFRecord, WritesTheDocumentedLine)
{
    // REF is printed in upper case, with N for letters other than A, C, G and T. Setting AD twice
    // joins the values as 3,4, and GT leads the FORMAT column although it was set last. S2 has no
    // values and gets a missing genotype.
    VCFRecord r;
    const char ref[] = "acgtRn";
    r.ref = ref;
    r.refLength = 6;
    r.contig = "chr1";
    r.position = 99;
    r.alts = {allele("G"), VCFRecord::nonRefAllele};
    r.setInfoFlag("DB", true);
    r.setInfoInt("DP", 10);
    r.setFormat("S1", "AD", "%d", 3);
    r.setFormatInt("S1", "AD", 4);
    r.setFormat("S1", "GT", "%s", "0/1");
    EXPECT_EQ(line(r, {"S1", "S2"}), "chr1\t100\t.\tACGTNN\tG,<NON_REF>\t.\t.\tDB;DP=10\tGT:AD\t0/1:3,4\t./.\n");
    // Without samples the line has eight columns even with FORMAT values.
    EXPECT_EQ(line(r, {}), "chr1\t100\t.\tACGTNN\tG,<NON_REF>\t.\t.\tDB;DP=10\n");
}

// An indel anchored on an IUPAC reference base: REF and ALT both show N there,
// so the ALT stays legal VCF and shares its first base with REF.
TEST(VCFRecord, AltBasesFollowTheRefRule)
{
    // The base rule must not touch alleles that are not plain bases: rewriting the breakend text
    // would destroy the contig name inside it.
    struct Case {
        const char* ref;
        const char* alt;
        const char* refText;
        const char* altText;
    } const cases[] = {
        {"R", "RAC", "N", "NAC"},  // insertion after an IUPAC anchor
        {"KTT", "K", "NTT", "N"},  // deletion after an IUPAC anchor
        {"A", "G", "A", "G"},      // plain SNP unchanged
        {"A", "*", "A", "*"},      // spanning deletion kept
        {"G", "G]chr2:5]", "G", "G]chr2:5]"},  // breakend text kept
    };
    for (const Case& c : cases) {
        VCFRecord r;
        r.ref = c.ref;
        r.refLength = static_cast<int32_t>(strlen(c.ref));
        r.contig = "ctg";
        r.position = 149;
        r.alts = {allele(c.alt)};
        EXPECT_EQ(line(r, {}), std::string("ctg\t150\t.\t") + c.refText + "\t" + c.altText + "\t.\t.\t.\n")
            << c.alt;
    }
}

TEST(VCFRecord, FieldFormatting)
{
    const char ref[] = "A";
    struct Case {
        const char* what;
        void (*fill)(VCFRecord&);
        std::vector<std::string> samples;
        std::string expect;
    };
    // INFO keys and filters come out in byte order, so AF precedes NS and LowQual precedes b. The
    // value 0.125 is exact in binary, so rounding it is a tie that goes to the even digit, 0.12.
    // Sample Other is not listed, yet its key ZZ still widens the FORMAT column; S1 and S2 show a
    // dot there, while S3, with no values, shrinks to a bare genotype.
    std::vector<Case> cases = {
        {"empty record", [](VCFRecord&) {}, {}, ".\t1\t.\tA\t.\t.\t.\t.\n"},
        {"qual 12.5", [](VCFRecord& r) { r.quality = 12.5; }, {}, ".\t1\t.\tA\t.\t12.50\t.\t.\n"},
        {"qual 0", [](VCFRecord& r) { r.quality = 0; }, {}, ".\t1\t.\tA\t.\t0.00\t.\t.\n"},
        {"filters in byte order",
         [](VCFRecord& r) {
             r.filters.insert("b");
             r.filters.insert("LowQual");
             r.id = "rs1";
         },
         {}, ".\t1\trs1\tA\t.\t.\tLowQual;b\t.\n"},
        {"info twice joins values",
         [](VCFRecord& r) {
             r.setInfoInt("NS", 1);
             r.setInfoInt("NS", 2);
             r.setInfoFloat("AF", 0.125);
             r.setInfoFlag("ABSENT", false);
         },
         {}, ".\t1\t.\tA\t.\t.\t.\tAF=0.12;NS=1,2\n"},
        {"flag drops values",
         [](VCFRecord& r) {
             r.setInfoInt("F", 1);
             r.setInfoFlag("F", true);
         },
         {}, ".\t1\t.\tA\t.\t.\t.\tF\n"},
        {"missing first and later keys",
         [](VCFRecord& r) {
             r.setFormat("S1", "GT", "0/1");
             r.setFormatInt("S1", "AD", 5);
             r.setFormatInt("S2", "AD", 7);
             r.setFormatSize("S2", "DP", 9);
             r.setFormatInt("Other", "ZZ", 1);
         },
         {"S1", "S2", "S3"}, ".\t1\t.\tA\t.\t.\t.\t.\tGT:AD:DP:ZZ\t0/1:5:.:.\t./.:7:9:.\t./.\n"},
        {"no format values at all", [](VCFRecord&) {}, {"S"}, ".\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\n"},
        {"symbolic and spanning alleles",
         [](VCFRecord& r) {
             // The length is 1, not 7, because the pointer leads to a one-character code that
             // stands for the whole symbolic text.
             static const char* del = lookupSymbolicAllele("<*:DEL>", 7);
             r.alts = {VCFRecord::spanningDeletionAllele, {del, 1}, {"TT", 2}};
         },
         {}, ".\t1\t.\tA\t*,<*:DEL>,TT\t.\t.\t.\n"},
        {"long value not truncated",
         [](VCFRecord& r) { r.setInfo("L", "%s", std::string(100, 'x').c_str()); },
         {}, ".\t1\t.\tA\t.\t.\t.\tL=" + std::string(100, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        VCFRecord r;
        r.ref = ref;
        r.refLength = 1;
        // Runs after the reference is set, since a record without one is not what these cases are
        // about.
        c.fill(r);
        EXPECT_EQ(line(r, c.samples), c.expect) << c.what;
    }
}

TEST(VCFRecord, ClearKeepsReference)
{
    const char ref[] = "C";
    VCFRecord r;
    r.ref = ref;
    r.refLength = 1;
    r.contig = "x";
    r.quality = 3;
    r.setInfoInt("A", 1);
    // Quality must go back to NaN and not to 0, because 0 is a real quality that prints as 0.00.
    // The reference is the one field checked here that has to survive.
    r.clear();
    EXPECT_EQ(r.ref, ref);
    EXPECT_TRUE(std::isnan(r.quality));
    EXPECT_TRUE(r.info.empty());
    EXPECT_TRUE(r.contig.empty());
}

TEST(VCFRecord, SymbolicAlleles)
{
    // The text must match in full. Unknown or cut-off names still give a pointer that can be read,
    // and the character there is 0.
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 9), VCFRecord::SYMBOLIC_NON_REF);
    EXPECT_EQ(*lookupSymbolicAllele("<*:DEL>", 7), VCFRecord::SYMBOLIC_DEL);
    EXPECT_EQ(*lookupSymbolicAllele("<DEL>", 5), 0);
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF", 8), 0);
    EXPECT_EQ(alleleToString(VCFRecord::nonRefAllele), "<NON_REF>");
    EXPECT_EQ(alleleToString(allele("ACG")), "ACG");
    EXPECT_EQ(alleleToString(VCFRecord::emptyAllele), "");
    EXPECT_TRUE(VCFRecord::noValues.empty());
}

TEST(VCFRecord, ReferenceBlockRecord)
{
    struct Case {
        std::vector<int32_t> dps, minPL;
        std::string format;
    };
    // DP is the upper middle of the sorted depths: 7, 3, 5, 9 sorts to 3, 5, 7, 9 and gives 7,
    // with 3 as MIN_DP. GQ is the gap between the two lowest PLs, capped at 99, and a single PL
    // also gives 99. The genotype has one allele fewer than there are PLs, so three PLs give 0/0,
    // two give 0 and one gives an empty genotype.
    std::vector<Case> cases = {
        {{7, 3, 5, 9}, {0, 30, 45}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:30:3:0,30,45"},
        {{4, 4, 4, 4}, {0, 120, 300}, "GT:DP:GQ:MIN_DP:PL\t0/0:4:99:4:0,120,300"},
        {{1, 2, 3, 4}, {0, 0, 10}, "GT:DP:GQ:MIN_DP:PL\t0/0:3:0:1:0,0,10"},
        {{5, 5, 5, 5}, {0, 40}, "GT:DP:GQ:MIN_DP:PL\t0:5:40:5:0,40"},
        {{5, 5, 5, 5}, {0}, "GT:DP:GQ:MIN_DP:PL\t:5:99:5:0"},
    };
    for (const Case& c : cases) {
        GQBlock b;
        b.bandLow = 20;
        b.bandHigh = 30;
        b.start = 99;
        // The end is exclusive and 0-based, which equals the 1-based last position, so it appears
        // in END unchanged.
        b.end = 103;
        b.bases = {'a', 'c', 'g', 't'};
        b.DPs = ValueRuns<int32_t>(c.dps.begin(), c.dps.end());
        b.GQs = {30, 20, 25, 21};
        b.minPL = c.minPL;
        VCFRecord r(b, "chr1", "samples");
        EXPECT_EQ(r.end, 103);
        EXPECT_EQ(line(r, {"samples"}), "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=103\t" + c.format + "\n");
    }
}

// The block line written straight from the block is the block record's line.
TEST(VCFRecord, BlockLineEqualsTheBlockRecordsLine)
{
    struct Case {
        const char* what;
        std::vector<int32_t> dps, minPL;
        std::vector<char> bases;
        const char* contig;
        const char* sample;
        std::vector<std::string> names;
    };
    // Covers inputs where a direct writer could drift from the record: empty lists, a base that
    // becomes N, a sample that is listed twice or not at all, and no sample columns.
    const std::vector<Case> cases = {
        {"diploid", {7, 3, 5, 9}, {0, 30, 45}, {'a', 'c'}, "chr1", "S1", {"S1"}},
        {"haploid", {5, 5}, {0, 40}, {'G'}, "chr1", "S1", {"S1"}},
        {"one PL", {5}, {0}, {'t'}, "chr1", "S1", {"S1"}},
        {"capped GQ", {4, 4}, {0, 120, 300}, {'C'}, "chr2", "S1", {"S1"}},
        {"tied lowest PLs", {1, 2, 3}, {0, 0, 10}, {'A'}, "chr1", "S1", {"S1"}},
        {"no depths", {}, {0, 20, 200}, {'A'}, "chr1", "S1", {"S1"}},
        {"no PLs", {6, 2}, {}, {'A'}, "chr1", "S1", {"S1"}},
        {"nothing", {}, {}, {'A'}, "chr1", "S1", {"S1"}},
        {"no bases", {3}, {0, 10, 20}, {}, "chr1", "S1", {"S1"}},
        {"not a base", {3}, {0, 10, 20}, {'R'}, "chr1", "S1", {"S1"}},
        {"no contig", {3}, {0, 10, 20}, {'A'}, "", "S1", {"S1"}},
        {"other samples", {3, 8}, {0, 10, 20}, {'A'}, "chr1", "S2", {"S1", "S2", "S3", "S2"}},
        {"sample not listed", {3}, {0, 10, 20}, {'A'}, "chr1", "S9", {"S1"}},
        {"no sample names", {3}, {0, 10, 20}, {'A'}, "chr1", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GQBlock b;
        b.start = 2147483000;
        b.end = 2147483646;
        b.bases = ValueRuns<char>(c.bases.begin(), c.bases.end());
        b.DPs = ValueRuns<int32_t>(c.dps.begin(), c.dps.end());
        b.GQs = {30, 20, 25};
        b.minPL = c.minPL;
        const VCFRecord r(b, c.contig, c.sample);
        std::string fast;
        VCFRecord::appendBlockLine(fast, b, c.contig, c.sample, c.names);
        EXPECT_EQ(fast, line(r, c.names));
    }
}

TEST(GQBlock, LinesRoundTrip)
{
    struct Case {
        const char* what;
        GQBlock block;
        std::string text;
    };
    // The line holds length, band, contig, 1-based start, bases, depths, GQs and PLs. A number
    // after a base counts further copies, so A2C is AAAC, whereas the number after x is the full
    // count, so 5x3+6 is 5, 5, 5, 6.
    GQBlock normal;
    normal.bandLow = 20;
    normal.bandHigh = 30;
    normal.start = 99;
    normal.end = 103;
    normal.bases = {'A', 'A', 'A', 'C'};
    normal.DPs = {5, 5, 5, 6};
    normal.GQs = {20, 20, 20, 20};
    normal.minPL = {0, 60, 900};
    // An end before the start is legal and is stored as a negative length, here 120 - 150 = -30.
    GQBlock reversed;
    reversed.start = 150;
    reversed.end = 120;
    reversed.bases = {'G'};
    GQBlock empty;
    empty.start = empty.end = 7;
    GQBlock negative;
    negative.bandLow = 0;
    negative.bandHigh = 1;
    negative.start = 0;
    negative.end = 2;
    negative.bases = {'.', 'N'};
    negative.DPs = {-1, 12};
    negative.GQs = {0, 0};
    negative.minPL = {-5};
    std::vector<Case> cases = {
        {"normal", normal, "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3+6\t20x4\t0,60,900\n"},
        {"reversed", reversed, "#FGQB\t-30\t-1\t-1\tchr1\t151\tG\t\t\t\n"},
        {"empty", empty, "#FGQB\t0\t-1\t-1\tchr1\t8\t\t\t\t\n"},
        {"negative values", negative, "#FGQB\t2\t0\t1\tchr1\t1\t.N\t-1+12\t0x2\t-5\n"},
    };
    for (const Case& c : cases) {
        MallocIOHandle out;
        ASSERT_TRUE(GQBlock::writeLine(c.block, &out, "chr1"));
        std::string text = vcftest::contents(out);
        EXPECT_EQ(text, c.text) << c.what;
        // The extra text after the block line must stay unread, which the final position check
        // proves.
        vcftest::TextStream s(text + "chr1\t5\n");
        GQBlock back;
        char name[16];
        ASSERT_TRUE(GQBlock::readLine(back, &s.h, name, sizeof name)) << c.what;
        EXPECT_STREQ(name, "chr1");
        EXPECT_EQ(back.start, c.block.start) << c.what;
        EXPECT_EQ(back.end, c.block.end) << c.what;
        EXPECT_EQ(back.bandLow, c.block.bandLow) << c.what;
        EXPECT_EQ(back.bandHigh, c.block.bandHigh) << c.what;
        EXPECT_EQ(back.bases, c.block.bases) << c.what;
        EXPECT_EQ(back.DPs, c.block.DPs) << c.what;
        EXPECT_EQ(back.GQs, c.block.GQs) << c.what;
        EXPECT_EQ(back.minPL, c.block.minPL) << c.what;
        EXPECT_EQ(s.h.seek(0, SEEK_CUR), static_cast<int64_t>(text.size()));
    }
}

TEST(GQBlock, ReadLineLeavesOtherLinesAlone)
{
    // A line of another kind is not an error: readLine returns true, resets the block and the
    // name, and leaves the stream at the start of that line. The old contents are set beforehand
    // to show that they are cleared.
    vcftest::TextStream s("chr1\t100\t.\tA\tC\t.\t.\t.\n");
    GQBlock b;
    b.start = 5;
    b.end = 9;
    b.bases = {'A', 'A', 'A', 'A'};
    char name[8] = "x";
    ASSERT_TRUE(GQBlock::readLine(b, &s.h, name, sizeof name));
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(b.bases.empty());
    EXPECT_EQ(b.bandLow, -1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(s.h.seek(0, SEEK_CUR), 0);
}

// A start near the largest position: the end stops there instead of
// wrapping round below the start.
TEST(GQBlock, EndStopsAtTheLargestPosition)
{
    // The 0-based start is 4294967293, and adding the length 4 would pass the 32-bit maximum of
    // 4294967295, so the end is held at that value.
    vcftest::TextStream s("#FGQB\t4\t20\t30\tchr1\t4294967294\tA2C\t5x3+6\t20x4\t0\n");
    GQBlock b;
    char name[8];
    ASSERT_TRUE(GQBlock::readLine(b, &s.h, name, sizeof name));
    EXPECT_EQ(b.start, 4294967293u);
    EXPECT_EQ(b.end, 4294967295u);
    EXPECT_GE(b.end, b.start);
}

// Read back from a partial file, a block must fit its contig: a short
// line must not expand to billions of entries.
TEST(GQBlock, BlocksMustFitTheirContig)
{
    const GQBlock::ContigLength length = [](const char* contig) -> int64_t {
        return std::string(contig) == "chr1" ? 200 : -1;
    };
    // On the 200-base contig a start of 197 gives 196 + 4 = 200, which fits, while 198 gives 201
    // and fails. The two-billion line agrees with itself in every list, so the contig length is
    // what rejects it. Empty and reversed blocks pass because they cover no bases forward.
    const struct {
        const char* line;
        bool ok;
    } cases[] = {
        {"#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3+6\t20x4\t0\n", true},
        {"#FGQB\t4\t20\t30\tchr1\t197\tA2C\t5x3+6\t20x4\t0\n", true}, // ends at the contig's end
        {"#FGQB\t4\t20\t30\tchr1\t198\tA2C\t5x3+6\t20x4\t0\n", false},
        {"#FGQB\t2000000000\t20\t30\tchr1\t1\tA1999999999\t5x2000000000\t20x2000000000\t0\n", false},
        {"#FGQB\t4\t20\t30\tchr2\t100\tA2C\t5x3+6\t20x4\t0\n", false}, // no known length
        {"#FGQB\t0\t-1\t-1\tchr2\t8\t\t\t\t\n", true},                 // holds no base
        {"#FGQB\t-30\t-1\t-1\tchr1\t151\tG\t\t\t\n", true},
    };
    for (const auto& c : cases) {
        vcftest::TextStream s(c.line);
        GQBlock b;
        char name[8];
        EXPECT_EQ(GQBlock::readLine(b, &s.h, name, sizeof name, length), c.ok) << c.line;
    }
}

TEST(GQBlock, MalformedLinesFail)
{
    // No contig length is passed here, so these lines must fail on their own form. Each list has
    // to expand to exactly the stated length, the name has to fit the 8-byte buffer, and a missing
    // newline means that the line was cut short.
    std::vector<std::string> bad = {
        "#FGQB\t4\t20\t30\tchr1\t100\tA2\t5x3+6\t20x4\t0\n",      // too few bases
        "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3\t20x4\t0\n",       // too few depths
        "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3+6+7\t20x4\t0\n",   // too many depths
        "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3+6\t20x4\t0,a\n",   // bad PL
        "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3+6\t20x4\t0",       // no newline
        "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t5x3+6\t20x4",          // ends early
        "#FGQB\t4\t20\t30\tlongcontigname\t100\tA2C\t5x3+6\t20x4\t0\n", // name too long
        "#FGQB\t2000000000\t20\t30\tchr1\t100\tA\t5\t20\t0\n",    // huge length
        "#FGQB\t4\t20\t30\tchr1\t100\tA9999999999\t5x4\t20x4\t0\n",
    };
    for (const std::string& t : bad) {
        vcftest::TextStream s(t);
        GQBlock b;
        char name[8];
        EXPECT_FALSE(GQBlock::readLine(b, &s.h, name, sizeof name)) << t;
    }
}
