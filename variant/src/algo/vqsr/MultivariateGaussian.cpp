/*
 * Keeps one mixture component's mean, covariance and density caches, and does the linear algebra
 * that refreshes them. A model update starts with resetAccumulators, goes through combineMean,
 * which reads the per-chunk weights and sums, and ends in combineCovariance, which reads the
 * per-chunk scatters. prepareVariationalStep or prepareEvaluation then derives sigmaInverse and
 * cachedDenomLog10, the two caches log10Density reads along with mu. Those caches do not follow
 * later changes to mu or sigma, so a prepare call must come after each update.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <cmath>
#include <stdexcept>

#include "algo/vqsr/vqsr_types.h"
#include "base/JavaRandom.h"
#include "base/lapack.h"
#include "base/special_functions.h"

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;


// Lower Cholesky factor in place (column-major reading of a symmetric
// row-major matrix is the same matrix); LAPACK's info.
int choleskyLower(std::vector<double>& a, int n)
{
    // A dimension of 0 would also be passed as the leading dimension, which LAPACK rejects as an
    // illegal argument, so the empty matrix counts as factorised.
    if (n < 1)
        return 0;
    int info = 0;
    lapack::dpotrf("L", &n, a.data(), &n, &info, 1);
    return info;
}

} // namespace

MultivariateGaussian::MultivariateGaussian(int d)
    : dims(d), mu(static_cast<size_t>(d), 0.0), sigma(static_cast<size_t>(d) * d, 0.0),
      sigmaInverse(static_cast<size_t>(d) * d, 0.0)
{
}

MultivariateGaussian::~MultivariateGaussian() = default;

void MultivariateGaussian::randomizeMu(JavaUtil::Random& random)
{
    // A draw of 0.25 gives 8 * 0.25 - 4 = -2.
    for (int i = 0; i < dims; ++i)
        mu[i] = 8.0 * random.nextDouble() - 4.0;
}

void MultivariateGaussian::randomizeSigma(JavaUtil::Random& random)
{
    const size_t n = static_cast<size_t>(dims);
    std::vector<double> lower(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // Each entry takes two draws, magnitude then sign, so changing the loop order or the draw
        // order changes the matrix a given seed produces. A first draw of 0.6 gives 1.25 * 0.6 +
        // 0.55 = 1.3.
        for (size_t j = i; j < n; ++j) {
            double v = 1.25 * random.nextDouble() + 0.55;
            if (random.nextBoolean())
                v = -v;
            lower[j * n + i] = v;
            if (j > i)
                lower[i * n + j] = 0.0;
        }
    }
    // No diagonal entry of L is nearer to zero than 0.55, so L is invertible and the product L L^T
    // is positive definite whatever the signs.
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
            double s = 0.0;
            for (size_t k = 0; k < n; ++k)
                s += lower[a * n + k] * lower[b * n + k];
            sigma[a * n + b] = s;
        }
    }
}

void MultivariateGaussian::computeSigmaInverse()
{
    const int n = dims;
    // dpotrf and dpotri overwrite their input, so they work on a copy: sigma stays intact, and
    // sigmaInverse changes only at the final swap.
    std::vector<double> buf(sigma);
    if (n > 0) {
        int info = 0;
        lapack::dpotrf("L", &n, buf.data(), &n, &info, 1);
        if (info != 0)
            throw std::domain_error("Singular matrix");
        lapack::dpotri("L", &n, buf.data(), &n, &info, 1);
        if (info != 0)
            throw std::domain_error("Failed matrix inverse");
        // LAPACK filled its lower triangle, which row-major is j >= i.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j)
                buf[static_cast<size_t>(i) * n + j] = buf[static_cast<size_t>(j) * n + i];
    }
    sigmaInverse.swap(buf);
}

bool MultivariateGaussian::regularize(double epsilon)
{
    bool ok = false;
    std::vector<double> copy;
    for (int attempt = 0; attempt < dims; ++attempt) {
        // Each attempt factorises a fresh copy, because a failed dpotrf leaves its matrix partly
        // overwritten.
        copy = sigma;
        const int info = choleskyLower(copy, dims);
        if (info == 0) {
            ok = true;
            break;
        }
        // A negative info reports a bad argument, which a larger diagonal cannot cure.
        if (info < 0)
            break;
        for (int i = 0; i < dims; ++i)
            sigma[static_cast<size_t>(i) * dims + i] += epsilon;
    }
    // The last epsilon is added without another trial factorisation, so this may succeed although
    // ok is false; if sigma is still not positive definite it throws.
    computeSigmaInverse();
    return ok;
}

void MultivariateGaussian::prepareEvaluation()
{
    // Runs first because it throws on a sigma that is not positive definite; the factorisation
    // below can then ignore its info.
    computeSigmaInverse();
    std::vector<double> factor(sigma);
    choleskyLower(factor, dims);
    double s = 0.0;
    for (int i = 0; i < dims; ++i)
        s += std::log10(factor[static_cast<size_t>(i) * dims + i]);
    // The determinant is the squared product of the factor's diagonal, so its log10 is 2s. With D
    // = 1 and sigma = 4 the factor is 2, s is 0.301 and the cached term is -0.399 - 0.301 =
    // -0.700.
    const double h = 0.5 * (2.0 * s);
    cachedDenomLog10 = (-dims) * 0.5 * kLog10TwoPi - h;
}

void MultivariateGaussian::prepareVariationalStep(double sumHpLambda)
{
    computeSigmaInverse();
    // sigma holds the inverse Wishart scale here, so its inverse times hp_a is the expected
    // precision matrix.
    for (double& v : sigmaInverse)
        v *= hp_a;
    // The digamma terms, D ln 2 and -lnDet add up to the expected log determinant of the
    // precision. hp_a must exceed D - 1 to keep each digamma argument positive.
    double g = 0.0;
    for (int j = 0; j < dims; ++j)
        g += DPSI((hp_a - j) * 0.5);
    std::vector<double> factor(sigma);
    choleskyLower(factor, dims);
    double s = 0.0;
    for (int i = 0; i < dims; ++i)
        s += std::log(factor[static_cast<size_t>(i) * dims + i]);
    const double lnDet = 2.0 * s;
    const double t = 0.5 * (dims * kLn2 + (g - lnDet));
    cachedDenomLog10 = (-dims / (2.0 * hp_b) + (DPSI(hp_lambda) - DPSI(sumHpLambda) + t)) / kLn10;
}

double MultivariateGaussian::log10Density(const Datum& datum) const
{
    return log10Density(datum.values.data());
}

void MultivariateGaussian::print(FILE* out, const char* prefix) const
{
    const int n = dims;
    double det = 1.0;
    if (n >= 1) {
        std::vector<double> lu(sigma);
        std::vector<int> pivot(static_cast<size_t>(n));
        int info = 0;
        lapack::dgetrf(&n, &n, lu.data(), &n, pivot.data(), &info);
        // LAPACK pivots count from 1, and each row exchange flips the sign. For the rows (0, 1)
        // and (1, 0) the pivots are 2 and 2, only the first is an exchange, and det is -1.
        for (int i = 0; i < n; ++i)
            det *= lu[static_cast<size_t>(i) * n + i] * (pivot[i] - 1 == i ? 1.0 : -1.0);
    }
    std::fprintf(out, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n",
                 prefix, hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    // Written piece by piece, so no line is ever cut short.
    std::fprintf(out, "%smu = [", prefix);
    for (int i = 0; i < n; ++i)
        std::fprintf(out, i == 0 ? " %5.6f" : "\t%5.6f", mu[i]);
    std::fputs(" ]\n", out);
    for (int i = 0; i < n; ++i) {
        std::fprintf(out, i == 0 ? "%ssigma = " : "        %s", prefix);
        for (int j = 0; j < n; ++j)
            std::fprintf(out, j == 0 ? "%5.6f" : "\t%5.6f", sigma[static_cast<size_t>(i) * n + j]);
        std::fputc('\n', out);
    }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d, double hpA, double hpB, double hpLambda)
    : MultivariateGaussian(d), priorScatter(static_cast<size_t>(d) * d, 0.0),
      dataScatter(static_cast<size_t>(d) * d, 0.0)
{
    hp_a = hpA;
    hp_b = hpB;
    hp_lambda = hpLambda;
    cachedDenomLog10 = 0;
}

BayesianMultivariateGaussian::~BayesianMultivariateGaussian() = default;

void BayesianMultivariateGaussian::resetAccumulators(size_t chunks, bool final)
{
    const size_t n = static_cast<size_t>(dims);
    probSum = final ? 0.0 : 1e-10;
    // Clearing mu spoils log10Density at once, so densities under the old estimate must be taken
    // before this call.
    mu.assign(n, 0.0);
    sigma.assign(n * n, 0.0);
    priorScatter.assign(n * n, 0.0);
    dataScatter.assign(n * n, 0.0);
    chunkWeights.assign(chunks, 0.0);
    chunkSums.assign(chunks * n, 0.0);
    chunkScatters.assign(chunks * n * n, 0.0);
}

void BayesianMultivariateGaussian::combineMean(const std::vector<double>& priorMu, double shrinkage)
{
    const size_t n = static_cast<size_t>(dims);
    for (size_t c = 0; c < chunkWeights.size(); ++c) {
        probSum += chunkWeights[c];
        const double* sum = chunkSums.data() + c * n;
        for (size_t i = 0; i < n; ++i)
            mu[i] += sum[i];
    }
    // A component that no datum supports would otherwise divide by zero in the final step, where
    // probSum starts at 0.
    if (probSum < 1e-10)
        probSum = 1e-10;
    for (size_t i = 0; i < n; ++i)
        mu[i] /= probSum;
    // With probSum 30 and shrinkage 10, dataWeight is 0.75, priorWeight 0.25 and f is 7.5, which
    // equals 30 * 10 / (30 + 10).
    dataWeight = probSum / (probSum + shrinkage);
    priorWeight = 1.0 - dataWeight;
    const double f = dataWeight * shrinkage;
    // Needs the pure data mean, so it must run before combineCovariance blends mu with the prior
    // mean.
    for (size_t j = 0; j < n; ++j) {
        const double dj = mu[j] - priorMu[j];
        for (size_t l = 0; l < n; ++l)
            priorScatter[j * n + l] = (mu[l] - priorMu[l]) * (dj * f);
    }
}

void BayesianMultivariateGaussian::combineCovariance(const std::vector<double>& priorMu,
                                                     const std::vector<double>& priorSigma, bool final,
                                                     double shrinkage, double dirichlet, double priorCounts)
{
    const size_t n = static_cast<size_t>(dims);
    const size_t cells = n * n;
    for (size_t c = 0; c < chunkWeights.size(); ++c) {
        const double* m = chunkScatters.data() + c * cells;
        for (size_t e = 0; e < cells; ++e)
            dataScatter[e] += m[e];
    }
    // The chunk scatters carry only the upper triangle; mirroring it once after the sum gives the
    // full symmetric matrix.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
            dataScatter[i * n + j] = dataScatter[j * n + i];
    for (size_t e = 0; e < cells; ++e)
        sigma[e] += dataScatter[e];
    for (size_t e = 0; e < cells; ++e)
        sigma[e] += priorSigma[e];
    for (size_t e = 0; e < cells; ++e)
        sigma[e] += priorScatter[e];
    for (size_t i = 0; i < n; ++i)
        mu[i] = dataWeight * mu[i] + priorWeight * priorMu[i];
    // The final step divides the scatter into a covariance. During training it stays a sum, and
    // prepareVariationalStep scales its inverse by hp_a instead.
    if (final) {
        for (double& v : sigma)
            v /= probSum;
    } else {
        hp_a = probSum + priorCounts;
        hp_b = probSum + shrinkage;
        hp_lambda = probSum + dirichlet;
    }
}
