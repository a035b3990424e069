// End-to-end runs of the driver with Haplotyper on reads simulated from
// real sequence with planted variants (scripts/gen-variant-data.sh), checked
// with bcftools and tabix.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/planted_variants_fixture.h"
#include "readdata/vcf_test_util.h"

using testutil::runProcess;

namespace {

// Tests reuse one status variable for several commands, so it has to be checked before the next
// call overwrites it.
std::string shellOut(const std::string& cmd, int* status)
{
    return vcftest::capture(cmd, status);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using planted::calls;
using planted::lines;

// The reference, simulated reads and truth set come from the shared fixture, and outputs go to its
// scratch directory through file().
class HaplotyperEndToEnd : public planted::PlantedVariantsTest {
protected:
    // runAlgo() adds the usual reference and reads to the command line. Tests that need one of
    // them missing call runProcess() themselves.
    static testutil::ProcessResult run(const std::vector<std::string>& driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        return runAlgo("Haplotyper", driverArgs, algoArgs);
    }

    static std::string readFile(const std::string& path) { return slurp(path); }
};

TEST_F(HaplotyperEndToEnd, GVCFTilesTheGenomeAndIsTheSameForEveryShardingAndThreadCount)
{
    const std::string base = file("base.g.vcf.gz");
    // One thread with the default traversal gives the baseline that the other runs are compared
    // with.
    testutil::ProcessResult r = run({"-t", "1"}, {"--emit_mode", "gvcf", base});
    ASSERT_EQ(r.status, 0) << r.err;
    checkTiling(base);
    int st = -1;
    // The order of the redirections matters: errors go to the captured stream first, and only then
    // is normal output thrown away, so view holds just bcftools' messages.
    std::string view = shellOut("bcftools view " + testutil::quoted(base) + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << view;
    // Listing contigs reads the tabix index, so this also shows that one was written beside the
    // output.
    EXPECT_EQ(shellOut("tabix -l " + testutil::quoted(base), &st), "chr20v\n");
    EXPECT_TRUE(contains(shellOut("bgzip -dc " + testutil::quoted(base), &st), "<NON_REF>"));
    // The header line recording the run differs with the arguments, so it is removed before texts
    // are compared.
    const std::string expected = textWithoutRunLine(base);

    // Other traversal settings move the borders between work units, and more threads change the
    // order in which units finish. Neither may show in the output.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "2000/300"},
        {"-t", "3", "--traverse_param", "5077/1000"},
    };
    for (size_t i = 0; i < runs.size(); i++) {
        const std::string out = file("other" + std::to_string(i) + ".g.vcf.gz");
        r = run(runs[i], {"--emit_mode", "gvcf", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(textWithoutRunLine(out), expected) << runs[i][1];
    }
}

TEST_F(HaplotyperEndToEnd, MergedPartialFilesKeepEveryRecordOrStopNamingTheFile)
{
    // Shards whose outputs overlap at their seams, as a real run's do.
    const char* const shards[] = {"chr20v:1-4000", "chr20v:4001-8000", "chr20v:8001-12000"};
    for (const char* mode : {"gvcf", "variant"}) {
        // The extension has to fit the mode, and it keeps the files of the two modes apart.
        const std::string ext = std::string(mode) == "gvcf" ? ".g.vcf.gz" : ".vcf.gz";
        const std::string whole = file(std::string("whole") + ext);
        testutil::ProcessResult r = run({"-t", "2"}, {"--emit_mode", mode, whole});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> parts;
        for (const char* shard : shards) {
            // The number is taken before the new path is stored, so the files are part1 to part3,
            // in the order of the shards.
            parts.push_back(file("part" + std::to_string(parts.size() + 1) + ext));
            r = run({"-t", "2", "--shard", shard}, {"--emit_mode", mode, parts.back()});
            ASSERT_EQ(r.status, 0) << shard << "\n" << r.err;
        }
        // These references point into the vector, which must not grow from here on.
        const std::string &p1 = parts[0], &p2 = parts[1], &p3 = parts[2];
        // The shards tile 1 to 12000, so any missing or misplaced piece shows in the ranges alone.
        // Starting with part 2 leaves 1-4000 uncovered, and ending with part 2 leaves 8001-12000.
        // Giving part 1 twice is an overlap, while part 2 after part 3 goes backwards and is
        // reported as out of order.
        struct Case {
            std::vector<std::string> inputs;
            std::string message; // empty: the merge equals the unsharded run
        } cases[] = {
            {{p1, p2, p3}, ""},
            {{p2, p1, p3}, "Input file " + p2 + " leaves a gap before it: chr20v:1-4000 is in no input file"},
            {{p1, p3}, "Input file " + p3 + " leaves a gap before it: chr20v:4001-8000 is in no input file"},
            {{p1, p2}, "Input file " + p2 + " leaves a gap after it: chr20v:8001-12000 is in no input file"},
            {{p1, p1, p2, p3},
             "Input file " + p1 + " overlaps the file before it: shards chr20v:1-4000 and chr20v:1-4000"},
            {{p1, p2, p3, p2}, "Input file " + p2 + " out of order: its shard chr20v:4001-8000 comes before the "
                                                    "shard chr20v:8001-12000 of the file before it"},
        };
        int n = 0;
        for (const Case& c : cases) {
            // Each case has its own output name, so the checks below that no file exists cannot
            // trip over an earlier merge.
            const std::string merged = file("merged" + std::to_string(n++) + ext);
            std::vector<std::string> args = {"-t", "2", "--algo", "Haplotyper", "--merge", merged};
            args.insert(args.end(), c.inputs.begin(), c.inputs.end());
            // A merge takes neither reference nor reads, so the command is built without run().
            r = runProcess(testutil::driverPath(), args);
            if (c.message.empty()) {
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(textWithoutRunLine(merged), textWithoutRunLine(whole)) << mode;
                continue;
            }
            EXPECT_NE(r.status, 0) << mode << " " << c.message;
            EXPECT_TRUE(contains(r.err, "Error: Haplotyper: " + c.message)) << mode << "\n" << r.err;
            // A refused merge must leave neither output nor index, or a later step could take a
            // partial result for a whole one.
            EXPECT_FALSE(std::filesystem::exists(merged)) << mode << " " << c.message;
            EXPECT_FALSE(std::filesystem::exists(merged + ".tbi")) << mode << " " << c.message;
        }
    }
}

// A second sample with one read at the contig's start has none at the
// planted sites: there it is a no-call whose flat likelihoods still take
// part in the site's prior, so every site's QUAL moves from the one-sample
// run's while its calls stay.
TEST_F(HaplotyperEndToEnd, ASampleWithoutReadsAtASiteIsANoCallThatTakesPart)
{
    const std::string second = file("second.bam");
    int st = -1;
    // Builds the second BAM from the first: the header gets read group rg2 with sample SECOND, and
    // head keeps one record, whose RG tag is changed to match. The output is indexed because the
    // driver gets it as an input.
    shellOut("(samtools view -H " + testutil::quoted(file("reads.bam")) +
                 " | sed 's/^@RG.*/@RG\tID:rg2\tSM:SECOND\tPL:ILLUMINA/'; samtools view " +
                 testutil::quoted(file("reads.bam")) + " | head -1 | sed 's/RG:Z:rg1/RG:Z:rg2/')" +
                 " | samtools view -b -o " + testutil::quoted(second) + " - && samtools index " +
                 testutil::quoted(second),
             &st);
    ASSERT_EQ(st, 0);
    const std::string one = file("one.vcf.gz"), two = file("two.vcf.gz");
    ASSERT_EQ(run({"-t", "4"}, {one}).status, 0);
    // The extra -i adds the second BAM to the usual reads, so the run has two samples.
    testutil::ProcessResult r = runAlgo("Haplotyper", {"-t", "4", "-i", second}, {two});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bracketed part repeats for each sample, and its leading space lets the genotypes be read
    // as separate words below.
    const std::string query = "bcftools query -f '%POS %REF %ALT %QUAL [ %GT]\\n' ";
    const std::vector<std::string> a = lines(shellOut(query + testutil::quoted(one), &st));
    const std::vector<std::string> b = lines(shellOut(query + testutil::quoted(two), &st));
    // The loop pairs the two runs by index, so the number of sites has to agree first.
    ASSERT_EQ(a.size(), b.size());
    size_t moved = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].empty())
            continue;
        std::istringstream x(a[i]), y(b[i]);
        std::string pos1, ref1, alt1, qual1, gt1, pos2, ref2, alt2, qual2, gt2, gtSecond;
        x >> pos1 >> ref1 >> alt1 >> qual1 >> gt1;
        y >> pos2 >> ref2 >> alt2 >> qual2 >> gt2 >> gtSecond;
        // Position, alleles and the first sample's genotype must stay the same; QUAL is left out
        // because it is the one expected to move.
        EXPECT_EQ(pos1 + ref1 + alt1 + gt1, pos2 + ref2 + alt2 + gt2);
        // A genotype of ./. is a no-call for a diploid sample.
        EXPECT_EQ(gtSecond, "./.") << b[i];
        moved += qual1 != qual2;
    }
    // QUAL is compared as printed text, so a change lost to rounding would not count. Asking for
    // more than half of the sites leaves room for that.
    EXPECT_GT(moved, a.size() / 2);
}

TEST_F(HaplotyperEndToEnd, HelpListsTheDocumentedOptions)
{
    testutil::ProcessResult r = runProcess(testutil::driverPath(), {"--help", "algo", "Haplotyper"});
    const std::vector<std::string> listed = {"annotation", "dbsnp",         "call_conf",      "emit_conf",
                                             "emit_mode",  "genotype_model", "given",          "gq_bands",
                                             "min_base_qual", "pcr_indel_model", "phasing", "ploidy",
                                             "prune_factor", "trim_soft_clip"};
    int options = 0;
    // Counts option lines by their indentation: dbsnp has the short form -d, and the others start
    // with six spaces and a long name.
    for (const std::string& l : lines(r.err))
        if (l.compare(0, 4, "  -d") == 0 || l.compare(0, 8, "      --") == 0)
            options++;
    // With the name checks below, an equal count means that no further option is shown.
    EXPECT_EQ(options, static_cast<int>(listed.size())) << r.err;
    // The space after the name keeps a longer option with the same beginning from matching.
    for (const std::string& o : listed)
        EXPECT_TRUE(contains(r.err, "--" + o + " ")) << o;
    EXPECT_TRUE(contains(r.err, "Usage for Haplotyper:\n  driver -i input.bam -r reference.fasta"));
    // The option exists, as OptionErrors passes it, but help leaves it out.
    EXPECT_FALSE(contains(r.err, "--kmer_sizes"));
}

TEST_F(HaplotyperEndToEnd, OptionErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A leading plus is taken off the kmer list before it is parsed, so "+15,x" is reported as
    // "15,x". The given file clashes with gvcf mode in either argument order and in either case of
    // the word, so the check cannot depend on which option comes first. The prune factor
    // 2147483647 is the largest 32-bit signed value, and the minimum depth made from it passes the
    // limit.
    const std::vector<Case> cases = {
        {{"--kmer_sizes", "15x"}, "Haplotyper: kmer size list 15x"},
        {{"--kmer_sizes", "+15,x"}, "Haplotyper: kmer size list 15,x"},
        {{"--kmer_sizes", ""}, "Haplotyper: kmer size list "},
        {{"--min_base_qual", "-1"}, "Haplotyper: invalid min_base_qual -1"},
        {{"--min_base_qual", "256"}, "Haplotyper: invalid min_base_qual 256"},
        {{"--min_map_qual", "300"}, "Haplotyper: invalid min_map_qual 300"},
        {{"--fg_min_base_qual", "-3"}, "Haplotyper: invalid fg_min_base_qual -3"},
        {{"--ploidy", "0"}, "Haplotyper: invalid ploidy 0"},
        {{"--ploidy", "3", "--emit_mode", "gvcf", "--phasing", "1"},
         "Haplotyper: phasing is only support for diploid samples"},
        {{"--emit_mode", "gvcf", "--given", "x.vcf"}, "Haplotyper: cannot specify a given vcf in gvcf emit mode"},
        {{"--given", "x.vcf", "--emit_mode", "GVCF"}, "Haplotyper: cannot specify a given vcf in gvcf emit mode"},
        {{"--phmm_param", "a"}, "Haplotyper: invalid phmm_param format a"},
        {{"--phmm_param", "a="}, "Haplotyper: invalid phmm_param format a="},
        {{"--phmm_param", "a=1x"}, "Haplotyper: invalid phmm_param format a=1x"},
        {{"--phmm_param", "a=1,,b=2"}, "Haplotyper: invalid phmm_param format a=1,,b=2"},
        {{"--phmm_param", "a=1", "--phmm_param", "b"}, "Haplotyper: invalid phmm_param format a=1,b"},
        {{"--phmm_param", "insQualCap=1.5"}, "Haplotyper: invalid phmm_param settings insQualCap=1.5"},
        {{"--sample", "NA12878,NA12878"}, "Haplotyper: invalid sample list"},
        {{"--sample", "nobody"}, "Haplotyper: invalid sample list"},
        {{"--emit_mode", "sometimes"}, "Haplotyper: unknown emit mode sometimes"},
        {{"--genotype_model", "x"}, "Haplotyper: unknown genotype model x"},
        {{"--pcr_indel_model", "gentle"}, "Haplotyper: invalid PCR indel model gentle"},
        {{"--gq_bands", "5-3"}, "Haplotyper: invalid GQ bands 5-3"},
        {{"--max_alt_alleles", "-1"}, "Haplotyper: invalid max_alt_alleles -1"},
        {{"--no_such_option"}, "Haplotyper: unknown option"},
        {{"--annotation", "Nonsense"}, "Haplotyper: unknown annotations"},
        {{"--merge"}, "Haplotyper: --merge must not have input reference or bam files"},
        {{"--assemble_mode", "8", "--kmer_sizes", "90,80"},
         "Haplotyper: assemble_mode 8 needs kmer sizes below 80, "},
        {{"--assemble_mode", "9", "--kmer_missing_rate", "0"},
         "Haplotyper: assemble_mode 9 needs kmer sizes below 80, "},
        {{"--assemble_mode", "8", "--prune_factor", "2147483647"},
         "Haplotyper: assemble_mode 8 needs kmer sizes below 80, a kmer_missing_rate between 0 and 1, and a "
         "prune_factor and ploidy that give a minimum depth below 2^31"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The output goes last because it is positional, and with it in place a missing output
        // cannot be the error that is reported.
        args.push_back(file("never.vcf"));
        testutil::ProcessResult r = run({}, args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    }
    testutil::ProcessResult r = run({}, {});
    EXPECT_TRUE(contains(r.err, "Haplotyper: missing output file")) << r.err;
    r = run({}, {file("a.vcf"), file("b.vcf")});
    EXPECT_TRUE(contains(r.err, "Haplotyper: extra argument after output")) << r.err;
    // A merge with only an output name has nothing to join.
    r = runProcess(testutil::driverPath(), {"--algo", "Haplotyper", "--merge", file("m.vcf")});
    EXPECT_TRUE(contains(r.err, "Haplotyper: no partial files for merge")) << r.err;
    r = runProcess(testutil::driverPath(), {"-r", file("ref.fa"), "--algo", "Haplotyper", file("m.vcf")});
    EXPECT_TRUE(contains(r.err, "Haplotyper: Missing bam input")) << r.err;
    r = runProcess(testutil::driverPath(), {"-i", file("reads.bam"), "--algo", "Haplotyper", file("m.vcf")});
    EXPECT_TRUE(contains(r.err, "Haplotyper: Missing reference")) << r.err;
    // The duplicate is named on a line of its own, besides the general "invalid sample list"
    // tested above.
    EXPECT_TRUE(contains(run({}, {"--sample", "NA12878,NA12878", file("m.vcf")}).err,
                         "Haplotyper: sample name NA12878 is already specified\n"));
}

TEST_F(HaplotyperEndToEnd, HaplotypeBamCarriesTheProgramLine)
{
    const std::string bam = file("hap.bam");
    // Four threads and short traversal units make the run write its haplotype BAM in several parts
    // that have to be joined.
    testutil::ProcessResult r = run({"-t", "4", "--traverse_param", "3000/1000"}, {"--bam_output", bam, file("hap.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    shellOut("samtools quickcheck " + testutil::quoted(bam), &st);
    EXPECT_EQ(st, 0);
    std::string header = shellOut("samtools view -H " + testutil::quoted(bam), &st);
    EXPECT_TRUE(contains(header, "@PG\tID:quorvane-Haplotyper\tCL:")) << header;
    // PP links the new program line to the samtools line already in the input's header.
    EXPECT_TRUE(contains(header, "\tPN:quorvane-Haplotyper\tPP:samtools")) << header;
    EXPECT_TRUE(contains(header, "@RG\tID:rg1\tSM:NA12878")) << header;
    // No shard part is left behind.
    EXPECT_EQ(shellOut("ls " + testutil::quoted(dir_->path()) + " | grep -c 'hap_[0-9]'", &st), "0\n");
}

TEST_F(HaplotyperEndToEnd, GivenFileMustMatchTheReference)
{
    const std::string vcf = file("other_contig.vcf.gz");
    // The contig has the reference's name but claims a length of 5000, whereas the reference's
    // chr20v has 12000 bases. The name alone must not be enough.
    spit(file("other_contig.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr20v,length=5000>\n"
                                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                   "chr20v\t100\t.\tA\tC\t.\tPASS\t.\n");
    // The file is compressed and indexed properly, so the contig check is the only thing left to
    // stop the run.
    ASSERT_EQ(shell("bgzip -f " + testutil::quoted(file("other_contig.vcf")) + " && tabix -p vcf " + testutil::quoted(vcf)), 0);
    testutil::ProcessResult r = run({}, {"--given", vcf, file("given.vcf")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Haplotyper: contigs in vcf " + vcf + " are not compatible with the reference"))
        << r.err;
}

TEST_F(HaplotyperEndToEnd, DebugLociAndAssemblyMetrics)
{
    std::vector<std::string> args = {"-r", file("ref.fa"), "-i", file("reads.bam"), "--algo", "Haplotyper",
                                     "--emit_mode", "gvcf", "--output_assemble_metric", file("dbg.g.vcf.gz")};
    // The locus is handed over through runProcess's third argument, separate from the command-line
    // options.
    testutil::ProcessResult r = runProcess(testutil::driverPath(), args, {{"dbgloc", "chr20v:2001-2100#2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The gap pieces around the locus print their windows and read clips.
    EXPECT_TRUE(contains(r.err, "@chr20v:")) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.err, "\nR0\t")) << r.err.substr(0, 2000);
    // The histograms go to standard output, while the locus trace goes to the error stream.
    for (const char* h : {"hist_org_hcnt : \n", "hist_unmatched_read_ratio : \n", "hist_hcnt : \n",
                          "hist_poor_read_ratio : \n"})
        EXPECT_TRUE(contains(r.out, h)) << h;
    // Twelve lines in total means nothing besides the histograms got into standard output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12) << r.out;
    // Without a matching locus nothing is printed.
    r = runProcess(testutil::driverPath(), args, {{"dbgloc", "chrOther:1-100"}});
    // The arguments are the same as before; only the locus names another contig, so it alone must
    // switch the trace off.
    EXPECT_FALSE(contains(r.err, "@chr20v:"));
}

TEST_F(HaplotyperEndToEnd, CallsThePlantedVariantsTheSameWayForEveryShardingAndThreadCount)
{
    const std::string base = file("calls.vcf.gz");
    testutil::ProcessResult r = run({"-t", "1"}, {base});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> truth = calls(file("truth.vcf"), true);
    const std::set<std::string> called = calls(base, false);
    size_t found = 0;
    for (const std::string& t : truth)
        found += called.count(t);
    // Every call is a planted variant; one planted insertion next to a long
    // (GT)n repeat is not assembled.
    for (const std::string& c : called)
        EXPECT_TRUE(truth.count(c)) << "not planted: " << c;
    // One miss is allowed: with 20 planted variants, 19 found would pass and 18 would fail. Adding
    // to found avoids subtracting from an unsigned size.
    EXPECT_GE(found + 1, truth.size()) << found << " of " << truth.size();
    int st = -1;
    // With -c e, bcftools norm stops when a REF allele disagrees with the reference, so a zero
    // status confirms the written REF bases.
    std::string norm = shellOut("bcftools norm -f " + testutil::quoted(file("ref.fa")) + " -c e " + testutil::quoted(base) + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << norm;
    // A region query goes through the index, so the three records show that the index finds the
    // right part of the file.
    EXPECT_EQ(shellOut("tabix " + testutil::quoted(base) + " chr20v:1-2000 | wc -l", &st), "3\n");

    const std::string expected = textWithoutRunLine(base);
    // The last two rows change the length and the overlap of the traversal units, so planted sites
    // fall at different distances from a border.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "1000/100"},
        {"-t", "3", "--traverse_param", "5077/1000"},
    };
    for (size_t i = 0; i < runs.size(); i++) {
        const std::string out = file("calls" + std::to_string(i) + ".vcf.gz");
        r = run(runs[i], {out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(textWithoutRunLine(out), expected) << runs[i].back();
    }
}

TEST_F(HaplotyperEndToEnd, MultiKmerAssemblyCallsThePlantedVariants)
{
    const std::set<std::string> truth = calls(file("truth.vcf"), true);
    // The same calls are required with haplotype co-alignment off and on.
    for (const char* coalign : {"0", "1"}) {
        const std::string out = file(std::string("mk") + coalign + ".vcf.gz");
        testutil::ProcessResult r = run({"-t", "4"}, {"--assemble_mode", "8", "--coalign_hap", coalign, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::set<std::string> called = calls(out, false);
        // Checking both directions amounts to comparing the sets, but each difference is named in
        // the failure. Unlike the read-threading test, no planted variant may be missed.
        for (const std::string& c : called)
            EXPECT_TRUE(truth.count(c)) << "not planted: " << c << " coalign " << coalign;
        // Including the insertion next to the (GT)n repeat that read
        // threading misses.
        for (const std::string& t : truth)
            EXPECT_TRUE(called.count(t)) << "missed: " << t << " coalign " << coalign;
    }
}

TEST_F(HaplotyperEndToEnd, FeatureGraphAssemblyCallsEveryPlantedVariant)
{
    const std::set<std::string> truth = calls(file("truth.vcf"), true);
    const std::string base = file("fg.vcf.gz");
    testutil::ProcessResult r = run({"-t", "1"}, {"--assemble_mode", "2", base});
    ASSERT_EQ(r.status, 0) << r.err;
    // Including the insertion next to the repeat that read threading misses.
    EXPECT_EQ(calls(base, false), truth);
    int st = -1;
    std::string norm = shellOut("bcftools norm -f " + testutil::quoted(file("ref.fa")) + " -c e " + testutil::quoted(base) + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << norm;

    const std::string sharded = file("fg_sharded.vcf.gz");
    // Short units with eight threads must reproduce the single-threaded text, not merely the same
    // set of calls.
    r = run({"-t", "8", "--traverse_param", "1000/100"}, {"--assemble_mode", "2", sharded});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(textWithoutRunLine(sharded), textWithoutRunLine(base));

    // Soft-clip extension, and the feature graph behind read threading.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--assemble_mode", "2", "--fg_extend_softclip", "1"}, {"--assemble_mode", "3"}, {"--assemble_mode", "4"}}) {
        // The name is reused, so each run overwrites the output of the one before.
        const std::string out = file("fg_other.vcf.gz");
        std::vector<std::string> algo = args;
        algo.push_back(out);
        r = run({"-t", "4"}, algo);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(calls(out, false), truth) << args.back();
    }
}

TEST_F(HaplotyperEndToEnd, GVCFInterleavesCallsWithBlocks)
{
    const std::string out = file("calls.g.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {"--emit_mode", "gvcf", out});
    ASSERT_EQ(r.status, 0) << r.err;
    checkTiling(out);
    const std::set<std::string> truth = calls(file("truth.vcf"), true);
    const std::set<std::string> called = calls(out, false);
    size_t found = 0;
    for (const std::string& t : truth)
        found += called.count(t);
    // As with plain calls, one planted variant may be missed.
    EXPECT_GE(found + 1, truth.size());
    int st = -1;
    // Every variant record carries <NON_REF> as its last allele.
    std::string alts = shellOut("bcftools query -i 'INFO/END=\".\"' -f '%ALT\\n' " + testutil::quoted(out), &st);
    EXPECT_EQ(st, 0);
    // The suffix ",<NON_REF>" is 10 characters long, so a longer ALT must have a real allele in
    // front of it.
    for (const std::string& a : lines(alts))
        EXPECT_TRUE(a.size() > 10 && a.compare(a.size() - 10, 10, ",<NON_REF>") == 0) << a;
    // Records without END are the variant calls. Their number equals the planted variants found,
    // so there is no extra call among the blocks.
    EXPECT_EQ(lines(alts).size(), found);
}

// Reference blocks carry DP and MIN_DP whichever annotations are off: the
// header declares every key, or a BCF conversion (which types each field)
// fails.
TEST_F(HaplotyperEndToEnd, AGVCFDeclaresEveryKeyWhicheverAnnotationsAreOff)
{
    // The empty string stands for a run without the annotation option; the other two switch
    // annotations off.
    for (const char* annotation : {"", "!DP", "!DP,!MQRankSum"}) {
        SCOPED_TRACE(annotation);
        const std::string out = file("declared.g.vcf.gz");
        std::vector<std::string> args = {"--emit_mode", "gvcf", out};
        // The option is put at the front so that the output path stays the last argument.
        if (*annotation)
            args.insert(args.begin(), {"--annotation", annotation});
        testutil::ProcessResult r = run({"-t", "4"}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        // Both streams are captured and the BCF itself is thrown away, so the string holds only
        // messages.
        const std::string bcf = shellOut("bcftools view -Ob -o /dev/null " + testutil::quoted(out) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << bcf;
        // A warning need not change the exit status, so the text has to be empty as well.
        EXPECT_EQ(bcf, "");
    }
}

TEST_F(HaplotyperEndToEnd, GivenAllelesAreTheOnlySitesCalled)
{
    int st = -1;
    // Every third planted variant, including the one assembly alone misses.
    const std::string truth = testutil::quoted(file("truth.vcf")), given = testutil::quoted(file("given.vcf.gz"));
    // awk keeps records 1, 4, 7 and so on. The header lines are passed separately so that they do
    // not shift the count, and the result is compressed and indexed for the driver.
    shellOut("(grep '^#' " + truth + "; grep -v '^#' " + truth + " | awk 'NR % 3 == 1') | bgzip > " + given +
                 " && tabix -f -p vcf " + given,
             &st);
    ASSERT_EQ(st, 0);
    const std::string out = file("given_calls.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {"--given", file("given.vcf.gz"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Set equality works both ways: each given allele is called, and no other planted variant
    // appears although the reads support it.
    EXPECT_EQ(calls(out, false), calls(file("given.vcf.gz"), false));
}

TEST_F(HaplotyperEndToEnd, GivenAllelesInLowerCaseAreCalledAsInUpperCase)
{
    int st = -1;
    // VCF bases are case-insensitive; a lower-case given allele is the same allele.
    const std::string truth = testutil::quoted(file("truth.vcf"));
    const std::string upper = testutil::quoted(file("given_upper.vcf.gz")), lower = testutil::quoted(file("given_lower.vcf.gz"));
    // Only REF and ALT, columns 4 and 5, are lowered. Changing a field makes awk rebuild the line,
    // so OFS must be a tab or the VCF would lose its columns.
    shellOut("bgzip -c " + truth + " > " + upper + " && tabix -f -p vcf " + upper + " && (grep '^#' " + truth +
                 "; grep -v '^#' " + truth + " | awk 'BEGIN{OFS=\"\\t\"} {$4=tolower($4); $5=tolower($5); print}') | bgzip > " +
                 lower + " && tabix -f -p vcf " + lower,
             &st);
    ASSERT_EQ(st, 0);
    const std::string upperOut = file("given_upper_calls.vcf.gz"), lowerOut = file("given_lower_calls.vcf.gz");
    testutil::ProcessResult r = run({"-t", "4"}, {"--given", file("given_upper.vcf.gz"), upperOut});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "4"}, {"--given", file("given_lower.vcf.gz"), lowerOut});
    ASSERT_EQ(r.status, 0) << r.err;
    // QUAL, allele depths and likelihoods are compared along with the alleles, so a lower-case
    // base that merely scored differently would show.
    const std::string query = "bcftools query -f '%POS %REF %ALT %QUAL [%GT %AD %PL]\\n' ";
    const std::string expected = shellOut(query + testutil::quoted(upperOut), &st);
    EXPECT_EQ(shellOut(query + testutil::quoted(lowerOut), &st), expected);
}

TEST_F(HaplotyperEndToEnd, HaplotypeBamTagsGroupReadsWithTheirRegion)
{
    const std::string bam = file("tags.bam");
    testutil::ProcessResult r = run({"-t", "4", "--traverse_param", "3000/500"}, {"--bam_output", bam, file("t.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    const std::vector<std::string> recs = lines(shellOut("samtools view " + testutil::quoted(bam), &st));
    ASSERT_EQ(st, 0);
    std::set<std::string> regions, readRegions;
    size_t haplotypes = 0, reads = 0;
    for (const std::string& l : recs) {
        // The leading tab anchors the search at the start of a tag, and the A is the first letter
        // of the region.
        const size_t zh = l.find("\tZH:Z:A");
        ASSERT_NE(zh, std::string::npos) << l;
        // The six characters "\tZH:Z:" are skipped and the value runs to the next tab. If the tag
        // is last on the line, the length becomes huge and substr stops at the end.
        const std::string tag = l.substr(zh + 6, l.find('\t', zh + 1) - zh - 6);
        // Cutting at "_H" removes the haplotype index, so reads of different haplotypes share one
        // key: A100_200_H0 gives A100_200.
        const std::string region = tag.substr(0, tag.find("_H"));
        if (l.compare(0, 10, "HAPLOTYPE\t") == 0) {
            haplotypes++;
            regions.insert(region);
            continue;
        }
        reads++;
        // A read's ZR extends its ZH, and its region has haplotypes.
        const size_t zr = l.find("\tZR:Z:" + tag + "_R");
        EXPECT_NE(zr, std::string::npos) << l;
        readRegions.insert(region);
    }
    // Compared only after the loop, because in position order a read can come before its region's
    // haplotype records.
    for (const std::string& region : readRegions)
        EXPECT_TRUE(regions.count(region)) << region;
    // The lower bounds keep an almost empty BAM from passing the checks in the loop.
    EXPECT_GT(haplotypes, 20u);
    EXPECT_GT(reads, 100u);
}

} // namespace

namespace {

// Runs the example reads with the given algorithm, if there is one, and returns the largest number
// of reads held at once. ReadCount runs last in the same process and reports that figure, so it
// reflects what the other algorithm kept alive.
uint64_t mostReadsCached(const std::vector<std::string>& algoArgs)
{
    ScratchDir dir("hap_cache");
    const std::string src = testutil::sourceDir() + "/example/";
    // A single thread keeps the figure from depending on how work is spread over threads.
    std::vector<std::string> args = {"-t", "1", "-r", src + "ref.fa", "-i", src + "reads.bam"};
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    args.insert(args.end(), {"--algo", "ReadCount", "-o", dir.file("counts")});
    // ReadCount is run through the driver for test algorithms, not the ordinary one.
    const auto r = runProcess(testutil::testAlgosDriverPath(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The prefix with its space is 10 characters long, so the number starts at index 10.
    for (const std::string& line : lines(testutil::readFile(dir.file("counts"))))
        if (line.rfind("maxcached ", 0) == 0)
            return std::stoull(line.substr(10));
    // The fatal ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded and 0 returned.
    ADD_FAILURE() << "no maxcached line";
    return 0;
}

} // namespace

// The example reads carry no variants: through their long inactive
// stretches Haplotyper lets the read source release reads about as soon as
// the walk alone would, in both emit modes.
TEST(HaplotyperReadRelease, InactiveStretchesDoNotHoldReads)
{
    ScratchDir out("hap_cache_out");
    // With no algorithm arguments only ReadCount runs, which gives the baseline for the walk by
    // itself.
    const uint64_t alone = mostReadsCached({});
    ASSERT_GT(alone, 0u);
    for (const char* mode : {"variant", "gvcf"}) {
        const uint64_t with = mostReadsCached(
            {"--algo", "Haplotyper", "--emit_mode", mode, out.file(std::string("out.") + mode + ".vcf")});
        // Up to half as many reads again are allowed: a baseline of 1000 permits 1500. The
        // multiplication comes first, so an odd baseline loses at most half a read.
        EXPECT_LE(with, alone * 3 / 2) << mode << ": " << with << " reads held, " << alone << " by the walk";
    }
}

// A site where the assembly found a 4-base deletion and a 4-base insertion
// (refsite/: 44 reads of the germline benchmark's sample around it) and
// neither is called: written as a reference site in emit modes all and
// confident, its REF is one base, not the alleles' longest REF.
TEST(HaplotyperReferenceSites, KeepOneBaseOfRefWhenNoAlleleIsCalled)
{
    // The word is printed only if samtools ran successfully, so a missing program gives an empty
    // string and a skip.
    if (testutil::shellOut("samtools --version >/dev/null 2>&1 && echo ok") != "ok\n")
        GTEST_SKIP() << "samtools not installed";
    ScratchDir dir("hap_refsite");
    const std::string data = testutil::sourceDir() + "/variant/test/algo/vcall/refsite/";
    const std::string ref = dir.file("ref.fa"), bam = dir.file("reads.bam");
    // Works on copies, since faidx and index write their files next to their input, which would
    // otherwise be the source tree. The chain with && prints ok only if each step succeeded.
    ASSERT_EQ(testutil::shellOut("cp " + testutil::quoted(data + "ref.fa") + " " + testutil::quoted(ref) +
                                 " && samtools faidx " + testutil::quoted(ref) + " && samtools view -b -o " +
                                 testutil::quoted(bam) + " " + testutil::quoted(data + "reads.sam") +
                                 " && samtools index " + testutil::quoted(bam) + " && echo ok"),
              "ok\n");
    for (const char* mode : {"all", "confident"}) {
        SCOPED_TRACE(mode);
        const std::string out = dir.file(std::string("out.") + mode + ".vcf");
        const testutil::ProcessResult r =
            runProcess(testutil::driverPath(), {"-r", ref, "-i", bam, "--algo", "Haplotyper", "--emit_mode", mode, out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> sites; // POS -> REF of the records without ALT
        std::istringstream text(slurp(out));
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream cols(line);
            // These names are local to the loop; ref here is the REF column and hides the path of
            // the reference file.
            std::string chrom, pos, id, ref, alt;
            cols >> chrom >> pos >> id >> ref >> alt;
            if (alt == ".")
                sites[pos] = ref;
        }
        // Stops the test if the site is missing, because the lookup on the map below would
        // otherwise add an empty entry.
        ASSERT_EQ(sites.count("558"), 1u) << slurp(out);
        EXPECT_EQ(sites["558"], "A");
        // The other reference sites are held to the same rule, so a long REF cannot slip through
        // at a neighbouring position.
        for (const auto& [pos, ref] : sites)
            EXPECT_EQ(ref.size(), 1u) << pos;
    }
}
