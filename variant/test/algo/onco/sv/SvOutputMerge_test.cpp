// The final merge of passing SV records into the small-variant calls and
// the partial-output merges: record order, masking, temporaries, the
// header rules, and the outputs read back with bcftools and tabix.

#include "algo/onco/sv/SvOutputMerge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"
#include "test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Lets the fixture skip its tests on a machine without the command-line programs. The comparison
// takes in echo's newline, so any other output counts as absent.
bool haveTools()
{
    return testutil::shellOut("command -v bcftools tabix bgzip samtools >/dev/null && echo ok") == "ok\n";
}

// The 1-based position and FILTER-free summary "chr:pos:id" of each data line.
std::vector<std::string> recordsOf(const std::string& text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        const size_t nl = text.find('\n', p);
        // On a last line without a newline nl is npos; the huge count is cut by substr to what is
        // left, and the next step sets p to the text's size so the loop ends.
        const std::string line = text.substr(p, nl - p);
        p = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // Three tabs bound CHROM, POS and ID, so a data line needs at least four columns:
        // "chr1\t100\ts100\tA..." gives "chr1:100:s100".
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        out.push_back(line.substr(0, t1) + ":" + line.substr(t1 + 1, t2 - t1 - 1) + ":" +
                      line.substr(t2 + 1, t3 - t2 - 1));
    }
    return out;
}

TEST(SvMaskInterval, WidensByConfidenceAndExtension)
{
    // lo and hi are a zero-based, half-open interval: POS 3000 alone gives [2999, 3000), and an
    // extension of 1000 gives [1999, 4000). Both ends stop at 0, as with POS 300, where 299 - 1000
    // becomes 0. For the imprecise deletion at 8000 the sums are 7999 - 100 - 1000 = 6899 and 8500
    // + 100 + 1000 = 9600.
    const struct {
        const char* line;
        int32_t extension;
        int32_t lo, hi;
    } cases[] = {
        {"chr1\t3000\tb\tA\tA[chr2:5[\t40\tPASS\tSVTYPE=BND", 0, 2999, 3000},
        {"chr1\t3000\tb\tA\tA[chr2:5[\t40\tPASS\tSVTYPE=BND", 1000, 1999, 4000},
        {"chr1\t300\tb\tA\tA[chr2:5[\t40\tPASS\tSVTYPE=BND", 1000, 0, 1300},
        {"chr1\t8000\t.\tA\t<DEL>\t40\tPASS\tSVTYPE=DEL;END=8500", 0, 7999, 8500},
        // CIPOS and CIEND count only for an imprecise record.
        {"chr1\t8000\t.\tA\t<DEL>\t40\tPASS\tCIPOS=-100,100;SVTYPE=DEL;CIEND=-100,100;END=8500", 0, 7999, 8500},
        {"chr1\t8000\t.\tA\t<DEL>\t40\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;CIEND=-100,100;END=8500", 0, 7899,
         8600},
        {"chr1\t8000\t.\tA\t<DEL>\t40\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;CIEND=-100,100;END=8500", 1000,
         6899, 9600},
        {"chr1\t50\t.\tA\t<DEL>\t40\tPASS\tCIPOS=-100,100;IMPRECISE;CIEND=-9000,-9000;END=8500", 0, 0, 0},
        // The first END= entry wins.
        {"chr1\t10\t.\tA\t<DEL>\t40\tPASS\tEND=20;END=30", 5, 4, 25},
    };
    for (const auto& c : cases) {
        // parse takes a writable buffer, so each case copies its literal into a string. It is
        // declared before ev and so outlives it.
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(text.data()), 0) << c.line;
        const auto [lo, hi] = svMaskInterval(ev, c.extension);
        EXPECT_EQ(lo, c.lo) << c.line << " ext " << c.extension;
        EXPECT_EQ(hi, c.hi) << c.line << " ext " << c.extension;
    }
}

TEST(SvMergedRecord, ParsesAndChecksTheContig)
{
    // Contig names map to their index in the reference, which is what ends up in the record's
    // contig field and what position order goes by.
    const std::map<std::string, int> contigs = {{"chr1", 0}, {"chr2", 1}};
    MergedRecord r;
    // POS 11 becomes the zero-based start 10, and the three-base REF gives the exclusive end 13.
    // The line is kept byte for byte, newline included.
    EXPECT_TRUE(parseMergedRecord(r, "chr2\t11\t.\tACG\tA\t50\t.\tDP=3\n", contigs, -1, "x"));
    EXPECT_EQ(r.contig, 1);
    EXPECT_EQ(r.start, 10);
    EXPECT_EQ(r.end, 13);
    EXPECT_EQ(r.line, "chr2\t11\t.\tACG\tA\t50\t.\tDP=3\n");
    // With a symbolic allele the end comes from END=99, not from the single REF base. An extension
    // of 0 leaves maskEnd at that same 99.
    EXPECT_TRUE(parseMergedRecord(r, "chr1\t11\t.\tA\t<DEL>\t50\tPASS\tEND=99", contigs, 0, "x"));
    EXPECT_EQ(r.end, 99);
    EXPECT_EQ(r.maskEnd, 99);
    // A failing FILTER is a quiet false, not an error. Only the whole field counts: "PASS;q30" is
    // refused although it contains PASS, and so is an empty field.
    for (const char* filter : {"q30", "LowQual", "PASS;q30", ""})
        EXPECT_FALSE(parseMergedRecord(r, std::string("chr1\t11\t.\tA\tC\t5\t") + filter + "\t.\n", contigs, 0, "x"))
            << filter;
    // An unknown contig, a POS that is no number and a line with too few columns each throw, in
    // contrast to the filter cases above. The caller's last argument must appear in the message so
    // that a user can find the line.
    for (const char* bad : {"chrZ\t11\t.\tA\tC\t5\tPASS\t.\n", "chr1\tx\t.\tA\tC\t5\tPASS\t.\n", "chr1\t11\t.\n"}) {
        try {
            parseMergedRecord(r, bad, contigs, 0, "in.vcf line 7");
            ADD_FAILURE() << "no error for " << bad;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("in.vcf line 7"), std::string::npos) << e.what();
        }
    }
}

// Fixture for the merge tests. SetUp makes a scratch directory, a small indexed reference and a
// job with its output path; a test then writes its inputs with snv() and sv(), which go through
// put(), stores the paths in job_, runs mergeSvRecords and reads the result back with output().
// The contig lengths in the reference and in header() must stay equal.
class SvMergeFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves SetUp before dir_ is set and keeps the test body from running, but
        // gtest still calls TearDown.
        if (!haveTools())
            GTEST_SKIP() << "bcftools, tabix, bgzip or samtools not installed";
        dir_ = testutil::scratchDir("sv_merge");
        std::string fa = ">chr1\n";
        // 400 lines of 50 bases make the 20000 bases that header() declares for chr1; the 60 lines
        // below make chr2's 3000.
        for (int i = 0; i < 20000 / 50; ++i)
            fa += std::string(50, "ACGT"[i % 4]) + "\n";
        fa += ">chr2\n";
        for (int i = 0; i < 3000 / 50; ++i)
            fa += std::string(50, 'C') + "\n";
        write("ref.fa", fa);
        // The index is made before the reference is opened, so the .fai already lies beside the
        // FASTA.
        testutil::shellOk("samtools faidx " + testutil::quoted(file("ref.fa")));
        reference_ = FAHandle::open(file("ref.fa").c_str());
        job_.algoName = "Pelorix";
        job_.outputPath = file("out.vcf.gz");
        // The job holds a plain pointer; reference_ keeps ownership and has to stay open for as
        // long as job_ is used.
        job_.reference = reference_.get();
    }
    void TearDown() override
    {
        // dir_ is still empty after a skipped SetUp, and then there is nothing to remove.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + testutil::quoted(dir_));
    }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const
    {
        FILE* f = std::fopen(file(name).c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    static std::string header(const std::string& extra, const std::string& samples)
    {
        return "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=3000>\n" + extra +
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
               samples + "\n";
    }
    // A small-variant VCF with records "contig:pos" (bgzipped when the name
    // ends in .gz).
    std::string snv(const std::string& name, const std::vector<std::string>& at, const std::string& samples = "T\tN")
    {
        std::string text = header("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n", samples);
        // "chr1:100" becomes a passing A>C record with ID s100, so expected lists can name it. The
        // second genotype is added only when samples holds a tab, which means these helpers serve
        // one or two samples.
        for (const std::string& r : at) {
            const size_t c = r.find(':');
            text += r.substr(0, c) + "\t" + r.substr(c + 1) + "\ts" + r.substr(c + 1) + "\tA\tC\t50\tPASS\tDP=9\tGT\t0/1" +
                    (samples.find('\t') == std::string::npos ? "" : "\t0/0") + "\n";
        }
        return put(name, text);
    }
    std::string put(const std::string& name, const std::string& text)
    {
        // The size check keeps the start position given to compare from wrapping round on short
        // names, and asks for at least one character before ".gz".
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        const std::string plain = gz ? name.substr(0, name.size() - 3) : name;
        write(plain, text);
        // bgzip replaces the plain file with the .gz, and -f lets a test write the same name
        // again, as TemporariesGoUnlessKept does. tabix needs the records in position order.
        if (gz)
            testutil::shellOk("bgzip -f " + testutil::quoted(file(plain)) + " && tabix -f -p vcf " + testutil::quoted(file(name)));
        return file(name);
    }
    // Lines are given up to INFO; FORMAT and one empty genotype per sample are appended here.
    std::string sv(const std::string& name, const std::vector<std::string>& lines, const std::string& samples = "T\tN")
    {
        std::string text = header("##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural "
                                  "variant\">\n##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                                  "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
                                  "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"ci\">\n"
                                  "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"ci\">\n"
                                  "##FILTER=<ID=q30,Description=\"Quality below 30\">\n",
                                  samples);
        for (const std::string& l : lines)
            text += l + "\tGT\t./." + (samples.find('\t') == std::string::npos ? "" : "\t./.") + "\n";
        return put(name, text);
    }
    std::vector<std::string> output() const
    {
        // Reading through bcftools rather than plain decompression also requires that the output
        // parses as VCF.
        return recordsOf(testutil::shellOk("bcftools view " + testutil::quoted(job_.outputPath)));
    }

    // Small variants around the SV records below.
    void standardInputs()
    {
        // Each position is chosen for one masking outcome. 5200 lies within 1000 of the q30 record
        // at 6000, whose interval would be [4999, 7000), so it also shows that a filtered record
        // masks nothing.
        job_.snvVcfPath = snv("snv.vcf.gz", {"chr1:100", "chr1:3000", "chr1:3500", "chr1:5200", "chr1:6950",
                                             "chr1:9550", "chr1:12500", "chr2:50"});
        // IDs name the records in the expected lists. F's CIPOS of -6000 takes its interval down
        // to 10999 - 6000 = 4999, far below B, which precedes it in the file. Its FILTER is ".",
        // which passes like PASS.
        job_.svVcfPath = sv("sv.vcf.gz",
                            {
                                "chr1\t3000\tA\tA\tA[chr2:5[\t40\tPASS\tSVTYPE=BND",
                                "chr1\t6000\tC\tA\tA[chr2:7[\t12\tq30\tSVTYPE=BND",
                                "chr1\t8000\tB\tA\t<DEL>\t40\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;"
                                "CIEND=-100,100;END=8500",
                                "chr1\t11000\tF\tA\t<DEL>\t40\t.\tCIPOS=-6000,0;IMPRECISE;SVTYPE=DEL;CIEND=0,0;"
                                "END=11100",
                                "chr2\t10\tD\tC\tC]chr1:5]\t40\tPASS\tSVTYPE=BND",
                            });
    }

    std::string dir_;
    std::unique_ptr<FAHandle> reference_;
    SvMergeJob job_;
};

TEST_F(SvMergeFiles, PassingSvRecordsJoinInPositionOrder)
{
    standardInputs();
    // An extension of 0 turns masking off altogether: s3000 lies inside A's own interval [2999,
    // 3000) and is still expected in the output.
    job_.maskExtension = 0;
    job_.keepTemporaries = true;
    mergeSvRecords(job_);
    // The SV record comes first on a tie; the q30 record is left out.
    EXPECT_EQ(output(), (std::vector<std::string>{"chr1:100:s100", "chr1:3000:A", "chr1:3000:s3000",
                                                  "chr1:3500:s3500", "chr1:5200:s5200", "chr1:6950:s6950",
                                                  "chr1:8000:B", "chr1:9550:s9550", "chr1:11000:F",
                                                  "chr1:12500:s12500", "chr2:10:D", "chr2:50:s50"}));
    // Indexed: a region query answers from the index.
    EXPECT_EQ(recordsOf(testutil::shellOk("tabix " + testutil::quoted(job_.outputPath) + " chr1:7000-9000")),
              (std::vector<std::string>{"chr1:8000:B"}));
    // The header joins both inputs: IMPRECISE and q30 come from the SV file and DP from the small
    // variants. The q30 line stays although its only record was dropped.
    const std::string h = testutil::shellOk("bcftools view -h " + testutil::quoted(job_.outputPath));
    EXPECT_NE(h.find("##INFO=<ID=IMPRECISE"), std::string::npos);
    EXPECT_NE(h.find("##INFO=<ID=DP"), std::string::npos);
    EXPECT_NE(h.find("##FILTER=<ID=q30"), std::string::npos);
    EXPECT_NE(h.find("FORMAT\tT\tN\n"), std::string::npos) << h;
}

TEST_F(SvMergeFiles, SmallVariantsNearSvRecordsAreMasked)
{
    standardInputs();
    // With 1000, A masks [1999, 4000) and B [6899, 9600), which holds 6950 and 9550. F ends at
    // 11100 + 1000 = 12100, so 12500 stays. D starts at 9 - 1000, cut to 0, and ends at 1010,
    // which covers chr2:50.
    job_.maskExtension = 1000;
    job_.keepTemporaries = true;
    mergeSvRecords(job_);
    // 3000 and 3500 lie within 1000 of A; 6950 and 9550 only within B's
    // interval widened by CIPOS and CIEND; 5200 lies only under F, which is
    // beyond the next queued record B, and stays; 50 on chr2 lies near D.
    EXPECT_EQ(output(), (std::vector<std::string>{"chr1:100:s100", "chr1:3000:A", "chr1:5200:s5200", "chr1:8000:B",
                                                  "chr1:11000:F", "chr1:12500:s12500", "chr2:10:D"}));
}

TEST_F(SvMergeFiles, NoPassingSvRecordLeavesTheSmallVariants)
{
    job_.snvVcfPath = snv("snv.vcf", {"chr1:100", "chr2:50"});
    // The record sits exactly on s100, so it would mask that variant if its q30 filter were
    // ignored.
    job_.svVcfPath = sv("sv.vcf", {"chr1\t100\tA\tA\tA[chr2:5[\t4\tq30\tSVTYPE=BND"});
    job_.maskExtension = 1000;
    mergeSvRecords(job_);
    EXPECT_EQ(output(), (std::vector<std::string>{"chr1:100:s100", "chr2:50:s50"}));
}

TEST_F(SvMergeFiles, TemporariesGoUnlessKept)
{
    for (bool keep : {false, true}) {
        // The inputs are written anew in each round, since the round with keep false deletes them
        // along with their .tbi files.
        standardInputs();
        const std::string data = put("data.vcf.gz", header("", "T"));
        const std::string mate = put("mate.vcf.gz", header("", "T"));
        job_.svDataPath = data;
        job_.svMatePath = mate;
        job_.keepTemporaries = keep;
        mergeSvRecords(job_);
        for (const std::string& path : {job_.snvVcfPath, job_.svVcfPath, data, mate})
            for (const std::string& f : {path, path + ".tbi"})
                EXPECT_EQ(access(f.c_str(), F_OK) == 0, keep) << f;
    }
    // Files the user named stay.
    standardInputs();
    job_.svDataPath = put("data.vcf.gz", header("", "T"));
    job_.svMatePath = put("mate.vcf.gz", header("", "T"));
    job_.keepTemporaries = false;
    // The named flags protect these three files even with keepTemporaries false. The SV VCF is not
    // covered by them and is still removed, as the last check shows.
    job_.snvNamed = job_.dataNamed = job_.mateNamed = true;
    mergeSvRecords(job_);
    for (const std::string& path : {job_.snvVcfPath, job_.svDataPath, job_.svMatePath})
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
    EXPECT_NE(access(job_.svVcfPath.c_str(), F_OK), 0);
}

TEST_F(SvMergeFiles, BadInputsStopTheMerge)
{
    const struct {
        std::vector<std::string> snvAt;
        std::vector<std::string> svLines;
        std::string svSamples;
        const char* message;
    } cases[] = {
        {{"chr1:100"}, {}, "N\tT", "the samples of"},
        {{"chr1:100"}, {}, "T", "the samples of"},
        {{"chr1:500", "chr1:100"}, {}, "T\tN", "out of order in " },
        {{"chr2:5", "chr1:100"}, {}, "T\tN", "snv.vcf line 8"},
        {{"chr3:5"}, {}, "T\tN", "contig chr3 is not in the reference"},
        {{"chr1:100"}, {"chrM\t10\tX\tA\t<DEL>\t40\tPASS\tEND=20"}, "T\tN", "sv.vcf line 12"},
    };
    for (const auto& c : cases) {
        job_.snvVcfPath = snv("snv.vcf", c.snvAt);
        job_.svVcfPath = sv("sv.vcf", c.svLines, c.svSamples);
        try {
            mergeSvRecords(job_);
            ADD_FAILURE() << "no error: " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // No output is left behind.
        EXPECT_NE(access(job_.outputPath.c_str(), F_OK), 0);
    }
    job_.snvVcfPath = file("none.vcf");
    try {
        mergeSvRecords(job_);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // The whole message is compared here, including the system's text for a missing file.
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + file("none.vcf") + ", No such file or directory");
    }
}

TEST_F(SvMergeFiles, LongLinesAreCopiedWhole)
{
    // An INFO field of over 200000 characters shows that lines are not cut at some fixed buffer
    // size.
    const std::string info = "DP=9;XX=" + std::string(200000, 'x');
    std::string text = header("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n", "T\tN");
    text += "chr1\t100\tlong\tA\tC\t50\tPASS\t" + info + "\tGT\t0/1\t0/0\n";
    text += "chr1\t200\tnext\tA\tC\t50\tPASS\tDP=1\tGT\t0/1\t0/0"; // no line end
    job_.snvVcfPath = put("snv.vcf", text);
    // The SV record falls between the two small variants, so both the long line and the
    // unterminated last one pass through the interleaving. The last must still come out as a full
    // record.
    job_.svVcfPath = sv("sv.vcf", {"chr1\t150\tA\tA\tA[chr2:5[\t40\tPASS\tSVTYPE=BND"});
    mergeSvRecords(job_);
    EXPECT_EQ(output(), (std::vector<std::string>{"chr1:100:long", "chr1:150:A", "chr1:200:next"}));
    EXPECT_NE(testutil::shellOk("bcftools view -H " + testutil::quoted(job_.outputPath) + " | head -1").find(info),
              std::string::npos);
}

TEST_F(SvMergeFiles, RemovingAFileTakesItsIndexes)
{
    // Companions follow from the file's extension: a CRAM may have either of two index names, and
    // a.txt has none.
    const struct {
        const char* name;
        std::vector<std::string> companions;
    } cases[] = {
        {"a.bam", {".bai"}},   {"a.cram", {".crai", ".bai"}}, {"a.vcf", {".idx"}},
        {"a.gvcf", {".idx"}},  {"a.vcf.gz", {".tbi"}},        {"a.txt", {}},
    };
    for (const auto& c : cases) {
        const std::string path = file(c.name);
        write(c.name, "x");
        for (const std::string& s : c.companions)
            write(c.name + s, "x");
        // This neighbour shares the full path as a prefix and must survive, so removal has to go
        // by exact names and not by a pattern.
        write(std::string(c.name) + ".keep", "x");
        removeFileWithIndex(path);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.name;
        for (const std::string& s : c.companions)
            EXPECT_NE(access((path + s).c_str(), F_OK), 0) << c.name << s;
        EXPECT_EQ(access((path + ".keep").c_str(), F_OK), 0) << c.name;
    }
    // The companions stay when the file itself cannot be removed.
    write("b.cram.crai", "x");
    removeFileWithIndex(file("b.cram"));
    EXPECT_EQ(access(file("b.cram.crai").c_str(), F_OK), 0);
}

TEST_F(SvMergeFiles, PartialEvidenceFilesJoin)
{
    std::vector<Contig> contigs = {{"chr1", 0, 20000}, {"chr2", 0, 3000}};
    VCFHeader h;
    h.setContigs(contigs, nullptr);
    // Makes one partial file the way the pipeline does: sort_vcf turns raw lines into a compressed
    // VCF whose header carries the contigs.
    auto part = [&](const std::string& name, const std::string& lines) {
        write(name + ".txt", lines);
        sort_vcf("VAdi", &contigs, {file(name + ".txt")}, file(name + ".vcf.gz"), dir_, &h, nullptr);
        return file(name + ".vcf.gz");
    };
    // The positions of a and b interleave on chr1, 500 against 100 and 900, so appending one file
    // to the other would give the wrong order.
    const std::string a = part("a", "chr1\t500\t*\t*\t*\t*\t*\trct=2\nchr2\t10\t*\t*\t*\t*\t*\trct=3\n");
    const std::string b = part("b", "chr1\t100\t*\t*\t*\t*\t*\trct=4\nchr1\t900\t*\t*\t*\t*\t*\trct=5\n");
    // Both modes must give the same records from these inputs.
    for (int mode : {2, 3}) {
        const std::string out = file("merged" + std::to_string(mode) + ".vcf.gz");
        CaptureStderr();
        mergePartialOutputs(mode, "Pelorix", {a, b}, out);
        EXPECT_EQ(GetCapturedStderr(), "hdr contig set size 1\n");
        EXPECT_EQ(testutil::shellOk("zcat " + testutil::quoted(out) + " | grep -v '^#' | cut -f 1,2,8"),
                  "chr1\t100\trct=4\nchr1\t500\trct=2\nchr1\t900\trct=5\nchr2\t10\trct=3\n");
        // The region query works only if the merge also wrote an index for its output.
        EXPECT_EQ(testutil::shellOk("tabix " + testutil::quoted(out) + " chr1:400-600 | cut -f 2"), "500\n");
    }
    // The two put() files fail for different reasons: one starts straight with a data line, the
    // other has a header and column line but no contig lines.
    const struct {
        std::vector<std::string> files;
        const char* message;
    } errors[] = {
        {{file("none.vcf.gz"), a}, "Failed to open file "},
        {{put("nohdr.vcf", "chr1\t5\t*\t*\t*\t*\t*\t.\n")}, "has no contig lines"},
        {{put("nocontig.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n")},
         "has no contig lines"},
    };
    for (const auto& e : errors) {
        CaptureStderr();
        try {
            mergePartialOutputs(2, "Pelorix", e.files, file("bad.vcf.gz"));
            ADD_FAILURE() << "no error: " << e.message;
        } catch (const RuntimeError& x) {
            EXPECT_NE(std::string(x.what()).find(e.message), std::string::npos) << x.what();
        }
        // Capture has to end on the error path too, because gtest allows only one stderr capture
        // at a time and the next round starts another.
        GetCapturedStderr();
    }
}

} // namespace
