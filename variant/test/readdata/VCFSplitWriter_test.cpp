/*
 * Runs shards of VCF text through a VCFSplitWriter and checks the main file, which keeps the site
 * columns, and the group files, which hold the sample columns. The fixture's run() opens the
 * outputs, writes the header, then has writeShard() fill one temporary file after another through
 * a clone and appends them in order. The expected texts give a record the same RECID in the main
 * file and in the group files, which links the split lines. Compressed outputs are also checked
 * through their indexes, and broken temporary files must end in an exception.
 */
#include "readdata/VCFSplitWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "base/Exception.h"
#include "readdata/Tabix.h"
#include "readdata/VCFHeader.h"
#include "readdata/IOHandle.h"
#include "scratch.h"
#include "vcf_test_util.h"
#include "test_util.h"

namespace {

using vcftest::capture;

// One shard's temporary file, written through a clone as an engine does.
struct Shard {
    std::vector<std::string> lines; // without newline
    GQBlock head, tail;
};

// Text goes to the clone's handle as it is and is indexed separately, so a test can write
// malformed lines that still count as records. The returned result carries the shard's index and
// its edge blocks, which the parent needs for the append.
std::unique_ptr<GVCFWriter::Result> writeShard(VCFWriter& parent, const std::string& temp,
                                               const std::string& contig, const Shard& s)
{
    std::unique_ptr<VCFWriter> c(parent.clone());
    c->open(temp);
    c->beginContig(contig.c_str());
    for (const std::string& l : s.lines) {
        EXPECT_GE(c->out()->write(l.data(), l.size()), 0);
        EXPECT_GE(c->out()->write("\n", 1), 0);
        // Without a tab, find() gives npos and the added 1 wraps to 0, so atoi reads from the
        // start of the line: "chr1" gives 0. For "1x0" it stops at the x and gives 1.
        uint32_t pos = static_cast<uint32_t>(atoi(l.c_str() + l.find('\t') + 1));
        size_t e = l.find("END=");
        if (pos == 0) // a line without a position still counts as a record
            pos = 1;
        // The index takes 0-based half-open ranges while POS and END are 1-based and inclusive:
        // POS 120 with END=150000 becomes [119, 150000), and POS 100 without END becomes [99,
        // 100).
        c->indexRecord(pos - 1, e == std::string::npos ? pos : std::stoul(l.substr(e + 4)));
    }
    std::unique_ptr<GVCFWriter::Result> r(new GVCFWriter::Result);
    r->head = s.head;
    r->tail = s.tail;
    c->flush(*r);
    c->close();
    return r;
}

// Group definitions name samples by their place in this list, counted from 0.
VCFHeader header(std::initializer_list<const char*> samples)
{
    VCFHeader h;
    h.setContigs({{"chr1", 0, 100000}, {"chr2", 0, 100000}}, nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("END", "1", "Integer", "\"End\"");
    h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    h.addInfo("X", "1", "String", "\"Filler\"");
    h.addStandardFormat("GT");
    h.addStandardFormat("DP");
    for (const char* s : samples)
        h.addSample(s);
    return h;
}

// Leaves out the ## lines, so that expected texts start at the #CHROM line and do not depend on
// the header definitions.
std::string body(const std::string& path)
{
    std::string text = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0
                           ? capture("bgzip -dc " + testutil::quoted(path))
                           : slurp(path);
    size_t p = text.find("\n#CHROM");
    // The length runs from p, one before the first character taken, so it includes the newline:
    // with p at 10 and the next newline at 30, the 20 characters 11 to 30 are copied.
    std::string columns = text.substr(p + 1, text.find('\n', p + 1) - p);
    return columns + text.substr(text.find('\n', p + 1) + 1);
}

// Expected lines use | for readability. Since each one becomes a tab, phased genotypes such as 0|1
// cannot be written this way.
std::string tabs(std::string s)
{
    for (char& c : s)
        if (c == '|')
            c = '\t';
    return s;
}

// True when the saved .tbi knows a record reaching position pos: its
// linear index covers the 16 kb window of pos.
bool indexed(const std::string& path, const char* contig, uint32_t pos)
{
    Tabix t{GenomeIndex::Param()};
    if (!t.load(path))
        return false;
    // The linear index has one entry per window of 16384 bases up to the last one a record
    // reaches, so its size tells how far the records extend. A contig the index does not know
    // counts as not indexed.
    auto* ci = static_cast<Tabix::Index*>(t.getContigIndex(contig));
    return ci && ci->linear.size() > (pos >> 14);
}

class SplitWriter : public ::testing::Test {
protected:
    // Writes the shards (contig, lines) through a split writer.
    void run(const std::string& ext, const std::map<std::string, std::vector<int>>& groups,
             std::initializer_list<const char*> samples,
             const std::vector<std::pair<std::string, Shard>>& shards)
    {
        std::map<std::string, std::vector<int>> paths;
        for (auto& g : groups)
            paths[dir.file(g.first + ext)] = g.second;
        VCFSplitWriter w("split", GenomeIndex::Param());
        w.open(dir.file("main" + ext), paths);
        VCFHeader h = header(samples);
        w.writeHeader(h);
        int i = 0;
        for (const auto& s : shards) {
            // The temporary file has the extension of the outputs, so that plain shards go to
            // plain outputs and compressed shards to compressed ones.
            std::string temp = dir.file("t" + std::to_string(i++) + ext);
            auto r = writeShard(w, temp, s.first, s.second);
            w.appendTempFile(r.get(), temp);
            unlink(temp.c_str());
        }
        w.close();
    }

    ScratchDir dir{"split"};
};

// The main file gets RECID in front of the other INFO fields, or in place of a lone dot. The group
// files keep CHROM and POS, put dots in the columns up to FILTER and have RECID as their whole
// INFO. A line without FORMAT stays without it there too.
TEST_F(SplitWriter, TheExampleLine)
{
    Shard s;
    s.lines = {tabs("chr1|100|rs1|A|G|50.00|PASS|DP=9|GT:DP|0/1:9|1/1:7"),
               tabs("chr1|200|.|C|T|.|.|.")}; // a sites-only line
    run(".vcf", {{"a", {1}}, {"b", {0}}}, {"S0", "S1"}, {{"chr1", s}});
    EXPECT_EQ(body(dir.file("main.vcf")), tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO\n"
                                               "chr1|100|rs1|A|G|50.00|PASS|RECID=0;DP=9\n"
                                               "chr1|200|.|C|T|.|.|RECID=1\n"));
    EXPECT_EQ(body(dir.file("b.vcf")), tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO|FORMAT|S0\n"
                                            "chr1|100|.|.|.|.|.|RECID=0|GT:DP|0/1:9\n"
                                            "chr1|200|.|.|.|.|.|RECID=1\n"));
    EXPECT_EQ(body(dir.file("a.vcf")), tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO|FORMAT|S1\n"
                                            "chr1|100|.|.|.|.|.|RECID=0|GT:DP|1/1:7\n"
                                            "chr1|200|.|.|.|.|.|RECID=1\n"));
}

TEST_F(SplitWriter, GroupsRecordNumbersAndIndexes)
{
    // Group x holds the non-adjacent samples 0 and 2; y holds 1; sample 3
    // belongs to no group. Shards of two contigs, blocks joined in between.
    GQBlock none;
    Shard s1, s2, s3;
    s1.lines = {tabs("chr1|100|.|A|G|50.00|PASS|.|GT:DP|0/1:9|1/1:7|0/0:3|0/1:1"),
                tabs("chr1|120|.|ACGT|A|30.00|q10|DP=4;END=150000|GT|0/1|./.|1/1|0/0")};
    // An open reference block over the 0-based range [150, 160), with ten values each for GQ,
    // depth and bases, one per position. The next shard's head is empty, so nothing extends the
    // block and it comes out as POS 151, END=160.
    s1.tail.start = 150;
    s1.tail.end = 160;
    s1.tail.bandLow = 20;
    s1.tail.bandHigh = 30;
    s1.tail.minPL = {0, 30, 90};
    s1.tail.GQs.append(25, 10);
    s1.tail.DPs.append(8, 10);
    s1.tail.bases.append('C', 10);
    s1.head.clear(99);
    s2.head.clear(170);
    s2.lines = {tabs("chr1|171|.|C|T|20.00|PASS|XEND=900|GT:DP|0/1:9|0/1:1|1/1:2|./.:0")};
    s2.tail.clear(171);
    s3.lines = {tabs("chr2|5|.|G|C|.|.|.|GT|1/1|0/1|0/0|./.")};
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        run(ext, {{"x", {2, 0}}, {"y", {1}}}, {"S0", "S1", "S2", "S3"},
            {{"chr1", s1}, {"chr1", s2}, {"chr2", s3}});
        // The block between the shards is written without a RECID and uses up no number: the
        // record before it has 1 and the one after it has 2. Numbering also goes on across
        // contigs, so the chr2 record gets 3.
        EXPECT_EQ(body(dir.file(std::string("main") + ext)),
                  tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO\n"
                       "chr1|100|.|A|G|50.00|PASS|RECID=0\n"
                       "chr1|120|.|ACGT|A|30.00|q10|RECID=1;DP=4;END=150000\n"
                       "chr1|151|.|C|<NON_REF>|.|.|END=160|GT:DP:GQ:MIN_DP:PL|0/0:8:30:8:0,30,90\n"
                       "chr1|171|.|C|T|20.00|PASS|RECID=2;XEND=900\n"
                       "chr2|5|.|G|C|.|.|RECID=3\n"))
            << ext;
        // The group was given as {2, 0}, but its columns come out in header order, S0 before S2.
        EXPECT_EQ(body(dir.file(std::string("x") + ext)),
                  tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO|FORMAT|S0|S2\n"
                       "chr1|100|.|.|.|.|.|RECID=0|GT:DP|0/1:9|0/0:3\n"
                       "chr1|120|.|.|.|.|.|RECID=1|GT|0/1|1/1\n"
                       "chr1|171|.|.|.|.|.|RECID=2|GT:DP|0/1:9|1/1:2\n"
                       "chr2|5|.|.|.|.|.|RECID=3|GT|1/1|0/0\n"))
            << ext;
        EXPECT_EQ(body(dir.file(std::string("y") + ext)),
                  tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO|FORMAT|S1\n"
                       "chr1|100|.|.|.|.|.|RECID=0|GT:DP|1/1:7\n"
                       "chr1|120|.|.|.|.|.|RECID=1|GT|./.\n"
                       "chr1|171|.|.|.|.|.|RECID=2|GT:DP|0/1:1\n"
                       "chr2|5|.|.|.|.|.|RECID=3|GT|0/1\n"))
            << ext;
    }
    std::string main = dir.file("main.vcf.gz");
    // Position 100000 is found through END=150000 of the record that starts at 120.
    EXPECT_EQ(capture("tabix " + testutil::quoted(main) + " chr1:100000-100000 | cut -f2"), "120\n");
    EXPECT_EQ(capture("tabix " + testutil::quoted(main) + " chr1:100-100 | cut -f2"), "100\n");
    EXPECT_EQ(capture("tabix " + testutil::quoted(main) + " chr1:101-119 | cut -f2"), "");
    // Every output has its own index with the records' extents, also where
    // the line itself no longer says END=: [119, 150000) reaches 100000.
    for (const char* f : {"main", "x", "y"}) {
        std::string path = dir.file(std::string(f) + ".vcf.gz");
        EXPECT_EQ(capture("tabix " + testutil::quoted(path) + " chr2 | cut -f2"), "5\n") << f;
        // 149999 lies in window 9, so the index needs at least ten entries. 150000 + 16384 =
        // 166384 lies in window 10, which no chr1 record reaches.
        EXPECT_TRUE(indexed(path, "chr1", 149999)) << f;
        EXPECT_FALSE(indexed(path, "chr1", 150000 + 16384)) << f;
    }
    for (const char* f : {"x", "y"}) {
        int status = -1;
        // The order of the redirections matters: standard error goes to the pipe first, then
        // standard output is thrown away, so err holds the messages without the records.
        std::string err = capture(
            "bcftools view -H " + testutil::quoted(dir.file(std::string(f) + ".vcf.gz")) + " 2>&1 >/dev/null",
            &status);
        EXPECT_EQ(status, 0) << f << err;
    }
}

TEST_F(SplitWriter, LongInfoStraddlesReads)
{
    // INFO longer than the copy buffer, with END= cut by the buffer's end.
    std::string head = tabs("chr1|100|.|A|<NON_REF>|.|.|X=");
    // head and pad together fill 65533 bytes, so the semicolon is at offset 65533 and END= starts
    // at 65534. The first 65536 bytes of the line thus end in "EN", and "D=4000000" comes with the
    // next read.
    std::string pad(65536 - head.size() - 3, 'a');
    std::string line = head + pad + ";END=4000000;DP=3" + tabs("|GT|0/0");
    ASSERT_EQ(line.substr(65534, 4), "END=");
    Shard s;
    s.lines = {line};
    run(".vcf.gz", {{"g", {0}}}, {"S0"}, {{"chr1", s}});
    std::string m = body(dir.file("main.vcf.gz"));
    EXPECT_EQ(m.find("RECID=0;X=aaa"), m.find("RECID"));
    // First and last match are the same place, so RECID was put in once and not again when the
    // copy went on with more of the INFO field.
    EXPECT_EQ(m.rfind("RECID"), m.find("RECID"));
    EXPECT_NE(m.find(";END=4000000;DP=3\n"), std::string::npos);
    EXPECT_EQ(
        capture("tabix " + testutil::quoted(dir.file("main.vcf.gz")) + " chr1:3999999-3999999 | cut -f2"),
        "100\n");
    // The group line shows no END, so its index must take the extent from the original record.
    // 3999999 lies in window 244, and 4000000 + 16384 in window 245.
    EXPECT_TRUE(indexed(dir.file("g.vcf.gz"), "chr1", 3999999));
    EXPECT_FALSE(indexed(dir.file("g.vcf.gz"), "chr1", 4000000 + 16384));
    EXPECT_EQ(body(dir.file("g.vcf.gz")), tabs("#CHROM|POS|ID|REF|ALT|QUAL|FILTER|INFO|FORMAT|S0\n"
                                               "chr1|100|.|.|.|.|.|RECID=0|GT|0/0\n"));
}

TEST_F(SplitWriter, CorruptTemporaryFilesAreReported)
{
    struct Case {
        std::string line;
        int64_t extra; // bytes claimed beyond the file
        const char* says;
    } cases[] = {
        {"chr1", 0, "split: corrupted temp file, no POS column at record 0"},
        {tabs("chr1|1x0|.|A|C|.|.|."), 0, "split: corrupted temp file, invalid POS column at record 0"},
        {tabs("chr1|100|.|A|C|.|.|."), 5, "split: Failed to read from temp file, truncated"},
    };
    for (const Case& c : cases) {
        VCFSplitWriter w("split", GenomeIndex::Param());
        w.open(dir.file("m.vcf"), {{dir.file("g.vcf"), {0}}});
        VCFHeader h = header({"S0"});
        w.writeHeader(h);
        std::string temp = dir.file("t.vcf");
        Shard s;
        s.lines = {c.line};
        auto r = writeShard(w, temp, "chr1", s);
        // currentOffset tells the append how many bytes the temporary file holds, so raising it by
        // 5 makes an intact file look cut short.
        r->ci->currentOffset += c.extra;
        ::testing::internal::CaptureStderr();
        try {
            w.appendTempFile(r.get(), temp);
            ADD_FAILURE() << c.line;
        } catch (const RuntimeError& e) {
            // The exception has a general message; the exact cause goes to standard error, which
            // is why the test captures both.
            EXPECT_NE(std::string(e.what()).find("split: Error splitting output"), std::string::npos);
        }
        // The capture must be ended in each round, since gtest allows one capture of standard
        // error at a time.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

} // namespace
