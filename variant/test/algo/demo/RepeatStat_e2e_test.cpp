// RepeatStat through the real driver: its help and option checks, the
// detail file and a run that refits it without reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/hifihp/repeat_fixture.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"

using testutil::contains;

namespace {

// Quotes a path for the samtools command line below, which a shell parses; run() passes its paths
// as separate arguments and leaves them unquoted.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// Planted repeats on 30 kb and 150-base reads every 2 bases, 2% of them
// gaining a unit and 3% losing one at each repeat.
class StatData {
public:
    StatData() : dir_("repeat_stat_e2e")
    {
        // The genome length has to equal LN:30000 in the SAM header, and the name chr1 is shared
        // by the FASTA, the header and the reads, so change them together.
        const repeatfix::RepeatGenome genome = repeatfix::plantRepeats(30000, 150, 7);
        spit(dir_.file("ref.fa"), ">chr1\n" + genome.seq + "\n");
        spit(dir_.file("reads.sam"), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:30000\n@RG\tID:g1\tSM:S1\n" +
                                         repeatfix::repeatReads(genome, "chr1", 150, 2, 0.02, 0.03, 11));
        // The steps are joined by &&, so a failure in one gives a non-zero status for the whole
        // line. Sorting has to come before indexing, since samtools index needs coordinate order.
        // EXPECT is used because the ASSERT macros return from the function and cannot stand in a
        // constructor; after a failure construction goes on.
        EXPECT_EQ(shell("samtools faidx " + q(ref()) + " && samtools sort -o " + q(bam()) + " " +
                        q(dir_.file("reads.sam")) + " 2>/dev/null && samtools index " + q(bam())),
                  0);
    }

    std::string ref() const { return dir_.file("ref.fa"); }
    std::string bam() const { return dir_.file("reads.bam"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // The driver with -r and -i, then --algo RepeatStat and args.
    testutil::ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& driverArgs = {}) const
    {
        // Options meant for the driver itself go ahead of --algo, those of the algorithm after it.
        // For example run({out}, {"-t", "1"}) gives -t 1 -r ref -i bam --algo RepeatStat out.
        std::vector<std::string> all = driverArgs;
        all.insert(all.end(), {"-r", ref(), "-i", bam(), "--algo", "RepeatStat"});
        all.insert(all.end(), args.begin(), args.end());
        return testutil::runProcess(testutil::driverPath(), all);
    }

private:
    ScratchDir dir_;
};

// Builds the data on the first call and hands the same object to later callers, so samtools runs
// once per process. The tests therefore share one directory and need distinct file names. The help
// test does not call this and runs without the data.
StatData& data()
{
    static StatData d;
    return d;
}

// Starts the algorithm with neither -r nor -i, for the cases that must work, or fail in a set way,
// when there are no reads.
testutil::ProcessResult runWithoutInput(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--algo", "RepeatStat"};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::runProcess(testutil::driverPath(), all);
}

TEST(RepeatStatEndToEnd, HelpListsTheOptionsButDetail)
{
    // The help text is expected on standard error, together with a zero exit status.
    const testutil::ProcessResult r = runWithoutInput({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Options for RepeatStat:\n")) << r.err;
    for (const char* text : {"Maximum repeat unit size (default: 3)", "Minimum repeat count (default: 3)",
                             "Maximum repeat count (default: 100)", "Minimum mapping quality (default: 20)",
                             "Minimum depth (default: 1)", "Maximum allele fraction (default: 0.1)"})
        EXPECT_TRUE(contains(r.err, text)) << text;
    // The option is accepted, as the tests below use it, but it has to stay out of the help.
    EXPECT_FALSE(contains(r.err, "--detail")) << r.err;
}

TEST(RepeatStatEndToEnd, OptionValuesAreChecked)
{
    const StatData& d = data();
    const std::string out = d.file("opt.txt");
    // The cases pin the limits from both sides: a unit size of 0 or 11 is refused while 10 passes,
    // and a maximum count of 0 is refused while 1 passes, even though the default minimum count is
    // 3. Negative minimum values are accepted. For values that are not numbers only the offending
    // text, such as 3x, is looked for in the message.
    struct Case {
        std::vector<std::string> args;
        const char* error; // null: the run succeeds
    } cases[] = {
        {{"--max_repeat_unit_size", "0"}, "RepeatStat: invalid max_repeat_unit_size 0"},
        {{"--max_repeat_unit_size", "11"}, "RepeatStat: invalid max_repeat_unit_size 11"},
        {{"--max_repeat_unit_size", "10", "--max_repeat_count", "20"}, nullptr},
        {{"--max_repeat_count", "0"}, "RepeatStat: invalid max_repeat_count 0"},
        {{"--max_repeat_count", "1"}, nullptr},
        {{"--min_repeat_count", "3x"}, "3x"},
        {{"--min_repeat_count", "-4", "--min_map_qual", "-1", "--min_depth", "0"}, nullptr},
        {{"--max_allele_frac", "abc"}, "abc"},
        {{"--no_such_option"}, "RepeatStat: invalid option"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // With the output path in place, a failing case cannot be failing for lack of an output
        // file. Successful cases all write to this one path.
        args.push_back(out);
        SCOPED_TRACE(testing::PrintToString(args));
        const testutil::ProcessResult r = d.run(args);
        if (c.error) {
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
    EXPECT_TRUE(contains(d.run({}).err, "RepeatStat: missing output file"));
    EXPECT_TRUE(contains(d.run({out, d.file("more.txt")}).err, "RepeatStat: extra argument after output"));
    // Neither reads nor a detail file are given here, so there is nothing to compute from.
    const testutil::ProcessResult noInput = runWithoutInput({out});
    EXPECT_NE(noInput.status, 0);
    EXPECT_TRUE(contains(noInput.err, "RepeatStat: missing bam input")) << noInput.err;
    // Without reads --detail names an input. No test creates none.txt, so the run has to fail and
    // name that path.
    const testutil::ProcessResult noDetail = runWithoutInput({"--detail", d.file("none.txt"), out});
    EXPECT_NE(noDetail.status, 0);
    EXPECT_TRUE(contains(noDetail.err, d.file("none.txt"))) << noDetail.err;
}

TEST(RepeatStatEndToEnd, TheDetailFileAloneReproducesTheStatistics)
{
    const StatData& d = data();
    // This run has reads, so it writes the detail file as well as the statistics; both serve as
    // the reference for the runs below.
    ASSERT_EQ(d.run({"--detail", d.file("d1.txt"), d.file("s1.txt")}, {"-t", "1"}).status, 0);
    // Both files are read before the refit, so that the later comparison can tell whether the
    // refit altered d1.txt.
    const std::string detail = slurp(d.file("d1.txt")), stats = slurp(d.file("s1.txt"));
    // Homopolymers of every base and dinucleotides were planted.
    for (const char* line : {"\nA\t", "\nC\t", "\nG\t", "\nT\t", "\nAC\t"})
        EXPECT_TRUE(contains("\n" + stats, line)) << line << "\n" << stats;
    EXPECT_TRUE(contains(detail, "A\t10\t")) << detail;

    // The refit gets d1.txt as its sole source and writes to a new file. The statistics must match
    // as whole text, so the detail file has to carry everything the fit needs.
    const testutil::ProcessResult refit = runWithoutInput({"--detail", d.file("d1.txt"), d.file("s2.txt")});
    ASSERT_EQ(refit.status, 0) << refit.err;
    EXPECT_EQ(slurp(d.file("s2.txt")), stats);
    // A run without reads must leave its detail file as it was.
    EXPECT_EQ(slurp(d.file("d1.txt")), detail);

    // Eight threads must give the same text as one in both files, so neither the order of rows nor
    // any printed number may depend on how the work is divided.
    const testutil::ProcessResult threads = d.run({"--detail", d.file("d8.txt"), d.file("s8.txt")}, {"-t", "8"});
    ASSERT_EQ(threads.status, 0) << threads.err;
    EXPECT_EQ(slurp(d.file("d8.txt")), detail);
    EXPECT_EQ(slurp(d.file("s8.txt")), stats);
}

} // namespace
