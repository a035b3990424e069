// VariantPhaser through the real driver: its options and construction
// errors, and a run without phase blocks, which must give back every input
// record in order, indexed, whatever the thread count, shard size or
// intervals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "phaser_fixture.h"

using phasertest::q;
using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;

namespace {

// Stops short of the #CHROM line, which each user appends, so that the number of sample columns
// can vary. The PS description differs from the one the phaser writes, which lets the header check
// tell the two apart.
const char kMeta[] = "##fileformat=VCFv4.2\n"
                     "##contig=<ID=chr20a,length=100000>\n"
                     "##contig=<ID=chr20b,length=100000>\n"
                     "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                     "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                     "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                     "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Input phase set\">\n";

// A call set of one sample with every kind of record the phaser passes
// through: SNVs, indels, several alleles, phased input, no GT.
std::string callSet(const std::string& columns)
{
    // The seed is fixed and the draws are reduced with % instead of a library distribution, so
    // every platform builds the same call set.
    std::mt19937 rng(115);
    std::string vcf = kMeta + columns;
    const char bases[] = "ACGT";
    for (const char* contig : {"chr20a", "chr20b"}) {
        // Steps run from 200 to 599, so positions never repeat on a contig and each contig gets at
        // least 166 records. That keeps the total above the 300 that a later test demands.
        for (uint32_t pos = 150; pos < 100000; pos += 200 + rng() % 400) {
            // The offsets a1 and a2 are each 1 to 3 and never equal (1 gives 2, 2 gives 3, 3 gives
            // 1), so both alternatives differ from the reference base and from each other.
            const uint32_t r = rng() % 4, a1 = 1 + rng() % 3, a2 = 1 + a1 % 3;
            std::string refText(1, bases[r]), altText(1, bases[(r + a1) % 4]), format = "GT:AD", sample;
            switch (rng() % 6) {
            case 0: altText += "T"; break;                 // insertion
            case 1: refText += "CA"; break;                // deletion
            case 2: altText += std::string(",") + bases[(r + a2) % 4]; break;
            default: break;
            }
            // The outcomes are phased without a phase set, phased with its own position as phase
            // set, homozygous, no GT at all, and plain heterozygous. Only the last can become a
            // locus for the phaser, and only if the alleles are single letters.
            switch (rng() % 5) {
            case 0: sample = "0|1:4,5"; format = "GT:AD"; break;
            case 1: sample = "1|0:3,3:" + std::to_string(pos); format = "GT:AD:PS"; break;
            case 2: sample = "1/1:0,9"; break;
            case 3: sample = "7,2"; format = "AD"; break;
            default: sample = "0/1:5,4"; break;
            }
            vcf += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + refText + "\t" + altText +
                   "\t40\tPASS\tDP=9\t" + format + "\t" + sample + "\n";
        }
    }
    return vcf;
}

// Builds the inputs once for the suite and runs the driver on them. All tests share the directory
// dir_ and write their outputs into it, so a new test needs file names of its own. An empty dir_
// means that the inputs could not be made, and SetUp then skips every test.
class VariantPhaserE2E : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string one = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        dir_ = phasertest::makeInputs(
            "phaser_e2e",
            {{"calls.vcf", callSet(one)},
             {"two.vcf", std::string(kMeta) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"},
             {"none.vcf", std::string(kMeta) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"},
             {"short.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr20a,length=500>\n" + one}});
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
        dir_.clear();
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "bgzip, tabix or bcftools not installed, or the inputs could not be made";
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }
    static void write(const std::string& name, const std::string& text)
    {
        FILE* f = fopen(file(name).c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Driver options must come before --algo and the algorithm's own after it, with the output
    // path as a bare argument among the latter. Entries in env are handed to runProcess for this
    // run, which is how the tests set dbgloc.
    static testutil::ProcessResult phase(const std::vector<std::string>& driver, const std::vector<std::string>& algo,
                                         const std::map<std::string, std::string>& env = {})
    {
        std::vector<std::string> args = driver;
        args.insert(args.end(), {"--algo", "VariantPhaser"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::driverPath(), args, env);
    }
    static std::vector<std::string> withInputs(std::vector<std::string> more = {})
    {
        // Tests that need a run without reference or reads spell out the driver arguments
        // themselves instead of calling this.
        std::vector<std::string> args = {"-r", file("ref.fa"), "-i", file("reads.bam")};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    static std::string records(const std::string& vcf, const std::string& region = "")
    {
        // One line per record, with PS as the last field because unphased() overwrites whatever
        // follows the last space. A region makes bcftools go through the index, so it also tests
        // that the index is usable.
        return shellOut("bcftools query -f '%CHROM %POS %REF %ALT [%GT] [%AD] [%PS]\\n' " + q(vcf) +
                        (region.empty() ? "" : " -r " + region));
    }
    // What records() shows of a call set written without blocks: the input's
    // phase goes, '|' becoming '/' and the phase set (the last field) '.'.
    static std::string unphased(const std::string& query)
    {
        std::string out;
        size_t from = 0;
        // Relies on the newline that records() puts after each record. For example "chr20a 700 A C
        // 1|0 3,3 700" becomes "chr20a 700 A C 1/0 3,3 .".
        while (from < query.size()) {
            const size_t eol = query.find('\n', from);
            std::string line = query.substr(from, eol - from);
            std::replace(line.begin(), line.end(), '|', '/');
            out += line.substr(0, line.rfind(' ') + 1) + ".\n";
            from = eol + 1;
        }
        return out;
    }
    // The output without the line that records the date and command.
    static std::string withoutRunLine(const std::string& vcf)
    {
        return shellOut("zcat " + q(vcf) + " | grep -v '^##QuorvaneCommandLine'");
    }

    static std::string dir_;
};

std::string VariantPhaserE2E::dir_;

TEST_F(VariantPhaserE2E, HelpListsOnlyTheInputVcf)
{
    const auto r = runProcess(testutil::driverPath(), {"--algo", "VariantPhaser", "--help"});
    EXPECT_TRUE(contains(r.err, "Usage for VariantPhaser:\n")) << r.err;
    // Takes everything from the heading to the end of the output, so the exact comparison fails as
    // soon as one more option is listed. Options such as --ploidy are accepted in other tests yet
    // must stay out of this text.
    const std::string options = r.err.substr(r.err.find("Options for VariantPhaser:\n"));
    EXPECT_EQ(options, "Options for VariantPhaser:\n  -v, --vcf             input vcf file\n");
}

TEST_F(VariantPhaserE2E, ConstructionRefusesWhatItCannotRun)
{
    const std::string calls = file("calls.vcf.gz"), out = file("refused.vcf.gz");
    struct Case {
        const char* name;
        std::vector<std::string> driver, algo;
        int status;
        std::string message;
    };
    // Each row breaks one thing and names a part of the message that must appear on stderr. The
    // last row is the counterpart: it must succeed, and only its warning is looked for.
    const std::vector<Case> cases = {
        {"ploidy 0", withInputs(), {"-v", calls, "--ploidy", "0", out}, 1, "VariantPhaser: invalid ploidy 0"},
        {"ploidy 3", withInputs(), {"-v", calls, "--ploidy", "3", out}, 1, "VariantPhaser: unsupported ploidy 3"},
        {"variant type", withInputs(), {"-v", calls, "--var_type", "MNP", out}, 1,
         "VariantPhaser: unknown variant type MNP"},
        {"fixed region size", withInputs(), {"-v", calls, "--max_region_vars", "5", out}, 1,
         "VariantPhaser: unknown option"},
        {"no input", withInputs(), {out}, 1, "VariantPhaser: missing input file"},
        {"no output", withInputs(), {"-v", calls}, 1, "VariantPhaser: missing output file"},
        {"two outputs", withInputs(), {"-v", calls, out, out + "2"}, 1, "VariantPhaser: extra argument after output"},
        {"two samples", withInputs(), {"-v", file("two.vcf.gz"), out}, 1,
         "VariantPhaser: only support single sample in vcf \n"},
        {"no sample", withInputs(), {"-v", file("none.vcf.gz"), out}, 1,
         "VariantPhaser: only support single sample in vcf \n"},
        {"contigs", withInputs(), {"-v", file("short.vcf.gz"), out}, 1,
         "VariantPhaser: contigs in vcf " + file("short.vcf.gz") + " are not compatible with the reference"},
        {"no reference", {"-i", file("reads.bam")}, {"-v", calls, out}, 1, "VariantPhaser: Missing reference"},
        {"no reads", {"-r", file("ref.fa")}, {"-v", calls, out}, 1, "VariantPhaser: Missing bam input"},
        {"neither", {}, {"-v", calls, out}, 1, "VariantPhaser: Missing reference and bam input"},
        {"bad flag mask", withInputs(), {"-v", calls, "--read_flag_mask", "bogus", out}, 1, "bogus"},
        {"accepted, with warnings", withInputs(), {"-v", calls, "--var_type", "indel", "--trust_input_gt", "1", out},
         0, "--trust_input_gt changes nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = phase(c.driver, c.algo);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        if (c.status != 0) {
            // Checked for refused runs only, since the accepted row does write its output.
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left behind";
        }
        // All rows use the same output path, so a file or index left from one row would make the
        // next refusal look as if it had written something.
        std::remove(out.c_str());
        std::remove((out + ".tbi").c_str());
    }
}

TEST_F(VariantPhaserE2E, DebugLevelFromTheEnvironment)
{
    struct Case {
        const char* dbgloc;
        bool merges; // the shard merge prints from level 2 on
    };
    // The level follows the '#', and without one the merge line must not appear. The text before
    // the '#' does not narrow the merge line: chr20b#2 still has to print the merge of chr20a.
    for (const Case& c : {Case{"", false}, Case{"chr20a:1-100", false}, Case{"chr20a:1-100#1", false},
                          Case{"#3", true}, Case{"chr20b#2", true}}) {
        SCOPED_TRACE(c.dbgloc);
        const std::string out = file("dbg.vcf.gz");
        const auto r = phase(withInputs(), {"-v", file("calls.vcf.gz"), out}, {{"dbgloc", c.dbgloc}});
        EXPECT_EQ(r.status, 0) << r.err;
        // With the default shard size the whole contig of 100000 bases is one shard, which is why
        // its full range appears on both sides of the line.
        EXPECT_EQ(contains(r.err, "Merge shard chr20a:0-100000, currTailBlock NULL r->headBlock NULL r->tailBlock "
                                  "NULL unphased 1 : chr20a:0-100000 \n"),
                  c.merges)
            << r.err;
    }
}

TEST_F(VariantPhaserE2E, WithoutBlocksEveryRecordComesBackOnce)
{
    const std::string calls = file("calls.vcf.gz");
    const std::string expected = unphased(records(calls));
    // Guards against an empty comparison: if the query failed and returned nothing, the checks
    // below could pass on two empty strings.
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 300);
    ASSERT_NE(records(calls), expected); // the input holds phased genotypes

    // This run is the baseline. Its records are compared with the input, and the other runs are
    // then compared with it line by line, header included, so they are tied to the input as well.
    const auto one = phase(withInputs({"-t", "1"}), {"-v", calls, file("t1.vcf.gz")});
    ASSERT_EQ(one.status, 0) << one.err;
    // Shards of 1000 bases on eight threads give many boundaries and let shards finish out of
    // order, which would show up as lost, repeated or misplaced records.
    const auto many = phase(withInputs({"-t", "8", "--traverse_param", "1000/100"}),
                            {"-v", calls, "--out_bed", file("t8.bed"), file("t8.vcf.gz")});
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(records(file("t1.vcf.gz")), expected);
    EXPECT_EQ(withoutRunLine(file("t8.vcf.gz")), withoutRunLine(file("t1.vcf.gz")));
    // No block, no BED line.
    EXPECT_EQ(testutil::readFile(file("t8.bed")), "");

    // The header: the input's, with the phase set and the run line.
    const std::string header = shellOut("bcftools view -h " + q(file("t1.vcf.gz")));
    EXPECT_TRUE(contains(header, "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">\n"))
        << header;
    // Only the start of the line is compared, up to the opening quote of the date, because the
    // date changes with each run.
    EXPECT_TRUE(contains(header, "##QuorvaneCommandLine.VariantPhaser=<ID=VariantPhaser,Version="
                                 "\"quorvane-genomics-202112.05\",Date=\""))
        << header;
    EXPECT_TRUE(contains(header, "--algo VariantPhaser -v " + calls)) << header;
    EXPECT_TRUE(contains(header, "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n")) << header;

    // The index: both contigs, and region queries agree with the input's.
    EXPECT_EQ(shellOut("tabix -l " + q(file("t1.vcf.gz"))), "chr20a\nchr20b\n");
    // The regions cover the inside of a contig, its very end and a whole contig. The file from the
    // eight-thread run is queried, so its index is tested against the one tabix made for the
    // input.
    for (const char* region : {"chr20a:5000-9000", "chr20b:90000-100000", "chr20b"})
        EXPECT_EQ(records(file("t8.vcf.gz"), region), unphased(records(calls, region))) << region;

    // Intervals narrow the walk, not the output.
    write("iv.bed", "chr20a\t20000\t30000\nchr20a\t60000\t61000\n");
    // The intervals cover 11000 bases of chr20a and none of chr20b, yet the file must equal the
    // baseline, so records outside them have to be copied through too.
    const auto narrowed = phase(withInputs({"-t", "4", "--interval", file("iv.bed"), "--traverse_param", "1000/100"}),
                                {"-v", calls, file("iv.vcf.gz")});
    ASSERT_EQ(narrowed.status, 0) << narrowed.err;
    EXPECT_EQ(withoutRunLine(file("iv.vcf.gz")), withoutRunLine(file("t1.vcf.gz")));
}

TEST_F(VariantPhaserE2E, ArgumentsCannotBreakTheRunLine)
{
    // An output name with the characters that end a header value or line.
    const std::string out = file("a>b,\"c\"\nd.vcf.gz");
    const auto r = phase(withInputs(), {"-v", file("calls.vcf.gz"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = shellOut("bcftools view -h " + q(out));
    // The value is quoted, so '>' and ',' may stand as they are, while a quote becomes
    // backslash-quote and a newline becomes backslash-n. The closing quote and '>' right after the
    // name show that the header line ends where it should.
    EXPECT_TRUE(contains(header, "CommandLine=\"" + testutil::driverPath())) << header;
    EXPECT_TRUE(contains(header, "a>b,\\\"c\\\"\\nd.vcf.gz\">\n")) << header;
    EXPECT_EQ(records(out), unphased(records(file("calls.vcf.gz"))));
}

TEST_F(VariantPhaserE2E, RecordsOnContigsTheReferenceLacksComeLast)
{
    write("extra.vcf", std::string(kMeta) + "##contig=<ID=chrX9,length=1000>\n" +
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                           "chr20a\t10\t.\tA\tC\t1\t.\t.\tGT\t0/1\n"
                           "chrX9\t10\t.\tA\tC\t1\t.\t.\tGT\t0/1\n");
    int st = -1;
    // The suite's set-up compresses and indexes only its own files, so a test that writes a VCF
    // has to do both before the driver can read it.
    shellOut("bgzip -f " + q(file("extra.vcf")) + " && tabix -f -p vcf " + q(file("extra.vcf.gz")), &st);
    ASSERT_EQ(st, 0);
    const auto r = phase(withInputs(), {"-v", file("extra.vcf.gz"), file("extra_out.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The genotypes are unphased and have no PS, so the output must equal the input as it stands,
    // with the chrX9 record still present and last.
    EXPECT_EQ(records(file("extra_out.vcf")), records(file("extra.vcf.gz")));
}

} // namespace

// Every region line of the debug output: "<first>-<last + 1> ... VcfEvts <n>".
struct RegionLine {
    std::string contig;
    // last holds the printed number, one past the end of the region, so two regions that touch
    // have last equal to the next first.
    long first = 0, last = 0, loci = 0;
};

// Collects the region lines from stderr and passes over other text that happens to contain "Region
// ". A line counts only if it has a contig with two numbers and a VcfEvts count.
std::vector<RegionLine> regionLines(const std::string& err)
{
    std::vector<RegionLine> out;
    size_t at = 0;
    while ((at = err.find("Region ", at)) != std::string::npos) {
        const size_t eol = err.find('\n', at);
        const std::string line = err.substr(at, eol - at);
        // Jumps to the line's end, so a line yields at most one entry. If the last line has no
        // newline, this is npos and the next find ends the loop.
        at = eol;
        char contig[64];
        RegionLine r;
        // The width of 63 leaves room for the terminating zero in contig.
        if (sscanf(line.c_str(), "Region %63[^:]:%ld-%ld", contig, &r.first, &r.last) != 3)
            continue;
        const size_t evts = line.find("VcfEvts ");
        if (evts == std::string::npos)
            continue;
        r.contig = contig;
        r.loci = std::stol(line.substr(evts + 8));
        out.push_back(r);
    }
    return out;
}

TEST_F(VariantPhaserE2E, RegionsTakeEveryInputLocusOnce)
{
    const std::string calls = file("calls.vcf.gz");
    // Single-letter heterozygous calls that passed, with an unphased genotype.
    const long expected = std::stol(shellOut("bcftools view -H -v snps -m2 -M3 -f .,PASS -g het " + q(calls) +
                                             " | awk -F'\\t' '$9 ~ /^GT/ && $10 ~ /^[^:]*\\//' | wc -l"));
    // Makes sure that the call set offers enough loci for the total below to mean something.
    ASSERT_GT(expected, 50);
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const auto r = phase(withInputs({"-t", threads, "--traverse_param", "1000/100"}),
                             {"-v", calls, file("regions.vcf.gz")}, {{"dbgloc", "#1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = regionLines(r.err);
        // With eight threads the lines come in the order in which shards finish, so they are
        // sorted by place before neighbours are compared.
        std::sort(lines.begin(), lines.end(), [](const RegionLine& a, const RegionLine& b) {
            return std::tie(a.contig, a.first) < std::tie(b.contig, b.first);
        });
        long total = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            total += lines[i].loci;
            EXPECT_LT(lines[i].first, lines[i].last);
            if (i > 0 && lines[i].contig == lines[i - 1].contig) {
                // Regions may touch but not overlap. The first region of a contig has no
                // predecessor to compare with.
                EXPECT_LE(lines[i - 1].last, lines[i].first) << lines[i].contig << ":" << lines[i].first;
            }
        }
        // A locus lost at a shard boundary would make the sum too small, and one taken by two
        // shards would make it too large.
        EXPECT_EQ(total, expected);
    }
}

TEST_F(VariantPhaserE2E, RecordWithoutSampleColumnEndsTheRun)
{
    // The header promises ten columns, but the record stops after INFO and has eight.
    write("nosample.vcf",
          std::string(kMeta) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n" +
              "chr20a\t500\t.\tA\tC\t40\tPASS\tDP=9\n");
    int st = -1;
    shellOut("bgzip -f " + q(file("nosample.vcf")) + " && tabix -f -p vcf " + q(file("nosample.vcf.gz")), &st);
    ASSERT_EQ(st, 0);
    const auto r = phase(withInputs({"-t", "2"}), {"-v", file("nosample.vcf.gz"), file("nosample.out.vcf.gz")});
    EXPECT_NE(r.status, 0);
    // The reader refuses the short record before the phaser sees it.
    EXPECT_TRUE(contains(r.err, "record chr20a:500 has 8 columns, 10 expected")) << r.err.substr(0, 3000);
    EXPECT_NE(access(file("nosample.out.vcf.gz").c_str(), F_OK), 0); // nothing half-written
}

// Which input records become loci, with the reason for each skip; a record
// in the look-behind margin of the shard before its own is checked once.
TEST_F(VariantPhaserE2E, InputRecordsAreCheckedOnceWithTheirSkipReason)
{
    // LowQual is declared here because kMeta has no FILTER line and a record below uses it.
    const std::string head = std::string(kMeta) + "##FILTER=<ID=LowQual,Description=\"Low quality\">\n" +
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // The first and last records must be accepted: two alternatives with genotype 1/2, and a
    // FILTER of '.', which counts as passed. The five between them each fail for one reason: a
    // deletion, a filter, a missing genotype, a homozygous one and an already phased one.
    write("skips.vcf", head + "chr20a\t1001\t.\tA\tC,G\t40\tPASS\tDP=9\tGT\t1/2\n"
                              "chr20a\t2001\t.\tAT\tA\t40\tPASS\tDP=9\tGT\t0/1\n"
                              "chr20a\t3001\t.\tA\tC\t40\tLowQual\tDP=9\tGT\t0/1\n"
                              "chr20a\t4001\t.\tA\tC\t40\tPASS\tDP=9\tGT\t./.\n"
                              "chr20a\t5001\t.\tA\tC\t40\tPASS\tDP=9\tGT\t1/1\n"
                              "chr20a\t6001\t.\tA\tC\t40\tPASS\tDP=9\tGT\t0|1\n"
                              "chr20a\t50101\t.\tC\tT\t40\t.\tDP=9\tGT\t0/1\n");
    int st = -1;
    shellOut("bgzip -f " + q(file("skips.vcf")) + " && tabix -f -p vcf " + q(file("skips.vcf.gz")), &st);
    ASSERT_EQ(st, 0);
    // Two shards of 50 kb: the last record lies in the first one's margin.
    const auto r = phase(withInputs({"-t", "1", "--traverse_param", "50000/1000"}),
                         {"-v", file("skips.vcf.gz"), file("skips.out.vcf.gz")}, {{"dbgloc", "chr20a#2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        int pos;
        const char* outcome;
    };
    // The debug output counts from 0, so each position is one less than in the VCF: 1001 is
    // reported as 1000.
    for (const Case& c : {Case{1000, "Add variant 1000/"}, Case{2000, "Skip due to ev assign\n"},
                          Case{3000, "Skip due to filter\n"}, Case{4000, "Skip due to GT\n"},
                          Case{5000, "Skip due to GT\n"}, Case{6000, "Skip due to GT\n"},
                          Case{50100, "Add variant 50100/"}}) {
        // The trailing space keeps 1000 from matching a longer number that starts with the same
        // digits.
        const std::string check = "Check variant " + std::to_string(c.pos) + " ";
        const size_t at = r.err.find(check);
        ASSERT_NE(at, std::string::npos) << check << r.err.substr(0, 3000);
        // The outcome must follow the check text directly, so the outcome of another record cannot
        // satisfy this.
        EXPECT_EQ(r.err.compare(at + check.size(), strlen(c.outcome), c.outcome), 0) << r.err.substr(at, 80);
        EXPECT_EQ(r.err.find(check, at + 1), std::string::npos) << check << "checked twice";
    }
}
