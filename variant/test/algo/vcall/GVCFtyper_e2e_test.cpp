// End-to-end runs of the driver with GVCFtyper: option and input errors,
// the input list, the output header and index, on hand-written GVCFs; a
// generated cohort of 200 GVCFs (scripts/gen-gvcf-cohort.py) for the
// equality of sharded and streaming runs; and GVCFs written by our own
// Haplotyper from simulated reads (scripts/gen-variant-data.sh). Outputs are
// checked with bcftools and tabix.

#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/gvcftyper_fixture.h"
#include "driver/run_process.h"
#include "readdata/vcf_test_util.h"

using namespace gvcftest;
using testutil::ProcessResult;
using testutil::runProcess;

namespace {

// Returns what vcftest::capture collects from the command. A caller that cares about failure
// passes status, preset to -1 so that a value never filled in does not read as success; the others
// judge by the text alone.
std::string sh(const std::string& cmd, int* status = nullptr)
{
    return vcftest::capture(cmd, status);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Splits on "\n" and drops it. A final newline gives no extra empty entry, so "a\nb\n" counts as
// two lines and empty text as none; blank lines in between are kept. Tests rely on this when they
// count records with size().
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Runs the driver; stdinPath, when given, becomes its standard input. A run
// that hangs is ended after two minutes (status 1000 + SIGALRM).
ProcessResult driver(const std::vector<std::string>& args, const std::string& stdinPath = "")
{
    // The function passed here prepares the process before the driver runs. stdinPath is captured
    // by value, so it holds its own copy of the path.
    return runProcess(testutil::driverPath(), args, {}, [stdinPath] {
        // A pending alarm is kept across exec, so the timer set here goes on counting in the
        // driver itself and ends it by SIGALRM.
        alarm(120);
        if (!stdinPath.empty()) {
            const int fd = open(stdinPath.c_str(), O_RDONLY);
            if (fd >= 0)
                dup2(fd, 0);
        }
    });
}

// The decompressed output without the run header line (date, command).
std::string body(const std::string& path)
{
    std::string out;
    // 22 is the length of the prefix compared. The other header lines stay in the result, so two
    // runs with equal bodies agree in their header as well as in their records. Comparing
    // decompressed text leaves differences in compression out of account.
    for (const std::string& l : lines(sh("bgzip -dc " + testutil::quoted(path))))
        if (l.compare(0, 22, "##QuorvaneCommandLine.") != 0)
            out += l + "\n";
    return out;
}

bool haveTools(const std::string& extra = "")
{
    int st = -1;
    // extra must begin with " && ", as it is joined to the chain before the redirection. The
    // redirection covers just the last command; what the earlier ones print is captured and
    // dropped. One failing command makes the whole chain nonzero.
    sh("bcftools --version && tabix --version && bgzip --version && samtools --version" + extra +
           " >/dev/null 2>&1",
       &st);
    return st == 0;
}

// ---------------------------------------------------------------- hand-written inputs

std::string line(const char* chrom, int pos, const std::string& ref, const std::string& alt, const std::string& info,
                 const std::string& format, const std::string& sample)
{
    // Ten columns with one sample, newline included. pos is written as given, so it is 1-based as
    // in the VCF format; ID, QUAL and FILTER are left as ".".
    return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\t" +
           format + "\t" + sample + "\n";
}

// A hom-ref block over pos to end, both included. refBase counts from 0, hence pos - 1. DP is 20
// but MIN_DP is 18, so a test can tell which of the two was used: a sum of 38 with a 20-deep
// variant means MIN_DP. The block carries neither AD nor INFO DP.
std::string refBlock(const char* chrom, int pos, int end)
{
    return line(chrom, pos, refBase(static_cast<uint32_t>(pos - 1)), "<NON_REF>", "END=" + std::to_string(end),
                "GT:DP:GQ:MIN_DP:PL", "0/0:20:60:18:0,60,600");
}

// Tests of this suite share one scratch directory, one reference and a few small inputs, built
// once and reached through static members. A null dir_ means a tool is missing, and SetUp then
// skips each test. Tests write their own outputs into the same directory, so a new test should
// pick file names that no shared input uses.
class GVCFtyperRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!haveTools())
            return;
        dir_ = new ScratchDir("gvcftyper_e2e");
        ref_ = new vcalltest::Reference(*dir_);
        const std::string var = "GT:AD:DP:GQ:PL";
        // S1: a deletion over chr1 48-55; S2: a SNP inside it, and one on chr2.
        g1_ = writeGVCF(*dir_, "g1.g.vcf",
                        gvcfHeader("S1") + refBlock("chr1", 1, 47) +
                            line("chr1", 48, "ACGTACGT", "A,<NON_REF>", "DP=20", var,
                                 "1/1:0,20,0:20:60:600,60,0,600,60,600") +
                            refBlock("chr1", 56, 1000) + refBlock("chr2", 1, 500));
        // The blocks stop at 50 and resume at 52 around the SNP at 51, which S1's deletion covers.
        // On chr2 this sample alone has a variant, so S1 must come out as hom-ref there from its
        // block.
        g2_ = writeGVCF(*dir_, "g2.g.vcf",
                        gvcfHeader("S2") + refBlock("chr1", 1, 50) +
                            line("chr1", 51, "G", "T,<NON_REF>", "DP=25", var,
                                 "0/1:12,13,0:25:99:300,0,300,340,340,680") +
                            refBlock("chr1", 52, 1000) + refBlock("chr2", 1, 100) +
                            line("chr2", 101, "A", "C,<NON_REF>", "DP=30", var,
                                 "1/1:0,30,0:30:90:900,90,0,900,90,900") +
                            refBlock("chr2", 102, 500));
        std::string plain = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS9\n" +
                            line("chr1", 5, "A", "G", "DP=3", "GT", "0/1");
        // A well-formed VCF with a sample and a call but no <NON_REF> allele, used to check that
        // an ordinary VCF is refused as input.
        notGVCF_ = writeGVCF(*dir_, "plain.vcf", plain);
        std::string header = gvcfHeader("S8");
        // Only the declared length of chr1 changes. The block below still ends at 1000, within
        // both lengths, so the header is the one thing that disagrees with the reference.
        header.replace(header.find("length=1000"), 11, "length=1200");
        badContig_ = writeGVCF(*dir_, "bad.g.vcf", header + refBlock("chr1", 1, 1000));
    }
    static void TearDownTestSuite()
    {
        // The reference was made inside the scratch directory, so it goes first. Deleting null
        // does nothing, which covers a suite that was skipped before setup.
        delete ref_;
        delete dir_;
        ref_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "bcftools, tabix, bgzip or samtools not installed";
    }

    // Driver options go before --algo and the algorithm's own after it. The order inside algoArgs
    // matters too: the first positional argument is the output and later ones are inputs, while a
    // file given with -v is an input wherever it stands.
    static ProcessResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs,
                             const std::string& stdinPath = "")
    {
        std::vector<std::string> args = driverArgs;
        args.insert(args.end(), {"--algo", "GVCFtyper"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return driver(args, stdinPath);
    }
    // Kept apart from run() so that a test can leave the reference out, as the --merge and
    // missing-reference cases do by passing an empty list.
    static std::vector<std::string> withRef(std::vector<std::string> more = {})
    {
        std::vector<std::string> a = {"-r", ref_->path};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    static ScratchDir* dir_;
    static vcalltest::Reference* ref_;
    static std::string g1_, g2_, notGVCF_, badContig_;
};

ScratchDir* GVCFtyperRun::dir_ = nullptr;
vcalltest::Reference* GVCFtyperRun::ref_ = nullptr;
std::string GVCFtyperRun::g1_, GVCFtyperRun::g2_, GVCFtyperRun::notGVCF_, GVCFtyperRun::badContig_;

// Each case must fail with its own message on standard error and leave no output. A new option
// with a check on its value belongs in this table.
TEST_F(GVCFtyperRun, OptionAndInputErrors)
{
    // The failing cases share this one path, so a single check after the loop shows that none of
    // them left a file behind.
    const std::string out = file("never.vcf.gz");
    spit(file("split.txt"), "grp\tS1\n");
    struct Case {
        std::vector<std::string> driverArgs;
        std::vector<std::string> algoArgs;
        std::string message;
    };
    // The table also pins which check comes first: with neither reference nor inputs, the missing
    // inputs are reported, and the missing reference shows up once an input is given. An option at
    // the very end without its value is reported as unknown. The exclusive pair is tried in both
    // orders, so the check may not depend on which option is read first.
    const std::vector<Case> cases = {
        {withRef(), {"--no_such_option", out, g1_}, "GVCFtyper: unknown option"},
        {withRef(), {"--emit_mode"}, "GVCFtyper: unknown option"},
        {withRef(), {"--emit_mode", "sometimes", out, g1_}, "GVCFtyper: unknown emit mode sometimes"},
        {withRef(), {"--emit_mode", "gvcf", out, g1_}, "GVCFtyper: unknown emit mode gvcf"},
        {withRef(), {"--genotype_model", "x", out, g1_}, "GVCFtyper: unknown genotype model x"},
        {withRef(), {"--max_alt_alleles", "-1", out, g1_}, "GVCFtyper: invalid max_alt_alleles -1"},
        {withRef(), {}, "GVCFtyper: missing output file"},
        {withRef(), {out}, "GVCFtyper: missing input vcf files"},
        {{}, {out}, "GVCFtyper: missing input vcf files"},
        {withRef(), {"--merge", out, g1_}, "GVCFtyper: --merge must not have input reference or bam files"},
        {{}, {"--merge", out}, "GVCFtyper: no partial files for merge"},
        {withRef(), {"--io_threads", "2", "--split_by_sample", file("split.txt"), out, g1_},
         "GVCFtyper: option --split_by_sample and --io_threads are mutually exclusive"},
        {withRef(), {"--split_by_sample", file("split.txt"), "--io_threads", "2", out, g1_},
         "GVCFtyper: option --split_by_sample and --io_threads are mutually exclusive"},
        {{}, {out, g1_}, "Error: GVCFtyper: Missing reference"},
        {withRef(), {out, notGVCF_}, "Input file " + notGVCF_ + " is not a gvcf file"},
        {withRef(), {out, g1_, badContig_}, "contigs in vcf " + badContig_ + " are not compatible with the reference"},
        {withRef(), {out, g1_, file("missing.g.vcf.gz")}, "missing.g.vcf.gz"},
        {withRef(), {"--annotation", "Nonsense", out, g1_}, "GVCFtyper: unknown annotations"},
    };
    for (const Case& c : cases) {
        ProcessResult r = run(c.driverArgs, c.algoArgs);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    // A contig mismatch prints two messages, a general one matched by the table and this one
    // naming the contig. The table holds one message per case, so the second needs a run of its
    // own.
    EXPECT_TRUE(contains(run(withRef(), {out, g1_, badContig_}).err,
                         "Contig chr1 has a different size in the vcf file " + badContig_));

    // Accepted spellings.
    for (const std::vector<std::string>& ok :
         {std::vector<std::string>{"--max_alt_alleles", "0"}, {"--emit_mode", "ALL"}, {"--genotype_model", "Multinomial"},
          {"--io_threads", "0"}, {"--io_threads", "-3"}}) {
        // These sit next to rejected values above: 0 alternate alleles is accepted where -1 is
        // not, and io_threads takes even a negative number. The options go first, then the output,
        // then two valid inputs, so a failure points at the option.
        std::vector<std::string> args = ok;
        args.insert(args.end(), {file("ok.vcf.gz"), g1_, g2_});
        ProcessResult r = run(withRef(), args);
        EXPECT_EQ(r.status, 0) << ok[0] << " " << ok[1] << "\n" << r.err;
    }
}

// Each broken input is run next to a good one, by one thread, by four and by streaming. The same
// message naming file and record must come from all three ways, and no output may remain.
TEST_F(GVCFtyperRun, BadRecordsStopTheRunNamingFileAndRecord)
{
    const std::string var = "GT:AD:DP:GQ:PL";
    // These blocks end at 99 and resume at 101, leaving position 100 free for the record under
    // test.
    const std::string before = refBlock("chr1", 1, 99), after = refBlock("chr1", 101, 1000) + refBlock("chr2", 1, 500);
    // Keeps the first columns fields of a line: each pass moves to the next tab, and the text
    // before the last one found is kept. With 8, the cut falls at the eighth tab, which drops
    // FORMAT and the sample. The line must hold at least that many tabs; a full line from line()
    // has nine.
    auto cut = [](std::string l, int columns) {
        size_t at = 0;
        for (int i = 0; i < columns; i++)
            at = l.find('\t', at + 1);
        return l.substr(0, at) + "\n";
    };
    const std::string snp = line("chr1", 100, "A", "T,<NON_REF>", "DP=25", var, "0/1:12,13,0:25:99:300,0,300,340,340,680");
    // Swapped once indexed: two variant lines of equal length.
    const std::string first = line("chr1", 100, "A", "T,<NON_REF>", "DP=25", var, "0/1:12,13,0:25:99:3,0,3,3,3,6");
    const std::string second = line("chr1", 101, "C", "T,<NON_REF>", "DP=25", var, "0/1:12,13,0:25:99:3,0,3,3,3,6");
    struct Case {
        const char* name;
        std::string body, swappedBody; // the second, when set, replaces the first once indexed
        std::string message;           // %s: the input's path
    } cases[] = {
        {"eight columns", before + cut(snp, 8) + after, "", "Corrupted vcf file %s: record chr1:100 has 8 columns, 10 expected"},
        {"no sample column", before + cut(snp, 9) + after, "",
         "Corrupted vcf file %s: record chr1:100 has 9 columns, 10 expected"},
        {"records out of order", before + first + second + refBlock("chr1", 102, 1000),
         before + second + first + refBlock("chr1", 102, 1000), "Unsorted vcf file %s: record chr1:100 comes after position 101"},
        {"a contig in neither header nor reference", before + snp + after + refBlock("chr3", 1, 50), "",
         "Contig chr3 of record chr3:1 in the vcf file %s is not present in the reference"},
        {"a record past its contig's end", before + snp + after + refBlock("chr2", 501, 510), "",
         "Record chr2:501 of vcf file %s starts past the end of contig chr2 in the reference (500 bases)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string plain = file("broken" + std::to_string(n++) + ".g.vcf"), gz = plain + ".gz";
        // Stored blocks: a rewrite with the same line lengths keeps the index valid.
        spit(plain, gvcfHeader("S3") + c.body);
        // The index is built here from c.body in every case, so this body has to be one that tabix
        // accepts.
        ASSERT_EQ(shell("bgzip -l 0 -f " + testutil::quoted(plain) + " && tabix -f -p vcf " + testutil::quoted(gz)), 0)
            << c.name;
        // tabix refuses to index positions that go backwards, so the sorted body is indexed and
        // the data file alone is then replaced by the unsorted one. Running tabix again at this
        // point would fail.
        if (!c.swappedBody.empty()) {
            spit(plain, gvcfHeader("S3") + c.swappedBody);
            ASSERT_EQ(shell("bgzip -l 0 -f " + testutil::quoted(plain)), 0);
        }
        // The driver names the compressed file it was given, not the plain text it was made from.
        std::string want = c.message;
        want.replace(want.find("%s"), 2, gz);
        // The first two entries of each mode are driver options and the rest belong to the
        // algorithm; the split at begin() + 2 below depends on that layout.
        for (const std::vector<std::string>& mode :
             {std::vector<std::string>{"-t", "1"}, {"-t", "4"}, {"-t", "4", "--io_threads", "2"}}) {
            const std::string out = file("broken.vcf.gz");
            std::vector<std::string> driverArgs = withRef({mode[0], mode[1]});
            std::vector<std::string> algoArgs(mode.begin() + 2, mode.end());
            algoArgs.insert(algoArgs.end(), {out, g1_, gz});
            ProcessResult r = run(driverArgs, algoArgs);
            EXPECT_NE(r.status, 0) << c.name;
            EXPECT_TRUE(contains(r.err, want)) << c.name << "\n" << r.err;
            EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
        }
    }
}

// A path given twice is only a warning, but the sample name it repeats is an error unless
// --uniquify_samples is set.
TEST_F(GVCFtyperRun, RepeatedPathsAndSamples)
{
    const std::string out = file("dup.vcf.gz");
    // g1_ comes in once through -v and once as a positional input after the output, so repeats
    // have to be noticed across both ways of naming inputs.
    ProcessResult r = run(withRef(), {"-v", g1_, out, g1_, g2_});
    EXPECT_NE(r.status, 0);
    const std::string warning = "Warning: GVCFtyper: input file " + g1_ + " specified more than once\n";
    EXPECT_TRUE(contains(r.err, warning)) << r.err;
    // The first and last match are the same, so the warning was printed exactly once, although the
    // path occurs twice.
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning));
    const std::string dup = "GVCFtyper: sample name S1 in " + g1_ + " is a duplicate\n";
    ASSERT_TRUE(contains(r.err, dup)) << r.err;
    EXPECT_NE(r.err.find(dup), r.err.rfind(dup)); // once per copy
    EXPECT_TRUE(contains(r.err, "GVCFtyper: Duplicate sample names")) << r.err;

    // The first S1 keeps its name and the second becomes S1:1. The sample order follows the
    // inputs, with the -v file ahead of the positional ones.
    r = run(withRef(), {"--uniquify_samples", "-v", g1_, out, g1_, g2_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -l " + testutil::quoted(out)), "S1\nS1:1\nS2\n");
}

// A cohort's combined GVCF holds many sample columns per line: each column
// is genotyped as the same sample's own file would be.
TEST_F(GVCFtyperRun, CombinedSampleColumnsGenotypeAsSeparateFiles)
{
    const std::string var = "GT:AD:DP:GQ:PL";
    // One entry per sample, S1 to S5, at chr1:51. The same strings serve as columns of the
    // combined file and as the single column of each separate file, so any difference in the
    // output comes from how the columns were read.
    const std::vector<std::string> at51 = {
        "1/1:0,20,0:20:60:600,60,0,600,60,600", "0/1:12,13,0:25:99:300,0,300,340,340,680",
        "0/0:20,0,0:20:60:0,60,600,60,600,600", "0/1:9,11,0:20:99:280,0,250,310,300,600",
        "1/1:0,31,0:31:93:930,93,0,930,93,930"};
    const std::vector<std::string> at300 = {
        "0/0:18,0,0:18:54:0,54,540,54,540,540", "0/0:22,0,0:22:66:0,66,660,66,660,660",
        "0/1:10,10,0:20:99:290,0,290,320,320,640", "0/0:25,0,0:25:75:0,75,750,75,750,750",
        "0/0:19,0,0:19:57:0,57,570,57,570,570"};
    const size_t n = at51.size();
    auto joined = [](const std::vector<std::string>& columns) {
        std::string out;
        for (const std::string& c : columns)
            out += (out.empty() ? "" : "\t") + c;
        return out;
    };
    // Writes a reference block for several samples by repeating the last column of the
    // single-sample line. That column still ends in the line's newline, which is cut from each
    // copy and put back once at the end. For one sample the result equals refBlock().
    auto blocks = [&](const char* chrom, int pos, int end, size_t samples) {
        const std::string one = tabs(refBlock(chrom, pos, end)).back();
        std::string l = refBlock(chrom, pos, end);
        l.pop_back(); // its newline
        for (size_t k = 1; k < samples; ++k)
            l += "\t" + one.substr(0, one.size() - 1);
        return l + "\n";
    };
    // INFO DP: the depth of the line's samples (the third FORMAT value).
    auto depth = [](const std::vector<std::string>& columns) {
        // Finds the second ':' of each column and reads the number after it; stoi stops at the
        // next ':'. For the five columns at 51 this gives 20 + 25 + 20 + 20 + 31 = 116, the sum a
        // joint run gets from the separate files, so INFO DP can agree between the two outputs.
        int dp = 0;
        for (const std::string& c : columns)
            dp += std::stoi(c.substr(c.find(':', c.find(':') + 1) + 1));
        return "DP=" + std::to_string(dp);
    };
    // Builds a whole GVCF for count samples starting at index first: (0, n) gives the combined
    // file and (k, 1) the file of one sample. Both have the same record boundaries. The ALT at 300
    // is chosen to differ from whatever base the reference has there.
    auto body_of = [&](size_t first, size_t count, const std::string& names) {
        const std::vector<std::string> a(at51.begin() + first, at51.begin() + first + count),
            b(at300.begin() + first, at300.begin() + first + count);
        return gvcfHeader(names) + blocks("chr1", 1, 50, count) +
               line("chr1", 51, "G", "T,<NON_REF>", depth(a), var, joined(a)) + blocks("chr1", 52, 299, count) +
               line("chr1", 300, refBase(299), std::string(refBase(299) == "A" ? "C" : "A") + ",<NON_REF>", depth(b),
                    var, joined(b)) +
               blocks("chr1", 301, 1000, count) + blocks("chr2", 1, 500, count);
    };
    // Tabs between the names, as they become the sample columns of the header line.
    std::string names;
    for (size_t k = 0; k < n; ++k)
        names += (k ? "\t" : "") + std::string("S") + std::to_string(k + 1);
    const std::string combined = writeGVCF(*dir_, "combined.g.vcf", body_of(0, n, names));
    const std::string outCombined = file("combined.vcf.gz"), outSeparate = file("separate.vcf.gz");
    // The list grows to -v, first input, output, remaining inputs. The output goes in right after
    // the first input, since -v consumes that one and the first positional argument is the output.
    std::vector<std::string> separate = {"-v"};
    for (size_t k = 0; k < n; ++k) {
        separate.push_back(writeGVCF(*dir_, "single" + std::to_string(k) + ".g.vcf",
                                     body_of(k, 1, "S" + std::to_string(k + 1))));
        if (k == 0)
            separate.push_back(outSeparate);
    }
    ProcessResult r = run(withRef(), {"-v", combined, outCombined});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(withRef(), separate);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = body(outSeparate);
    // Guards the comparison below against two equally empty outputs. Only 51 and 300 vary, and
    // reference blocks write no records in the default emit mode.
    EXPECT_EQ(dataLines(expected).size(), 2u);
    EXPECT_EQ(body(outCombined), expected);
    // The genotypes are also checked against the input columns, which would catch an error that
    // both outputs share.
    EXPECT_EQ(sh("bcftools query -f '[%GT ]\\n' " + testutil::quoted(outCombined)),
              "1/1 0/1 0/0 0/1 1/1 \n0/0 0/0 0/1 0/0 0/0 \n");
}

// An output followed by "-" makes the driver read input paths from standard input, one per line,
// in addition to files given with -v.
TEST_F(GVCFtyperRun, InputListFromStandardInput)
{
    // A path longer than any line buffer, a line ending in "\r\n" and empty
    // lines.
    std::string longDir = dir_->path();
    // Each level adds 121 characters, so ten levels add 1210. The length is spread over several
    // directories because a single name is commonly limited to 255 bytes.
    for (int i = 0; i < 10; i++)
        longDir += "/" + std::string(120, static_cast<char>('a' + i));
    std::filesystem::create_directories(longDir);
    const std::string longPath = longDir + "/g2.g.vcf.gz";
    std::filesystem::copy_file(g2_, longPath);
    // The index is looked for beside its data file, so it has to move along with the copy.
    std::filesystem::copy_file(g2_ + ".tbi", longPath + ".tbi");
    ASSERT_GT(longPath.size(), 1100u);
    spit(file("list.txt"), "\n" + longPath + "\r\n\n");
    const std::string out = file("stdin.vcf.gz");
    // The samples come out as S1 and S2: the -v file counts together with the one path in the
    // list, and the blank lines and the "\r" have left no trace.
    ProcessResult r = run(withRef(), {"-v", g1_, out, "-"}, file("list.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -l " + testutil::quoted(out)), "S1\nS2\n");

    spit(file("empty.txt"), "");
    r = run(withRef(), {out, "-"}, file("empty.txt"));
    EXPECT_TRUE(contains(r.err, "GVCFtyper: missing input vcf files")) << r.err;
    // "-" elsewhere is an ordinary path.
    r = run(withRef(), {out, "-", g1_}, file("list.txt"));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Failed to open vcf file -")) << r.err;
}

// The help text is a contract: the listed options must be exactly these, and the options meant for
// internal use stay out of it although the driver accepts them.
TEST_F(GVCFtyperRun, HelpListsTheDocumentedOptions)
{
    ProcessResult r = runProcess(testutil::driverPath(), {"--help", "algo", "GVCFtyper"});
    EXPECT_TRUE(contains(r.err, "Usage for GVCFtyper:\n  driver -r reference.fasta [driver_options] \\\n"
                                "         --algo GVCFtyper -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n"))
        << r.err;
    const std::vector<std::string> listed = {"annotation", "dbsnp",          "vcf",
                                             "call_conf",  "emit_conf",      "emit_mode",
                                             "genotype_model", "max_alt_alleles"};
    int options = 0;
    // An option with a short form starts after two spaces, a long-only one after six. The usage
    // line with --algo is indented by nine and so is not counted. The total must match the list,
    // so adding an option to the help means adding it here.
    for (const std::string& l : lines(r.err))
        options += l.compare(0, 3, "  -") == 0 || l.compare(0, 8, "      --") == 0;
    EXPECT_EQ(options, static_cast<int>(listed.size())) << r.err;
    // The trailing space keeps a name from matching a longer option that starts the same way.
    for (const std::string& o : listed)
        EXPECT_TRUE(contains(r.err, "--" + o + " ")) << o;
    for (const char* hidden : {"io_threads", "merge", "uniquify_samples", "split_by_sample"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;
}

// The progress lines appear above 100 inputs. Running with exactly 100 and then 101 pins the limit
// from both sides.
TEST_F(GVCFtyperRun, ProgressLinesAboveAHundredInputs)
{
    const std::string many = file("many");
    std::filesystem::create_directories(many);
    std::string list;
    for (int i = 0; i < 101; i++) {
        const std::string p = many + "/g" + std::to_string(i) + ".g.vcf.gz";
        // The copies all hold sample S1, which is why the runs below need --uniquify_samples.
        std::filesystem::copy_file(g1_, p);
        std::filesystem::copy_file(g1_ + ".tbi", p + ".tbi");
        list += p + "\n";
    }
    spit(file("101.txt"), list);
    // Drops the last path. The search starts before the final newline, so it finds the one that
    // ends the hundredth line, and the + 1 keeps that newline.
    spit(file("100.txt"), list.substr(0, list.rfind('\n', list.size() - 2) + 1));
    for (int n : {100, 101}) {
        const std::string out = file("many" + std::to_string(n) + ".vcf.gz");
        ProcessResult r = run(withRef({"-t", "3"}), {"--uniquify_samples", out, "-"},
                              file(std::to_string(n) + ".txt"));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* p : {"Preparing input files (mem ", "Merging input headers (mem ", "Input files ready (mem "})
            EXPECT_EQ(contains(r.err, p), n > 100) << n << " " << p;
        EXPECT_EQ(lines(sh("bcftools query -l " + testutil::quoted(out))).size(), static_cast<size_t>(n));
    }
}

// Joins the two small inputs and checks header, genotypes, index and summed depth on one
// single-threaded run, whose body then serves as the expected result for the other ways of
// running.
TEST_F(GVCFtyperRun, OutputHeaderRecordsAndIndex)
{
    const std::string out = file("joint.vcf.gz");
    ProcessResult r = run(withRef({"-t", "1"}), {out, g1_, g2_});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    const std::string header = sh("bcftools view -h " + testutil::quoted(out), &st);
    ASSERT_EQ(st, 0);
    for (const char* present : {"##INFO=<ID=AC,", "##INFO=<ID=AF,", "##INFO=<ID=AN,", "##INFO=<ID=DP,",
                                "##FORMAT=<ID=GT,", "##FORMAT=<ID=PL,", "##contig=<ID=chr1,length=1000",
                                "##QuorvaneCommandLine.GVCFtyper=", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"})
        EXPECT_TRUE(contains(header, present)) << present;
    // These describe reference blocks, the <NON_REF> allele or a filter, none of which the joint
    // output uses; they must not be copied over from the input headers.
    for (const char* absent : {"GVCFBlock", "##ALT=<ID=NON_REF", "##INFO=<ID=END,", "##FILTER=<ID=LowQual"})
        EXPECT_FALSE(contains(header, absent)) << absent;

    const std::string records = sh("bcftools query -f '%CHROM:%POS %REF %ALT [%GT ]\\n' " + testutil::quoted(out), &st);
    EXPECT_EQ(st, 0);
    // At 51, S1 has lost the base on both copies through its deletion, so it is called 2/2 with
    // "*" as second ALT, while S2 keeps its own 0/1 for T. Where only one sample has a variant,
    // the other's block gives 0/0. The format leaves a space after each genotype, hence the one
    // before the newline.
    EXPECT_EQ(records, "chr1:48 ACGTACGT A 1/1 0/0 \n"
                       "chr1:51 G T,* 2/2 0/1 \n"
                       "chr2:101 A C 0/0 1/1 \n");
    // The index finds records by region.
    EXPECT_EQ(sh("tabix -l " + testutil::quoted(out)), "chr1\nchr2\n");
    // Two records, though only one starts in 50-60: the deletion starts at 48 but reaches 55, so
    // the index has to account for the length of REF.
    EXPECT_EQ(lines(sh("tabix " + testutil::quoted(out) + " chr1:50-60")).size(), 2u);
    EXPECT_EQ(lines(sh("bcftools view -H -r chr2:90-110 " + testutil::quoted(out))).size(), 1u);
    // DP of the two inputs summed: S2's block has no INFO DP, its MIN_DP counts.
    EXPECT_EQ(sh("bcftools query -f '%DP\\n' -r chr1:48 " + testutil::quoted(out)), "38\n");

    // The shard seam at 50 lies inside the deletion; the same records with
    // any sharding, thread count or streaming.
    const std::string expected = body(out);
    // The second setting has shards of 7 bases, shorter than the 8-base deletion, so wherever the
    // seams fall the deletion has to cross one.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "4", "--traverse_param", "50/10"},
        {"-t", "8", "--traverse_param", "7/3"},
    };
    for (const auto& d : runs) {
        // 0 runs by shards, a positive number by streaming.
        for (const char* io : {"0", "2"}) {
            const std::string other = file("other.vcf.gz");
            r = run(withRef(d), {"--io_threads", io, other, g1_, g2_});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(body(other), expected) << d[3] << " io " << io;
        }
    }
}

// Merged INFO values come from whatever keys the inputs hold; the output
// header must declare every INFO key its records carry, or tools that parse
// by type (BCF conversion) fail on the file.
TEST_F(GVCFtyperRun, EveryWrittenInfoKeyIsDeclared)
{
    // Two rank sums, so that excluding one leaves the rank-sum annotator in use.
    const std::string rankSums = "##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description=\"Base rank sum\">\n"
                                 "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"MQ rank sum\">\n";
    // Makes a one-sample GVCF with a SNP at chr1:51 and the given INFO text. With declareDp false,
    // the header line for INFO DP is removed together with its newline, so that no blank line
    // stays in the header.
    auto input = [&](const std::string& name, const std::string& sample, bool declareDp, const std::string& info) {
        std::string header = gvcfHeader(sample, rankSums);
        if (!declareDp) {
            const size_t at = header.find("##INFO=<ID=DP,");
            header.erase(at, header.find('\n', at) + 1 - at);
        }
        return writeGVCF(*dir_, name,
                         header + refBlock("chr1", 1, 50) +
                             line("chr1", 51, "G", "T,<NON_REF>", info, "GT:AD:DP:GQ:PL",
                                  "0/1:12,13,0:25:99:300,0,300,340,340,680") +
                             refBlock("chr1", 52, 1000) + refBlock("chr2", 1, 500));
    };
    const std::string withDp = input("withdp.g.vcf", "D1", true, "BaseQRankSum=1.5;DP=25;MQRankSum=0.5");
    const std::string noDp = input("nodp.g.vcf", "D2", false, "BaseQRankSum=1.5;MQRankSum=0.5");
    struct Case {
        const char* what;
        std::vector<std::string> algoArgs;
        std::vector<std::string> inputs;
        bool dpWritten;
    };
    // dpWritten says whether the output record should carry INFO DP. It is false when no input
    // declares the key and when the key is excluded, and true when at least one input supplies it.
    // The last case excludes one of two rank sums while the other stays in use.
    const Case cases[] = {
        {"no input declares DP", {}, {noDp}, false},
        {"DP excluded", {"--annotation", "!DP"}, {withDp}, false},
        {"rank sum excluded", {"--annotation", "!MQRankSum"}, {withDp, noDp}, true},
    };
    for (const Case& c : cases) {
        for (const char* io : {"0", "2"}) {
            const std::string out = file("declared.vcf.gz");
            std::vector<std::string> args = {"--io_threads", io};
            args.insert(args.end(), c.algoArgs.begin(), c.algoArgs.end());
            args.push_back(out);
            args.insert(args.end(), c.inputs.begin(), c.inputs.end());
            ProcessResult r = run(withRef({"-t", "2"}), args);
            ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
            int st = -1;
            // Writing BCF makes bcftools look up the type of each INFO key in the header. The
            // message is searched for as well as the status, so that a mere warning about an
            // undeclared key fails the test too.
            const std::string err = sh("bcftools view -Ob -o /dev/null " + testutil::quoted(out) + " 2>&1", &st);
            EXPECT_EQ(st, 0) << c.what << " io " << io << ": " << err;
            EXPECT_FALSE(contains(err, "is not defined")) << c.what << " io " << io << ": " << err;
            const std::string dp = sh("bcftools query -f '%INFO/DP\\n' -r chr1:51 " + testutil::quoted(out));
            // bcftools prints "." for a key the record lacks. Empty text means that no record was
            // found at 51, which counts as not written.
            EXPECT_EQ(dp != ".\n" && !dp.empty(), c.dpWritten) << c.what << " io " << io << ": " << dp;
        }
    }
}

// IDs and the DB flag must come out the same by shards and by streaming.
TEST_F(GVCFtyperRun, DbsnpIdsInBothWaysOfRunning)
{
    // rs51 has the ALT that S2 carries and is taken over. rs101 lies at the position of S2's A to
    // C change but lists A to G, so that record must keep "." as its ID: the allele has to match,
    // not just the position.
    const std::string dbsnp = writeGVCF(*dir_, "dbsnp.vcf",
                                        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                        "##contig=<ID=chr2,length=500>\n"
                                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                        "chr1\t51\trs51\tG\tT\t.\t.\t.\nchr2\t101\trs101\tA\tG\t.\t.\t.\n");
    std::string first;
    for (const char* io : {"0", "3"}) {
        const std::string out = file("db.vcf.gz");
        ProcessResult r = run(withRef({"-t", "4"}), {"--io_threads", io, "-d", dbsnp, out, g1_, g2_});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sh("bcftools query -f '%POS %ID %INFO/DB\\n' " + testutil::quoted(out)), "48 . .\n51 rs51 1\n101 . .\n") << io;
        // The first pass stores its own output as the reference; the comparison takes effect from
        // the second pass on.
        if (first.empty())
            first = body(out);
        EXPECT_EQ(body(out), first) << io;
    }
}

// ---------------------------------------------------------------- generated cohort

class GVCFtyperCohort : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!haveTools(" && python3 --version"))
            return;
        dir_ = new ScratchDir("gvcftyper_cohort");
        // The same script makes the same bytes: the cohort is made once under
        // the test directory and shared by the suite's test processes.
        const std::string script = testutil::sourceDir() + "/scripts/gen-gvcf-cohort.py";
        const char* root = getenv("VARIANT_TEST_TMP");
        char key[24];
        // The hash of the script's bytes becomes part of the directory name, so an edited script
        // gets a fresh cohort instead of reusing an old one.
        snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(slurp(script)));
        // Lies outside the scratch directory, so TearDownTestSuite leaves it for later processes.
        // An empty VARIANT_TEST_TMP is treated like an unset one.
        data_ = std::string(root && *root ? root : "/tmp") + "/gvcftyper_cohort_200_" + key;
        // list.txt is the mark of a finished cohort: it is written after the script has succeeded
        // and becomes visible here only through the rename.
        if (!std::filesystem::exists(data_ + "/list.txt")) {
            const std::string made = dir_->file("cohort");
            int st = -1;
            const std::string log =
                sh("python3 " + testutil::quoted(script) + " " + testutil::quoted(made) +
                       " 200 --contigs c1:6000,c2:3000 --jobs 4 2>&1",
                   &st);
            if (st != 0) {
                fprintf(stderr, "%s\n", log.c_str());
                return;
            }
            std::string list;
            // The paths name the final directory, not the one the files are in now, since the list
            // is read after the move.
            for (int i = 1; i <= 200; i++)
                list += data_ + "/gvcf/" + sampleFile(i) + "\n";
            spit(made + "/list.txt", list);
            // Whole or not at all; another process may have placed it first.
            std::error_code ec;
            // The overload with an error code does not throw. Renaming onto a directory that
            // already has content fails, and the copy placed there first is used instead; its
            // bytes are the same.
            std::filesystem::rename(made, data_, ec);
        }
        // Looks at what is in place rather than at the result of the rename, so a cohort put there
        // by another process counts as well.
        ready_ = std::filesystem::exists(data_ + "/list.txt");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Missing tools leave dir_ null and skip the test. If the tools are there but the cohort could
    // not be made, ready_ stays false and the test fails, so a broken generator does not pass as a
    // skip.
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "bcftools, tabix, bgzip, samtools or python3 not installed";
        ASSERT_TRUE(ready_);
    }

    // The inputs come from a list on standard input, the cohort's own unless list names another.
    // The trailing "-" must stay last to be read as that list.
    static ProcessResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs,
                             const std::string& out, const std::string& list = "")
    {
        std::vector<std::string> args = {"-r", data("ref.fa")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "GVCFtyper"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        args.insert(args.end(), {out, "-"});
        return driver(args, list.empty() ? data("list.txt") : list);
    }
    static std::string data(const std::string& name) { return data_ + "/" + name; }
    // Numbers start at 1 and are padded to four digits: 3 gives S0003.g.vcf.gz.
    static std::string sampleFile(int i)
    {
        char name[32];
        snprintf(name, sizeof name, "S%04d.g.vcf.gz", i);
        return name;
    }

    static ScratchDir* dir_;
    static std::string data_;
    static bool ready_;
};

ScratchDir* GVCFtyperCohort::dir_ = nullptr;
std::string GVCFtyperCohort::data_;
bool GVCFtyperCohort::ready_ = false;

// One single-threaded run sets the expected text; runs with more threads, other shard sizes and
// several numbers of streaming threads must reproduce it exactly.
TEST_F(GVCFtyperCohort, OutputDoesNotDependOnThreadsShardingOrStreaming)
{
    const std::string base = dir_->file("base.vcf.gz");
    ProcessResult r = run({"-t", "1"}, {}, base);
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    sh("bcftools view " + testutil::quoted(base) + " > /dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(sh("tabix -l " + testutil::quoted(base)), "c1\nc2\n");
    const std::string expected = body(base);
    const std::vector<std::string> records = dataLines(expected);
    // Stops the test if the cohort yields too little, since equal but nearly empty outputs would
    // prove nothing.
    ASSERT_GT(records.size(), 200u);
    // Some sites carry "*" from other samples' deletions.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& l) {
        // Column 4, counted from 0, is ALT. An allele "*" stands alone or follows another one
        // after a comma.
        const std::string alt = tabs(l)[4];
        return alt == "*" || contains(alt, ",*");
    }));
    // Positions strictly rise within a contig: nothing is written twice.
    std::map<std::string, long> last;
    for (const std::string& l : records) {
        const std::vector<std::string> f = tabs(l);
        const long pos = std::stol(f[1]);
        // The first record of a contig is compared with 0, which passes because positions start at
        // 1. The comparison is strict, so two records at one position fail just as a step
        // backwards does.
        EXPECT_LT(last.count(f[0]) ? last[f[0]] : 0L, pos) << l.substr(0, 40);
        last[f[0]] = pos;
    }

    // Tiny shards put many deletions across shard seams.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "37/7"},
    };
    for (const auto& d : runs) {
        const std::string out = dir_->file("shard.vcf.gz");
        r = run(d, {}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(body(out), expected) << d.back();
    }
    // These runs combine streaming with explicit shard settings, so the two options are also
    // tested together.
    for (const char* io : {"1", "4", "8"}) {
        const std::string out = dir_->file("stream.vcf.gz");
        r = run({"-t", "8", "--traverse_param", "2000/300"}, {"--io_threads", io}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(body(out), expected) << "io_threads " << io;
    }
}

// Every input stays open for the run: 200 GVCFs pass a soft limit of 128
// open files that the hard limit allows raising (as a cohort of thousands
// passes the usual 1024).
TEST_F(GVCFtyperCohort, ManyInputsPassALowSoftLimitOfOpenFiles)
{
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // An unlimited hard limit is let through. Otherwise it has to leave ample room above 200
    // inputs, or the driver could not raise its soft limit far enough.
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2048)
        GTEST_SKIP() << "hard limit of open files below 2048";
    const std::string out = dir_->file("lowlimit.vcf.gz");
    const std::string list = data("list.txt");
    // Calls runProcess directly because this run needs a setup function of its own, which lowers
    // the limit and also connects the list to standard input.
    const ProcessResult r = runProcess(
        testutil::driverPath(), {"-t", "4", "-r", data("ref.fa"), "--algo", "GVCFtyper", out, "-"}, {}, [list] {
            struct rlimit low;
            getrlimit(RLIMIT_NOFILE, &low);
            // Only the soft limit drops. The hard limit must stay, since an unprivileged process
            // cannot raise it again and the driver depends on that headroom.
            low.rlim_cur = 128;
            setrlimit(RLIMIT_NOFILE, &low);
            const int fd = open(list.c_str(), O_RDONLY);
            if (fd >= 0)
                dup2(fd, 0);
        });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(dataLines(body(out)).size(), 200u);
}

// Compares shards with streaming on a restricted region, and also checks that no record starts
// outside the requested intervals, which an equality check alone would miss.
TEST_F(GVCFtyperCohort, IntervalsAndEmitModesAgreeBetweenShardsAndStreaming)
{
    const std::vector<std::string> intervals = {"--interval", "c1:1001-3000,c1:3500-3600,c2:500-2500"};
    for (const char* mode : {"variant", "confident"}) {
        std::vector<std::string> d = intervals;
        d.insert(d.end(), {"-t", "8"});
        const std::string base = dir_->file("ibase.vcf.gz");
        ProcessResult r = run(d, {"--emit_mode", mode}, base);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string expected = body(base);
        for (const std::string& l : dataLines(expected)) {
            const std::vector<std::string> f = tabs(l);
            const long p = std::stol(f[1]);
            // Both ends of an interval belong to it, and a record is judged by its start. The two
            // c1 intervals leave 3001 to 3499 out, so a run that merged them into one range would
            // fail here.
            const bool inside = f[0] == "c1" ? (p >= 1001 && p <= 3000) || (p >= 3500 && p <= 3600)
                                             : p >= 500 && p <= 2500;
            EXPECT_TRUE(inside) << mode << " " << f[0] << ":" << p;
        }
        for (const char* io : {"3"}) {
            const std::string out = dir_->file("istream.vcf.gz");
            r = run(d, {"--emit_mode", mode, "--io_threads", io}, out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(body(out), expected) << mode << " io_threads " << io;
        }
    }
}

// Damage in the middle of one input must end the run with a message naming that file, with and
// without streaming, and without leaving an output.
TEST_F(GVCFtyperCohort, CorruptInputIsReportedWithoutHanging)
{
    const std::string bad = dir_->file("bad");
    std::filesystem::create_directories(bad);
    std::string list;
    for (int i = 1; i <= 6; i++) {
        const std::string name = sampleFile(i);
        const std::string from = data("gvcf/" + name), to = bad + "/" + name;
        // Works on copies, because the cohort directory is shared with other tests and processes
        // and must not change.
        std::filesystem::copy_file(from, to);
        std::filesystem::copy_file(from + ".tbi", to + ".tbi");
        list += to + "\n";
    }
    // Flip bytes in the middle of one input's compressed data.
    const std::string victim = bad + "/S0003.g.vcf.gz";
    // XOR with a nonzero value changes each of the 200 bytes and keeps the file size. The start of
    // the file, with its header, and the index stay intact, so the damage is met while reading
    // records rather than when opening the file.
    std::string bytes = slurp(victim);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 200; i++)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    spit(victim, bytes);
    spit(bad + "/list.txt", list);
    for (const char* io : {"0", "1", "4"}) {
        const std::string out = dir_->file("corrupt.vcf.gz");
        ProcessResult r = run({"-t", "4"}, {"--io_threads", io}, out, bad + "/list.txt");
        EXPECT_NE(r.status, 0) << io;
        // Statuses from 1000 up mean death by a signal, SIGALRM after a hang included. The driver
        // has to notice the error and exit by itself.
        EXPECT_LT(r.status, 1000) << "hung or crashed, io_threads " << io;
        EXPECT_TRUE(contains(r.err, "Failed to read vcf file " + victim)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << io;
    }
}

// ---------------------------------------------------------------- Haplotyper's GVCFs

class GVCFtyperOnHaplotyper : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // bwa without arguments reports failure, but a pipeline takes the status of its last
        // command, so grep decides whether bwa is present. The pipe binds tighter than &&, which
        // keeps it a single link of the chain.
        if (!haveTools(" && bwa 2>&1 | grep -q Version && command -v art_illumina && "
                       "test -r /usr/share/doc/vt/examples/ref/20.fa.gz"))
            return;
        dir_ = new ScratchDir("gvcftyper_hap");
        // Starts true and is cleared by the first step that fails, which also ends the loop. A
        // failed preparation therefore fails the tests, while missing tools skip them.
        ready_ = true;
        // Two samples of the same reference slice, variants planted every 400
        // and every 300 bases; the second one's reads renamed to sample S2.
        for (int s = 1; s <= 2 && ready_; s++) {
            const std::string d = dir_->file("d" + std::to_string(s));
            int st = -1;
            const std::string q = testutil::quoted(d);
            std::string log = sh("bash " + testutil::quoted(testutil::sourceDir() + "/scripts/gen-variant-data.sh") + " " + q +
                                     " 10100001 12000 30 " + (s == 1 ? "400" : "300") + " 2>&1",
                                 &st);
            // The sample name in the BAM header is replaced for each data set, since joint
            // genotyping rejects duplicate names. The index has to be built after the header is
            // rewritten. Each later stage runs only if the one before it succeeded, and log
            // gathers their output for the failure report.
            if (st == 0)
                log += sh("samtools view -H " + q + "/reads.bam | sed 's/SM:NA12878/SM:S" + std::to_string(s) + "/' > " + q +
                              "/h.sam && samtools reheader " + q + "/h.sam " + q + "/reads.bam > " + q +
                              "/s.bam && samtools index " + q + "/s.bam 2>&1",
                          &st);
            if (st == 0) {
                // Both samples are called against the reference in d1, the same file that run()
                // passes to the joint calling.
                ProcessResult r = runProcess(testutil::driverPath(),
                                             {"-t", "4", "-r", dir_->file("d1/ref.fa"), "-i", d + "/s.bam", "--algo",
                                              "Haplotyper", "--emit_mode", "gvcf", gvcf(s)});
                st = r.status;
                log += r.err;
            }
            ready_ = st == 0;
            if (!ready_)
                fprintf(stderr, "%s\n", log.c_str());
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "bcftools, tabix, samtools, bwa, art_illumina or vt-examples not installed";
        ASSERT_TRUE(ready_);
    }
    static std::string gvcf(int s) { return dir_->file("s" + std::to_string(s) + ".g.vcf.gz"); }
    // The two inputs are appended after algoArgs, so the caller's list has to end with the output
    // path.
    static ProcessResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = {"-r", dir_->file("d1/ref.fa")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "GVCFtyper"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        args.insert(args.end(), {gvcf(1), gvcf(2)});
        return driver(args);
    }

    static ScratchDir* dir_;
    static bool ready_;
};

ScratchDir* GVCFtyperOnHaplotyper::dir_ = nullptr;
bool GVCFtyperOnHaplotyper::ready_ = false;

// Checks the joint records against the two input GVCFs, read back through bcftools, instead of
// against stored results.
TEST_F(GVCFtyperOnHaplotyper, JointCallsCarryTheSamplesGenotypesAndDepths)
{
    const std::string out = dir_->file("joint.vcf.gz");
    ProcessResult r = run({"-t", "1"}, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    sh("bcftools view " + testutil::quoted(out) + " >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(sh("tabix -l " + testutil::quoted(out)), "chr20v\n");
    // Splits into POS, REF, ALT and DP at indexes 0 to 3, followed by GT, AD and DP for each
    // sample.
    const std::vector<std::string> sites = lines(sh("bcftools query -f '%POS\\t%REF\\t%ALT\\t%DP[\\t%GT\\t%AD\\t%DP]\\n' " + testutil::quoted(out)));
    ASSERT_GT(sites.size(), 50u);

    // Each input's own view of a site: its GT, AD and depth where its variant
    // record starts, else its reference block's depth.
    std::vector<std::vector<std::vector<std::string>>> inputs(3);
    for (int k = 1; k <= 2; k++)
        for (const std::string& l :
             lines(sh("bcftools query -f '%POS\\t%INFO/DP\\t[%GT\\t%AD\\t%DP\\t%MIN_DP]\\t%END\\n' " +
                      testutil::quoted(gvcf(k)))))
            inputs[static_cast<size_t>(k)].push_back(tabs(l));
    // Returns the first record of input k that spans pos, as the seven fields queried above, with
    // the start at 0 and the end at 6. In file order a deletion that began earlier wins over a
    // record inside it. An empty result means the position is not covered, which the size check in
    // the caller turns into a failure.
    auto covering = [&](int k, long pos) {
        for (const std::vector<std::string>& rec : inputs[static_cast<size_t>(k)])
            if (std::stol(rec[0]) <= pos && pos <= std::stol(rec[6]))
                return rec;
        return std::vector<std::string>();
    };
    size_t checked = 0;
    for (const std::string& s : sites) {
        const std::vector<std::string> f = tabs(s);
        long dp = 0;
        for (int k = 1; k <= 2; k++) {
            const std::vector<std::string> own = covering(k, std::stol(f[0]));
            ASSERT_EQ(own.size(), 7u) << s;
            // False when the input's record only spans the site, as a deletion that starts further
            // left does. Its genotype is then not compared, but its depth still counts in the sum.
            const bool starts = own[0] == f[0];
            const bool block = own[1] == ".";
            // A block has no INFO DP: its depth is its MIN_DP.
            dp += std::stol(block ? own[5] : own[1]);
            // Start of sample k's three fields: 4 for the first, 7 for the second.
            const size_t c = 4 + 3 * static_cast<size_t>(k - 1);
            // Sites with several ALTs are left out, because there the allele numbers of the joint
            // record need not be those of the input.
            if (starts && !block && own[2] != "0/0" && !contains(f[2], ",")) {
                // A single ALT: the input's own call, its depths for REF and ALT.
                EXPECT_EQ(f[c], own[2]) << s;
                // The input's AD has one more entry, for <NON_REF>, expected to be 0: a joint
                // "12,13" matches an input "12,13,0".
                EXPECT_EQ(f[c + 1] + ",0", own[3]) << s;
                checked++;
            } else if (block) {
                // Without AD: the depth, then a zero for every ALT.
                std::string ad = own[5];
                // Runs once more than there are commas, thus once per ALT. With ALT "T,*" and a
                // MIN_DP of 18, the expected AD is "18,0,0".
                for (long a = std::count(f[2].begin(), f[2].end(), ','); a >= 0; a--)
                    ad += ",0";
                EXPECT_EQ(f[c + 1], ad) << s;
            }
        }
        EXPECT_EQ(std::to_string(dp), f[3]) << s;
    }
    // Makes sure the genotype comparison was reached often enough, as its condition could
    // otherwise filter out nearly every site unnoticed.
    EXPECT_GT(checked, 40u);

    // No record keeps a reference base every allele shares at its end.
    for (const std::string& s : sites) {
        const std::vector<std::string> f = tabs(s);
        if (f[1].size() < 2)
            continue;
        // Stays true only if each ALT is longer than one base, is not "*" and ends like REF. REF
        // GCA with ALT TCA would fail, as it can be written shorter; REF GA with ALT A passes,
        // since trimming would leave the ALT empty.
        bool allShare = true;
        std::vector<std::string> alts;
        split_string(f[2], ",", alts);
        for (const std::string& a : alts)
            allShare = allShare && a != "*" && a.back() == f[1].back() && a.size() > 1;
        EXPECT_FALSE(allShare) << s;
    }
}

// Repeats the comparison of the ways of running on GVCFs from real calling, whose records are less
// regular than the generated ones.
TEST_F(GVCFtyperOnHaplotyper, SameOutputForEveryWayOfRunning)
{
    const std::string base = dir_->file("base.vcf.gz");
    ASSERT_EQ(run({"-t", "1"}, {base}).status, 0);
    const std::string expected = body(base);
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs = {
        {{"-t", "8"}, {}},
        {{"-t", "8", "--traverse_param", "1000/100"}, {}},
        {{"-t", "8"}, {"--io_threads", "4"}},
    };
    for (const auto& [d, a] : runs) {
        const std::string out = dir_->file("again.vcf.gz");
        std::vector<std::string> algo = a;
        algo.push_back(out);
        ProcessResult r = run(d, algo);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(body(out), expected) << d.back();
    }
}

// The modes are nested: what variant writes must also be in confident and in all, which add sites
// without a variant.
TEST_F(GVCFtyperOnHaplotyper, EmitModesAddNonVariantSites)
{
    std::map<std::string, std::vector<std::string>> out;
    for (const char* mode : {"variant", "confident", "all"}) {
        const std::string path = dir_->file(std::string(mode) + ".vcf.gz");
        ProcessResult r = run({"-t", "4"}, {"--emit_mode", mode, path});
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        sh("bcftools view " + testutil::quoted(path) + " >/dev/null", &st);
        EXPECT_EQ(st, 0) << mode;
        out[mode] = dataLines(body(path));
    }
    // Expects more than ten confident sites per variant one, so a mode that adds just a handful of
    // sites is caught.
    EXPECT_LT(out["variant"].size() * 10, out["confident"].size());
    EXPECT_LE(out["confident"].size(), out["all"].size());
    // The reference slice is 12000 bases long, so this asks for a record at nearly every position.
    EXPECT_GT(out["all"].size(), 11900u);
    // Variant sites are the same records in every mode.
    const std::set<std::string> confident(out["confident"].begin(), out["confident"].end());
    const std::set<std::string> all(out["all"].begin(), out["all"].end());
    // Whole lines are compared, so QUAL, INFO and sample values have to agree as well as the
    // position. The sets make each lookup quick among thousands of lines.
    for (const std::string& l : out["variant"]) {
        EXPECT_TRUE(confident.count(l)) << l.substr(0, 60);
        EXPECT_TRUE(all.count(l)) << l.substr(0, 60);
    }
}

// An interval that starts inside a called deletion (S1's at chr1:48) gives
// the records a whole-contig run gives there: positions the deletion removes
// are not written as hom-ref sites carrying the deletion's QUAL.
TEST_F(GVCFtyperRun, IntervalStartingInsideADeletionKeepsTheWholeRunRecords)
{
    // Selects by start position. The deletion at 48 overlaps the interval but starts before it, so
    // it is left out on both sides whether or not the interval run writes it.
    const std::string startsIn50to70 = " | awk '$1==\"chr1\" && $2>=50 && $2<=70'";
    for (const char* io : {"0", "2"}) { // by shards, streaming
        for (const char* mode : {"variant", "confident", "all"}) {
            SCOPED_TRACE(std::string(mode) + " io_threads " + io);
            const std::string whole = file("whole.vcf.gz"), part = file("part.vcf.gz");
            ProcessResult r = run(withRef({"-t", "2"}), {"--emit_mode", mode, "--io_threads", io, whole, g1_, g2_});
            ASSERT_EQ(r.status, 0) << r.err;
            // Position 50 is among the bases 49 to 55 that the deletion removes. This run
            // therefore has to learn of the deletion from a record that starts before its
            // interval, as the whole run does in passing.
            r = run(withRef({"-t", "2", "--interval", "chr1:50-70"}),
                    {"--emit_mode", mode, "--io_threads", io, part, g1_, g2_});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(sh("bcftools view -H " + testutil::quoted(part) + startsIn50to70),
                      sh("bcftools view -H " + testutil::quoted(whole) + startsIn50to70));
        }
    }
}

} // namespace
