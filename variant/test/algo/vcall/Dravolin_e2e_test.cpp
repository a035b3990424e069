// Dravolin through the real driver: its help, the --merge run, the assembly
// histograms, the program line of the haplotype BAM and the trace of the
// debug loci, checked with samtools, bcftools and tabix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "algo/vcall/planted_variants_fixture.h"
#include "driver/run_process.h"

using testutil::contains;

namespace {

using testutil::shellOut;

// Paths put into a shellOut command line are quoted here; the argument lists given to runProcess
// take them unquoted.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// The help goes to stderr with exit status 0. The test fixes its opening text, two wrapped
// entries, the order of the visible options and the absence of some hidden ones.
TEST(DravolinEndToEnd, HelpListsTheVisibleOptionsInTableOrder)
{
    const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), {"--algo", "Dravolin", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can only match at the very start, so this is a prefix test: nothing
    // may be printed ahead of the usage.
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
    // The order matters here and isn't alphabetical: --var_type comes ahead of --call_conf, for
    // example. Moving an option in the table means moving it here too.
    const std::vector<std::string> shown = {
        "--annotation", "--dbsnp",          "--var_type",     "--call_conf",         "--emit_conf",
        "--emit_mode",  "--filter_chimeric_reads", "--genotype_model", "--given", "--gq_bands",
        "--min_base_qual", "--pcr_indel_model", "--phasing", "--ploidy", "--prune_factor",
        "--trim_adaptor", "--trim_large_insert", "--trim_soft_clip"};
    // An option's line: its name, then its help on the line or the next.
    auto line = [&](const std::string& o, size_t from) {
        // A hit counts only if a space or newline follows the name, so an option isn't mistaken
        // for a longer one that starts with the same letters. A rejected hit moves the search on
        // by one character.
        for (size_t p = r.err.find(" " + o, from); p != std::string::npos; p = r.err.find(" " + o, p + 1)) {
            const char next = r.err[p + 1 + o.size()];
            if (next == ' ' || next == '\n')
                return p;
        }
        return std::string::npos;
    };
    // Offset of the last option found. Each search starts there, so an option printed earlier than
    // its predecessor is reported as missing. After a miss the offset stays put, and one absent
    // option doesn't fail those behind it.
    size_t at = 0;
    for (const std::string& o : shown) {
        const size_t p = line(o, at);
        EXPECT_NE(p, std::string::npos) << o;
        if (p != std::string::npos)
            at = p;
    }
    // Hidden options are searched for from the start of the text, so they may not turn up anywhere
    // in the help, not even in the usage lines.
    for (const char* hidden : {"--apply", "--kmer_sizes", "--merge", "--sample", "--bam_output", "--min_map_qual",
                               "--active_thresh", "--trim_str_errors"})
        EXPECT_EQ(line(hidden, 0), std::string::npos) << hidden;
}

// Two partial VCFs go through --merge with neither a reference nor an input BAM. The test then
// checks the header, the records, the index and the histograms on stdout.
TEST(DravolinEndToEnd, MergeWritesTheFirstHeaderAndEveryRecordInOrder)
{
    ScratchDir dir("dravolin_merge");
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // The records of a all sort ahead of those of b, and b crosses from chr1 to chr2, so joining
    // the files in argument order gives a sorted result that tabix can index.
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
    // The output path comes first among the positional arguments, then the partial files in order.
    // --output_assemble_metric asks for the histograms checked at the end, and --bam_output names
    // a file that a merge must not create.
    const testutil::ProcessResult r = testutil::runProcess(
        testutil::driverPath(), {"--algo", "Dravolin", "--merge", "--output_assemble_metric", "--bam_output",
                                 dir.file("never.bam"), out, dir.file("a.vcf.gz"), dir.file("b.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the run line of part A may appear: the header is that of the first file, not a union of
    // both.
    EXPECT_EQ(shellOut("bgzip -dc " + q(out) + " | grep '^#'", &st), header + runLine("part A") + columns);
    EXPECT_EQ(shellOut("bcftools view -H " + q(out), &st), a + b);
    EXPECT_EQ(st, 0);
    // These two queries go through the index of the merged file. The range 250-350 must give only
    // the record at 300, which came from the second file, and leave out the one at 200 from the
    // first.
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
    // The whole of stdout is compared, so any extra output fails too. The two hcnt histograms have
    // 129 bins and the two ratio histograms 101, each bin followed by a tab, the last one
    // included.
    EXPECT_EQ(r.out, "hist_org_hcnt : \n" + zeros(129) + "\ntot_cnt=0\nhist_unmatched_read_ratio : \n" + zeros(101) +
                         "\ntot_cnt=0\nhist_hcnt : \n" + zeros(129) + "\ntot_cnt=0\nhist_poor_read_ratio : \n" +
                         zeros(101) + "\ntot_cnt=0\n");
}

// A full run with --bam_output must leave an intact BAM whose @PG line records the command, and a
// VCF whose header bcftools can read.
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
    // The tab on each side means PN is neither the first nor the last field of the line.
    EXPECT_TRUE(contains(h, "\tPN:quorvane-Dravolin\t")) << h;
    // The command line must hold the arguments in the order given, joined by single spaces, down
    // to the output path.
    EXPECT_TRUE(contains(h, "--algo Dravolin --sample S1 --bam_output " + bam + " " + out)) << h;
    shellOut("bcftools view -h " + q(out), &st);
    EXPECT_EQ(st, 0);
}

// Reads that leave chr1 at one point must give a breakend there, with the clipped bases in ALT and
// the supporting haplotype in BNDHAP.
TEST(DravolinEndToEnd, BreakendsCarryTheirHaplotype)
{
    ScratchDir dir("dravolin_bnd");
    dravolin::Genome genome;
    // Half the reads over chr1:1500 run into chr2 sequence there, soft-clipped.
    std::vector<dravolin::SamRead> reads = dravolin::tiledReads(genome, "chr1", 1000, 2000, {});
    // Twenty reads, each matching chr1 up to 0-based 1499 and then continuing with chr2 from 200.
    // At p = 1420 that is 80M20S, at p = 1496 it is 4M96S, so the shortest clip is 20 bases.
    for (uint32_t p = 1420; p < 1500; p += 4) {
        dravolin::SamRead r = dravolin::matchingRead(genome, "j" + std::to_string(p), "chr1", p, 1500 - p);
        const uint32_t clip = 100 - (1500 - p);
        r.seq += genome.seq("chr2").substr(200, clip);
        // matchingRead was asked for only 1500 - p bases, so the qualities are set again to cover
        // all 100, clip included.
        r.qual = std::string(100, '?');
        r.cigar = std::to_string(1500 - p) + "M" + std::to_string(clip) + "S";
        reads.push_back(r);
    }
    const dravolin::CallerRun files(dir, genome, reads);
    const std::string out = dir.file("calls.vcf.gz");
    // bnd has to be named, as the default of --var_type is snp,indel.
    const testutil::ProcessResult r = testutil::runProcess(
        testutil::driverPath(), {"-t", "2", "-r", files.refPath, "-i", files.bamPath, "--algo", "Dravolin",
                                 "--var_type", "snp,indel,bnd", out});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    const std::string text = shellOut("bcftools query -f '%POS %REF %ALT %INFO/BNDHAP\\n' " + q(out), &st);
    ASSERT_EQ(st, 0);
    bool breakend = false;
    for (const std::string& l : planted::lines(text)) {
        std::istringstream f(l);
        std::string pos, ref, alt, hap;
        f >> pos >> ref >> alt >> hap;
        // An ALT that ends in a dot is a single breakend in VCF notation: bases are known on one
        // side only. Other records are passed over.
        if (alt.empty() || alt.back() != '.')
            continue;
        // The last matched base is 0-based 1499, hence POS 1500.
        breakend = true;
        EXPECT_EQ(pos, "1500") << l;
        // The ALT holds the anchor and the clipped chr2 bases; BNDHAP the
        // haplotype's aligned chr1 bases up to the anchor, then its CIGAR.
        EXPECT_EQ(alt.substr(0, 21), ref + genome.seq("chr2").substr(200, 20)) << l;
        // The bar's offset is also the number of aligned bases before it. If it were 80, those
        // bases would have to equal chr1 from 1420 to 1499.
        const size_t bar = hap.find('|');
        ASSERT_NE(bar, std::string::npos) << l;
        EXPECT_EQ(hap.substr(0, bar), genome.seq("chr1").substr(1500 - bar, bar)) << l;
        EXPECT_EQ(hap.back(), 'S') << l;
    }
    // Without this the test would pass on a VCF with no breakend at all, as the loop would check
    // nothing.
    EXPECT_TRUE(breakend) << text;
}

// A read kept out of genotyping (its mate on another contig) that ends one
// base before a site is no evidence there: DP is the same as without it
// being a pair.
TEST(DravolinEndToEnd, AnExcludedReadEndingBeforeASiteIsNotInItsDepth)
{
    dravolin::Genome genome;
    std::string depth[2];
    // The same read is added in both rounds, first as a single read, then as one of a pair with
    // its mate on chr2. Only that differs, so any change in DP comes from the pairing.
    for (int paired = 0; paired < 2; paired++) {
        std::vector<dravolin::SamRead> reads = dravolin::tiledReads(genome, "chr1", 1000, 2000, {1500});
        // It covers 0-based 1400 to 1499, which is 1-based 1401 to 1500, and so stops one base
        // short of the site at 1501.
        dravolin::SamRead r = dravolin::matchingRead(genome, "short_of_site", "chr1", 1400, 100);
        if (paired) {
            r.flag = 1;
            r.mateContig = "chr2";
            r.matePos = 500;
        }
        reads.push_back(r);
        // The added read was appended after tiles that start further on, so coordinate order has
        // to be restored.
        std::sort(reads.begin(), reads.end(),
                  [](const dravolin::SamRead& x, const dravolin::SamRead& y) { return x.pos < y.pos; });
        const ScratchDir run(paired ? "dravolin_dp_paired" : "dravolin_dp_single");
        const dravolin::CallerRun files(run, genome, reads);
        const std::string out = run.file("calls.vcf.gz");
        const testutil::ProcessResult p = testutil::runProcess(
            testutil::driverPath(), {"-r", files.refPath, "-i", files.bamPath, "--algo", "Dravolin", out});
        ASSERT_EQ(p.status, 0) << p.err;
        int st = -1;
        depth[paired] = shellOut("bcftools query -i 'POS==1501' -f '%INFO/DP\\n' " + q(out), &st);
        ASSERT_EQ(st, 0);
    }
    // Two empty results would compare equal, so the site must first be shown to have been called.
    ASSERT_FALSE(depth[0].empty());
    EXPECT_EQ(depth[1], depth[0]);
}

// A traced region warns when its haplotypes hold an indel over 100 bases.
TEST(DravolinEndToEnd, TracedRegionsWarnOfLongIndels)
{
    ScratchDir dir("dravolin_long_indel");
    dravolin::Genome genome;
    const std::string& chr1 = genome.seq("chr1");
    // The plain tiles stop at 1500 and resume at 1620, which leaves the deleted stretch to the
    // reads made below.
    std::vector<dravolin::SamRead> reads = dravolin::tiledReads(genome, "chr1", 1000, 1500, {});
    for (uint32_t p = 1420; p < 1500; p += 5) {
        // 120 bases deleted after 1500.
        dravolin::SamRead r = dravolin::matchingRead(genome, "del" + std::to_string(p), "chr1", p, 100);
        // At p = 1420 the read is 80M120D20M, at p = 1495 it is 5M120D95M. The right part resumes
        // at 1620, which is 1500 plus the 120 deleted bases.
        const uint32_t left = 1500 - p;
        r.seq = chr1.substr(p, left) + chr1.substr(1620, 100 - left);
        r.cigar = std::to_string(left) + "M120D" + std::to_string(100 - left) + "M";
        reads.push_back(r);
    }
    for (dravolin::SamRead& r : dravolin::tiledReads(genome, "chr1", 1620, 2200, {}))
        reads.push_back(r);
    const dravolin::CallerRun files(dir, genome, reads);
    // The traced loci are passed as dbgloc beside the arguments, not as an option of the
    // algorithm, and the trace is read from stderr.
    auto trace = [&](const std::string& loci) {
        // Read threading: the multi-k-mer assembler gives up on indels over 100.
        const testutil::ProcessResult r =
            testutil::runProcess(testutil::driverPath(),
                                 {"-r", files.refPath, "-i", files.bamPath, "--algo", "Dravolin", "--assemble_mode",
                                  "0", dir.file("calls.vcf.gz")},
                                 {{"dbgloc", loci}});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    };
    // The length is fixed at 120, while the region's bounds are left open because the test doesn't
    // depend on them.
    const std::regex warning(R"(WARN : detect long indel len = 120 at chr1:\d+-\d+\n)");
    const std::string err = trace("chr1:1451-1650#1");
    EXPECT_TRUE(std::regex_search(err, warning)) << err.substr(0, 3000);
    // The same reads with a locus on another contig give no warning, so it belongs to the trace
    // and not to calling as such.
    EXPECT_FALSE(contains(trace("chr2:1-1000"), "detect long indel"));
}

// The SNPs at 0-based 1000 and 1500 give two separate regions, so a locus around one of them shows
// whether tracing is confined to the regions it matches.
TEST(DravolinEndToEnd, DebugLociTraceTheirRegionsOnly)
{
    ScratchDir dir("dravolin_dbgloc");
    dravolin::Genome genome;
    const dravolin::CallerRun files(dir, genome, dravolin::tiledReads(genome, "chr1", 0, 3000, {1000, 1500}));
    auto trace = [&](const std::string& loci) {
        const testutil::ProcessResult r =
            testutil::runProcess(testutil::driverPath(),
                                 {"-t", "2", "-r", files.refPath, "-i", files.bamPath, "--algo", "Dravolin",
                                  dir.file("calls.vcf.gz")},
                                 {{"dbgloc", loci}});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    };
    // "@region window" when the region starts, "#calling region, read
    // clips, haplotypes" once it is assembled; "#2" adds the read clips.
    const std::regex header(R"(@chr1:(\d+)-(\d+) chr1:(\d+)-(\d+)\n)");
    const std::regex assembled(R"(\n#chr1:(\d+)-(\d+) R(\d+) H(\d+)\n)");
    // The smatch below points into err, so err must not be reassigned until the last use of m.
    std::string err = trace("chr1:1451-1550#2");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, header)) << err.substr(0, 2000);
    // The site at 1501 lies within the region, and the region within its window: groups 1 and 2
    // are the region, 3 and 4 the window.
    EXPECT_LE(std::stoul(m[1]), 1501u);
    EXPECT_GE(std::stoul(m[2]), 1501u);
    EXPECT_LE(std::stoul(m[3]), std::stoul(m[1]));
    EXPECT_GE(std::stoul(m[4]), std::stoul(m[2]));
    // The read clips must start right after the header line. This has to be checked before the
    // next search overwrites m.
    EXPECT_EQ(m.suffix().str().rfind("R0\t", 0), 0u);
    ASSERT_TRUE(std::regex_search(err, m, assembled)) << err.substr(0, 2000);
    EXPECT_LE(std::stoul(m[1]), 1501u);
    EXPECT_GE(std::stoul(m[2]), 1501u);
    EXPECT_GT(std::stoul(m[3]), 0u);
    EXPECT_GE(std::stoul(m[4]), 2u);
    // Only the matching region: one header of each kind.
    auto count = [](const std::string& text, const std::regex& re) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(err, header), 1);
    EXPECT_EQ(count(err, assembled), 1);
    // "*" traces both regions; a locus elsewhere none.
    err = trace("*");
    // One header for each of the two SNP sites. The loci carry no #2 here, so the lines of read
    // clips must be missing.
    EXPECT_EQ(count(err, header), 2) << err.substr(0, 2000);
    EXPECT_EQ(count(err, assembled), 2);
    EXPECT_FALSE(contains(err, "\nR0\t"));
    err = trace("chr2:1-1000");
    EXPECT_EQ(count(err, header), 0) << err.substr(0, 2000);
}

// The mapping quality of a read in the haplotype BAM is ten times the lead
// of its best haplotype, held at 255.
TEST(DravolinEndToEnd, HaplotypeBamMappingQualityStopsAt255)
{
    ScratchDir dir("dravolin_bam_mapq");
    dravolin::Genome genome;
    // Eleven SNPs on every read, and the likelihood floor 4.5 below the
    // best lowered: a read over all of them leads by far more than 25.5
    // log10 units, one over a single SNP by far less.
    std::vector<uint32_t> snps;
    // Positions 1500, 1508 and so on to 1580, both ends included, make the eleven.
    for (uint32_t p = 1500; p <= 1580; p += 8)
        snps.push_back(p);
    const dravolin::CallerRun files(dir, genome, dravolin::tiledReads(genome, "chr1", 1000, 2200, snps));
    const std::string bam = dir.file("hap.bam");
    // With the floor at 4.5 no lead could exceed 4.5, or a quality of 45, and the limit of 255
    // would never be reached. The rate of -100 leaves room for leads beyond 25.5.
    const testutil::ProcessResult r = testutil::runProcess(
        testutil::driverPath(), {"-r", files.refPath, "-i", files.bamPath, "--algo", "Dravolin", "--phmm_param",
                                 "log10MismapRate=-100", "--bam_output", bam, dir.file("calls.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = -1;
    std::map<std::string, int> mapq;
    for (const std::string& l : planted::lines(shellOut("samtools view " + q(bam), &st))) {
        // Only alignments with a ZR tag enter the map. If a name occurs twice, the later line
        // wins.
        if (!contains(l, "\tZR:Z:"))
            continue;
        std::istringstream f(l);
        std::string name, flag, contig, pos;
        int quality = -1;
        f >> name >> flag >> contig >> pos >> quality;
        mapq[name] = quality;
    }
    ASSERT_EQ(st, 0);
    // Both reads start at or before the first SNP. Looking up a name that isn't in the map yields
    // 0, so a missing read fails here as well.
    for (const char* all : {"chr1_1490", "chr1_1500"})
        EXPECT_EQ(mapq[all], 255) << all;
    // Over the last SNP only.
    ASSERT_TRUE(mapq.count("chr1_1580"));
    // These bounds stand for a lead between 1 and 10 log10 units: the single SNP counts, but stays
    // well short of the limit.
    EXPECT_GT(mapq["chr1_1580"], 10);
    EXPECT_LT(mapq["chr1_1580"], 100);
}

} // namespace
