// VIdevurizida through the real driver: its messages and exit statuses, the
// header (checked with bcftools), the area-information table, the haplotype
// BAM, shard temporaries and --merge.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "simulated_pair.h"
#include "base/text.h"
#include "driver/run_process.h"

using testutil::contains;

namespace {

using testutil::shellOut;

// Command strings for shellOut go through a shell, so paths in them are quoted here. Arguments
// given to runProcess travel as a vector and stay unquoted.
std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// Both groups share one BAM. A test turns a read into a normal one by setting its rg to "g2"; the
// names TUMOR and NORMAL1 are what the sample options must match.
const char* const kTumorNormal = "@RG\tID:g1\tSM:TUMOR\n@RG\tID:g2\tSM:NORMAL1\n";

// The empty list means no position gets another base, so these reads suit tests of messages,
// headers and files rather than of calls.
std::vector<dravolin::SamRead> reads(const dravolin::Genome& g)
{
    return dravolin::tiledReads(g, "chr1", 400, 900, {});
}

// Order matters on this command line: driver options come first, then --algo, then the algorithm's
// options. The caller has to put the output file last in algoArgs, since an argument after it is
// refused.
testutil::ProcessResult runCaller(const dravolin::CallerRun& files, std::vector<std::string> driverArgs,
                                  const std::vector<std::string>& algoArgs)
{
    driverArgs.insert(driverArgs.end(), {"-r", files.refPath, "-i", files.bamPath, "--algo", "VIdevurizida"});
    driverArgs.insert(driverArgs.end(), algoArgs.begin(), algoArgs.end());
    return testutil::runProcess(testutil::driverPath(), driverArgs);
}

// The ##FILTER, ##INFO and ##FORMAT lines of a header, in order.
std::vector<std::string> definitions(const std::string& header)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string::npos)
            end = header.size();
        const std::string line = header.substr(at, end - at);
        // Only a match at position 0 counts. The cut drops "##" and everything from the first
        // comma: "##FORMAT=<ID=AD,Number=R" has its comma at 15, so 13 characters from index 2
        // give "FORMAT=<ID=AD".
        for (const char* kind : {"##FILTER=<ID=", "##INFO=<ID=", "##FORMAT=<ID="})
            if (line.rfind(kind, 0) == 0)
                out.push_back(line.substr(2, line.find(',') - 2));
        // For a last line without a newline, end equals the size, so at passes it and the loop
        // stops.
        at = end + 1;
    }
    // Sorting makes the comparison independent of the order in the header. Duplicates are kept, so
    // a key defined twice still breaks equality with the expected list.
    std::sort(out.begin(), out.end());
    return out;
}

// The help text is looked for in stderr, and the exit status is not examined.
TEST(VIdevurizidaEndToEnd, HelpListsOnlyTheRowsWithHelp)
{
    const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), {"--algo", "VIdevurizida", "--help"});
    EXPECT_TRUE(contains(r.err, "Usage for VIdevurizida:\n  driver -i input.bam -r reference.fasta [driver_options] "
                                "\\\n         --algo VIdevurizida [algo_options] output.vcf[.gz]\n\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Options for VIdevurizida:\n")) << r.err;
    for (const char* shown : {"--tumor_sample", "--normal_sample", "-d, --dbsnp", "--cosmic", "--pon",
                              "--detect_pon", "--filter_strand_bias", "--trim_soft_clip", "--min_normal_lod"})
        EXPECT_TRUE(contains(r.err, shown)) << shown;
    // Missing from the help does not mean refused: other tests here pass --area_info, --bam_output
    // and --merge with success, whereas --output_original_names is rejected as unknown.
    for (const char* hidden : {"--phmm_chunk_size", "--kmer_sizes", "--area_info", "--merge", "--bam_output",
                               "--output_original_names", "--max_normal_alt_cnt"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;
}

// Each table row is one run of the driver that must fail, name its fault on stderr and leave no
// output file. One further run with two BAMs must succeed.
TEST(VIdevurizidaEndToEnd, BadCommandLinesNameTheFault)
{
    ScratchDir dir("vid_errors");
    dravolin::Genome genome;
    const dravolin::CallerRun pair(dir, genome, reads(genome), 0, kTumorNormal);
    ScratchDir other("vid_errors_groups");
    // Two groups of the tumor's name carrying two sample indexes is not
    // possible in one header; two BAMs give that.
    const dravolin::CallerRun second(other, genome, reads(genome), 0, "@RG\tID:g9\tSM:TUMOR\n");
    const std::string out = dir.file("o.vcf.gz");
    const std::string badVcf = dir.file("bad.vcf");
    // Here the contig name is the reference's and only the length differs, 10 against 3000, so a
    // check of names alone would let this file through.
    spit(badVcf, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // Contigs named otherwise than the reference's: every site would miss.
    const std::string renamedVcf = dir.file("renamed.vcf");
    spit(renamedVcf, "##fileformat=VCFv4.2\n##contig=<ID=1,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                     "1\t801\t.\tA\tT\t.\t.\t.\n");
    int st = -1;
    // bgzip replaces each plain file with a .gz one, which is why the cases below append ".gz" to
    // these paths. The && chain makes st cover all four commands.
    shellOut("bgzip -f " + q(badVcf) + " && tabix -p vcf " + q(badVcf + ".gz") + " && bgzip -f " + q(renamedVcf) +
                 " && tabix -p vcf " + q(renamedVcf + ".gz"),
             &st);
    ASSERT_EQ(st, 0);
    // A read group without SM.
    const std::string noSample = dir.file("nosm.bam");
    // The file has a header and no alignments, so the failure can only come from the read groups.
    // The case that uses it expects the group's ID, g2, in the message.
    spit(dir.file("nosm.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:1000\n"
                               "@RG\tID:g1\tSM:TUMOR\n@RG\tID:g2\n");
    shellOut("samtools view -b -o " + q(noSample) + " " + q(dir.file("nosm.sam")) + " && samtools index " +
                 q(noSample),
             &st);
    ASSERT_EQ(st, 0);
    const std::vector<std::string> tn = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1"};
    // The sample options go in front, so the output file and anything placed after it keep their
    // position at the end of the list.
    auto with = [&tn](std::vector<std::string> v) {
        v.insert(v.begin(), tn.begin(), tn.end());
        return v;
    };
    // Besides the empty list, driver may be {"-none"}. That is a marker for the loop below, not a
    // driver option, and it stands for no driver options at all, as --merge requires.
    struct Case {
        std::vector<std::string> driver; // empty: reference and the pair's reads
        std::vector<std::string> algo;
        std::string message;
    };
    // Messages are matched as substrings, so a row may give just the stable start of the text.
    // Numeric options are tried just outside a byte's range, with 256 and -1.
    const std::vector<Case> cases = {
        {{}, with({"--no_such_option", "1", out}), "VIdevurizida: unknown option "},
        {{}, with({}), "VIdevurizida: missing output file"},
        {{}, with({out, dir.file("x")}), "VIdevurizida: extra argument after output"},
        {{}, with({"--output_original_names", out}), "VIdevurizida: unknown option"},
        {{}, with({"--min_base_qual", "256", out}), "VIdevurizida: invalid min_base_qual 256"},
        {{}, with({"--min_base_qual", "-1", out}), "VIdevurizida: invalid min_base_qual -1"},
        {{}, with({"--fg_min_base_qual", "256", out}), "VIdevurizida: invalid fg_min_base_qual 256"},
        {{}, with({"--pcr_indel_model", "wild", out}), "VIdevurizida: invalid PCR indel model wild"},
        {{}, with({"--kmer_sizes", "10a", out}), "VIdevurizida: kmer size list 10a"},
        {{}, with({"--phmm_param", "x", out}), "VIdevurizida: invalid phmm_param format x"},
        {{}, with({"--phmm_param", "no_key=1", out}), "VIdevurizida: invalid phmm_param settings no_key=1"},
        {{}, with({"--dbsnp", badVcf + ".gz", out}),
         "VIdevurizida: Contigs in vcf " + badVcf + ".gz are not compatible with reference"},
        {{}, with({"--dbsnp", renamedVcf + ".gz", out}),
         "VIdevurizida: Contigs in vcf " + renamedVcf + ".gz are not compatible with reference"},
        {{"-r", pair.refPath}, with({out}), "VIdevurizida: Missing bam input"},
        {{"-i", pair.bamPath}, with({out}), "VIdevurizida: Missing reference"},
        {{"-r", pair.refPath, "-i", pair.bamPath}, with({"--merge", out, dir.file("p1")}),
         "VIdevurizida: --merge must not have input reference or bam files"},
        {{"-none"}, with({"--merge", out}), "VIdevurizida: no partial files for merge"},
        {{"-none"}, with({"--merge", "--bam_output", dir.file("h.bam"), out, dir.file("p1")}),
         "VIdevurizida: --bam_output cannot be used with --merge"},
        // Samples.
        {{}, {"--tumor_sample", "T9", "--normal_sample", "NORMAL1", out},
         "VIdevurizida: tumor sample SM tag \"T9\" is not present in the bam file"},
        {{}, {"--tumor_sample", "TUMOR", "--normal_sample", "N9", out},
         "VIdevurizida: normal sample SM tag \"N9\" is not present in the bam file"},
        {{}, {"--tumor_sample", "TUMOR", out}, "VIdevurizida: the input bam file has SM tags that are not being used"},
        {{}, {out}, "VIdevurizida: tumor sample SM tag \"\" is not present in the bam file"},
        {{}, {"--detect_pon", out}, "VIdevurizida: multiple tumor sample id"},
        {{"-r", pair.refPath, "-i", noSample}, {"--tumor_sample", "TUMOR", out}, "g2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // An output left by an earlier row would make the last check of this row fail for the
        // wrong reason.
        std::filesystem::remove(out);
        // A copy is needed because the row is const and the list is extended below. A non-empty
        // list other than the marker is used as it stands, which lets a row leave out -r or -i.
        std::vector<std::string> args = c.driver;
        if (args.empty())
            args = {"-r", pair.refPath, "-i", pair.bamPath};
        else if (args[0] == "-none")
            args.clear();
        args.push_back("--algo");
        args.push_back("VIdevurizida");
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        const testutil::ProcessResult r = testutil::runProcess(testutil::driverPath(), args);
        // Any nonzero status will do; the message is what tells one fault from another.
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "output_original_names:")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // Two inputs whose tumor groups are two samples of one name.
    const testutil::ProcessResult r = testutil::runProcess(
        testutil::driverPath(), {"-r", pair.refPath, "-i", pair.bamPath, "-i", second.bamPath, "--algo",
                                 "VIdevurizida", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", out});
    // In contrast to the table, this must be accepted: TUMOR comes from g1 in the first BAM and
    // from g9 in the second, and sharing a name across inputs is no conflict.
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each case runs the caller with other options, reads the header back through bcftools and
// compares the complete set of definitions, so a definition too many fails just like one that is
// absent.
TEST(VIdevurizidaEndToEnd, HeaderHoldsTheCallersDefinitions)
{
    ScratchDir dir("vid_header");
    dravolin::Genome genome;
    const dravolin::CallerRun pair(dir, genome, reads(genome), 0, kTumorNormal);
    ScratchDir solo("vid_header_solo");
    // Two read groups with the same SM must come out as one sample column, which the third case
    // checks with "\tFORMAT\tTUMOR\n".
    const dravolin::CallerRun one(solo, genome, reads(genome), 0, "@RG\tID:g1\tSM:TUMOR\n@RG\tID:g3\tSM:TUMOR\n");
    // These definitions are expected whatever the options of the cases below. Keys that depend on
    // an option are added through plus.
    const std::vector<std::string> base = {
        "FILTER=<ID=PASS",
        "FILTER=<ID=alt_allele_in_normal",
        "FILTER=<ID=clustered_events",
        "FILTER=<ID=germline_risk",
        "FILTER=<ID=homologous_mapping_event",
        "FILTER=<ID=low_t_alt_frac",
        "FILTER=<ID=multi_event_alt_allele_in_normal",
        "FILTER=<ID=panel_of_normals",
        "FILTER=<ID=str_contraction",
        "FILTER=<ID=t_lod_fstar",
        "FILTER=<ID=triallelic_site",
        "FORMAT=<ID=AD",
        "FORMAT=<ID=AF",
        "FORMAT=<ID=ALT_F1R2",
        "FORMAT=<ID=ALT_F2R1",
        "FORMAT=<ID=DP",
        "FORMAT=<ID=FOXOG",
        "FORMAT=<ID=GQ",
        "FORMAT=<ID=GT",
        "FORMAT=<ID=PL",
        "FORMAT=<ID=QSS",
        "FORMAT=<ID=REF_F1R2",
        "FORMAT=<ID=REF_F2R1",
        "INFO=<ID=DB",
        "INFO=<ID=ECNT",
        "INFO=<ID=HCNT",
        "INFO=<ID=MAX_ED",
        "INFO=<ID=MIN_ED",
        "INFO=<ID=NLOD",
        "INFO=<ID=PON",
        "INFO=<ID=RPA",
        "INFO=<ID=RU",
        "INFO=<ID=STR",
        "INFO=<ID=TLOD",
    };
    // The result is sorted in the same way as that of definitions, because the two vectors are
    // compared element by element. Extras can therefore be listed in any order.
    auto plus = [&base](std::vector<std::string> extra) {
        extra.insert(extra.end(), base.begin(), base.end());
        std::sort(extra.begin(), extra.end());
        return extra;
    };
    // PGT and PID are expected without any phasing option and vanish with --phasing 0, so phasing
    // is on by default.
    const std::vector<std::string> phased = plus({"FORMAT=<ID=PGT", "FORMAT=<ID=PID"});
    // The columns member is the tail of the #CHROM line. Its closing newline rules out further
    // samples, and its order puts the tumor before the normal.
    struct Case {
        const dravolin::CallerRun* files;
        std::vector<std::string> args;
        std::vector<std::string> expected;
        std::string columns;
    };
    const std::vector<Case> cases = {
        {&pair, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1"}, phased, "\tFORMAT\tTUMOR\tNORMAL1\n"},
        {&pair, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--phasing", "0"}, plus({}),
         "\tFORMAT\tTUMOR\tNORMAL1\n"},
        {&one, {"--tumor_sample", "TUMOR"}, phased, "\tFORMAT\tTUMOR\n"},
        {&pair,
         {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--phasing", "0", "--filter_strand_bias", "1",
          "--filter_clustered_read_position", "1"},
         plus({"FILTER=<ID=clustered_read_position", "FILTER=<ID=strand_artifact", "INFO=<ID=TLOD_FWD",
               "INFO=<ID=TLOD_REV", "INFO=<ID=TUMOR_SB_POWER_FWD", "INFO=<ID=TUMOR_SB_POWER_REV",
               "INFO=<ID=MAD_LEFT_OFFSET", "INFO=<ID=MAD_RIGHT_OFFSET", "INFO=<ID=MEDIAN_LEFT_OFFSET",
               "INFO=<ID=MEDIAN_RIGHT_OFFSET"}),
         "\tFORMAT\tTUMOR\tNORMAL1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // The reference c points into the contiguous vector, so the pointer difference is the
        // row's index and the files are h0 to h3. Copying c in the loop would break this.
        const std::string out = dir.file("h" + std::to_string(&c - &cases[0]) + ".vcf.gz");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const testutil::ProcessResult r = runCaller(*c.files, {"-t", "2"}, args);
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        const std::string h = shellOut("bcftools view -h " + q(out), &st);
        ASSERT_EQ(st, 0) << h;
        // tabix -l reads the contig names from the index, so it succeeds only if the caller wrote
        // an index beside the VCF.
        shellOut("tabix -l " + q(out), &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(definitions(h), c.expected) << h;
        // The caller's own annotators define their keys, not the generic ones of the same names.
        for (const char* line :
             {"##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the "
              "order listed\">",
              "##FORMAT=<ID=FOXOG,Number=1,Type=Float,Description=\"Fraction of alt reads indicating OxoG error\">",
              "##FORMAT=<ID=QSS,Number=R,Type=Integer,Description=\"Sum of base quality scores for each allele\">",
              "##FORMAT=<ID=ALT_F1R2,Number=1,Type=Integer,Description=\"Count of reads in F1R2 pair orientation "
              "supporting the alternate allele\">"})
            EXPECT_TRUE(contains(h, line)) << line;
        EXPECT_TRUE(contains(h, "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in "
                                "the tumor\">"))
            << h;
        EXPECT_TRUE(contains(h, "##INFO=<ID=PON,Number=1,Type=Integer,Description=\"Count from Panel of Normals\">"))
            << h;
        // htslib adds a PASS definition of its own when it parses a header, so bcftools would not
        // show the caller's description. The compressed text is read directly instead, and the
        // exact comparison also demands a single such line.
        const std::string raw = shellOut("zcat " + q(out) + " | grep '^##FILTER=<ID=PASS'", &st);
        EXPECT_EQ(raw, "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">\n");
        EXPECT_TRUE(contains(h, c.columns)) << h;
    }
}

// Covers the files written beside the VCF, the removal of per-shard temporaries, and the equality
// of a whole run with two merged partial runs.
TEST(VIdevurizidaEndToEnd, SideOutputsAndShardPartsAndMerge)
{
    ScratchDir dir("vid_outputs");
    dravolin::Genome genome;
    const dravolin::CallerRun pair(dir, genome, reads(genome), 0, kTumorNormal);
    // All outputs share the scratch directory, which the search for leftovers below then lists.
    const std::string out = dir.file("calls.vcf.gz"), bam = dir.file("hap.bam"), area = dir.file("area.txt");
    const testutil::ProcessResult r =
        runCaller(pair, {"-t", "3", "--traverse_param", "700/100"},
                  {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--area_info", area, "--bam_output", bam,
                   out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The reads carry no base that differs from the reference, so no region is reported and the
    // table consists of its header row alone.
    EXPECT_EQ(slurp(area), "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                           "poor_read_ratio\tentropy\thap_cnt\tphase_span\n");
    int st = -1;
    // quickcheck looks at the BAM's header and its end-of-file block, so a file cut short is
    // noticed without reading the records.
    shellOut("samtools quickcheck " + q(bam), &st);
    EXPECT_EQ(st, 0);
    const std::string pg = shellOut("samtools view -H " + q(bam) + " | grep '^@PG'", &st);
    EXPECT_TRUE(contains(pg, "@PG\tID:quorvane-VIdevurizida\t")) << pg;
    // The @PG line has to record the command line, with the algorithm's options following its
    // name.
    EXPECT_TRUE(contains(pg, "--algo VIdevurizida --tumor_sample TUMOR")) << pg;
    // Nothing of the shards is left beside the outputs.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        // The underscore after the full output name marks a temporary. Without it the prefix would
        // also match the outputs themselves and an index such as calls.vcf.gz.tbi.
        if (name.rfind("area.txt_", 0) == 0 || name.rfind("hap.bam_", 0) == 0 || name.rfind("calls.vcf.gz_", 0) == 0)
            left.push_back(name);
    }
    // The streamed text is evaluated only when the expectation fails, so front() is never called
    // on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();

    // Two partial runs joined by --merge hold the records of the whole run.
    const std::string whole = dir.file("whole.vcf.gz"), p1 = dir.file("p1.vcf.gz"), p2 = dir.file("p2.vcf.gz"),
                      merged = dir.file("merged.vcf.gz");
    const std::vector<std::string> tn = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1"};
    // Sample options are the same in the whole and the partial runs; only the interval varies, so
    // a difference in the records must come from splitting or merging.
    auto run = [&](const std::vector<std::string>& driver, const std::string& o) {
        std::vector<std::string> a = tn;
        a.push_back(o);
        const testutil::ProcessResult res = runCaller(pair, driver, a);
        EXPECT_EQ(res.status, 0) << res.err;
    };
    run({}, whole);
    run({"--interval", "chr1"}, p1);
    run({"--interval", "chr2"}, p2);
    // The merged output comes first and the parts follow in reference order. No -r or -i is given,
    // because --merge refuses them.
    const testutil::ProcessResult m =
        testutil::runProcess(testutil::driverPath(), {"--algo", "VIdevurizida", "--merge", merged, p1, p2});
    ASSERT_EQ(m.status, 0) << m.err;
    // With -H only the records are compared, so differences between the headers do not count.
    const std::string a = shellOut("bcftools view -H " + q(whole), &st);
    EXPECT_EQ(st, 0);
    const std::string b = shellOut("bcftools view -H " + q(merged), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(a, b);
}

// The dbgloc setting is handed to runProcess apart from the arguments, so both runs share one
// command line and differ only in the number after "#".
TEST(VIdevurizidaEndToEnd, DbglocPrintsTheLociOfItsRegion)
{
    ScratchDir dir("vid_dbgloc");
    dravolin::Genome genome;
    // The tumor carries another base at 1050 (1-based 1051); the normal does not.
    std::vector<dravolin::SamRead> all = dravolin::tiledReads(genome, "chr1", 800, 1400, {1050, 1250});
    // The loop variable is a copy because it is changed. The suffix keeps the normal's read names
    // distinct from the tumor's, which come from the same tiling, and g2 assigns the reads to
    // NORMAL1.
    for (dravolin::SamRead r : dravolin::tiledReads(genome, "chr1", 800, 1400, {})) {
        r.name += "_n";
        r.rg = "g2";
        all.push_back(r);
    }
    const dravolin::CallerRun pair(dir, genome, all, 0, kTumorNormal);
    const std::vector<std::string> args = {"-r", pair.refPath, "-i", pair.bamPath, "--algo", "VIdevurizida",
                                           "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1",
                                           dir.file("out.vcf.gz")};
    const testutil::ProcessResult r =
        testutil::runProcess(testutil::driverPath(), args, {{"dbgloc", "chr1:1000-1100#64"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Ten reads cover the locus in each sample. In the tumor all ten carry the other base, hence
    // 10 / (0 + 10) = 1.000000; the normal shows the counts the other way round. The LOD values
    // are left open.
    EXPECT_TRUE(contains(r.err, "At locus chr1:1051 tumorRefCnt=0 tumorAltCnt=10 tumorf=1.000000 tumorLOD=")) << r.err;
    EXPECT_TRUE(contains(r.err, "At locus chr1:1051 normalRefCnt=10 normalAltCnt=0 normalLOD=")) << r.err;
    EXPECT_TRUE(contains(r.err, "Locus chr1:1051 is active after check normal.\n")) << r.err;
    // The other variant lies outside the debug region; reference loci print nothing.
    EXPECT_FALSE(contains(r.err, "chr1:1251")) << r.err;
    // Position 1050 lies inside the debug region but matches the reference, so it must stay
    // silent. The run ends well all the same, as printing is not tied to an error.
    EXPECT_FALSE(contains(r.err, "At locus chr1:1050 ")) << r.err;
    // Without the flag bit nothing is printed.
    const testutil::ProcessResult quiet =
        testutil::runProcess(testutil::driverPath(), args, {{"dbgloc", "chr1:1000-1100#1"}});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    // The region is the same as before, but 1 does not contain the bit 64 (1 & 64 is 0).
    EXPECT_FALSE(contains(quiet.err, "At locus")) << quiet.err;
}

// Runs the same input with one and with eight threads, demands equal side outputs, then takes the
// one-thread files apart: the tags of each BAM record first, the area table after that.
TEST(VIdevurizidaEndToEnd, ActiveRegionsGoToTheHaplotypeBamAndTheAreaTable)
{
    ScratchDir dir("vid_regions");
    dravolin::Genome genome;
    // The tumor carries another base at 1050; the normal does not.
    std::vector<dravolin::SamRead> all = dravolin::tiledReads(genome, "chr1", 800, 1400, {1050});
    for (dravolin::SamRead r : dravolin::tiledReads(genome, "chr1", 800, 1400, {})) {
        r.name += "_n";
        r.rg = "g2";
        all.push_back(r);
    }
    const dravolin::CallerRun pair(dir, genome, all, 0, kTumorNormal);
    // The tag keeps the files of the two runs apart in one directory. The paths are returned in
    // the order BAM, area table, which the structured bindings below rely on.
    auto run = [&](const std::string& threads, const std::string& tag) {
        const std::string bam = dir.file("hap" + tag + ".bam"), area = dir.file("area" + tag + ".txt");
        const testutil::ProcessResult r =
            runCaller(pair, {"-t", threads, "--traverse_param", "300/100"},
                      {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", "--area_info", area, "--bam_output",
                       bam, dir.file("out" + tag + ".vcf.gz")});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::make_pair(bam, area);
    };
    const auto [bam1, area1] = run("1", "1");
    const auto [bam8, area8] = run("8", "8");
    int st = -1;
    // The index is required by the next command, which asks for the region chr1.
    shellOut("samtools quickcheck " + q(bam1) + " && samtools index " + q(bam1), &st);
    ASSERT_EQ(st, 0);
    const std::string records = shellOut("samtools view " + q(bam1) + " chr1", &st);
    ASSERT_EQ(st, 0);
    // Only records are compared, without -H or -h. The @PG header line holds the command line, and
    // that differs in thread count and file names.
    EXPECT_EQ(shellOut("samtools view " + q(bam8), &st), shellOut("samtools view " + q(bam1), &st));
    EXPECT_EQ(slurp(area8), slurp(area1));

    // Haplotypes carry ZH alone; reads carry ZH and ZR of their haplotype.
    std::set<std::string> regions;
    int haplotypes = 0, realigned = 0, sourceReads = 0;
    std::istringstream lines(records);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        split_string(line, "\t", f);
        // SAM has 11 mandatory fields, so a twelfth means at least one tag. Tags therefore start
        // at index 11, and index 3 is POS.
        ASSERT_GE(f.size(), 12u) << line;
        std::string zh, zr;
        for (size_t i = 11; i < f.size(); i++) {
            if (f[i].rfind("ZH:Z:", 0) == 0)
                zh = f[i].substr(5);
            if (f[i].rfind("ZR:Z:", 0) == 0)
                zr = f[i].substr(5);
        }
        unsigned s = 0, e = 0;
        int h = -9, k = -1;
        char tail = 0;
        // The trailing %c is there to catch leftovers: "A1000_1100_H2" converts three items, while
        // any extra character would make it four. A record without ZH leaves an empty string and
        // fails here too.
        ASSERT_EQ(std::sscanf(zh.c_str(), "A%u_%u_H%d%c", &s, &e, &h, &tail), 3) << line;
        // The part before "_H", such as "A1000_1100", identifies the region. Collecting it in a
        // set leaves one entry per distinct region.
        regions.insert(zh.substr(0, zh.find("_H")));
        // The start in the tag is 0-based and POS is 1-based, so a record beginning right at a
        // start of 1000 has POS 1001.
        EXPECT_GE(std::stoul(f[3]), s + 1u) << line;
        if (zr.empty()) {
            haplotypes++;
            EXPECT_GE(h, 0);
            continue;
        }
        // The same trick with %c applies, now with four items. The scan overwrites s, e and h,
        // which is harmless since the next check requires the ZR prefix to equal ZH.
        ASSERT_EQ(std::sscanf(zr.c_str(), "A%u_%u_H%d_R%d%c", &s, &e, &h, &k, &tail), 4) << line;
        EXPECT_EQ(zr.substr(0, zr.find("_R")), zh) << line;
        // A read may have a negative H number. It then counts as a source read but not as
        // realigned.
        if (h >= 0)
            realigned++;
        sourceReads++;
    }
    EXPECT_EQ(regions.size(), 1u) << records;
    // The tumor's base and the reference base at 1051 need a haplotype each, so two is the
    // minimum.
    EXPECT_GE(haplotypes, 2) << records;
    EXPECT_GT(realigned, 0) << records;
    EXPECT_GE(sourceReads, 20) << records;

    // One row of eleven columns for the region around the tumor's base.
    std::vector<std::string> rows;
    split_string(slurp(area1), "\n", rows);
    // The header row and one region make two rows, in agreement with the single region found in
    // the BAM.
    ASSERT_EQ(rows.size(), 2u) << slurp(area1);
    std::vector<std::string> cols;
    split_string(rows[1], "\t", cols);
    ASSERT_EQ(cols.size(), 11u) << rows[1];
    EXPECT_EQ(cols[0], "chr1");
    // The base at 0-based 1050 is 1-based 1051 and must lie between start and end. By the header
    // row, index 3 is tot_read_cnt and index 10 is phase_span.
    EXPECT_LE(std::stoi(cols[1]), 1051);
    EXPECT_GE(std::stoi(cols[2]), 1051);
    EXPECT_GT(std::stoi(cols[3]), 0);
    EXPECT_EQ(cols[10], "0");
}

} // namespace

namespace {

// Only text ended by a newline becomes a line: "a\nb\nc" gives "a" and "b". Empty lines in between
// are kept as empty strings.
std::vector<std::string> lineList(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

} // namespace

// Calls a simulated pair under several thread and shard settings, requires the same records each
// time, and then examines the somatic SNV at 801, the deletion at 1200 and the germline site at
// 1001.
TEST(VIdevurizidaEndToEnd, SimulatedPairSomaticSnvDeletionAndGermlineHet)
{
    ScratchDir dir("vid_simulated");
    dravolin::Genome genome;
    std::string& chr1 = genome.seqs[0];
    // This must precede both simulatedPair and CallerRun, which take the genome as changed. Index
    // 1199 is position 1200: a G, five Ts at 1201 to 1205 and a C. Seven bases replace seven, so
    // later coordinates do not shift.
    chr1.replace(1199, 7, "GTTTTTC");
    const dravolin::CallerRun files(dir, genome, videvurizida::simulatedPair(genome), 0, kTumorNormal);

    // The shard size and overlap settings move the shard borders, and the thread count changes the
    // scheduling; neither may alter a record.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "1"}, {"-t", "8", "--traverse_param", "250/50"}, {"-t", "3", "--traverse_param", "777/100"}};
    std::string first;
    for (size_t i = 0; i < runs.size(); i++) {
        const std::string out = dir.file("calls" + std::to_string(i) + ".vcf.gz");
        const testutil::ProcessResult r =
            runCaller(files, runs[i], {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL1", out});
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        const std::string lines = shellOut("bcftools view -H " + q(out), &st);
        EXPECT_EQ(st, 0) << lines;
        if (i == 0)
            first = lines;
        EXPECT_EQ(lines, first) << runs[i].back();
    }
    const std::string out = dir.file("calls0.vcf.gz");
    int st = -1;
    // With -c e, bcftools norm stops with an error when a REF allele disagrees with the reference.
    // Its stderr is merged into the captured text so that a failure shows the reason.
    const std::string norm = shellOut("bcftools norm -f " + q(files.refPath) + " -c e " + q(out) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << norm;

    const std::string got = shellOut("bcftools query -f '%POS\\t%REF\\t%ALT\\t%FILTER\\t%INFO\\t"
                                     "[%SAMPLE=%GT:%AF:%AD:%QSS:%ALT_F1R2:%ALT_F2R1:%REF_F1R2:%REF_F2R1:%FOXOG\\t]\\n' " +
                                         q(out),
                                     &st);
    ASSERT_EQ(st, 0) << got;
    std::map<int, std::string> byPos;
    // stoi stops at the first tab and so reads POS alone. The contig is not part of the key, and a
    // later record at the same position would replace an earlier one.
    for (const std::string& l : lineList(got))
        byPos[std::stoi(l)] = l;
    // Presence is asserted first because operator[] on the map would insert an empty string for a
    // missing position.
    ASSERT_TRUE(byPos.count(801)) << got;
    ASSERT_TRUE(byPos.count(1200)) << got;
    const std::string& snv = byPos[801];
    const std::string& del = byPos[1200];
    SCOPED_TRACE(got);
    // rfind with start 0 tests for a prefix. Position 801 is index 800 in the sequence, and
    // otherBase gives the expected ALT for the reference base found there.
    EXPECT_EQ(snv.rfind("801\t" + chr1.substr(800, 1) + "\t" + std::string(1, dravolin::otherBase(chr1[800])) +
                            "\tPASS\t",
                        0),
              0u);
    EXPECT_EQ(del.rfind("1200\tGT\tG\tPASS\t", 0), 0u);
    for (const std::string* l : {&snv, &del}) {
        for (const char* key : {"TLOD=", "NLOD=", "HCNT=", "ECNT=", "MIN_ED=", "MAX_ED="})
            EXPECT_TRUE(contains(*l, key)) << key << " in " << *l;
        // The allele fraction follows the genotype directly, so "0/1:0." demands a tumor fraction
        // below 1.
        EXPECT_TRUE(contains(*l, "TUMOR=0/1:0.")) << *l;
        EXPECT_TRUE(contains(*l, "NORMAL1=0/0:")) << *l;
    }
    // Deleting one T from the run of five set up above is written GT to G at 1200. The repeat
    // annotation therefore goes from 5 units to 4, with T as the unit.
    EXPECT_TRUE(contains(del, "RPA=5,4;RU=T;STR")) << del;
    EXPECT_FALSE(contains(snv, "STR")) << snv;
    // FOXOG is "." at an indel and a number at an SNV of the tumor.
    EXPECT_TRUE(contains(del, ":.\t")) << del;
    const size_t tumorAt = snv.find("TUMOR=");
    ASSERT_NE(tumorAt, std::string::npos);
    // Cuts out the tumor's block up to its closing tab. FOXOG is the last value in the query
    // format, so it is whatever follows the last colon.
    const std::string tumor = snv.substr(tumorAt, snv.find('\t', tumorAt) - tumorAt);
    EXPECT_NE(tumor.substr(tumor.rfind(':') + 1), ".") << tumor;
    // The germline het is not a PASS call.
    if (byPos.count(1001)) {
        // The record itself is optional: the caller may drop the site or report it, but a reported
        // one must not have PASS as its filter.
        EXPECT_FALSE(contains(byPos[1001], "\tPASS\t")) << byPos[1001];
    }
}
