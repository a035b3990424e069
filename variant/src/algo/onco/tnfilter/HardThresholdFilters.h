/*
 * Declares ten record filters that share one shape. Each takes the options, the context and its
 * name in the constructor, keeps its limits in private members, and then judges one record at a
 * time in predict. As predict is const and the limits are not mutable, a call leaves nothing
 * behind for the next record. Four of the classes name SiteTNFilter as their base; the others take
 * the default base of NamedTNFilter. The reference window arguments are left unnamed because these
 * filters work from the record alone.
 */
#ifndef VARIANT_ALGO_TNFILTER_HARDTHRESHOLDFILTERS_H
#define VARIANT_ALGO_TNFILTER_HARDTHRESHOLDFILTERS_H

#include "algo/onco/tnfilter/TNFilter.h"

// Filters that compare one of the caller's annotations with a fixed
// threshold: 1.0 fails, 0.0 passes, a value equal to the threshold passes.
// An annotation that is absent, whose count does not fit the record's
// alleles, or that is not a number gives no opinion.

class BaseQualityTNFilter : public NamedTNFilter<BaseQualityTNFilter> {
public:
    static constexpr const char* kDescription = "alt median base quality";
    BaseQualityTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                        const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    // Has no default initializer, so the constructor must set it before predict reads it; the same
    // holds for the other limits here except tumor_log_odds_cut.
    double min_median_base_qual;
};

class FragmentLengthTNFilter : public NamedTNFilter<FragmentLengthTNFilter, SiteTNFilter> {
public:
    // The text names an absolute difference: medians of 300 and 340 give 40 whichever of them
    // belongs to the REF.
    static constexpr const char* kDescription = "abs(ref - alt) median fragment length";
    FragmentLengthTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                           const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    int max_mfrl_diff;
};

class MappingQualityTNFilter : public NamedTNFilter<MappingQualityTNFilter> {
public:
    static constexpr const char* kDescription = "ref - alt median mapping quality";
    MappingQualityTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                           const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    // This filter keeps two limits, so a change to the meaning of one must be checked against the
    // other in predict.
    double min_median_map_qual;
    int long_indel_length;
};

class AlleleFractionTNFilter : public NamedTNFilter<AlleleFractionTNFilter> {
public:
    static constexpr const char* kDescription = "Allele fraction is below specified threshold";
    AlleleFractionTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                           const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    // The sample name is kept because FORMAT values such as AD are looked up by sample, while INFO
    // values need only the record.
    std::string tumor_;
    double min_tumor_af;
};

class ReadPositionTNFilter : public NamedTNFilter<ReadPositionTNFilter> {
public:
    static constexpr const char* kDescription =
        "median distance of alt variants from end of reads";
    ReadPositionTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                         const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    int min_median_pos;
};

class MultiAllelicFilter : public NamedTNFilter<MultiAllelicFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription =
        "Site filtered because too many alt alleles pass tumor LOD";
    MultiAllelicFilter(const TNFilterOptions& options, const TNFilterContext& context,
                       const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    // Equality passes here too: with a limit of 1, a count of 1 passes and a count of 2 fails.
    int max_alt_count;
    // A natural-log odds of 5 in log10: 5 x log10(e).
    double tumor_log_odds_cut = 2.171472409516259;
};

class ClusteredEventsTNFilter : public NamedTNFilter<ClusteredEventsTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription = "Clustered events observed in the tumor";
    ClusteredEventsTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                            const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    int max_event_count;
};

class DuplicateReadTNFilter : public NamedTNFilter<DuplicateReadTNFilter> {
public:
    static constexpr const char* kDescription =
        "evidence for alt allele is overrepresented by apparent duplicates";
    DuplicateReadTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                          const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    int unique_alt_reads;
};

class StrictStrandBiasTNFilter : public NamedTNFilter<StrictStrandBiasTNFilter> {
public:
    static constexpr const char* kDescription =
        "Evidence for alt allele is not represented in both directions";
    StrictStrandBiasTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                             const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    int min_alt_reads_per_strand;
};

// Keeps both sample names beside its limit, as a per-sample value can only be found by name. Being
// based on SiteTNFilter, it judges the site as a whole rather than one ALT allele.
class NRatioTNFilter : public NamedTNFilter<NRatioTNFilter, SiteTNFilter> {
public:
    static constexpr const char* kDescription = "Ratio of N to alt exceeds specified ratio";
    NRatioTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                   const std::string& name);
    TNPrediction predict(const VCFRecord& record, std::string_view, int64_t) const override;

private:
    std::string tumor_;
    std::string normal_;
    // A double, since the quotient of two counts is seldom whole: 3 over 4 is 0.75 and would be
    // cut to 0 as an int.
    double max_n_ratio;
};

#endif
