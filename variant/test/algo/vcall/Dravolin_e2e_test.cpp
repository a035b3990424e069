// Dravolin through the real driver: its help, the --merge run, the assembly
// histograms and the program line of the haplotype BAM, checked with
// samtools, bcftools and tabix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "driver/run_process.h"

using testutil::contains;

namespace {

using testutil::shellOut;

std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

TEST(DravolinEndToEnd, HelpListsTheVisibleOptionsInTableOrder)
{
    const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), {"--algo", "Dravolin", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Usage for Dravolin:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo Dravolin [algo_options] output.vcf[.gz]\n\nOptions for Dravolin:\n",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(contains(r.err, "      --var_type        Variant types to call: comma separated list of\n"
                                "                        snp, indel or bnd (default: snp,indel)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
                                "                        (applicable only to diploid samples)\n"))
        << r.err;
    const std::vector<std::string> shown = {
        "--annotation", "--dbsnp",          "--var_type",     "--call_conf",         "--emit_conf",
        "--emit_mode",  "--filter_chimeric_reads", "--genotype_model", "--given", "--gq_bands",
        "--min_base_qual", "--pcr_indel_model", "--phasing", "--ploidy", "--prune_factor",
        "--trim_adaptor", "--trim_large_insert", "--trim_soft_clip"};
    // An option's line: its name, then its help on the line or the next.
    auto line = [&](const std::string& o, size_t from) {
        for (size_t p = r.err.find(" " + o, from); p != std::string::npos; p = r.err.find(" " + o, p + 1)) {
            const char next = r.err[p + 1 + o.size()];
            if (next == ' ' || next == '\n')
                return p;
        }
        return std::string::npos;
    };
    size_t at = 0;
    for (const std::string& o : shown) {
        const size_t p = line(o, at);
        EXPECT_NE(p, std::string::npos) << o;
        if (p != std::string::npos)
            at = p;
    }
    for (const char* hidden : {"--apply", "--kmer_sizes", "--merge", "--sample", "--bam_output", "--min_map_qual",
                               "--active_thresh", "--trim_str_errors"})
        EXPECT_EQ(line(hidden, 0), std::string::npos) << hidden;
}

TEST(DravolinEndToEnd, MergeWritesTheFirstHeaderAndEveryRecordInOrder)
{
    ScratchDir dir("dravolin_merge");
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    const std::string a = "chr1\t100\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\nchr1\t200\t.\tG\tT\t40\tPASS\t.\tGT\t1/1\n";
    const std::string b = "chr1\t300\t.\tC\tA\t30\tPASS\t.\tGT\t0/1\nchr2\t50\t.\tT\tG\t60\tPASS\t.\tGT\t0/1\n";
    // The partial files differ in their run lines only, as partial files of
    // one sharded run do.
    auto runLine = [](const std::string& part) {
        return "##QuorvaneCommandLine.Dravolin=<ID=Dravolin,CommandLine=\"" + part + "\">\n";
    };
    spit(dir.file("a.vcf"), header + runLine("part A") + columns + a);
    spit(dir.file("b.vcf"), header + runLine("part B") + columns + b);
    int st = -1;
    // Partial files as a sharded run leaves them: compressed and indexed.
    shellOut("for f in " + q(dir.file("a.vcf")) + " " + q(dir.file("b.vcf")) + "; do bgzip $f && tabix -p vcf $f.gz; done",
             &st);
    ASSERT_EQ(st, 0);

    const std::string out = dir.file("out.vcf.gz");
    const testutil::ProcessResult r = testutil::runProcess(
        testutil::driverPath(), {"--algo", "Dravolin", "--merge", "--output_assemble_metric", "--bam_output",
                                 dir.file("never.bam"), out, dir.file("a.vcf.gz"), dir.file("b.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellOut("bgzip -dc " + q(out) + " | grep '^#'", &st), header + runLine("part A") + columns);
    EXPECT_EQ(shellOut("bcftools view -H " + q(out), &st), a + b);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(shellOut("tabix -l " + q(out), &st), "chr1\nchr2\n");
    EXPECT_EQ(shellOut("tabix " + q(out) + " chr1:250-350", &st), "chr1\t300\t.\tC\tA\t30\tPASS\t.\tGT\t0/1\n");
    EXPECT_EQ(st, 0);
    EXPECT_NE(access(dir.file("never.bam").c_str(), F_OK), 0);

    // The four histograms, with no shard merged: every bin 0.
    auto zeros = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "0\t";
        return s;
    };
    EXPECT_EQ(r.out, "hist_org_hcnt : \n" + zeros(129) + "\ntot_cnt=0\nhist_unmatched_read_ratio : \n" + zeros(101) +
                         "\ntot_cnt=0\nhist_hcnt : \n" + zeros(129) + "\ntot_cnt=0\nhist_poor_read_ratio : \n" +
                         zeros(101) + "\ntot_cnt=0\n");
}

TEST(DravolinEndToEnd, HaplotypeBamCarriesTheProgramLine)
{
    ScratchDir dir("dravolin_bam");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, dravolin::tiledReads(genome, "chr1", 0, 3000, {1000, 1500}));
    const std::string out = dir.file("calls.vcf.gz"), bam = dir.file("hap.bam");
    const testutil::ProcessResult r =
        testutil::runProcess(testutil::driverPath(), {"-t", "2", "-r", files.refPath, "-i", files.bamPath, "--algo",
                                                      "Dravolin", "--sample", "S1", "--bam_output", bam, out});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    shellOut("samtools quickcheck " + q(bam), &st);
    EXPECT_EQ(st, 0);
    const std::string h = shellOut("samtools view -H " + q(bam) + " | grep '^@PG'", &st);
    EXPECT_TRUE(contains(h, "@PG\tID:quorvane-Dravolin\tCL:")) << h;
    EXPECT_TRUE(contains(h, "\tPN:quorvane-Dravolin\t")) << h;
    EXPECT_TRUE(contains(h, "--algo Dravolin --sample S1 --bam_output " + bam + " " + out)) << h;
    shellOut("bcftools view -h " + q(out), &st);
    EXPECT_EQ(st, 0);
}

} // namespace
