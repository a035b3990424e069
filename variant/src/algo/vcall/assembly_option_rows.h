#ifndef VARIANT_ALGO_VCALL_ASSEMBLY_OPTION_ROWS_H
#define VARIANT_ALGO_VCALL_ASSEMBLY_OPTION_ROWS_H

// The option rows that the assembling callers (Haplotyper, Dravolin) spell
// alike, taken by Haplotyper::takeAssemblyOption; each lists them in its own
// table, in its own order. VIdevurizida2 reads its assembly settings with the
// same takeFeatureGraphOption.
//
// Counts, sizes and thresholds that cannot be negative start at 0; options
// whose negative values mean something (assemble_qlen -1: twice the pool's
// threads) or that are read as switches (0 or not 0) take any int.

#include <climits>
#include <string>

#include "base/OptionParser.h"

namespace assembly_options {

inline constexpr OptionDef kEmitMode = {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)",
                                        OptionKind::Word, 0, 0, "variant|confident|all|gvcf", ": unknown emit mode "};
inline constexpr OptionDef kGqBands = {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)",
                                       OptionKind::Text, 0, 0, nullptr, ": invalid GQ bands "};
inline constexpr OptionDef kKmerMissingRate = {"kmer_missing_rate", 1, 0, nullptr, OptionKind::Real, 0, 1};
inline constexpr OptionDef kMaxAltAlleles = {"max_alt_alleles", 1, 0, nullptr, OptionKind::Int, 0, INT_MAX, nullptr,
                                             ": invalid max_alt_alleles "};
inline constexpr OptionDef kMinBaseQual = {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)",
                                           OptionKind::Int, 0, 255, nullptr, ": invalid min_base_qual "};
inline constexpr OptionDef kMinMapQual = {"min_map_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr,
                                          ": invalid min_map_qual "};
inline constexpr OptionDef kPhmmChunkSize = {"phmm_chunk_size", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kPloidy = {"ploidy", 1, 0, "Sample ploidy (default: 2)", OptionKind::Int, 1, INT_MAX,
                                      nullptr, ": invalid ploidy "};
inline constexpr OptionDef kPruneFactor = {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)",
                                           OptionKind::Int, 0};
inline constexpr OptionDef kRefconfMargin = {"refconf_margin", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kTrimSoftClip = {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"};
inline constexpr OptionDef kAssembleMode = {"assemble_mode", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kAssembleQlen = {"assemble_qlen", 1, 0, nullptr, OptionKind::Int};
inline constexpr OptionDef kResampleDepth = {"resample_depth", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kResampleReadLen = {"resample_read_len", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kFgMinBaseQual = {"fg_min_base_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr,
                                             ": invalid fg_min_base_qual "};
inline constexpr OptionDef kFgMinDepth = {"fg_min_depth", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kFgMinIndelSupport = {"fg_min_indel_support", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kFgMinIndelRatio = {"fg_min_indel_ratio", 1, 0, nullptr, OptionKind::Real, 0, 1};
inline constexpr OptionDef kFgMinSnpSupport = {"fg_min_snp_support", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kFgMinSnpRatio = {"fg_min_snp_ratio", 1, 0, nullptr, OptionKind::Real, 0, 1};
inline constexpr OptionDef kFgMinScaffoldSupport = {"fg_min_scaffold_support", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kFgMaxHaplotype = {"fg_max_haplotype", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kFgExtendSoftclip = {"fg_extend_softclip", 1, 0, nullptr, OptionKind::Int};
inline constexpr OptionDef kFgExtendSoftclipThresh = {"fg_extend_softclip_thresh", 1, 0, nullptr, OptionKind::Int};
inline constexpr OptionDef kBamOutput = {"bam_output", 1, 0, nullptr};
// A region of at most 0 bases would be taken as 1.
inline constexpr OptionDef kMaxRegionSize = {"max_region_size", 1, 0, nullptr, OptionKind::Int, 1};
// Detection lags the walk by this much; ahead of it the reads are not loaded.
inline constexpr OptionDef kRegionExtension = {"region_extension", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kExpectDcovMK = {"expect_dcov_MK", 1, 0, nullptr, OptionKind::Int, 0};
inline constexpr OptionDef kOutputAssembleMetric = {"output_assemble_metric", 0, 0, nullptr};
inline constexpr OptionDef kCleanNocallBase = {"clean_nocall_base", 1, 0, nullptr, OptionKind::Int};
inline constexpr OptionDef kReadFlagMask = {"read_flag_mask", 1, 0, nullptr};
inline constexpr OptionDef kCoalignHap = {"coalign_hap", 1, 0, nullptr, OptionKind::Int};

// Reads the assemble-mode, resampling and feature-graph options into the
// fields of the same names, which the assembling callers' settings share;
// whether the option was one of them.
template <class Param>
bool takeFeatureGraphOption(const std::string& option, const OptionParser& parser, Param& p)
{
    if (option == "assemble_mode")
        p.assemble_mode = parser.intValue();
    else if (option == "resample_depth")
        p.resample_depth = parser.intValue();
    else if (option == "resample_read_len")
        p.resample_read_len = parser.intValue();
    else if (option == "fg_min_base_qual")
        p.fg_min_base_qual = parser.intValue();
    else if (option == "fg_min_depth")
        p.fg_min_depth = parser.intValue();
    else if (option == "fg_min_indel_support")
        p.fg_min_indel_support = parser.intValue();
    else if (option == "fg_min_indel_ratio")
        p.fg_min_indel_ratio = parser.realValue();
    else if (option == "fg_min_snp_support")
        p.fg_min_snp_support = parser.intValue();
    else if (option == "fg_min_snp_ratio")
        p.fg_min_snp_ratio = parser.realValue();
    else if (option == "fg_min_scaffold_support")
        p.fg_min_scaffold_support = parser.intValue();
    else if (option == "fg_max_haplotype")
        p.fg_max_haplotype = parser.intValue();
    else if (option == "fg_extend_softclip")
        p.fg_extend_softclip = parser.intValue() == 1;
    else if (option == "fg_extend_softclip_thresh")
        p.fg_extend_softclip_thresh = parser.intValue();
    else
        return false;
    return true;
}

} // namespace assembly_options

#endif
