// RepeatModel through the real driver: its help and option checks, the
// known-sites files, failing outputs, and files that do not depend on the
// thread count or on how the genome is cut into shards and windows.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/repeat_fixture.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"

using testutil::contains;

namespace {

// Paths are pasted into shell command lines below, so each is quoted first. runProcess gets its
// arguments as a list, and there they go in unquoted.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// A 30 kb reference with a planted repeat every 150 bases and 150-base
// reads every 2 bases that gain a copy with share ins and lose one with
// share del.
class RepeatData {
public:
    // The genome is planted before anything is written because both the reference and the reads
    // come from it, and its 30000 bases must equal LN in the SAM header. A constructor cannot use
    // ASSERT, so a failed setup is reported and the test goes on.
    RepeatData(double ins, double del, uint32_t seed = 9) : dir_("repeat_e2e")
    {
        genome = repeatfix::plantRepeats(30000, 150, 5);
        spit(dir_.file("ref.fa"), ">chr1\n" + genome.seq + "\n");
        spit(dir_.file("reads.sam"), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:30000\n@RG\tID:g1\tSM:S1\n" +
                                         repeatfix::repeatReads(genome, "chr1", 150, 2, ins, del, seed));
        // An index needs reads in coordinate order, so the sort comes before samtools index. The
        // && chain gives a nonzero status as soon as one step fails.
        EXPECT_EQ(shell("samtools faidx " + q(ref()) + " && samtools sort -o " + q(bam()) + " " +
                        q(dir_.file("reads.sam")) + " 2>/dev/null && samtools index " + q(bam())),
                  0);
    }

    std::string ref() const { return dir_.file("ref.fa"); }
    std::string bam() const { return dir_.file("reads.bam"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // A known-sites VCF over chr1 of that length with records at the
    // 1-based positions.
    std::string vcf(const std::string& name, int length, const std::vector<uint32_t>& positions) const
    {
        // length goes into the contig header without being compared with the genome, so a test can
        // declare 29999 for the 30000-base chr1 and get a mismatch on purpose.
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(length) +
                           ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // Positions start at 1, as p - 1 indexes the sequence; a 0 would wrap around. REF is the
        // genome's own base, and ALT is A, or C where REF is A, so the two differ.
        for (uint32_t p : positions)
            text += "chr1\t" + std::to_string(p) + "\t.\t" + genome.seq[p - 1] + "\t" +
                    (genome.seq[p - 1] == 'A' ? "C" : "A") + "\t.\t.\t.\n";
        const std::string path = file(name);
        spit(path + ".txt", text);
        // tabix needs bgzip compression, so the plain text goes to a side file and the index is
        // built last.
        EXPECT_EQ(shell("bgzip -c " + q(path + ".txt") + " > " + q(path) + " && tabix -p vcf " + q(path)), 0);
        return path;
    }

    // The driver with -r and -i, then --algo RepeatModel and args.
    testutil::ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& driverArgs = {}) const
    {
        // Order matters: driverArgs such as -t stand before --algo, while args follow RepeatModel,
        // where its own options and the output path belong.
        std::vector<std::string> all = driverArgs;
        all.insert(all.end(), {"-r", ref(), "-i", bam(), "--algo", "RepeatModel"});
        all.insert(all.end(), args.begin(), args.end());
        return testutil::runProcess(testutil::driverPath(), all);
    }

    repeatfix::RepeatGenome genome;

private:
    ScratchDir dir_;
};

// Built at the first call and then shared, so samtools runs once for the tests that use it. They
// write into one scratch directory and therefore use different file names.
RepeatData& data()
{
    static RepeatData d(0.04, 0.06);
    return d;
}

TEST(RepeatModelEndToEnd, HelpShowsTheDefaultsInForce)
{
    // Neither reference nor reads are given: help must succeed without them. Its text is expected
    // on stderr.
    const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), {"--algo", "RepeatModel", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Options for RepeatModel:\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "--max_repeat_unit_size") && contains(r.err, "Maximum repeat unit size (default: 2)"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Minimum repeat count (default: 4)")) << r.err;
    EXPECT_TRUE(contains(r.err, "Maximum repeat count (default: 100)")) << r.err;
    // The driver accepts these options, as other tests here pass them, but help leaves them out.
    for (const char* hidden : {"--detail", "--min_decay", "--min_map_qual", "--phased", "--known_sites"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;
}

TEST(RepeatModelEndToEnd, OptionValuesAreChecked)
{
    const RepeatData& d = data();
    const std::string out = d.file("opt.txt");
    // Limits are probed at their edges: min_repeat_count passes at 3 and fails at 2, a unit size
    // passes at 10 and fails at 11, min_map_qual runs from 0 to 255, and min_decay starts at 1.
    // Equal minimum and maximum counts (5 and 5) pass, while 6 against 5 fails on the comparison
    // although both values are in range.
    struct Case {
        std::vector<std::string> args;
        const char* error; // null: the run succeeds
    } cases[] = {
        {{"--min_repeat_count", "3"}, nullptr},
        {{"--min_repeat_count", "2"}, "RepeatModel: invalid min_repeat_count 2"},
        {{"--min_repeat_count", "4x"}, "RepeatModel: invalid min_repeat_count 4x"},
        {{"--max_repeat_count", "2"}, "RepeatModel: invalid max_repeat_count 2"},
        {{"--min_repeat_count", "5", "--max_repeat_count", "5"}, nullptr},
        {{"--min_repeat_count", "6", "--max_repeat_count", "5"},
         "RepeatModel: max_repeat_count smaller than min_repeat_count (5 < 6)"},
        {{"--max_repeat_unit_size", "0"}, "RepeatModel: invalid max_repeat_unit_size 0"},
        {{"--max_repeat_unit_size", "10"}, nullptr},
        {{"--max_repeat_unit_size", "11"}, "RepeatModel: invalid max_repeat_unit_size 11"},
        {{"--min_map_qual", "-1"}, "RepeatModel: invalid min_map_qual -1"},
        {{"--min_map_qual", "256"}, "RepeatModel: invalid min_map_qual 256"},
        {{"--min_map_qual", "0"}, nullptr},
        {{"--min_map_qual", "255"}, nullptr},
        {{"--min_decay", "0.99"}, "RepeatModel: invalid min_decay 0.99"},
        {{"--min_decay", "1"}, nullptr},
        {{"--min_group_count", "-1"}, "RepeatModel: invalid min_group_count -1"},
        {{"--min_group_count", "0"}, nullptr},
        {{"--phased"}, nullptr},
        {{"--phased=1"}, nullptr},
        {{"--phased=0"}, nullptr},
        {{"--phased=2"}, "RepeatModel: invalid phased 2"},
        {{"--read_flag_mask", "nosuchflag"}, "nosuchflag"},
        {{"--no_such_option"}, "RepeatModel: invalid option"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The output path is positional and goes last. Successful cases overwrite the same file,
        // whose content is not read here.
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
    // One positional argument is required and no more: none and two each have their own message.
    EXPECT_TRUE(contains(d.run({}).err, "RepeatModel: missing output file"));
    EXPECT_TRUE(contains(d.run({out, d.file("more.txt")}).err, "RepeatModel: extra argument after output"));
    // run() adds -i itself, so the driver is started directly to leave the reads out.
    const testutil::ProcessResult noReads =
        testutil::runProcess(testutil::driverPath(), {"-r", d.ref(), "--algo", "RepeatModel", out});
    EXPECT_NE(noReads.status, 0);
    EXPECT_TRUE(contains(noReads.err, "Error: RepeatModel: Missing bam input")) << noReads.err;
}

// The lines of the detail file whose key is unit at count, summed over units.
uint64_t readsAt(const std::string& detail, int count)
{
    uint64_t total = 0;
    std::istringstream in(detail);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        const std::string n = std::to_string(count);
        if (line.compare(tab + 1, n.size(), n) != 0)
            continue;
        const std::string item = n + ":";
        // An item counts only where a comma or tab precedes it, so for count 10 the text 110: is
        // passed over. In a line for A at 10 that goes on 9:3,10:50,11:2 the search starts behind
        // the key, finds 10:50 and adds 50, as stoull stops at the comma.
        for (size_t at = line.find(item, tab + 1 + n.size()); at != std::string::npos; at = line.find(item, at + 1))
            if (line[at - 1] == ',' || line[at - 1] == '\t')
                total += std::stoull(line.substr(at + item.size()));
    }
    return total;
}

TEST(RepeatModelEndToEnd, KnownSitesAreCheckedInOrderAndBlockTheirRepeats)
{
    const RepeatData& d = data();
    const std::string good = d.vcf("good.vcf.gz", 30000, {});
    const std::string bad1 = d.vcf("bad1.vcf.gz", 29999, {}), bad2 = d.vcf("bad2.vcf.gz", 29999, {});
    const std::string out = d.file("known.txt");
    // Both files are wrong and the error must name the first one given.
    testutil::ProcessResult r = d.run({"-k", bad1, "-k", bad2, out});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "RepeatModel: contigs in vcf " + bad1 + " are not compatible with the reference"))
        << r.err;
    // A good file in front does not hide a bad one behind it, and -k and --known_sites add to the
    // same list.
    r = d.run({"-k", good, "--known_sites", bad2, out});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "RepeatModel: contigs in vcf " + bad2 + " are not compatible")) << r.err;

    // A variant at the base before a repeat keeps its reads out.
    const repeatfix::PlantedRepeat& planted = d.genome.repeats[4];
    // pos counts from 0 and VCF positions from 1, so a repeat at index 600 has its preceding base
    // at VCF position 600 and its own first base at 601.
    const std::string site = d.vcf("site.vcf.gz", 30000, {planted.pos});
    const std::string elsewhere = d.vcf("elsewhere.vcf.gz", 30000, {planted.pos + 1});
    // The two runs differ in a single record, moved by one base, so a drop in reads can be put
    // down to where it lies.
    ASSERT_EQ(d.run({"--detail", d.file("d0.txt"), "-k", good, "-k", elsewhere, out}).status, 0);
    ASSERT_EQ(d.run({"--detail", d.file("d1.txt"), "-k", good, "-k", site, out}).status, 0);
    const uint64_t all = readsAt(slurp(d.file("d0.txt")), planted.count);
    const uint64_t without = readsAt(slurp(d.file("d1.txt")), planted.count);
    // Reads of 150 bases every 2 bases cover a base about 75 times, so one blocked repeat can cost
    // well over 30 reads. The margin is added on the right because the counts are unsigned and a
    // subtraction could wrap.
    EXPECT_GT(all, without + 30) << planted.unit << " x " << planted.count;
}

TEST(RepeatModelEndToEnd, FilesDoNotDependOnThreadsOrShards)
{
    const RepeatData& d = data();
    ASSERT_EQ(d.run({"--detail", d.file("d_ref.txt"), d.file("m_ref.txt")}, {"-t", "1"}).status, 0);
    const std::string detail = slurp(d.file("d_ref.txt")), model = slurp(d.file("m_ref.txt"));
    // An empty model would match in each layout and prove nothing.
    ASSERT_FALSE(model.empty());
    EXPECT_TRUE(contains(model, "A\t10\t")) << model;
    EXPECT_TRUE(contains(detail, "\n")) << detail;
    // 30000 is the whole contig, while 777 and 151 are no multiples of the 150-base repeat
    // spacing, so cuts at such steps shift against the planted repeats.
    const std::vector<std::vector<std::string>> layouts = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "1000/100"},
        {"-t", "3", "--traverse_param", "777/33"},
        {"-t", "2", "--traverse_param", "30000/1"},
        {"-t", "4", "--traverse_param", "151/151"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(testing::PrintToString(layout));
        const testutil::ProcessResult r = d.run({"--detail", d.file("d.txt"), d.file("m.txt")}, layout);
        // The layouts share d.txt and m.txt, so a failed run has to stop here; otherwise files
        // left by the layout before could be compared and pass.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(d.file("d.txt")), detail);
        EXPECT_EQ(slurp(d.file("m.txt")), model);
    }
}

TEST(RepeatModelEndToEnd, AnUnwritableOutputFailsAfterTheDetailFile)
{
    const RepeatData& d = data();
    const std::string missing = d.file("no/such/dir/model.txt");
    // The detail path can be written and the model path lies in a directory that does not exist,
    // so the failure comes from the model file alone.
    testutil::ProcessResult r = d.run({"--detail", d.file("detail_fail.txt"), missing});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "RepeatModel: Failed open output file " + missing + ": No such file or directory"))
        << r.err;
    // All outputs of a failed run are left out.
    EXPECT_NE(access(d.file("detail_fail.txt").c_str(), F_OK), 0);
    const std::string missingDetail = d.file("no/such/dir/detail.txt");
    // Both paths are bad now, yet the message expected is the detail file's, which is opened
    // before the model.
    r = d.run({"--detail", missingDetail, missing});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "RepeatModel: Failed open detail file " + missingDetail)) << r.err;
}

// Qualities per line: unit and count to (insertion, deletion).
std::map<std::string, std::pair<int, int>> qualities(const std::string& model)
{
    std::map<std::string, std::pair<int, int>> q;
    std::istringstream in(model);
    for (std::string line; std::getline(in, line);) {
        // The first four fields are read and the per-count list behind them is ignored. Unit and
        // count are joined into the key, A and 10 giving A10, which stays unique because units are
        // letters and counts are digits.
        std::istringstream fields(line);
        std::string unit, count;
        int ins, del;
        fields >> unit >> count >> ins >> del;
        q[unit + count] = {ins, del};
    }
    return q;
}

TEST(RepeatModelEndToEnd, QualitiesFallAsErrorRatesRise)
{
    const RepeatData& low = data();
    // Three times the rates of data(), with a seed and a scratch directory of its own. The lower
    // min_decay given below asks for less of a drop between neighbouring counts, as more errors
    // flatten the histograms.
    RepeatData high(0.12, 0.18, 10);
    ASSERT_EQ(low.run({low.file("low.txt")}).status, 0);
    ASSERT_EQ(high.run({"--min_decay", "1.2", high.file("high.txt")}).status, 0);
    const auto a = qualities(slurp(low.file("low.txt"))), b = qualities(slurp(high.file("high.txt")));
    int compared = 0;
    // The two models need not hold the same lines, so those found in both are compared. The check
    // after the loop keeps the test from passing on a small or empty overlap.
    for (const auto& [line, q] : a) {
        const auto other = b.find(line);
        if (other == b.end())
            continue;
        ++compared;
        EXPECT_GT(q.first, other->second.first) << line;
        EXPECT_GT(q.second, other->second.second) << line;
    }
    EXPECT_GE(compared, 10);
}

} // namespace
