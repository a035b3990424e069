// VIdevurizida2 through the real driver: the header (checked with bcftools),
// the callable-statistics file across thread counts and shard sizes, the
// region trace of dbgloc, the haplotype BAM (program line, records checked
// with samtools, the same at any thread count) and --merge.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "base/text.h"
#include "driver/run_process.h"

using testutil::contains;

namespace {

using testutil::shellOut;

// Quotes a path for the shell command lines passed to shellOut and shell.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// The tumor group comes first here although NORMAL1 sorts before TUMOR, so the header test can
// tell column order by name from read-group order.
const char* const kTumorNormal = "@RG\tID:g1\tSM:TUMOR\n@RG\tID:g2\tSM:NORMAL1\n";

// Tumor reads of 100 bases every 10 over [400, 1700) of chr1, normal reads
// every 10 over [400, 1000): a hand count of callable loci follows.
std::vector<dravolin::SamRead> pairReads(const dravolin::Genome& g, const std::vector<uint32_t>& snps = {})
{
    std::vector<dravolin::SamRead> v = dravolin::tiledReads(g, "chr1", 400, 1700, snps);
    for (dravolin::SamRead r : dravolin::tiledReads(g, "chr1", 400, 1000, {})) {
        // The suffix keeps the normal's read names apart from the tumor's, and the read group is
        // what places the read in the other sample.
        r.name += "n";
        r.rg = "g2";
        v.push_back(r);
    }
    return v;
}

// Runs the driver with the general arguments before --algo and the caller's own after it. The
// output path has to be the last entry of algoArgs.
testutil::ProcessResult runCaller(const dravolin::CallerRun& files, std::vector<std::string> driverArgs,
                                  const std::vector<std::string>& algoArgs)
{
    driverArgs.insert(driverArgs.end(), {"-r", files.refPath, "-i", files.bamPath, "--algo", "VIdevurizida2"});
    driverArgs.insert(driverArgs.end(), algoArgs.begin(), algoArgs.end());
    return testutil::runProcess(testutil::driverPath(), driverArgs);
}

TEST(VIdevurizida2EndToEnd, HeaderNamesTheSamplesAndTheSomaticFields)
{
    ScratchDir dir("vid2_header");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, pairReads(genome), 0, kTumorNormal);
    const std::string out = dir.file("calls.vcf.gz"), bam = dir.file("hap.bam");
    testutil::ProcessResult r = runCaller(files, {"-t", "2"},
                                          {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--bam_output",
                                           bam, out});
    // Fatal, because the checks that follow read the files this run writes.
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    const std::string h = shellOut("bcftools view -h " + q(out), &st);
    ASSERT_EQ(st, 0) << h;
    for (const char* line :
         {"##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">",
          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
          "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phasing set (typically the position of the first "
          "variant in the set)\">",
          "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">",
          "##INFO=<ID=NALOD,Number=A,Type=Float,Description=\"Negative log 10 odds of artifact in normal with same "
          "allele fraction as tumor\">",
          "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"Normal log 10 likelihood ratio of diploid het or hom "
          "alt genotypes\">",
          "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"site found in panel of normals\">",
          "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"negative log 10 population allele frequencies of alt "
          "alleles\">",
          "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Log 10 likelihood ratio score of variant existing "
          "versus not existing\">",
          "##tumor_sample=TUMOR\n", "##normal_sample=NORMAL1\n"})
        EXPECT_TRUE(contains(h, line)) << line << "\n" << h;
    // Columns in byte order of the names.
    EXPECT_TRUE(contains(h, "\tFORMAT\tNORMAL1\tTUMOR\n")) << h;
    // GQ is not among the caller's fields, so its header line must not appear.
    EXPECT_FALSE(contains(h, "ID=GQ,")) << h;

    shellOut("samtools quickcheck " + q(bam), &st);
    EXPECT_EQ(st, 0);
    const std::string pg = shellOut("samtools view -H " + q(bam) + " | grep '^@PG'", &st);
    EXPECT_TRUE(contains(pg, "@PG\tID:quorvane-VIdevurizida2\t")) << pg;
    EXPECT_TRUE(contains(pg, "--algo VIdevurizida2 --tumor_sample TUMOR")) << pg;

    // Tumor-only: one column and no normal line.
    ScratchDir solo("vid2_header_solo");
    const dravolin::CallerRun one(solo, genome, dravolin::tiledReads(genome, "chr1", 400, 1700, {}), 0,
                                  "@RG\tID:g1\tSM:TUMOR\n");
    // The same reference and tumor reads with no normal sample given; the normal must then vanish
    // from both the column line and the sample lines.
    const std::string out1 = solo.file("calls.vcf.gz");
    r = runCaller(one, {}, {"--tumor_sample", "TUMOR", out1});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h1 = shellOut("bcftools view -h " + q(out1), &st);
    ASSERT_EQ(st, 0) << h1;
    EXPECT_TRUE(contains(h1, "\tFORMAT\tTUMOR\n")) << h1;
    EXPECT_FALSE(contains(h1, "##normal_sample")) << h1;
}

TEST(VIdevurizida2EndToEnd, CallableCountIsTheSameAtAnyThreadCountAndShardSize)
{
    ScratchDir dir("vid2_stats");
    dravolin::Genome genome;
    // Reads start at 400, 410 and so on up to 1600. Locus 440 is covered by five starts, 400 to
    // 440, in each sample, which makes 10 together; locus 490 has ten tumor reads, and 1610 only
    // the nine from 1520 on.
    const dravolin::CallerRun files(dir, genome, pairReads(genome), 0, kTumorNormal);
    // Depth (tumor and normal) 10 or more: the tumor alone over [490, 1610),
    // 1120 loci, and over [440, 490) five or more reads of each, 50 loci.
    const std::string expected = "statistic\tvalue\ncallable\t1170\n";
    // The shard sizes put boundaries inside the callable stretch, so a locus counted twice or lost
    // at a shard edge, or a count lost between threads, would change the total.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "1"}, {"-t", "8"}, {"-t", "4", "--traverse_param", "250/50"}, {"-t", "3", "--traverse_param", "777/100"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        // args is a reference into runs, so the pointer difference is the index of the run. It
        // gives each run its own output and statistics file.
        const std::string out = dir.file("calls" + std::to_string(&args - &runs[0]) + ".vcf.gz");
        const testutil::ProcessResult r =
            runCaller(files, args, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(out + ".stats"), expected);
    }
    // An unwritable place fails the run, naming the file.
    const testutil::ProcessResult r = runCaller(
        files, {}, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", dir.file("no/such/calls.vcf")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, dir.file("no/such/calls.vcf"))) << r.err;
}

TEST(VIdevurizida2EndToEnd, DebugTracePrintsOneLinePerRegion)
{
    ScratchDir dir("vid2_dbgloc");
    dravolin::Genome genome;
    // Tumor-only SNVs at 800 and 1300: two regions.
    const dravolin::CallerRun files(dir, genome, dravolin::tiledReads(genome, "chr1", 400, 1700, {800, 1300}), 0,
                                    "@RG\tID:g1\tSM:TUMOR\n");
    const std::string out = dir.file("calls.vcf.gz");
    std::vector<std::string> args = {"-r", files.refPath, "-i", files.bamPath, "--algo", "VIdevurizida2",
                                     "--tumor_sample", "TUMOR", out};
    // The variable is set through env, as in "env dbgloc=*#1 driver args", so it applies to the
    // child process only and not to the other tests in this one.
    const testutil::ProcessResult r = testutil::runProcess(
        "/usr/bin/env", [&] {
            std::vector<std::string> v = {"dbgloc=*#1", testutil::driverPath()};
            v.insert(v.end(), args.begin(), args.end());
            return v;
        }());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<int, int>> regions;
    size_t at = 0;
    // Looks at each "chr1" followed by a tab in the error output. Text that does not have the full
    // trace format is passed over by the count of four conversions, so other messages do no harm.
    while ((at = r.err.find("chr1\t", at)) != std::string::npos) {
        int s = 0, e = 0, size = 0;
        // Room for the 15 characters that %15s may store and the terminator.
        char tail[16] = {0};
        if (sscanf(r.err.c_str() + at, "chr1\t%d\t%d\tsize=%d\t%15s", &s, &e, &size, tail) == 4) {
            EXPECT_EQ(size, e - s);
            EXPECT_STREQ(tail, "1.00000");
            regions.push_back({s, e});
        }
        // Steps over the "chr1" and tab just examined; without it the search would find the same
        // place again.
        at += 5;
    }
    ASSERT_EQ(regions.size(), 2u) << r.err;
    // Regions are zero-based and half open, so the end itself lies outside. The checks take the
    // regions in the order printed.
    EXPECT_TRUE(regions[0].first <= 800 && 800 < regions[0].second);
    EXPECT_TRUE(regions[1].first <= 1300 && 1300 < regions[1].second);
}

TEST(VIdevurizida2EndToEnd, MergeJoinsPartialFiles)
{
    ScratchDir dir("vid2_merge");
    // A minimal header shared by both parts, so that they agree on contig and sample and each adds
    // a single record.
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n";
    spit(dir.file("a.vcf"), header + "chr1\t100\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n");
    spit(dir.file("b.vcf"), header + "chr1\t300\t.\tC\tA\t.\tPASS\t.\tGT\t0/1\n");
    int st = -1;
    for (const char* f : {"a.vcf", "b.vcf"}) {
        // The merge is given the compressed and indexed parts, not the plain text written above.
        shellOut("bgzip -f " + q(dir.file(f)) + " && tabix -p vcf " + q(dir.file(f) + ".gz"), &st);
        ASSERT_EQ(st, 0);
    }
    // The merged statistics sum the parts', so that the filter after a
    // sharded run sees every callable locus; without them none are written.
    struct Case {
        const char* what;
        const char* statsA;
        const char* statsB;
        const char* merged; // null: no file
    } cases[] = {
        {"no statistics", nullptr, nullptr, nullptr},
        {"one part without", "statistic\tvalue\ncallable\t40\n", nullptr, nullptr},
        {"both parts", "statistic\tvalue\ncallable\t40\n", "statistic\tvalue\ncallable\t2\n",
         "statistic\tvalue\ncallable\t42\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [part, text] : {std::pair{"a.vcf.gz.stats", c.statsA}, std::pair{"b.vcf.gz.stats", c.statsB}}) {
            // The cases share the two parts, so a statistics file from the case before has to be
            // removed when this one is to have none. That it may not exist is no matter.
            if (text)
                spit(dir.file(part), text);
            else
                unlink(dir.file(part).c_str());
        }
        const std::string out = dir.file("m.vcf.gz");
        // Statistics of an earlier merge into the same output must not
        // outlive it.
        spit(out + ".stats", "statistic\tvalue\ncallable\t999\n");
        // In merge mode the output comes first and the parts follow in genome order.
        const testutil::ProcessResult r = testutil::runProcess(
            testutil::driverPath(), {"--algo", "VIdevurizida2", "--merge", out, dir.file("a.vcf.gz"), dir.file("b.vcf.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
        // The doubled backslash leaves the escape for bcftools to turn into a newline, so the body
        // is one position per line.
        const std::string body = shellOut("bcftools query -f '%POS\\n' " + q(out), &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(body, "100\n300\n");
        if (c.merged)
            EXPECT_EQ(slurp(out + ".stats"), c.merged);
        else
            EXPECT_NE(access((out + ".stats").c_str(), F_OK), 0);
    }
}

} // namespace

// Checks that the BAM holds both kinds of record and that its records are the same text, order
// included, for one thread and for eight threads with small shards.
TEST(VIdevurizida2EndToEnd, HaplotypeBamHoldsTheRegionsHaplotypesAndReads)
{
    ScratchDir dir("vid2_hapbam");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, pairReads(genome, {800}), 0, kTumorNormal);
    std::string first;
    // The second run changes threads and shard size together; 250-base shards are only a few read
    // lengths long.
    const std::vector<std::vector<std::string>> runs = {{"-t", "1"}, {"-t", "8", "--traverse_param", "250/50"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        const std::string tag = std::to_string(&args - &runs[0]);
        const std::string bam = dir.file("hap" + tag + ".bam");
        const testutil::ProcessResult r =
            runCaller(files, args,
                      {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--bam_output", bam,
                       dir.file("calls" + tag + ".vcf.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shell("samtools quickcheck " + q(bam)), 0);
        // Records without the header: the program line there holds the command line, which differs
        // between the runs in threads and file names.
        const std::string records = shellOut("samtools view " + q(bam));
        // The reference and the SNV haplotype, then the reads that cover the
        // region, each tagged with its haplotype.
        size_t haplotypes = 0, reads = 0;
        for (size_t at = 0; at < records.size();) {
            const size_t end = records.find('\n', at);
            const std::string line = records.substr(at, end - at);
            at = end + 1;
            // ZR is tested first, so a line with both tags counts as a read, and one with neither
            // is not counted.
            if (contains(line, "\tZR:Z:A"))
                reads++;
            else if (contains(line, "\tZH:Z:A"))
                haplotypes++;
        }
        // Lower bounds only, since the number of candidate haplotypes and of reads reaching into
        // the region may be larger; the exact content is held by the comparison between runs.
        EXPECT_GE(haplotypes, 2u) << records;
        EXPECT_GE(reads, 10u) << records;
        if (first.empty())
            first = records;
        else
            EXPECT_EQ(records, first);
    }
}

namespace {

// The data lines of a VCF, through bcftools.
std::string records(const std::string& vcf)
{
    // Error text is folded into the result, so a file bcftools cannot read shows its message in
    // the failing comparison.
    return shellOut("bcftools view -H " + q(vcf) + " 2>&1");
}

// Each line is cut at its newline and loses it. Text after the last newline is not returned, which
// suits tools that end every record with one.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The data lines of the tumor-normal calls, which must be the same for
// each of the driver argument lists (thread counts, shard sizes); the
// outputs are prefix0.vcf.gz, prefix1.vcf.gz and so on.
std::string callsAtEveryRun(const dravolin::CallerRun& files, ScratchDir& dir, const std::string& prefix,
                            const std::vector<std::vector<std::string>>& runs)
{
    // The calls of the first run are the yardstick for the later ones. Empty output in all runs
    // would compare equal too, so the tests that use this count the lines themselves.
    std::string first;
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const std::string out = dir.file(prefix + std::to_string(&args - &runs[0]) + ".vcf.gz");
        const testutil::ProcessResult r =
            runCaller(files, args, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", out});
        // A non-fatal check, because the fatal kind cannot be used in a function that returns a
        // value.
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string lines = records(out);
        if (first.empty())
            first = lines;
        EXPECT_EQ(lines, first);
    }
    return first;
}

// Tumor reads every 10 over [400, 1700) with SNVs at 800 and 805, normal
// reads over [400, 1100) matching the reference.
std::vector<dravolin::SamRead> somaticPair(const dravolin::Genome& g)
{
    // One tiling with both SNVs, so a tumor read that covers both positions carries both. That is
    // why the calls below expect two events on one haplotype and a shared phase.
    std::vector<dravolin::SamRead> v = dravolin::tiledReads(g, "chr1", 400, 1700, {800, 805});
    for (dravolin::SamRead r : dravolin::tiledReads(g, "chr1", 400, 1100, {})) {
        r.name += "n";
        r.rg = "g2";
        v.push_back(r);
    }
    return v;
}

} // namespace

TEST(VIdevurizida2EndToEnd, SomaticSitesCarryTheirLogOddsAndFrequencies)
{
    ScratchDir dir("vid2_calls");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, somaticPair(genome), 0, kTumorNormal);
    const std::string ref = genome.seq("chr1");
    // Read positions are zero-based while the VCF counts from one, so the SNVs at 800 and 805 are
    // expected at 801 and 806.
    const std::string alt800(1, dravolin::otherBase(ref[800])), alt805(1, dravolin::otherBase(ref[805]));

    // Tumor and normal, at two thread counts and shard sizes.
    const std::string first =
        callsAtEveryRun(files, dir, "pair", {{"-t", "1"}, {"-t", "8", "--traverse_param", "250/50"}});
    const std::vector<std::string> lines = splitLines(first);
    ASSERT_EQ(lines.size(), 2u) << first;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(contains(line, "ECNT=2;"));
        EXPECT_TRUE(contains(line, ";NLOD="));
        EXPECT_TRUE(contains(line, ";NALOD="));
        // POPAF is a negative log 10, so 6 stands for a frequency of one in a million, the default
        // when a normal is given and no germline file is.
        EXPECT_TRUE(contains(line, ";POPAF=6;"));
        EXPECT_TRUE(contains(line, "\tGT:AD:AF:DP:F1R2:F2R1:PGT:PID:SB\t"));
        EXPECT_TRUE(contains(line, "\t0/0:")); // NORMAL1, then TUMOR
        EXPECT_TRUE(contains(line, "\t0/1:"));
    }
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    EXPECT_EQ(lines[0].rfind("chr1\t801\t.\t" + ref.substr(800, 1) + "\t" + alt800 + "\t", 0), 0u);
    // The reads of each sample by allele, as bcftools reads them: the
    // normal's ten on the reference, the tumor's ten on the SNV; phased
    // together in both samples.
    const std::string pairVcf = dir.file("pair0.vcf.gz");
    int st = -1;
    const std::string fields = shellOut(
        "bcftools query -f '%POS[\t%SAMPLE=%AD/%DP/%F1R2/%F2R1/%SB/%PGT]\t%MMQ\t%MPOS\t%AS_SB_TABLE\n' " +
            q(pairVcf),
        &st);
    ASSERT_EQ(st, 0) << fields;
    // Position 800 is covered by the reads starting at 710 to 800, ten per sample, all forward and
    // unpaired, hence F2R1. Their offsets are 90, 80 and so on to 0, and the distances to the
    // nearer end sort to 0, 9, 10, 19, 20, 29, 30, 39, 40, 49. The median 24.5 is rounded up to
    // 25. At 805 the middle two are 24 and 25, with the same result.
    EXPECT_EQ(fields, "801\tNORMAL1=10,0/10/0,0/10,0/10,0,0,0/0|1\tTUMOR=0,10/10/0,0/0,10/0,0,10,0/0|1\t60,60\t25\t"
                      "10,0|10,0\n"
                      "806\tNORMAL1=10,0/10/0,0/10,0/10,0,0,0/0|1\tTUMOR=0,10/10/0,0/0,10/0,0,10,0/0|1\t60,60\t"
                      "25\t10,0|10,0\n");
    const std::string header = shellOut("bcftools view -h " + q(pairVcf));
    EXPECT_TRUE(contains(header, "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads "
                                 "with MQ=255 or with bad mates are filtered)\">"))
        << header;
    EXPECT_TRUE(contains(header, "##INFO=<ID=MPOS,Number=A,Type=Integer,Description=\"median distance from end of "
                                 "read\">"))
        << header;
    EXPECT_EQ(lines[1].rfind("chr1\t806\t.\t" + ref.substr(805, 1) + "\t" + alt805 + "\t", 0), 0u);

    // Tumor only: no normal values, the tumor-only population default.
    const dravolin::CallerRun tumorOnly(dir, genome, dravolin::tiledReads(genome, "chr1", 400, 1700, {800, 805}), 0,
                                        "@RG\tID:g1\tSM:TUMOR\n");
    const std::string only = dir.file("only.vcf.gz");
    testutil::ProcessResult r = runCaller(tumorOnly, {}, {"--tumor_sample", "TUMOR", only});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string single = records(only);
    // 7.3 corresponds to a frequency of about 5e-8, lower than the default with a normal.
    EXPECT_TRUE(contains(single, ";POPAF=7.3;")) << single;
    EXPECT_FALSE(contains(single, "NLOD")) << single;
    EXPECT_FALSE(contains(single, "NALOD")) << single;
    EXPECT_FALSE(contains(single, "0/0")) << single;

    // A germline record whose REF and ALT carry one more base matches; one
    // with three ALTs and two AF values stops the run.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                             "##INFO=<ID=AF,Number=A,Type=Float,Description=\"x\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Writes, compresses and indexes a germline file and returns the path of the compressed one,
    // which is also the name the error messages have to quote.
    auto germline = [&](const std::string& name, const std::string& body) {
        spit(dir.file(name), head + body);
        EXPECT_EQ(shell("bgzip -f " + q(dir.file(name)) + " && tabix -p vcf " + q(dir.file(name) + ".gz")), 0);
        return dir.file(name + ".gz");
    };
    // REF is the base at 800 and the next one, and ALT changes only the first. Without the shared
    // last base it is the plain SNV that the caller finds, and its frequency of 0.001 gives POPAF
    // 3.
    const std::string tail = germline("tail.vcf", "chr1\t801\t.\t" + ref.substr(800, 2) + "\t" + alt800 +
                                                      ref.substr(801, 1) + "\t.\t.\tAF=0.001\n");
    r = runCaller(tumorOnly, {}, {"--tumor_sample", "TUMOR", "--germline_vcf", tail, dir.file("tail_calls.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string withTail = records(dir.file("tail_calls.vcf.gz"));
    EXPECT_TRUE(contains(withTail, "chr1\t801\t") && contains(withTail, ";POPAF=3;")) << withTail;

    // The letters of the three ALTs do not matter here; the run must stop on three alleles against
    // two frequencies.
    const std::string bad = germline("bad.vcf", "chr1\t801\t.\t" + ref.substr(800, 1) + "\tA,C,G\t.\t.\tAF=0.1,0.2\n");
    r = runCaller(tumorOnly, {}, {"--tumor_sample", "TUMOR", "--germline_vcf", bad, dir.file("bad_calls.vcf.gz")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "for variant at chr1@801 in germline vcf " + bad +
                                    ", the size of AF doesn't match that of ALT"))
        << r.err;
    // A run that stops must not leave an output that could be taken for a finished one.
    EXPECT_NE(access(dir.file("bad_calls.vcf.gz").c_str(), F_OK), 0);

    // A germline file on other contig names would give every site the
    // default frequency: refused before the walk.
    const std::string renamed =
        germline("renamed.vcf", "1\t801\t.\t" + ref.substr(800, 1) + "\t" + alt800 + "\t.\t.\tAF=0.2\n");
    // The contig is called "1" here while the reference has chr1.
    r = runCaller(tumorOnly, {}, {"--tumor_sample", "TUMOR", "--germline_vcf", renamed, dir.file("renamed_calls.vcf.gz")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "VIdevurizida2: Contigs in vcf " + renamed + " are not compatible with reference"))
        << r.err;
    EXPECT_NE(access(dir.file("renamed_calls.vcf.gz").c_str(), F_OK), 0);

    // An AF value that is no number stops the run too.
    const std::string text = germline("text.vcf", "chr1\t801\t.\t" + ref.substr(800, 1) + "\t" + alt800 + ",T\t.\t.\t"
                                                  "AF=0.001,abc\n");
    r = runCaller(tumorOnly, {}, {"--tumor_sample", "TUMOR", "--germline_vcf", text, dir.file("text_calls.vcf.gz")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, text + ": AF value 'abc' is not a number at position 801")) << r.err;
}

namespace {

// Reads of 100 bases every 4 over [400, 1700) of chr1 (25 deep), read k
// carrying at each position the base pick(position, k) gives (0: the
// reference's).
std::vector<dravolin::SamRead> mixedReads(const dravolin::Genome& g, const std::string& suffix, const std::string& rg,
                                          const std::function<char(uint32_t, int)>& pick,
                                          const std::vector<uint32_t>& positions)
{
    // Builds one sample's reads as copies of the reference with single bases replaced. Read k
    // starts at 400 + 4k, and a base is covered by 100 / 4 = 25 reads away from the ends.
    std::vector<dravolin::SamRead> v;
    int k = 0;
    for (uint32_t p = 400; p + 100 <= 1700; p += 4, k++) {
        dravolin::SamRead r = dravolin::matchingRead(g, "r" + std::to_string(p) + suffix, "chr1", p, 100);
        r.rg = rg;
        for (uint32_t s : positions)
            if (s >= p && s < p + 100 && pick(s, k))
                r.seq[s - p] = pick(s, k);
        v.push_back(r);
    }
    return v;
}

// The fields of each data line by position: REF, ALT, INFO.
std::map<int, std::vector<std::string>> sites(const std::string& vcf)
{
    // Keyed by the one-based VCF position, with REF, ALT and INFO at indexes 0, 1 and 2. A second
    // record at the same position would replace the first.
    std::map<int, std::vector<std::string>> out;
    const std::string text = shellOut("bcftools query -f '%POS\\t%REF\\t%ALT\\t%INFO\\n' " + q(vcf));
    for (const std::string& line : splitLines(text)) {
        std::vector<std::string> f(4);
        std::istringstream in(line);
        // Each field is read up to the next tab in the order of the query format; INFO comes last
        // and takes the rest of the line.
        for (std::string& field : f)
            std::getline(in, field, '\t');
        out[std::stoi(f[0])] = {f[1], f[2], f[3]};
    }
    return out;
}

// A tumor-only run writes one genotype per record in the tumor's column,
// whatever the tumor is called: "NORMAL" is also the name the caller gives
// an unnamed normal, and a panel-of-normals run takes a normal as its tumor.
TEST(VIdevurizida2EndToEnd, TumorOnlyGenotypeIsTheTumorsWhateverItsName)
{
    ScratchDir dir("vid2_tumor_names");
    dravolin::Genome genome;
    struct Case {
        const char* sample;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"TUMOR", {"--tumor_sample", "TUMOR"}},
        {"NORMAL", {"--tumor_sample", "NORMAL"}},
        {"NORMAL", {"--detect_pon"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sample) + " " + c.args[0]);
        const dravolin::CallerRun run(dir, genome, dravolin::tiledReads(genome, "chr1", 400, 1700, {800}), 0,
                                      std::string("@RG\tID:g1\tSM:") + c.sample + "\n");
        const std::string out = dir.file("only" + std::to_string(n++) + ".vcf.gz");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        testutil::ProcessResult r = runCaller(run, {}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        const std::string gts = shellOut("bcftools query -f '%POS[\\t%GT]\\n' " + q(out), &st);
        ASSERT_EQ(st, 0) << gts;
        // The query prints one genotype for each sample column, so this exact text proves a single
        // record with a single column.
        EXPECT_EQ(gts, "801\t0/1\n");
    }
}

} // namespace

TEST(VIdevurizida2EndToEnd, AllelesOpenSitesByTheNormalTestUnlessGermlineSitesAreCalled)
{
    ScratchDir dir("vid2_alleles");
    dravolin::Genome genome;
    const std::string ref = genome.seq("chr1");
    // At 800 the normal is het for a, which the tumor carries in a quarter
    // of its reads, beside b in three eighths; at 1300 both are het for c.
    const char a = dravolin::otherBase(ref[800]);
    // Two bases differ from both the reference and a, and the loop keeps the later one. The
    // starting value is always replaced.
    char b = 'G';
    for (char x : {'A', 'C', 'G', 'T'})
        if (x != ref[800] && x != a)
            b = x;
    const char c = dravolin::otherBase(ref[1300]);
    // Of every eight tumor reads at 800, two carry a, three carry b and three the reference. At
    // 1300 the even-numbered reads carry c, which is a half.
    auto tumorPick = [&](uint32_t p, int k) -> char {
        if (p == 800)
            return k % 8 < 2 ? a : k % 8 < 5 ? b : 0;
        return k % 2 ? 0 : c;
    };
    // Even-numbered normal reads carry the alternate at both positions, so the normal looks
    // heterozygous, and b never occurs in it.
    auto normalPick = [&](uint32_t p, int k) -> char { return k % 2 ? 0 : p == 800 ? a : c; };
    std::vector<dravolin::SamRead> reads = mixedReads(genome, "t", "g1", tumorPick, {800, 1300});
    for (const dravolin::SamRead& r : mixedReads(genome, "n", "g2", normalPick, {800, 1300}))
        reads.push_back(r);
    const dravolin::CallerRun files(dir, genome, reads, 0, kTumorNormal);
    // A given allele no read carries.
    const std::string given = dir.file("given.vcf");
    const char g = dravolin::otherBase(ref[1500]);
    spit(given, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1501\t.\t" +
                    ref.substr(1500, 1) + "\t" + std::string(1, g) + "\t.\t.\t.\n");
    ASSERT_EQ(shell("bgzip -f " + q(given) + " && tabix -p vcf " + q(given + ".gz")), 0);

    const std::vector<std::string> pair = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1"};
    // Calls the pair with extra options and returns the sites by position. The output goes last,
    // after the extras.
    auto run = [&](const std::string& name, std::vector<std::string> extra) {
        const std::string out = dir.file(name);
        std::vector<std::string> args = pair;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        const testutil::ProcessResult r = runCaller(files, {"-t", "2"}, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return sites(out);
    };
    // The order of the two alternates is not fixed by the test, so either spelling is accepted.
    const std::string ab = std::string(1, b) + "," + std::string(1, a);
    const std::string ba = std::string(1, a) + "," + std::string(1, b);

    // b opens the site at 800 and a, failing the normal test, comes along;
    // the germline het at 1300 is not called.
    auto calls = run("default.vcf.gz", {});
    // Fatal and ahead of the lookup: indexing the map with a missing position would insert an
    // empty entry, and reading its fields would then run past the end.
    ASSERT_EQ(calls.count(801), 1u) << calls.size();
    EXPECT_TRUE(calls[801][1] == ab || calls[801][1] == ba) << calls[801][1];
    EXPECT_EQ(calls.count(1301), 0u);
    EXPECT_EQ(calls.count(1501), 0u);
    // The NLOD of a is below the normal limit, that of b above it.
    const std::string& info = calls[801][2];
    const size_t at = info.find(";NLOD=");
    ASSERT_NE(at, std::string::npos) << info;
    double first = 0, second = 0;
    ASSERT_EQ(sscanf(info.c_str() + at, ";NLOD=%lf,%lf", &first, &second), 2) << info;
    // NLOD holds one value per alternate in the order of ALT, so the first letter of ALT tells
    // which value belongs to a.
    const double nlodA = calls[801][1][0] == a ? first : second, nlodB = calls[801][1][0] == a ? second : first;
    EXPECT_LT(nlodA, 2.2) << info;
    EXPECT_GE(nlodB, 2.2) << info;
    EXPECT_TRUE(contains(info, "AS_SB_TABLE=")) << info;

    // Germline sites called: 1300 too.
    calls = run("germline.vcf.gz", {"--call_germline_sites"});
    // With the option the site opens although the normal carries c as well; without it the same
    // reads gave no call there.
    ASSERT_EQ(calls.count(1301), 1u);
    EXPECT_EQ(calls[1301][1], std::string(1, c));
    EXPECT_EQ(calls.count(801), 1u);

    // A given allele is reported whatever its odds.
    calls = run("forced.vcf.gz", {"--given", given + ".gz"});
    ASSERT_EQ(calls.count(1501), 1u);
    EXPECT_EQ(calls[1501][1], std::string(1, g));
    // Giving an allele at 1501 forces that one only; the germline site at 1301 stays uncalled.
    EXPECT_EQ(calls.count(1301), 0u);

    // Whatever the case its bases are written in.
    const std::string r = ref.substr(1500, 1), x(1, g);
    const struct {
        const char* label;
        std::string ref, alt;
    } cases[] = {{"lower", toLower(r), toLower(x)}, {"lower_alt", r, toLower(x)}, {"lower_ref", toLower(r), x}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        const std::string path = dir.file(std::string("given_") + k.label + ".vcf");
        spit(path, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1501\t.\t" +
                       k.ref + "\t" + k.alt + "\t.\t.\t.\n");
        ASSERT_EQ(shell("bgzip -f " + q(path) + " && tabix -p vcf " + q(path + ".gz")), 0);
        calls = run(std::string("forced_") + k.label + ".vcf.gz", {"--given", path + ".gz"});
        ASSERT_EQ(calls.count(1501), 1u);
        // The allele has to come back as x, in the case of the reference, not as the lower-case
        // letter of the given file.
        EXPECT_EQ(calls[1501][1], x);
    }
}

TEST(VIdevurizida2EndToEnd, SubclonalSnvAndDeletionAreCalledAlikeAtAnyThreadCountAndShardSize)
{
    ScratchDir dir("vid2_subclonal");
    dravolin::Genome genome;
    const std::string ref = genome.seq("chr1");
    // A fifth of the tumor's reads carry an SNV at 800, another fifth a
    // deletion of [1200, 1203); the normal carries neither.
    uint32_t del = 1200;
    // A deletion can move one base left while the base before it equals its last base, because the
    // resulting sequence is the same. Callers report the leftmost place, so the expected position
    // is worked out from the reference rather than assumed to be 1200.
    while (ref[del - 1] == ref[del + 2]) // where the deletion sits once left-aligned
        del--;
    const std::string snv(1, dravolin::otherBase(ref[800]));
    std::vector<dravolin::SamRead> reads =
        mixedReads(genome, "t", "g1", [&](uint32_t, int k) -> char { return k % 5 == 0 ? snv[0] : 0; }, {800});
    int k = 0;
    for (dravolin::SamRead& r : reads) {
        // k advances for each read, even those skipped for the other reasons, since it stands
        // first in the condition. Remainder 1 keeps the deletion off the reads with the SNV, which
        // have remainder 0. The two position tests leave at least ten bases on either side of the
        // gap.
        if (k++ % 5 != 1 || r.pos + 10 > 1200 || r.pos + 90 < 1203)
            continue;
        const uint32_t left = 1200 - r.pos;
        // The read keeps its 100 bases and spans 103 of the reference. The one starting at 1164
        // has number 191 and becomes 36M3D64M.
        r.seq = ref.substr(r.pos, left) + ref.substr(1203, 100 - left);
        r.cigar = std::to_string(left) + "M3D" + std::to_string(100 - left) + "M";
    }
    // With no positions listed the pick is never asked, so the normal matches the reference
    // throughout.
    for (const dravolin::SamRead& r : mixedReads(genome, "n", "g2", [](uint32_t, int) -> char { return 0; }, {}))
        reads.push_back(r);
    const dravolin::CallerRun files(dir, genome, reads, 0, kTumorNormal);

    // The comparison between the runs happens inside; the values are then read from the output of
    // the first run.
    callsAtEveryRun(files, dir, "calls",
                    {{"-t", "1"}, {"-t", "8", "--traverse_param", "250/50"}, {"-t", "3", "--traverse_param", "777/100"}});
    int st = -1;
    const std::string got = shellOut("bcftools query -f '%POS\\t%REF\\t%ALT\\t%TLOD\\t%NLOD\\t%NALOD\\t%POPAF"
                                     "[\\t%SAMPLE=%GT/%AF]\\n' " +
                                         q(dir.file("calls0.vcf.gz")),
                                     &st);
    ASSERT_EQ(st, 0) << got;
    const std::vector<std::string> lines = splitLines(got);
    ASSERT_EQ(lines.size(), 2u) << got;
    // A VCF deletion starts at the base before it. That base is del - 1 counted from zero and
    // therefore del counted from one, REF is it plus the three deleted bases, and ALT is it alone.
    const std::string expected[] = {"801\t" + ref.substr(800, 1) + "\t" + snv + "\t",
                                    std::to_string(del) + "\t" + ref.substr(del - 1, 4) + "\t" +
                                        ref.substr(del - 1, 1) + "\t"};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u);
        double tlod = 0, nlod = 0, nalod = 0, popaf = 0, af = 0;
        char normal[64] = {0};
        const size_t at = expected[i].size();
        // The tumor's genotype is part of the format, so a genotype other than 0/1 stops the scan
        // at five values and fails the count. The normal's column is read as text up to the tab,
        // at most 63 characters, and comes first as the names sort.
        ASSERT_EQ(sscanf(lines[i].c_str() + at, "%lf\t%lf\t%lf\t%lf\t%63[^\t]\tTUMOR=0/1/%lf", &tlod, &nlod, &nalod,
                         &popaf, normal, &af),
                  6);
        EXPECT_GT(tlod, 3.0);
        EXPECT_GT(nlod, 2.2);
        EXPECT_GT(nalod, 0.0);
        EXPECT_EQ(popaf, 6.0);
        EXPECT_EQ(std::string(normal).rfind("NORMAL1=0/0/", 0), 0u) << normal;
        // A fifth of the reads carry each variant; the bounds leave room for the estimate to
        // differ from 0.2.
        EXPECT_GT(af, 0.1);
        EXPECT_LT(af, 0.3);
    }
}
