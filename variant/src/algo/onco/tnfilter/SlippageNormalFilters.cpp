/*
 * Scores a site for two kinds of artifact: a repeat that slipped by one unit in the tumor, and an
 * ALT allele that also shows in the matched normal. Both predict methods check their annotations,
 * settle clear cases with 0.0, and otherwise turn a log odds and a prior from the shared model
 * into a probability through SomaticClustering::error_posterior. That function wants natural logs,
 * so log10 values from the record are divided by kLog10E first. An empty prediction means no
 * opinion, which differs from a vector of zeros.
 */
#include "algo/onco/tnfilter/SlippageNormalFilters.h"

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstdlib>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/log10_tables.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;

} // namespace

// The option bounds keep slippage_rate within 0 to 1, the range in which the incomplete beta
// function is defined.
PolymeraseSlippageTNFilter::PolymeraseSlippageTNFilter(const TNFilterOptions& options,
                                                       const TNFilterContext& context,
                                                       const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample),
      min_slippage_length(intOption(options, "min_slippage_length", 8, 0, kOpenIntHigh)),
      slippage_rate(doubleOption(options, "slippage_rate", 0.1, 0, 1)), model_(context.model)
{
}

TNPrediction PolymeraseSlippageTNFilter::predict(const VCFRecord& record, std::string_view,
                                                 int64_t) const
{
    const size_t n = record.alts.size();
    const auto rpa = getInfoInts(record, "RPA");
    const std::string unit = infoText(record, "RU");
    if (!rpa || rpa->empty() || unit.empty())
        return {};
    // RPA lists the REF's repeat count first and then one for each ALT.
    if (rpa->size() != n + 1)
        return {};
    const TNPrediction zeros(n, 0.0);
    const int64_t r0 = (*rpa)[0], r1 = (*rpa)[1];
    // With unit AT, 4 REF copies span 8 bases and reach the default limit of 8, while 3 copies
    // span 6 and pass. The first ALT alone decides whether the change is one unit.
    if (static_cast<int64_t>(unit.size()) * r0 < min_slippage_length || std::llabs(r0 - r1) != 1)
        return zeros;

    const auto raw = getFormatInts(record, tumor_, "AD");
    // Tested before alleleCounts so that an empty list passes the site, while counts that
    // alleleCounts rejects give no opinion.
    if (raw && raw->empty())
        return zeros;
    const auto ad = alleleCounts(record, tumor_, "AD");
    if (!ad)
        return {};
    const int d = *countTotal(*ad);
    const double somatic = model_->log_somatic_likelihood(d - (*ad)[0], d);
    // The chance of the first ALT allele's reads under slippage at the rate.
    const long double slip = boost::math::ibeta(static_cast<long double>((*ad)[1]) + 1,
                                                static_cast<long double>((*ad)[0]) + 1,
                                                static_cast<long double>(slippage_rate));
    // A rate of 0, or a tail too small to represent, gives 0, whose logarithm would be minus
    // infinity.
    if (slip == 0)
        return zeros;
    const double logSlip = static_cast<double>(std::log(slip));
    const double prior = model_->log_somatic_prior(alleleLengthChange(record, 0));
    // If both explanations fit equally well the log odds are 0 and the result is one minus the
    // prior, so slippage is favoured until the reads speak against it.
    return TNPrediction(n, SomaticClustering::error_posterior(somatic - logSlip, prior));
}

void PolymeraseSlippageTNFilter::annotate(VCFRecord& record, const TNPrediction& prediction,
                                          const TNFilterThreshold*, double) const
{
    // STRQ is written just for records that carry repeat counts; with no prediction it is the
    // quality of probability 0.
    auto rpa = record.info.find("RPA");
    if (rpa == record.info.end() || rpa->second.empty())
        return;
    record.setInfo("STRQ", "%d", phredInfoQuality(prediction.empty() ? 0.0 : prediction[0]));
}

void PolymeraseSlippageTNFilter::addHeader(VCFHeader& header) const
{
    addFilterLine(header, name_, kDescription);
    header.addInfo("STRQ", "1", "Integer",
                   "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage "
                   "errors\"");
}

NormalTNFilter::NormalTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                               const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample), normal_(context.normalSample),
      normal_p_value(doubleOption(options, "normal_p_value", 0.001, 0, 1)), model_(context.model)
{
}

TNPrediction NormalTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    // An empty name means there is no matched normal to compare with.
    if (normal_.empty())
        return {};
    const size_t n = record.alts.size();
    const auto tlod = getInfoDoubles(record, "TLOD");
    const auto nalod = getInfoDoubles(record, "NALOD");
    if (!tlod || !nalod || tlod->empty() || nalod->empty() || tlod->size() != n ||
        nalod->size() != n)
        return {};
    const size_t i = static_cast<size_t>(std::max_element(tlod->begin(), tlod->end()) - tlod->begin());

    const auto tumorAd = alleleCounts(record, tumor_, "AD");
    const auto normalAd = alleleCounts(record, normal_, "AD");
    if (!tumorAd || !normalAd)
        return {};
    const int tumorDepth = *countTotal(*tumorAd), normalDepth = *countTotal(*normalAd);
    // Index i counts ALT alleles, so the REF entry shifts it by one. A tumor fraction of 20/100
    // scaled by 0.1 is 0.02; a normal fraction of 1/100 lies below that and clears the site.
    const int tumorAlt = (*tumorAd)[i + 1], normalAlt = (*normalAd)[i + 1];
    // With no reads the quotients are NaN, the test fails and the site goes on.
    if (static_cast<double>(tumorAlt) / static_cast<double>(tumorDepth) * normal_tumor_ratio >
        static_cast<double>(normalAlt) / static_cast<double>(normalDepth))
        return TNPrediction(n, 0.0);

    // NALOD 2 with a prior of 0.1 weighs 100 x 0.1 = 10 against 0.9, giving 0.9 / 10.9, about
    // 0.083.
    const double artifact =
        SomaticClustering::error_posterior((*nalod)[i] / kLog10E, model_->log_real_variant_prior);
    // Only the REF's median quality counts, however many values follow it.
    const auto mbq = getInfoInts(record, "MBQ");
    if (!mbq)
        return {};
    // The clamp keeps q usable as a table index.
    const int q = mbq->empty() ? static_cast<int>(default_median_base_qual)
                               : std::clamp((*mbq)[0], 0, 127);
    double pValue = 1;
    // With no ALT reads the p-value stays 1; the cdf would otherwise be asked for -1 successes,
    // outside its domain.
    if (normalAlt > 0) {
        const double e = qualityErrorProbabilities()[static_cast<size_t>(q)];
        const boost::math::binomial_distribution<double> errors(static_cast<double>(normalDepth), e);
        // The chance of normalAlt or more ALT reads from sequencing errors alone.
        pValue = 1 - boost::math::cdf(errors, normalAlt - 1);
    }
    // At quality 30, 3 ALT reads of 50 have a chance of about 0.00002, below the default 0.001, so
    // the site fails outright. A single read has about 0.049 and leaves the decision to the
    // artifact posterior.
    return TNPrediction(n, pValue < normal_p_value ? 1.0 : artifact);
}
