/*
 * Rates ALT alleles in two ways: by how weak the tumor's evidence is, and by how badly phased
 * neighbours were rated. The first filter turns a record's TLOD, allele counts and length changes
 * into inputs for the shared somatic model. The second works across passes: learn collects ratings
 * by phase key, endPass makes them the previous pass's ratings, and predict reads only those, so
 * it has no prediction before the first endPass. A clone's ratings go into the current pass, so
 * merge has to come before the endPass that closes it.
 */
#include "algo/onco/tnfilter/TumorEvidenceFilters.h"

#include <algorithm>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/Assert.h"
#include "readdata/VCFRecord.h"

namespace {

// This is log10(e). Dividing a base-10 logarithm by it gives the natural logarithm, so 3 becomes
// about 6.908.
constexpr double kLog10E = 0.4342944819032518;

} // namespace

TumorEvidenceTNFilter::TumorEvidenceTNFilter(const TNFilterOptions&,
                                             const TNFilterContext& context,
                                             const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample), model_(context.model)
{
}

void TumorEvidenceTNFilter::merge(const TNFilter& clone)
{
    const auto* other = dynamic_cast<const TumorEvidenceTNFilter*>(&clone);
    VASSERT(other);
    model_->merge_priors(*other->model_);
}

TNPrediction TumorEvidenceTNFilter::predict(const VCFRecord& record, std::string_view,
                                            int64_t) const
{
    // A missing key yields an empty list and an unreadable value yields none. Either case, or a
    // count that differs from the ALT alleles, leaves the record without a prediction.
    const auto tlod = getInfoDoubles(record, "TLOD");
    if (!tlod || tlod->empty() || tlod->size() != record.alts.size())
        return {};
    const auto ad = alleleCounts(record, tumor_, "AD");
    if (!ad)
        return {};
    // The dereference needs no check because alleleCounts has already refused counts whose sum
    // does not fit. The depth covers REF and all ALT alleles.
    const int depth = *countTotal(*ad);
    TNPrediction out;
    for (size_t i = 0; i < tlod->size(); ++i) {
        SomaticDatum d;
        d.tumor_log_odds = (*tlod)[i] / kLog10E;
        // Index 0 of the counts is REF, so ALT i is found at i + 1.
        d.alt_count = (*ad)[i + 1];
        d.depth = depth;
        d.indel_length = alleleTextLengthChange(record, i);
        out.push_back(model_->sequencing_error_probability(d));
    }
    return out;
}

FilteredHaplotypeTNFilter::FilteredHaplotypeTNFilter(const TNFilterOptions& options,
                                                     const TNFilterContext& context,
                                                     const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample),
      max_haplotype_distance(intOption(options, "max_haplotype_distance", 100, 0, kOpenIntHigh))
{
}

std::string FilteredHaplotypeTNFilter::haplotypeKey(const VCFRecord& record) const
{
    auto s = record.format.find(tumor_);
    if (s == record.format.end())
        return {};
    auto pgt = s->second.find("PGT");
    auto pid = s->second.find("PID");
    if (pgt == s->second.end() || pgt->second.empty() || pid == s->second.end() ||
        pid->second.empty())
        return {};
    // The texts are joined without a separator: PGT "0|1" and PID "500_A_G" give "0|1500_A_G". An
    // empty key means that the record has no usable phase.
    return pgt->second[0] + pid->second[0];
}

void FilteredHaplotypeTNFilter::learn(const VCFRecord& record, const std::vector<double>&,
                                      const std::array<std::vector<double>, 3>&,
                                      const TNPredictions& predictions)
{
    const std::string key = haplotypeKey(record);
    if (key.empty())
        return;
    const std::string self = statName();
    double m = 0;
    for (const auto& [filter, prediction] : predictions) {
        // Its own prediction is skipped so that a rating taken from a neighbour does not feed
        // itself in later passes. Weak-evidence filters are not passed on to neighbours either.
        if (filter->errorType(0.0) == WeakEvidence || filter->statName() == self)
            continue;
        for (double p : prediction)
            m = std::max(m, p);
    }
    // A record that no other filter rated is stored with 0, which predict treats like no neighbour
    // at all.
    currentPassCalls[key].emplace(record.position, m);
}

void FilteredHaplotypeTNFilter::endPass()
{
    previousPassCalls = std::move(currentPassCalls);
    // A moved-from map has unspecified contents, so it is cleared before the next pass fills it.
    currentPassCalls.clear();
}

void FilteredHaplotypeTNFilter::merge(const TNFilter& clone)
{
    const auto* other = dynamic_cast<const FilteredHaplotypeTNFilter*>(&clone);
    VASSERT(other);
    for (const auto& [key, calls] : other->currentPassCalls) {
        auto& mine = currentPassCalls[key];
        mine.insert(calls.begin(), calls.end());
    }
}

TNPrediction FilteredHaplotypeTNFilter::predict(const VCFRecord& record, std::string_view,
                                                int64_t) const
{
    const std::string key = haplotypeKey(record);
    if (key.empty())
        return {};
    auto it = previousPassCalls.find(key);
    if (it == previousPassCalls.end())
        return {};
    const int64_t pos = record.position;
    double m = -1;
    const auto& calls = it->second;
    // Both ends are included: position 1000 with a distance of 100 covers 900 to 1100. The
    // record's own entry from the previous pass lies in this window too.
    for (auto c = calls.lower_bound(pos - max_haplotype_distance);
         c != calls.end() && c->first <= pos + max_haplotype_distance; ++c)
        m = std::max(m, c->second);
    if (!(m > 0))
        return {};
    // The rating belongs to the site, so each ALT allele gets the same value.
    return TNPrediction(record.alts.size(), m);
}
