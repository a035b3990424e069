// Learning of the somatic clustering: cluster discovery (once) and the EM
// step that every fit repeats. Every walk visits the datums in the same
// order, so per-datum values sit in flat vectors aligned with it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "base/log10_tables.h"
#include "base/special_functions.h"
#include "readdata/Contig.h"

namespace {

// The pseudo-count of the EM and prior updates.
constexpr double kPseudoCount = 1.0;
constexpr double kSnvPriorFloor = 1e-8;
constexpr double kIndelPriorFloor = 1e-9;

// psi of the last argument asked.
class PsiMemo {
public:
    double operator()(double x)
    {
        if (x != x_) {
            x_ = x;
            value_ = fastDigamma(x);
        }
        return value_;
    }

private:
    double x_ = std::numeric_limits<double>::quiet_NaN();
    double value_ = 0;
};

double alleleFraction(const SomaticDatum& d)
{
    // A datum without reads sits at fraction 0 rather than at NaN, which
    // would leave the quantile order undefined.
    return d.depth > 0 ? static_cast<double>(d.alt_count) / d.depth : 0.0;
}

} // namespace

std::vector<const SomaticDatum*> SomaticClustering::walk() const
{
    std::vector<const SomaticDatum*> out;
    for (const std::string& contig : contig_order) {
        auto it = data.find(contig);
        if (it == data.end())
            continue;
        for (const auto& site : it->second)
            for (const SomaticDatum& d : site.second)
                out.push_back(&d);
    }
    return out;
}

void SomaticClustering::fit(const std::vector<Contig>& contigs)
{
    contig_order.clear();
    for (const Contig& c : contigs)
        contig_order.emplace_back(c.name);
    if (data.empty())
        return;
    if (!clusters_fitted)
        add_clusters();
    for (int i = 0; i < em_iterations; ++i)
        em_step(true);
    artifact_count = 0;
    data.clear();
}

std::vector<double> SomaticClustering::compute_af_quantiles(int q) const
{
    std::vector<std::pair<double, double>> entries; // (fraction, weight)
    for (const SomaticDatum* d : walk())
        entries.emplace_back(alleleFraction(*d), somatic_weight(*d));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> out;
    if (entries.empty())
        return out;

    double total = 0;
    for (const auto& e : entries)
        total += e.second;
    const double step = total / q;
    double threshold = step, cumulative = 0;
    auto endsNear = [&out](double f) { return !out.empty() && std::fabs(out.back() - f) <= 1e-10; };
    for (const auto& [f, w] : entries) {
        cumulative += w;
        if (cumulative > threshold) {
            if (!endsNear(f))
                out.push_back(f);
            while (cumulative > threshold)
                threshold += step;
        }
    }
    const double largest = entries.back().first;
    if (!endsNear(largest))
        out.push_back(largest);
    if (out.back() >= 1)
        out.back() = 0.9999999999;
    return out;
}

std::vector<std::pair<double, double>>
SomaticClustering::identify_peaks(const std::vector<double>& af,
                                  const std::vector<double>& density)
{
    std::vector<std::pair<double, double>> peaks;
    const size_t m = af.size();
    double area = 0, segmentMax = 0, peak = 0;
    for (size_t i = 0; i < m; ++i) {
        const double prev = i == 0 ? 0 : density[i - 1];
        const double next = i + 1 == m ? 0 : density[i + 1];
        const double cur = density[i];
        const double f = af[i];
        const double fPrev = i == 0 ? 0 : af[i - 1];
        area += (prev + cur) * (f - fPrev) * 0.5;
        const double candidatePeak = cur > segmentMax ? f : peak;
        const double candidateMax = std::max(cur, segmentMax);
        // One strict inequality: a plateau ends a segment on one side only.
        const bool ends = i > 0 && (i + 1 == m || (prev >= cur && next > cur) ||
                                    (prev > cur && next >= cur));
        if (ends) {
            peaks.emplace_back(candidatePeak, area);
            area = 0;
            segmentMax = cur;
            peak = f;
        } else {
            segmentMax = candidateMax;
            peak = candidatePeak;
        }
    }
    return peaks;
}

void SomaticClustering::add_clusters()
{
    const std::vector<const SomaticDatum*> datums = walk();
    std::vector<double> weights(datums.size());
    double total = 0;
    for (size_t i = 0; i < datums.size(); ++i) {
        weights[i] = somatic_weight(*datums[i]);
        total += weights[i];
    }
    const double lnN = std::log(total);
    double best = -1e10;

    for (int attempt = 0; attempt < max_new_clusters; ++attempt) {
        const std::vector<double> q = compute_af_quantiles(num_quantiles);
        std::vector<double> savedLogWeights;
        for (const SomaticCluster& c : clusters)
            savedLogWeights.push_back(c.log_weight);

        std::vector<double> log10Q(q.size());
        for (size_t i = 0; i < q.size(); ++i)
            log10Q[i] = std::log10(q[i]);
        std::vector<double> density(q.size(), 0.0);
        for (size_t d = 0; d < datums.size(); ++d) {
            const int k = datums[d]->alt_count, n = datums[d]->depth;
            const double r0 = cluster_log_likelihoods(k, n, true, false)[0];
            for (size_t i = 0; i < q.size(); ++i) {
                // At fraction 0 the term is 0 x log 0, which adds nothing.
                if (q[i] <= 0)
                    continue;
                density[i] += (n + 1) * pow10_d(log10_binomial_prob(n, k, log10Q[i])) *
                              weights[d] * r0;
            }
        }

        const auto peaks = identify_peaks(q, density);
        if (peaks.empty())
            break;
        size_t top = 0;
        double masses = 0;
        for (size_t i = 0; i < peaks.size(); ++i) {
            masses += peaks[i].second;
            if (peaks[i].second > peaks[top].second)
                top = i;
        }
        const double a = peaks[top].first;
        const size_t floorIndex = static_cast<size_t>(std::floor(num_quantiles * min_peak_quantile));
        if (q[std::min(q.size() - 1, floorIndex)] > a)
            break;

        const double fraction = std::min(peaks[top].second / masses, max_new_cluster_fraction);
        clusters.push_back(
            SomaticCluster::binomial(a, std::log(fraction) + clusters[0].log_weight));
        // One plus the fraction, as the fitted numbers of the statistics file have it.
        clusters[0].log_weight += std::log(fraction + 1);
        for (int i = 0; i < em_iterations; ++i)
            em_step(false);

        double score = 0;
        for (size_t d = 0; d < datums.size(); ++d)
            score += weights[d] * log_somatic_likelihood(datums[d]->alt_count, datums[d]->depth);
        score -= static_cast<double>(clusters.size()) * lnN;
        if (best > score) {
            clusters.pop_back();
            for (size_t i = 0; i < clusters.size(); ++i)
                clusters[i].log_weight = savedLogWeights[i];
            break;
        }
        best = score;
    }
    clusters_fitted = true;
}

void SomaticClustering::em_step(bool update_priors)
{
    const std::vector<const SomaticDatum*> datums = walk();
    const size_t nc = clusters.size();
    std::vector<double> totals(nc, kPseudoCount);
    std::vector<std::vector<double>> lists(nc);
    for (auto& l : lists)
        l.reserve(datums.size());
    std::map<int, double> byLength;
    for (int L = -max_indel_length; L <= max_indel_length; ++L)
        byLength[L] = 0;
    double artifacts = artifact_count;

    for (const SomaticDatum* d : datums) {
        const double w = somatic_weight(*d);
        byLength[d->indel_length] += w;
        const std::vector<double> r = cluster_log_likelihoods(d->alt_count, d->depth, true, false);
        for (size_t j = 0; j < nc; ++j) {
            totals[j] += r[j] * w;
            lists[j].push_back(r[j] * w);
        }
        artifacts += d->artifact_prob;
    }

    double sum = 0;
    for (double t : totals)
        sum += t;
    for (size_t j = 0; j < nc; ++j) {
        clusters[j].log_weight = std::log(totals[j] / sum);
        if (clusters[j].kind == 0)
            update_beta_binomial(clusters[j], datums, lists[j]);
        else if (clusters[j].kind == 1)
            update_binomial(clusters[j], datums, lists[j]);
    }

    if (!update_priors)
        return;
    double somatic = 0;
    for (const auto& entry : byLength)
        somatic += entry.second;
    log_real_variant_prior = std::log((somatic + 1) / (artifacts + somatic + 2));
    if (callable != 0)
        for (int L = -max_indel_length; L <= max_indel_length; ++L)
            log_priors[L] = std::log(
                std::max(L == 0 ? kSnvPriorFloor : kIndelPriorFloor, byLength[L] / callable));
}

void SomaticClustering::update_beta_binomial(SomaticCluster& c,
                                             const std::vector<const SomaticDatum*>& datums,
                                             const std::vector<double>& weights)
{
    // psi at the shapes themselves is asked again while a clamp or a tiny
    // step leaves them as they were.
    PsiMemo psiAlpha, psiBeta, psiSum;
    for (int64_t pass = 0; pass < c.num_iterations; ++pass) {
        for (size_t i = 0; i < datums.size(); ++i) {
            const int k = datums[i]->alt_count, n = datums[i]->depth;
            const double common = fastDigamma(n + c.alpha + c.beta) - psiSum(c.alpha + c.beta);
            const double gAlpha = fastDigamma(k + c.alpha) - psiAlpha(c.alpha) - common;
            const double gBeta = fastDigamma(n - k + c.beta) - psiBeta(c.beta) - common;
            c.alpha = std::max(1.0, c.alpha + c.learning_rate * weights[i] * gAlpha);
            c.beta = std::max(0.5, c.beta + c.learning_rate * weights[i] * gBeta);
        }
    }
    c.refresh_log_norm();
}

void SomaticClustering::update_binomial(SomaticCluster& c,
                                        const std::vector<const SomaticDatum*>& datums,
                                        const std::vector<double>& weights)
{
    double alts = 0, depths = 0;
    for (size_t i = 0; i < datums.size(); ++i) {
        alts += weights[i] * datums[i]->alt_count;
        depths += weights[i] * datums[i]->depth;
    }
    c.mean = std::min((1e-4 + alts) / (1e-4 + depths), 1 - c.relative_sd);
    const double v = (1 - c.mean) / (c.relative_sd * c.mean * c.relative_sd) - 1;
    c.alpha = c.mean * v;
    c.beta = v - c.alpha;
    c.refresh_log_norm();
}
