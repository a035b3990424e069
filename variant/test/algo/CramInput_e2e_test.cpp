// End-to-end runs of the driver on a CRAM copy of the bundled example data
// (made by samtools, indexed by samtools or with our .bai): every algo reads
// it as it reads the BAM.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/cram/crai_fixture.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

// SAM lines with their tags sorted: CRAM keeps the read group apart from
// the other tags, so it comes back last.
std::string canonical(const std::string& sam)
{
    std::istringstream in(sam);
    std::string line, out;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t'))
            f.push_back(cell);
        // The first eleven SAM columns are mandatory and keep their places; sorting starts at
        // index 11, where the tags begin. The size test also keeps begin() + 11 from pointing past
        // the end on a short line.
        if (f.size() > 11)
            std::sort(f.begin() + 11, f.end());
        for (size_t i = 0; i < f.size(); ++i)
            out += (i ? "\t" : "") + f[i];
        out += '\n';
    }
    return out;
}

// One CRAM, built once, serves the whole suite through the static members, so a test must leave it
// and its .crai as it found them. An empty dir_ stands for a missing samtools: SetUp then skips
// each test and the suite teardown has nothing to delete.
class CramInputRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        const std::string ex = testutil::sourceDir() + "/example";
        ref_ = ex + "/ref.fa";
        bam_ = ex + "/reads.bam";
        dir_ = testutil::scratchDir("craminput");
        // Small slices, so that windows and shards start inside containers.
        cram_ = dir_ + "/in.cram";
        sh("samtools view -C -T " + testutil::quoted(ref_) + " --output-fmt-option seqs_per_slice=500 -o " +
           testutil::quoted(cram_) + " " + testutil::quoted(bam_) + " && samtools index " +
           testutil::quoted(cram_));
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools not installed";
        // The first test moves the .crai away and restores it; this stops a later test at once if
        // the index did not come back.
        ASSERT_FALSE(sh("ls " + testutil::quoted(cram_ + ".crai")).empty());
    }

    static testutil::ProcessResult run(const std::string& input, std::vector<std::string> driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = {"-r", ref_, "-i", input};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }
    static std::string records(const std::string& file)
    {
        // Without -h samtools prints records but no header, so header lines that differ between
        // runs do not enter the comparisons. -T supplies the reference needed to decode a CRAM.
        return sh("samtools view -T " + testutil::quoted(ref_) + " " + testutil::quoted(file));
    }

    static std::string ref_, bam_, cram_, dir_;
};
std::string CramInputRun::ref_, CramInputRun::bam_, CramInputRun::cram_, CramInputRun::dir_;

// The BAM run sets the expected text; the CRAM is then run with its .crai, with a .bai alone, and
// with a damaged .crai beside the .bai. These stages change the index files next to the shared
// CRAM, so they must run in this order, and the last two lines restore the starting state.
TEST_F(CramInputRun, ReadWriterOutputEqualsTheBamInputRun)
{
    const std::string fromBam = dir_ + "/frombam.bam";
    ASSERT_EQ(run(bam_, {"-t", "4"}, {"--algo", "ReadWriter", fromBam}).status, 0);
    const std::string expected = canonical(records(fromBam));
    const std::string decoded = records(cram_);
    // The region '*' selects reads without a position. The count must not be zero, or comparing it
    // later would prove nothing about them.
    const std::string unplaced = sh("samtools view -c " + testutil::quoted(bam_) + " '*'");
    ASSERT_NE(unplaced, "0\n");

    const std::vector<std::string> smallShards = {"-t", "3", "--traverse_param", "1000/100"};
    // An ASSERT in this lambda leaves only the lambda, so the index files are still restored at
    // the end of the test when a run fails. It builds its own argument list because run() has no
    // parameter for environment variables.
    auto check = [&](const std::vector<std::string>& config, const std::map<std::string, std::string>& env) {
        const std::string out = dir_ + "/out.bam";
        std::vector<std::string> args = {"-r", ref_, "-i", cram_};
        args.insert(args.end(), config.begin(), config.end());
        args.insert(args.end(), {"--algo", "ReadWriter", out});
        const auto r = runProcess(testutil::driverPath(), args, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string got = records(out);
        // Record for record what samtools decodes, and the BAM run's records
        // up to the order of their tags; unmapped reads included.
        EXPECT_TRUE(got == decoded);
        EXPECT_TRUE(canonical(got) == expected);
        // A region query needs an index, so this also shows that the driver wrote one for its
        // output.
        EXPECT_EQ(sh("samtools view -c " + testutil::quoted(out) + " '*'"), unplaced);
    };
    {
        SCOPED_TRACE("samtools' .crai");
        check(smallShards, {});
        check({"-t", "8", "--traverse_param", "5000/700"}, {});
    }
    const std::string crai = cram_ + ".crai", saved = dir_ + "/saved.crai";
    craifix::rewrite(cram_, 2, cram_ + ".crai", cram_ + ".bai");
    ASSERT_EQ(std::rename(crai.c_str(), saved.c_str()), 0);
    {
        SCOPED_TRACE("our .bai alone");
        check(smallShards, {});
    }
    // A damaged .crai beside the .bai: read first by default, skipped when
    // the .bai is asked for first.
    sh("echo damaged > " + testutil::quoted(crai));
    const auto damaged = run(cram_, {}, {"--algo", "ReadWriter", dir_ + "/damaged.bam"});
    EXPECT_NE(damaged.status, 0);
    EXPECT_TRUE(contains(damaged.err, "Failed to load index file " + cram_ + ".crai\n")) << damaged.err;
    {
        SCOPED_TRACE(".bai first");
        check(smallShards, {{"cram_index_crai_first", "0"}});
        check(smallShards, {{"cram_index_crai_first", "0"}, {"cram_bai_query_merge", "1"}});
    }
    ASSERT_EQ(std::rename(saved.c_str(), crai.c_str()), 0);
    std::remove((cram_ + ".bai").c_str());
}

TEST_F(CramInputRun, CallersAndMetricsReadItAsTheBam)
{
    auto outputs = [&](const std::string& input, const std::string& tag) {
        const std::string gvcf = dir_ + "/" + tag + ".g.vcf.gz", qd = dir_ + "/" + tag + ".qd.txt";
        const auto r = run(input, {"-t", "4", "--traverse_param", "20000/1000"},
                           {"--algo", "Haplotyper", "--emit_mode", "gvcf", gvcf, "--algo", "QualDistribution", qd});
        // EXPECT rather than ASSERT: a fatal assertion returns without a value and does not
        // compile in a lambda that returns a string.
        EXPECT_EQ(r.status, 0) << r.err;
        // Of the gVCF header only the "##" meta lines are dropped. The "#CHROM" line stays, so the
        // sample names are compared too.
        return sh("zcat " + testutil::quoted(gvcf) + " | grep -v '^##'") +
               sh("grep -v '^#' " + testutil::quoted(qd));
    };
    const std::string fromBam = outputs(bam_, "bam");
    // Guards against two empty outputs passing as equal.
    EXPECT_GT(fromBam.size(), 1000u);
    EXPECT_TRUE(outputs(cram_, "cram") == fromBam);
}

// A read of more CIGAR operations than a BAM record counts (65,535): samtools
// stores "<length>S<span>N" and the real CIGAR in a CG tag in BAM, the
// whole CIGAR in CRAM. Read from either, its aligned bases count; written,
// BAM keeps the tag and CRAM the whole CIGAR, as samtools reads them.
TEST_F(CramInputRun, ReadsWithMoreCigarOperationsThanARecordHolds)
{
    std::string ref;
    {
        std::istringstream fa(sh("samtools faidx " + testutil::quoted(ref_) + " chr20a:1-100000"));
        std::string line;
        std::getline(fa, line);
        while (std::getline(fa, line))
            ref += line;
    }
    // The read needs reference bases up to 500 + 3 * 32800 + 10 = 98910, so a much shorter contig
    // could not supply its last units.
    ASSERT_EQ(ref.size(), 100000u);
    const int units = 32800; // 3M1I each: 65,601 operations with the last 10M
    std::string cigar, seq;
    size_t r = 500;
    // Each unit matches three reference bases and inserts one, so r advances by 3 while the read
    // grows by 4. The inserted base differs from the reference base that follows, so it cannot be
    // taken for a match of it.
    for (int k = 0; k < units; ++k, r += 3) {
        cigar += "3M1I";
        seq += ref.substr(r, 3) + (ref[r + 3] == 'A' ? "C" : "A");
    }
    cigar += "10M";
    seq += ref.substr(r, 10);
    const std::string sam = dir_ + "/long.sam";
    {
        std::ofstream out(sam);
        out << sh("samtools view -H " + testutil::quoted(bam_) + " | grep -v '^@PG'");
        // POS is 1-based, so 501 is r = 500. The read group is the ID of the first @RG line, with
        // its newline stripped so that the record stays on one line.
        out << "long\t0\tchr20a\t501\t60\t" << cigar << "\t*\t0\t0\t" << seq << "\t" << std::string(seq.size(), 'I')
            << "\tRG:Z:"
            << sh("samtools view -H " + testutil::quoted(bam_) + " | grep -m1 '^@RG' | tr '\\t' '\\n' | "
                  "sed -n 's/^ID://p' | tr -d '\\n'")
            << "\n";
    }
    const std::string bam = dir_ + "/long.bam", cram = dir_ + "/long.cram";
    sh("samtools view -b -o " + testutil::quoted(bam) + " " + testutil::quoted(sam) + " && samtools index " +
       testutil::quoted(bam) + " && samtools view -C -T " + testutil::quoted(ref_) + " -o " + testutil::quoted(cram) +
       " " + testutil::quoted(bam) + " && samtools index " + testutil::quoted(cram));
    auto cigarOf = [&](const std::string& file) {
        return sh("samtools view -T " + testutil::quoted(ref_) + " " + testutil::quoted(file) + " | cut -f6");
    };
    ASSERT_EQ(cigarOf(bam), cigar + "\n");
    // 3 * 32800 + 10 = 98410: the inserted bases do not count as aligned. The tabs in the search
    // below make the number match a whole column, not part of a longer one.
    const int aligned = 3 * units + 10;
    for (const std::string& input : {bam, cram}) {
        SCOPED_TRACE(input);
        const std::string cov = dir_ + "/long_cov";
        auto res = run(input, {}, {"--algo", "CoverageMetrics", cov});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(contains(sh("cat " + testutil::quoted(cov + ".sample_summary")),
                             "\t" + std::to_string(aligned) + "\t"));
        for (const char* kind : {".bam", ".cram"}) {
            const std::string out = dir_ + "/long_out" + kind;
            res = run(input, {}, {"--algo", "ReadWriter", out});
            ASSERT_EQ(res.status, 0) << res.err;
            EXPECT_EQ(cigarOf(out), cigar + "\n") << kind;
            // Reduces the tags to their two-letter names separated by spaces, so "CG" can match a
            // name but not letters from two neighbours. samtools drops the tag when it restores
            // the CIGAR, so one seen here would be a leftover.
            const std::string tags = sh("samtools view -T " + testutil::quoted(ref_) + " " + testutil::quoted(out) +
                                        " | cut -f12- | tr '\\t' '\\n' | cut -c1-2 | sort | tr '\\n' ' '");
            EXPECT_FALSE(contains(tags, "CG")) << kind << ": " << tags;
        }
    }
}

TEST_F(CramInputRun, AWrongReferenceIsNamed)
{
    // The same contigs and lengths, every base complemented: the slices'
    // checksums no longer match.
    const std::string wrong = dir_ + "/wrong.fa";
    sh("sed '/^>/!y/ACGTacgt/TGCAtgca/' " + testutil::quoted(ref_) + " > " + testutil::quoted(wrong) +
       " && samtools faidx " + testutil::quoted(wrong));
    const std::string cramBefore = testutil::readFile(cram_);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"one thread", {"-t", "1"}},
        {"small shards", {"-t", "4", "--traverse_param", "1000/100"}},
        {"a region inside the second contig", {"--interval", "chr20b:50001-60000"}},
    };
    const std::string out = dir_ + "/wrong.bam";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-r", wrong, "-i", cram_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--algo", "ReadWriter", out});
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "Failed to read " + cram_ + ": its records do not match the reference " +
                                        wrong + "\n"))
            << r.err;
        // grep -c prints 0 but exits with 1 when nothing matches; "|| true" turns that into
        // success. The prefix pattern also catches an index or temporary file whose name begins
        // with wrong.bam.
        EXPECT_EQ(sh("ls " + testutil::quoted(dir_) + " | grep -c '^wrong\\.bam' || true"), "0\n");
        EXPECT_TRUE(testutil::readFile(cram_) == cramBefore);
    }
}

TEST_F(CramInputRun, ReadOptionErrorsFollowTheHelpText)
{
    const std::string help = "supported cram read options as key/value pairs, separated by \",\":\n"
                             "  decode_md:   1/0 (default: 1)\n";

    struct Case {
        const char* options;
        const char* error;  // null: the run succeeds
    };
    // verbose is accepted though the help text does not list it. When several keys are unknown,
    // one message names them together, separated by ", ".
    const Case cases[] = {
        {"decode_md=0,verbose=0", nullptr},
        {"compressor=gzip", "Error: cram_read_options: Unknown option keys: compressor\n"},
        {"version=3.0,zz=1", "Error: cram_read_options: Unknown option keys: version, zz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = dir_ + "/opt.bam";
        const auto r = run(cram_, {"--cram_read_options", c.options}, {"--algo", "ReadWriter", out});
        if (!c.error) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0);
        // help and error are joined into one search string, so the error must follow the help text
        // directly.
        EXPECT_TRUE(contains(r.err, help + c.error)) << r.err;
    }

    // Without an index the input is refused by name.
    const std::string bare = dir_ + "/bare.cram";
    // Copies the CRAM alone, so neither index exists under the new name.
    sh("cp " + testutil::quoted(cram_) + " " + testutil::quoted(bare));
    const auto r = run(bare, {}, {"--algo", "ReadWriter", dir_ + "/bare.bam"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Failed to find index file for " + bare + ", either .crai or .bai\n")) << r.err;
}

}  // namespace
