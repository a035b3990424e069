// Fits the recalibration's Gaussian mixture on a training matrix and scores
// a held-out one, for gmm_bench.sh to set beside sklearn's GaussianMixture.
// Matrices are raw little-endian float64, row-major, DIMS columns. Settings
// are the recalibration's defaults; the seed is 1 unless given.
//   gmm_bench DIMS K THREADS TRAIN.f64 HELDOUT.f64 [SEED]
// Prints "fit_seconds S" (wall), "fit_cpu_seconds C", "heldout_loglik L" (mean natural-log likelihood
// per held-out row), "train_loglik T" (the same on the training rows, to pick the best of several starts), "weights_nonzero N" (components above 1e-3 share) and
// "digest H" (of the fitted parameters and the scores, to compare runs).
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "base/JavaRandom.h"
#include "base/coop.h"
#include "base/string_parse.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "gmm_bench: %s\n", what.c_str());
    std::exit(2);
}

int count(const char* text, const char* what, int64_t lo, int64_t hi)
{
    int64_t v = 0;
    if (parse_integer(text, 10, lo, hi, v) != 0)
        fail(std::string("invalid ") + what + ": " + text);
    return static_cast<int>(v);
}

std::vector<Datum> readMatrix(const char* path, int dims)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        fail(std::string("cannot open ") + path);
    std::vector<double> raw;
    double buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(double), 4096, f)) > 0)
        raw.insert(raw.end(), buf, buf + n);
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad || raw.size() % static_cast<size_t>(dims) != 0)
        fail(std::string("not a matrix of ") + std::to_string(dims) + " columns: " + path);
    std::vector<Datum> rows(raw.size() / static_cast<size_t>(dims));
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].values.assign(raw.begin() + static_cast<std::ptrdiff_t>(i * dims),
                              raw.begin() + static_cast<std::ptrdiff_t>((i + 1) * dims));
        rows[i].missing.assign(static_cast<size_t>(dims), false);
    }
    return rows;
}

std::vector<Datum*> pointers(std::vector<Datum>& rows)
{
    std::vector<Datum*> out;
    for (Datum& d : rows)
        out.push_back(&d);
    return out;
}

// FNV-1a over the bits of the fitted weights, means and covariances and of
// the held-out scores: equal digests, bit-identical models.
uint64_t digest(const GaussianMixtureModel& m, const std::vector<Datum>& scored)
{
    uint64_t h = 1469598103934665603ULL;
    const auto add = [&](const std::vector<double>& v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        for (size_t i = 0; i < v.size() * sizeof(double); ++i)
            h = (h ^ p[i]) * 1099511628211ULL;
    };
    add(m.mixtureWeightLog10);
    for (const auto& c : m.components) {
        add(c->mu);
        add(c->sigma);
    }
    std::vector<double> lods;
    for (const Datum& d : scored)
        lods.push_back(d.lod);
    add(lods);
    return h;
}

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7)
        fail("usage: gmm_bench DIMS K THREADS TRAIN.f64 HELDOUT.f64 [SEED]");
    const int dims = count(argv[1], "dimension", 1, 1000);
    const int K = count(argv[2], "component count", 1, 1000);
    const int threads = count(argv[3], "thread count", 1, 1024);
    std::vector<Datum> train = readMatrix(argv[4], dims), heldout = readMatrix(argv[5], dims);

    // The driver's pool at -t THREADS: that many workers, the caller waiting.
    thread_coop pool;
    for (int i = 0; i < threads; ++i)
        pool.addThread();
    ModelParams params;
    JavaUtil::Random random(argc == 7 ? count(argv[6], "seed", 1, INT32_MAX) : 1);
    GaussianMixtureModel model(K, dims, &params, &random);
    model.pool = &pool;

    std::vector<Datum*> rows = pointers(train);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    model.fit(rows);
    const double fitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double fitCpu = cpuSeconds() - cpu0;

    model.evaluate(pointers(heldout), false);
    model.evaluate(rows, false);
    pool.shutdown();
    if (!model.valid)
        fail("the fitted model gave a NaN score");
    const auto meanLn = [](const std::vector<Datum>& scored) {
        double total = 0;
        for (const Datum& d : scored)
            total += d.lod;
        return total / static_cast<double>(scored.size()) * std::log(10.0);
    };
    int used = 0;
    for (double w : model.mixtureWeightLog10)
        used += w > -3.0;
    std::printf("fit_seconds %.6f\nfit_cpu_seconds %.6f\nheldout_loglik %.6f\ntrain_loglik %.6f\n"
                "weights_nonzero %d\ndigest %llu\n",
                fitSeconds, fitCpu, meanLn(heldout), meanLn(train), used,
                static_cast<unsigned long long>(digest(model, heldout)));
    return 0;
}
