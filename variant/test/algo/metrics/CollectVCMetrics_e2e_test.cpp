// End-to-end runs of the driver with CollectVCMetrics: counts and Ti/Tv
// against bcftools stats on a one-sample call set and, per sample, on a
// multi-sample one; dbSNP membership by position and allele kind; records
// counted once across windows, shards and intervals; the command-line
// errors, which leave no file behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver_run_fixture.h"

using metricstest::q;
using metricstest::rowsOf;
using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

std::string g(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Fixture that builds a random reference and matching call sets for the suite, then runs the
// driver on them. The tag type, declared in place, gives this fixture its own instance of the base
// template and so its own static members such as dir_.
class VCMetricsRun : public metricstest::DriverRun<struct VCMetricsRunTag> {
protected:
    // The contig lengths go into the reference and into the VCF headers alike. They must agree,
    // because the driver refuses a VCF whose contigs do not fit the reference.
    static constexpr int kLen1 = 20000, kLen2 = 6000;

    // googletest runs this once for this suite and again for VCMetricsSmall, which inherits it.
    // The files are built in dependency order: reference, faidx index, plain VCFs, then compressed
    // and indexed VCFs.
    static void SetUpTestSuite()
    {
        int st = -1;
        // The status is taken through st, so a missing tool ends the setup quietly instead of
        // failing it. No input files are made in that case.
        shellOut("bcftools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1 && "
                 "tabix --version >/dev/null 2>&1 && samtools --version >/dev/null 2>&1",
                 &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("vcmetrics");
        // The fixed seed makes the data repeat from run to run. Adding, removing or moving a draw
        // changes everything generated after it.
        std::mt19937 rng(5200);
        // Draws a number from 0 to n - 1.
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::map<std::string, std::string> ref;
        {
            // The inner block closes the stream, so the whole FASTA is on disk before samtools
            // indexes it.
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                std::string& s = ref[name];
                for (int i = 0; i < len; ++i)
                    s += "ACGT"[pick(4)];
                fa << '>' << name << '\n';
                // faidx needs lines of equal length within a contig except for the last: c1 has
                // 333 full lines and one of 20 bases, c2 exactly 100 full lines.
                for (int i = 0; i < len; i += 60)
                    fa << s.substr(i, 60) << '\n';
            }
        }
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        // The call sets: SNPs and simple indels on both contigs, one sample
        // always variant; three samples with at least one variant each.
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" +
                                 std::to_string(kLen1) + ">\n##contig=<ID=c2,length=" +
                                 std::to_string(kLen2) +
                                 ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                 "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
        std::ostringstream one, three;
        one << head << "\tS1\n";
        three << head << "\tS1\tS2\tS3\n";
        // Each entry has three characters with the alleles at 0 and 2, which the variant test and
        // the replacement below rely on.
        static const char* const gts[] = {"0/0", "0/1", "1/1", "./.", "0|1", "1|0"};
        for (const char* contig : {"c1", "c2"}) {
            const std::string& s = ref[contig];
            // Positions are 1-based, hence s[pos - 1]. Steps are 5 to 64 and the longest REF is 4
            // bases, so no record overlaps the next. The margin of 10 keeps a deletion's REF
            // inside the contig.
            for (int pos = 1 + pick(40); pos + 10 < static_cast<int>(s.size()); pos += 5 + pick(60)) {
                std::string r(1, s[pos - 1]), a;
                // One draw in six gives an insertion, one in six a deletion and the other four a
                // SNP.
                switch (pick(6)) {
                case 0: // insertion
                    // One to three copies of a single base follow the reference base.
                    a = r + std::string(1 + pick(3), "ACGT"[pick(4)]);
                    break;
                case 1: // deletion
                    // A REF of 2 to 4 bases, of which the ALT keeps only the first, as VCF writes
                    // a deletion.
                    r = s.substr(pos - 1, 2 + pick(3));
                    a = r.substr(0, 1);
                    break;
                default:
                    // Moves 1 to 3 places round ACGT, so the ALT cannot equal the REF. For G, at
                    // index 2, a draw of 2 gives (2 + 1 + 2) % 4 = 1, which is C.
                    a = std::string(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1 + pick(3)) % 4]);
                }
                // Both call sets share this text, so the one-sample file lists the same sites and
                // alleles as the three-sample one. A test below uses that by passing one as calls
                // and the other as dbSNP.
                const std::string site = std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" +
                                         r + "\t" + a + "\t50\tPASS\t.\tGT:AD";
                // Two depths from 0 to 29, drawn without regard to the genotype.
                auto ad = [&] { return std::to_string(pick(30)) + "," + std::to_string(pick(30)); };
                // About two sites in three are heterozygous and the rest homozygous for the ALT;
                // the single sample is variant at each site.
                one << site << '\t' << (pick(3) ? "0/1" : "1/1") << ':' << ad() << '\n';
                std::string samples;
                bool variant = false;
                for (int k = 0; k < 3; ++k) {
                    const char* gt = gts[pick(6)];
                    variant |= gt[0] == '1' || gt[2] == '1';
                    samples += std::string("\t") + gt + ":" + ad();
                }
                // The string starts with a tab, so characters 1 to 3 are the genotype of S1.
                // Overwriting them makes S1 heterozygous, which keeps a site from ending up with
                // no carrier.
                if (!variant)
                    samples.replace(1, 3, "0/1");
                three << site << samples << '\n';
            }
        }
        // These streams are temporaries that close at the end of their statements, so the files
        // are complete before bgzip reads them.
        std::ofstream(dir_ + "/one.vcf") << one.str();
        std::ofstream(dir_ + "/three.vcf") << three.str();
        // The header is cut before the column line and gets one without FORMAT or samples. With no
        // records either, it serves as a dbSNP file in which nothing is known.
        std::ofstream(dir_ + "/empty.vcf") << head.substr(0, head.find("#CHROM")) +
                                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // bgzip replaces each .vcf by .vcf.gz, and tabix writes the .tbi index beside it.
        sh("cd " + q(dir_) + " && for f in one three empty; do bgzip -f $f.vcf && tabix -p vcf "
           "$f.vcf.gz; done");
    }

    // Passes on the index that setup produces only when the tools were found, and the tool names
    // for the message.
    void SetUp() override { startTest("three.vcf.gz.tbi", "bcftools, bgzip, tabix or samtools"); }

    // driver -r ref [driver] --algo CollectVCMetrics -v vcf -d dbsnp prefix
    testutil::ProcessResult run(const std::vector<std::string>& driver, const std::string& vcf,
                                const std::string& dbsnp, const std::string& prefix)
    {
        // The order matters: driver options stand before --algo, the algorithm's own options after
        // it, and the output prefix comes last as a positional argument.
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa"};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "CollectVCMetrics", "-v", vcf, "--dbsnp", dbsnp, prefix});
        return runProcess(testutil::driverPath(), args);
    }

};

TEST_F(VCMetricsRun, OneSampleCountsEqualBcftoolsStats)
{
    // The empty dbSNP file makes all calls novel, so the NOVEL columns can be compared with totals
    // from bcftools, which knows nothing of dbSNP.
    const auto r = run({"-t", "4"}, dir_ + "/one.vcf.gz", dir_ + "/empty.vcf.gz", out_ + "/m");
    ASSERT_EQ(r.status, 0) << r.err;
    auto summary = rowsOf(readFile(out_ + "/m.variant_calling_summary_metrics"));
    // Stops the test here if the row is missing, since summary[0] would then be out of range.
    ASSERT_EQ(summary.size(), 1u);
    auto s = summary[0];
    const std::string stats = "bcftools stats " + q(dir_ + "/one.vcf.gz");
    // awk ends its output with a newline, so one is added to the table's value before comparing.
    EXPECT_EQ(s["TOTAL_SNPS"] + "\n",
              sh(stats + " | awk -F'\\t' '$3 == \"number of SNPs:\" { print $4 }'"));
    EXPECT_EQ(s["TOTAL_INDELS"] + "\n",
              sh(stats + " | awk -F'\\t' '$3 == \"number of indels:\" { print $4 }'"));
    const std::string tstv = sh(stats + " | awk -F'\\t' '$1 == \"TSTV\" { print $3, $4 }'");
    long ts = 0, tv = 0;
    std::istringstream(tstv) >> ts >> tv;
    // Guards the division below and also catches a TSTV line that was not found, which would leave
    // both counts at zero.
    EXPECT_GT(tv, 0);
    EXPECT_EQ(s["NOVEL_TITV"], g(static_cast<double>(ts) / static_cast<double>(tv)));
    // Sites of allele count 1, SNPs and indels.
    EXPECT_EQ(s["NUM_SINGLETONS"] + "\n",
              sh("bcftools stats -s - " + q(dir_ + "/one.vcf.gz") +
                 " | awk -F'\\t' '$1 == \"SiS\" && $3 == 1 { print $4 + $7 }'"));
    EXPECT_EQ(s["NUM_IN_DB_SNP"], "0");
    EXPECT_EQ(s["FILTERED_SNPS"], "0");
    // Makes sure the equalities above were tested on a call set of real size and not on a nearly
    // empty one.
    EXPECT_GT(std::stol(s["TOTAL_SNPS"]), 300);

    // The one sample's row holds the same counts.
    auto detail = rowsOf(readFile(out_ + "/m.variant_calling_detail_metrics"));
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["SAMPLE_ALIAS"], "S1");
    // With a single sample, the counts over all records and those of the sample must be the same.
    for (const char* c : {"TOTAL_SNPS", "TOTAL_INDELS", "NOVEL_TITV", "NUM_SINGLETONS", "SNP_REFERENCE_BIAS"})
        EXPECT_EQ(detail[0][c], s[c]) << c;
}

TEST_F(VCMetricsRun, EachSampleEqualsBcftoolsStatsPerSample)
{
    const auto r = run({}, dir_ + "/three.vcf.gz", dir_ + "/empty.vcf.gz", out_ + "/m");
    ASSERT_EQ(r.status, 0) << r.err;
    auto detail = rowsOf(readFile(out_ + "/m.variant_calling_detail_metrics"));
    ASSERT_EQ(detail.size(), 3u);
    // PSC: id, sample, nRefHom, nNonRefHom, nHets (SNPs), nTransitions,
    // nTransversions, nIndels; PSI: id, sample, in-frame, out-frame, n/a,
    // ratio, nInsHets, nDelHets, nInsAltHoms, nDelAltHoms.
    const std::string stats = "bcftools stats -s - " + q(dir_ + "/three.vcf.gz");
    // The sample name comes first, followed by homozygous-ALT and heterozygous SNPs, transitions,
    // transversions and indels.
    std::istringstream psc(sh(stats + " | awk -F'\\t' '$1 == \"PSC\" { print $3, $5, $6, $7, $8, $9 }'"));
    std::istringstream psi(sh(stats + " | awk -F'\\t' '$1 == \"PSI\" { print $8 + $9, $10 + $11 }'"));
    long singletons = 0;
    // The rows are matched with bcftools by order, so both must list samples in header order; the
    // name check in the loop catches a shift.
    for (const auto& row : detail) {
        std::string sample;
        long homVar = 0, het = 0, ts = 0, tv = 0, indels = 0, indelHet = 0, indelHomVar = 0;
        // One PSC and one PSI line are taken per row, which keeps the two streams in step. A
        // missing line stops the test.
        ASSERT_TRUE(psc >> sample >> homVar >> het >> ts >> tv >> indels);
        ASSERT_TRUE(psi >> indelHet >> indelHomVar);
        // PSC counts heterozygous and homozygous genotypes for SNPs only. The ratio in the table
        // covers indels too, so their PSI counts are added first.
        het += indelHet;
        homVar += indelHomVar;
        // A copy, because operator[] on a map is not available on a const row.
        auto m = row;
        EXPECT_EQ(m["SAMPLE_ALIAS"], sample);
        EXPECT_EQ(m["TOTAL_SNPS"], std::to_string(ts + tv)) << sample;
        EXPECT_EQ(m["TOTAL_INDELS"], std::to_string(indels)) << sample;
        EXPECT_EQ(m["NOVEL_TITV"], g(static_cast<double>(ts) / static_cast<double>(tv))) << sample;
        EXPECT_EQ(m["HET_HOMVAR_RATIO"], g(static_cast<double>(het) / static_cast<double>(homVar)))
            << sample;
        // An allele seen once in the call set has exactly one carrier, so the per-sample counts
        // can be summed without counting a site twice.
        singletons += std::stol(m["NUM_SINGLETONS"]);
    }
    // Every singleton (allele count 1) belongs to one sample.
    auto summary = rowsOf(readFile(out_ + "/m.variant_calling_summary_metrics"));
    EXPECT_EQ(summary.at(0)["NUM_SINGLETONS"], std::to_string(singletons));
    EXPECT_EQ(summary.at(0)["NUM_SINGLETONS"] + "\n",
              sh(stats + " | awk -F'\\t' '$1 == \"SiS\" && $3 == 1 { print $4 + $7 }'"));
    EXPECT_EQ(summary.at(0)["TOTAL_SNPS"] + "\n",
              sh(stats + " | awk -F'\\t' '$3 == \"number of SNPs:\" { print $4 }'"));
}

TEST_F(VCMetricsRun, TablesDoNotDependOnThreadsOrWindows)
{
    std::string first;
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "8"},
          std::vector<std::string>{"-t", "8", "--traverse_param", "1000/7"},
          std::vector<std::string>{"-t", "3", "--traverse_param", "333/100"}}) {
        // The one-sample file as dbSNP has the same sites and alleles as the calls, so the lookup
        // finds known variants throughout. Each run writes over the files of the one before, and
        // they are read before the next starts.
        const auto r = run(driver, dir_ + "/three.vcf.gz", dir_ + "/one.vcf.gz", out_ + "/m");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(out_ + "/m.variant_calling_summary_metrics") +
                                 readFile(out_ + "/m.variant_calling_detail_metrics");
        // Without the command lines.
        std::string tables;
        std::istringstream in(text);
        std::string line;
        // The command line records the driver options, which differ between runs on purpose, so it
        // has to go before the texts are compared.
        while (std::getline(in, line))
            if (line.rfind("#QuorvaneCommandLine: ", 0) != 0)
                tables += line + "\n";
        // The first run, with one thread, sets the text the later runs must reproduce.
        if (first.empty())
            first = tables;
        EXPECT_EQ(tables, first);
    }
    // Empty output would be equal in each run as well, so this checks that the tables really hold
    // a header.
    EXPECT_TRUE(contains(first, "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\t")) << first;
}

// Call sets and dbSNP files written here: the lines after the header.
class VCMetricsSmall : public VCMetricsRun {
protected:
    std::string vcf(const std::string& name, const std::string& lines, bool samples = true)
    {
        // Writes a plain VCF, then compresses and indexes it, and returns the path of the
        // compressed file. Lines must be sorted by position within a contig for tabix. With
        // samples set to false the FORMAT and S1 columns are dropped, and the lines must leave
        // them out too. The REF bases are written by hand and not taken from the random reference.
        const std::string path = out_ + "/" + name + ".vcf";
        std::ofstream(path) << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" << kLen1
                            << ">\n##contig=<ID=c2,length=" << kLen2
                            << ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
                            << (samples ? "\tFORMAT\tS1\n" : "\n") << lines;
        sh("bgzip -f " + q(path) + " && tabix -p vcf " + q(path + ".gz"));
        return path + ".gz";
    }
};

TEST_F(VCMetricsSmall, DbsnpMembershipByPositionAndKind)
{
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t1101\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t1201\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t1301\t.\tAT\tA\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t1401\t.\tA\tAG\t50\tPASS\t.\tGT\t1/1\n"
                                           "c1\t1501\t.\tG\tA\t50\tPASS\t.\tGT\t0/1\n");
    // A SNP at 1001; a deletion from 1100 over the SNP at 1101; SNP and
    // indel alleles at 1201; a SNP at 1301 where the call is a deletion; a
    // deletion from 1400 over the insertion at 1401; an indel at 1501.
    const std::string dbsnp = vcf("dbsnp", "c1\t1001\t.\tA\tC\t.\t.\t.\n"
                                           "c1\t1100\t.\tGCA\tG\t.\t.\t.\n"
                                           "c1\t1201\t.\tA\tC,AT\t.\t.\t.\n"
                                           "c1\t1301\t.\tA\tT\t.\t.\t.\n"
                                           "c1\t1400\t.\tTAC\tT\t.\t.\t.\n"
                                           "c1\t1501\t.\tG\tGA\t.\t.\t.\n",
                                  false);
    // The window settings must not change the result, so one set of expected counts serves for the
    // three of them; the setting is printed on a failure.
    for (const std::string window : {"1000/1000", "1000/100", "2000/13"}) {
        const auto r = run({"--traverse_param", window}, calls, dbsnp, out_ + "/m");
        ASSERT_EQ(r.status, 0) << r.err;
        auto s = rowsOf(readFile(out_ + "/m.variant_calling_summary_metrics")).at(0);
        // The SNP calls are those at 1001, 1101, 1201 and 1501. The deletion from 1100 covers 1101
        // but is of the wrong kind, and 1501 has only an indel in dbSNP.
        EXPECT_EQ(s["TOTAL_SNPS"], "4") << window;
        EXPECT_EQ(s["NUM_IN_DB_SNP"], "1") << window;
        EXPECT_EQ(s["TOTAL_INDELS"], "2") << window;
        // The known indel is the insertion at 1401. The dbSNP deletion with REF TAC starts at 1400
        // and covers 1400 to 1402, so an indel need not start at the same position to match. At
        // 1301 dbSNP has only a SNP, so the deletion there stays novel.
        EXPECT_EQ(s["NUM_IN_DB_SNP_INDELS"], "1") << window;
        // One insertion over no deletions: an empty denominator prints 0.
        EXPECT_EQ(s["DBSNP_INS_DEL_RATIO"], "0") << window; // the known one is an insertion
        // Here 0 is a true ratio: no novel insertion against one novel deletion, the call at 1301.
        EXPECT_EQ(s["NOVEL_INS_DEL_RATIO"], "0") << window;
        // Five calls are heterozygous with an allele count of 1; the 1/1 call at 1401 has an
        // allele count of 2.
        EXPECT_EQ(s["NUM_SINGLETONS"], "5") << window;
        EXPECT_EQ(s["PCT_DBSNP"], "0.25") << window;
    }
}

TEST_F(VCMetricsSmall, RecordsAcrossIntervalsAreCountedOnce)
{
    // Deletions: one starting before the first interval and reaching into
    // it, one in the gap reaching into the second, one in the gap reaching
    // nowhere; SNPs inside.
    const std::string calls = vcf("calls", "c1\t995\t.\tAGGGGGGGGGG\tA\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t1500\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t4995\t.\tAGGGGGGGGGGG\tA\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t5040\t.\tAGG\tA\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t5098\t.\tAGGGGG\tA\t50\tPASS\t.\tGT\t0/1\n"
                                           "c1\t6000\t.\tC\tT\t50\tPASS\t.\tGT\t1/1\n");
    // Only the header, so no call is known.
    const std::string dbsnp = vcf("dbsnp", "", false);
    for (const std::string window : {"1000/1000", "1000/37"}) {
        // The gap between the intervals is 5001 to 5100. The deletion at 5040 ends at 5042, inside
        // the gap, while the one at 5098 has a REF of six bases and reaches 5103, inside the
        // second interval.
        const auto r = run({"-t", "4", "--traverse_param", window, "--interval",
                            "c1:1001-5000,c1:5101-12000"},
                           calls, dbsnp, out_ + "/m");
        ASSERT_EQ(r.status, 0) << r.err;
        auto s = rowsOf(readFile(out_ + "/m.variant_calling_summary_metrics")).at(0);
        // Counted are the deletions at 995, 4995 and 5098. The one at 4995 starts in the first
        // interval and must not be counted again for running past its end.
        EXPECT_EQ(s["TOTAL_INDELS"], "3") << window;
        EXPECT_EQ(s["TOTAL_SNPS"], "2") << window;
    }
}

TEST_F(VCMetricsSmall, NoSamplesGiveZeroTables)
{
    // The file does hold a SNP, but no genotype columns, and the same file is given as dbSNP. The
    // zeros below show that a record without samples adds nothing, not even to the totals.
    const std::string sites = vcf("sites", "c1\t1001\t.\tA\tG\t50\tPASS\t.\n", false);
    const auto r = run({}, sites, sites, out_ + "/m");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string detail = readFile(out_ + "/m.variant_calling_detail_metrics");
    // The text after the first newline leaves out the command line. What remains is the header and
    // a blank line with no sample rows between them.
    EXPECT_EQ(detail.substr(detail.find('\n') + 1),
              "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\t"
              "PCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\t"
              "PCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\t"
              "TOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
              "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\n\n");
    const std::string summary = readFile(out_ + "/m.variant_calling_summary_metrics");
    // The summary keeps its one row even without samples, and its ratios print 0 where both parts
    // are zero.
    EXPECT_TRUE(contains(summary, "\n0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n\n"))
        << summary;
    // The command line must be the very start of the file, with the arguments as they were given,
    // separated by single spaces.
    EXPECT_EQ(summary.rfind("#QuorvaneCommandLine: " + testutil::driverPath() + " -r " + dir_ +
                                "/ref.fa --algo CollectVCMetrics -v " + sites + " --dbsnp " + sites +
                                " " + out_ + "/m\n",
                            0),
              0u)
        << summary;
}

TEST_F(VCMetricsSmall, CommandLineErrorsLeaveNoFile)
{
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n");
    {
        // A contig c1 of length 5 against 20000 in the reference, for the incompatible-contigs
        // case.
        std::ofstream(out_ + "/other.vcf")
            << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\t"
               "FILTER\tINFO\n";
        sh("bgzip -f " + q(out_ + "/other.vcf") + " && tabix -p vcf " + q(out_ + "/other.vcf.gz"));
    }
    const std::string ref = dir_ + "/ref.fa", prefix = out_ + "/m";
    // Arguments, exit status and expected message. The --foo case also lacks both input files, yet
    // the unknown option is what gets reported, so options are judged before missing inputs. The
    // sharded run is refused with status 255, the others with 1.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls, "-d", calls}, 1,
         "CollectVCMetrics: missing output file\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls, "-d", calls, prefix, "x"}, 1,
         "CollectVCMetrics: extra argument after output\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "--foo", prefix}, 1,
         "CollectVCMetrics: unknown option\n"},
        {{"--algo", "CollectVCMetrics", "-v", calls, "-d", calls, prefix}, 1,
         "Error: CollectVCMetrics: Missing reference\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls, prefix}, 1,
         "CollectVCMetrics: no reference dbSNP file\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-d", calls, prefix}, 1,
         "CollectVCMetrics: no vcf file for analysis\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls, "-d", out_ + "/other.vcf.gz", prefix},
         1, "CollectVCMetrics: Contigs in vcf " + out_ + "/other.vcf.gz are not compatible with reference\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", out_ + "/none.vcf.gz", "-d", calls, prefix},
         1, "Failed to open vcf file " + out_ + "/none.vcf.gz: No such file or directory\n"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls, "-d", calls, out_ + "/no/dir/m"}, 1,
         "CollectVCMetrics: cannot open file " + out_ +
             "/no/dir/m.variant_calling_summary_metrics, No such file or directory\n"},
        {{"-r", ref, "--shard", "c1:1-1000", "--algo", "CollectVCMetrics", "-v", calls, "-d", calls,
          prefix},
         255, "Algo CollectVCMetrics does not support sharded traversal mode\n"},
    };
    for (const auto& c : cases) {
        const auto r = runProcess(testutil::driverPath(), c.args);
        EXPECT_EQ(r.status, c.status) << c.message << r.err;
        // Searches for the message instead of comparing the whole error text, which may hold other
        // lines as well.
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    // Looked at after the whole list of failing runs, so a table left by any of them shows up.
    // grep -c prints 0 but exits with 1 when nothing matches, and || true keeps that from counting
    // as a failed command.
    EXPECT_EQ(sh("ls -A " + q(out_) + " | grep -c variant_calling || true"), "0\n");

    // Help is a success with status 0, although its text goes to standard error like the messages
    // above.
    const auto h = runProcess(testutil::driverPath(), {"--help", "algo", "CollectVCMetrics"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(contains(h.err, "Usage for CollectVCMetrics:\n  driver -r reference.fasta "
                                "[driver_options] \\\n         --algo CollectVCMetrics [algo_options] "
                                "--vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix\n\n"
                                "Options for CollectVCMetrics:\n  -d, --dbsnp"))
        << h.err;
}

} // namespace
