// End-to-end runs of the driver with CNV: the count table checked cell by
// cell against samtools, tables that do not depend on the thread count or
// the shard size, the option and mode errors and the set-up rejections.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/metrics/driver_run_fixture.h"

using metricstest::q;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

// A reference of three contigs (the last without targets), two BAM files
// holding three samples in four read groups, made with a fixed seed: plain,
// reverse, duplicate, QC-failed, secondary, supplementary and placed
// unmapped records, with deletions and insertions. Targets overlap, so
// merging and splitting both act.
class CnvRun : public metricstest::DriverRun<struct CnvRunTag> {
protected:
    static constexpr int kLen1 = 20000, kLen2 = 6000, kLen3 = 3000;

    // Runs once for the suite. Without samtools it returns before anything is made, and SetUp then
    // names in1.bam.bai, which exists only after both BAM files went through sort and index.
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("cnvrun");
        std::mt19937 rng(2511);
        // The standard fixes the output of mt19937 but not the algorithms of its distributions, so
        // a plain remainder gives the same data with any library. Each call advances the one
        // generator: adding or moving a draw changes whatever is made after it.
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        {
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}, {"c3", kLen3}}) {
                fa << '>' << name << '\n';
                // A newline after 60 bases and after the last one; faidx needs lines of equal
                // length within a contig, except the last.
                for (int i = 0; i < len; ++i)
                    fa << "ACGT"[pick(4)] << ((i + 1) % 60 == 0 || i + 1 == len ? "\n" : "");
            }
        }
        std::ostringstream bed;
        // Counts on across contigs, t0 to t15, because the driver refuses a target name that
        // occurs twice.
        int serial = 0;
        for (auto [name, len, n] : {std::tuple<const char*, int, int>{"c1", kLen1, 12}, {"c2", kLen2, 4}}) {
            for (int i = 0; i < n; ++i) {
                // On c1 the slots are 19400 / 12 = 1616 apart, with a shift of up to 199 and a
                // length of 100 to 1299. A gap can thus shrink to 1616 - 199 - 1299 = 118 bases,
                // which the default padding on both sides closes, and the last target still ends
                // before 20000.
                const int start = 300 + i * ((len - 600) / n) + pick(200);
                bed << name << '\t' << start << '\t' << start + 100 + pick(1200) << "\tt" << serial++ << '\n';
            }
        }
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a driver reads it.
        std::ofstream(dir_ + "/targets.bed") << bed.str();

        const std::string sq = "@SQ\tSN:c1\tLN:" + std::to_string(kLen1) + "\n@SQ\tSN:c2\tLN:" +
                               std::to_string(kLen2) + "\n@SQ\tSN:c3\tLN:" + std::to_string(kLen3) + "\n";
        // Sample b has a read group in either file, r1 and r4, so its column must add up over
        // files. A and a differ in case alone and must stay two samples.
        const char* groups[2][2] = {{"r1", "r2"}, {"r3", "r4"}};
        for (int file = 0; file < 2; ++file) {
            std::ostringstream sam;
            sam << "@HD\tVN:1.6\tSO:unsorted\n" << sq;
            if (file == 0)
                sam << "@RG\tID:r1\tSM:b\n@RG\tID:r2\tSM:A\n";
            else
                sam << "@RG\tID:r3\tSM:a\n@RG\tID:r4\tSM:b\n";
            for (int i = 0; i < 3000; ++i) {
                const int c = pick(10);
                // Six in ten reads fall on c1, three on c2 and one on c3, which has no target.
                const char* contig = c < 6 ? "c1" : c < 9 ? "c2" : "c3";
                const int clen = c < 6 ? kLen1 : c < 9 ? kLen2 : kLen3;
                const int len = 40 + pick(80);
                // The largest start is clen - len - 10, so that even with a 5-base deletion a read
                // ends inside its contig.
                const int pos = 1 + pick(clen - len - 10);
                // Ten equally likely flags. The default filter tested below, 0x604, drops 0x400,
                // 0x200, 0x4 and 0x410, so about six in ten records count, among them the
                // secondary 0x100 and the supplementary 0x800.
                static const int flags[] = {0, 16, 0, 16, 0x400, 0x200, 0x100, 0x800, 0x4, 0x10 | 0x400};
                const int flag = flags[pick(10)];
                std::string cigar = std::to_string(len) + "M";
                const int shape = pick(6);
                // Operations that consume read bases must add up to len or the record is
                // malformed: 15 + 3 + (len - 18) for the insertion, while 5D consumes none. The
                // shortest read, 40, leaves each last part positive.
                if (shape == 0)
                    cigar = "20M5D" + std::to_string(len - 20) + "M";
                else if (shape == 1)
                    cigar = "10S" + std::to_string(len - 10) + "M";
                else if (shape == 2)
                    cigar = "15M3I" + std::to_string(len - 18) + "M";
                std::string seq;
                for (int k = 0; k < len; ++k)
                    seq += "ACGT"[pick(4)];
                // An unmapped record keeps its contig and position but has no CIGAR, so it lands
                // among the placed reads and must be dropped by its flag.
                sam << 'q' << file << '_' << i << '\t' << flag << '\t' << contig << '\t' << pos << "\t60\t"
                    << (flag & 4 ? "*" : cigar) << "\t*\t0\t0\t" << seq << "\t*\tRG:Z:" << groups[file][pick(2)]
                    << '\n';
            }
            const std::string base = dir_ + "/in" + std::to_string(file);
            std::ofstream(base + ".sam") << sam.str();
            sh("samtools sort -o " + q(base + ".bam") + " " + q(base + ".sam") + " 2>/dev/null && samtools index " +
               q(base + ".bam"));
        }
        sh("cd " + q(dir_) + " && samtools faidx ref.fa");
    }

    void SetUp() override { startTest("in1.bam.bai", "samtools"); }

    std::vector<std::string> inputs() const
    {
        return {"-r", dir_ + "/ref.fa", "-i", dir_ + "/in0.bam", "-i", dir_ + "/in1.bam"};
    }
    // driver [driver args] --algo CNV [options]
    testutil::ProcessResult run(std::vector<std::string> driver, const std::vector<std::string>& options)
    {
        driver.insert(driver.end(), {"--algo", "CNV"});
        driver.insert(driver.end(), options.begin(), options.end());
        return runProcess(testutil::driverPath(), driver);
    }
    testutil::ProcessResult coverage(std::vector<std::string> driver, const std::string& out,
                                     std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = inputs();
        args.insert(args.end(), driver.begin(), driver.end());
        // The output path is a positional argument after the --create_coverage flag, so these go
        // last and the extra options before them.
        extra.insert(extra.end(), {"--target", dir_ + "/targets.bed", "--create_coverage", out});
        return run(args, extra);
    }
    std::string writeBed(const std::string& name, const std::string& text)
    {
        std::ofstream(out_ + "/" + name) << text;
        return out_ + "/" + name;
    }
};

TEST_F(CnvRun, CountsEqualSamtoolsPerReadGroupAndTarget)
{
    const std::string out = out_ + "/counts.tsv";
    const auto r = coverage({"-t", "4"}, out, {"--debug", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Sample list (total 3):\n1. A\n2. a\n3. b\n"), std::string::npos) << r.err;
    // The prepared targets, as the debug dump beside the output lists them;
    // samtools counts each read group of each sample over each of them.
    std::istringstream bed(readFile(out + ".processed.bed"));
    // In the order of the table's columns, with the file each read group sits in. Column b is the
    // sum of r1 in in0 and r4 in in1.
    const std::vector<std::vector<std::pair<std::string, std::string>>> groups = {
        {{"r2", "in0"}}, {{"r3", "in1"}}, {{"r1", "in0"}, {"r4", "in1"}}};
    std::vector<std::string> labels;
    std::string script;
    std::string line;
    while (std::getline(bed, line)) {
        std::istringstream f(line);
        std::string contig, name;
        uint64_t start = 0, end = 0;
        f >> contig >> start >> end >> name;
        labels.push_back(contig + '\t' + std::to_string(start) + '\t' + std::to_string(end) + '\t' + name);
        // BED intervals are 0-based and half-open, samtools regions 1-based and closed: 300 to 400
        // becomes 301-400.
        const std::string region = contig + ':' + std::to_string(start + 1) + '-' + std::to_string(end);
        // One samtools call per target, sample and read group; the loop that adds up the counts
        // must walk in this very order.
        for (const auto& sample : groups)
            for (const auto& [rg, file] : sample)
                script += "samtools view -c -F 0x604 -r " + rg + ' ' + q(dir_ + "/" + file + ".bam") + ' ' +
                          q(region) + ";\n";
    }
    // Guards against a dump that is missing or nearly empty, for which the comparison below would
    // prove little.
    ASSERT_GT(labels.size(), 8u);
    std::istringstream counts(sh(script));
    std::string expected;
    for (const std::string& label : labels) {
        expected += label;
        for (const auto& sample : groups) {
            long total = 0;
            for (size_t k = 0; k < sample.size(); ++k) {
                // Stays -1 when the counts run out, so a missing count shows up as a wrong total
                // and not as a plausible 0.
                long n = -1;
                counts >> n;
                total += n;
            }
            expected += '\t' + std::to_string(total);
        }
        expected += '\n';
    }
    const std::string table = readFile(out);
    ASSERT_EQ(table.rfind("##fileFormat  = tsv\n##title= Read counts per target and sample\n"
                          "contig\tstart\tstop\tname\tA\ta\tb\n", 0), 0u) << table;
    // Skips the header: the tab, the b and the newline that end the column line are three
    // characters.
    const std::string rows = table.substr(table.find("\tb\n") + 3);
    EXPECT_EQ(rows, expected);
    // Padding 250 merged neighbours and the long ones were cut; c3 has no
    // target.
    EXPECT_EQ(rows.find("c3\t"), std::string::npos);
    // Merged targets join their names with a bar and pieces of a split one get a numbered suffix;
    // both must occur or the run would not cover these steps.
    EXPECT_NE(rows.find("|t"), std::string::npos) << "no targets were merged";
    EXPECT_NE(rows.find("_1\t"), std::string::npos) << "no target was split";
    // Secondary and supplementary records count; without the mask's
    // duplicate bit duplicates count as well.
    const auto dups = coverage({}, out_ + "/dups.tsv", {"--read_flag_mask", "pass=0x400"});
    ASSERT_EQ(dups.status, 0) << dups.err;
    EXPECT_NE(readFile(out_ + "/dups.tsv"), table);
    // A second mask option edits what the first left: duplicates still pass.
    const auto both = coverage({}, out_ + "/both.tsv",
                               {"--read_flag_mask", "pass=0x400", "--read_flag_mask", "drop=0x100"});
    ASSERT_EQ(both.status, 0) << both.err;
    const auto last = coverage({}, out_ + "/last.tsv", {"--read_flag_mask", "drop=0x100"});
    ASSERT_EQ(last.status, 0) << last.err;
    // The two runs share the drop option. Were the first mask option forgotten when the second is
    // read, the tables would be equal.
    EXPECT_NE(readFile(out_ + "/both.tsv"), readFile(out_ + "/last.tsv"));
}

TEST_F(CnvRun, TablesDoNotDependOnThreadsOrShards)
{
    const auto one = coverage({"-t", "1"}, out_ + "/one.tsv");
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string a = readFile(out_ + "/one.tsv");
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "1000/100"},
          {"-t", "3", "--traverse_param", "2500/97"}}) {
        const auto r = coverage(driver, out_ + "/many.tsv");
        // Asserted before the comparison because many.tsv is reused: after a failed run it could
        // still hold the table of the round before.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(out_ + "/many.tsv"), a) << driver.back();
    }
}

TEST_F(CnvRun, OptionAndModeErrors)
{
    const std::string t = dir_ + "/targets.bed";
    const std::string o = out_ + "/o";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Each case breaks one rule and expects its message. 99999999999 does not fit 32 bits, 1e999
    // exceeds the largest double, about 1.8e308, and nmin 100 is refused against the default kmax.
    // Where the BED file is passed as --coverage or --pon, the option check has to come before
    // that file is parsed, or another error could appear first.
    const std::vector<Case> cases = {
        {{"--target", t, "--target_padding", "x1", "--create_coverage", o}, "CNV: Invalid target_padding value x1."},
        {{"--target", t, "--target_padding", "-1", "--create_coverage", o},
         "CNV: target_padding value -1 is not an integer >= 0."},
        {{"--target", t, "--min_target_per_segment", "6", "--create_coverage", o},
         "CNV: min_target_per_segment value 6 is out of range [2, 5]."},
        {{"--target", t, "--truncate_percentile", "50", "--create_coverage", o},
         "CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000]."},
        {{"--target", t, "--kmax", "99999999999", "--create_coverage", o},
         "CNV: kmax value 99999999999 is out of range."},
        {{"--target", t, "--alpha", "1e999", "--create_coverage", o}, "CNV: alpha value 1e999 is out of range."},
        {{"--target", t, "--alpha", "abc", "--create_coverage", o}, "CNV: Invalid alpha value abc."},
        {{"--target", t, "--undo_splits", "none", "--create_coverage", o},
         "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
        {{"--target", t, "--nmin", "100", "--create_coverage", o}, "CNV: nmin should be larger than 4 * kmax."},
        {{"--target", t, "--kmax", "0", "--create_coverage", o}, "CNV: kmax should be a positive integer."},
        {{"--target", t, "--kmax", "-3", "--create_coverage", o}, "CNV: kmax should be a positive integer."},
        {{"--target", t, "--target_min_split", "9", "--create_coverage", o},
         "CNV: Split size is too small to be feasible for CNV."},
        {{"--target", t, "--coverage", t, "--create_coverage", o},
         "CNV: No need to specify --target when coverage file is specified."},
        {{"--target", t, "--pon", t, o},
         "CNV: No need to specify --target when Panel of Normal (PoN) file is specified."},
        {{"--create_coverage", o}, "CNV: missing target file."},
        {{"--target", t, "--create_coverage"}, "CNV: missing output file"},
        {{"--target", t, "--create_coverage", o, o}, "CNV: extra argument after output"},
        {{"--coverage", t, "--create_pon", "--pon", t, o},
         "CNV: You should not define input Panel of Normals(PoN) file to create PoN."},
        {{"--target", t, o},
         "CNV: You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
         "Panel of Normals."},
    };
    for (const Case& c : cases) {
        const auto r = run(inputs(), c.options);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // The checks' order: the reference before the reads.
    const auto noRef = run({"-i", dir_ + "/in0.bam"}, {"--target", t, "--create_coverage", o});
    EXPECT_NE(noRef.err.find("CNV: missing reference"), std::string::npos) << noRef.err;
    const auto noReads = run({"-r", dir_ + "/ref.fa"}, {"--target", t, "--create_coverage", o});
    EXPECT_NE(noReads.err.find("CNV: You need to specify either the input BAM file(s) or input target weight "
                               "file (use --coverage algo option)."),
              std::string::npos)
        << noReads.err;
}

TEST_F(CnvRun, SetUpRejections)
{
    const std::string o = out_ + "/o.tsv";
    auto bedRun = [&](const std::string& text, std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--target", writeBed("t.bed", text), "--create_coverage", o});
        return run(inputs(), extra);
    };
    // Four targets at least 1900 bases apart, too far for the default padding to merge them. Four
    // are refused; a fifth on c2 is enough.
    const std::string four = "c1\t1000\t1100\ta\nc1\t3000\t3100\tb\nc1\t5000\t5100\tc\nc2\t1000\t1100\td\n";
    const auto r4 = bedRun(four, {});
    EXPECT_NE(r4.err.find("Need more target probes for CNV calling."), std::string::npos) << r4.err;
    const auto r5 = bedRun(four + "c2\t3000\t3100\te\n", {});
    EXPECT_EQ(r5.status, 0) << r5.err;
    const auto none = bedRun("chrX\t100\t200\ta\nchrY\t100\t200\tb\n", {});
    EXPECT_NE(none.err.find("Target file does not contain any valid entries."), std::string::npos) << none.err;
    // The second a lies on another contig: names have to be unique over the whole file.
    const auto dup = bedRun(four + "c2\t3000\t3100\ta\n", {});
    EXPECT_NE(dup.err.find("Target name a is not unique."), std::string::npos) << dup.err;
    // Without merging, a target inside its predecessor ends up empty.
    const auto inside = bedRun(four + "c2\t3000\t5000\te\nc2\t3100\t3200\tf\n", {"--target_min_split", "-1"});
    EXPECT_NE(inside.err.find("Error: Invalid input bed file with invalid intervals at target"), std::string::npos)
        << inside.err;
    // A nested pair again, now with merging on: e and f become one, which still leaves enough
    // targets to pass.
    const auto merged = bedRun(four + "c2\t3000\t3400\te\nc2\t3100\t3200\tf\n", {});
    EXPECT_EQ(merged.status, 0) << merged.err;

    // Panel creation needs three samples; the two-sample input is refused.
    const auto two = run({"-r", dir_ + "/ref.fa", "-i", dir_ + "/in0.bam"},
                         {"--target", dir_ + "/targets.bed", "--create_pon", out_ + "/pon.h5"});
    EXPECT_NE(two.err.find("ERROR: Need more than two samples to create a Panel of Normals."), std::string::npos)
        << two.err;
    // in0.bam alone holds samples b and A; the second file adds a. Just the refusal is checked to
    // be gone; whether the panel is then made is not asserted here.
    const auto three = run(inputs(), {"--target", dir_ + "/targets.bed", "--create_pon", out_ + "/pon.h5"});
    EXPECT_EQ(three.err.find("ERROR: Need more than two samples"), std::string::npos) << three.err;

    // Calling takes one sample: a panel over the prepared targets, then
    // two-sample input.
    const auto table = coverage({}, out_ + "/counts.tsv");
    ASSERT_EQ(table.status, 0) << table.err;
    {
        std::vector<Target> targets;
        std::istringstream in(readFile(out_ + "/counts.tsv"));
        std::string line;
        for (int i = 0; i < 3; ++i)
            std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            Target t;
            f >> t.contig >> t.start >> t.end >> t.name;
            targets.push_back(t);
        }
        const auto n = static_cast<int32_t>(targets.size());
        TargetWeightMatrix control(n, 1), normals(n, 1);
        control.targets = normals.targets = targets;
        control.sampleNames = normals.sampleNames = {"x"};
        // Built in memory over exactly the targets the count table lists, with constant factors
        // and variances, because the run only has to get as far as the count of samples.
        PanelOfNormals panel(n, 1, 1, 1, std::vector<double>(size_t(n), 0.5), {1.0},
                             std::vector<double>(size_t(n), 1.0), std::vector<double>(size_t(n), 1.0), targets);
        panel.targetVariances.assign(size_t(n), 0.1);
        panel.targetFactors.assign(size_t(n), 1.0);
        // The panel gets the addresses of two local matrices. They are declared before it, so they
        // are still alive when save runs and when the panel is destroyed.
        panel.fntControlMatrix = &control;
        panel.logNormals = &normals;
        panel.save(out_ + "/pon.h5");
    }
    const auto calls = run(inputs(), {"--pon", out_ + "/pon.h5", out_ + "/calls"});
    EXPECT_NE(calls.err.find("ERROR: Only a single-sample BAM file is supported for CNV call."), std::string::npos)
        << calls.err;
    // One sample from the reads and one from a count table are two as well.
    const auto mixed = run({"-r", dir_ + "/ref.fa", "-i", dir_ + "/in0.bam"},
                           {"--pon", out_ + "/pon.h5", "--coverage", out_ + "/counts.tsv", out_ + "/calls"});
    EXPECT_NE(mixed.err.find("ERROR: Only a single-sample BAM file is supported for CNV call."), std::string::npos)
        << mixed.err;
}

TEST_F(CnvRun, DebugPrintsParametersAndTargetsBesideOutput)
{
    const std::string out = out_ + "/d.tsv";
    const auto r = coverage({"-t", "2"}, out, {"--debug", "1", "--target_padding", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The padding comes from the option and the split size of 500 is the default, so given and
    // default values are both seen in the dump.
    for (const std::string& line :
         {"target = " + dir_ + "/targets.bed.\n", std::string("padding = 10.\n"), std::string("split size = 500.\n"),
          std::string("createPON = False.\n"), std::string("numEigenSamples = -1.\n"), "output file = " + out + ".\n",
          "targetWeights = " + out + ".\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find("cmdline = "), std::string::npos);
    EXPECT_FALSE(readFile(out + ".processed.bed").empty());
    const auto quiet = coverage({}, out_ + "/q.tsv");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("padding = "), std::string::npos);
    // Without debug the target list follows the sample total directly, so the sample names are
    // left out.
    EXPECT_NE(quiet.err.find("Sample list (total 3):\nTarget list (total "), std::string::npos) << quiet.err;
    EXPECT_TRUE(readFile(out_ + "/q.tsv.processed.bed").empty());
}

} // namespace

namespace {

// Count tables of ten normals and a tumour over 150 targets of chr1 and 60
// of chr2, made with a fixed seed: per-target capture efficiency, per-sample
// depth, Gaussian counting noise. The tumour gains half a copy ratio over
// chr1 targets 40-59 and loses half over chr2 targets 20-39.
class CnvFlow : public metricstest::DriverRun<struct CnvFlowTag> {
protected:
    // Targets are numbered on across contigs: 0 to 149 on chr1, 150 to 209 on chr2, so chr2 target
    // 20 is number 170.
    static constexpr int kTargets1 = 150, kTargets2 = 60;

    static void SetUpTestSuite()
    {
        dir_ = testutil::scratchDir("cnvflow");
        {
            std::ofstream fa(dir_ + "/ref.fa");
            // The index is written by hand, so this set-up needs no samtools. Its columns are
            // name, length, offset of the first base, bases per line and bytes per line.
            std::ofstream fai(dir_ + "/ref.fa.fai");
            long offset = 0;
            for (auto [name, len] : {std::pair<const char*, long>{"chr1", 200000}, {"chr2", 100000}}) {
                fa << '>' << name << '\n';
                // Steps over '>', the name and the newline: chr1 starts at byte 6.
                offset += long(std::string(name).size()) + 2;
                fai << name << '\t' << len << '\t' << offset << "\t60\t61\n";
                for (long i = 0; i < len; i += 60)
                    fa << std::string(size_t(std::min(60L, len - i)), 'A') << '\n';
                // Bases plus one newline per line, rounded up: 200000 + 3334, which puts chr2's
                // first base at 6 + 203334 + 6 = 203346.
                offset += len + (len + 59) / 60;
            }
        }
        std::mt19937 rng(111);
        std::uniform_real_distribution<double> affinity(0.5, 2.0);
        // Drawn once and shared by the tables, so tumour and normals have the same capture bias at
        // a target. It must be filled before writeTable reads it.
        for (int i = 0; i < kTargets1 + kTargets2; ++i)
            affinity_.push_back(affinity(rng));
        std::vector<std::string> normals;
        for (int i = 0; i < 10; ++i)
            normals.push_back("N" + std::to_string(i));
        // The tables are drawn one after another from the same generator, so inserting, moving or
        // resizing one changes the counts in those after it.
        writeTable(dir_ + "/normals.tsv", normals, rng, [](int) { return 1.0; }, kTargets1 + kTargets2);
        writeTable(dir_ + "/tumour.tsv", {"T"}, rng,
                   [](int t) { return t >= 40 && t < 60 ? 1.5 : t >= 170 && t < 190 ? 0.5 : 1.0; },
                   kTargets1 + kTargets2);
        // Three normals over six targets, one of them weak.
        writeTable(dir_ + "/three.tsv", {"A", "B", "C"}, rng, [](int t) { return t == 2 ? 0.1 : 1.0; }, 6);
        // Two samples are one too few for a panel; the six targets have no weak one among them, so
        // the samples are what fails.
        writeTable(dir_ + "/two.tsv", {"A", "B"}, rng, [](int) { return 1.0; }, 6);
        // Five targets with number 2 at a tenth of the depth: filtering leaves 4, while the same
        // weak target in three.tsv leaves 5 of 6.
        writeTable(dir_ + "/five.tsv", {"A", "B", "C"}, rng, [](int t) { return t == 2 ? 0.1 : 1.0; }, 5);
        // Normals whose capture is weak over the last three targets of a
        // deletion (chr1 targets 100-111) that the tumour has no read of.
        writeTable(dir_ + "/weak_normals.tsv", normals, rng, [](int t) { return t >= 109 && t < 112 ? 0.2 : 1.0; },
                   kTargets1 + kTargets2);
        // Level 0 makes the mean and the noise 0, so these twelve counts are exactly 0.
        writeTable(dir_ + "/deleted.tsv", {"T"}, rng, [](int t) { return t >= 100 && t < 112 ? 0.0 : 1.0; },
                   kTargets1 + kTargets2);
    }

    template <class Level>
    static void writeTable(const std::string& path, const std::vector<std::string>& samples, std::mt19937& rng,
                           Level level, int numTargets)
    {
        std::ofstream out(path);
        out << "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";
        std::uniform_real_distribution<double> depth(0.8, 1.2);
        std::vector<double> depths;
        for (const auto& s : samples) {
            out << '\t' << s;
            depths.push_back(depth(rng));
        }
        out << '\n';
        std::normal_distribution<double> unit(0, 1);
        for (int t = 0; t < numTargets; ++t) {
            const bool first = t < kTargets1;
            // Starts are 1200 apart and targets 200 long. The last one on chr1 ends at 1000 + 1200
            // * 149 + 200 = 180000, inside its 200000 bases.
            const int start = 1000 + 1200 * (first ? t : t - kTargets1);
            out << (first ? "chr1" : "chr2") << '\t' << start << '\t' << start + 200 << "\tt" << t;
            for (double d : depths) {
                // At level 1 the mean lies between 300 * 0.5 * 0.8 = 120 and 300 * 2 * 1.2 = 720.
                const double mean = 300 * affinity_[size_t(t)] * d * level(t);
                // Noise with a standard deviation of sqrt(mean), as for a Poisson count: 20 at a
                // mean of 400. The clamp keeps a low draw from becoming a negative count.
                out << '\t' << std::max(0L, std::lround(mean + std::sqrt(mean) * unit(rng)));
            }
            out << '\n';
        }
    }

    void SetUp() override { startTest("ref.fa.fai", "nothing"); }

    testutil::ProcessResult cnv(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa", "--algo", "CNV"};
        args.insert(args.end(), options.begin(), options.end());
        return runProcess(testutil::driverPath(), args);
    }

    struct SegmentRow {
        // The mean stays text so that a test can compare its exact digits; line is kept for
        // failure messages.
        std::string line, sample, contig, mean, call;
        long start = 0, end = 0, probes = 0;
    };

    // The rows of a segment table; its header line goes to header.
    static std::vector<SegmentRow> readSegmentTable(const std::string& path, std::string& header)
    {
        std::istringstream in(readFile(path));
        std::getline(in, header);
        std::vector<SegmentRow> rows;
        SegmentRow r;
        while (std::getline(in, r.line)) {
            std::istringstream f(r.line);
            f >> r.sample >> r.contig >> r.start >> r.end >> r.probes >> r.mean >> r.call;
            rows.push_back(r);
        }
        return rows;
    }

    static bool exists(const std::string& path)
    {
        struct stat s;
        return stat(path.c_str(), &s) == 0;
    }

    static inline std::vector<double> affinity_;
};

} // namespace

TEST_F(CnvFlow, PanelThenCallsOfAGainAndALoss)
{
    const std::string pon = out_ + "/pon.h5";
    const auto made = cnv({"--coverage", dir_ + "/normals.tsv", "--create_pon", pon});
    ASSERT_EQ(made.status, 0) << made.err;
    // The progress lines in their order.
    size_t at = 0;
    for (const char* line :
         {"Starting QC with 10 eigen-samples.\n", "SVD is done. Starting to apply PoN to calculate tangent normals.\n",
          "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n",
          "SVD is done with ", "Calculating target variances.\n", "Saving panel of normals to "}) {
        // Each search starts where the last one matched, so a line printed too early is not found.
        at = made.err.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << made.err;
    }
    EXPECT_TRUE(exists(pon + ".targetWeights"));
    int st = -1;
    shellOut("h5ls -h >/dev/null 2>&1", &st);
    // The listing is checked only where h5ls is installed; the calls below read the panel in
    // either case.
    if (st == 0) {
        const std::string listing = shellOut("h5ls " + q(pon), &st);
        EXPECT_EQ(st, 0);
        EXPECT_NE(listing.find("log_normals"), std::string::npos) << listing;
    }

    const std::string calls = out_ + "/calls.tsv";
    const auto called = cnv({"--coverage", dir_ + "/tumour.tsv", "--pon", pon, calls});
    ASSERT_EQ(called.status, 0) << called.err;
    EXPECT_TRUE(exists(calls + ".targetWeights"));
    EXPECT_EQ(readFile(calls + ".tn.tsv").rfind("contig\tstart\tstop\tname\tT\n", 0), 0u);

    std::string header;
    const std::vector<SegmentRow> rows = readSegmentTable(calls, header);
    EXPECT_EQ(header, "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    // Each call against the truth of the targets it covers: the gain spans
    // chr1 49001-72200 (targets 40-59), the loss chr2 25001-48200.
    int gains = 0, losses = 0;
    std::string lastContig;
    long lastEnd = 0;
    for (const SegmentRow& r : rows) {
        EXPECT_EQ(r.sample, "T");
        // Within a contig each segment must start after the last one ended; a change of contig
        // starts the check afresh.
        if (r.contig == lastContig) {
            EXPECT_GT(r.start, lastEnd) << r.line;
        }
        lastContig = r.contig;
        lastEnd = r.end;
        // Target 59 ends at 1000 + 1200 * 59 + 200 = 72000 and target 60 at 73200, so the bound of
        // 72200 lets the gain in and keeps its neighbour out. Starts are 1-based: 49000 + 1.
        const bool inGain = r.contig == "chr1" && r.start >= 49001 && r.end <= 72200;
        const bool inLoss = r.contig == "chr2" && r.start >= 25001 && r.end <= 48200;
        if (r.call == "+") {
            ++gains;
            EXPECT_TRUE(inGain) << r.line;
            // The table holds the mean as a plain ratio, hence the logarithm: 1.5 gives 0.585 and
            // 0.5 gives -1, each with a tolerance of 0.2.
            EXPECT_NEAR(std::log2(std::stod(r.mean)), std::log2(1.5), 0.2) << r.line;
        } else if (r.call == "-") {
            ++losses;
            EXPECT_TRUE(inLoss) << r.line;
            EXPECT_NEAR(std::log2(std::stod(r.mean)), -1.0, 0.2) << r.line;
        } else {
            EXPECT_EQ(r.call, "0") << r.line;
            // A neutral row inside either event would be a piece of it that was not called.
            EXPECT_FALSE(inGain || inLoss) << r.line;
        }
    }
    // One row per event: a gain cut into two called pieces fails here.
    EXPECT_EQ(gains, 1);
    EXPECT_EQ(losses, 1);

    // The same run again gives the same table.
    const std::string first = readFile(calls);
    ASSERT_EQ(cnv({"--coverage", dir_ + "/tumour.tsv", "--pon", pon, calls}).status, 0);
    EXPECT_EQ(readFile(calls), first);
}

TEST_F(CnvFlow, PanelSizeTestAndQcFiles)
{
    struct Case {
        const char* table;
        std::vector<std::string> messages; // empty: the panel is made
    } cases[] = {
        {"three.tsv", {}},
        {"two.tsv",
         {"Only 2 samples left after filtering.\n", "Not enough samples left to create Panel of Normals. Exiting..."}},
        {"five.tsv",
         {"Only 4 target probes left after filtering.\n",
          "Not enough target probes left to create Panel of Normals. Exiting..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // A panel name per table, so a file left by one case cannot satisfy the checks of the
        // next.
        const std::string pon = out_ + "/" + c.table + ".h5";
        const auto r = cnv({"--coverage", dir_ + "/" + c.table, "--create_pon", pon});
        if (c.messages.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(exists(pon));
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(exists(pon));
        for (const auto& m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    }

    // QC files come with debug output, and never with no_qc.
    const std::string qc = out_ + "/qc.h5";
    ASSERT_EQ(cnv({"--coverage", dir_ + "/normals.tsv", "--debug", "1", "--create_pon", qc}).status, 0);
    EXPECT_TRUE(exists(qc + ".QC.logNorm.txt"));
    EXPECT_TRUE(exists(qc + ".QC.norm.txt"));
    const std::string noQc = out_ + "/noqc.h5";
    // Debug stays on, so the absence of QC files is due to no_qc alone. The name searched for
    // begins with noqc, which the files of the qc.h5 run do not match.
    const auto r = cnv({"--coverage", dir_ + "/normals.tsv", "--debug", "1", "--no_qc", "--create_pon", noQc});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(noQc));
    EXPECT_EQ(r.err.find("Starting QC"), std::string::npos);
    const std::string listing = shellOut("ls " + q(out_));
    EXPECT_EQ(listing.find("noqc.h5.QC"), std::string::npos) << listing;
}

TEST_F(CnvFlow, PanelThatCannotBeWrittenFailsCleanly)
{
    // A file size limit below the panel's size: the datasets or the closing
    // flush fail. The run names the panel and leaves neither it nor its
    // temporaries behind; it must not crash in the library.
    for (const rlim_t limit : {rlim_t(2048), rlim_t(16384)}) {
        SCOPED_TRACE(limit);
        const std::string pon = out_ + "/limited.h5";
        const auto r = testutil::runProcess(
            testutil::driverPath(),
            {"-r", dir_ + "/ref.fa", "--algo", "CNV", "--coverage", dir_ + "/normals.tsv", "--create_pon", pon}, {},
            [limit] {
                // Soft and hard limit are both lowered. An unprivileged process cannot raise its
                // hard limit again, so this belongs in the launched run and never in the test
                // process.
                struct rlimit lim = {limit, limit};
                setrlimit(RLIMIT_FSIZE, &lim);
            });
        // Writing past the limit raises SIGXFSZ, whose default action kills the process; 255 shows
        // that the run ended with its own error.
        EXPECT_EQ(r.status, 255) << r.err;
        // The panel or its weights file, whichever fills the limit first.
        EXPECT_NE(r.err.find("Error: CNV: Failed to"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(pon), std::string::npos) << r.err;
        // ls -a also shows hidden files, and the bare name matches temporaries with anything
        // before or after it.
        const std::string listing = shellOut("ls -a " + q(out_));
        EXPECT_EQ(listing.find("limited.h5"), std::string::npos) << listing;
    }
}

// Zero counts at a deletion's end where the panel of normals has dropped the
// weak targets: the loss runs to the last deletion target the panel kept, and
// the benchmark scorer counts no edge miss for the targets the table leaves
// out.
TEST_F(CnvFlow, DeletionEndsAtItsLastTargetInThePanel)
{
    const std::string pon = out_ + "/weak.h5";
    const auto made = cnv({"--coverage", dir_ + "/weak_normals.tsv", "--create_pon", pon});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string calls = out_ + "/deleted.tsv";
    const auto called = cnv({"--coverage", dir_ + "/deleted.tsv", "--pon", pon, calls});
    ASSERT_EQ(called.status, 0) << called.err;

    // The targets the panel kept, in the order of the copy ratios.
    std::vector<int> kept;
    {
        std::istringstream tn(readFile(calls + ".tn.tsv"));
        std::string line;
        std::getline(tn, line);
        while (std::getline(tn, line)) {
            std::istringstream f(line);
            std::string contig, start, stop, name;
            f >> contig >> start >> stop >> name;
            kept.push_back(std::stoi(name.substr(1)));
        }
    }
    for (int weak : {109, 110, 111})
        EXPECT_EQ(std::count(kept.begin(), kept.end(), weak), 0) << "t" << weak;
    int first = -1, last = -1;
    for (int t : kept)
        if (t >= 100 && t < 112) {
            // Takes the first kept number once and overwrites last each time, which relies on the
            // table being in target order.
            first = first < 0 ? t : first;
            last = t;
        }
    ASSERT_GE(first, 0);
    // Holds for chr1 only, where the number is also the index on the contig.
    const auto startOf = [](int t) { return 1000 + 1200 * t; };

    std::string header;
    int losses = 0;
    for (const SegmentRow& r : readSegmentTable(calls, header)) {
        if (r.call == "-") {
            ++losses;
            EXPECT_EQ(r.contig, "chr1");
            // The table's start is 1-based: if target 100 is kept, 121000 + 1 = 121001. The end
            // follows the last kept target: were that 108, 1000 + 1200 * 108 + 200 = 130800, not
            // the deletion's 134400.
            EXPECT_EQ(r.start, startOf(first) + 1) << r.line;
            EXPECT_EQ(r.end, startOf(last) + 200) << r.line;
            EXPECT_EQ(r.mean, "0.000000") << r.line;
        } else {
            EXPECT_EQ(r.call, "0") << r.line;
        }
    }
    EXPECT_EQ(losses, 1);

    {
        // Both files close at the end of this block, before the script reads them.
        std::ofstream bed(out_ + "/targets.bed");
        for (int t = 0; t < kTargets1 + kTargets2; ++t) {
            const int start = 1000 + 1200 * (t < kTargets1 ? t : t - kTargets1);
            bed << (t < kTargets1 ? "chr1" : "chr2") << '\t' << start << '\t' << start + 200 << "\tt" << t << '\n';
        }
        // The truth lists the whole event, targets 100 to 111, including the weak ones the panel
        // dropped.
        std::ofstream events(out_ + "/events.tsv");
        events << "event\tcontig\tstart\tend\tfirst_target\tlast_target\ttargets\tcopy_number\n"
               << "E01\tchr1\t" << startOf(100) << '\t' << startOf(111) + 200 << "\t100\t111\t12\t0\n";
    }
    int st = -1;
    const std::string scored =
        shellOut("python3 " + q(testutil::sourceDir() + "/bench/cnv_compare.py") + " " + q(out_ + "/targets.bed") +
                     " " + q(out_ + "/events.tsv") + " " + q("ours=table:" + calls),
                 &st);
    ASSERT_EQ(st, 0) << scored;
    // The ratio is 0, whose logarithm prints as -inf. The row still counts 12 targets, and both
    // edges are 0 off although the called segment ends early.
    EXPECT_NE(scored.find("E01\t0\t12\t-inf\tyes\t+0/+0\t-inf\n"), std::string::npos) << scored;
    EXPECT_NE(scored.find("1 found, 1 meet the targets"), std::string::npos) << scored;
}
