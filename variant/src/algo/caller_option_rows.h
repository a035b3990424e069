#ifndef VARIANT_ALGO_CALLER_OPTION_ROWS_H
#define VARIANT_ALGO_CALLER_OPTION_ROWS_H

// The option rows that every caller spells alike, taken by
// VariantCallAlgo::takeCallerOption; each caller lists those it has in its
// own table, in its own order.

#include "base/OptionParser.h"

namespace caller_options {

// Confidences are phred scores: none is negative, and the bound, far above
// the quality of any site, only keeps a typo such as 1e20 from passing.
inline constexpr double kMaxConfidence = 1e9;

inline constexpr OptionDef kAnnotation = {"annotation", 1, 0,
                                          "Annotations to include, or exclude using '!' prefix"};
inline constexpr OptionDef kDbsnp = {"dbsnp", 1, 'd', "dbSNP file"};
inline constexpr OptionDef kCallConf = {"call_conf", 1, 0, "Call confidence level (default: 30)",
                                        OptionKind::Real, 0, kMaxConfidence};
inline constexpr OptionDef kEmitConf = {"emit_conf", 1, 0, "Emit confidence level (default: 30)",
                                        OptionKind::Real, 0, kMaxConfidence};
// The words are the modes in EmitMode order; a caller with a gvcf mode has
// its own row.
inline constexpr OptionDef kEmitMode = {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)",
                                        OptionKind::Word, 0, 0, "variant|confident|all", ": unknown emit mode "};
inline constexpr OptionDef kGenotypeModel = {
    "genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)",
    OptionKind::Word, 0, 0, "coalescent|multinomial", ": unknown genotype model "};
inline constexpr OptionDef kGiven = {"given", 1, 0, "Call only the variants given in a vcf file"};
inline constexpr OptionDef kMerge = {"merge", 0, 0, nullptr};
// Priors are probabilities.
inline constexpr OptionDef kSnpHeterozygosity = {"snp_heterozygosity", 1, 0, nullptr, OptionKind::Real, 0, 1};
inline constexpr OptionDef kIndelHeterozygosity = {"indel_heterozygosity", 1, 0, nullptr, OptionKind::Real, 0, 1};
// Text: the occurrences are joined and checked as one key=number list, so
// that a bad item names the whole list.
inline constexpr OptionDef kPhmmParam = {"phmm_param", 1, 0, nullptr, OptionKind::Text, 0, 0, nullptr,
                                         ": invalid phmm_param format "};
inline constexpr OptionDef kSample = {"sample", 1, 0, nullptr};

} // namespace caller_options

#endif
