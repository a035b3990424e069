// End-to-end runs of the driver with the ReadWriter algo on the bundled
// example data (simulated human chr20 reads aligned by bwa mem, with pairs
// across two contigs and unmapped pairs), checked with samtools.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::listDir;
using testutil::runProcess;
using testutil::contains;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {


// Counts records with samtools. args goes into the shell command as it is, so callers quote file
// names themselves and may add options or regions. No output gives -1, which keeps it apart from a
// true count of zero.
long count(const std::string& args)
{
    const std::string out = sh("samtools view -c " + args);
    return out.empty() ? -1 : std::stol(out);
}

// The fields of the @PG line whose ID is id; empty when there is none.
std::map<std::string, std::string> programLine(const std::string& bam, const std::string& id)
{
    std::istringstream in(sh("samtools view -H " + testutil::quoted(bam)));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("@PG\t", 0) != 0)
            continue;
        std::map<std::string, std::string> f;
        std::istringstream fields(line.substr(4));
        std::string field;
        // A field looks like "ID:bwa": the key is the first two characters and the value starts at
        // index 3. Splitting by position instead of at colons keeps a CL value that contains
        // colons whole.
        while (std::getline(fields, field, '\t'))
            f[field.substr(0, 2)] = field.size() > 3 ? field.substr(3) : "";
        if (f["ID"] == id)
            return f;
    }
    return {};
}

// Runs the driver on the example BAM, with a fresh scratch directory per test. The two input paths
// are static and set once per suite, which includes suites of derived fixtures.
class ReadWriterRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string ex = testutil::sourceDir() + "/example";
        ref_ = ex + "/ref.fa";
        in_ = ex + "/reads.bam";
    }
    void SetUp() override
    {
        // Starts as a failure, so samtools counts as present only if the shell call stores a zero
        // status.
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            GTEST_SKIP() << "samtools not installed";
        struct stat s;
        // Missing example data is a failure, unlike missing samtools, which skips the test.
        ASSERT_EQ(stat(in_.c_str(), &s), 0) << in_;
        dir_ = testutil::scratchDir("readwriter");
    }
    void TearDown() override
    {
        // TearDown() runs after a skip as well, and then dir_ is still empty because SetUp()
        // returned before creating it.
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }

    // driver [driverArgs] -r ref -i in --algo ReadWriter [algoArgs]
    testutil::ProcessResult run(std::vector<std::string> driverArgs,
                                const std::vector<std::string>& algoArgs, bool withInput = true)
    {
        // The order matters. Options after "--algo ReadWriter" belong to the algo, and the tests
        // of the @PG line expect -r and -i ahead of driverArgs in the recorded command.
        std::vector<std::string> args = {"-r", ref_};
        if (withInput)
            args.insert(args.end(), {"-i", in_});
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "ReadWriter"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }

    // Records (no header) of a BAM, or of the input under samtools options.
    std::string records(const std::string& bam, const std::string& options = "")
    {
        // Leaving out the header lets an output be compared with its input although the run adds a
        // @PG line. options is not quoted, so it may hold several samtools arguments.
        return sh("samtools view " + options + " " + testutil::quoted(bam));
    }

    static std::string ref_, in_;
    std::string dir_;
};

std::string ReadWriterRun::ref_, ReadWriterRun::in_;

// Whole runs, one thread count and shard size each.
class ReadWriterWholeRun : public ReadWriterRun,
                           public testing::WithParamInterface<std::vector<std::string>> {
protected:
    // Counts of each region, one line each, through the file's own index.
    std::string regionCounts(const std::string& bam)
    {
        // The list is left for the shell loop to split at blanks. It covers whole contigs, ranges
        // and a single base; 16380-16390 and 65530-65540 cross 16384 and 65536, multiples of the
        // 16 KiB window of a BAI linear index.
        static const char* const regions =
            "chr20a chr20b chr20a:1-1000 chr20a:49001-51000 chr20a:99901-100000 chr20b:1-500 "
            "chr20b:16380-16390 chr20b:65530-65540 chr20a:20000-20000";
        return sh(std::string("for r in ") + regions + "; do samtools view -c " + testutil::quoted(bam) +
                  " $r; done");
    }
};

TEST_P(ReadWriterWholeRun, RewritesEveryRecordOnce)
{
    // A copy, because the parameters are fixed before any scratch directory exists: the word TMP
    // stands in for the path and is replaced here.
    std::vector<std::string> config = GetParam();
    const std::string tmp = dir_ + "/tmp";
    for (std::string& a : config)
        if (a == "TMP")
            a = tmp;
    mkdir(tmp.c_str(), 0700);
    // The output gets a directory of its own, apart from tmp, so that a listing shows exactly what
    // the run put beside it.
    const std::string outDir = dir_ + "/run";
    mkdir(outDir.c_str(), 0755);
    const std::string out = outDir + "/out.bam";
    const auto r = run(config, {out});
    ASSERT_EQ(r.status, 0) << r.err;

    // No part file is left beside the output or in the temporary directory.
    EXPECT_EQ(listDir(outDir), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
    EXPECT_TRUE(listDir(tmp).empty());

    int st = -1;
    shellOut("samtools quickcheck " + testutil::quoted(out), &st);
    EXPECT_EQ(st, 0);
    // Identical records in identical order, unmapped pairs last; the input
    // has pairs across the two contigs too.
    const std::string outRecords = records(out);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files' records in full.
    EXPECT_TRUE(outRecords == records(in_));
    // The region '*' selects the reads without a position; it is quoted so that the shell does not
    // expand it. The two assertions that follow make sure the input really holds unplaced reads
    // and pairs across contigs, without which the comparison would prove less.
    const long unplaced = count(testutil::quoted(in_) + " '*'");
    ASSERT_GT(unplaced, 0);
    ASSERT_GT(count("-e 'rnext != \"=\" && rnext != \"*\"' " + testutil::quoted(in_)), 0);
    // Takes as many records from the end of the output as there are unplaced reads and reduces
    // their contig column to its distinct values. A single "*" means that no placed read is among
    // them.
    EXPECT_EQ(sh("samtools view " + testutil::quoted(out) + " | tail -n " + std::to_string(unplaced) +
                 " | cut -f 3 | sort -u"),
              "*\n");
    // The index written with the file agrees with the input's.
    EXPECT_EQ(sh("samtools idxstats " + testutil::quoted(out)), sh("samtools idxstats " + testutil::quoted(in_)));
    EXPECT_EQ(regionCounts(out), regionCounts(in_));

    struct stat s;
    ASSERT_EQ(stat(out.c_str(), &s), 0);
    // The line breaks on both sides make the whole line match, so a size of 123 is not found
    // inside 1234.
    EXPECT_TRUE(contains(r.err, "\noutput file size: " + std::to_string(s.st_size) + "\n"))
        << r.err;
}

// The first two sets leave the shard size at the driver's default. The last one also sends
// temporary files to the scratch directory, which the test expects to be empty afterwards.
INSTANTIATE_TEST_SUITE_P(
    ThreadsAndShards, ReadWriterWholeRun,
    testing::Values(std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "8"},
                    std::vector<std::string>{"-t", "8", "--traverse_param", "10000/1000"},
                    std::vector<std::string>{"-t", "3", "--traverse_param", "1000/100"},
                    std::vector<std::string>{"-t", "4", "--traverse_param", "5000/700",
                                             "--temp_dir", "TMP"}));

TEST_F(ReadWriterRun, IntervalRecordsWriteEachReadOnce)
{
    // The first two records are 50 bases apart, so reads overlap both; each
    // record is cut into several shards.
    const std::string intervals = "chr20a:20001-30000,chr20a:30051-40000,chr20b:1-5000";
    const std::string out = dir_ + "/iv.bam";
    const auto r = run({"-t", "4", "--traverse_param", "3000/500", "--interval", intervals},
                       {out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string regions = intervals;
    std::replace(regions.begin(), regions.end(), ',', ' ');
    // With -M samtools visits the regions together and prints a read once even if it overlaps two
    // of them. Without it such a read is printed once per region, which is why the plain query
    // below gives a longer text.
    const std::string once = sh("samtools view -M " + testutil::quoted(in_) + " " + regions);
    EXPECT_TRUE(records(out) == once);
    // Some reads do overlap two records.
    EXPECT_GT(sh("samtools view " + testutil::quoted(in_) + " " + regions).size(), once.size());

    // One-base shards, those at the end of chr20b without any read: their
    // empty parts merge like any other.
    const std::string ends = dir_ + "/ends.bam";
    // Confirms that the second interval has no reads, so that its shards really do produce empty
    // parts.
    ASSERT_EQ(count(testutil::quoted(in_) + " chr20b:99999-100000"), 0);
    const auto e = run({"-t", "4", "--traverse_param", "1/1", "--interval",
                        "chr20a:1-10,chr20b:99999-100000"},
                       {ends});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(records(ends) == sh("samtools view -M " + testutil::quoted(in_) + " chr20a:1-10"));
    // Column 3 of idxstats is the number of mapped reads, with one line each for chr20a, chr20b
    // and "*". tr turns the line ends into blanks, hence the blank at the end of the expected
    // text.
    EXPECT_EQ(sh("samtools idxstats " + testutil::quoted(ends) + " | cut -f 3 | tr '\\n' ' '"), "2 0 0 ");
}

TEST_F(ReadWriterRun, ShardedRunsJoinIntoTheWholeFile)
{
    const std::string a = dir_ + "/a.bam", b = dir_ + "/b.bam";
    // The two runs split the data at base 50,000 of chr20a. The second also takes chr20b and
    // NO_COOR, the reads without a position, so together they cover the whole input.
    auto r = run({"--shard", "chr20a:1-50000", "-t", "2", "--traverse_param", "20000/1000"}, {a});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--shard", "chr20a:50001-100000,chr20b,NO_COOR", "-t", "2", "--traverse_param",
             "20000/1000"},
            {b});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reads across the cut at 50,000 are written by the first run only.
    EXPECT_GT(count(testutil::quoted(in_) + " chr20a:50000-50001"), 0);
    // The parts are joined in shard order and must equal the input text. A read written by both
    // runs would appear twice here, and one written by neither would be missing.
    EXPECT_TRUE(sh("samtools cat " + testutil::quoted(a) + " " + testutil::quoted(b) + " | samtools view -") == records(in_));

    // Every shard run of the job writes the same @PG line.
    auto pgA = programLine(a, "quorvane-ReadWriter");
    // Compares all fields at once. The runs had different shard and output arguments, so the lines
    // can be equal only if both are taken out of the recorded command.
    EXPECT_EQ(pgA, programLine(b, "quorvane-ReadWriter"));
    EXPECT_EQ(pgA["CL"], testutil::driverPath() + " -r " + ref_ + " -i " + in_ +
                             " -t 2 --traverse_param 20000/1000 --algo ReadWriter "
                             "QUORVANE_SHARDED_BAM_OUTPUT");
}

TEST_F(ReadWriterRun, ProgramLineContinuesTheInputChain)
{
    const std::string out = dir_ + "/pg.bam";
    // The compression option is given so that the CL check below also sees an algo option between
    // the algo's name and the output.
    auto r = run({"-t", "2"}, {"--bam_compression", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    auto pg = programLine(out, "quorvane-ReadWriter");
    ASSERT_FALSE(pg.empty()) << sh("samtools view -H " + testutil::quoted(out));
    EXPECT_EQ(pg["PN"], "quorvane-ReadWriter");
    EXPECT_EQ(pg["PP"], "samtools"); // the last program of the input's chain
    EXPECT_FALSE(pg["VN"].empty());
    EXPECT_EQ(pg["CL"], testutil::driverPath() + " -r " + ref_ + " -i " + in_ +
                            " -t 2 --algo ReadWriter --bam_compression 1 " + out);
    EXPECT_FALSE(programLine(out, "bwa").empty());

    // Rewriting the output adds a second line under a new ID.
    const std::string again = dir_ + "/again.bam";
    // Runs the driver directly, without -r: rewriting a BAM needs no reference, and the recorded
    // command must not mention one.
    r = runProcess(testutil::driverPath(), {"-i", out, "--algo", "ReadWriter", again});
    ASSERT_EQ(r.status, 0) << r.err;
    // IDs in a header must be unique, so the second run gets the suffix _1, and its PP field
    // points at the first run's line.
    pg = programLine(again, "quorvane-ReadWriter_1");
    EXPECT_EQ(pg["PP"], "quorvane-ReadWriter");
    EXPECT_EQ(pg["CL"], testutil::driverPath() + " -i " + out + " --algo ReadWriter " + again);
    EXPECT_TRUE(records(again) == records(in_));
}

TEST_F(ReadWriterRun, DriverReadFiltersApply)
{
    const std::string out = dir_ + "/q20.bam";
    const auto r = run({"--read_filter", "MapQualFilter,min_map_qual=20"}, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The count comes first because its failure shows two numbers; the comparison after it also
    // covers content and order. samtools -q 20 keeps a mapping quality of exactly 20, as the
    // filter must.
    EXPECT_EQ(count(testutil::quoted(out)), count("-q 20 " + testutil::quoted(in_)));
    EXPECT_TRUE(records(out) == records(in_, "-q 20"));
}

TEST_F(ReadWriterRun, OutputFiltersStack)
{
    struct Case {
        std::vector<std::string> options;
        const char* samtoolsOptions;
    };
    // A read must pass all filters given, including two of the same kind. A flag filter is a mask
    // and the values allowed under it: with 0x14:0x10,0x4 flag 0x50 gives 0x10 and passes, while
    // 0x40 gives 0 and 0x54 gives 0x14, and both are dropped.
    const Case cases[] = {
        {{"--output_mapq_filter", "min_map_qual=20", "--output_mapq_filter", "max_map_qual=59"},
         "-e 'mapq >= 20 && mapq <= 59'"},
        {{"--output_flag_filter", "0x10:0", "--output_mapq_filter", "min_map_qual=30"},
         "-F 0x10 -q 30"},
        {{"--output_flag_filter", "0x40:0x40", "--output_flag_filter", "0x14:0x10,0x4"},
         "-f 0x40 -e '(flag & 0x14) == 0x10 || (flag & 0x14) == 0x4'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samtoolsOptions);
        const std::string out = dir_ + "/f" + std::to_string(++n) + ".bam";
        std::vector<std::string> args = c.options;
        args.push_back(out);
        const auto r = run({"-t", "4"}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string expected = records(in_, c.samtoolsOptions);
        // Guards against two empty texts comparing equal.
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(records(out) == expected);
    }
}

// CRAM output holds the records samtools reads from its own CRAM of the
// input (tags in any order, MD and NM generated where the input has none),
// the same for any threads and shard size, with an index through which
// samtools region queries agree with the input; read back by the driver it
// gives those records again.
TEST_F(ReadWriterRun, CramOutputHoldsEveryRecord)
{
    const std::string ref = testutil::quoted(ref_);
    // Core fields record by record, then the sorted tags of the whole file.
    const auto content = [&](const std::string& file) {
        // -T names the reference that samtools needs to decode a CRAM; the same command also
        // serves for the BAM read back at the end.
        const std::string view = "samtools view -T " + ref + " " + testutil::quoted(file);
        // The first hash depends on record order. The second puts each tag on a line of its own
        // and sorts them, so a different tag order gives the same value.
        return sh(view + " | cut -f 1-11 | md5sum") +
               sh(view + " | cut -f 12- | tr '\\t' '\\n' | sort | md5sum");
    };
    const std::string own = dir_ + "/samtools.cram";
    sh("samtools view -C -T " + ref + " -o " + testutil::quoted(own) + " " + testutil::quoted(in_));
    const std::string expected = content(own);
    static const char* const regions[] = {"chr20a:1-1000", "chr20a:49001-51000", "chr20b:1-500",
                                          "chr20b:16380-16390"};
    const std::vector<std::vector<std::string>> configs = {
        {"-t", "1"}, {"-t", "8", "--traverse_param", "10000/1000"}, {"-t", "3", "--traverse_param", "1000/100"}};
    int n = 0;
    for (const auto& config : configs) {
        // config[3] is the --traverse_param value; the configuration with just a thread count has
        // no such element.
        SCOPED_TRACE(config.size() > 2 ? config[3] : "whole");
        // The files are numbered in the order of configs. out2.cram, from the run with eight
        // threads, is read back after the loop, so reordering the list changes which file that is.
        const std::string out = dir_ + "/out" + std::to_string(++n) + ".cram";
        const auto r = run(config, {out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sh("head -c 4 " + testutil::quoted(out)), "CRAM");
        int st = -1;
        shellOut("samtools quickcheck " + testutil::quoted(out), &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(content(out), expected);
        struct stat file, index;
        ASSERT_EQ(stat(out.c_str(), &file), 0);
        ASSERT_EQ(stat((out + ".crai").c_str(), &index), 0);
        // Compares the permission bits alone, since the full mode also holds the file type.
        EXPECT_EQ(index.st_mode & 0777, file.st_mode & 0777) << "index as readable as its file";
        // The output is queried through its own index and the input through the input's, so a
        // wrong offset in the new index shows up as a different count.
        for (const char* region : regions)
            EXPECT_EQ(count("-T " + ref + " " + testutil::quoted(out) + " " + region),
                      count(testutil::quoted(in_) + " " + region))
                << region;
    }
    // The driver reads its own CRAM back to the input's records.
    const std::string back = dir_ + "/back.bam";
    // Reading a CRAM back needs the reference, so -r is given here.
    const auto r = runProcess(testutil::driverPath(), {"-r", ref_, "-i", dir_ + "/out2.cram", "--algo",
                                                       "ReadWriter", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(back), expected);
}

// Which index files a CRAM output gets is the setting's choice.
TEST_F(ReadWriterRun, CramIndexFilesFollowTheSetting)
{
    struct Case {
        const char* format;
        std::vector<std::string> files; // empty: the run fails
    };
    // Upper and lower case are both accepted, as BOTH and crai show. An unknown value must fail
    // the run, not fall back to a default.
    const Case cases[] = {
        {"BOTH", {"o.cram", "o.cram.bai", "o.cram.crai"}},
        {"crai", {"o.cram", "o.cram.crai"}},
        {"BAI", {"o.cram", "o.cram.bai"}},
        {"NONE", {"o.cram"}},
        {"tbi", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Each case writes into its own directory, so the listing below holds the files of that
        // case alone.
        const std::string sub = dir_ + "/" + std::to_string(++n);
        mkdir(sub.c_str(), 0755);
        // The setting is passed as an environment variable of the driver process, not as an
        // option.
        const auto r = runProcess(testutil::driverPath(),
                                  {"-r", ref_, "-i", in_, "-t", "2", "--algo", "ReadWriter", sub + "/o.cram"},
                                  {{"CRAM_INDEX_OUTPUT_FORMAT", c.format}});
        if (c.files.empty()) {
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains(r.err, "Unknown env CRAM_INDEX_OUTPUT_FORMAT val tbi")) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // For the failing case files is empty, so this also checks that no o.cram was left behind.
        EXPECT_EQ(listDir(sub), c.files);
    }
}

TEST_F(ReadWriterRun, OutputFormatRules)
{
    struct Case {
        std::vector<std::string> options; // before the output
        const char* output;
        const char* error; // null: a BAM is written
    };
    // Without --output_format the name's ending decides, and the case matters: upper.CRAM becomes
    // a BAM. x.cram.bam shows that just the last ending counts, and forced.cram that the option
    // overrides it. The option's own value may be in upper case.
    const Case cases[] = {
        {{}, "-", "ReadWriter: Don't support using \"-\" as output file name\n"},
        {{"--output_format", "sam"}, "out.sam", "ReadWriter: Invalid output_format sam\n"},
        {{}, "upper.CRAM", nullptr},
        {{}, "x.cram.bam", nullptr},
        {{"--output_format", "BAM"}, "forced.cram", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // "-" must reach the driver as it is; prefixed with the directory it would be an ordinary
        // file name.
        const std::string out = c.output == std::string("-") ? "-" : dir_ + "/" + c.output;
        std::vector<std::string> args = c.options;
        args.push_back(out);
        const auto r = run({"-t", "2"}, args);
        if (c.error) {
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains(r.err, c.error)) << r.err;
            // The failed run must not have sent BAM data to standard output either.
            EXPECT_TRUE(r.out.empty());
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // 1f 8b is the gzip signature, 08 means deflate and 04 says that an extra field follows,
        // as in the BGZF blocks of a BAM. A CRAM would start with the letters CRAM instead.
        EXPECT_EQ(sh("head -c 4 " + testutil::quoted(out) + " | od -An -tx1"), " 1f 8b 08 04\n");
        EXPECT_EQ(count(testutil::quoted(out)), count(testutil::quoted(in_)));
    }
    // Nothing was left behind by the failed runs.
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"forced.cram", "forced.cram.bai",
                                                       "upper.CRAM", "upper.CRAM.bai",
                                                       "x.cram.bam", "x.cram.bam.bai"}));
}

TEST_F(ReadWriterRun, ArgumentErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // A value with trailing characters, such as 6x or 20x, has to be rejected as a whole and not
    // read as 6 or 20. Level 12 is a proper number but out of range.
    const Case cases[] = {
        {{"--no_such_option", "o.bam"}, "ReadWriter: unknown option\n"},
        {{}, "ReadWriter: missing output file\n"},
        {{"a.bam", "b.bam"}, "ReadWriter: extra argument after output\n"},
        {{"--output_mapq_filter", "min_map_qual=x", "o.bam"},
         "ReadWriter: invalid output_mapq_filter min_map_qual=x\n"},
        {{"--output_flag_filter", "nonsense", "o.bam"},
         "ReadWriter: invalid output_flag_filter nonsense\n"},
        // Numbers take the whole value and their range, or name the option.
        {{"--bam_compression", "abc", "o.bam"}, "ReadWriter: invalid value for bam_compression: abc\n"},
        {{"--bam_compression", "12", "o.bam"}, "ReadWriter: invalid value for bam_compression: 12\n"},
        {{"--bam_compression", "6x", "o.bam"}, "ReadWriter: invalid value for bam_compression: 6x\n"},
        {{"--output_mapq_filter", "min_map_qual=20x", "o.bam"},
         "output_mapq_filter: Invalid min_map_qual value 20x\n"},
        {{"--output_flag_filter", "0x4x:0", "o.bam"},
         "ReadWriter: invalid output_flag_filter 0x4x:0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto r = run({}, c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    }
    // The algo arguments are valid here, so the error can come only from the missing -i. No output
    // may be created before that check.
    const auto r = run({}, {dir_ + "/o.bam"}, false);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Error: ReadWriter: Missing bam input")) << r.err;
    EXPECT_TRUE(listDir(dir_).empty());
}

TEST_F(ReadWriterRun, CompressionLevelsAtTheBoundsAreWritten)
{
    // Both ends of the accepted range must work, and the level must not change the records.
    for (const char* level : {"0", "9"}) {
        SCOPED_TRACE(level);
        const std::string out = dir_ + "/level" + level + ".bam";
        const auto r = run({}, {"--bam_compression", level, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(records(out) == records(in_));
    }
}

TEST(ReadWriterHelp, ListsTheAlgoAndItsVisibleOptions)
{
    auto r = runProcess(testutil::driverPath(), {"--help", "algo"});
    EXPECT_TRUE(contains(r.err, "\n  ReadWriter\n")) << r.err;
    r = runProcess(testutil::driverPath(), {"--help", "algo", "ReadWriter"});
    EXPECT_EQ(r.status, 0);
    // rfind() with position 0 can match only at the start, so a result of 0 means that the help
    // text begins with this usage block. The help is looked for on standard error.
    EXPECT_EQ(r.err.rfind("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
                          "         --algo ReadWriter [algo_options] output.bam\n\n"
                          "Options for ReadWriter:\n",
                          0),
              0u)
        << r.err;
    for (const char* option : {"--bam_compression", "--cram_write_options",
                               "--output_flag_filter", "--output_mapq_filter"})
        EXPECT_TRUE(contains(r.err, option)) << option;
    // --output_format is accepted, as the format tests show, but is kept out of the help.
    EXPECT_FALSE(contains(r.err, "--output_format"));
}

} // namespace
