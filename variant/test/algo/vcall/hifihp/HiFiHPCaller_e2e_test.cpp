// DravolinHP through the real driver: help and option checks, calls at
// planted repeat-length changes, the repeat-statistics file, output that
// does not depend on threads, shards or windows, and the model bundle.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/repeat_fixture.h"
#include "algo/vmodel/model_file.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

using testutil::contains;

namespace {

// Needed for paths that go into a shell command line; those passed to runProcess as arguments of
// their own stay unquoted.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// Copies gained or lost per haplotype: het and hom, 1 to 3 units, at
// homopolymers (even repeat indices) and dinucleotides (odd ones).
const std::vector<repeatfix::PlantedChange> kPlanted = {
    {4, {1, 0}}, {6, {-2, -2}}, {8, {0, 3}}, {9, {-1, 0}}, {11, {2, 2}}, {12, {2, -1}}, {15, {0, -3}},
};

// A 30 kb reference with a planted repeat every 150 bases, and 150-base
// reads every 2 bases from two haplotypes that carry kPlanted, with a few
// copies gained or lost by error.
class CallData {
public:
    CallData() : dir_("hifihp_e2e")
    {
        genome = repeatfix::plantRepeats(30000, 150, 5);
        spit(dir_.file("ref.fa"), ">chr1\n" + genome.seq + "\n");
        spit(dir_.file("reads.sam"), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:30000\n@RG\tID:g1\tSM:S1\n" +
                                         repeatfix::repeatReads(genome, "chr1", 150, 2, 0.01, 0.01, 9, kPlanted));
        // An EXPECT and not an ASSERT, because gtest's fatal assertions return from the function
        // and cannot be used in a constructor.
        EXPECT_EQ(shell("samtools faidx " + q(ref()) + " && samtools sort -o " + q(bam()) + " " +
                        q(dir_.file("reads.sam")) + " 2>/dev/null && samtools index " + q(bam())),
                  0);
    }

    std::string ref() const { return dir_.file("ref.fa"); }
    std::string bam() const { return dir_.file("reads.bam"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // driverArgs end up before --algo and args after it, so the output file must be the last
    // positional entry of args. The reference and reads are added here, which is why tests that
    // must leave them out call runProcess themselves.
    testutil::ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& driverArgs = {},
                                const std::map<std::string, std::string>& env = {}) const
    {
        std::vector<std::string> all = driverArgs;
        all.insert(all.end(), {"-r", ref(), "-i", bam(), "--algo", "DravolinHP"});
        all.insert(all.end(), args.begin(), args.end());
        return testutil::runProcess(testutil::driverPath(), all, env);
    }

    // "POS REF ALT GT" lines of a VCF.
    static std::string calls(const std::string& vcf)
    {
        // The bracketed part of the format is repeated per sample; with the single sample S1 a
        // line reads like "750 G GC 0/1".
        return testutil::runProcess("/bin/sh", {"-c", "bcftools query -f '%POS %REF %ALT [%GT]\\n' " + q(vcf)}).out;
    }

    repeatfix::RepeatGenome genome;

private:
    ScratchDir dir_;
};

// Built on first use and then shared by the tests of this process, since making the reads and the
// BAM is the costly part. The directory is shared too, so a test should write under file names
// that the others do not rely on.
CallData& data()
{
    static CallData d;
    return d;
}

TEST(DravolinHPEndToEnd, HelpShowsTheDefaultsInForce)
{
    // Neither reference nor reads are given: asking for help has to succeed without them, and the
    // text is expected on stderr.
    const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), {"--algo", "DravolinHP", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage for DravolinHP:\n  driver -i input.bam [driver_options] \\\n"
                                "         --algo DravolinHP [algo_options]\n\nOptions for DravolinHP:\n"))
        << r.err;
    for (const char* shown : {"Maximum repeat unit size (default: 2)", "Minimum repeat count (default: 4)",
                              "Maximum repeat count (default: 100)", "Sample ploidy (default: 2)", "--dbsnp",
                              "--call_conf", "--emit_conf", "--annotation"})
        EXPECT_TRUE(contains(r.err, shown)) << shown;
    // These must stay out of the help text, yet several still work: other tests here pass
    // --emit_mode, --beta, --min_map_qual, --repeat_model and --repeat_stat.
    for (const char* hidden : {"--emit_mode", "--genotype_model", "--beta", "--lambda", "--min_map_qual",
                               "--pcr_indel_model", "--read_flag_mask", "--known_sites", "--model_param",
                               "--repeat_model", "--repeat_stat", "heterozygosity"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;
}

TEST(DravolinHPEndToEnd, OptionValuesAreChecked)
{
    const CallData& d = data();
    const std::string out = d.file("opt.vcf.gz");
    // The cases try values outside a limit, trailing characters as in "4x", and limits that
    // contradict each other: 6 with 5 fails while 5 with 5 passes. The last one gives
    // --model_param along with reads and a reference, whereas the packing test uses it without
    // them.
    struct Case {
        std::vector<std::string> args;
        const char* error; // null: the run succeeds
    } cases[] = {
        {{"--max_repeat_unit_size", "0"}, "DravolinHP: invalid max_repeat_unit_size 0"},
        {{"--max_repeat_unit_size", "11"}, "DravolinHP: invalid max_repeat_unit_size 11"},
        {{"--max_repeat_unit_size", "3"}, nullptr},
        {{"--min_repeat_count", "2"}, "DravolinHP: invalid min_repeat_count 2"},
        {{"--min_repeat_count", "4x"}, "DravolinHP: invalid min_repeat_count 4x"},
        {{"--max_repeat_count", "2"}, "DravolinHP: invalid max_repeat_count 2"},
        {{"--min_repeat_count", "6", "--max_repeat_count", "5"},
         "DravolinHP: max_repeat_count smaller than min_repeat_count (5 < 6)"},
        {{"--min_repeat_count", "5", "--max_repeat_count", "5"}, nullptr},
        {{"--min_map_qual", "-1"}, "DravolinHP: invalid min_map_qual -1"},
        {{"--min_map_qual", "256"}, "DravolinHP: invalid min_map_qual 256"},
        {{"--ploidy", "0"}, "DravolinHP: invalid ploidy 0"},
        {{"--ploidy", "1"}, nullptr},
        {{"--emit_mode", "Bogus"}, "DravolinHP: unknown emit mode Bogus"},
        {{"--emit_mode", "CONFIDENT"}, nullptr},
        {{"--genotype_model", "bogus"}, "DravolinHP: unknown genotype model bogus"},
        {{"--genotype_model", "multinomial"}, nullptr},
        {{"--lambda", "x"}, "lambda"},
        {{"--beta", "0.5"}, nullptr},
        {{"--read_flag_mask", "nosuchflag"}, "nosuchflag"},
        {{"--no_such_option"}, "DravolinHP: invalid option"},
        {{"--model_param", d.file("p.json"), "--repeat_model", d.ref()}, "DravolinHP: invalid --model_param usage"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The output is positional and follows the options under test, so each accepted case
        // overwrites the same file.
        args.push_back(out);
        SCOPED_TRACE(testing::PrintToString(args));
        const testutil::ProcessResult r = d.run(args);
        if (c.error) {
            EXPECT_NE(r.status, 0);
            // A substring match, so entries such as "lambda" or "nosuchflag" only ask that the
            // message names the culprit and leave its wording open.
            EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
    EXPECT_TRUE(contains(d.run({"--repeat_model", d.file("none.txt"), out}).err,
                         "failed to open model file " + d.file("none.txt") + ": No such file or directory"));
    // With no positional argument there is no output, and with two the second is one too many;
    // both are errors of the command line.
    EXPECT_TRUE(contains(d.run({}).err, "DravolinHP: missing output file"));
    EXPECT_TRUE(contains(d.run({out, d.file("more.vcf")}).err, "DravolinHP: extra argument after output"));
    // Called directly because CallData::run() would add -i.
    const testutil::ProcessResult noReads =
        testutil::runProcess(testutil::driverPath(), {"-r", d.ref(), "--algo", "DravolinHP", out});
    EXPECT_NE(noReads.status, 0);
    EXPECT_TRUE(contains(noReads.err, "Error: DravolinHP: Missing bam input")) << noReads.err;
    // Packing needs a repeat model, and here only the parameter file is named. The complaint must
    // be about the model whether or not p.json exists, as it is another test that writes it.
    const testutil::ProcessResult noModel = testutil::runProcess(
        testutil::driverPath(), {"--algo", "DravolinHP", "--model_param", d.file("p.json"), d.file("b.model")});
    EXPECT_NE(noModel.status, 0);
    EXPECT_TRUE(contains(noModel.err, "DravolinHP: missing model data")) << noModel.err;
}

} // namespace

namespace {

// The planted changes, as bcftools shows them: the anchor base and the
// copies gained, or the copies lost after it.
const char kPlantedCalls[] = "750 G GC 0/1\n"
                             "1050 TGG T 1/1\n"
                             "1350 C CGGG 0/1\n"
                             "1500 CTG C 0/1\n"
                             "1800 C CTGTG 1/1\n"
                             "1950 TC T,TCCC 1/2\n"
                             "2400 CTGTGTG C 0/1\n";

// The VCF without its header lines.
std::string body(const std::string& vcf)
{
    // Reads the compressed file through bcftools, so that comparisons are made on record text and
    // not on compressed bytes or header lines.
    return testutil::runProcess("/bin/sh", {"-c", "bcftools view -H " + q(vcf)}).out;
}

TEST(DravolinHPEndToEnd, CallsPlantedRepeatChangesAlikeOnAnyLayout)
{
    const CallData& d = data();
    const std::string out = d.file("calls.vcf.gz");
    // The single-threaded run is the baseline that the layouts further down are compared with.
    const testutil::ProcessResult r = d.run({"--repeat_stat", d.file("calls.stat"), out}, {"-t", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Repeat i follows the anchor at POS 150 * (i + 1). Index 6 with {-2, -2} thus gives 1050 TGG
    // to T as 1/1, and index 12 with {2, -1} gives 1950 with two alleles, T for the lost copy and
    // TCCC for the two gained.
    EXPECT_EQ(CallData::calls(out), kPlantedCalls);
    const std::string vcf = body(out), stat = testutil::readFile(d.file("calls.stat"));

    // One line per locus with enough reads, lengths in bases.
    std::istringstream lines(stat);
    std::string line;
    std::map<std::string, std::string> byPos;
    size_t n = 0;
    while (std::getline(lines, line)) {
        // Lines are counted apart from the map, which would merge two loci at one position.
        ++n;
        std::istringstream f(line);
        std::string contig, pos;
        ASSERT_TRUE(std::getline(f, contig, '\t') && std::getline(f, pos, '\t')) << line;
        EXPECT_EQ(contig, "chr1");
        byPos[pos] = line;
    }
    // A loose lower bound: 30000 bases at one repeat per 150 make about 200 planted loci.
    EXPECT_GT(n, 150u);
    // The reference length comes first, then length:reads pairs. The repeat has 11 bases and both
    // haplotypes lost two, so 61 of the 69 reads show 9; the others reflect the planted errors.
    EXPECT_EQ(byPos["1050"], "chr1\t1050\tG\t11 8:2 9:61 10:3 11:3");
    EXPECT_TRUE(contains(byPos["2400"], "chr1\t2400\tTG\t20 ")) << byPos["2400"];
    // Lengths are in bases, not copies: a haplotype that lost three TG units shows 20 - 3 * 2 =
    // 14.
    EXPECT_TRUE(contains(byPos["2400"], " 14:")) << byPos["2400"];

    for (const std::vector<std::string>& layout : std::vector<std::vector<std::string>>{
             {"-t", "8"},
             {"-t", "8", "--traverse_param", "1000/100"},
             {"-t", "3", "--traverse_param", "777/33"},
             {"-t", "4", "--traverse_param", "151/151"}}) {
        SCOPED_TRACE(testing::PrintToString(layout));
        // Both output names are reused by each layout, so the comparisons have to come before the
        // next run.
        const std::string other = d.file("layout.vcf.gz");
        const testutil::ProcessResult o = d.run({"--repeat_stat", d.file("layout.stat"), other}, layout);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(body(other), vcf);
        EXPECT_EQ(testutil::readFile(d.file("layout.stat")), stat);
    }
}

TEST(DravolinHPEndToEnd, KnownSitesAndReadFiltersLeaveLociOut)
{
    // The two known records differ in where they fall: 1050 is the anchor base in front of a
    // repeat, while 1801 is the first base of the repeat anchored at 1800.
    const CallData& d = data();
    const std::string vcfText = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                "chr1\t1050\t.\tT\tA\t.\t.\t.\nchr1\t1801\t.\tT\tA\t.\t.\t.\n";
    spit(d.file("known.vcf"), vcfText);
    // The index is built on the compressed file, which bgzip leaves in place of known.vcf; -f lets
    // it replace one from before.
    ASSERT_EQ(shell("bgzip -f " + q(d.file("known.vcf")) + " && tabix -p vcf " + q(d.file("known.vcf.gz"))), 0);
    const std::string out = d.file("known_out.vcf.gz");
    testutil::ProcessResult r = d.run({"-k", d.file("known.vcf.gz"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    // A record on the anchor base drops its locus; one inside the repeat does not.
    std::string expected = kPlantedCalls;
    // Cuts exactly one line, terminator included, so the remaining six calls must still match, the
    // one at 1800 among them.
    expected.erase(expected.find("1050 "), std::string("1050 TGG T 1/1\n").size());
    EXPECT_EQ(CallData::calls(out), expected);

    // Every read below the mapping quality: no evidence, no calls.
    r = d.run({"--min_map_qual", "61", "--repeat_stat", d.file("mq.stat"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CallData::calls(out), "");
    EXPECT_EQ(testutil::readFile(d.file("mq.stat")), "");
}

TEST(DravolinHPEndToEnd, ReadsCountOnlyWithABaseOnEachSideOfTheRepeat)
{
    // A x8 at 300 between flanks without A; ten reads with flanks show 11
    // copies, and one holding just a base on each side shows 8. A read that
    // starts on the repeat's first base or ends on its last one cannot tell
    // how many copies there are and is not evidence; nor is one a base
    // shorter on either side.
    ScratchDir dir("hifihp_edges");
    std::mt19937 rng(7);
    std::string ref;
    // Positions 300 to 307 are A and the rest is drawn from C, G and T, so the run is exactly 8
    // long and no neighbouring base can extend it. The fixed seed keeps the flanks the same from
    // run to run.
    while (ref.size() < 600)
        ref += ref.size() >= 300 && ref.size() < 308 ? 'A' : "CGT"[rng() % 3];
    spit(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:600\n@RG\tID:g1\tSM:S1\n";
    // Takes a 0-based position and writes the 1-based one SAM wants. The CIGAR must consume as
    // many bases as seq holds, or the record is malformed.
    auto add = [&](const std::string& name, uint32_t pos, const std::string& seq, const std::string& cigar) {
        sam += name + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
               std::string(seq.size(), 'I') + "\tRG:Z:g1\n";
    };
    // The three extra A come right before the run, making 3 + 8 = 11. Read 0 starts at 250 with
    // 50M3I58M and read 9 at 259 with 41M3I58M; all end at 357, well past the repeat.
    for (int i = 0; i < 10; ++i)
        add("gain" + std::to_string(i), 250 + i, ref.substr(250 + i, 50 - i) + "AAA" + ref.substr(300, 58),
            std::to_string(50 - i) + "M3I58M");
    // Covers 300 to 399, so it has no base before the run; "last" covers 208 to 307 and has none
    // after it.
    add("first", 300, ref.substr(300, 100), "100M");
    add("last", 208, ref.substr(208, 100), "100M");
    // One base further in: this read misses the first A, and "short", which covers 207 to 306,
    // misses the last.
    add("second", 301, ref.substr(301, 100), "100M");
    add("short", 207, ref.substr(207, 100), "100M");
    // The smallest read that still counts: 299 to 308 is one base, the eight A and one base more.
    add("flanked", 299, ref.substr(299, 10), "10M");
    spit(dir.file("reads.sam"), sam);
    const std::string bam = dir.file("reads.bam");
    ASSERT_EQ(shell("samtools faidx " + q(dir.file("ref.fa")) + " && samtools sort -o " + q(bam) + " " +
                    q(dir.file("reads.sam")) + " 2>/dev/null && samtools index " + q(bam)),
              0);
    const testutil::ProcessResult r =
        testutil::runProcess(testutil::driverPath(), {"-r", dir.file("ref.fa"), "-i", bam, "--algo", "DravolinHP",
                                                      "--repeat_stat", dir.file("edges.stat"), dir.file("edges.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The flanks hold short repeats of their own.
    const std::string stat = testutil::readFile(dir.file("edges.stat"));
    // The newlines on both ends pin the whole line, so a further length or count would fail.
    // Length 8 has the one read "flanked" and 11 has the ten "gain" reads; the four cut-off reads
    // must add nothing. The leading newline relies on an earlier locus in the left flank.
    EXPECT_TRUE(contains(stat, "\nchr1\t300\tA\t8 8:1 11:10\n")) << stat;
}

TEST(DravolinHPEndToEnd, PacksTheRepeatModelIntoAModelFile)
{
    const CallData& d = data();
    // Has to run before the map below is filled, because a std::string cannot be built from the
    // null that getenv returns for an unset variable.
    testutil::useRepositoryModelKeys();
    const std::map<std::string, std::string> env = {{"QUORVANE_MODEL_CERT", getenv("QUORVANE_MODEL_CERT")},
                                                    {"QUORVANE_MODEL_KEY", getenv("QUORVANE_MODEL_KEY")}};
    // Packing runs without -r and -i: its input is the model text and the parameter file, and its
    // output is the model file.
    auto pack = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--algo", "DravolinHP"};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::runProcess(testutil::driverPath(), all, env);
    };
    // Reads of 11 copies of C or G showing 10 are common, 12 rare.
    const std::string model = d.file("rm.txt");
    // One line per repeat unit, for C and for G, so that both kinds of homopolymer are covered at
    // 11 copies.
    spit(model, "C\t11\t30\t30\t10:3,11:1,12:20\nG\t11\t30\t30\t10:3,11:1,12:20\n");
    // The repeat_model value is a placeholder: packing must put the text of the model file in its
    // place, as the document compared below shows.
    spit(d.file("p.json"), R"({"algo_name": "DravolinHP", "model_ID": "", "repeat_model": "replaced"})");
    const std::string bundle = d.file("hp.model");
    testutil::ProcessResult r = pack({"--repeat_model", model, "--model_param", d.file("p.json"), bundle});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header, document;
    ASSERT_TRUE(readModelFile(bundle, header, document));
    // The header holds a creation time, so only its fixed beginning and a later part are compared.
    EXPECT_TRUE(header.starts_with("##Created on ") && contains(header, " by Quorvane Inc\n")) << header;
    // The raw string holds backslash sequences, not real tabs and newlines, because that is how
    // JSON escapes them. The spaces between the members of p.json are gone, so the document is
    // written anew and not copied.
    EXPECT_EQ(document, R"({"algo_name":"DravolinHP","model_ID":"","repeat_model":"C\t11\t30\t30\t10:3,11:1,12:20\nG\t11\t30\t30\t10:3,11:1,12:20\n"})");

    // The model file and the text call alike, and unlike the Poisson model.
    ASSERT_EQ(d.run({"--repeat_model", model, d.file("text.vcf.gz")}).status, 0);
    r = d.run({"--model", bundle, d.file("bundle.vcf.gz")}, {}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(d.run({d.file("poisson.vcf.gz")}).status, 0);
    EXPECT_EQ(body(d.file("bundle.vcf.gz")), body(d.file("text.vcf.gz")));
    // Without this check the test would also pass if both ways of giving the model were ignored,
    // since the two outputs would then be equal too.
    EXPECT_NE(body(d.file("bundle.vcf.gz")), body(d.file("poisson.vcf.gz")));

    // Model documents without a usable repeat model.
    for (const char* doc : {R"({"algo_name": "DravolinHP"})", R"({"algo_name": "DravolinHP", "repeat_model": 5})"}) {
        SCOPED_TRACE(doc);
        // Written with writeModelFile(), so that what fails is the content: the first document
        // lacks repeat_model and the second has a number where text belongs.
        ASSERT_TRUE(writeModelFile(d.file("bad.model"), "##test\n", doc));
        r = d.run({"--model", d.file("bad.model"), d.file("bad.vcf.gz")}, {}, env);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "DravolinHP: Error loading model file " + d.file("bad.model"))) << r.err;
    }

    // Parameter files that cannot be used.
    spit(d.file("broken.json"), "{\"algo_name\": ");
    struct Case {
        std::string param, error;
    } cases[] = {
        {d.file("none.json"), "DravolinHP: failed to open param file " + d.file("none.json") + ": No such file"},
        {d.file("broken.json"), "DravolinHP: failed to parse param file " + d.file("broken.json") + ": "},
    };
    for (const Case& c : cases) {
        // The repeat model is a good one here, which leaves the parameter file as the only cause
        // of failure. After the path, the expected parse error ends at the colon, so the parser's
        // own wording stays free.
        r = pack({"--repeat_model", model, "--model_param", c.param, d.file("x.model")});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    }
}

} // namespace
