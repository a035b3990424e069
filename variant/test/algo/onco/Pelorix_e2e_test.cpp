// Pelorix through the real driver: the small-variant output with the SV
// detector off, the files a sharded run leaves, given alleles turning the SV
// detector off, whole runs with both detectors, somatic calls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "base/text.h"
#include "driver/run_process.h"
#include "simulated_pair.h"
#include "videvurizida_fixture.h"

using testutil::contains;
using testutil::shellOut;

namespace {

// The IDs g1 and g2 are the read groups that reads() hands out, and the SM names are the ones
// runPelorix passes as --tumor_sample and --normal_sample. Change them together, or the driver is
// asked for samples the reads do not have.
const char* const kTumorNormal = "@RG\tID:g1\tSM:TUMOR\n@RG\tID:g2\tSM:NORMAL1\n";

// For paths pasted into shell command strings. Arguments of runProcess travel as a vector and are
// passed unquoted.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// Tumor and normal reads over chr1, some pairs with a mate far away.
std::vector<dravolin::SamRead> reads(const dravolin::Genome& g)
{
    std::vector<dravolin::SamRead> out = dravolin::tiledReads(g, "chr1", 200, 2600, {1500});
    for (size_t i = 0; i < out.size(); i++) {
        // Indexes 0, 3, 6 go to the normal and the rest to the tumor, so the tumor gets about two
        // thirds of the reads.
        out[i].rg = i % 3 == 0 ? "g2" : "g1";
        // SAM flags: paired (1) and first in pair (0x40), then mate reverse (0x20) for odd indexes
        // or read reverse (0x10) for even ones. Exactly one end of a pair is reversed: 97 for odd
        // i, 81 for even i.
        out[i].flag = 1 | 0x40 | (i % 2 ? 0x20 : 0x10);
        // One read in five has its mate on chr2. Steps of 5 and 3 share no factor, so both samples
        // get such reads: index 0 is normal, 5 is tumor. The next line must test the same
        // condition, or contig and position would not belong together.
        out[i].mateContig = i % 5 == 0 ? "chr2" : "=";
        out[i].matePos = i % 5 == 0 ? 300 : out[i].pos + 300;
    }
    return out;
}

testutil::ProcessResult runPelorix(const dravolin::CallerRun& files, std::vector<std::string> driverArgs,
                                   const std::vector<std::string>& algoArgs)
{
    // Options ahead of --algo belong to the driver and those after it to Pelorix, so the caller's
    // driverArgs stay in front and algoArgs come last. The output path has to be the last entry of
    // algoArgs.
    driverArgs.insert(driverArgs.end(), {"-r", files.refPath, "-i", files.bamPath, "--algo", "Pelorix",
                                         "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1"});
    driverArgs.insert(driverArgs.end(), algoArgs.begin(), algoArgs.end());
    return testutil::runProcess(testutil::driverPath(), driverArgs);
}

// Returns the header text and, on the way, checks that the file can be read and has an index.
// Several tests call it for those checks alone and drop the result. It uses EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::string headerOf(const std::string& vcf)
{
    int st = -1;
    const std::string h = shellOut("bcftools view -h " + q(vcf), &st);
    EXPECT_EQ(st, 0) << h;
    // Listing the contig names reads the index, so this fails when the index was not written next
    // to the VCF.
    shellOut("tabix -l " + q(vcf), &st);
    EXPECT_EQ(st, 0) << vcf;
    return h;
}

class PelorixEndToEnd : public testing::Test {
protected:
    // genome is not in this list but is default-constructed before files, because members are
    // built in declaration order; reads(genome) depends on that.
    PelorixEndToEnd() : dir("pelorix_e2e"), files(dir, genome, reads(genome), 0, kTumorNormal) {}

    // Names in the scratch directory that start with prefix.
    std::vector<std::string> left(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // With a start position of 0, rfind can match only at the beginning of the name, which
            // makes this a starts-with test.
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    // Keep this order: files is built from dir and genome, and is destroyed before them.
    ScratchDir dir;
    dravolin::Genome genome;
    dravolin::CallerRun files;
};

TEST_F(PelorixEndToEnd, WithoutTheSvDetectorTheSmallVariantsGoToTheOutput)
{
    struct Case {
        std::vector<std::string> args;
        // Whether the HENTROPY format line must be present; when false, its absence is checked.
        bool entropy;
    };
    const std::vector<Case> cases = {
        {{"--disable_detector", "sv"}, false},
        {{"--disable_detector", "sv", "--ann_entropy"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entropy);
        const std::string out = dir.file(c.entropy ? "entropy.vcf.gz" : "plain.vcf.gz");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const testutil::ProcessResult r = runPelorix(files, {"-t", "2"}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string h = headerOf(out);
        EXPECT_TRUE(contains(h, "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in "
                                "the tumor\">"))
            << h;
        EXPECT_FALSE(contains(h, "##FORMAT=<ID=DP,")) << h;
        for (const char* ps : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                               "ReadPosEndDistPS", "NBQPS", "PGT", "PID", "AD", "QSS", "FOXOG"})
            EXPECT_TRUE(contains(h, std::string("##FORMAT=<ID=") + ps + ",")) << ps;
        // An equality rather than a plain expectation, so the annotation must also stay away when
        // --ann_entropy is not given.
        EXPECT_EQ(contains(h, "##FORMAT=<ID=HENTROPY,"), c.entropy) << h;
        EXPECT_TRUE(contains(h, "##QuorvaneCommandLine.Pelorix=<ID=Pelorix,")) << h;
        EXPECT_TRUE(contains(h, ",CommandLine=\"" + testutil::driverPath() + " ")) << h;
        // The tumor column comes before the normal one, and the closing newline rules out a
        // further sample column.
        EXPECT_TRUE(contains(h, "\tFORMAT\tTUMOR\tNORMAL1\n")) << h;
        // The run reports the size of what it wrote; no temporary is left beside it.
        EXPECT_TRUE(contains(r.err, "output file size: " + std::to_string(std::filesystem::file_size(out)) + "\n"))
            << r.err;
        EXPECT_TRUE(left(out + "_").empty());
    }
}

TEST_F(PelorixEndToEnd, ShardedRunLeavesEachFileAtItsName)
{
    const std::string out = dir.file("part.vcf.gz"), data = dir.file("part.data.vcf.gz"),
                      mate = dir.file("part.mate.vcf.gz");
    // The second shard covers chr2:300, where reads() puts the far mates, so both ends of those
    // pairs lie inside the shards.
    const testutil::ProcessResult r = runPelorix(
        files, {"-t", "3", "--shard", "chr1:1-3000", "--shard", "chr2:1-1000"},
        {"--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate, out});
    ASSERT_EQ(r.status, 0) << r.err;
    headerOf(out);
    int st = -1;
    for (const std::string& evidence : {data, mate}) {
        SCOPED_TRACE(evidence);
        shellOut("tabix -l " + q(evidence), &st);
        EXPECT_EQ(st, 0);
        // The status is that of grep, the last command of the pipe: 0 only if the first
        // decompressed line is the VCF version line.
        shellOut("zcat " + q(evidence) + " | head -1 | grep -q '^##fileformat=VCF'", &st);
        EXPECT_EQ(st, 0);
    }
    // Temporary names are the output name plus an underscore and a suffix, as in
    // out.vcf.gz_pre.vcf.gz. The trailing underscore in the prefix leaves out the output itself
    // and its .tbi index.
    EXPECT_TRUE(left("part.vcf.gz_").empty());

    // Sharded runs need both evidence names unless given alleles turn the SV detector off.
    const testutil::ProcessResult missing =
        runPelorix(files, {"--shard", "chr1:1-3000"}, {"--sv_data_tmp_output", data, dir.file("x.vcf.gz")});
    // Only the data file is named here; one of the two evidence names is not enough.
    EXPECT_NE(missing.status, 0);
    EXPECT_TRUE(contains(missing.err, "sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output"))
        << missing.err;
    const std::string given = videvurizida::indexedVcf(dir, "given.vcf", "chr1\t1501\t.\tA\tC\t.\tPASS\t.\n");
    const std::string calls = dir.file("given_part.vcf.gz");
    // The same kind of shard with neither evidence name is accepted, because --given leaves no SV
    // evidence to write.
    const testutil::ProcessResult g = runPelorix(files, {"--shard", "chr1:1-3000"}, {"--given", given, calls});
    ASSERT_EQ(g.status, 0) << g.err;
    headerOf(calls);
}

TEST_F(PelorixEndToEnd, GivenAllelesTurnTheSvDetectorOff)
{
    const std::string given = videvurizida::indexedVcf(dir, "given.vcf", "chr1\t1501\t.\tA\tC\t.\tPASS\t.\n");
    const std::string out = dir.file("given.out.vcf.gz");
    // No detector option is passed: --given alone has to be enough for a complete run with an
    // indexed output.
    const testutil::ProcessResult r = runPelorix(files, {}, {"--given", given, out});
    ASSERT_EQ(r.status, 0) << r.err;
    headerOf(out);
}

TEST_F(PelorixEndToEnd, AWholeRunWritesOneIndexedVcfAndLeavesNoScratchFiles)
{
    std::string first;
    for (const char* threads : {"1", "8"}) {
        const std::string out = dir.file(std::string("whole") + threads + ".vcf.gz");
        const testutil::ProcessResult r = runPelorix(files, {"-t", threads}, {out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string h = headerOf(out);
        // The small-variant calls carry NLODF, so its header line here shows that their header
        // reached the final file too.
        EXPECT_TRUE(contains(h, "##INFO=<ID=NLODF")) << h;
        int st = -1;
        // Records only: the headers hold the command line, which differs between the two runs in
        // thread count and output name.
        const std::string lines = shellOut("bcftools view -H " + q(out), &st);
        EXPECT_EQ(st, 0) << lines;
        // An empty first means no run has been stored yet. The added dot keeps it non-empty when a
        // run yields no records, so the second run is still compared: no records against one
        // record gives "." against "record.".
        if (first.empty())
            first = lines + ".";
        EXPECT_EQ(lines + ".", first) << threads;
    }
    // The small-variant file, the SV VCF and the evidence files were
    // temporaries of the run.
    EXPECT_EQ(left("whole1.vcf.gz"), (std::vector<std::string>{"whole1.vcf.gz", "whole1.vcf.gz.tbi"}));
    EXPECT_TRUE(left("whole1_").empty());
}

// The tumor carries an SNV at 801 and a one-base deletion in a T5 run at
// 1200; both samples carry a het SNV at 1001.
TEST(PelorixCalls, SomaticCallsCarryTheNovoStatisticsAtAnyThreadCount)
{
    ScratchDir dir("pelorix_calls");
    dravolin::Genome genome;
    std::string& chr1 = genome.seqs[0];
    // Offset 1199 is position 1200 in the VCF: G at 1200, T at 1201 to 1205, C at 1206. The edit
    // must come before simulatedPair and CallerRun, which both take the genome, so that reads and
    // reference agree.
    chr1.replace(1199, 7, "GTTTTTC");
    const dravolin::CallerRun files(dir, genome, videvurizida::simulatedPair(genome), 0, kTumorNormal);
    std::string first;
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"-t", "1"}, {"-t", "8", "--traverse_param", "250/50"}}) {
        // run[1] is the thread count and names the file, so -t has to stay the first option of
        // each run.
        const std::string out = dir.file("calls" + run[1] + ".vcf.gz");
        const testutil::ProcessResult r = runPelorix(files, run, {"--disable_detector", "sv", out});
        ASSERT_EQ(r.status, 0) << r.err;
        headerOf(out);
        int st = -1;
        const std::string got =
            shellOut("bcftools query -f '%POS\\t%REF\\t%ALT\\t%FILTER\\t%QUAL\\t%INFO/NLODF\\t%INFO/TLOD\\t"
                     "[%SAMPLE=%GT:%AF:%AFDP:%ALTHC:%DPHC\\t]\\n' " +
                         q(out),
                     &st);
        ASSERT_EQ(st, 0) << got;
        if (first.empty())
            first = got;
        EXPECT_EQ(got, first) << run[1];
        // stoi stops at the tab after POS, which gives the key. Two records at one position would
        // leave only the later one in the map.
        std::map<int, std::string> byPos;
        std::vector<std::string> lines;
        split_string(got, "\n", lines);
        for (const std::string& l : lines)
            if (!l.empty())
                byPos[std::stoi(l)] = l;
        SCOPED_TRACE(got);
        ASSERT_TRUE(byPos.count(801));
        ASSERT_TRUE(byPos.count(1200));
        EXPECT_TRUE(contains(byPos[801], "\tPASS\t"));
        // Dropping any one T of the run gives the same sequence; the call must sit at the leftmost
        // place, anchored on the G at 1200.
        EXPECT_EQ(byPos[1200].rfind("1200\tGT\tG\tPASS\t", 0), 0u);
        // The germline het is no PASS call.
        if (byPos.count(1001)) {
            // The site may be missing or present with a filter; both are accepted.
            EXPECT_FALSE(contains(byPos[1001], "\tPASS\t"));
        }
        // Strand bias at the SNV from the pile-up, at the deletion from the
        // read likelihoods.
        for (const char* pos : {"801", "1200"}) {
            const std::string sb = shellOut(
                "bcftools query -i 'POS==" + std::string(pos) + "' -f '%INFO/FS %INFO/SOR\\n' " + q(out), &st);
            // bcftools prints a dot for a missing value. The first test catches a site without a
            // record, the second a missing FS at the start, the third a missing SOR after the
            // blank.
            EXPECT_TRUE(!sb.empty() && sb.find('.') != 0 && !contains(sb, " .")) << pos << ": " << sb;
        }
        // With -c e, bcftools norm stops with an error when a REF allele differs from the
        // reference, so status 0 confirms the REF bases.
        const int norm = std::system(("bcftools norm -f " + q(files.refPath) + " -c e " + q(out) +
                                      " >/dev/null 2>&1")
                                         .c_str());
        EXPECT_EQ(norm, 0);
    }
}

// Overlapping mates are scored as one pair: at each locus their likelihood
// rows are added (the debug dump lists the pairs); keep_overlap 0 leaves
// them apart.
TEST(PelorixCalls, OverlappingMatesAreCombinedUnlessKeepOverlapIsOff)
{
    ScratchDir dir("pelorix_mates");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, videvurizida::simulatedPair(genome), 0, kTumorNormal);
    // Matches one entry of the dump for a g1 pair: a line with the pair's name and two
    // comma-separated numbers, then a line of tab-led likelihood pairs, one or more of them. The
    // leading newline ties the entry to the start of a line.
    const std::regex pairLine("\nR[0-9]+,[0-9]+ g1_[0-9]+\tT\t[0-9]+,[0-9]+\n(\t-?[0-9.]+,-?[0-9.]+)+\n");
    for (const char* keep : {"1", "0"}) {
        SCOPED_TRACE(keep);
        const std::string out = dir.file(std::string("mates") + keep + ".vcf.gz");
        // Not run through runPelorix, which has no parameter for the dbgloc setting. Its region
        // 795-805 spans the tumor SNV at 801.
        const testutil::ProcessResult r =
            testutil::runProcess(testutil::driverPath(),
                                 {"-t", "1", "-r", files.refPath, "-i", files.bamPath, "--algo", "Pelorix",
                                  "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--disable_detector",
                                  "sv", "--keep_overlap", keep, out},
                                 {{"dbgloc", "chr1:795-805#256"}});
        ASSERT_EQ(r.status, 0) << r.err;
        // This heading is expected for both values of keep_overlap. It proves the dump is on, so
        // the missing combine heading at 0 cannot be due to a silent run.
        ASSERT_TRUE(contains(r.err, "org read likelihoods per allele\n")) << r.err.substr(0, 2000);
        const bool combined = contains(r.err, "combine read pair likelihoods per allele\n");
        EXPECT_EQ(combined, keep[0] == '1');
        EXPECT_EQ(std::regex_search(r.err, pairLine), keep[0] == '1');
    }
}

// A sharded run leaves the small-variant calls and the SV evidence;
// --sv_solver finishes them into the unsharded run's records.
TEST(PelorixCalls, SvSolverFinishesAShardedRunAsTheWholeRun)
{
    ScratchDir dir("pelorix_solver");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, videvurizida::simulatedPair(genome), 0, kTumorNormal);
    const std::string whole = dir.file("whole.vcf.gz"), pre = dir.file("pre.vcf.gz"), data = dir.file("d.vcf.gz"),
                      mate = dir.file("m.vcf.gz"), solved = dir.file("solved.vcf.gz");
    testutil::ProcessResult r = runPelorix(files, {"-t", "4"}, {whole});
    ASSERT_EQ(r.status, 0) << r.err;
    // The shards are whole contigs, so together they cover chr1 and chr2 as the unsharded run
    // does.
    r = runPelorix(files, {"--shard", "chr1", "--shard", "chr2"},
                   {"--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate, pre});
    ASSERT_EQ(r.status, 0) << r.err;
    // The solver takes the three files under the same option names that the sharded run wrote the
    // evidence with; the sharded run's main output comes in as --pre_output.
    r = runPelorix(files, {"-t", "4"},
                   {"--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate,
                    solved});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    const std::string want = shellOut("bcftools view -H " + q(whole), &st);
    ASSERT_EQ(st, 0);
    // Without this, two empty outputs would pass the comparison below.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(shellOut("bcftools view -H " + q(solved), &st), want);
    // The sharded run's files stay: the user named them.
    for (const std::string& f : {pre, data, mate})
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

// A whole run reads its small-variant file and its SV evidence files back in
// finish; naming them keeps them, and changes nothing in the output.
TEST_F(PelorixEndToEnd, AWholeRunKeepsTheIntermediatesItIsToldToName)
{
    const std::string plain = dir.file("plain_whole.vcf.gz");
    // The baseline names no intermediate. Its records, without the header that holds the command
    // line, are what each case below must reproduce.
    const testutil::ProcessResult base = runPelorix(files, {"-t", "3"}, {plain});
    ASSERT_EQ(base.status, 0) << base.err;
    int st = -1;
    const std::string expected = shellOut("bcftools view -H " + q(plain), &st);
    ASSERT_EQ(st, 0) << expected;

    struct Case {
        const char* tag;
        std::vector<const char*> named; // option names, each given <tag>.<option>.vcf.gz
    };
    // Each file is named alone and in groups, because a run then has a mix of kept files and
    // temporaries to read back.
    const std::vector<Case> cases = {
        {"pre", {"--pre_output"}},
        {"data", {"--sv_data_tmp_output"}},
        {"mate", {"--sv_mate_tmp_output"}},
        {"both", {"--sv_data_tmp_output", "--sv_mate_tmp_output"}},
        {"all", {"--pre_output", "--sv_data_tmp_output", "--sv_mate_tmp_output"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::vector<std::string> args, kept;
        for (const char* option : c.named) {
            // option + 1 skips one of the two dashes: tag pre with --pre_output gives
            // pre-pre_output.vcf.gz. The tag keeps the cases from sharing files.
            kept.push_back(dir.file(std::string(c.tag) + (option + 1) + ".vcf.gz"));
            args.insert(args.end(), {option, kept.back()});
        }
        const std::string out = dir.file(std::string(c.tag) + ".out.vcf.gz");
        args.push_back(out);
        const testutil::ProcessResult r = runPelorix(files, {"-t", "3"}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shellOut("bcftools view -H " + q(out), &st), expected);
        for (const std::string& k : kept)
            headerOf(k); // in place, with its index
    }
}

} // namespace
