// The nineteen filter kinds, their titles and option rows, in one place. The
// map orders them by name, which is also the order the algo builds them in.

#include <utility>

#include "algo/onco/tnfilter/ContaminationGermlineFilters.h"
#include "algo/onco/tnfilter/HardThresholdFilters.h"
#include "algo/onco/tnfilter/OrientationTNFilters.h"
#include "algo/onco/tnfilter/SlippageNormalFilters.h"
#include "algo/onco/tnfilter/StrandBiasTNFilter.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/onco/tnfilter/TumorEvidenceFilters.h"

namespace {

// Every value is text that the filter reads and range-checks itself, so that
// a default outside the range (max_n_ratio) stays possible.
constexpr OptionDef row(const char* name, const char* help)
{
    // The defaults appear here only inside the help texts. Changing a number there alters what the
    // user reads, not what the filter does, so the filter's own default has to be changed along
    // with it.
    return OptionDef{name, 1, 0, help, OptionKind::Text};
}

// The tables are handed on as bare pointers without a length, so the null name is what marks their
// end. Each table has to finish with this row, or a reader would run past the array.
constexpr OptionDef kEnd{nullptr, 0, 0, nullptr};

// Filters without options share this table, which gives them a valid pointer to an empty list
// instead of a null one.
constexpr OptionDef kNoOptions[] = {kEnd};
constexpr OptionDef kBaseQual[] = {
    row("min_median_base_qual", "Minimum median base quality (default: 20)"), kEnd};
constexpr OptionDef kFragment[] = {
    row("max_mfrl_diff", "Maximum median fragment length difference (default: 10000)"), kEnd};
constexpr OptionDef kMapQual[] = {
    row("min_median_map_qual", "Minimum median mapping quality (default: 30)"),
    row("long_indel_length",
        "Indels longer than this value will use reference \nmapping quality (default: 5)"),
    kEnd};
constexpr OptionDef kLowAlleleFrac[] = {
    row("min_tumor_af", "Minimum tumor allele fraction (default: 0)"), kEnd};
constexpr OptionDef kPosition[] = {
    row("min_median_pos", "Minimum median distance to the end of the read (default: 1)"), kEnd};
constexpr OptionDef kMultiAllelic[] = {
    row("max_alt_count", "Maximum number of ALT alleles at a given site (default: 1)"), kEnd};
constexpr OptionDef kClusteredEvents[] = {
    row("max_event_count", "Maximum number of events in active region (default: 2)"), kEnd};
// The value names a file, not a number, as do those of tumor_segments and orientation_priors
// further down.
constexpr OptionDef kContamination[] = {
    row("contamination", "Path to the contamination table from ContaminationModel"), kEnd};
constexpr OptionDef kHaplotype[] = {
    row("max_haplotype_distance",
        "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"),
    kEnd};
constexpr OptionDef kDuplicate[] = {
    row("unique_alt_reads", "Minimum number of unique alt reads (default: 0)"), kEnd};
constexpr OptionDef kStrictStrand[] = {
    row("min_alt_reads_per_strand", "Minimum number of ALT reads on each strand (default: 0)"),
    kEnd};
constexpr OptionDef kSlippage[] = {
    row("min_slippage_length",
        "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"),
    row("slippage_rate", "Slippage rate in likely area (Default: 0.1)"), kEnd};
constexpr OptionDef kNRatio[] = {
    row("max_n_ratio", "Maximum ratio of N-bases to Alt (default: 1)"), kEnd};
constexpr OptionDef kNormalArtifact[] = {
    row("normal_p_value", "P-value threshold for normal artifact (default: 0.001)"), kEnd};
constexpr OptionDef kGermline[] = {
    row("tumor_segments", "Tumor segmentation table from ContaminationModel"), kEnd};
constexpr OptionDef kOrientation[] = {
    row("orientation_priors", "Orientation bias prior table from OrientationBias"), kEnd};

// Each filter class gets one builder, made on the first call and kept until the program ends, so
// the returned pointer stays valid and nobody has to free it. The title and options of that first
// call stick: a second entry for the same class would get the same builder, whatever it passed.
template <class F>
const TNFilterBuilder* builder(const char* title, const OptionDef* options)
{
    static const TemplateTNFilterBuilder<F> b(title, options);
    return &b;
}

} // namespace

// The map is built on the first call, and the language makes that initialisation happen once even
// if several threads arrive together. Afterwards it is constant, so callers may keep the reference
// and read it without a lock.
const std::map<std::string, const TNFilterBuilder*>& builders()
{
    // The order of the entries in this list has no effect, since the map sorts by key: base_qual
    // comes first and clustered_events second, though other entries stand between them here. A new
    // filter needs a key of its own, because a map holds just one entry per key, and an option
    // table, or kNoOptions if it takes none. Renaming or adding a key can also shift the build
    // order, and with it the order of whatever follows the algo's filter list, such as the debug
    // columns.
    static const std::map<std::string, const TNFilterBuilder*> registry = {
        {"base_qual", builder<BaseQualityTNFilter>("Median Base Quality Filter", kBaseQual)},
        {"fragment",
         builder<FragmentLengthTNFilter>("Median Fragment Length Difference Filter", kFragment)},
        {"map_qual", builder<MappingQualityTNFilter>("Median Mapping Quality Filter", kMapQual)},
        {"low_allele_frac",
         builder<AlleleFractionTNFilter>("Low Allele Fraction Filter", kLowAlleleFrac)},
        {"position", builder<ReadPositionTNFilter>("Median Read Position Filter", kPosition)},
        {"multiallelic", builder<MultiAllelicFilter>("Multi-Allelic Filter", kMultiAllelic)},
        {"clustered_events",
         builder<ClusteredEventsTNFilter>("Clustered Events Filter", kClusteredEvents)},
        {"contamination",
         builder<ContaminationTNFilter>("Contamination Filter", kContamination)},
        {"weak_evidence", builder<TumorEvidenceTNFilter>("Tumor Evidence Filter", kNoOptions)},
        {"haplotype", builder<FilteredHaplotypeTNFilter>("Haplotype Filter", kHaplotype)},
        {"duplicate", builder<DuplicateReadTNFilter>("Duplicate Read Filter", kDuplicate)},
        {"strict_strand",
         builder<StrictStrandBiasTNFilter>("Hard Strand Bias Filter", kStrictStrand)},
        {"slippage",
         builder<PolymeraseSlippageTNFilter>("Polymerase Slippage Filter", kSlippage)},
        {"n_ratio", builder<NRatioTNFilter>("N-base Ratio Filter", kNRatio)},
        {"normal_artifact", builder<NormalTNFilter>("Normal Artifact Filter", kNormalArtifact)},
        {"germline", builder<GermlineTNFilter>("Germline Risk Artifact Filter", kGermline)},
        {"panel_of_normals",
         builder<PanelofNormalTNFilter>("Panel of Normal Filter", kNoOptions)},
        {"orientation", builder<ReadOrientationTNFilter>("Orientation Bias Filter", kOrientation)},
        {"strand_bias",
         builder<StrandBiasTNFilter>("Model-based strad bias artifact Filter", kNoOptions)},
    };
    return registry;
}
