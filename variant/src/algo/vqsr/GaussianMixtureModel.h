#ifndef VARIANT_ALGO_VQSR_GAUSSIANMIXTUREMODEL_H
#define VARIANT_ALGO_VQSR_GAUSSIANMIXTUREMODEL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/vqsr/GaussianMixtureKernels.h"
#include "algo/vqsr/MultivariateGaussian.h"
#include "algo/vqsr/vqsr_types.h"
#include "base/large_pages.h"

class thread_coop;

// The mixture of variant recalibration: K Gaussian components over the D
// annotation values of each datum, fitted by variational Bayes EM with a
// Gaussian-Wishart prior per component and a Dirichlet prior on the weights,
// then used to score data.
//
// Every step that walks the data cuts it into chunks of settings.partsize
// data, runs one pool task per chunk (inline without a pool) and combines
// the chunks' partial results in chunk order, so fitted parameters and
// scores depend on the seed and partsize, never on the thread count.
// Numerical failures are std::domain_error ("Singular matrix", "Failed
// matrix inverse").
class GaussianMixtureModel {
public:
    // K >= 1 components of dimension D >= 1; settings are copied; the
    // generator is the caller's and must outlive the model.
    GaussianMixtureModel(int K, int D, const ModelParams* settings, JavaUtil::Random* random);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    // Random start refined by k-means, EM until the weights settle, then one
    // maximum-likelihood step with regularised covariances. Writes each
    // datum's cluster. Throws InvalidArgument when max_iter is below 1.
    void fit(const std::vector<Datum*>& data);

    // Scores every datum: its log10 likelihood, or contrastively (on the
    // negative model, after the positive one) lod + prior - log10
    // likelihood. A NaN score clears valid and stops the scoring.
    void evaluate(const std::vector<Datum*>& data, bool contrastive);
    void evaluateChunk(const std::vector<Datum*>& data, int64_t first, int64_t end, bool contrastive,
                       JavaUtil::Random* generator);
    double datumLog10Likelihood(Datum& datum, JavaUtil::Random* generator, bool logSpace = false) const;
    // Missing annotations integrated out by standard-normal draws, which are
    // left in the datum's values.
    // logSpace: a mean density below the smallest double is summed in log10
    // space instead of giving -inf.
    double marginalLog10Likelihood(Datum& datum, JavaUtil::Random* generator, bool logSpace = false) const;
    // One-dimensional mixture density of annotation j; NaN when missing.
    double annotationLog10Likelihood(const Datum& datum, int j) const;

    void print(FILE* out) const;

    int32_t numGaussians;
    ModelParams settings;
    std::vector<double> priorMu;
    std::vector<double> priorSigma;
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> components;
    std::vector<double> mixtureWeightLog10;
    std::vector<LargeVector<double>> responsibilities;
    bool ready = false;
    // Cleared by whichever chunk task meets a NaN score.
    std::atomic<bool> valid{true};
    JavaUtil::Random* random;
    thread_coop* pool = nullptr;
    // The training's row loops; every choice gives the same bits.
    const MixtureKernels* kernels = &MixtureKernels::best();

private:
    int32_t dims_;
    // The training values, row-major, for the passes of one fit.
    LargeVector<double> x_;
    // Each datum's cluster, as k-means last assigned it.
    LargeVector<int32_t> assignment_;
    // The components as the kernels read them.
    MixtureTerms terms_;
    // Per-chunk accumulators in one array. Chunks add to them row by row,
    // so each chunk's slot lies on cache lines of its own.
    template <class T>
    struct ChunkSlots {
        std::vector<T> values;
        size_t stride = 0;

        void reset(size_t chunks, size_t n)
        {
            const size_t line = 64 / sizeof(T);
            stride = (n + line - 1) / line * line + line;
            values.assign(chunks * stride, T());
        }
        T* at(size_t chunk) { return values.data() + chunk * stride; }
        const T* at(size_t chunk) const { return values.data() + chunk * stride; }
        void release() { std::vector<T>().swap(values); }
    };
    // Per chunk, from the last k-means assignment: the members of each
    // cluster (K) and their sum (K x D).
    ChunkSlots<int32_t> clusterCounts_;
    ChunkSlots<double> clusterSums_;
    // Per chunk, from the last E-step: the responsibility sums (K) and the
    // weighted data sums (D x K, as the kernels lay them out).
    ChunkSlots<double> stepWeights_;
    ChunkSlots<double> stepSums_;

    void randomStart(const std::vector<Datum*>& data, int passes);
    // True when an assignment changed.
    bool kmeansAssign(const std::vector<Datum*>& data);
    // True when an empty cluster drew a new mean.
    bool kmeansUpdate(const std::vector<Datum*>& data);
    void computeResponsibilities(size_t n);
    void updateComponents(size_t n, bool final, double shrinkage, double dirichlet, double priorCounts,
                          const std::vector<double>& m0, const std::vector<double>& w0Inverse);
    void accumulateWeightedSums(size_t chunk);
    void accumulateScatter(size_t chunk, int64_t first, int64_t end);
    std::vector<double*> responsibilityRows();
    double updateMixtureWeights();
    void finalizeComponents(size_t n);
};

// Sets each datum's culprit: the annotation whose positive-minus-negative
// one-dimensional log10 likelihood is smallest (lower index on ties), -1
// when every annotation is missing. Runs on positive's pool.
void findCulprits(const std::vector<Datum*>& data, const GaussianMixtureModel& positive,
                  const GaussianMixtureModel& negative);

#endif
