/*
 * Trains a Gaussian mixture with k-means and then EM, and scores data with it. fit copies the data
 * into one row-major matrix, seeds the components in randomStart, then repeats
 * computeResponsibilities, updateComponents and updateMixtureWeights until the weights settle, and
 * ends with finalizeComponents. runChunks splits the rows into fixed ranges, and tasks write only
 * to slots of their own chunk or rows, which are merged afterwards. evaluate then stores a
 * likelihood per datum or contrasts it with the one stored before, and findCulprits compares two
 * models annotation by annotation. The order of draws from the shared generator is part of the
 * result, so moving a call that draws changes the model.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <future>
#include <string>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"
#include "base/coop.h"
#include "base/log10_tables.h"

namespace {

// The square root of 2 pi, from the normalising factor of a one-dimensional Gaussian.
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Chunk k covers data [k c, min(n, (k + 1) c)); n = 0 gives one empty chunk
// (none when c = 1), as the chunk count (n - 1) / c + 1 says.
int64_t chunkCount(int64_t n, int32_t partsize)
{
    // Keeps the division below defined. For n = 10 and partsize = 4 it gives 9 / 4 + 1 = 3 chunks:
    // [0, 4), [4, 8) and [8, 10).
    VASSERT(partsize >= 1);
    return (n - 1) / partsize + 1;
}

// Runs fn(chunk, first, end) for every chunk: one pool task each, submitted
// in chunk order and waited for in that order (a task's exception comes back
// once all are done), or inline in chunk order without a pool.
template <class F>
void runChunks(thread_coop* pool, int64_t n, int32_t partsize, const F& fn)
{
    const int64_t count = chunkCount(n, partsize);
    // k is 64 bits wide, so the product with the 32-bit partsize is formed in 64 bits.
    const auto first = [&](int64_t k) { return k * partsize; };
    const auto end = [&](int64_t k) { return std::min<int64_t>(n, (k + 1) * partsize); };
    // The inline path uses the same chunks and bounds as the pool, so sums kept per chunk come out
    // the same with and without one.
    if (!pool) {
        for (int64_t k = 0; k < count; ++k)
            fn(static_cast<size_t>(k), first(k), end(k));
        return;
    }
    std::vector<std::future<void>> futures;
    // Reserved ahead, so that push_back need not allocate after a task has been queued; a failure
    // there would lose the future to wait for.
    futures.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    try {
        for (int64_t k = 0; k < count; ++k) {
            const int64_t b = first(k), e = end(k);
            // k, b and e are copied because they are gone by the time the task may run. fn can be
            // held by reference, since this function waits for the tasks before it returns.
            futures.push_back(pool->submit([&fn, k, b, e] { fn(static_cast<size_t>(k), b, e); }));
        }
    } catch (...) {
        // The tasks already queued refer to fn: let them finish first.
        try {
            // An exception from a queued task is dropped here in favour of the one that stopped
            // the submission.
            pool->wait(futures);
        } catch (...) {
        }
        throw;
    }
    pool->wait(futures);
}

// Scratch of n doubles, on the stack when small.
class Scratch {
public:
    explicit Scratch(size_t n)
    {
        // Up to 64 values need no allocation; 65 go to the vector. The small array starts
        // uninitialised, so users must write an element before reading it.
        if (n > kSmall) {
            big_.resize(n);
            data_ = big_.data();
        }
    }
    double* data() { return data_; }

private:
    static constexpr size_t kSmall = 64;
    double small_[kSmall];
    std::vector<double> big_;
    // May point into the object itself, so a Scratch has to be used where it was made: the pointer
    // in a copy would still refer to the source's array.
    double* data_ = small_;
};

// The sum of 10^(v_i - m) over v[0, n), m the first maximum.
double sumPow10FromMax(const double* v, size_t n, double& m)
{
    // Needs n >= 1. The largest term contributes 10^0 = 1, so for finite input the sum neither
    // underflows to 0 nor overflows.
    m = *std::max_element(v, v + n);
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += pow10_d(v[i] - m);
    return s;
}

// m + log10(sum of 10^(v_k - m)) with m the first maximum.
double log10SumFromMax(const double* v, int k)
{
    double m;
    const double s = sumPow10FromMax(v, static_cast<size_t>(k), m);
    // For v = {-2, -2}, m is -2 and s is 2, which gives -2 + 0.301 = -1.699, the log10 of 0.02.
    return m + std::log10(s);
}

bool anyMissing(const Datum& d)
{
    // A datum with an empty missing vector counts as complete.
    return std::find(d.missing.begin(), d.missing.end(), true) != d.missing.end();
}

bool isMissing(const Datum& d, size_t j)
{
    // The flags may be fewer than the annotations; a position past their end counts as present.
    return j < d.missing.size() && d.missing[j];
}

} // namespace

// Every component starts with the weight 1 / K, kept in log10: about -0.602 for K = 4. The
// generator is held by pointer and has to stay alive while fit or evaluate uses it.
GaussianMixtureModel::GaussianMixtureModel(int K, int D, const ModelParams* params, JavaUtil::Random* generator)
    : numGaussians(K), settings(*params), priorMu(static_cast<size_t>(D), 0.0),
      priorSigma(static_cast<size_t>(D) * D, 0.0), mixtureWeightLog10(static_cast<size_t>(K), std::log10(1.0 / K)),
      responsibilities(static_cast<size_t>(K)), random(generator), dims_(D)
{
    VASSERT(K >= 1 && D >= 1);
    // The prior matrix is diagonal, with 0.005 for each annotation. Each EM iteration passes it on
    // to combineCovariance as w0Inverse.
    for (int i = 0; i < D; ++i)
        priorSigma[static_cast<size_t>(i) * D + i] = 1.0 / 200.0;
    components.reserve(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k)
        components.push_back(std::make_unique<BayesianMultivariateGaussian>(D, settings.prior_counts,
                                                                            settings.shrinkage, settings.dirichlet));
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

// ---- training ----

void GaussianMixtureModel::fit(const std::vector<Datum*>& data)
{
    // Checked before anything is changed. Without at least one iteration, finalizeComponents would
    // have no responsibilities or step sums to work from.
    if (settings.max_iter < 1)
        throw InvalidArgument("VarCal: max_iter must be at least 1, not " + std::to_string(settings.max_iter));
    const size_t n = data.size();
    const size_t D = static_cast<size_t>(dims_);
    // One contiguous copy: the EM passes walk it several times per iteration.
    x_.resize(n * D);
    for (size_t i = 0; i < n; ++i) {
        // A datum may hold more values than the model has dimensions; training uses the first D.
        VASSERT(data[i]->values.size() >= D);
        std::copy_n(data[i]->values.data(), D, x_.data() + i * D);
    }

    randomStart(data, settings.kmeans_iter);
    if (settings.debug) {
        std::fputs("Model after random init\n", stderr);
        print(stderr);
    }
    // The order within an iteration is fixed: the responsibilities come from the current
    // components, the components are rebuilt from them, and the weights are then read from each
    // component's probSum.
    for (int i = 0; i < settings.max_iter; ++i) {
        computeResponsibilities(n);
        updateComponents(n, false, settings.shrinkage, settings.dirichlet, settings.prior_counts, priorMu,
                         priorSigma);
        const double delta = updateMixtureWeights();
        if (settings.debug)
            std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // With min_iter = 5 the earliest stop is at i = 4, after the fifth iteration. A NaN delta
        // fails the comparison and so does not end the loop.
        if (i >= settings.min_iter - 1 && settings.prob_tol > delta)
            break;
    }
    finalizeComponents(n);
    if (settings.debug) {
        std::fputs("Model after EM\n", stderr);
        print(stderr);
    }
    // Swapping with an empty temporary gives the memory back, which clear() alone would not.
    // Evaluation reads the data themselves and needs none of these buffers.
    LargeVector<double>().swap(x_);
    LargeVector<int32_t>().swap(assignment_);
    clusterCounts_.release();
    clusterSums_.release();
    stepWeights_.release();
    stepSums_.release();
}

// Draws all means first and all covariances last; in between, k-means draws only for empty
// clusters. That order decides which random numbers a component gets.
void GaussianMixtureModel::randomStart(const std::vector<Datum*>& data, int passes)
{
    for (auto& c : components)
        c->randomizeMu(*random);
    // No component has the index -1, so in the first pass each row that finds a nearest mean
    // counts as changed.
    assignment_.assign(data.size(), -1);
    bool restarted = true;
    // In the condition below, kmeansAssign stands left of the && so that it runs in every pass,
    // whatever restarted says. kmeansUpdate then consumes the counts and sums it left.
    for (int p = 0; p < passes; ++p) {
        // The same assignment from means that no restart drew gives the
        // same means again: every later pass would repeat this one.
        if (!kmeansAssign(data) && !restarted)
            break;
        restarted = kmeansUpdate(data);
    }
    // The data learn their cluster once, from the last pass.
    if (passes > 0)
        for (size_t i = 0; i < data.size(); ++i)
            data[i]->cluster = assignment_[i];
    // Only the means carry over from the clustering: the shares start equal and the covariances
    // are drawn at random, whatever the cluster sizes were.
    for (auto& c : components) {
        c->probSum = 1.0 / numGaussians;
        c->randomizeSigma(*random);
    }
}

bool GaussianMixtureModel::kmeansAssign(const std::vector<Datum*>& data)
{
    const size_t D = static_cast<size_t>(dims_);
    const size_t K = static_cast<size_t>(numGaussians);
    const int64_t n = static_cast<int64_t>(data.size());
    const size_t chunks = static_cast<size_t>(chunkCount(n, settings.partsize));
    // Distances need the means alone, and randomizeSigma has not run yet at this point.
    terms_.set(components, dims_, false);
    // The cluster sums come with the assignment: one pass over the data.
    clusterCounts_.reset(chunks, K);
    // One block of counts and one of sums per chunk, so that parallel tasks never add to the same
    // numbers.
    clusterSums_.reset(chunks, K * D);
    // char and not bool: std::vector<bool> packs its elements into shared words, and tasks setting
    // neighbouring flags would race.
    std::vector<char> changed(chunks, 0);
    runChunks(pool, n, settings.partsize, [&](size_t c, int64_t first, int64_t end) {
        changed[c] = kernels->nearest(terms_, x_.data(), first, end, assignment_.data(),
                                      clusterCounts_.at(c), clusterSums_.at(c));
    });
    return std::find(changed.begin(), changed.end(), 1) != changed.end();
}

// Merges the sums of the last kmeansAssign into new means, on the calling thread and in chunk
// order. Floating-point addition depends on its order, so merging as the tasks finish could give
// different last bits from run to run.
bool GaussianMixtureModel::kmeansUpdate(const std::vector<Datum*>& data)
{
    const size_t D = static_cast<size_t>(dims_);
    const size_t K = static_cast<size_t>(numGaussians);
    const int64_t n = static_cast<int64_t>(data.size());
    const size_t chunks = static_cast<size_t>(chunkCount(n, settings.partsize));
    // The means double as accumulators below and have to start at zero; the assignment has already
    // used the old ones.
    for (auto& c : components)
        std::fill(c->mu.begin(), c->mu.end(), 0.0);
    std::vector<int64_t> total(K, 0);
    for (size_t c = 0; c < chunks; ++c) {
        for (size_t k = 0; k < K; ++k) {
            const double* s = clusterSums_.at(c) + k * D;
            std::vector<double>& mu = components[k]->mu;
            for (size_t j = 0; j < D; ++j)
                mu[j] += s[j];
            total[k] += clusterCounts_.at(c)[k];
        }
    }
    // An empty cluster restarts from a random point, in component order.
    bool restarted = false;
    // Division by the count turns a sum into a mean: a cluster of 3 rows adding up to 6 gets 2.
    // The test for 0 keeps an empty cluster from becoming 0/0.
    for (size_t k = 0; k < K; ++k) {
        if (total[k] != 0) {
            for (double& v : components[k]->mu)
                v /= static_cast<double>(total[k]);
        } else {
            components[k]->randomizeMu(*random);
            // Tells randomStart to go on, since a freshly drawn mean can change the next
            // assignment even if this one changed nothing.
            restarted = true;
        }
    }
    return restarted;
}

void GaussianMixtureModel::computeResponsibilities(size_t n)
{
    const int K = numGaussians;
    // Each prepareVariationalStep takes the sum over all components, so it has to be complete
    // before the first of them runs; hence two loops.
    double sumHpLambda = 0.0;
    for (auto& c : components)
        sumHpLambda += c->hp_lambda;
    for (int k = 0; k < K; ++k) {
        components[k]->prepareVariationalStep(sumHpLambda);
        responsibilities[k].resize(n, 0.0);
    }
    // Copies the inverses and normalisers, so it has to come after every component has been
    // prepared.
    terms_.set(components, dims_, true);
    // Taken after the resizes above, because a resize can move a row.
    const std::vector<double*> resp = responsibilityRows();
    // The M-step's weighted sums come with the responsibilities.
    const size_t chunks = static_cast<size_t>(chunkCount(static_cast<int64_t>(n), settings.partsize));
    // accumulateWeightedSums reads these later by chunk number, so both steps have to split the
    // rows with the same partsize.
    stepWeights_.reset(chunks, static_cast<size_t>(K));
    stepSums_.reset(chunks, static_cast<size_t>(K) * dims_);
    runChunks(pool, static_cast<int64_t>(n), settings.partsize, [&](size_t c, int64_t first, int64_t end) {
        kernels->responsibilities(terms_, x_.data(), first, end, resp.data(), stepWeights_.at(c), stepSums_.at(c));
    });
}

// Works in two stages, because the scatter is taken around the new means: first the weighted sums
// give the means, then a pass over the rows gives the scatter, from which the covariances are
// combined. fit passes the model's priors, finalizeComponents zeros and final = true.
void GaussianMixtureModel::updateComponents(size_t n, bool final, double shrinkage, double dirichlet,
                                            double priorCounts, const std::vector<double>& m0,
                                            const std::vector<double>& w0Inverse)
{
    const int64_t count = static_cast<int64_t>(n);
    const size_t chunks = static_cast<size_t>(chunkCount(count, settings.partsize));
    for (auto& c : components)
        c->resetAccumulators(chunks, final);
    // No pool here: the sums already exist, and each chunk only copies K (D + 1) numbers.
    for (size_t c = 0; c < chunks; ++c)
        accumulateWeightedSums(c);
    for (auto& c : components)
        c->combineMean(m0, shrinkage);
    // combineMean has just moved the means, and the kernel would otherwise measure the scatter
    // around the old ones. The inverses are not used by that kernel.
    terms_.set(components, dims_, false);
    runChunks(pool, count, settings.partsize,
              [&](size_t c, int64_t first, int64_t end) { accumulateScatter(c, first, end); });
    for (auto& c : components)
        c->combineCovariance(m0, w0Inverse, final, shrinkage, dirichlet, priorCounts);
}

// The responsibility rows of the components, as the kernels take them.
std::vector<double*> GaussianMixtureModel::responsibilityRows()
{
    // The pointers hold until a row is resized, so they are collected anew where needed and not
    // stored in the model.
    std::vector<double*> resp;
    resp.reserve(responsibilities.size());
    for (auto& r : responsibilities)
        resp.push_back(r.data());
    return resp;
}

// The E-step that computed the responsibilities in use summed them too.
void GaussianMixtureModel::accumulateWeightedSums(size_t chunk)
{
    const size_t D = static_cast<size_t>(dims_);
    const size_t K = static_cast<size_t>(numGaussians);
    const double* weights = stepWeights_.at(chunk);
    const double* sums = stepSums_.at(chunk);
    for (size_t k = 0; k < K; ++k) {
        BayesianMultivariateGaussian& g = *components[k];
        g.chunkWeights[chunk] = weights[k];
        // Goes from the kernel's layout to one row per chunk in each component. For K = 3, D = 2
        // and chunk 1, annotation 1 of component 2 is read from sums[1 * 3 + 2] and written to
        // chunkSums[1 * 2 + 1].
        for (size_t j = 0; j < D; ++j)
            g.chunkSums[chunk * D + j] = sums[j * K + k];
    }
}

void GaussianMixtureModel::accumulateScatter(size_t chunk, int64_t first, int64_t end)
{
    const size_t D = static_cast<size_t>(dims_);
    const size_t K = static_cast<size_t>(numGaussians);
    // Private to the task and zeroed, because the kernel adds to what it finds.
    std::vector<double> scatter(D * D * K, 0.0);
    kernels->scatter(terms_, x_.data(), responsibilityRows().data(), first, end, scatter.data());
    for (size_t k = 0; k < K; ++k) {
        // Each chunk owns D * D entries of every component, so tasks write to separate ranges. The
        // entries below the diagonal arrive as 0, since the kernel fills only l >= j.
        double* m = components[k]->chunkScatters.data() + chunk * D * D;
        for (size_t e = 0; e < D * D; ++e)
            m[e] = scatter[e * K + k];
    }
}

// Derives the log10 weights from the components' probSum and returns how far they moved in total,
// which fit compares with prob_tol.
double GaussianMixtureModel::updateMixtureWeights()
{
    const size_t K = static_cast<size_t>(numGaussians);
    double total = 0.0;
    for (auto& c : components)
        total += c->probSum;
    std::vector<double> v(K);
    for (size_t k = 0; k < K; ++k)
        v[k] = std::log10(components[k]->probSum / total);
    // Normalises again relative to the largest weight. For probSum 30 and 10 the logs are -0.125
    // and -0.602, the powers 1 and 0.333, their sum 1.333, and the shares 0.75 and 0.25.
    const double m = *std::max_element(v.begin(), v.end());
    double t = 0.0;
    for (size_t k = 0; k < K; ++k) {
        v[k] = pow10_d(v[k] - m);
        t += v[k];
    }
    double delta = 0.0;
    for (size_t k = 0; k < K; ++k) {
        const double w = std::log10(v[k] / t);
        // The change is measured in log10 and added over the components before the old weight is
        // replaced: going from 0.5 to 0.25 contributes 0.301.
        delta += std::fabs(mixtureWeightLog10[k] - w);
        mixtureWeightLog10[k] = w;
    }
    return delta;
}

void GaussianMixtureModel::finalizeComponents(size_t n)
{
    const size_t D = static_cast<size_t>(dims_);
    const std::vector<double> zeroMu(D, 0.0), zeroSigma(D * D, 0.0);
    // No new responsibilities are computed: those of the last iteration, with their step sums, are
    // used once more, now with zeros in place of the shrinkage, the prior counts and the prior
    // mean and matrix.
    updateComponents(n, true, 0.0, 0.0, 0.0, zeroMu, zeroSigma);
    for (auto& c : components)
        c->regularize(0.0001);
    // The refit may have changed probSum, so the weights are taken again; the returned change has
    // no further use.
    updateMixtureWeights();
}

void GaussianMixtureModel::print(FILE* out) const
{
    std::fputs("GaussianMixtureModel: \n", out);
    std::vector<int> order(static_cast<size_t>(numGaussians));
    for (int k = 0; k < numGaussians; ++k)
        order[k] = k;
    // Ascending by weight, then index (NaN weights last, so the order stays
    // strict), printed from the back.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const double wa = mixtureWeightLog10[a], wb = mixtureWeightLog10[b];
        // If exactly one weight is NaN, a comes first just when b is the NaN one.
        if (std::isnan(wa) != std::isnan(wb))
            return std::isnan(wb);
        if (!std::isnan(wa) && wa != wb)
            return wa < wb;
        return a < b;
    });
    // Going backwards puts any NaN weights first, then the components from heaviest to lightest.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::fprintf(out, "Gaussians[%d]:\n", *it);
        std::fprintf(out, "    mixtureWeightLog10 = %f\n", mixtureWeightLog10[*it]);
        components[*it]->print(out, "    ");
    }
}

// ---- evaluation ----

void GaussianMixtureModel::evaluate(const std::vector<Datum*>& data, bool contrastive)
{
    // Done once, on the calling thread and before any task starts, because the chunks then read
    // the components concurrently.
    if (!ready) {
        for (auto& c : components)
            c->prepareEvaluation();
        ready = true;
    }
    if (settings.debug)
        std::fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));
    const int64_t n = static_cast<int64_t>(data.size());
    if (settings.consistent) {
        // One generator in data order, on this thread.
        runChunks(nullptr, n, settings.partsize, [&](size_t, int64_t first, int64_t end) {
            evaluateChunk(data, first, end, contrastive, random);
        });
        return;
    }
    // Per-chunk generators from one draw: each datum's draws depend only on
    // the seed and its chunk, not on which thread runs it.
    const int32_t d = static_cast<int32_t>(random->nextLong());
    const int64_t chunks = chunkCount(n, settings.partsize);
    std::vector<JavaUtil::Random> generators;
    generators.reserve(static_cast<size_t>(std::max<int64_t>(chunks, 0)));
    for (int64_t k = 0; k < chunks; ++k)
        generators.emplace_back(JavaUtil::chunkSeed(d, k));
    // generators is complete by now and no longer grows, so the address of an element stays valid
    // for its task.
    runChunks(pool, n, settings.partsize, [&](size_t c, int64_t first, int64_t end) {
        evaluateChunk(data, first, end, contrastive, &generators[c]);
    });
}

void GaussianMixtureModel::evaluateChunk(const std::vector<Datum*>& data, int64_t first, int64_t end,
                                         bool contrastive, JavaUtil::Random* generator)
{
    for (int64_t i = first; i < end; ++i) {
        // Shared by all chunks: once it is cleared, the others stop before their next datum, and
        // scores already stored remain. Relaxed order is enough, as no other data are passed along
        // with the flag.
        if (!valid.load(std::memory_order_relaxed))
            return; // another chunk met a NaN
        Datum& datum = *data[static_cast<size_t>(i)];
        // A negative density that underflows would make the score +inf.
        const double v = datumLog10Likelihood(datum, generator, contrastive);
        if (std::isnan(v)) {
            valid.store(false, std::memory_order_relaxed);
            return;
        }
        // The contrastive call reads lod, so a pass with contrastive = false has to fill it first.
        // The score is then the first likelihood plus prior minus this one: lod = -3, prior = 2
        // and v = -7 give -3 + (2 + 7) = 6. An infinite lod cannot be contrasted and is replaced
        // by a random value between one and two times min_accept_lod.
        if (!contrastive)
            datum.lod = v;
        else if (std::isinf(datum.lod))
            datum.lod = (generator->nextDouble() + 1.0) * settings.min_accept_lod;
        else
            datum.lod = datum.lod + (datum.prior - v);
    }
}

double GaussianMixtureModel::datumLog10Likelihood(Datum& datum, JavaUtil::Random* generator, bool logSpace) const
{
    // Only an incomplete datum is sampled. A complete one draws nothing from the generator, and
    // logSpace makes no difference to it.
    if (anyMissing(datum))
        return marginalLog10Likelihood(datum, generator, logSpace);
    Scratch scratch(static_cast<size_t>(numGaussians));
    double* v = scratch.data();
    for (int k = 0; k < numGaussians; ++k)
        v[k] = mixtureWeightLog10[k] + components[k]->log10Density(datum);
    return log10SumFromMax(v, numGaussians);
}

double GaussianMixtureModel::marginalLog10Likelihood(Datum& datum, JavaUtil::Random* generator, bool logSpace) const
{
    // Averages the mixture density over standard normal draws for the missing annotations. The
    // draws are written into datum.values, and the last ones stay there afterwards.
    const int T = settings.iter_for_marginal;
    const int K = numGaussians;
    Scratch scratch(static_cast<size_t>(K));
    double* v = scratch.data();
    double total = 0.0;
    int64_t count = 0;
    // The same sum kept in log10 space: far from every component the
    // densities underflow to 0, and log10(0) is -inf.
    double logMax = -INFINITY, logSum = 0.0;
    // Adds the mixture density at the datum's current values.
    const auto drawEvaluation = [&] {
        for (int k = 0; k < K; ++k)
            v[k] = mixtureWeightLog10[k] + components[k]->log10Density(datum);
        double m;
        const double s = sumPow10FromMax(v, static_cast<size_t>(K), m);
        total += pow10_d(m) * s;
        // A draw whose density is 0 counts too and lowers the mean.
        ++count;
        const double l = m + std::log10(s);
        // The sum so far equals logSum * 10^logMax. A larger l becomes the new scale and the old
        // sum is shrunk to it: after l = -400 with logSum = 1, a draw of -399 gives 1 * 0.1 + 1 =
        // 1.1 at logMax = -399. On the first draw logMax is -inf, the old part vanishes and logSum
        // becomes 1.
        if (l > logMax) {
            logSum = logSum * std::pow(10.0, logMax - l) + 1.0;
            logMax = l;
        } else if (l > -INFINITY) {
            logSum += std::pow(10.0, l - logMax);
        }
    };
    const size_t D = static_cast<size_t>(dims_);
    if (settings.iter_for_marginal_mode == 0) {
        // One annotation at a time; the others keep their current values.
        for (size_t j = 0; j < D; ++j) {
            if (!isMissing(datum, j))
                continue;
            // With annotations 0 and 2 missing and T = 10, ten draws vary annotation 0, then ten
            // vary annotation 2 while 0 stays at its last draw.
            for (int t = 0; t < T; ++t) {
                datum.values[j] = generator->nextGaussian();
                drawEvaluation();
            }
        }
    } else {
        int64_t missing = 0;
        for (size_t j = 0; j < D; ++j)
            missing += isMissing(datum, j);
        // Averages as many densities as the other mode, but redraws all missing annotations for
        // each: 2 missing and T = 10 give 20 evaluations from 40 random numbers.
        for (int64_t t = 0; t < missing * T; ++t) {
            for (size_t j = 0; j < D; ++j)
                if (isMissing(datum, j))
                    datum.values[j] = generator->nextGaussian();
            drawEvaluation();
        }
    }
    // No draw (T <= 0): 0/0, a NaN the caller treats as a failed model.
    const double mean = total / static_cast<double>(count);
    // Below DBL_MIN the plain mean has lost precision or is 0, so the scaled sum takes over:
    // logMax = -399, logSum = 1.1 and two draws give -399 + log10(0.55), about -399.26. Without
    // logSpace a mean of 0 returns -inf, which a later contrastive pass recognises in lod.
    if (logSpace && mean < DBL_MIN && std::isfinite(logMax))
        return logMax + std::log10(logSum / static_cast<double>(count));
    return std::log10(mean);
}

double GaussianMixtureModel::annotationLog10Likelihood(const Datum& datum, int j) const
{
    // findCulprits skips an annotation for which either model returns NaN.
    if (isMissing(datum, static_cast<size_t>(j)))
        return NAN;
    const int K = numGaussians;
    Scratch scratch(static_cast<size_t>(K));
    double* v = scratch.data();
    // The diagonal entry of annotation j in the row-major matrix: index 4 for j = 1 in three
    // dimensions.
    const size_t diag = static_cast<size_t>(j) * dims_ + j;
    for (int k = 0; k < K; ++k) {
        const MultivariateGaussian& g = *components[k];
        // The variance itself is the scale here, not its square root.
        const double s = g.sigma[diag];
        const double z = (datum.values[j] - g.mu[j]) / s;
        // The weight is added in log10, so v[k] stands for weight times density, and the mixture's
        // value is the log10 of their sum.
        v[k] = z * z * MultivariateGaussian::kMinusHalfLog10E - std::log10(s * kSqrtTwoPi) + mixtureWeightLog10[k];
    }
    return log10SumFromMax(v, K);
}

void findCulprits(const std::vector<Datum*>& data, const GaussianMixtureModel& positive,
                  const GaussianMixtureModel& negative)
{
    // Pool and chunk size come from the positive model. Both models are only read, and each task
    // writes the culprit of its own rows.
    runChunks(positive.pool, static_cast<int64_t>(data.size()), positive.settings.partsize,
              [&](size_t, int64_t first, int64_t end) {
                  for (int64_t i = first; i < end; ++i) {
                      Datum& datum = *data[static_cast<size_t>(i)];
                      double best = DBL_MAX;
                      // Stays -1 when no annotation gives a comparable pair of values.
                      int32_t culprit = -1;
                      const int count = static_cast<int>(datum.values.size());
                      for (int j = 0; j < count; ++j) {
                          const double a = positive.annotationLog10Likelihood(datum, j);
                          const double b = negative.annotationLog10Likelihood(datum, j);
                          // The smallest difference marks the annotation that speaks most for the
                          // negative model. The strict comparison keeps the lower index on ties:
                          // differences of 1.2, -0.5 and -0.5 select annotation 1.
                          if (!std::isnan(a) && !std::isnan(b) && a - b < best) {
                              best = a - b;
                              culprit = j;
                          }
                      }
                      datum.culprit = culprit;
                  }
              });
}
