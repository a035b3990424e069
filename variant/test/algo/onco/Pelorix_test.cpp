// The combined somatic caller's set-up outside the driver: every option's
// default and target, the order options are applied in, the value checks and
// their messages, the checks of the run's options, and syn mode.

#include "algo/onco/Pelorix.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "readdata/scratch.h"
#include "videvurizida_fixture.h"

namespace {

using Param = VIdevurizidaNovoBase::Param;

// The double a 32-bit float constant holds.
double widened(float v)
{
    // Needed for exact comparison with double fields filled from a float: 0.03f widens to
    // 0.029999999329447746, which is not equal to the double 0.03.
    return static_cast<double>(v);
}

// Builds Pelorix in the test process, so a test can look straight at the fields its constructor
// filled. Tests choose the run mode by setting ctx.mode before calling make() or errorOf(), since
// the checks depend on it. No reads are needed, because nothing here goes past construction.
class PelorixTest : public testing::Test {
protected:
    // syndbgmode overrides --syn_mode, so a value left in the caller's environment would change
    // the defaults these tests check. The destructor clears it again for tests that set it, also
    // when they stop early.
    PelorixTest() : dir("pelorix_options"), run(dir, genome, {}), ctx(run.ctx) { unsetenv("syndbgmode"); }
    ~PelorixTest() override { unsetenv("syndbgmode"); }

    // The algo from these arguments (the name first, the output last). The
    // detectors need samples of the reads: S1 is the tumor and S2 the normal
    // unless the arguments say otherwise.
    std::unique_ptr<Pelorix> make(std::vector<std::string> args, bool withOutput = true)
    {
        // The sample names go in front of the test's own arguments. As the last value of a
        // repeated option counts, a test that passes --tumor_sample S2 gets S2 although S1 is
        // already there.
        args.insert(args.begin(), {"Pelorix", "--tumor_sample", "S1", "--normal_sample", "S2"});
        // Tests that give their own positional arguments, or none, switch this off.
        if (withOutput)
            args.push_back("out.vcf.gz");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // argv ends with a null pointer as in main, and the count passed on leaves it out, hence
        // size() - 1.
        argv.push_back(nullptr);
        // Moving the vector hands over its buffer without moving the strings, so the pointers
        // collected in argv stay valid. The strings then live as long as the fixture, which covers
        // a pointer the algo may keep into them. The argv array itself ends with this call.
        keep_.push_back(std::move(args));
        return std::make_unique<Pelorix>(ctx, static_cast<int>(argv.size() - 1), argv.data());
    }

    // Turns a failed construction into its message and a successful one into "", so tables can
    // hold accepted and rejected cases side by side. Only Exception and its subclasses are caught;
    // anything else ends the test as a failure.
    std::string errorOf(std::vector<std::string> args, bool withOutput = true)
    {
        try {
            make(std::move(args), withOutput);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }

    ScratchDir dir;
    dravolin::Genome genome;
    dravolin::CallerRun run;
    // A reference into run, not a copy: a mode set here is the one the next make() sees. It is
    // bound in the constructor, so run must be declared before it.
    AlgoContext& ctx;
    std::vector<std::vector<std::string>> keep_;
};

// Every row of the table: its default, and where a given value lands.
struct RowCase {
    // Only labels a failure; the arguments in given spell the option themselves.
    const char* option;
    // Evaluated on one plain object shared by the rows, hence the const parameter.
    std::function<bool(const Pelorix&)> atDefault;
    // Arguments added after the fixture's sample names. A row may pass several options where one
    // needs another, as a syn threshold needs --syn_mode.
    std::vector<std::string> given;
    // Evaluated on an object built from given. It can also check neighbours that must not move, as
    // min_base_qual does with min_base_qual_asm.
    std::function<bool(const Pelorix&)> applied;
};

TEST_F(PelorixTest, EveryOptionHasItsDefaultAndItsTarget)
{
    // The dbsnp row needs a real indexed VCF whose contig names fit the reference, because set-up
    // compares them.
    const std::string known = videvurizida::indexedVcf(dir, "known.vcf", "chr1\t100\t.\tA\tC\t.\tPASS\t.\n");
    // Given values normally differ from the default, so a value that is dropped shows up.
    // Comparisons are exact: a constant with an f suffix stands where the value has float
    // precision. Some rows check parsing as well: 0x10 is read as 16, the model name HoStile
    // matches in any case, a leading + appends to the k-mer sizes, and a repeated phmm_param keeps
    // only the last text while repeated cosmic and pon paths add up.
    const std::vector<RowCase> cases = {
        {"max_locus_gap", [](auto& a) { return a.svParam.max_locus_gap == 0; }, {"--max_locus_gap", "7"},
         [](auto& a) { return a.svParam.max_locus_gap == 7; }},
        {"min_read_support", [](auto& a) { return a.svParam.min_read_support == 3; }, {"--min_read_support", "4"},
         [](auto& a) { return a.svParam.min_read_support == 4; }},
        {"max_seq_padding", [](auto& a) { return a.svParam.max_seq_padding == 150; }, {"--max_seq_padding", "9"},
         [](auto& a) { return a.svParam.max_seq_padding == 9; }},
        {"min_mut_len", [](auto& a) { return a.svParam.min_mut_len == 10; }, {"--min_mut_len", "0x10"},
         [](auto& a) { return a.svParam.min_mut_len == 16; }},
        {"init_min_read_support", [](auto& a) { return a.svParam.init_min_read_support == 1; },
         {"--init_min_read_support", "2"}, [](auto& a) { return a.svParam.init_min_read_support == 2; }},
        {"min_maq_sv", [](auto& a) { return a.svParam.min_mapQ == 6 && !a.svParam.minMapQGiven; },
         {"--min_maq_sv", "9"}, [](auto& a) { return a.svParam.min_mapQ == 9 && !a.svParam.minMapQGiven; }},
        {"sv_data_tmp_output", [](auto& a) { return a.svNames[3].empty(); }, {"--sv_data_tmp_output", "d.gz"},
         [](auto& a) { return a.svNames[3] == "d.gz"; }},
        {"sv_mate_tmp_output", [](auto& a) { return a.svNames[4].empty(); }, {"--sv_mate_tmp_output", "m.gz"},
         [](auto& a) { return a.svNames[4] == "m.gz"; }},
        {"SVIntrusionThres", [](auto& a) { return a.svParam.SVIntrusionThres == 10 && !a.svParam.intrusionThresGiven; },
         {"--SVIntrusionThres", "3"},
         [](auto& a) { return a.svParam.SVIntrusionThres == 3 && a.svParam.intrusionThresGiven; }},
        {"MinSVSize", [](auto& a) { return a.svParam.MinSVSize == 150 && !a.svParam.minSVSizeGiven; },
         {"--MinSVSize", "50"}, [](auto& a) { return a.svParam.MinSVSize == 50 && a.svParam.minSVSizeGiven; }},
        {"MaxSVSize", [](auto& a) { return a.svParam.MaxSVSize == 1000000 && !a.svParam.maxSVSizeGiven; },
         {"--MaxSVSize", "5000"}, [](auto& a) { return a.svParam.MaxSVSize == 5000 && a.svParam.maxSVSizeGiven; }},
        // Taken and without an effect.
        {"MinMutLen", [](auto& a) { return a.svParam.MinMutLen == 40; }, {"--MinMutLen", "5", "--gaptolinit", "1",
                                                                          "--svtype", "DEL"},
         [](auto& a) { return a.svParam.MinMutLen == 40 && a.svParam.gaptolinit == 20 && a.svParam.sv_type.empty(); }},
        // The fixture names S1 the tumor and S2 the normal.
        {"normal_sample", [](auto& a) { return a.novoSetup.normalSample == "S2"; },
         {"--normal_sample", "S1", "--tumor_sample", "S2"},
         [](auto& a) { return a.novoSetup.normalSample == "S1" && a.svNames[0] == "S1"; }},
        {"tumor_sample", [](auto& a) { return a.novoSetup.tumorSample == "S1"; },
         {"--tumor_sample", "S2", "--normal_sample", "S1"},
         [](auto& a) { return a.novoSetup.tumorSample == "S2" && a.svNames[1] == "S2"; }},
        {"min_map_qual",
         [](auto& a) {
             // One option feeds three small-variant fields, default 20. The SV bound keeps its own
             // default of 6, so its given mark must be off here.
             const Param& p = a.novoParam;
             return p.min_map_qual == 20 && p.fg_min_map_qual == 20 && p.minMapQualRegion == 20 &&
                    !a.svParam.minMapQGiven;
         },
         {"--min_map_qual", "30"},
         [](auto& a) {
             // When given, the value also reaches the SV detector: 30 replaces its default of 6
             // because no --min_maq_sv is present, and the mark records that it was given.
             const Param& p = a.novoParam;
             return p.min_map_qual == 30 && p.fg_min_map_qual == 30 && p.minMapQualRegion == 30 &&
                    a.svParam.min_mapQ == 30 && a.svParam.minMapQGiven;
         }},
        {"max_isize", [](auto& a) { return a.svParam.max_isize == 1000; }, {"--max_isize", "800"},
         [](auto& a) { return a.svParam.max_isize == 800; }},
        {"min_isize", [](auto& a) { return a.svParam.min_isize == -500; }, {"--min_isize", "-300"},
         [](auto& a) { return a.svParam.min_isize == -300; }},
        {"min_base_qual", [](auto& a) { return a.novoParam.min_base_qual == 15; }, {"--min_base_qual", "12"},
         [](auto& a) { return a.novoParam.min_base_qual == 12 && a.novoParam.min_base_qual_asm == 20; }},
        {"min_base_qual_asm", [](auto& a) { return a.novoParam.min_base_qual_asm == 20; },
         {"--min_base_qual_asm", "11"}, [](auto& a) { return a.novoParam.min_base_qual_asm == 11; }},
        {"min_clip_len", [](auto& a) { return a.novoParam.min_clip_len == 10; }, {"--min_clip_len", "25"},
         [](auto& a) { return a.novoParam.min_clip_len == 25; }},
        {"pcr_indel_model", [](auto& a) { return a.novoParam.pcr_indel_model == 3; }, {"--pcr_indel_model", "HoStile"},
         [](auto& a) { return a.novoParam.pcr_indel_model == 1; }},
        {"phasing", [](auto& a) { return a.novoParam.phasing; }, {"--phasing", "0"},
         [](auto& a) { return !a.novoParam.phasing; }},
        {"phmm_chunk_size", [](auto& a) { return a.novoParam.phmm_chunk_size == 1000; }, {"--phmm_chunk_size", "64"},
         [](auto& a) { return a.novoParam.phmm_chunk_size == 64; }},
        {"phmm_param", [](auto& a) { return a.novoParam.phmm_param.empty(); },
         {"--phmm_param", "insQualCap=40", "--phmm_param", "tumor:mapQualCap=50"},
         [](auto& a) { return a.novoParam.phmm_param == "tumor:mapQualCap=50"; }},
        {"prune_factor", [](auto& a) { return a.novoParam.prune_factor == 2; }, {"--prune_factor", "5"},
         [](auto& a) { return a.novoParam.prune_factor == 5; }},
        {"prune_init_err", [](auto& a) { return a.novoParam.prune_init_err == 0.001; }, {"--prune_init_err", "0.5"},
         [](auto& a) { return a.novoParam.prune_init_err == 0.5; }},
        {"prune_min_lod", [](auto& a) { return a.novoParam.prune_min_lod == 1.0; }, {"--prune_min_lod", "-20"},
         [](auto& a) { return a.novoParam.prune_min_lod == -20; }},
        {"prune_min_seed_lod", [](auto& a) { return a.novoParam.prune_min_seed_lod == 4.0; },
         {"--prune_min_seed_lod", "200"}, [](auto& a) { return a.novoParam.prune_min_seed_lod == 200; }},
        {"prune_max_variants", [](auto& a) { return a.novoParam.prune_max_variants == 100; },
         {"--prune_max_variants", "7"}, [](auto& a) { return a.novoParam.prune_max_variants == 7; }},
        {"trim_adaptor", [](auto& a) { return (a.novoParam.trimFlags & VIdevurizida::kTrimAdaptor) != 0; },
         {"--trim_adaptor=0"}, [](auto& a) { return (a.novoParam.trimFlags & VIdevurizida::kTrimAdaptor) == 0; }},
        {"trim_soft_clip", [](auto& a) { return (a.novoParam.trimFlags & VIdevurizida::kTrimSoftClip) == 0; },
         {"--trim_soft_clip"}, [](auto& a) { return (a.novoParam.trimFlags & VIdevurizida::kTrimSoftClip) != 0; }},
        {"assemble_mode", [](auto& a) { return a.novoParam.assemble_mode == 1; }, {"--assemble_mode", "8"},
         [](auto& a) { return a.novoParam.assemble_mode == 8; }},
        {"resample_depth", [](auto& a) { return a.novoParam.resample_depth == 10000; }, {"--resample_depth", "50"},
         [](auto& a) { return a.novoParam.resample_depth == 50; }},
        {"resample_read_len", [](auto& a) { return a.novoParam.resample_read_len == 100; },
         {"--resample_read_len", "150"}, [](auto& a) { return a.novoParam.resample_read_len == 150; }},
        {"fg_min_base_qual", [](auto& a) { return a.novoParam.fg_min_base_qual == 15; }, {"--fg_min_base_qual", "9"},
         [](auto& a) { return a.novoParam.fg_min_base_qual == 9; }},
        {"fg_min_depth", [](auto& a) { return a.novoParam.fg_min_depth == 0; }, {"--fg_min_depth", "3"},
         [](auto& a) { return a.novoParam.fg_min_depth == 3; }},
        {"fg_min_indel_support", [](auto& a) { return a.novoParam.fg_min_indel_support == 2; },
         {"--fg_min_indel_support", "4"}, [](auto& a) { return a.novoParam.fg_min_indel_support == 4; }},
        {"fg_min_indel_ratio", [](auto& a) { return a.novoParam.fg_min_indel_ratio == widened(0.03f); },
         {"--fg_min_indel_ratio", "0.2"}, [](auto& a) { return a.novoParam.fg_min_indel_ratio == 0.2; }},
        {"fg_min_snp_support", [](auto& a) { return a.novoParam.fg_min_snp_support == 2; },
         {"--fg_min_snp_support", "5"}, [](auto& a) { return a.novoParam.fg_min_snp_support == 5; }},
        {"fg_min_snp_ratio", [](auto& a) { return a.novoParam.fg_min_snp_ratio == widened(0.03f); },
         {"--fg_min_snp_ratio", "0.25"}, [](auto& a) { return a.novoParam.fg_min_snp_ratio == 0.25; }},
        {"fg_min_scaffold_support", [](auto& a) { return a.novoParam.fg_min_scaffold_support == 0; },
         {"--fg_min_scaffold_support", "2"}, [](auto& a) { return a.novoParam.fg_min_scaffold_support == 2; }},
        {"fg_max_haplotype", [](auto& a) { return a.novoParam.fg_max_haplotype == 128; }, {"--fg_max_haplotype", "64"},
         [](auto& a) { return a.novoParam.fg_max_haplotype == 64; }},
        {"fg_extend_softclip", [](auto& a) { return !a.novoParam.fg_extend_softclip; }, {"--fg_extend_softclip", "1"},
         [](auto& a) { return a.novoParam.fg_extend_softclip; }},
        {"fg_extend_softclip_thresh", [](auto& a) { return a.novoParam.fg_extend_softclip_thresh == -10; },
         {"--fg_extend_softclip_thresh", "-4"}, [](auto& a) { return a.novoParam.fg_extend_softclip_thresh == -4; }},
        {"dbsnp", [](auto& a) { return a.novoSetup.dbsnp.empty(); }, {"-d", known},
         [&known](auto& a) { return a.novoSetup.dbsnp == known; }},
        // Repeated known-site lists keep every path, in order.
        {"cosmic", [](auto& a) { return a.novoSetup.cosmic.empty(); }, {"--cosmic", "c1", "--cosmic", "c2"},
         [](auto& a) { return a.novoSetup.cosmic == std::vector<std::string>{"c1", "c2"}; }},
        {"pon", [](auto& a) { return a.novoSetup.pon.empty(); }, {"--pon", "p1", "--pon", "p2"},
         [](auto& a) { return a.novoSetup.pon == std::vector<std::string>{"p1", "p2"}; }},
        {"min_init_tumor_lod", [](auto& a) { return a.novoParam.min_init_tumor_lod == 4.0f; },
         {"--min_init_tumor_lod", "3.3"}, [](auto& a) { return a.novoParam.min_init_tumor_lod == 3.3f; }},
        {"min_init_normal_lod", [](auto& a) { return a.novoParam.min_init_normal_lod == 0.5; },
         {"--min_init_normal_lod", "0.7"}, [](auto& a) { return a.novoParam.min_init_normal_lod == 0.7; }},
        {"min_tumor_lod", [](auto& a) { return a.novoParam.min_tumor_lod == 6.3f; }, {"--min_tumor_lod", "5.1"},
         [](auto& a) { return a.novoParam.min_tumor_lod == 5.1f; }},
        {"min_normal_lod", [](auto& a) { return a.novoParam.min_normal_lod == 2.200000047683716; },
         {"--min_normal_lod", "2.5"}, [](auto& a) { return a.novoParam.min_normal_lod == 2.5; }},
        {"min_dbsnp_normal_lod", [](auto& a) { return a.novoParam.min_dbsnp_normal_lod == 5.5f; },
         {"--min_dbsnp_normal_lod", "4.4"}, [](auto& a) { return a.novoParam.min_dbsnp_normal_lod == 4.4f; }},
        {"max_normal_alt_cnt", [](auto& a) { return a.novoParam.max_normal_alt_cnt == 1; },
         {"--max_normal_alt_cnt", "3"}, [](auto& a) { return a.novoParam.max_normal_alt_cnt == 3; }},
        {"max_normal_alt_qsum", [](auto& a) { return a.novoParam.max_normal_alt_qsum == 20; },
         {"--max_normal_alt_qsum", "30"}, [](auto& a) { return a.novoParam.max_normal_alt_qsum == 30; }},
        {"max_normal_alt_frac", [](auto& a) { return a.novoParam.max_normal_alt_frac == 0.03; },
         {"--max_normal_alt_frac", "0.1"}, [](auto& a) { return a.novoParam.max_normal_alt_frac == 0.1; }},
        {"min_tumor_allele_frac", [](auto& a) { return a.novoParam.min_tumor_allele_frac == 0.03f; },
         {"--min_tumor_allele_frac", "0.05"}, [](auto& a) { return a.novoParam.min_tumor_allele_frac == 0.05f; }},
        {"tumor_contamination_frac", [](auto& a) { return a.novoParam.tumor_contamination_frac == 0; },
         {"--tumor_contamination_frac", "0.02"}, [](auto& a) { return a.novoParam.tumor_contamination_frac == 0.02; }},
        {"normal_contamination_frac", [](auto& a) { return a.novoParam.normal_contamination_frac == 0; },
         {"--normal_contamination_frac", "0.04"},
         [](auto& a) { return a.novoParam.normal_contamination_frac == 0.04; }},
        {"contamination_downsample_mode", [](auto& a) { return a.novoParam.contamination_downsample_mode == 1; },
         {"--contamination_downsample_mode", "0"},
         [](auto& a) { return a.novoParam.contamination_downsample_mode == 0; }},
        {"kmer_sizes", [](auto& a) { return a.novoParam.kmer_sizes == std::vector<int>{10, 25}; },
         {"--kmer_sizes", "+40"}, [](auto& a) { return a.novoParam.kmer_sizes == std::vector<int>{10, 25, 40}; }},
        {"no_mapq_cap", [](auto& a) { return !a.novoParam.filterOn(VIdevurizida::kNoMapqCap); },
         {"--no_mapq_cap", "1"}, [](auto& a) { return a.novoParam.filterOn(VIdevurizida::kNoMapqCap); }},
        {"ignore_normal_lod_loc", [](auto& a) { return !a.novoParam.filterOn(VIdevurizida::kIgnoreNormalLodLoc); },
         {"--ignore_normal_lod_loc", "1"},
         [](auto& a) { return a.novoParam.filterOn(VIdevurizida::kIgnoreNormalLodLoc); }},
        {"filter_str_contraction",
         [](auto& a) { return !a.novoParam.filterOn(VIdevurizida::kFilterStrContraction); },
         {"--filter_str_contraction", "1"},
         [](auto& a) { return a.novoParam.filterOn(VIdevurizida::kFilterStrContraction); }},
        {"max_error_per_read", [](auto& a) { return a.novoParam.max_error_per_read == 2.0; },
         {"--max_error_per_read", "1.5"}, [](auto& a) { return a.novoParam.max_error_per_read == 1.5; }},
        {"clip_by_minbq", [](auto& a) { return a.novoParam.clip_by_minbq; }, {"--clip_by_minbq", "0"},
         [](auto& a) { return !a.novoParam.clip_by_minbq; }},
        {"trim_primer", [](auto& a) { return a.novoParam.trim_primer.empty(); }, {"--trim_primer", "amp.txt"},
         [](auto& a) { return a.novoParam.trim_primer == "amp.txt"; }},
        {"filter_t_alt_frac", [](auto& a) { return a.novoParam.filter_t_alt_frac == 0.029999999329447746; },
         {"--filter_t_alt_frac", "0.07"}, [](auto& a) { return a.novoParam.filter_t_alt_frac == 0.07; }},
        {"min_normalLOD_active", [](auto& a) { return a.novoParam.min_normalLOD_active == 1.0; },
         {"--min_normalLOD_active", "2"}, [](auto& a) { return a.novoParam.min_normalLOD_active == 2; }},
        {"max_normalAlt_active", [](auto& a) { return a.novoParam.max_normalAlt_active == 4; },
         {"--max_normalAlt_active", "6"}, [](auto& a) { return a.novoParam.max_normalAlt_active == 6; }},
        {"max_fisher_pv_active", [](auto& a) { return a.novoParam.max_fisher_pv_active == 0; },
         {"--max_fisher_pv_active", "0.01"}, [](auto& a) { return a.novoParam.max_fisher_pv_active == 0.01; }},
        {"area_info", [](auto& a) { return a.novoSetup.areaInfo.empty(); }, {"--area_info", dir.file("area.txt")},
         [this](auto& a) { return a.novoSetup.areaInfo == dir.file("area.txt"); }},
        {"given", [](auto& a) { return a.novoSetup.given.empty() && !a.svDisabled; }, {"--given", known},
         [&known](auto& a) { return a.novoSetup.given == known && a.svDisabled; }},
        {"ann_entropy", [](auto& a) { return !a.novoParam.ann_entropy; }, {"--ann_entropy"},
         [](auto& a) { return a.novoParam.ann_entropy; }},
        {"bam_output", [](auto& a) { return a.novoSetup.bamOutput.empty(); }, {"--bam_output", dir.file("h.bam")},
         [this](auto& a) { return a.novoSetup.bamOutput == dir.file("h.bam"); }},
        {"indel:chrx:syn_cluster_min_ed", [](auto& a) { return a.synThresholds.rows[SynThresholds::IndelChrx][10] == 0; },
         {"--syn_mode", "--indel:chrx:syn_cluster_min_ed", "3"},
         [](auto& a) { return a.synThresholds.rows[SynThresholds::IndelChrx][10] == 3; }},
        {"sv_mask_ext", [](auto& a) { return a.sv_mask_ext == 0; }, {"--sv_mask_ext", "250"},
         [](auto& a) { return a.sv_mask_ext == 250; }},
        {"sv_map_cmd", [](auto& a) { return a.sv_map_cmd == nullptr; }, {"--sv_map_cmd", "mapper -x"},
         [](auto& a) { return a.sv_map_cmd && std::string(a.sv_map_cmd) == "mapper -x"; }},
        {"output_sv_pileup", [](auto& a) { return !a.output_sv_pileup; }, {"--output_sv_pileup"},
         [](auto& a) { return a.output_sv_pileup; }},
        {"sv_debug", [](auto& a) { return !a.sv_debug; }, {"--sv_debug"}, [](auto& a) { return a.sv_debug; }},
        {"read_flag_mask", [](auto& a) { return a.novoParam.read_flag_mask.empty(); }, {"--read_flag_mask", "drop=0x800"},
         [](auto& a) {
             // The text goes to both parameter sets, and the small-variant detector also turns it
             // into bits. The plain mask checked at the end of this test, 0x360704, lacks 0x800,
             // so the bit can only come from the option.
             return a.novoParam.read_flag_mask == "drop=0x800" && a.svParam.read_flag_mask == "drop=0x800" &&
                    (a.snvDetector->param.readFlagMask & 0x800) == 0x800u;
         }},
        {"disable_detector", [](auto& a) { return !a.svDisabled && !a.snvIndelDisabled; },
         {"--disable_detector", "SV"}, [](auto& a) { return a.svDisabled && !a.snvIndelDisabled; }},
        {"enable_detector", [](auto& a) { return !a.svDisabled; },
         {"--disable_detector", "sv", "--enable_detector", "sv"}, [](auto& a) { return !a.svDisabled; }},
        {"keep_tmp_output", [](auto& a) { return !a.keep_tmp_output; }, {"--keep_tmp_output"},
         [](auto& a) { return a.keep_tmp_output; }},
        {"pre_output", [](auto& a) { return a.novoSetup.vcfOutput.empty(); }, {"--pre_output", "pre.vcf.gz"},
         [](auto& a) { return a.novoSetup.vcfOutput == "pre.vcf.gz" && a.novoSetup.novoOutputName.empty(); }},
        {"keep_overlap", [](auto& a) { return a.novoParam.keep_overlap == 1; }, {"--keep_overlap", "0"},
         [](auto& a) { return a.novoParam.keep_overlap == 0; }},
    };
    // No option beyond the fixture's sample names, so what it holds are the defaults.
    const std::unique_ptr<Pelorix> plain = make({});
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_TRUE(c.atDefault(*plain));
        // A new object for each row, so that one row's options cannot reach the next.
        const std::unique_ptr<Pelorix> set = make(c.given);
        EXPECT_TRUE(c.applied(*set));
    }
    // The fixed fields and the derived names of a plain run.
    EXPECT_TRUE(plain->novoParam.psAnnotations);
    // The mask differs from the fixed part below by 0x500, the SAM bits for duplicate (0x400) and
    // secondary (0x100) reads. The bits for unmapped (0x4) and failed quality checks (0x200) are
    // in both.
    EXPECT_EQ(plain->novoParam.readFlagMask, 0x360704u);
    EXPECT_EQ(plain->novoParam.readFlagFixed, 0x360204u);
    EXPECT_EQ(plain->novoParam.synMode, 0);
    EXPECT_EQ(plain->svParam.syn_mode, 0);
    EXPECT_EQ(plain->outputPath, "out.vcf.gz");
    // The SV evidence and small-variant names of a plain run are the output name with a suffix.
    // Keeping the output name in front puts the temporaries in its directory and keeps runs with
    // different outputs apart.
    EXPECT_EQ(plain->svNames[2], "out.vcf.gz_sv.data");
    EXPECT_EQ(plain->novoSetup.novoOutputName, "out.vcf.gz_pre.vcf.gz");
    // Unquoted: the header line quotes it once.
    EXPECT_EQ(plain->novoSetup.commandLine, "driver --algo Pelorix --tumor_sample S1 --normal_sample S2 out.vcf.gz");
    // One bit per run mode, tested elsewhere as 1u << mode. The value 3 sets bits 0 and 1; a merge
    // run below has bit 0 and the MODE_NON_TRAVERSAL bit instead.
    EXPECT_EQ(plain->supportedModes(), 3u);
}

TEST_F(PelorixTest, OptionsApplyInTheirFixedOrder)
{
    // The fg ratio bounds follow filter_t_alt_frac, which follows
    // min_tumor_allele_frac narrowed to a float, whatever the command-line order.
    auto a = make({"--fg_min_snp_ratio", "0.5", "--min_tumor_allele_frac", "0.1"});
    // The chain with numbers: 0.1 is narrowed to 0.1f and becomes filter_t_alt_frac, held in a
    // double as about 0.1000000015. Comparing with the plain double 0.1 would fail.
    EXPECT_EQ(a->novoParam.filter_t_alt_frac, widened(0.1f));
    // Not given, so it takes over filter_t_alt_frac.
    EXPECT_EQ(a->novoParam.fg_min_indel_ratio, widened(0.1f));
    // Given, so it leaves the chain, even though it stands before the allele fraction on the
    // command line.
    EXPECT_EQ(a->novoParam.fg_min_snp_ratio, 0.5);
    a = make({"--filter_t_alt_frac", "0.2", "--min_tumor_allele_frac", "0.1"});
    // A given filter_t_alt_frac cuts the link to the allele fraction: 0.1 no longer passes
    // through, and the foreground ratio takes 0.2.
    EXPECT_EQ(a->novoParam.filter_t_alt_frac, 0.2);
    EXPECT_EQ(a->novoParam.fg_min_snp_ratio, 0.2);
    // min_maq_sv decides the SV bound; the given byte comes from min_map_qual.
    a = make({"--min_maq_sv", "3", "--min_map_qual", "30"});
    // 3 stands although min_map_qual comes later on the command line with 30; by itself,
    // min_map_qual would have set this to 30.
    EXPECT_EQ(a->svParam.min_mapQ, 3);
    // With --min_maq_sv alone this stays 0, as the table of defaults shows. So the mark tells that
    // min_map_qual was given, not where min_mapQ came from.
    EXPECT_EQ(a->svParam.minMapQGiven, 1);
    EXPECT_EQ(a->novoParam.min_map_qual, 30);
    // trim_primer is applied after clip_by_minbq.
    a = make({"--trim_primer", "amp.txt", "--clip_by_minbq", "0"});
    // Primer trimming switches clipping by base quality back on, overriding an explicit 0.
    EXPECT_TRUE(a->novoParam.clip_by_minbq);
    // trim_adaptor without a value sets the bit, with one sets or clears it.
    for (const auto& [arg, on] : std::vector<std::pair<std::string, bool>>{
             {"--trim_adaptor=0", false}, {"--trim_adaptor=1", true}, {"--trim_adaptor", true}}) {
        // The first argument clears the bit, which is on by default, so the bare form and =1 have
        // to set it again to pass.
        a = make({"--trim_adaptor=0", arg});
        EXPECT_EQ((a->novoParam.trimFlags & VIdevurizida::kTrimAdaptor) != 0, on) << arg;
    }
    // The second rows of the sample names behave as the first; the last value counts.
    a = make({"--tumor_sample", "S1", "--normal_sample", "S1", "--tumor_sample", "S2"});
    // With the name make() puts in front, the tumor is set to S1, S1 and then S2.
    EXPECT_EQ(a->novoSetup.tumorSample, "S2");
    // The SV side keeps its own copy of the sample names, so it must follow the last value too.
    EXPECT_EQ(a->svNames[1], "S2");
    // S2 from make() is replaced by the S1 given here.
    EXPECT_EQ(a->novoSetup.normalSample, "S1");
    // Repeated options: the last value wins, detectors in order, merge modes last.
    a = make({"--prune_factor", "3", "--prune_factor", "4", "--sv_mask_ext", "5", "--sv_mask_ext", "6",
              "--disable_detector", "sv,snv_indel", "--enable_detector", "snv_indel"});
    EXPECT_EQ(a->novoParam.prune_factor, 4);
    EXPECT_EQ(a->sv_mask_ext, 6);
    // The two lists work as successive steps: both detectors go off, then snv_indel comes back on.
    // Set-up raises no error, so the check against disabling both must look at the final state,
    // not at each step.
    EXPECT_TRUE(a->svDisabled);
    EXPECT_FALSE(a->snvIndelDisabled);
    // kmer_sizes: C notation, replacing or appending.
    a = make({"--kmer_sizes", "15,0x1f"});
    // Without a leading + the list replaces the default 10 and 25. The entry 0x1f is hexadecimal
    // for 31.
    EXPECT_EQ(a->novoParam.kmer_sizes, (std::vector<int>{15, 31}));
    // pcr_indel_model: an existing file keeps the code and stores the path.
    const std::string model = dir.file("pcr.model");
    // An empty file is enough: set-up accepts the path because the file exists.
    std::fclose(std::fopen(model.c_str(), "w"));
    a = make({"--pcr_indel_model", model});
    // 3 is the default code. A name such as hostile or aggressive changes it (1 and 2), while a
    // file path leaves it alone.
    EXPECT_EQ(a->novoParam.pcr_indel_model, 3);
    EXPECT_EQ(a->novoParam.pcrIndelModelFile, model);
}

TEST_F(PelorixTest, ValueChecksNameTheOptionAndTheValue)
{
    struct Case {
        // Tried one set at a time, each on a new object.
        std::vector<std::string> args;
        // Compared as a whole, including the final newline that some messages have and others
        // lack.
        std::string message; // "" when accepted
    };
    // Text that is not fully a number, such as abc, 12x or nan, is invalid. A number too large to
    // hold, such as 99999999999999999999 or 1e999, counts as out of range. Messages repeat the
    // value as typed but print floating-point bounds with six decimals. Bounds are inclusive, so
    // -20 passes for prune_min_lod and -20.5 does not.
    const std::vector<Case> cases = {
        {{"--min_base_qual", "256"}, "Error: Pelorix: min_base_qual val 256 is out of range [0, 255]\n"},
        {{"--min_base_qual", "-1"}, "Error: Pelorix: min_base_qual val -1 is out of range [0, 255]\n"},
        {{"--prune_factor", "-1"}, "Error: Pelorix: prune_factor val -1 is not an integer >= 0\n"},
        {{"--prune_factor", "abc"}, "Error: Pelorix: Invalid prune_factor value abc\n"},
        {{"--prune_factor", "12x"}, "Error: Pelorix: Invalid prune_factor value 12x\n"},
        {{"--prune_factor", "99999999999999999999"},
         "Error: Pelorix: prune_factor val 99999999999999999999 is not an integer >= 0\n"},
        {{"--prune_init_err", "1.5"}, "Error: Pelorix: prune_init_err val 1.5 is out of range [0.000000, 1.000000]\n"},
        {{"--min_tumor_lod", "-1"}, "Error: Pelorix: min_tumor_lod val -1 is not a double >= 0.000000\n"},
        {{"--min_tumor_lod", "1e999"}, "Error: Pelorix: min_tumor_lod val 1e999 is not a double >= 0.000000\n"},
        {{"--min_tumor_lod", "nan"}, "Error: Pelorix: Invalid min_tumor_lod value nan\n"},
        {{"--prune_min_lod", "-20"}, ""},
        {{"--prune_min_lod", "-20.5"},
         "Error: Pelorix: prune_min_lod val -20.5 is out of range [-20.000000, 200.000000]\n"},
        {{"--trim_adaptor=2"}, "Error: Pelorix: trim_adaptor val 2 is out of range [0, 1]\n"},
        {{"--sv_mask_ext", "-5"}, "Error: Pelorix: sv_mask_ext val -5 is not an integer >= 0\n"},
        {{"--snv:syn_max_pv", "-1", "--syn_mode"}, "Error: Pelorix: snv:syn_max_pv val -1 is not a double >= 0.000000\n"},
        // Negative defaults can be given back.
        {{"--min_isize", "-500", "--fg_extend_softclip_thresh", "-10"}, ""},
        // The first bad value in application order is the one reported.
        {{"--min_maq_sv", "300", "--min_base_qual", "300"},
         "Error: Pelorix: min_base_qual val 300 is out of range [0, 255]\n"},
        {{"--pcr_indel_model", "/no/such/model"}, "Pelorix: invalid PCR indel model /no/such/model"},
        {{"--kmer_sizes", "+12a"}, "Pelorix: kmer size list 12a"},
    };
    for (const Case& c : cases) {
        // Options written with = are a single argument, so the second entry has to be checked
        // before it is read.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(errorOf(c.args), c.message);
    }
}

TEST_F(PelorixTest, RunChecksFireInOrder)
{
    const std::string given = videvurizida::indexedVcf(dir, "given.vcf", "chr1\t100\t.\tA\tC\t.\tPASS\t.\n");
    // dbSNP on other contig names would match no site.
    const std::string renamed = videvurizida::indexedVcf(dir, "renamed.vcf", "1\t100\t.\tA\tC\t.\tPASS\t.\n");
    struct Case {
        std::vector<std::string> args;
        // Some checks apply to one mode only: the same --given is accepted in a sharded run that
        // names no evidence files, while a merge is refused in a run with reads.
        uint32_t mode;
        // Off where a missing output is the point, or where the case supplies its own file names.
        // It must also be off for the lone --tumor_sample: the appended out.vcf.gz would otherwise
        // be taken as its value, and nothing would be reported.
        bool withOutput;
        // "" means the construction must succeed.
        std::string message;
    };
    // Each rejected case shows which check speaks first. Naming both detectors as disabled fails,
    // but --given with --disable_detector snv_indel passes, because --given switches the SV
    // detector off only after that check. In a sharded run, naming one evidence file gives the
    // message that lists both options.
    const std::vector<Case> cases = {
        {{"--no_such_option"}, MODE_TRAVERSAL, true, "Pelorix: unknown option "},
        {{"--tumor_sample"}, MODE_TRAVERSAL, false, "Pelorix: unknown option "},
        {{"--disable_detector", "sv,indel"}, MODE_TRAVERSAL, true, "Error: Pelorix: Unknown detector indel\n"},
        {{"--disable_detector", "sv,snv_indel"}, MODE_TRAVERSAL, true,
         "Pelorix: sv and snv_indel detectors cannot be both disabled\n"},
        {{"--disable_detector", "sv", "--sv_solver"}, MODE_TRAVERSAL, true,
         "Pelorix: Cannot run --sv_solver when --disable_detector sv is on\n"},
        // given disables the SV detector only after that check.
        {{"--given", given, "--disable_detector", "snv_indel"}, MODE_TRAVERSAL, true, ""},
        {{"--dbsnp", renamed}, MODE_TRAVERSAL, true,
         "Pelorix: Contigs in vcf " + renamed + " are not compatible with reference"},
        {{}, MODE_TRAVERSAL, false, "Pelorix: missing output file"},
        {{"a.vcf.gz", "b.vcf.gz"}, MODE_TRAVERSAL, false, "Pelorix: extra argument after output"},
        {{"--merge", "a.vcf.gz", "b.vcf.gz"}, MODE_TRAVERSAL, false,
         "Pelorix: --merge must not have input reference or bam files"},
        {{"--merge", "a.vcf.gz"}, MODE_NON_TRAVERSAL, false, "Pelorix: no partial files for merge"},
        {{"--merge_sv_mate", "a.vcf.gz", "b"}, MODE_NON_TRAVERSAL, false,
         ""},
        {{"--sv_solver"}, MODE_SHARDED, true, "Pelorix: --sv_solver and sharded mode are exclusive"},
        {{"--pre_output", "p.vcf.gz"}, MODE_SHARDED, true, "Pelorix: sharded mode doesn't need --pre_output\n"},
        {{"--sv_data_tmp_output", "d"}, MODE_SHARDED, true,
         "Pelorix: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n"},
        {{"--given", given}, MODE_SHARDED, true, ""},
        {{"--sv_solver", "--pre_output", "p", "--sv_data_tmp_output", "d"}, MODE_TRAVERSAL, true,
         "Pelorix: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Must be set before errorOf(), as the constructor reads it. Each case sets it, so none
        // inherits the mode of the case before.
        ctx.mode = c.mode;
        EXPECT_EQ(errorOf(c.args, c.withOutput), c.message);
    }
    // Where the small variants go.
    ctx.mode = MODE_SHARDED;
    auto a = make({"--sv_data_tmp_output", "d", "--sv_mate_tmp_output", "m"});
    // A sharded run has no later step that merges SV calls, so the small variants go straight to
    // the output and the evidence to the two named files.
    EXPECT_EQ(a->snvVcfPath, "out.vcf.gz");
    EXPECT_EQ(a->svDataPath, "d");
    EXPECT_EQ(a->svMatePath, "m");
    ctx.mode = MODE_TRAVERSAL;
    a = make({"--disable_detector", "sv", "--pre_output", "p.vcf.gz"});
    // With the SV detector off there is nothing to merge into the small variants, so they are
    // written directly to the output.
    EXPECT_EQ(a->snvVcfPath, "out.vcf.gz");
    // The path from --pre_output, p.vcf.gz, is replaced: no intermediate file is needed.
    EXPECT_EQ(a->novoSetup.vcfOutput, "out.vcf.gz");
    ctx.mode = MODE_NON_TRAVERSAL;
    // No output is appended, because in a merge the first positional argument is the output and
    // those after it are the inputs.
    a = make({"--merge_sv_data", "--merge", "a.vcf.gz", "p1", "p2"}, false);
    EXPECT_EQ(a->mergeMode, 1);
    // a.vcf.gz is not in the list, and the partial files keep their command-line order.
    EXPECT_EQ(a->partialFiles, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(a->supportedModes(), 1u | 1u << MODE_NON_TRAVERSAL);
}

TEST_F(PelorixTest, SynModeChangesDefaultsAndReadsTheThresholds)
{
    // True when each of the listed syn defaults has taken effect: the PCR model goes from 3 to 0,
    // the three mapping-quality bounds from 20 to 6, the assemble mode from 1 to 4, the errors per
    // read from 2.0 to 3.0, and two filters come on. False only says that at least one of them has
    // not.
    auto changed = [](const Pelorix& a) {
        const Param& p = a.novoParam;
        return p.pcr_indel_model == 0 && p.filterOn(VIdevurizida::kNoMapqCap) &&
               p.filterOn(VIdevurizida::kIgnoreNormalLodLoc) && p.min_map_qual == 6 && p.fg_min_map_qual == 6 &&
               p.minMapQualRegion == 6 && p.assemble_mode == 4 && p.max_error_per_read == 3.0;
    };
    // A table nobody has touched, the yardstick for the cells that must not move.
    const SynThresholds initial;
    auto a = make({"--syn_mode", "--snv:syn_max_pv", "0.02"});
    // The small-variant side stores a level, and --syn_mode alone means 4. The SV side below only
    // stores on or off.
    EXPECT_EQ(a->novoParam.synMode, 4);
    EXPECT_EQ(a->svParam.syn_mode, 1);
    // The mask extension is 0 in a plain run; --syn_mode raises it unless --sv_mask_ext is given.
    EXPECT_EQ(a->sv_mask_ext, 1000);
    EXPECT_TRUE(changed(*a));
    // Only the snv row's cell moves.
    for (int cls = 0; cls < SynThresholds::kClasses; cls++)
        for (int t = 0; t < SynThresholds::kPerClass; t++)
            EXPECT_EQ(a->synThresholds.rows[cls][t],
                      cls == SynThresholds::Snv && t == 4 ? 0.02 : initial.rows[cls][t])
                << cls << " " << t;
    // The chrX row is separate: snv:syn_max_pv does not spill over into snv:chrx, which keeps
    // 0.05.
    EXPECT_EQ(a->synThresholds.rows[SynThresholds::SnvChrx][4], 0.05);
    // Each object holds its own table.
    EXPECT_EQ(make({"--syn_mode"})->synThresholds.rows[SynThresholds::Snv][4], 0.0075);

    // Given options win over the syn defaults; an explicit mask wins.
    a = make({"--syn_mode", "--min_map_qual", "20", "--assemble_mode", "1", "--no_mapq_cap", "0",
              "--pcr_indel_model", "aggressive", "--sv_mask_ext", "7"});
    // 20 is also the default outside syn mode. What counts is that the option was given, not that
    // its value is unusual; otherwise syn mode would put 6 here.
    EXPECT_EQ(a->novoParam.min_map_qual, 20);
    EXPECT_EQ(a->novoParam.fg_min_map_qual, 20);
    EXPECT_EQ(a->novoParam.minMapQualRegion, 20);
    // Again the ordinary default given on purpose, where syn mode alone would choose 4.
    EXPECT_EQ(a->novoParam.assemble_mode, 1);
    // An explicit 0 has to clear a filter that syn mode would switch on.
    EXPECT_FALSE(a->novoParam.filterOn(VIdevurizida::kNoMapqCap));
    EXPECT_EQ(a->novoParam.pcr_indel_model, 2);
    // 7 instead of the 1000 that --syn_mode brings.
    EXPECT_EQ(a->sv_mask_ext, 7);

    // Without syn mode the thresholds are checked and ignored.
    EXPECT_EQ(errorOf({"--snv:syn_max_pv", "x"}), "Error: Pelorix: Invalid snv:syn_max_pv value x\n");
    a = make({"--snv:syn_max_pv", "0.02"});
    // The value was parsed and checked but not stored, so the cell keeps its initial 0.0075 rather
    // than 0.02.
    EXPECT_EQ(a->synThresholds.rows[SynThresholds::Snv][4], 0.0075);
    EXPECT_FALSE(changed(*a));

    // The environment wins over the option.
    setenv("syndbgmode", "0", 1);
    a = make({"--syn_mode", "--snv:syn_max_pv", "0.02"});
    // The value 0 switches syn mode off although --syn_mode is on the command line.
    EXPECT_EQ(a->novoParam.synMode, 0);
    EXPECT_EQ(a->svParam.syn_mode, 0);
    // The 1000 of --syn_mode is dropped together with the mode.
    EXPECT_EQ(a->sv_mask_ext, 0);
    EXPECT_FALSE(changed(*a));
    // The threshold option falls back to being checked and ignored, just as without --syn_mode.
    EXPECT_EQ(a->synThresholds.rows[SynThresholds::Snv][4], 0.0075);
    setenv("syndbgmode", "2", 1);
    // No --syn_mode here: the variable alone turns the mode on, and with it the threshold options.
    a = make({"--indel:syn_max_pv", "0.3"});
    EXPECT_EQ(a->novoParam.synMode, 2);
    // Level 2 becomes 1, since the SV side only knows on or off.
    EXPECT_EQ(a->svParam.syn_mode, 1);
    EXPECT_TRUE(changed(*a));
    EXPECT_EQ(a->synThresholds.rows[SynThresholds::Indel][4], 0.3);
    // The other syn defaults are in place, but the mask extension stays at 0 when the mode comes
    // from the variable at level 2.
    EXPECT_EQ(a->sv_mask_ext, 0);
    setenv("syndbgmode", "5", 1);
    // No option is needed to trigger this: the variable is checked in each construction, and 4 is
    // the highest level. The fixture's destructor removes the bad value.
    EXPECT_EQ(errorOf({}), "Error: Pelorix: syndbgmode val 5 is out of range [0, 4]\n");
}

TEST_F(PelorixTest, HelpListsTheRowsWithHelpAndParsesNothing)
{
    // Read from the registry, so the rows can be examined without building an algo.
    const OptionDef* table = algoRegistry().at("Pelorix")->options();
    std::vector<std::string> withHelp;
    int rows = 0;
    // The table has no length of its own: a row with a null name ends it. Rows without help text
    // still count as options but are left out of withHelp.
    for (const OptionDef* r = table; r->name; ++r, ++rows)
        if (r->help)
            withHelp.push_back(r->name);
    // Adding or removing an option changes this number, and may move the fixed positions checked
    // below as well.
    EXPECT_EQ(rows, 155);
    const std::vector<std::string> expected = {
        "normal_sample", "tumor_sample", "min_base_qual", "pcr_indel_model", "phasing", "prune_factor",
        "trim_adaptor", "trim_soft_clip", "dbsnp", "cosmic", "pon", "min_init_tumor_lod", "min_init_normal_lod",
        "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod", "tumor_contamination_frac",
        "normal_contamination_frac", "trim_primer", "given", "disable_detector"};
    // Order matters here too: the list follows the table from top to bottom.
    EXPECT_EQ(withHelp, expected);
    // Rows are pinned by position: the same threshold for snv and indel lies 14 rows apart, at 85
    // and 99. A row inserted ahead of them shifts these checks even when the total above has been
    // corrected.
    EXPECT_STREQ(table[85].name, "snv:syn_min_tlod_lowmq");
    EXPECT_STREQ(table[99].name, "indel:syn_min_tlod_lowmq");
    EXPECT_STREQ(table[140].name, "indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq");
    // The first row after the thresholds; together with row 140 it fixes where that block ends.
    EXPECT_STREQ(table[141].name, "sv_mask_ext");

    ctx.mode = MODE_HELP;
    // Capturing has to start before make(), because the usage text is printed during construction.
    testing::internal::CaptureStderr();
    // The value 999 is out of range, --bogus is unknown and the output is missing. Each would stop
    // a normal run, so getting an object back shows that help mode looks at none of them.
    const auto a = make({"--min_base_qual", "999", "--bogus"}, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Usage for Pelorix:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo Pelorix [algo_options] output.vcf[.gz]\n\nOptions for Pelorix:\n",
                        0),
              0u)
        << err;
    // Each search starts where the previous name was found, so the names must appear in table
    // order. A name that is missing leaves the position unchanged, and the rest are still checked.
    size_t at = 0;
    for (const std::string& name : expected) {
        const size_t found = err.find("--" + name, at);
        EXPECT_NE(found, std::string::npos) << name;
        at = found == std::string::npos ? at : found;
    }
    // An option without help text works but must not be listed; --syn_mode is one of them.
    EXPECT_EQ(err.find("--syn_mode"), std::string::npos);
    // Help mode has to count as supported, or the object could not be used in the mode it was
    // built for.
    EXPECT_NE(a->supportedModes() & (1u << MODE_HELP), 0u);
}

} // namespace
