/*
 * Checks how refGene-style text becomes genes, transcripts and exons, and what position lookups
 * return from them. Rows are built as text, saved to a numbered scratch file and loaded with
 * stderr captured, so a test can compare return value, table and message. Lookups replace the
 * caller's vector and return whether anything matched. The last test pins the comma list parser.
 */
#include "readdata/RefSeqTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_util.h"

namespace {

// One refGene line; exon lists as written in the file.
std::string row(const std::string& name, const std::string& contig, int txs, int txe, int cdss,
                int cdse, int count, const std::string& starts, const std::string& ends,
                const std::string& gene, const std::string& s1 = "cmpl",
                const std::string& s2 = "cmpl", const std::string& frames = "")
{
    // Default frames hold one entry per exon: a count of 3 gives "0,0,0,", and -1 gives an empty
    // column because the loop doesn't run.
    std::string f = frames;
    if (f.empty())
        for (int i = 0; i < count; ++i)
            f += "0,";
    // The pieces make exactly 16 tab-separated columns, the fewest the loader accepts, and the
    // newline lets rows be joined by plain +=.
    return "585\t" + name + "\t" + contig + "\t+\t" + std::to_string(txs) + "\t" +
           std::to_string(txe) + "\t" + std::to_string(cdss) + "\t" + std::to_string(cdse) +
           "\t" + std::to_string(count) + "\t" + starts + "\t" + ends + "\t0\t" + gene + "\t" +
           s1 + "\t" + s2 + "\t" + f + "\n";
}

class RefSeqTableTest : public testing::Test {
protected:
    void SetUp() override { dir_ = testutil::scratchDir("refseq"); }

    std::string write(const std::string& text)
    {
        std::string path = dir_ + "/genes" + std::to_string(n_++) + ".txt";
        // The unnamed stream is destroyed at the semicolon, which flushes and closes the file
        // before anyone reads it.
        std::ofstream(path) << text;
        return path;
    }

    bool load(const std::string& text, RefSeqTable& t, std::string* err = nullptr)
    {
        std::string path = write(text);
        testing::internal::CaptureStderr();
        bool ok = t.load(path);
        std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        return ok;
    }

    std::string dir_;
    int n_ = 0;
};

} // namespace

TEST_F(RefSeqTableTest, KeepsCodingTranscriptsAndFindsByExon)
{
    // G1 has two transcripts over exons [100,200) and [300,400); G2 one
    // elsewhere; the rest are dropped for their coding status or span.
    std::string text = "#bin\tname\n";
    text += row("T1", "chr1", 100, 400, 120, 380, 2, "100,300,", "200,400,", "G1", "cmpl", "incmpl");
    text += row("T2", "chr1", 100, 400, 120, 380, 2, "100,300", "200,400", "G1");
    text += row("T3", "chr1", 1000, 2000, 1100, 1900, 1, "1000,", "2000,", "G2");
    text += row("D1", "chr1", 100, 400, 120, 380, 1, "100,", "400,", "G3", "cmpl", "unk");
    text += row("D2", "chr1", 100, 400, 150, 150, 1, "100,", "400,", "G4");
    // The start status alone drops this row, and as it is the only one on chr2, the contig must
    // not appear in the table.
    text += row("D3", "chr2", 100, 400, 120, 380, 1, "100,", "400,", "G5", "none", "cmpl");
    RefSeqTable t;
    ASSERT_TRUE(load(text, t));
    EXPECT_EQ(t.transcriptCount(), 3);
    EXPECT_EQ(t.exonCount(), 5);
    ASSERT_EQ(t.genesByIndex().size(), 2u);
    EXPECT_EQ(t.genesByIndex()[0]->name, "G1");
    EXPECT_EQ(t.genesByIndex()[1]->index, 1);
    EXPECT_EQ(t.contigs().count("chr2"), 0u);
    const RefSeqTable::Transcript* t1 = t.genes().at("G1").transcripts[0];
    // The trailing comma in the row must not turn into a third exon at 0.
    EXPECT_EQ(t1->exon_starts, (std::vector<int32_t>{100, 300}));
    EXPECT_EQ(t1->exon_ends, (std::vector<int32_t>{200, 400}));
    EXPECT_EQ(t1->cds_end_stat, 2);
    EXPECT_STREQ(t1->contig, "chr1");

    std::vector<const RefSeqTable::Gene*> genes;
    EXPECT_TRUE(t.query("chr1", 150, 160, genes, false));
    ASSERT_EQ(genes.size(), 1u);
    EXPECT_EQ(genes[0]->name, "G1");
    // With true the gene is listed once per matching transcript, so G1 comes back twice, for T1
    // and T2.
    EXPECT_TRUE(t.query("chr1", 150, 160, genes, true));
    EXPECT_EQ(genes.size(), 2u);
    EXPECT_TRUE(t.query("chr1", 350, 1500, genes, false));
    EXPECT_EQ(genes.size(), 2u);

    // Inside the intron, at a half-open edge, on another contig: nothing.
    std::vector<const RefSeqTable::Transcript*> found;
    EXPECT_FALSE(t.findTranscripts("chr1", 200, 300, found));
    // Starts where G1's last exon ends and stops where G2's begins; both bounds exclude the base
    // that would touch.
    EXPECT_FALSE(t.findTranscripts("chr1", 400, 1000, found));
    EXPECT_FALSE(t.query("chrX", 0, 100000, genes, false));
    EXPECT_TRUE(genes.empty());
    EXPECT_TRUE(t.findTranscripts("chr1", 199, 200, found));
    EXPECT_EQ(found.size(), 2u);
}

TEST_F(RefSeqTableTest, CommentsOnlyIsEmpty)
{
    RefSeqTable t;
    ASSERT_TRUE(load("#one\n#two\n", t));
    EXPECT_EQ(t.transcriptCount(), 0);
    std::vector<const RefSeqTable::Gene*> genes;
    EXPECT_FALSE(t.query("chr1", 0, 1 << 30, genes, false));
}

TEST_F(RefSeqTableTest, Errors)
{
    struct Case {
        std::string text;
        const char* message;
    };
    const std::string good = row("T1", "chr1", 100, 400, 120, 380, 1, "100", "400", "G1");
    // The first case is a good row followed by an empty line, which counts as a row with too few
    // columns. The mismatches in turn: two ends for three exons, one frame for two exons, and a
    // negative count.
    const Case cases[] = {
        {good + "\n", "expecting at least 16 columns"},
        {"a\tb\tc\n", "expecting at least 16 columns"},
        {row("T2", "chr1", 1, 9, 2, 8, 1, "1", "9", "G", "cmpl", "partial"),
         "Unknown cds stat descr at line \"585\tT2\tchr1"},
        {row("T2", "chr1", 1, 9, 2, 8, 3, "1,4,6", "3,5", "G"), "does not match exonCount"},
        {row("T2", "chr1", 1, 9, 2, 8, 2, "1,4", "3,5", "G", "cmpl", "cmpl", "0"),
         "does not match exonCount"},
        {row("T2", "chr1", 1, 9, 2, 8, -1, "1", "3", "G"), "does not match exonCount"},
    };
    for (const Case& c : cases) {
        RefSeqTable t;
        std::string err;
        EXPECT_FALSE(load(c.text, t, &err)) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The transcripts filed before the bad line stay.
    RefSeqTable t;
    EXPECT_FALSE(load(good + "\n", t));
    EXPECT_EQ(t.transcriptCount(), 1);

    std::string err;
    // Captured by hand, since load() would create the file that has to be missing.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(dir_ + "/missing.txt"));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open RefSeq file " + dir_ + "/missing.txt, No such file"),
              std::string::npos)
        << err;
}

TEST(ParseIntList, TrailingCommaAddsZero)
{
    std::vector<int32_t> v;
    parseIntList("100,200,", v);
    EXPECT_EQ(v, (std::vector<int32_t>{100, 200, 0}));
    // The vector is replaced, not appended to: the three values from before are gone, and empty
    // text still gives one zero.
    parseIntList("", v);
    EXPECT_EQ(v, (std::vector<int32_t>{0}));
    parseIntList("-5,x,7", v);
    EXPECT_EQ(v, (std::vector<int32_t>{-5, 0, 7}));
}
