/*
 * Each filter compares one or two record annotations with a limit read from the options in its
 * constructor and answers 1.0 for failing or 0.0 for passing, with no values between. Predict
 * fetches the annotation, checks that it has the expected number of values, and returns an empty
 * prediction when it cannot judge the record. Some filters decide for each ALT separately; others
 * reach one verdict for the site and repeat it for each ALT. The filters keep no state between
 * records, so the order of calls to predict does not matter.
 */
#include "algo/onco/tnfilter/HardThresholdFilters.h"

#include <cmath>
#include <cstdint>

#include "algo/onco/tnfilter/tn_record_values.h"
#include "readdata/VCFRecord.h"

namespace {

double fails(bool f)
{
    return f ? 1.0 : 0.0;
}

// One value per ALT allele, or with the REF's first: none when the count is
// off or a value is not a number.
template <class T>
const std::vector<T>* perAllele(const std::optional<std::vector<T>>& values, size_t count)
{
    // The pointer refers into the caller's optional, so the caller must hold that in a named
    // variable for as long as it uses the values.
    return values && !values->empty() && values->size() == count ? &*values : nullptr;
}

} // namespace

BaseQualityTNFilter::BaseQualityTNFilter(const TNFilterOptions& options, const TNFilterContext&,
                                         const std::string& name)
    : NamedTNFilter(name),
      min_median_base_qual(doubleOption(options, "min_median_base_qual", 20, 0, 255))
{
}

TNPrediction BaseQualityTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    const auto mbq = getInfoDoubles(record, "MBQ");
    const auto* v = perAllele(mbq, record.alts.size() + 1);
    // The size already equals the ALT count plus one, so this second test turns away a record
    // without any ALT.
    if (!v || v->size() < 2)
        return {};
    TNPrediction out;
    // Starts at 1 to skip the REF's value. With the default limit of 20, an MBQ of 30,18 fails the
    // ALT, while 30,20 passes because the limit itself is allowed.
    for (size_t i = 1; i < v->size(); ++i)
        out.push_back(fails((*v)[i] < min_median_base_qual));
    return out;
}

FragmentLengthTNFilter::FragmentLengthTNFilter(const TNFilterOptions& options,
                                               const TNFilterContext&, const std::string& name)
    : NamedTNFilter(name),
      max_mfrl_diff(intOption(options, "max_mfrl_diff", 10000, 0, kOpenIntHigh))
{
}

TNPrediction FragmentLengthTNFilter::predict(const VCFRecord& record, std::string_view,
                                             int64_t) const
{
    const auto mfrl = getInfoDoubles(record, "MFRL");
    const auto* v = perAllele(mfrl, record.alts.size() + 1);
    if (!v || v->size() < 2)
        return {};
    // The distance between the REF's value and the first ALT's decides for the whole site. Its
    // sign does not matter, and a difference equal to the limit passes.
    const double d = std::fabs((*v)[1] - (*v)[0]);
    return TNPrediction(record.alts.size(), fails(d > max_mfrl_diff));
}

MappingQualityTNFilter::MappingQualityTNFilter(const TNFilterOptions& options,
                                               const TNFilterContext&, const std::string& name)
    : NamedTNFilter(name),
      min_median_map_qual(doubleOption(options, "min_median_map_qual", 30, 0, 255)),
      long_indel_length(intOption(options, "long_indel_length", 5, 0, kOpenIntHigh))
{
}

// Tests each ALT's MMQ against the minimum, with exceptions for symbolic alleles and long
// insertions.
TNPrediction MappingQualityTNFilter::predict(const VCFRecord& record, std::string_view,
                                             int64_t) const
{
    const auto mmq = getInfoDoubles(record, "MMQ");
    const auto* v = perAllele(mmq, record.alts.size() + 1);
    if (!v || v->size() < 2)
        return {};
    TNPrediction out;
    for (size_t k = 1; k < v->size(); ++k) {
        // A symbolic ALT passes unjudged, but still gets an entry so that the output stays aligned
        // with the ALT list. The k - 1 converts from the REF-first annotation to the ALT index.
        if (isSymbolicAllele(record, k - 1)) {
            out.push_back(0.0);
            continue;
        }
        // A long insertion's reads map poorly for being long: judge it by
        // the REF's reads.
        const double q = alleleLengthChange(record, k - 1) < long_indel_length ? (*v)[k] : (*v)[0];
        // With the defaults and an MMQ of 60,20, an ALT 4 bases longer than the REF is judged by
        // 20 and fails; one 6 bases longer is judged by 60 and passes.
        out.push_back(fails(q < min_median_map_qual));
    }
    return out;
}

AlleleFractionTNFilter::AlleleFractionTNFilter(const TNFilterOptions& options,
                                               const TNFilterContext& context,
                                               const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample),
      min_tumor_af(doubleOption(options, "min_tumor_af", 0, 0, 1))
{
}

TNPrediction AlleleFractionTNFilter::predict(const VCFRecord& record, std::string_view,
                                             int64_t) const
{
    const auto af = getFormatDoubles(record, tumor_, "AF");
    // AF has no REF entry, so the expected count is the number of ALTs without the extra one used
    // for MBQ or MMQ.
    const auto* v = perAllele(af, record.alts.size());
    if (!v)
        return {};
    TNPrediction out;
    // At the default minimum of 0 no fraction can fall below the limit, so the filter fails
    // nothing until the option is raised.
    for (double x : *v)
        out.push_back(fails(x < min_tumor_af));
    return out;
}

ReadPositionTNFilter::ReadPositionTNFilter(const TNFilterOptions& options, const TNFilterContext&,
                                           const std::string& name)
    : NamedTNFilter(name), min_median_pos(intOption(options, "min_median_pos", 1, 0, kOpenIntHigh))
{
}

// An MPOS of -1 or less is let through instead of being taken as a position near the read end.
// With the default minimum of 1, a value of 0 fails while 1 and -1 both pass.
TNPrediction ReadPositionTNFilter::predict(const VCFRecord& record, std::string_view,
                                           int64_t) const
{
    const auto mpos = getInfoDoubles(record, "MPOS");
    const auto* v = perAllele(mpos, record.alts.size());
    if (!v)
        return {};
    TNPrediction out;
    for (double x : *v)
        out.push_back(fails(x > -1 && x < min_median_pos));
    return out;
}

MultiAllelicFilter::MultiAllelicFilter(const TNFilterOptions& options, const TNFilterContext&,
                                       const std::string& name)
    : NamedTNFilter(name), max_alt_count(intOption(options, "max_alt_count", 1, 1, kOpenIntHigh))
{
}

// Counts the ALTs whose TLOD exceeds the cut and fails the whole site when there are too many.
// With the default maximum of 1, two such ALTs fail every ALT at the site, including weak ones
// that were not counted.
TNPrediction MultiAllelicFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    const auto tlod = getInfoDoubles(record, "TLOD");
    const auto* v = perAllele(tlod, record.alts.size());
    if (!v)
        return {};
    int n = 0;
    for (double x : *v)
        n += x > tumor_log_odds_cut;
    return TNPrediction(v->size(), fails(n > max_alt_count));
}

ClusteredEventsTNFilter::ClusteredEventsTNFilter(const TNFilterOptions& options,
                                                 const TNFilterContext&, const std::string& name)
    : NamedTNFilter(name),
      max_event_count(intOption(options, "max_event_count", 2, 1, kOpenIntHigh))
{
}

TNPrediction ClusteredEventsTNFilter::predict(const VCFRecord& record, std::string_view,
                                              int64_t) const
{
    const auto ecnt = getInfoInts(record, "ECNT");
    if (!ecnt || ecnt->empty())
        return {};
    // ECNT describes the site, so its first value decides for all ALTs. With the default of 2, a
    // count of 2 passes and 3 fails.
    return TNPrediction(record.alts.size(), fails((*ecnt)[0] > max_event_count));
}

DuplicateReadTNFilter::DuplicateReadTNFilter(const TNFilterOptions& options,
                                             const TNFilterContext&, const std::string& name)
    : NamedTNFilter(name),
      unique_alt_reads(intOption(options, "unique_alt_reads", 0, 0, kOpenIntHigh))
{
}

// An ALT fails when its unique read count is below the minimum; with the default of 0 a count
// cannot be too low, so nothing fails.
TNPrediction DuplicateReadTNFilter::predict(const VCFRecord& record, std::string_view,
                                            int64_t) const
{
    const auto unique = getInfoInts(record, "AS_UNIQ_ALT_READ_COUNT");
    const auto* v = perAllele(unique, record.alts.size());
    if (!v)
        return {};
    TNPrediction out;
    for (int x : *v)
        out.push_back(fails(x < unique_alt_reads));
    return out;
}

StrictStrandBiasTNFilter::StrictStrandBiasTNFilter(const TNFilterOptions& options,
                                                   const TNFilterContext&,
                                                   const std::string& name)
    : NamedTNFilter(name),
      min_alt_reads_per_strand(intOption(options, "min_alt_reads_per_strand", 0, 0, kOpenIntHigh))
{
}

TNPrediction StrictStrandBiasTNFilter::predict(const VCFRecord& record, std::string_view,
                                               int64_t) const
{
    // The option only switches the filter on: the test is an empty strand.
    if (min_alt_reads_per_strand == 0)
        return {};
    const std::string text = infoText(record, "AS_SB_TABLE");
    if (text.empty())
        return {};
    const auto lists = parseAlleleTable(text);
    // The table holds one list of counts per allele, REF first. A different number of lists could
    // not be matched to the ALTs, so no prediction is made.
    if (!lists || lists->size() != record.alts.size() + 1)
        return {};
    TNPrediction out;
    bool anyPlain = false;
    for (size_t i = 0; i < record.alts.size(); ++i) {
        if (isSymbolicAllele(record, i)) {
            out.push_back(0.0);
            continue;
        }
        // Remembers that at least one ALT was really tested. A site with nothing but symbolic ALTs
        // then returns no prediction instead of a row of passes.
        anyPlain = true;
        bool emptyStrand = false;
        // One count of zero is enough to fail the ALT: 7,0 fails and 1,1 passes, whether the
        // option is set to 1 or to 5.
        for (int c : (*lists)[i + 1])
            emptyStrand |= c <= 0;
        out.push_back(fails(emptyStrand));
    }
    if (!anyPlain)
        return {};
    return out;
}

NRatioTNFilter::NRatioTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                               const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample), normal_(context.normalSample),
      max_n_ratio(doubleOption(options, "max_n_ratio", 2.0, 0, 1))
{
}

// Compares NCount with the ALT reads of tumor and normal together and gives one verdict for the
// site. An option value of exactly 1 switches the filter off just as the default does.
TNPrediction NRatioTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    // The default, 2, leaves the filter off.
    if (max_n_ratio >= 1)
        return {};
    // The fallback list makes a record without NCount look like a count of zero, and zero ends in
    // no prediction, not in a pass.
    const auto ncount = getInfoInts(record, "NCount", {0});
    if (!ncount || (*ncount)[0] == 0)
        return {};
    const auto tumorAd = alleleCounts(record, tumor_, "AD");
    if (!tumorAd)
        return {};
    // Summed over all ALTs in 64 bits, so that adding up many int counts cannot overflow. Index 0,
    // the REF, is left out.
    int64_t alt = 0;
    for (size_t i = 1; i < tumorAd->size(); ++i)
        alt += (*tumorAd)[i];
    // NCount counts over the reads of both samples; a normal without AD
    // adds nothing.
    if (!normal_.empty()) {
        const auto raw = getFormatInts(record, normal_, "AD");
        // Just an AD that reads as an empty list is skipped. One that could not be read goes on to
        // alleleCounts, and if that refuses it too, the site gets no prediction.
        if (!raw || !raw->empty()) {
            const auto normalAd = alleleCounts(record, normal_, "AD");
            if (!normalAd)
                return {};
            for (size_t i = 1; i < normalAd->size(); ++i)
                alt += (*normalAd)[i];
        }
    }
    // Guards the division below: without ALT reads there is no ratio to test.
    if (alt == 0)
        return {};
    // With an NCount of 3, 5 ALT reads in the tumor and 1 in the normal, the ratio is 3 / 6 = 0.5.
    // A limit of 0.5 fails the site, since reaching the limit is enough.
    const double ratio = static_cast<double>((*ncount)[0]) / static_cast<double>(alt);
    return TNPrediction(record.alts.size(), fails(ratio >= max_n_ratio));
}
