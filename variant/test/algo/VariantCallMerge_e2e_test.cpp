// End-to-end runs of the driver with the test-only FixtureCaller: partial
// outputs of sharded runs merged with --merge equal the unsharded output
// (one file per group when groups are set), and --model splices a model
// file's options and ID into a run.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/vmodel/model_file.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

using testutil::runProcess;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Returns what the command writes to standard output, read to the end before pclose() so that the
// command does not lose its reader. For a pipeline the status is that of its last command, and -1
// stands for a command ended by a signal. If popen() fails the status is left untouched, so
// callers set it to -1 first.
std::string run(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Ranges are 1-based with both ends included, so the first two meet between 1234 and 1235 with no
// gap or overlap. chr1 is 3000 long, so together the three cover the whole reference, with one cut
// inside a contig and one between contigs.
const char* const kShards[] = {"chr1:1-1234", "chr1:1235-3000", "chr2"};

// Each test gets a scratch directory with a generated two-contig reference and runs the driver as
// a separate process. runAll() does the unsharded, sharded and merge runs; the tests then compare
// decompressed text.
class VariantCallMergeEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        int st = -1;
        run("bcftools --version >/dev/null 2>&1 && samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            GTEST_SKIP() << "bcftools or samtools not installed";
        ref = dir.file("ref.fa");
        // The fixed seed gives the same bases on every run and platform, as the sequence of
        // mt19937 is set by the C++ standard.
        std::mt19937 rng(6106);
        std::string fa;
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", 3000}, {"chr2", 1500}}) {
            fa += std::string(">") + name + "\n";
            for (int i = 0; i < len; i++) {
                fa += "ACGT"[rng() % 4];
                // Breaks after 60 bases and after the last one. samtools faidx needs equal line
                // lengths within a contig; 3000 and 1500 are multiples of 60, giving 50 and 25
                // full lines with no empty one at the end.
                if (i % 60 == 59 || i == len - 1)
                    fa += "\n";
            }
        }
        spit(ref, fa);
        ASSERT_EQ(shell("samtools faidx " + testutil::quoted(ref)), 0);
        std::string keys = testutil::sourceDir() + "/variant/data/model_keys/";
        env = {{"QUORVANE_MODEL_CERT", keys + "model_cert.der"}, {"QUORVANE_MODEL_KEY", keys + "model_key.der"}};
        // The driver gets these through env; setting them here as well gives this process, where
        // writeModelFile() is called, the same values.
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
    }

    testutil::ProcessResult driver(std::vector<std::string> driverArgs, const std::vector<std::string>& algoArgs)
    {
        driverArgs.insert(driverArgs.end(), {"--algo", "FixtureCaller"});
        driverArgs.insert(driverArgs.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::testAlgosDriverPath(), driverArgs, env);
    }

    // The unsharded output, partial outputs of the shards, and their merge.
    void runAll(const std::vector<std::string>& algoArgs, const std::string& full, const std::string& merged,
                const std::vector<std::string>& mergeArgs)
    {
        // A failed ASSERT in here ends this helper but not the calling test, which goes on to its
        // own checks.
        std::vector<std::string> args = algoArgs;
        args.push_back(full);
        auto p = driver({"-r", ref, "-t", "2"}, args);
        ASSERT_EQ(p.status, 0) << p.err;
        std::vector<std::string> merge = mergeArgs;
        // The arguments end up as --merge, then mergeArgs, the merged output and the parts in
        // shard order, for example --merge --split_by_sample groups.txt merged.vcf.gz part0.vcf.gz
        // part1.vcf.gz part2.vcf.gz.
        merge.insert(merge.begin(), "--merge");
        merge.push_back(merged);
        int n = 0;
        for (const char* shard : kShards) {
            std::string part = dir.file("part" + std::to_string(n++) + ext(full));
            args = algoArgs;
            args.push_back(part);
            // The shard runs get a --traverse_param that the unsharded run does not, so equal text
            // also shows that the output does not depend on it.
            p = driver({"-r", ref, "-t", "2", "--traverse_param", "300/100", "--shard", shard}, args);
            ASSERT_EQ(p.status, 0) << shard << "\n" << p.err;
            merge.push_back(part);
        }
        p = driver({"-t", "2"}, merge);
        ASSERT_EQ(p.status, 0) << p.err;
        mergeLog = p.err;
    }

    // From the first dot of the file name: ".g.vcf.gz" stays whole, and a
    // dot in a directory name does not count.
    static std::string ext(const std::string& path)
    {
        // The name must contain a dot: without one find() gives npos and substr() throws. For
        // full.g.vcf.gz the result is .g.vcf.gz, which makes the first part part0.g.vcf.gz.
        const size_t name = path.rfind('/') + 1; // 0 without a slash
        return path.substr(path.find('.', name));
    }

    // The text without the run header lines, which hold the date and the
    // command line.
    static std::string text(const std::string& path)
    {
        int st = -1;
        std::string all = run("bgzip -dc " + testutil::quoted(path), &st);
        EXPECT_EQ(st, 0) << path;
        std::string out;
        for (size_t p = 0; p < all.size();) {
            size_t end = all.find('\n', p);
            end = end == std::string::npos ? all.size() : end + 1;
            // The prefix is 22 characters long. Other header lines are kept, so a model ID line
            // still counts in a comparison.
            if (all.compare(p, 22, "##QuorvaneCommandLine.") != 0)
                out.append(all, p, end - p);
            p = end;
        }
        return out;
    }

    ScratchDir dir{"vcall_merge"};
    std::string ref;
    std::map<std::string, std::string> env;
    std::string mergeLog;
};

TEST_F(VariantCallMergeEndToEnd, MergedGvcfPartsEqualTheUnshardedGvcf)
{
    std::string full = dir.file("full.g.vcf.gz"), merged = dir.file("merged.g.vcf.gz");
    runAll({"--emit_mode", "gvcf", "--sample", "S1"}, full, merged, {});
    std::string want = text(full);
    ASSERT_TRUE(contains(want, "<NON_REF>"));
    EXPECT_EQ(text(merged), want);
    // The middle shard leaves reference blocks open at both ends; the merge
    // joins them.
    int st = -1;
    // Open blocks are kept in a partial file on lines starting with #FGQB. They must be there in
    // the middle part and absent from the full output, which the merged text has to equal.
    EXPECT_TRUE(contains(run("bgzip -dc " + testutil::quoted(dir.file("part1.g.vcf.gz")), &st), "\n#FGQB\t"));
    EXPECT_FALSE(contains(want, "#FGQB"));
    EXPECT_EQ(run("bcftools view -H " + testutil::quoted(merged) + " 2>/dev/null | wc -l", &st),
              run("bcftools view -H " + testutil::quoted(full) + " 2>/dev/null | wc -l", &st));
    EXPECT_EQ(shell("test -s " + testutil::quoted(merged) + ".tbi"), 0);
    EXPECT_TRUE(contains(mergeLog, "input file size: ")) << mergeLog;
    // A partial file given to a reader of whole files is named as such.
    const std::string joint = dir.file("joint.vcf.gz");
    auto p = runProcess(testutil::testAlgosDriverPath(),
                        {"-r", ref, "--algo", "GVCFtyper", "-v", dir.file("part1.g.vcf.gz"), joint}, env);
    EXPECT_NE(p.status, 0);
    EXPECT_TRUE(contains(p.err, "part1.g.vcf.gz is a partial file of a sharded run: merge the partial files with "
                                "--merge first"))
        << p.err;
    EXPECT_NE(shell("test -e " + testutil::quoted(joint)), 0);
}

// Outputs of whole runs over separate intervals hold no open blocks: their
// merge holds every record of every file once, in order.
TEST_F(VariantCallMergeEndToEnd, MergedIntervalOutputsKeepEveryRecord)
{
    std::vector<std::string> merge = {"--merge", dir.file("intervals.g.vcf.gz")};
    std::string want;
    int n = 0;
    for (const char* interval : kShards) {
        std::string part = dir.file("interval" + std::to_string(n++) + ".g.vcf.gz");
        auto p = driver({"-r", ref, "-t", "2", "--interval", interval}, {"--emit_mode", "gvcf", "--sample", "S1", part});
        ASSERT_EQ(p.status, 0) << interval << "\n" << p.err;
        std::string t = text(part);
        // Goes from the start of the #CHROM line to its end, so body is the offset of the first
        // record.
        size_t body = t.find('\n', t.find("\n#CHROM\t") + 1) + 1;
        ASSERT_LT(body, t.size()) << interval << ": no records";
        // n has already been raised, so 1 means the first file: its header is kept, and the others
        // add just their records.
        want += n == 1 ? t : t.substr(body);
        merge.push_back(part);
    }
    auto p = driver({"-t", "2"}, merge);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(text(merge[1]), want);
    int st = -1;
    EXPECT_EQ(run("bcftools view -H " + testutil::quoted(merge[1]) + " 2>/dev/null | wc -l", &st),
              run("bgzip -dc " + testutil::quoted(merge[1]) + " | grep -vc '^#'", &st));
    // Our index answers as one that tabix builds.
    std::string copy = dir.file("intervals_copy.g.vcf.gz");
    ASSERT_EQ(shell("cp " + testutil::quoted(merge[1]) + " " + testutil::quoted(copy) + " && tabix -f -p vcf " +
                    testutil::quoted(copy)),
              0);
    // The first region spans the cut between 1234 and 1235, where records of two inputs meet; the
    // second lies inside one input and the last is a whole contig.
    const std::string regions = " chr1:1200-1300 chr1:2000-2100 chr2";
    std::string ours = run("tabix " + testutil::quoted(merge[1]) + regions, &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(ours, "");
    EXPECT_EQ(ours, run("tabix " + testutil::quoted(copy) + regions, &st));
}

TEST_F(VariantCallMergeEndToEnd, MergedPartsWithGroupsGiveOneFilePerGroup)
{
    // Group files are named relative to the run's directory: each run gets
    // its own directory and the same group file.
    std::string groups = dir.file("groups.txt");
    // A line that starts with a tab carries on the group above, so the first group holds S1, S3
    // and S2. The merge lists the same samples on one line in another order; the files still have
    // to match, with the columns as S1, S2, S3.
    spit(groups, "# two groups\n" + dir.file("whole_a.vcf.gz") + "\tS1\tS3\n\tS2\n" + dir.file("whole_b.vcf.gz") +
                     "\tS4\n");
    std::string partGroups = dir.file("merge_groups.txt");
    spit(partGroups, dir.file("merged_a.vcf.gz") + "\tS1\tS2\tS3\n" + dir.file("merged_b.vcf.gz") + "\tS4\n");
    std::vector<std::string> samples = {"--emit_conf", "10", "--sample", "S1", "--sample", "S2",
                                        "--sample",    "S3", "--sample", "S4"};
    std::vector<std::string> args = samples;
    args.insert(args.end(), {"--split_by_sample", groups});
    std::string full = dir.file("whole.vcf.gz"), merged = dir.file("merged.vcf.gz");
    // The partial runs are sharded, so they write unsplit files whatever the
    // groups; the merge splits them.
    runAll(args, full, merged, {"--split_by_sample", partGroups});

    EXPECT_EQ(text(merged), text(full));
    EXPECT_EQ(text(dir.file("merged_a.vcf.gz")), text(dir.file("whole_a.vcf.gz")));
    EXPECT_EQ(text(dir.file("merged_b.vcf.gz")), text(dir.file("whole_b.vcf.gz")));
    std::string a = text(dir.file("merged_a.vcf.gz"));
    EXPECT_TRUE(contains(a, "\tFORMAT\tS1\tS2\tS3\n")) << a.substr(0, 2000);
    EXPECT_TRUE(contains(a, "RECID=1\t"));
    EXPECT_TRUE(contains(text(merged), "\tINFO\n")) << "sites file without sample columns";
    for (const char* f : {"merged_a.vcf.gz", "merged_b.vcf.gz"}) {
        int st = -1;
        run("bcftools view -H " + testutil::quoted(dir.file(f)) + " >/dev/null 2>&1", &st);
        EXPECT_EQ(st, 0) << f;
    }
}

TEST_F(VariantCallMergeEndToEnd, PartsWithoutSamplesAreNotSplit)
{
    std::string groups = dir.file("groups.txt");
    // The runs name no sample, so there is nothing to put in this group and its file must not be
    // made.
    spit(groups, dir.file("never.vcf.gz") + "\tS1\n");
    std::string full = dir.file("sites.vcf.gz"), merged = dir.file("sites_merged.vcf.gz");
    runAll({"--emit_conf", "10"}, full, merged, {"--split_by_sample", groups});
    EXPECT_EQ(text(merged), text(full));
    EXPECT_NE(shell("test -e " + testutil::quoted(dir.file("never.vcf.gz"))), 0);
}

TEST_F(VariantCallMergeEndToEnd, ModelFileOptionsAndIdReachTheOutput)
{
    std::string modelPath = dir.file("fixture.model");
    ASSERT_TRUE(writeModelFile(modelPath, "##Created on 2024-01-01 by Quorvane Inc\n",
                               R"({"algo_name":"FixtureCaller","model_ID":"fixture-7",)"
                               R"("algo_param":"--emit_conf 10"})"));
    std::string typed = dir.file("typed.vcf.gz"), viaModel = dir.file("model.vcf.gz");
    auto p = driver({"-r", ref}, {"--sample", "S1", "--emit_conf", "10", typed});
    ASSERT_EQ(p.status, 0) << p.err;
    p = driver({"-r", ref}, {"--sample", "S1", "--model", modelPath, viaModel});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(contains(p.err, "FixtureCaller: options from model file " + modelPath + ": --emit_conf 10\n"))
        << p.err;

    std::string got = text(viaModel);
    std::string want = text(typed);
    size_t idLine = got.find("##QuorvaneModelID=fixture-7\n");
    ASSERT_NE(idLine, std::string::npos) << got.substr(0, 3000);
    // With the ID line taken out, the rest has to match the run with typed options, which shows
    // that --emit_conf 10 from the model file has the same effect.
    EXPECT_EQ(got.erase(idLine, strlen("##QuorvaneModelID=fixture-7\n")), want);
    int st = -1;
    // Read directly because text() drops the command line. The header records what was typed,
    // --model included, and not the options taken from the file.
    std::string all = run("bgzip -dc " + testutil::quoted(viaModel), &st);
    EXPECT_TRUE(contains(all, "--algo FixtureCaller --sample S1 --model " + modelPath + " " + viaModel + "\""));

    std::string other = dir.file("other.model");
    // A model that names another algorithm has to be refused, with both the caller and the file
    // named in the message.
    ASSERT_TRUE(writeModelFile(other, "", R"({"algo_name":"Haplotyper"})"));
    p = driver({"-r", ref}, {"--model", other, dir.file("x.vcf.gz")});
    EXPECT_NE(p.status, 0);
    EXPECT_TRUE(contains(p.err, "FixtureCaller: Incompatible model file " + other)) << p.err;
}

} // namespace
