// VarCal after the walk: the annotation values made ready for the mixtures,
// the positive and negative models trained and the sites scored, then the
// outputs. Everything here runs on the finishing thread; only the mixtures
// spread their passes over the task pool. Every draw comes from the algo's
// one generator, in the order the steps below make them.

#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algo/metrics/MetricsFile.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/VarCal.h"
#include "algo/vqsr/tranches.h"
#include "base/Exception.h"

namespace {

// Annotations whose values pile up at zero: a small jitter keeps a
// component from collapsing onto the pile.
const char* const kJitterNames[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};

std::vector<Datum*> asData(const std::vector<VariantDatum*>& sites)
{
    return std::vector<Datum*>(sites.begin(), sites.end());
}

// Fisher-Yates from the front, drawing one double per step.
void shuffle(std::vector<VariantDatum*>& list, JavaUtil::Random& random)
{
    if (list.size() < 2)
        return;
    for (size_t p = 0; p + 1 < list.size(); ++p) {
        const size_t r = list.size() - p;
        const double u = std::floor(static_cast<double>(r) * random.nextDouble());
        std::swap(list[p], list[p + static_cast<size_t>(u) % r]);
    }
}

} // namespace

void VarCal::prepareAnnotations()
{
    const size_t n = annotations_.size();
    std::vector<size_t> jitter;
    for (const char* name : kJitterNames)
        for (size_t k = 0; k < n; ++k)
            if (strcasecmp(annotations_[k].c_str(), name) == 0)
                jitter.push_back(k);
    int mq = -1;
    for (size_t k = 0; k < n; ++k)
        if (strcasecmp(annotations_[k].c_str(), "MQ") == 0)
            mq = static_cast<int>(k);

    // MQ on a logit scale below the cap: values at the cap pile up at c0.
    const double cap = params_.max_mq;
    const double c0 = cap > 0 ? std::log((cap + 0.01) / 0.01) : 0.0;
    double largest = 0.0;
    for (VariantDatum& site : sites_) {
        for (size_t j : jitter) {
            double& v = site.values[j];
            if (!std::isnan(v) && std::fabs(v) < 0.01)
                v += 0.01 * rng_->nextGaussian();
        }
        if (mq < 0 || std::isnan(site.values[static_cast<size_t>(mq)]))
            continue;
        double& x = site.values[static_cast<size_t>(mq)];
        if (cap > 0) {
            largest = std::max(largest, x);
            if (x >= cap + 1e-6) {
                x = NAN;
                continue;
            }
            const double u = std::log((x + 0.01) / (cap + 0.01 - x));
            x = std::fabs(u - c0) < 0.01 ? u + 0.05 * rng_->nextGaussian() : u;
        } else if (cap == 0 && std::fabs(x) < 0.01) {
            x += 0.05 * rng_->nextGaussian();
        }
    }
    if (cap > 0 && largest >= cap + 1e-6)
        std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, cap);

    for (VariantDatum& site : sites_) {
        site.missing.assign(n, false);
        for (size_t k = 0; k < n; ++k)
            site.missing[k] = std::isnan(site.values[k]);
    }
}

void VarCal::normalizeAnnotations(JavaUtil::Random& random)
{
    const size_t n = annotations_.size();
    mean_.assign(n, NAN);
    sigma_.assign(n, NAN);
    for (size_t k = 0; k < n; ++k) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& s : sites_)
            if (s.training && !s.missing[k]) {
                sum += s.values[k];
                ++count;
            }
        if (count == 0)
            continue;
        const double m = sum / static_cast<double>(count);
        double squares = 0;
        for (const VariantDatum& s : sites_)
            if (s.training && !s.missing[k])
                squares += (s.values[k] - m) * (s.values[k] - m);
        mean_[k] = m;
        sigma_[k] = std::sqrt(squares / static_cast<double>(count));
    }
    for (size_t k = 0; k < n; ++k)
        for (VariantDatum& s : sites_)
            s.values[k] = s.missing[k] ? 0.1 * random.nextGaussian() : (s.values[k] - mean_[k]) / sigma_[k];
    for (size_t k = 0; k < n; ++k) {
        const std::string& name = annotations_[k];
        if (params_.debug)
            std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(k), name.c_str(), mean_[k],
                         sigma_[k]);
        if (std::isnan(mean_[k]))
            throw RuntimeError("There is no training data for annotation " + name + " for var_type " + varType_ +
                               ". Please remove " + name + " from annotations\n");
        if (sigma_[k] < 1e-5)
            throw RuntimeError("Training data is constant for annotation " + name + " for var_tpe " + varType_ +
                               ". Please remove " + name + " from annotations\n");
    }
    for (VariantDatum& s : sites_)
        s.outlier = std::any_of(s.values.begin(), s.values.end(),
                                [&](double x) { return std::fabs(x) > params_.std_thresh; });

    // Annotations whose training mean lies farthest from the other sites'
    // come first. An annotation without other sites has no key: it goes last.
    std::vector<std::pair<double, size_t>> keys;
    for (size_t k = 0; k < n; ++k) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& s : sites_)
            if (!s.training && !s.missing[k]) {
                sum += s.values[k];
                ++count;
            }
        const double m2 = count ? sum / static_cast<double>(count) : NAN;
        keys.emplace_back(-std::fabs(mean_[k] - m2), k);
    }
    std::sort(keys.begin(), keys.end(), [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
        if (std::isnan(a.first) != std::isnan(b.first))
            return std::isnan(b.first);
        if (!std::isnan(a.first) && a.first != b.first)
            return a.first < b.first;
        return a.second < b.second;
    });
    const auto reorder = [&](auto& list) {
        auto old = list;
        for (size_t i = 0; i < n; ++i)
            list[i] = old[keys[i].second];
    };
    reorder(mean_);
    reorder(sigma_);
    reorder(annotations_);
    for (VariantDatum& s : sites_) {
        reorder(s.values);
        reorder(s.missing);
    }
    if (params_.debug) {
        std::fputs("reorder annotations by order of ", stderr);
        for (size_t k = 0; k < n; ++k)
            std::fprintf(stderr, "%s(%f) ", annotations_[k].c_str(), sigma_[k]);
        std::fputc('\n', stderr);
    }
}

void VarCal::finish()
{
    std::fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(sites_.size()));
    prepareAnnotations();
    // Asked for: made now, so that a path that cannot be written fails
    // before the training; it replaces an earlier file only with the rest.
    std::unique_ptr<MetricsFile> plot;
    if (!plotPath_.empty()) {
        plot = std::make_unique<MetricsFile>();
        plot->open(plotPath_, name_);
    }
    if (sites_.empty()) {
        writeRecalFile({});
        writeTranches({});
        if (plot)
            plot->close();
        std::fputs("could not find training data. Skip the recalibration.\n", stderr);
    } else {
        try {
            recalibrate(plot.get());
        } catch (const std::domain_error& e) {
            throw RuntimeError(name_ + ": " + e.what());
        }
    }
    aggregates_.clear();
    resources_.clear();
    input_.reset();
}

void VarCal::recalibrate(MetricsFile* plot)
{
    normalizeAnnotations(*rng_);
    const int n = static_cast<int>(annotations_.size());

    std::vector<VariantDatum*> all, positive, negative, scored;
    for (VariantDatum& s : sites_) {
        all.push_back(&s);
        if (s.training && !s.outlier)
            positive.push_back(&s);
    }
    std::fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
                 static_cast<int64_t>(positive.size()) < params_.min_training_variants
                     ? " (Warning: too few training variant sites!)"
                     : "");
    // A model that scores NaN is of no use, and nothing it scored is kept.
    const auto usable = [&](const GaussianMixtureModel& model) {
        if (!model.valid)
            throw RuntimeError("VarCal failed");
    };

    GaussianMixtureModel good(params_.max_gaussians, n, &params_, rng_.get());
    good.pool = ctx_->pool;
    good.fit(asData(positive));
    good.evaluate(asData(all), false);
    // The negative set is chosen from these scores: none of it may be NaN.
    usable(good);

    for (VariantDatum* s : all) {
        if (!s->aggre)
            scored.push_back(s);
        if (!s->outlier && std::isfinite(s->lod) && s->lod < params_.bad_lod_thresh) {
            s->bad = true;
            negative.push_back(s);
        }
    }
    std::fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));

    GaussianMixtureModel bad(std::min(params_.max_gaussians, params_.max_neg_gaussians), n, &params_, rng_.get());
    bad.pool = ctx_->pool;
    bad.fit(asData(negative));
    bad.evaluate(asData(scored), true);
    usable(bad);

    findCulprits(asData(scored), good, bad);
    writeRecalFile(scored);
    if (params_.debug) {
        double lo = DBL_MAX, hi = -DBL_MAX;
        for (const VariantDatum* s : scored) {
            lo = std::min(lo, s->lod);
            hi = std::max(hi, s->lod);
        }
        std::fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", static_cast<long>(seed_),
                     static_cast<long>(positive.size()), static_cast<long>(negative.size()), lo, hi);
    }
    writeTranches(scored);

    // Drawn whether or not the plot is written, so the generator ends in
    // the same state either way.
    const std::vector<VariantDatum*> sample = plotSample(std::move(positive), std::move(negative));
    if (plot)
        writePlotData(*plot, sample, good, bad);
}

void VarCal::writeTranches(const std::vector<VariantDatum*>& scored)
{
    if (tranchesPath_.empty())
        return;
    if (tranches_.empty())
        tranches_ = {100.0, 99.9, 99.0, 90.0};
    ::writeTranches(computeTranches(scored, tranches_, varTypeMask_), tranchesPath_);
}

std::vector<VariantDatum*> VarCal::plotSample(std::vector<VariantDatum*> positive,
                                              std::vector<VariantDatum*> negative)
{
    std::vector<VariantDatum*> unlabeled;
    for (VariantDatum& s : sites_)
        if (!s.training && !s.bad && !s.outlier)
            unlabeled.push_back(&s);
    std::vector<VariantDatum*> sample;
    for (std::vector<VariantDatum*>* list : {&unlabeled, &positive, &negative}) {
        shuffle(*list, *rng_);
        const size_t take = plotSampleSize_ > 0 ? std::min(list->size(), static_cast<size_t>(plotSampleSize_)) : 0;
        sample.insert(sample.end(), list->begin(), list->begin() + static_cast<std::ptrdiff_t>(take));
    }
    // Site-list order, each site once (one may be positive and negative).
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffle(sample, *rng_);
    return sample;
}
