/*
 * Scores how likely the reads of each ALT allele are an artifact of one strand, and refits that
 * model between learning passes. Strand counts from AS_SB_TABLE become StrandRecords, and a
 * prediction is the sum of the two strand posteriors in each. While learning, predictToLearn
 * computes the records, learn stores them by position, merge gathers the stores of the clones, and
 * endPass refits the prior and the artifact shape and empties the store. The posteriors depend on
 * the values endPass replaces, so the two must not run at the same time.
 */
#include "algo/onco/tnfilter/StrandBiasTNFilter.h"

#include <cmath>
#include <cstdlib>

#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/BrentOptimizer.h"
#include "base/log10_tables.h"
#include "readdata/VCFRecord.h"

namespace {

// log10(e), which turns the natural logarithms of BetaBinomial into log10 before they are added to
// log10 terms.
constexpr double kLog10E = 0.4342944819032518;

enum Component { kFlat = 0, kSnvError = 1, kShortIndelError = 2, kLongIndelError = 3, kArtifact = 4 };

} // namespace

StrandBiasTNFilter::StrandBiasTNFilter(const TNFilterOptions&, const TNFilterContext& context,
                                       const std::string& name)
    : NamedTNFilter(name), artifactAlpha(1.0), artifactBeta(20.0), tumorSample(context.tumorSample)
{
    artifactAlpha = alphaPseudoCount;
    artifactBeta = betaPseudoCount;
    // The order must match Component, whose values index this list. (1, 1) makes each alt count
    // equally likely; the error shapes have mean alt fractions of 1/1001, 1/5001 and 1/50001, and
    // the artifact shape starts at 1/21.
    components = {BetaBinomial(1, 1), BetaBinomial(1, 1000), BetaBinomial(1, 5000),
                  BetaBinomial(1, 50000), BetaBinomial(artifactAlpha, artifactBeta)};
}

void StrandBiasTNFilter::merge(const TNFilter& clone)
{
    const auto& other = static_cast<const StrandBiasTNFilter&>(clone);
    for (const auto& [contig, byPosition] : other.records)
        for (const auto& [position, list] : byPosition) {
            auto& to = records[contig][position];
            to.insert(to.end(), list.begin(), list.end());
        }
}

void StrandBiasTNFilter::learn(const VCFRecord& record, const std::vector<double>&,
                               const std::array<std::vector<double>, 3>&, const TNPredictions&)
{
    // Without a predictToLearn just before, the records are computed here. Clearing the flag below
    // keeps a later learn from taking these records for its own.
    if (!hasPending)
        pending = strandRecords(record);
    hasPending = false;
    if (pending.empty())
        return;
    auto& to = records[record.contig][record.position];
    to.insert(to.end(), pending.begin(), pending.end());
}

std::vector<StrandRecord> StrandBiasTNFilter::strandRecords(const VCFRecord& record) const
{
    const std::string text = infoText(record, "AS_SB_TABLE");
    if (text.empty())
        return {};
    const auto groups = parseAlleleTable(text);
    const size_t n = record.alts.size();
    // One group per allele, REF first, or the groups cannot be told apart.
    if (!groups || groups->size() < 2 || groups->size() != n + 1)
        return {};
    // Symbolic alleles add no reads to the totals and keep a zero record, so the result still has
    // one entry per ALT allele.
    std::vector<size_t> used;
    for (size_t j = 0; j < n; ++j)
        if (!isSymbolicAllele(record, j))
            used.push_back(j);
    // A table without both strands of every allele it needs has no answer.
    auto hasStrands = [&](size_t g) { return g < groups->size() && (*groups)[g].size() >= 2; };
    if (!hasStrands(0))
        return {};
    // The totals run over REF and the used alleles: REF with 10 and 12 reads and one ALT with 3
    // and 0 give 13 forward and 12 reverse.
    int64_t forward = (*groups)[0][0], reverse = (*groups)[0][1];
    for (size_t j : used) {
        if (!hasStrands(j + 1))
            return {};
        forward += (*groups)[j + 1][0];
        reverse += (*groups)[j + 1][1];
    }
    std::vector<StrandRecord> out(n);
    for (size_t j : used) {
        StrandRecord& r = out[j];
        r.forwardTotal = static_cast<int>(forward);
        r.reverseTotal = static_cast<int>(reverse);
        r.altForward = (*groups)[j + 1][0];
        r.altReverse = (*groups)[j + 1][1];
        // Alleles without reads, or with a length change above 4, keep posteriors of zero although
        // their counts are filled in.
        const int length = std::abs(alleleLengthChange(record, j));
        if (r.altForward + r.altReverse == 0 || length > maxIndelLength)
            continue;
        std::tie(r.forwardArtifactProb, r.reverseArtifactProb) = strandArtifactProbabilities(r, length);
    }
    return out;
}

std::pair<double, double> StrandBiasTNFilter::strandArtifactProbabilities(const StrandRecord& c,
                                                                          int indelLength) const
{
    const BetaBinomial& artifact = components[kArtifact];
    // A length change of 0 takes the SNV shape, 1 or 2 the short indel shape, 3 or 4 the long one.
    const BetaBinomial& error = components[indelLength == 0                  ? kSnvError
                                           : indelLength < longIndelLength ? kShortIndelError
                                                                           : kLongIndelError];
    const BetaBinomial& flat = components[kFlat];
    const int f = c.forwardTotal, r = c.reverseTotal, kf = c.altForward, kr = c.altReverse;
    double x[3];
    // The prior is split evenly over the strands, 0.001 giving 0.0005 each. One strand follows the
    // artifact shape while the other shows errors.
    x[0] = std::log10(artifactPrior / 2) + kLog10E * (artifact.logProb(f, kf) + error.logProb(r, kr));
    x[1] = std::log10(artifactPrior / 2) + kLog10E * (error.logProb(f, kf) + artifact.logProb(r, kr));
    // Without an artifact any alt fraction is equally likely, and the binomial terms weigh how the
    // alt reads fall on the strands. With 10 reads per strand and 2 alt reads, both forward, that
    // factor is 45 / 190, about 0.24.
    x[2] = std::log10(1 - artifactPrior) + kLog10E * flat.logProb(f + r, kf + kr) +
           log10_binomial_coeff(f, kf) + log10_binomial_coeff(r, kr) - log10_binomial_coeff(f + r, kf + kr);
    normalize_log10(x, false);
    return {x[0], x[1]};
}

namespace {

TNPrediction strandPrediction(const std::vector<StrandRecord>& records)
{
    TNPrediction out;
    for (const StrandRecord& s : records)
        out.push_back(s.forwardArtifactProb + s.reverseArtifactProb);
    return out;
}

} // namespace

TNPrediction StrandBiasTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    return strandPrediction(strandRecords(record));
}

TNPrediction StrandBiasTNFilter::predictToLearn(const VCFRecord& record, std::string_view, int64_t)
{
    pending = strandRecords(record);
    hasPending = true;
    return strandPrediction(pending);
}

void StrandBiasTNFilter::endPass()
{
    // In contig and position order, so that the sums do not depend on how
    // the records were gathered.
    std::vector<const StrandRecord*> all, kept;
    for (const auto& [contig, byPosition] : records)
        for (const auto& [position, list] : byPosition)
            for (const StrandRecord& r : list)
                all.push_back(&r);
    double n = 0, m = 0, x = 0, t = 0;
    for (const StrandRecord* r : all) {
        const double p = r->forwardArtifactProb + r->reverseArtifactProb;
        n += 1 - p;
        if (p > learnThreshold) {
            kept.push_back(r);
            m += p;
            x += r->altForward * r->forwardArtifactProb + r->altReverse * r->reverseArtifactProb;
            t += r->forwardTotal * r->forwardArtifactProb + r->reverseTotal * r->reverseArtifactProb;
        }
    }
    // The pseudocounts keep the prior above zero: with no records it is 1 / 1001.
    artifactPrior = (m + artifactPseudoCount) / (n + m + artifactPseudoCount + nonArtifactPseudoCount);
    const double mean = (x + alphaPseudoCount) / (t + alphaPseudoCount + betaPseudoCount);
    // Holding beta / alpha at this ratio fixes the mean, so the fit searches alpha alone. A mean
    // of 1/21 gives a ratio of 20.
    const double ratio = 1 / mean - 1;
    auto likelihood = [&](double alpha) {
        const BetaBinomial b(alpha, ratio * alpha);
        double sum = 0;
        for (const StrandRecord* r : kept)
            sum += r->forwardArtifactProb * b.logProb(r->forwardTotal, r->altForward) +
                   r->reverseArtifactProb * b.logProb(r->reverseTotal, r->altReverse);
        return sum;
    };
    const BrentOptimizer optimizer(100, 0.01, 0.01);
    artifactAlpha = optimizer.optimize(likelihood, false, 0.01, 100, alphaPseudoCount).first;
    artifactBeta = ratio * artifactAlpha;
    components[kArtifact] = BetaBinomial(artifactAlpha, artifactBeta);
    // Cleared last, because the pointers in kept lead into records and the fit above still reads
    // through them.
    records.clear();
}
