// End-to-end runs of the driver about the files of a run: every file an
// algo reads, with the indexes beside it, is out of reach of every output;
// a run replaces its earlier outputs all together or not at all. Every case
// runs the real driver on a copy of the bundled example data and checks
// what is left on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vmodel/model_file.h"
#include "base/OptionParser.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;

namespace {

std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

class RunFilesE2E : public testing::Test {
protected:
    // The sample and the side files every algo reads, made once: the tables
    // and the score file by the driver itself.
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version && bgzip --version && tabix --version", &st);
        if (st != 0)
            return;
        dir_ = new ScratchDir("run_files");
        const std::string ex = testutil::sourceDir() + "/example/";
        for (const char* f : {"ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai"})
            spit(file(f), slurp(ex + f));
        std::string vcf =
            "##fileformat=VCFv4.2\n##contig=<ID=chr20a,length=100000>\n##contig=<ID=chr20b,length=100000>\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNA12878\n";
        const std::string ref = slurp(file("ref.fa"));
        for (int pos : {5000, 20000, 40000}) {
            // The reference base at pos on chr20a: 60 bases a line.
            const char base = ref[8 + (pos - 1) / 60 * 61 + (pos - 1) % 60];
            const char alt = base == 'A' ? 'C' : 'A';
            vcf += "chr20a\t" + std::to_string(pos) + "\t.\t" + base + "\t" + alt + "\t50\tPASS\t.\tGT\t0/1\n";
        }
        spit(file("known.vcf"), vcf);
        spit(file("iv.bed"), "chr20a\t1000\t30000\n");
        spit(file("iv2.bed"), "chr20a\t1000\t30000\n");
        spit(file("genes.txt"), "0\tNM_1\tchr20a\t+\t1000\t3000\t1000\t3000\t1\t1000,\t3000,\t0\tGA\tcmpl\tcmpl\t0,\n");
        spit(file("names.txt"), "no_such_read\n");
        spit(file("calls.stats"), "statistic\tvalue\ncallable\t100\n");
        spit(file("part.metrics"), "#LIBRARY lib1\n");
        spit(file("pcr.model"), "AC 3 40 38\n");
        spit(file("tn.tsv"), "contig\tstart\tstop\tname\tNA12878\nchr20a\t1001\t30000\tt1\t0.1\n");
        spit(file("cnvcalls.tsv"), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                   "NA12878\tchr20a\t1001\t30000\t1\t0.1\t0\n");
        spit(file("tumor.het"), "chr20a\t1500\t10\t5\n");
        if (!writeModelFile(file("d.model"), "##model\n", R"({"algo_name":"Dravolin"})") ||
            !writeModelFile(file("h.model"), "##model\n", R"({"algo_name":"Haplotyper"})") ||
            !writeModelFile(file("hp.model"), "##model\n",
                            R"({"algo_name":"DravolinHP","repeat_model":"A\t5\t30\t30\t4:20,5:1,6:20\n"})"))
            return;
        // Model training's side files: a stencil, hyper-parameters, feature
        // lists and a truth set of two samples.
        if (!writeModelFile(file("stencil.model"), "##model\n",
                            R"({"model_ID":"","algo_name":"Haplotyper","algo_param":"","model_version":20220301})"))
            return;
        spit(file("hp.json"), "{}");
        // A tumor segment table that TNfilter's germline filter accepts.
        spit(file("segments.tsv"), "#<METADATA>SAMPLE=NA12878\ncontig\tstart\tend\tminor_allele_fraction\n");
        spit(file("features.json"), R"({"SNP_features":["QUAL","QD"],"INDEL_features":["QUAL"]})");
        std::string truth = vcf.substr(0, vcf.find("#CHROM"));
        truth += "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"Decision\">\n"
                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n";
        spit(file("truth.vcf"), truth);
        const std::vector<std::vector<std::string>> runs = {
            {"-r", file("ref.fa"), "-i", file("reads.bam"), "--algo", "QualCal", "-k", file("known.vcf.gz"),
             file("table.txt")},
            {"-r", file("ref.fa"), "-i", file("reads.bam"), "--shard", "chr20a", "--algo", "QualCal", "-k",
             file("known.vcf.gz"), file("part.table")},
            {"-r", file("ref.fa"), "-i", file("reads.bam"), "--algo", "LocusCollector", file("score.gz")},
        };
        // Two call sets, so that each option's own file is the one at stake.
        shellOut("bgzip -k " + q(file("known.vcf")) + " && tabix -p vcf " + q(file("known.vcf.gz")) + " && cp " +
                     q(file("known.vcf.gz")) + " " + q(file("other.vcf.gz")) + " && tabix -p vcf " +
                     q(file("other.vcf.gz")) + " && bgzip " + q(file("truth.vcf")) + " && tabix -p vcf " +
                     q(file("truth.vcf.gz")),
                 &st);
        for (const auto& args : runs) {
            if (st != 0)
                break;
            const auto r = runProcess(testutil::driverPath(), args);
            st = r.status;
            if (st != 0)
                std::fprintf(stderr, "%s\n", r.err.c_str());
        }
        ready_ = st == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "samtools, bgzip or tabix not installed";
        ASSERT_TRUE(ready_);
        sample_ = names();
        before_ = snapshot();
    }
    void TearDown() override
    {
        // Whatever a test made goes; the sample stays for the next.
        if (sample_.empty())
            return;
        for (const std::string& name : names())
            if (!sample_.count(name))
                std::filesystem::remove_all(file(name));
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    static std::set<std::string> names()
    {
        std::set<std::string> s;
        for (const auto& e : std::filesystem::directory_iterator(dir_->path()))
            s.insert(e.path().filename().string());
        return s;
    }
    static std::map<std::string, std::string> snapshot()
    {
        std::map<std::string, std::string> s;
        for (const std::string& name : names())
            s[name] = slurp(file(name));
        return s;
    }
    // What a failed run must leave: the directory as it was before, read
    // file by file against the snapshot (some side files are megabytes,
    // and the check runs hundreds of times).
    void expectUnchanged() const
    {
        const std::set<std::string> now = names();
        bool same = now.size() == before_.size();
        for (auto it = before_.begin(); same && it != before_.end(); ++it)
            same = now.count(it->first) && fileHolds(file(it->first), it->second);
        EXPECT_TRUE(same) << testing::PrintToString(now);
    }

    static testutil::ProcessResult run(const std::vector<std::string>& args)
    {
        return runProcess(testutil::driverPath(), args);
    }
    // -r ref -i reads, then args.
    static std::vector<std::string> withReads(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-r", file("ref.fa"), "-i", file("reads.bam")});
        return args;
    }

    inline static ScratchDir* dir_ = nullptr;
    inline static bool ready_ = false;
    std::set<std::string> sample_;
    std::map<std::string, std::string> before_;
};

// One file-valued option of an algo: the arguments of a run that reads the
// file through it, and what messages call the file.
struct InputOption {
    std::string algo, option;
    std::vector<std::string> args; // the whole command line but the writer
    std::string input;             // the file the option names
    std::string what;
    bool indexed;                  // a .tbi lies beside it
    bool traversal = true;         // else a run without reads
};

// The options of every registered algo that take a text value: the files
// it reads, the files it writes, and the text that names no file.
struct OptionKinds {
    std::set<std::string> inputs, outputs, other;
};

const std::map<std::string, OptionKinds>& optionKinds()
{
    static const std::map<std::string, OptionKinds> kinds = {
        {"AlignmentStat", {{}, {}, {"adapter_seq"}}},
        {"ApplyVarCal",
         {{"vcf", "recal", "tranches_file", "vqsr_model"},
          {},
          {"var_type", "ignore_input_filters", "sensitivity", "vqslod_cutoff"}}},
        {"BaseDistributionByCycle", {{}, {}, {"aligned_reads_only", "pf_reads_only"}}},
        {"CollectVCMetrics", {{"dbsnp", "vcf"}, {}, {}}},
        {"CNV", {{"target", "coverage", "pon"}, {}, {"read_flag_mask"}}},
        {"TNcnv", {{"tan_normal", "cnv", "tumor_het"}, {}, {"tumor_sample", "normal_sample", "read_flag_mask"}}},
        {"ContaminationAssessment",
         {{"pop_vcf", "genotype_vcf"}, {"base_report"}, {"type", "population", "read_flag_mask"}}},
        {"ContaminationModel",
         {{"vcf"}, {"tumor_pileup", "normal_pileup", "tumor_segments"}, {"tumor_sample", "normal_sample", "read_flag_mask"}}},
        {"CoverageMetrics",
         {{"gene_list"},
          {},
          {"min_map_qual", "max_map_qual", "min_base_qual", "max_base_qual", "count_type", "partition",
           "cov_thresh", "histogram_low", "histogram_high", "histogram_bin_count", "histogram_scale",
           "read_flag_mask"}}},
        {"DNAModelApply", {{"model", "vcf"}, {}, {}}},
        {"DNAModelTrain", {{"truth", "vcf", "param", "model", "hyper_param"}, {}, {"weight", "out_mat", "holdout"}}},
        {"Dedup",
         {{"score_info", "dup_read_name"},
          {"metrics"},
          {"bam_compression", "output_format", "cram_write_options", "clip", "fun", "optical_dup_pix_dist",
           "pair_start_dist_thr", "readahead", "readbehind", "score_info_reduce", "block_size"}}},
        {"GCBias", {{}, {"summary"}, {"accum_level"}}},
        {"GVCFtyper",
         {{"dbsnp", "vcf"},
          {},
          {"annotation", "call_conf", "emit_conf", "emit_mode", "genotype_model", "indel_heterozygosity",
           "max_alt_alleles", "snp_heterozygosity", "split_by_sample", "io_threads", "io_qdepth", "io_winsize",
           "io_minskip"}}},
        {"Genotyper",
         {{"dbsnp", "given"},
          {},
          {"annotation", "var_type", "call_conf", "emit_conf", "emit_mode", "genotype_model", "min_base_qual",
           "cap_base_qual", "phmm_param", "ploidy", "read_flag_mask", "sample"}}},
        {"DravolinHP",
         {{"dbsnp", "known_sites", "pcr_indel_model", "repeat_model", "model_param"},
          {"repeat_stat"},
          {"annotation", "read_flag_mask"}}},
        {"Dravolin",
         {{"dbsnp", "given", "pcr_indel_model"},
          {"bam_output", "apply"},
          {"annotation", "var_type", "gq_bands", "phmm_param", "sample", "read_flag_mask"}}},
        {"Haplotyper",
         {{"dbsnp", "given"},
          {"bam_output"},
          {"annotation", "call_conf", "emit_conf", "emit_mode", "genotype_model", "gq_bands",
           "indel_heterozygosity", "kmer_sizes", "kmer_missing_rate", "max_alt_alleles", "min_base_qual",
           "min_map_qual", "pcr_indel_model", "phasing", "phmm_chunk_size", "phmm_param", "ploidy",
           "prune_factor", "refconf_margin", "snp_heterozygosity", "sample", "assemble_mode", "assemble_qlen",
           "resample_depth", "resample_read_len", "fg_min_base_qual", "fg_min_depth", "fg_min_indel_support",
           "fg_min_indel_ratio", "fg_min_snp_support", "fg_min_snp_ratio", "fg_min_scaffold_support",
           "fg_max_haplotype", "fg_extend_softclip", "fg_extend_softclip_thresh", "max_region_size",
           "region_extension", "expect_dcov_MK", "clean_nocall_base", "read_flag_mask", "coalign_hap"}}},
        {"HsMetricAlgo",
         {{"targets_list", "baits_list"}, {}, {"clip_overlapping_reads", "min_map_qual", "min_base_qual", "coverage_cap"}}},
        {"InsertSizeMetricAlgo", {{}, {}, {"deviation", "hist_width", "min_read_ratio"}}},
        {"LocusCollector",
         {{}, {}, {"readahead", "readbehind", "pair_start_dist_thr", "score_info_reduce", "fun", "block_size"}}},
        {"LongReadSV", {{"signature", "bnd_vcf"}, {"candidate", "bam_output"}, {"read_flag_mask"}}},
        {"MeanQualityByCycle", {}},
        // f1r2_stats is a prefix: the three files made from it are checked
        // as outputs when the run starts.
        {"OrientationBias", {{}, {}, {"tumor_sample", "f1r2_stats", "read_flag_mask"}}},
        {"QualCal",
         {{"known_sites", "before", "after", "qcal"}, {}, {"chunk_size", "cycle_val_max", "read_flag_mask"}}},
        {"QualDistribution", {}},
        {"QualityYield", {{}, {}, {"include_secondary", "include_supplementary"}}},
        {"RepeatModel", {{"known_sites"}, {"detail"}, {"read_flag_mask"}}},
        // Read back only in a run without reads.
        {"RepeatStat", {{}, {"detail"}, {}}},
        {"RNASplitReadsAtJunction",
         {{},
          {"reads_hist", "splices_hist"},
          {"bam_compression", "output_format", "cram_write_options", "readahead", "readbehind", "reassign_mapq",
           "overhang_max_bases", "overhang_max_mismatches"}}},
        {"ReadWriter",
         {{}, {}, {"bam_compression", "output_format", "cram_write_options", "output_flag_filter", "output_mapq_filter"}}},
        {"Realigner",
         {{"known_sites", "interval_list"},
          {},
          {"chunk_size", "bam_compression", "output_format", "cram_write_options", "max_isize_for_matefix"}}},
        {"VariantEvaluator", {{"eval", "comp", "dbsnp", "known"}, {}, {"name"}}},
        {"SVSolver", {{"vcf"}, {}, {}}},
        {"SequenceArtifactMetricsAlgo",
         {{"dbsnp"},
          {},
          {"min_base_qual", "min_map_qual", "min_insert_size", "max_insert_size", "include_unpaired",
           "include_duplicates", "include_non_pf_reads", "tandem_reads", "context_size"}}},
        {"TNsnv",
         {{"dbsnp", "cosmic", "pon"},
          {"call_stats_out", "stdcov_out", "q20cov_out", "power_out", "tumor_depth_out", "normal_depth_out"},
          {"normal_sample", "tumor_sample", "pon_sample", "read_flag_mask"}}},
        {"TNfilter",
         {{"vcf", "input_stats", "contamination", "tumor_segments", "orientation_priors"},
          {"output_stats"},
          {"enable_filter", "disable_filter", "tumor_sample", "normal_sample", "threshold_strategy", "max_fp_rate",
           "threshold", "min_median_base_qual", "max_mfrl_diff", "min_median_map_qual", "long_indel_length",
           "min_tumor_af", "min_median_pos", "max_alt_count", "max_event_count", "max_haplotype_distance",
           "unique_alt_reads", "min_alt_reads_per_strand", "min_slippage_length", "slippage_rate", "max_n_ratio",
           "normal_p_value"}}},
        {"VAdi",
         {{},
          {"data_tmp_output", "mate_tmp_output"},
          {"normal_sample", "tumor_sample", "bam_tmp_output", "read_flag_mask"}}},
        {"Pelorix",
         {{"dbsnp", "cosmic", "pon", "given", "pcr_indel_model", "trim_primer"},
          {"sv_data_tmp_output", "sv_mate_tmp_output", "area_info", "bam_output", "pre_output"},
          {"MinMutLen", "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit", "svtype",
           "MinSVMatchedLen", "isize_margin", "MinReadPairSupport", "normal_sample", "tumor_sample", "phmm_param",
           "sv_map_cmd", "read_flag_mask", "disable_detector", "enable_detector"}}},
        {"VariantPhaser", {{"vcf"}, {"out_bed", "out_ext"}, {"read_flag_mask"}}},
        {"VarCal",
         {{"vcf", "resource", "aggregate_data"},
          {"tranches_file", "plot_file"},
          {"var_type", "resource_param", "annotation", "tranche", "all_poly", "ignore_input_filters", "max_gaussians",
           "max_neg_gaussians", "srand", "partsize", "shrinkage", "dirichlet", "prior_counts", "max_mq", "kmeans_iter",
           "max_iter", "min_iter", "min_training_variants", "std_thresh", "prob_tol", "min_accept_lod",
           "bad_lod_thresh", "plot_sample_size", "plot_simu_steps", "target_titv", "iter_for_marginal",
           "iter_for_marginal_mode", "debug"}}},
        {"VIdevurizida",
         {{"dbsnp", "cosmic", "pon", "pcr_indel_model"},
          {"bam_output", "area_info"},
          {"phmm_param", "normal_sample", "tumor_sample", "read_flag_mask"}}},
        {"VIdevurizida2",
         {{"germline_vcf", "pon", "given", "pcr_indel_model"},
          {"bam_output"},
          {"phmm_param", "normal_sample", "tumor_sample", "read_flag_mask"}}},
        {"WgsMetricsAlgo",
         {{},
          {},
          {"min_map_qual", "min_base_qual", "coverage_cap", "include_unpaired", "base_qual_histogram",
           "sample_size"}}},
    };
    return kinds;
}

// Every file option of every algo, and the files its non-traversal forms
// read from their positional arguments.
std::vector<InputOption> inputOptions(const std::function<std::string(const std::string&)>& file)
{
    const std::string known = file("known.vcf.gz"), other = file("other.vcf.gz"), table = file("table.txt");
    // VarCal with the given inputs and the options it cannot run without.
    auto varCal = [&](std::vector<std::string> inputs) {
        inputs.insert(inputs.begin(), {"--algo", "VarCal"});
        inputs.insert(inputs.end(), {"--resource_param", "r,truth=true", "--annotation", "QD", "--tranches_file",
                                     file("vc.tranches"), file("vc.vcf.gz")});
        return inputs;
    };
    // Model training with the given inputs and the ones it cannot run without.
    auto modelTrain = [&](std::vector<std::string> inputs) {
        inputs.insert(inputs.begin(), {"--algo", "DNAModelTrain"});
        inputs.insert(inputs.end(), {"-m", file("stencil.model"), "-h", file("hp.json"), file("t.model")});
        return inputs;
    };
    const std::string stats = file("calls.stats");
    auto tnFilter = [&](std::vector<std::string> inputs) {
        inputs.insert(inputs.begin(), {"--algo", "TNfilter", "--tumor_sample", "NA12878", "--input_stats", stats});
        inputs.push_back(file("tn.vcf.gz"));
        return inputs;
    };
    // TNcnv over the interval list with the given inputs.
    const std::string tnTable = file("tn.tsv");
    auto tnCnv = [&](std::vector<std::string> inputs) {
        inputs.insert(inputs.begin(), {"--interval", file("iv.bed"), "--algo", "TNcnv", "--tumor_sample", "NA12878",
                                       "--normal_sample", "N2"});
        inputs.push_back(file("tncnv"));
        return inputs;
    };
    auto applyVarCal = [&](std::vector<std::string> inputs) {
        inputs.insert(inputs.begin(), {"--algo", "ApplyVarCal"});
        inputs.push_back(file("av.vcf.gz"));
        return inputs;
    };
    return {
        {"LongReadSV", "signature",
         {"--algo", "LongReadSV", "--stage", "1", "--signature", table, "--candidate", file("cand.tsv"), file("o.vcf")},
         table, "signature file", false},
        {"LongReadSV", "bnd_vcf",
         {"--algo", "LongReadSV", "--stage", "2", "--candidate", table, "--bnd_vcf", known, file("o.vcf")}, known,
         "breakend VCF", true},
        {"QualCal", "known_sites", {"--algo", "QualCal", "-k", known, file("o.table")}, known, "known sites", true},
        {"QualCal", "before", {"--algo", "QualCal", "--plot", "--before", table, file("p.csv")}, table,
         "recalibration table", false, false},
        {"QualCal", "after", {"--algo", "QualCal", "--plot", "--after", table, file("p.csv")}, table,
         "recalibration table", false, false},
        {"QualCal", "qcal", {"--algo", "QualCal", "--plot", "--qcal", table, file("p.csv")}, table,
         "recalibration table", false, false},
        {"QualCal", "", {"--algo", "QualCal", "--merge", file("m.table"), file("part.table")}, file("part.table"),
         "partial table", false, false},
        {"Realigner", "known_sites", {"--algo", "Realigner", "-k", known, file("o.bam")}, known, "known sites", true},
        {"RepeatModel", "known_sites", {"--algo", "RepeatModel", "-k", known, file("rm.txt")}, known, "known sites",
         true},
        {"Realigner", "interval_list", {"--algo", "Realigner", "--interval_list", file("iv.bed"), file("o.bam")},
         file("iv.bed"), "interval list", false},
        {"SequenceArtifactMetricsAlgo", "dbsnp", {"--algo", "SequenceArtifactMetricsAlgo", "--dbsnp", known, file("sa")},
         known, "known sites", true},
        {"CollectVCMetrics", "vcf", {"--algo", "CollectVCMetrics", "-v", known, "-d", other, file("vc")},
         known, "call set", true},
        {"CollectVCMetrics", "dbsnp", {"--algo", "CollectVCMetrics", "-v", other, "-d", known, file("vc")},
         known, "dbSNP file", true},
        {"VariantEvaluator", "eval", {"--algo", "VariantEvaluator", "--eval", known, file("ev.txt")}, known,
         "evaluation file", true},
        {"VariantEvaluator", "comp", {"--algo", "VariantEvaluator", "--eval", other, "--comp", known, file("ev.txt")},
         known, "comparison file", true},
        {"VariantEvaluator", "dbsnp", {"--algo", "VariantEvaluator", "--eval", other, "-d", known, file("ev.txt")},
         known, "dbSNP file", true},
        {"VariantEvaluator", "known", {"--algo", "VariantEvaluator", "--eval", other, "-k", known, file("ev.txt")},
         known, "known variants file", true},
        {"ContaminationAssessment", "pop_vcf",
         {"--algo", "ContaminationAssessment", "--pop_vcf", known, "--genotype_vcf", other, file("ca.txt")}, known,
         "population VCF", true},
        {"ContaminationAssessment", "genotype_vcf",
         {"--algo", "ContaminationAssessment", "--pop_vcf", other, "--genotype_vcf", known, file("ca.txt")}, known,
         "genotype VCF", true},
        {"ContaminationModel", "vcf",
         {"--algo", "ContaminationModel", "--tumor_sample", "NA12878", "-v", known, file("cm.tsv")}, known,
         "population VCF", true},
        {"CoverageMetrics", "gene_list", {"--algo", "CoverageMetrics", "--gene_list", file("genes.txt"), file("cov")},
         file("genes.txt"), "gene list", false},
        {"CNV", "target", {"--algo", "CNV", "--target", file("iv.bed"), "--create_coverage", file("cnv.tsv")},
         file("iv.bed"), "target list", false},
        {"CNV", "coverage", {"--algo", "CNV", "--coverage", table, "--create_coverage", file("cnv.tsv")}, table,
         "target coverage", false},
        {"CNV", "pon", {"--algo", "CNV", "--pon", table, file("calls.seg")}, table, "panel of normals", false},
        {"TNcnv", "tan_normal", tnCnv({"--tan_normal", tnTable, "--cnv", file("cnvcalls.tsv")}), tnTable,
         "tangent normal table", false},
        {"TNcnv", "cnv", tnCnv({"--tan_normal", tnTable, "--cnv", file("cnvcalls.tsv")}), file("cnvcalls.tsv"),
         "CNV call file", false},
        {"TNcnv", "tumor_het",
         tnCnv({"--tan_normal", tnTable, "--cnv", file("cnvcalls.tsv"), "--tumor_het", file("tumor.het")}),
         file("tumor.het"), "tumor het-site file", false},
        {"HsMetricAlgo", "targets_list",
         {"--algo", "HsMetricAlgo", "--targets_list", file("iv.bed"), "--baits_list", file("iv2.bed"), file("hs")},
         file("iv.bed"), "interval list", false},
        {"HsMetricAlgo", "baits_list",
         {"--algo", "HsMetricAlgo", "--targets_list", file("iv2.bed"), "--baits_list", file("iv.bed"), file("hs")},
         file("iv.bed"), "interval list", false},
        {"Dedup", "score_info", {"--algo", "Dedup", "--score_info", file("score.gz"), file("o.bam")}, file("score.gz"),
         "score file", true},
        {"Dedup", "dup_read_name", {"--algo", "Dedup", "--dup_read_name", file("names.txt"), file("o.bam")},
         file("names.txt"), "read name list", false},
        {"Dedup", "", {"--algo", "Dedup", "--merge", file("m.metrics"), file("part.metrics")}, file("part.metrics"),
         "partial metrics file", false, false},
        {"Haplotyper", "dbsnp", {"--algo", "Haplotyper", "--dbsnp", known, file("o.vcf.gz")}, known, "dbSNP file", true},
        {"Dravolin", "dbsnp", {"--algo", "Dravolin", "--dbsnp", known, file("o.vcf.gz")}, known, "dbSNP file", true},
        {"Dravolin", "given", {"--algo", "Dravolin", "--given", known, file("o.vcf.gz")}, known, "given file", true},
        {"Dravolin", "pcr_indel_model",
         {"--algo", "Dravolin", "--pcr_indel_model", file("pcr.model"), file("o.vcf.gz")}, file("pcr.model"),
         "PCR indel model file", false},
        {"DravolinHP", "dbsnp", {"--algo", "DravolinHP", "--dbsnp", known, file("o.vcf.gz")}, known, "dbSNP file",
         true},
        {"DravolinHP", "known_sites", {"--algo", "DravolinHP", "-k", known, file("o.vcf.gz")}, known, "known sites",
         true},
        {"DravolinHP", "repeat_model", {"--algo", "DravolinHP", "--repeat_model", table, file("o.vcf.gz")}, table,
         "repeat model", false},
        {"DravolinHP", "pcr_indel_model", {"--algo", "DravolinHP", "--pcr_indel_model", table, file("o.vcf.gz")},
         table, "repeat model", false},
        {"DravolinHP", "model_param",
         {"--algo", "DravolinHP", "--repeat_model", table, "--model_param", other, file("hp.model")}, other,
         "param file", false, false},
        {"Haplotyper", "given", {"--algo", "Haplotyper", "--given", known, file("o.vcf.gz")}, known, "given file", true},
        {"Genotyper", "dbsnp", {"--algo", "Genotyper", "--dbsnp", known, file("o.vcf.gz")}, known, "dbSNP file", true},
        {"Genotyper", "given", {"--algo", "Genotyper", "--given", known, file("o.vcf.gz")}, known, "given file", true},
        {"DNAModelTrain", "vcf", modelTrain({"-v", known}), known, "training VCF", true},
        {"DNAModelTrain", "truth", modelTrain({"-v", other, "-t", file("truth.vcf.gz")}), file("truth.vcf.gz"),
         "truth VCF", true},
        {"DNAModelTrain", "param", modelTrain({"-v", other, "-p", file("features.json")}), file("features.json"),
         "parameter file", false},
        {"DNAModelTrain", "model", modelTrain({"-v", other}), file("stencil.model"), "model stencil", false},
        {"DNAModelTrain", "hyper_param", modelTrain({"-v", other}), file("hp.json"), "hyper parameter file", false},
        {"VarCal", "vcf", varCal({"-v", known, "--resource", other}), known, "call set", true},
        {"VarCal", "resource", varCal({"-v", other, "--resource", known}), known, "training resource", true},
        {"VarCal", "aggregate_data", varCal({"-v", other, "--resource", other, "--aggregate_data", known}), known,
         "aggregate data", true},
        {"TNsnv", "dbsnp", {"--algo", "TNsnv", "--tumor_sample", "NA12878", "--dbsnp", known, file("o.vcf.gz")}, known,
         "dbSNP file", true},
        {"TNsnv", "cosmic", {"--algo", "TNsnv", "--tumor_sample", "NA12878", "--cosmic", known, file("o.vcf.gz")},
         known, "COSMIC file", true},
        {"TNsnv", "pon", {"--algo", "TNsnv", "--tumor_sample", "NA12878", "--pon", known, file("o.vcf.gz")}, known,
         "panel of normals file", true},
        {"TNfilter", "vcf", tnFilter({"-v", known}), known, "call set", true},
        {"VariantPhaser", "vcf", {"--algo", "VariantPhaser", "-v", known, file("ph.vcf.gz")}, known, "input VCF",
         true},
        {"TNfilter", "input_stats", tnFilter({"-v", other}), stats, "caller statistics file", false},
        {"TNfilter", "contamination", tnFilter({"-v", other, "--contamination", table}), table,
         "contamination table", false},
        {"TNfilter", "tumor_segments", tnFilter({"-v", other, "--tumor_segments", file("segments.tsv")}),
         file("segments.tsv"),
         "tumor segment table", false},
        {"TNfilter", "orientation_priors", tnFilter({"-v", other, "--orientation_priors", table}), table,
         "orientation prior table", false},
        {"TNsnv", "", {"--algo", "TNsnv", "--merge", "--merge_txt", file("m.txt"), file("part.metrics")},
         file("part.metrics"), "partial file", false, false},
        {"ApplyVarCal", "vcf", applyVarCal({"-v", known, "--recal", other, "--tranches_file", table}), known,
         "call set", true},
        {"ApplyVarCal", "recal", applyVarCal({"-v", other, "--recal", known, "--tranches_file", table}), known,
         "recalibration file", true},
        {"ApplyVarCal", "tranches_file", applyVarCal({"-v", other, "--recal", other, "--tranches_file", table}),
         table, "tranches file", false},
        {"ApplyVarCal", "vqsr_model",
         applyVarCal({"-v", other, "--vqsr_model", "var_type=SNP,recal=" + known + ",tranches_file=" + table}), known,
         "recalibration file", true},
        {"SVSolver", "vcf", {"--algo", "SVSolver", "--vcf", known, file("o.vcf.gz")}, known, "breakend VCF", true},
        {"DNAModelApply", "vcf", {"--algo", "DNAModelApply", "-m", file("d.model"), "-v", known, file("o.vcf.gz")},
         known, "call set", true},
        {"DNAModelApply", "model", {"--algo", "DNAModelApply", "-m", file("d.model"), "-v", other, file("o.vcf.gz")},
         file("d.model"), "model file", false},
        {"Dravolin", "model", {"--algo", "Dravolin", "--model", file("d.model"), file("o.vcf.gz")}, file("d.model"),
         "model file", false},
        {"Haplotyper", "model", {"--algo", "Haplotyper", "--model", file("h.model"), file("o.vcf.gz")},
         file("h.model"), "model file", false},
        {"DravolinHP", "model", {"--algo", "DravolinHP", "--model", file("hp.model"), file("o.vcf.gz")},
         file("hp.model"), "model file", false},
        {"GVCFtyper", "vcf", {"--algo", "GVCFtyper", "-v", known, file("o.vcf.gz")}, known, "input gvcf", true},
        {"GVCFtyper", "dbsnp", {"--algo", "GVCFtyper", "-v", other, "--dbsnp", known, file("o.vcf.gz")}, known,
         "dbSNP file", true},
        {"Pelorix", "dbsnp", {"--algo", "Pelorix", "--tumor_sample", "NA12878", "--dbsnp", known, file("o.vcf.gz")},
         known, "dbSNP file", true},
        {"Pelorix", "cosmic",
         {"--algo", "Pelorix", "--tumor_sample", "NA12878", "--cosmic", other, "--cosmic", known, file("o.vcf.gz")},
         known, "COSMIC file", true},
        {"Pelorix", "pon",
         {"--algo", "Pelorix", "--tumor_sample", "NA12878", "--pon", other, "--pon", known, file("o.vcf.gz")}, known,
         "panel-of-normals file", true},
        {"Pelorix", "given", {"--algo", "Pelorix", "--tumor_sample", "NA12878", "--given", known, file("o.vcf.gz")},
         known, "given file", true},
        {"Pelorix", "pcr_indel_model",
         {"--algo", "Pelorix", "--tumor_sample", "NA12878", "--pcr_indel_model", file("pcr.model"), file("o.vcf.gz")},
         file("pcr.model"), "PCR indel model file", false},
        {"Pelorix", "trim_primer",
         {"--algo", "Pelorix", "--tumor_sample", "NA12878", "--trim_primer", table, file("o.vcf.gz")}, table,
         "amplicon table", false},
        {"VIdevurizida", "cosmic",
         {"--algo", "VIdevurizida", "--tumor_sample", "NA12878", "--cosmic", other, "--cosmic", known,
          file("o.vcf.gz")},
         known, "COSMIC file", true},
        {"VIdevurizida", "pon",
         {"--algo", "VIdevurizida", "--tumor_sample", "NA12878", "--pon", other, "--pon", known, file("o.vcf.gz")},
         known, "panel-of-normals file", true},
        {"VIdevurizida", "pcr_indel_model",
         {"--algo", "VIdevurizida", "--tumor_sample", "NA12878", "--pcr_indel_model", file("pcr.model"),
          file("o.vcf.gz")},
         file("pcr.model"), "PCR indel model file", false},
        {"VIdevurizida", "dbsnp",
         {"--algo", "VIdevurizida", "--tumor_sample", "NA12878", "--dbsnp", known, file("o.vcf.gz")}, known,
         "dbSNP file", true},
        {"VIdevurizida2", "germline_vcf",
         {"--algo", "VIdevurizida2", "--tumor_sample", "NA12878", "--germline_vcf", known, file("o.vcf.gz")}, known,
         "germline VCF", true},
        {"VIdevurizida2", "pon",
         {"--algo", "VIdevurizida2", "--tumor_sample", "NA12878", "--pon", other, "--pon", known, file("o.vcf.gz")},
         known, "panel-of-normals VCF", true},
        {"VIdevurizida2", "given",
         {"--algo", "VIdevurizida2", "--tumor_sample", "NA12878", "--given", known, file("o.vcf.gz")}, known,
         "given file", true},
        {"VIdevurizida2", "pcr_indel_model",
         {"--algo", "VIdevurizida2", "--tumor_sample", "NA12878", "--pcr_indel_model", file("pcr.model"),
          file("o.vcf.gz")},
         file("pcr.model"), "PCR indel model file", false},
    };
}

TEST_F(RunFilesE2E, EveryFileOptionOfEveryAlgoIsClassified)
{
    // A new option that takes text must be listed: a file it reads then
    // gets a case below.
    std::set<std::pair<std::string, std::string>> walked;
    for (const InputOption& o : inputOptions([](const std::string& n) { return n; }))
        walked.insert({o.algo, o.option});
    for (const auto& [name, builder] : algoRegistry()) {
        SCOPED_TRACE(name);
        const auto kinds = optionKinds().find(name);
        ASSERT_NE(kinds, optionKinds().end()) << "algo " << name << " is not listed";
        for (const OptionDef* row = builder->options(); row && row->name; ++row) {
            if (row->has_arg == 0 || row->kind != OptionKind::Text)
                continue;
            const std::string option = row->name;
            const OptionKinds& k = kinds->second;
            EXPECT_EQ(k.inputs.count(option) + k.outputs.count(option) + k.other.count(option), 1u)
                << "option --" << option << " of " << name;
            if (k.inputs.count(option)) {
                EXPECT_TRUE(walked.count({name, option})) << "no run reads --" << option << " of " << name;
            }
        }
    }
}

TEST_F(RunFilesE2E, NoOutputLandsOnAFileAnAlgoReadsOrOnItsIndex)
{
    for (const InputOption& o : inputOptions(&RunFilesE2E::file)) {
        std::vector<std::string> targets = {o.input};
        if (o.indexed)
            targets.push_back(o.input + ".tbi");
        for (const std::string& target : targets) {
            SCOPED_TRACE(o.algo + " --" + o.option + " over " + target);
            std::vector<std::string> args = o.traversal ? withReads(o.args) : o.args;
            // A second algo writes the file: the run must refuse it.
            if (o.traversal)
                args.insert(args.end(), {"--algo", "AlignmentStat", target});
            else
                args.insert(args.end(), {"--algo", "QualCal", "--plot", "--before", file("table.txt"), target});
            const auto r = run(args);
            EXPECT_EQ(r.status, 1) << r.err;
            const std::string label = target == o.input ? o.what : o.what + " index";
            EXPECT_TRUE(contains(r.err, "output " + target + " is the " + label + " " + target + "\n")) << r.err;
            expectUnchanged();
        }
    }
}

TEST_F(RunFilesE2E, EveryIndexBesideAnInputIsOutOfReach)
{
    // The input BAM and a CRAM of it, each with an index of the other name
    // or kind beside the one the reader takes.
    int st = -1;
    shellOut("cp " + q(file("reads.bam")) + " " + q(file("x.bam")) + " && cp " + q(file("reads.bam.bai")) + " " +
                 q(file("x.bam.bai")) + " && cp " + q(file("reads.bam.bai")) + " " + q(file("x.bai")) +
                 " && samtools view -C -T " + q(file("ref.fa")) + " -o " + q(file("y.cram")) + " " +
                 q(file("reads.bam")) + " && samtools index " + q(file("y.cram")) + " && cp " +
                 q(file("reads.bam.bai")) + " " + q(file("y.cram.bai")),
             &st);
    ASSERT_EQ(st, 0);
    before_ = snapshot();
    struct Case {
        std::string input, target, label;
    };
    const Case cases[] = {
        {"x.bam", "x.bam.bai", "input index"},
        {"x.bam", "x.bai", "input index"},
        {"y.cram", "y.cram.crai", "input index"},
        {"y.cram", "y.cram.bai", "input index"},
        {"y.cram", "y.cram", "input"},
        {"ref.fa", "ref.fa.fai", "reference index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string input = c.input == "ref.fa" ? "x.bam" : c.input;
        const auto r = run({"-r", file("ref.fa"), "-i", file(input), "--algo", "AlignmentStat", file(c.target)});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "AlignmentStat: output " + file(c.target) + " is the " + c.label + " " +
                                        file(c.target) + "\n"))
            << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, AnEmptyOutputNameIsRefused)
{
    struct Case {
        std::vector<std::string> algo;
        std::string owner;
    };
    const Case cases[] = {
        {{"ReadWriter", ""}, "ReadWriter"},
        {{"AlignmentStat", ""}, "AlignmentStat"},
        {{"QualCal", ""}, "QualCal"},
        {{"LocusCollector", ""}, "LocusCollector"},
        {{"Haplotyper", ""}, "Haplotyper"},
        {{"GCBias", "--summary", "gc_summary.txt", ""}, "GCBias"},
        {{"Dedup", "--score_info", file("score.gz"), ""}, "Dedup"},
    };
    const std::string cwd = dir_->path();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.algo));
        std::vector<std::string> args = withReads({"--algo"});
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        // Run where a nameless temporary would be made.
        const auto r = runProcess(testutil::driverPath(), args, {}, [cwd] { (void)!chdir(cwd.c_str()); });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.owner + ": output file name is empty\n")) << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, EveryIndexAWriterMakesIsItsOutput)
{
    // An earlier run's outputs, which a refused run leaves as they are.
    for (const char* out : {"o.cram", "o.bam"}) {
        const auto r = run(withReads({"--algo", "ReadWriter", file(out)}));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(names().count("o.cram.crai") && names().count("o.cram.bai"));
    before_ = snapshot();
    struct Case {
        std::vector<std::string> writer;
        std::string index;
    };
    const Case cases[] = {
        {{file("o.cram")}, "o.cram.crai"},
        {{file("o.cram")}, "o.cram.bai"},
        {{file("o.bam")}, "o.bam.bai"},
        {{"--cram_write_options", "output_index_file=" + file("named.crai"), file("o.cram")}, "named.crai"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::vector<std::string> args = withReads({"--algo", "ReadWriter"});
        args.insert(args.end(), c.writer.begin(), c.writer.end());
        args.insert(args.end(), {"--algo", "AlignmentStat", file(c.index)});
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Output " + file(c.index) + " of ReadWriter and output " + file(c.index) +
                                        " of AlignmentStat are the same file\n"))
            << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, ACramThroughAPipeGetsNoIndexBesideIt)
{
    const std::string fifo = file("pipe.cram");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader downstream; its copy is whole.
    shellOut("cat " + q(fifo) + " > " + q(file("copy.cram")) + " 2>/dev/null &");
    const auto r = run(withReads({"--algo", "ReadWriter", fifo}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> expected = sample_;
    expected.insert({"pipe.cram", "copy.cram"});
    EXPECT_EQ(names(), expected);
}

TEST_F(RunFilesE2E, AFailedRunReplacesNoEarlierOutput)
{
    // The files a run writes, each finished before the next: with a file
    // size limit between the smallest and the largest, the first ones
    // close cleanly and a later one fails.
    struct Case {
        std::vector<std::string> algos;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {{"--algo", "GCBias", "--summary", file("gcs.txt"), file("gc.txt")}, {"gcs.txt", "gc.txt"}},
        {{"--algo", "AlignmentStat", file("as.txt"), "--algo", "InsertSizeMetricAlgo", file("is.txt")},
         {"as.txt", "is.txt"}},
        {{"--algo", "TNsnv", "--tumor_sample", "NA12878", "--call_stats_out", file("tn_calls.txt"), "--stdcov_out",
          file("tn_std.wig"), file("tn.vcf")},
         {"tn_calls.txt", "tn.vcf", "tn_std.wig"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs.back());
        const std::vector<std::string> args = withReads(c.algos);
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        uintmax_t smallest = UINTMAX_MAX, largest = 0;
        for (const std::string& out : c.outputs) {
            smallest = std::min(smallest, std::filesystem::file_size(file(out)));
            largest = std::max(largest, std::filesystem::file_size(file(out)));
            spit(file(out), "earlier");
        }
        ASSERT_LT(smallest, largest);
        before_ = snapshot();
        const rlim_t limit = (smallest + largest) / 2;
        r = runProcess(testutil::driverPath(), args, {}, [limit] {
            struct rlimit lim = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &lim);
        });
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, AFileSizeLimitEndsTheRunWithAMessage)
{
    // The limit as a shell's ulimit sets it, the signal as it comes: the
    // driver is not killed, it names the file and cleans up.
    struct Case {
        std::vector<std::string> algos;
        rlim_t limit;
        std::string message;
    };
    const Case cases[] = {
        {{"--algo", "ReadWriter", file("o.bam")}, 100000, "Failed to write to "},
        {{"--algo", "GCBias", "--summary", file("gcs.txt"), file("gc.txt")}, 1024,
         "GCBias: Failed to close file " + file("gc.txt") + ": File too large\n"},
    };
    for (const char* out : {"o.bam", "gcs.txt", "gc.txt"})
        spit(file(out), "earlier");
    before_ = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algos.back());
        const auto r = runProcess(testutil::driverPath(), withReads(c.algos), {}, [limit = c.limit] {
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit lim = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &lim);
        });
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, EveryOutputIsMadeBeforeTheWalk)
{
    // An output that cannot be made ends the run before the first window:
    // Stall would leave its marker there.
    const std::string nodir = file("no/such/dir");
    struct Case {
        std::vector<std::string> algo;
        std::string output;
    };
    const Case cases[] = {
        {{"Dedup", "--score_info", file("score.gz"), "--metrics", nodir + "/m.txt", file("o.bam")}, nodir + "/m.txt"},
        {{"QualCal", "-k", file("known.vcf.gz"), nodir + "/t.txt"}, nodir + "/t.txt"},
        {{"LocusCollector", nodir + "/s.gz"}, nodir + "/s.gz"},
        {{"RNASplitReadsAtJunction", "--reads_hist", nodir + "/h.txt", file("o.bam")}, nodir + "/h.txt"},
        {{"RNASplitReadsAtJunction", "--splices_hist", nodir + "/h.txt", file("o.bam")}, nodir + "/h.txt"},
        {{"TNsnv", "--tumor_sample", "NA12878", "--power_out", nodir + "/p.wig", file("o.vcf")}, nodir + "/p.wig"},
    };
    spit(file("o.bam"), "earlier");
    before_ = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo[0]);
        std::vector<std::string> args = withReads({"-t", "2", "--algo"});
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        args.insert(args.end(), {"--algo", "Stall", "--throw", file("marker")});
        const auto r = runProcess(testutil::testAlgosDriverPath(), args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.output)) << r.err;
        EXPECT_TRUE(contains(r.err, "No such file or directory")) << r.err;
        EXPECT_FALSE(contains(r.err, "Stall: failing as asked")) << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, NoOutputOptionWritesOverAnInput)
{
    // Every output option of every algo, pointed at the input BAM.
    const std::string in = file("reads.bam");
    const std::map<std::pair<std::string, std::string>, std::vector<std::string>> runs = {
        {{"GCBias", "summary"}, {"GCBias", "--summary", in, file("gc.txt")}},
        {{"Dedup", "metrics"}, {"Dedup", "--score_info", file("score.gz"), "--metrics", in, file("o.bam")}},
        {{"Haplotyper", "bam_output"}, {"Haplotyper", "--bam_output", in, file("o.vcf.gz")}},
        {{"Dravolin", "bam_output"}, {"Dravolin", "--bam_output", in, file("o.vcf.gz")}},
        {{"Dravolin", "apply"}, {"Dravolin", "--model", file("d.model"), "--apply", in, file("o.vcf.gz")}},
        {{"Pelorix", "sv_data_tmp_output"}, {"Pelorix", "--tumor_sample", "NA12878", "--sv_data_tmp_output", in, file("o.vcf.gz")}},
        {{"Pelorix", "sv_mate_tmp_output"}, {"Pelorix", "--tumor_sample", "NA12878", "--sv_mate_tmp_output", in, file("o.vcf.gz")}},
        {{"Pelorix", "area_info"}, {"Pelorix", "--tumor_sample", "NA12878", "--area_info", in, file("o.vcf.gz")}},
        {{"Pelorix", "bam_output"}, {"Pelorix", "--tumor_sample", "NA12878", "--bam_output", in, file("o.vcf.gz")}},
        {{"Pelorix", "pre_output"}, {"Pelorix", "--tumor_sample", "NA12878", "--pre_output", in, file("o.vcf.gz")}},
        {{"VIdevurizida", "bam_output"},
         {"VIdevurizida", "--tumor_sample", "NA12878", "--bam_output", in, file("o.vcf.gz")}},
        {{"VIdevurizida", "area_info"},
         {"VIdevurizida", "--tumor_sample", "NA12878", "--area_info", in, file("o.vcf.gz")}},
        {{"VIdevurizida2", "bam_output"},
         {"VIdevurizida2", "--tumor_sample", "NA12878", "--bam_output", in, file("o.vcf.gz")}},
        {{"RepeatModel", "detail"}, {"RepeatModel", "--detail", in, file("rm.txt")}},
        {{"DravolinHP", "repeat_stat"}, {"DravolinHP", "--repeat_stat", in, file("o.vcf.gz")}},
        {{"RepeatStat", "detail"}, {"RepeatStat", "--detail", in, file("rs.txt")}},
        {{"LongReadSV", "candidate"},
         {"LongReadSV", "--stage", "1", "--signature", file("sig.tsv"), "--candidate", in, file("o.vcf")}},
        {{"LongReadSV", "bam_output"}, {"LongReadSV", "--bam_output", in, file("o.vcf")}},
        {{"ContaminationAssessment", "base_report"},
         {"ContaminationAssessment", "--pop_vcf", file("known.vcf.gz"), "--genotype_vcf", file("other.vcf.gz"),
          "--base_report", in, file("ca.txt")}},
        {{"ContaminationModel", "tumor_pileup"},
         {"ContaminationModel", "--tumor_sample", "NA12878", "-v", file("known.vcf.gz"), "--tumor_pileup", in,
          file("cm.tsv")}},
        {{"ContaminationModel", "normal_pileup"},
         {"ContaminationModel", "--tumor_sample", "NA12878", "--normal_sample", "NA12878", "-v",
          file("known.vcf.gz"), "--normal_pileup", in, file("cm.tsv")}},
        {{"ContaminationModel", "tumor_segments"},
         {"ContaminationModel", "--tumor_sample", "NA12878", "-v", file("known.vcf.gz"), "--tumor_segments", in,
          file("cm.tsv")}},
        {{"RNASplitReadsAtJunction", "reads_hist"}, {"RNASplitReadsAtJunction", "--reads_hist", in, file("o.bam")}},
        {{"RNASplitReadsAtJunction", "splices_hist"},
         {"RNASplitReadsAtJunction", "--splices_hist", in, file("o.bam")}},
        {{"TNsnv", "call_stats_out"}, {"TNsnv", "--tumor_sample", "NA12878", "--call_stats_out", in, file("o.vcf")}},
        {{"TNsnv", "stdcov_out"}, {"TNsnv", "--tumor_sample", "NA12878", "--stdcov_out", in, file("o.vcf")}},
        {{"TNsnv", "q20cov_out"}, {"TNsnv", "--tumor_sample", "NA12878", "--q20cov_out", in, file("o.vcf")}},
        {{"TNsnv", "power_out"}, {"TNsnv", "--tumor_sample", "NA12878", "--power_out", in, file("o.vcf")}},
        {{"TNsnv", "tumor_depth_out"}, {"TNsnv", "--tumor_sample", "NA12878", "--tumor_depth_out", in, file("o.vcf")}},
        {{"TNsnv", "normal_depth_out"},
         {"TNsnv", "--tumor_sample", "NA12878", "--normal_depth_out", in, file("o.vcf")}},
        {{"TNfilter", "output_stats"},
         {"TNfilter", "--tumor_sample", "NA12878", "-v", file("known.vcf.gz"), "--input_stats", file("calls.stats"),
          "--output_stats", in, file("tn.vcf.gz")}},
        {{"VariantPhaser", "out_bed"},
         {"VariantPhaser", "-v", file("known.vcf.gz"), "--out_bed", in, file("ph.vcf.gz")}},
        {{"VariantPhaser", "out_ext"},
         {"VariantPhaser", "-v", file("known.vcf.gz"), "--out_ext", in, file("ph.vcf.gz")}},
        {{"VAdi", "data_tmp_output"}, {"VAdi", "--tumor_sample", "NA12878", "--data_tmp_output", in, file("sv")}},
        {{"VAdi", "mate_tmp_output"}, {"VAdi", "--tumor_sample", "NA12878", "--mate_tmp_output", in, file("sv")}},
        {{"VarCal", "tranches_file"},
         {"VarCal", "-v", file("known.vcf.gz"), "--resource", file("other.vcf.gz"), "--resource_param", "r,truth=true",
          "--annotation", "QD", "--tranches_file", in, file("vc.vcf.gz")}},
        {{"VarCal", "plot_file"},
         {"VarCal", "-v", file("known.vcf.gz"), "--resource", file("other.vcf.gz"), "--resource_param", "r,truth=true",
          "--annotation", "QD", "--tranches_file", file("vc.tranches"), "--plot_file", in, file("vc.vcf.gz")}},
    };
    for (const auto& [name, kinds] : optionKinds())
        for (const std::string& option : kinds.outputs)
            EXPECT_TRUE(runs.count({name, option})) << "no run writes --" << option << " of " << name;
    for (const auto& [option, algo] : runs) {
        SCOPED_TRACE(option.first + " --" + option.second);
        std::vector<std::string> args = withReads({"--algo"});
        args.insert(args.end(), algo.begin(), algo.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, option.first + ": output " + in + " is the input " + in + "\n")) << r.err;
        expectUnchanged();
    }
}

TEST_F(RunFilesE2E, ReadFilterFilesAreInputs)
{
    const std::string names = file("names.txt"), phased = file("known.vcf.gz");
    struct Case {
        std::string filter, input, what;
    };
    const Case cases[] = {
        {"ReadNameFilter,exclude=true,read_name_file=" + names, names, "read name file"},
        {"PhasedReadFilter,phase_select=1,phased_vcf=" + phased, phased, "phased VCF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto r = run(withReads({"--read_filter", c.filter, "--algo", "BaseDistributionByCycle", c.input}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "is the " + c.what + " " + c.input)) << r.err;
        expectUnchanged();
    }
}

} // namespace
