/*
 * Checks that a VCF header survives being read, edited, merged and written again. Header text
 * enters through a TextStream or through the add and set methods, and is compared either as public
 * fields or as the exact text that written() collects in memory. Definition lines such as
 * FILTER=<ID=...> go to definitions, grouped by key, while plain lines go to metaLines, so many
 * expectations turn on which store a line lands in. Writing also sorts part of the header in
 * place, so field order can change after written().
 */
#include "readdata/VCFHeader.h"

#include <gtest/gtest.h>

#include "vcf_test_util.h"

using vcftest::TextStream;

namespace {

const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// Takes a non-const header because write reorders the definitions it holds. A failed write is
// recorded without leaving the helper, so the caller still compares what was written.
std::string written(VCFHeader& h)
{
    MallocIOHandle out;
    EXPECT_TRUE(h.write(&out));
    return vcftest::contents(out);
}

} // namespace

TEST(VCFHeader, RoundTripPutsLinesInOutputOrder)
{
    // Version 4.1 goes in and 4.2 comes out, because write puts out its own version line. The INFO
    // lines must swap to AC, DP, while chr2 stays ahead of chr1 because contigs keep their file
    // order.
    std::string in =
        "##fileformat=VCFv4.1\n"
        "##source=test\n"
        "##contig=<ID=chr2,length=200>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
        "##contig=<ID=chr1,length=100,assembly=b37>\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count, per allele\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##ALT=<ID=NON_REF,Description=\"Any\">\n"
        "##reference=file:///ref.fa\n" +
        std::string(kColumns) + "\tFORMAT\tS1\tS2\n" + "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n";
    TextStream s(in);
    VCFHeader h;
    ASSERT_TRUE(h.read(&s.h));
    // The handle must stand at the first record after read, ready for record parsing. The search
    // cannot hit the earlier contig line, where a comma and not a tab follows chr1.
    EXPECT_EQ(s.h.seek(0, SEEK_CUR), static_cast<int64_t>(in.find("chr1\t1")));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
    std::string expect =
        "##fileformat=VCFv4.2\n"
        "##ALT=<ID=NON_REF,Description=\"Any\">\n"
        "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count, per allele\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##contig=<ID=chr2,length=200>\n"
        "##contig=<ID=chr1,length=100,assembly=b37>\n"
        "##source=test\n"
        "##reference=file:///ref.fa\n" +
        std::string(kColumns) + "\tFORMAT\tS1\tS2\n";
    EXPECT_EQ(written(h), expect);
    // The comma inside the quoted Description split it, and getInfo shows it.
    const char *num, *type, *desc;
    ASSERT_TRUE(h.getInfo("AC", num, type, desc));
    EXPECT_STREQ(num, "A");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(desc, "\"Count");
    // Written text reads back to the same text.
    TextStream again(written(h));
    VCFHeader h2;
    ASSERT_TRUE(h2.read(&again.h));
    EXPECT_EQ(written(h2), expect);
}

TEST(VCFHeader, ReadEdgeCases)
{
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::vector<std::string> meta;
        std::vector<std::string> samples;
    };
    std::string ff = "##fileformat=VCFv4.2\n";
    std::string col = std::string(kColumns) + "\tFORMAT\t";
    // Two # signs and 4092 letters make 4094 bytes, the longest ## line that is kept. With one
    // letter more the line is lost, but read still succeeds.
    std::string at4094 = "##" + std::string(4092, 'a');
    std::string at4095 = "##" + std::string(4093, 'b');
    // The length limit does not apply to the column line, as the 5000-byte sample name shows. A
    // definition must end exactly in >, otherwise the line is stored as plain text. Without
    // fileformat read returns false, yet the samples are filled in by then.
    std::vector<Case> cases = {
        {"line of 4094 bytes is kept", ff + at4094 + "\n" + col + "S\n", true, {at4094.substr(2)}, {"S"}},
        {"line of 4095 bytes is dropped whole", ff + at4095 + "\n##x=1\n" + col + "S\n", true, {"x=1"}, {"S"}},
        {"trailing blank after > makes a plain line", ff + "##FILTER=<ID=a> \n" + col + "S\n", true,
         {"FILTER=<ID=a> "}, {"S"}},
        {"sites-only column line", ff + kColumns + "\n", false, {}, {}},
        {"no fileformat", col + "S\n", false, {}, {"S"}},
        {"two tabs give an empty sample", ff + col + "A\t\tB\n", true, {}, {"A", "", "B"}},
        {"CRLF drops CR from last sample", ff + col + "A\tB\r\n", true, {}, {"A", "B"}},
        {"CRLF column line at end of stream", ff + col + "A\tB\r", true, {}, {"A", "B"}},
        {"column line at end of stream", ff + col + "A\tB", true, {}, {"A", "B"}},
        {"line without = is plain", ff + "##note\n" + col + "S\n", true, {"note"}, {"S"}},
        {"single # comment ignored", ff + "# comment\n" + col + "S\n", true, {}, {"S"}},
        {"long column line", ff + col + std::string(5000, 'n') + "\tZ\n", true, {}, {std::string(5000, 'n'), "Z"}},
        {"key that only starts like fileformat is kept", ff + "##file=x\n" + col + "S\n", true, {"file=x"}, {"S"}},
    };
    for (const Case& c : cases) {
        TextStream s(c.text);
        VCFHeader h;
        EXPECT_EQ(h.read(&s.h), c.ok) << c.what;
        EXPECT_EQ(h.metaLines, c.meta) << c.what;
        EXPECT_EQ(h.samples, c.samples) << c.what;
    }
}

TEST(VCFHeader, RepeatedDefinitionsAndInPlaceUpdate)
{
    TextStream s("##fileformat=VCFv4.2\n##FILTER=<ID=a,Description=\"x\">\n"
                 "##FILTER=<ID=a,Description=\"x\">\n" +
                 std::string(kColumns) + "\tFORMAT\tS\n");
    VCFHeader h;
    ASSERT_TRUE(h.read(&s.h));
    EXPECT_EQ(h.definitions["FILTER"].size(), 2u);
    h.addDefinition("FILTER", "b", "Description", "\"y\"", nullptr);
    // Attributes are name and value pairs closed by nullptr, so Unpaired, which has no value, is
    // dropped. Reading kept both a entries; the update rewrites the first one where it stands,
    // which leaves three entries with b last.
    h.addDefinition("FILTER", "a", "Description", "\"z\"", "Unpaired", nullptr);
    ASSERT_EQ(h.definitions["FILTER"].size(), 3u);
    EXPECT_EQ(h.definitions["FILTER"][0].attributes, std::vector<std::string>{"Description=\"z\""});
    EXPECT_EQ(h.definitions["FILTER"][2].id, "b");
    // Removal by ID takes out both a entries, so three become one. A null ID drops the whole key,
    // and a key that does not exist is accepted.
    h.removeDefinition("FILTER", "a");
    ASSERT_EQ(h.definitions["FILTER"].size(), 1u);
    EXPECT_EQ(h.definitions["FILTER"][0].id, "b");
    h.removeDefinition("FILTER", nullptr);
    EXPECT_EQ(h.definitions.count("FILTER"), 0u);
    h.removeDefinition("NOPE", nullptr);
}

TEST(VCFHeader, WriteSortsOnlyInfoAndFormat)
{
    // INFO and FORMAT entries are added in reverse order to show the sorting, while FILTER z must
    // stay ahead of a. With no samples added, the column line ends at INFO.
    VCFHeader h;
    h.addInfo("ZZ", "1", "Integer", "\"z\"");
    h.addInfo("AA", "1", "Integer", "\"a\"");
    h.addFormat("PL", "G", "Integer", "\"pl\"");
    h.addStandardFormat("AD");
    h.addStandardFormat("XX"); // not in the table: nothing
    h.addDefinition("FILTER", "z", "Description", "\"z\"", nullptr);
    h.addDefinition("FILTER", "a", "Description", "\"a\"", nullptr);
    h.addDefinition("QuorvaneCommandLine.algo", "algo", "Version", "\"1\"", nullptr);
    h.addMeta("source", "me");
    std::string text = written(h);
    EXPECT_EQ(text,
              "##fileformat=VCFv4.2\n"
              "##FILTER=<ID=z,Description=\"z\">\n"
              "##FILTER=<ID=a,Description=\"a\">\n"
              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt "
              "alleles in the order listed\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"pl\">\n"
              "##INFO=<ID=AA,Number=1,Type=Integer,Description=\"a\">\n"
              "##INFO=<ID=ZZ,Number=1,Type=Integer,Description=\"z\">\n"
              "##QuorvaneCommandLine.algo=<ID=algo,Version=\"1\">\n"
              "##source=me\n" +
                  std::string(kColumns) + "\n");
    // The header itself is left sorted.
    EXPECT_EQ(h.definitions["INFO"][0].id, "AA");
    EXPECT_EQ(h.definitions["FILTER"][0].id, "z");
}

TEST(VCFHeader, LongLinesAreKeptWholeAndFreeTextIsQuoted)
{
    VCFHeader h;
    std::string ref = "file:///" + std::string(600, 'r') + ".fa";
    h.addMeta("reference", ref);
    // The quote, the newline and the final backslash all need escaping. A raw newline would cut
    // the definition in two, and a single final backslash would escape the closing quote.
    std::string cmd = "driver -i \"a b.bam\" --algo X\nsecond line\\";
    h.addDefinition("QuorvaneCommandLine.X", "X", "CommandLine", VCFHeader::quote(cmd).c_str(), nullptr);
    std::vector<Contig> contigs = {{"chrLong", 0, 2000000000}};
    std::string assembly(300, 'g');
    h.setContigs(contigs, assembly.c_str());
    h.addSample("S");
    std::string text = written(h);
    EXPECT_NE(text.find("##reference=" + ref + "\n"), std::string::npos);
    EXPECT_NE(text.find("CommandLine=\"driver -i \\\"a b.bam\\\" --algo X\\nsecond line\\\\\">\n"),
              std::string::npos);
    EXPECT_NE(text.find("##contig=<ID=chrLong,length=2000000000,assembly=" + assembly + ">\n"),
              std::string::npos);
    // One line per header entry: the command line did not break the header.
    TextStream s(text);
    VCFHeader back;
    ASSERT_TRUE(back.read(&s.h));
    unsigned cursor = 0;
    EXPECT_STREQ(back.getMeta("reference", cursor), ref.c_str());
    EXPECT_EQ(back.samples, std::vector<std::string>{"S"});
}

TEST(VCFHeader, MetaLookupAndRemoval)
{
    VCFHeader h;
    h.addMeta("a", "1");
    h.addMeta("ab", "2");
    h.addMeta("a", "3");
    // Pushed directly to get a line without an = sign, which neither lookup nor removal by key may
    // match.
    h.metaLines.push_back("a");
    // The cursor is where the next search starts, and a hit moves it one past the line found.
    // After a=1 at index 0 it is 1; the next call passes over ab=2 and finds a=3 at index 2.
    unsigned c = 0;
    EXPECT_STREQ(h.getMeta("a", c), "1");
    EXPECT_EQ(c, 1u);
    EXPECT_STREQ(h.getMeta("a", c), "3");
    EXPECT_EQ(h.getMeta("a", c), nullptr);
    // With a null key the line at the cursor comes back whole, key included.
    c = 0;
    EXPECT_STREQ(h.getMeta(nullptr, c), "a=1");
    h.removeMeta("a");
    EXPECT_EQ(h.metaLines, (std::vector<std::string>{"ab=2", "a"}));
}

TEST(VCFHeader, MergeAddsSamplesLinesAndDefinitions)
{
    VCFHeader a, b;
    a.addSample("A");
    a.addMeta("x", "1");
    a.setContigs({{"chr1", 0, 10}, {"chr2", 0, 20}}, nullptr);
    a.addInfo("DP", "1", "Integer", "\"mine\"");
    // Samples are appended without matching names, so the two samples of b land at indexes 1 and 2
    // of a, and A then occurs twice. The map gives the new index for each sample of b.
    b.addSample("B");
    b.addSample("A");
    b.addMeta("x", "1");
    b.addMeta("y", "2");
    b.addMeta("y", "2");
    // A contig list contained in that of a is accepted and adds nothing, whereas the unknown chr3
    // at the end of this test makes merge fail.
    b.setContigs({{"chr2", 0, 20}}, nullptr);
    b.addInfo("DP", "1", "Integer", "\"theirs\"");
    b.addInfo("MQ", "1", "Float", "\"mq\"");
    std::vector<int> map;
    ASSERT_TRUE(a.merge(b, map));
    EXPECT_EQ(map, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.samples, (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(a.metaLines, (std::vector<std::string>{"x=1", "y=2"}));
    EXPECT_EQ(a.definitions["contig"].size(), 2u);
    const char *n, *t, *d;
    ASSERT_TRUE(a.getInfo("DP", n, t, d));
    EXPECT_STREQ(d, "\"mine\"");
    ASSERT_TRUE(a.getInfo("MQ", n, t, d));

    // Lines mostly in our own order, new ones between and repeated.
    VCFHeader e;
    // The line z=3 occurs twice here, on either side of y=2, so merge must also catch repeats that
    // come from within the other header.
    e.addMeta("x", "1");
    e.addMeta("z", "3");
    e.addMeta("y", "2");
    e.addMeta("z", "3");
    e.setContigs({{"chr1", 0, 10}, {"chr2", 0, 20}}, nullptr);
    e.addInfo("AF", "A", "Float", "\"af\"");
    e.addInfo("DP", "1", "Integer", "\"again\"");
    e.addInfo("AF", "A", "Float", "\"af\"");
    ASSERT_TRUE(a.merge(e, map));
    EXPECT_EQ(a.metaLines, (std::vector<std::string>{"x=1", "y=2", "z=3"}));
    EXPECT_EQ(a.definitions["contig"].size(), 2u);
    std::vector<std::string> infos;
    for (const VCFHeader::Definition& def : a.definitions["INFO"])
        infos.push_back(def.id);
    EXPECT_EQ(infos, (std::vector<std::string>{"DP", "MQ", "AF"}));

    VCFHeader c;
    c.setContigs({{"chr3", 0, 5}}, nullptr);
    EXPECT_FALSE(a.merge(c, map));
}

TEST(VCFHeader, UniquifySamples)
{
    struct Case {
        std::vector<std::string> in, out;
        bool repeated;
    };
    // The first holder keeps its name and repeats get a free numbered suffix. Names further down
    // count as taken: in A, A, A:1, A, A:2 the second A cannot use 1 or 2 and becomes A:3, and the
    // next becomes A:4.
    std::vector<Case> cases = {
        {{"A", "A", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
        {{"A", "B"}, {"A", "B"}, false},
        {{"A", "A", "A", "A:1"}, {"A", "A:2", "A:3", "A:1"}, true},
        {{"A", "A", "A:1", "A", "A:2"}, {"A", "A:3", "A:1", "A:4", "A:2"}, true},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(h.uniquifySamples(), c.repeated);
        EXPECT_EQ(h.samples, c.out);
    }
}

TEST(VCFHeader, ContigsByAssembly)
{
    // A contig without an assembly takes the one last named above it, so c2 to c5 join c1 under
    // b37. Nothing is named before c0, which goes under the empty name.
    TextStream s("##fileformat=VCFv4.2\n"
                 "##contig=<ID=c0,length=5>\n"
                 "##contig=<ID=c1,length=10,assembly=b37>\n"
                 "##contig=<ID=c2,length=x>\n"
                 "##contig=<ID=c3>\n"
                 "##contig=<ID=c4,length=3000000000>\n"
                 "##contig=<ID=c5,length= +12x>\n"
                 "##contig=<ID=d1,length=7,assembly=hg38>\n" +
                 std::string(kColumns) + "\tFORMAT\tS\n");
    VCFHeader h;
    ASSERT_TRUE(h.read(&s.h));
    auto groups = h.getContigs();
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups[""].size(), 1u);
    EXPECT_STREQ(groups[""][0].name, "c0");
    ASSERT_EQ(groups["b37"].size(), 5u);
    EXPECT_EQ(groups["b37"][0].length, 10);
    // A length is read as a leading number: x has no digits and gives 0, a missing length gives
    // -1, and the value of c5 gives 12 after its blank and plus sign are passed over.
    EXPECT_EQ(groups["b37"][1].length, 0);
    EXPECT_EQ(groups["b37"][2].length, -1);
    // Beyond a contig's 32-bit length: unknown, not a wrapped number.
    EXPECT_EQ(groups["b37"][3].length, -1);
    EXPECT_EQ(groups["b37"][4].length, 12);
    EXPECT_STREQ(groups["hg38"][0].name, "d1");

    // The seven contig lines read above are replaced, not extended.
    h.setContigs({{"n1", 0, 3}}, "asm");
    ASSERT_EQ(h.definitions["contig"].size(), 1u);
    EXPECT_EQ(h.definitions["contig"][0].attributes,
              (std::vector<std::string>{"length=3", "assembly=asm"}));
}
