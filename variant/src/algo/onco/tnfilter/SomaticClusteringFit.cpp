// Learning of the somatic clustering: cluster discovery (once) and the EM
// step that every fit repeats. Every walk visits the datums in the same
// order, so per-datum values sit in flat vectors aligned with it.

#include <algorithm>
#include <cmath>
#include <map>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "base/coop.h"
#include "base/log10_tables.h"
#include "base/special_functions.h"
#include "readdata/Contig.h"

namespace {

// The pseudo-count of the EM and prior updates.
constexpr double kPseudoCount = 1.0;
constexpr double kSnvPriorFloor = 1e-8;
constexpr double kIndelPriorFloor = 1e-9;
// Datums per task where the pool shares out per-datum work.
constexpr size_t kDatumChunk = 64;
// Below this many datums an E-step from columns runs on the fitting thread.
constexpr size_t kSerialCombine = 4096;

double alleleFraction(const SomaticDatum& d)
{
    // A datum without reads sits at fraction 0 rather than at NaN, which
    // would leave the quantile order undefined.
    return d.depth > 0 ? static_cast<double>(d.alt_count) / d.depth : 0.0;
}

} // namespace

std::vector<SomaticClustering::FitDatum> SomaticClustering::walk() const
{
    if (walked_)
        return *walked_;
    std::vector<const SomaticDatum*> order;
    for (const std::string& contig : contig_order) {
        auto it = data.find(contig);
        if (it == data.end())
            continue;
        for (const auto& site : it->second)
            for (const SomaticDatum& d : site.second)
                order.push_back(&d);
    }
    std::vector<FitDatum> out(order.size());
    forEachChunk(pool_, order.size(), kDatumChunk, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            out[i] = fit_datum(*order[i]);
    });
    return out;
}

std::vector<double> SomaticClustering::somatic_weights(const std::vector<FitDatum>& datums) const
{
    std::vector<double> out(datums.size());
    forEachChunk(pool_, datums.size(), kDatumChunk, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            out[i] = somatic_weight(*datums[i].datum);
    });
    return out;
}

void SomaticClustering::fit(const std::vector<Contig>& contigs, thread_coop* pool)
{
    contig_order.clear();
    for (const Contig& c : contigs)
        contig_order.emplace_back(c.name);
    if (data.empty())
        return;
    // The pool and the walked data serve this fit only; the data stay as
    // they are until its end, so they are walked once.
    struct Scope {
        SomaticClustering& model;
        ~Scope()
        {
            model.pool_ = nullptr;
            model.walked_ = nullptr;
            model.columns_.clear();
        }
    } scope{*this};
    pool_ = pool;
    const std::vector<FitDatum> walked = walk();
    walked_ = &walked;
    if (!clusters_fitted)
        add_clusters();
    for (int i = 0; i < em_iterations; ++i)
        em_step(true);
    artifact_count = 0;
    data.clear();
}

std::vector<double> SomaticClustering::compute_af_quantiles(int q) const
{
    const std::vector<FitDatum> datums = walk();
    const std::vector<double> weights = somatic_weights(datums);
    std::vector<std::pair<double, double>> entries; // (fraction, weight)
    for (size_t i = 0; i < datums.size(); ++i)
        entries.emplace_back(alleleFraction(*datums[i].datum), weights[i]);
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
    const std::vector<FitDatum> datums = walk();
    const size_t n = datums.size();
    const std::vector<double> weights = somatic_weights(datums);
    double total = 0;
    for (double w : weights)
        total += w;
    const double lnN = std::log(total);
    double best = -1e10;

    std::vector<double> background(n), likelihoods(n);
    for (int attempt = 0; attempt < max_new_clusters; ++attempt) {
        const std::vector<double> q = compute_af_quantiles(num_quantiles);
        std::vector<double> savedLogWeights;
        for (const SomaticCluster& c : clusters)
            savedLogWeights.push_back(c.log_weight);

        forEachChunk(pool_, n, kDatumChunk, [&](size_t from, size_t to) {
            for (size_t d = from; d < to; ++d) {
                const SomaticDatum& x = *datums[d].datum;
                background[d] = cluster_log_likelihoods(x.alt_count, x.depth, true, false)[0];
            }
        });
        // One quantile per task, its datums summed in walking order.
        std::vector<double> density(q.size(), 0.0);
        forEachIndex(pool_, q.size(), [&](size_t i) {
            // At fraction 0 the term is 0 x log 0, which adds nothing.
            if (q[i] <= 0)
                return;
            const double log10Q = std::log10(q[i]);
            double sum = 0;
            for (size_t d = 0; d < n; ++d) {
                const int k = datums[d].datum->alt_count, depth = datums[d].datum->depth;
                sum += (depth + 1) * pow10_d(log10_binomial_prob(depth, k, log10Q)) * weights[d] *
                       background[d];
            }
            density[i] = sum;
        });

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

        forEachChunk(pool_, n, kDatumChunk, [&](size_t from, size_t to) {
            for (size_t d = from; d < to; ++d)
                likelihoods[d] =
                    log_somatic_likelihood(datums[d].datum->alt_count, datums[d].datum->depth);
        });
        double score = 0;
        for (size_t d = 0; d < n; ++d)
            score += weights[d] * likelihoods[d];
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
    const std::vector<FitDatum> datums = walk();
    const size_t n = datums.size(), nc = clusters.size();
    // Per datum: its somatic weight, then one responsibility per cluster.
    std::vector<double> terms(n * (nc + 1));
    // Within a fit each cluster's terms come from its column, which the
    // last shape update left unless the cluster changed since.
    const bool columns = walked_ != nullptr;
    // The priors stay as they are until the end of the step: each length's
    // terms are taken once, rather than under the lock per datum.
    std::map<int, PriorTerms> priors;
    if (columns) {
        columns_.resize(nc);
        std::vector<size_t> stale;
        for (size_t j = 0; j < nc; ++j)
            if (!columns_[j].matches(clusters[j], n))
                stale.push_back(j);
        forEachIndex(pool_, stale.size(), [&](size_t s) { fill_column(stale[s], datums); });
        for (const FitDatum& d : datums)
            if (!priors.count(d.datum->indel_length))
                priors.emplace(d.datum->indel_length, prior_terms(d.datum->indel_length));
    }
    // From columns a datum takes a few powers: for a few thousand datums
    // handing them to the pool costs more than it saves.
    const bool serial = columns && n < kSerialCombine;
    forEachChunk(serial ? nullptr : pool_, n, kDatumChunk, [&](size_t from, size_t to) {
        std::vector<double> r(nc), scratch(nc);
        for (size_t i = from; i < to; ++i) {
            double* row = &terms[i * (nc + 1)];
            if (columns) {
                for (size_t j = 0; j < nc; ++j) {
                    r[j] = columns_[j].responsibility[i];
                    scratch[j] = columns_[j].ratio[i];
                }
                row[0] = combine_terms(*datums[i].datum, priors.at(datums[i].datum->indel_length),
                                       r, scratch);
            } else {
                row[0] = datum_terms(datums[i], r, scratch);
            }
            std::copy(r.begin(), r.end(), row + 1);
        }
    });

    std::vector<double> totals(nc, kPseudoCount);
    std::vector<std::vector<double>> lists(nc);
    for (auto& l : lists)
        l.reserve(n);
    std::map<int, double> byLength;
    for (int L = -max_indel_length; L <= max_indel_length; ++L)
        byLength[L] = 0;
    double artifacts = artifact_count;
    for (size_t i = 0; i < n; ++i) {
        const SomaticDatum& d = *datums[i].datum;
        const double* row = &terms[i * (nc + 1)];
        const double w = row[0];
        byLength[d.indel_length] += w;
        for (size_t j = 0; j < nc; ++j) {
            totals[j] += row[j + 1] * w;
            lists[j].push_back(row[j + 1] * w);
        }
        artifacts += d.artifact_prob;
    }

    double sum = 0;
    for (double t : totals)
        sum += t;
    for (size_t j = 0; j < nc; ++j)
        clusters[j].log_weight = std::log(totals[j] / sum);
    // Each cluster's shape learns from its own list only.
    forEachIndex(pool_, nc, [&](size_t j) {
        if (clusters[j].kind == 0)
            update_beta_binomial(clusters[j], datums, lists[j]);
        else if (clusters[j].kind == 1)
            update_binomial(clusters[j], datums, lists[j]);
        if (columns)
            fill_column(j, datums);
    });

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
                                             const std::vector<FitDatum>& datums,
                                             const std::vector<double>& weights)
{
    // The six psi values of a step in the lanes of one call; the last two
    // lanes idle on an argument they take.
    const DigammaLanesFn digammas = digammaLanesKernel();
    DigammaLanes psi;
    psi.count = 6;
    psi.x[6] = psi.x[7] = 1;
    // Kept in locals: the call could otherwise change them as far as the
    // compiler knows.
    double alpha = c.alpha, beta = c.beta;
    const double rate = c.learning_rate;
    for (int64_t pass = 0; pass < c.num_iterations; ++pass) {
        for (size_t i = 0; i < datums.size(); ++i) {
            const int k = datums[i].datum->alt_count, n = datums[i].datum->depth;
            // The six psi values as ln(y) + r, so that each gradient takes
            // one logarithm.
            psi.x[0] = alpha + beta;
            psi.x[1] = n + alpha + beta;
            psi.x[2] = alpha;
            psi.x[3] = k + alpha;
            psi.x[4] = beta;
            psi.x[5] = n - k + beta;
            digammas(psi);
            const double rSum = psi.rest[0], ySum = psi.logArg[0];
            const double rAll = psi.rest[1], yAll = psi.logArg[1];
            const double rAlpha = psi.rest[2], yAlpha = psi.logArg[2];
            const double rAltAlpha = psi.rest[3], yAltAlpha = psi.logArg[3];
            const double rBeta = psi.rest[4], yBeta = psi.logArg[4];
            const double rRefBeta = psi.rest[5], yRefBeta = psi.logArg[5];
            const double common = rAll - rSum;
            const double gAlpha =
                std::log((yAltAlpha * ySum) / (yAlpha * yAll)) + ((rAltAlpha - rAlpha) - common);
            const double gBeta =
                std::log((yRefBeta * ySum) / (yBeta * yAll)) + ((rRefBeta - rBeta) - common);
            alpha = std::max(1.0, alpha + rate * weights[i] * gAlpha);
            beta = std::max(0.5, beta + rate * weights[i] * gBeta);
        }
    }
    c.alpha = alpha;
    c.beta = beta;
    c.refresh_log_norm();
}

void SomaticClustering::update_binomial(SomaticCluster& c, const std::vector<FitDatum>& datums,
                                        const std::vector<double>& weights)
{
    double alts = 0, depths = 0;
    for (size_t i = 0; i < datums.size(); ++i) {
        alts += weights[i] * datums[i].datum->alt_count;
        depths += weights[i] * datums[i].datum->depth;
    }
    c.mean = std::min((1e-4 + alts) / (1e-4 + depths), 1 - c.relative_sd);
    const double v = (1 - c.mean) / (c.relative_sd * c.mean * c.relative_sd) - 1;
    c.alpha = c.mean * v;
    c.beta = v - c.alpha;
    c.refresh_log_norm();
}
