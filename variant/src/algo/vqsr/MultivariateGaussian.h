#ifndef VARIANT_ALGO_VQSR_MULTIVARIATEGAUSSIAN_H
#define VARIANT_ALGO_VQSR_MULTIVARIATEGAUSSIAN_H

#include <cstdint>
#include <cstdio>
#include <vector>

struct Datum;

namespace JavaUtil {
class Random;
}

// One component of the recalibration mixture: mean, covariance, the
// hyper-parameters of its conjugate prior and the caches that make its
// density cheap (the inverse covariance and a log10 normalising term).
// Matrices are D x D doubles, row-major. The factorisations are LAPACK's;
// a covariance that is not positive definite throws std::domain_error
// "Singular matrix", a failed inversion "Failed matrix inverse".
class MultivariateGaussian {
public:
    // -1/2 log10(e) = -1/(2 ln 10), the factor of the quadratic form in a
    // log10 density; this rounding, one bit off half of the rounded log10(e),
    // is the one fitted models are reproduced with.
    static constexpr double kMinusHalfLog10E = -0.21714724095162588;

    explicit MultivariateGaussian(int dims);
    virtual ~MultivariateGaussian();

    // Each mean in [-4, 4), drawn in dimension order.
    void randomizeMu(JavaUtil::Random& random);
    // sigma = L L^T with L lower-triangular, entries of magnitude [0.55, 1.8)
    // and random signs, drawn column by column.
    void randomizeSigma(JavaUtil::Random& random);

    // N > 0 is the dimension known at compile time (the loops unroll); 0
    // reads it from dims. The arithmetic is the same either way.
    template <int N = 0>
    double distanceSquared(const double* x) const
    {
        const int n = N ? N : dims;
        double s = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = mu[i] - x[i];
            s += d * d;
        }
        return s;
    }

    // sigmaInverse from sigma; on a throw sigmaInverse is left as it was.
    void computeSigmaInverse();
    // Adds epsilon to the diagonal until sigma factorises (at most D times),
    // then computes the inverse whatever the outcome. True when a
    // factorisation succeeded.
    bool regularize(double epsilon);

    // log10Density becomes the log10 normal density of (mu, sigma).
    void prepareEvaluation();
    // log10Density becomes the log10 variational responsibility numerator;
    // sumHpLambda is the sum of hp_lambda over the mixture.
    void prepareVariationalStep(double sumHpLambda);

    // Reads only the annotation values; allocates nothing. Safe to call
    // from many threads once prepared.
    double log10Density(const double* x) const
    {
        constexpr int kStack = 64;
        double small[kStack];
        std::vector<double> big;
        double* d = small;
        if (dims > kStack) {
            big.resize(static_cast<size_t>(dims));
            d = big.data();
        }
        return log10Density(x, d);
    }
    // The same with caller's scratch of D doubles; N as for distanceSquared.
    template <int N = 0>
    double log10Density(const double* x, double* d) const
    {
        const int n = N ? N : dims;
        for (int i = 0; i < n; ++i)
            d[i] = x[i] - mu[i];
        const double* inv = sigmaInverse.data();
        double q = 0.0;
        for (int i = 0; i < n; ++i) {
            const double* row = inv + static_cast<size_t>(i) * n;
            double t = 0.0;
            for (int j = 0; j < n; ++j)
                t += row[j] * d[j];
            q += t * d[i];
        }
        return q * kMinusHalfLog10E + cachedDenomLog10;
    }
    double log10Density(const Datum& d) const;

    void print(FILE* out, const char* prefix) const;

    int32_t dims;
    std::vector<double> mu;
    std::vector<double> sigma;
    std::vector<double> sigmaInverse;
    double probSum = 0;
    double hp_a = 0;
    double hp_b = 0;
    double hp_lambda = 0;
    double cachedDenomLog10 = 0;
};

// A component of the variational mixture: the Gaussian-Wishart posterior's
// parameters (sigma holds the inverse Wishart scale while training) and the
// per-chunk partial sums of the M-step, combined in chunk order so that the
// result does not depend on which thread summed which chunk.
class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int dims, double hpA, double hpB, double hpLambda);
    ~BayesianMultivariateGaussian() override;

    // Zeroes the estimates and sizes the chunk slots for chunks chunks;
    // probSum starts at 1e-10 during EM, at 0 for the final step.
    void resetAccumulators(size_t chunks, bool final);
    // probSum and the weighted mean from the chunk slots (in chunk order),
    // then the data and prior weights and the prior scatter term.
    void combineMean(const std::vector<double>& priorMu, double shrinkage);
    // sigma and mu of the update; the hyper-parameters when not final.
    void combineCovariance(const std::vector<double>& priorMu, const std::vector<double>& priorSigma, bool final,
                           double shrinkage, double dirichlet, double priorCounts);

    std::vector<double> priorScatter;
    std::vector<double> dataScatter;
    double dataWeight = 0;
    double priorWeight = 0;
    // One slot per chunk: weight, D-vector sum, D x D scatter (upper triangle).
    std::vector<double> chunkWeights;
    std::vector<double> chunkSums;
    std::vector<double> chunkScatters;
};

#endif
