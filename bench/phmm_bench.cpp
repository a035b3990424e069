// Pair-HMM throughput of every engine this processor runs, on one thread,
// through PairHMM::computeLikelihoods with the germline read model.
//   phmm_bench [REPEATS [ENGINE ...]]
// One line per engine and batch: what, and cell updates per second of the
// thread's CPU time (read length times candidate length per read and
// candidate; best of three), so that other load on the machine counts less.
//  - "haplotypes": 150-base reads against 8 haplotypes of 300 to 500 bases
//    that differ by SNPs and indels, as an active region gives them; the
//    engines reuse the columns neighbouring haplotypes share.
//  - "single": 150-base reads against one 400-base haplotype: every cell
//    is computed.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "base/cpu_features.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

struct Batch {
    std::vector<std::string> haps;
    std::vector<std::string> bases;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<ReadClip> clips;
    std::vector<Allele> alleles;
    double cells = 0; // read length x candidate length, summed
};

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "ACGT"[rng() % 4];
    return s;
}

// Haplotypes: a reference window of refLength bases and, for each subset of
// nVariants variants (a SNP, an 80-base insertion, a 90-base deletion, ...),
// the window carrying them; reads of 150 bases
// from random haplotypes with sequencing errors at their qualities.
Batch makeBatch(uint32_t seed, size_t refLength, int nVariants, size_t nReads)
{
    std::mt19937 rng(seed);
    Batch b;
    const std::string ref = randomBases(rng, refLength);
    struct Variant {
        size_t at;
        std::string alt;
        size_t refLen;
    };
    std::vector<Variant> vars;
    for (int v = 0; v < nVariants; ++v) {
        const size_t at = 20 + rng() % (refLength - 140);
        switch (v % 3) {
        case 0: vars.push_back({at, std::string(1, "ACGT"[(rng() % 3 + 1 + (ref[at] == 'C') + 2 * (ref[at] == 'G') + 3 * (ref[at] == 'T')) % 4]), 1}); break;
        case 1: vars.push_back({at, ref.substr(at, 1) + randomBases(rng, 80), 1}); break;
        default: vars.push_back({at, ref.substr(at, 1), 91}); break;
        }
    }
    std::sort(vars.begin(), vars.end(), [](const Variant& x, const Variant& y) { return x.at < y.at; });
    for (int mask = 0; mask < (1 << nVariants); ++mask) {
        std::string h;
        size_t pos = 0;
        for (int v = 0; v < nVariants; ++v) {
            if (!(mask >> v & 1) || vars[v].at < pos)
                continue;
            h += ref.substr(pos, vars[v].at - pos) + vars[v].alt;
            pos = vars[v].at + vars[v].refLen;
        }
        b.haps.push_back(h + ref.substr(std::min(pos, ref.size())));
    }
    for (size_t i = 0; i < nReads; ++i) {
        const std::string& h = b.haps[rng() % b.haps.size()];
        std::string s = h.substr(rng() % (h.size() - 150), 150);
        std::vector<uint8_t> q;
        for (char& c : s) {
            q.push_back(static_cast<uint8_t>(rng() % 10 ? 30 + rng() % 11 : 10 + rng() % 20));
            if (rng() % 200 == 0)
                c = "ACGT"[rng() % 4];
        }
        b.bases.push_back(s);
        b.quals.push_back(q);
    }
    for (size_t i = 0; i < nReads; ++i) {
        // A plain read pointing at the batch's bases and qualities.
        auto r = std::make_unique<Read>();
        r->name = "r";
        r->bases_ = b.bases[i].data();
        r->quals_ = b.quals[i].data();
        r->len = 150;
        r->mapq = 60;
        b.reads.push_back(std::move(r));
    }
    for (auto& r : b.reads) {
        ReadClip c;
        c.read = r.get();
        c.qstop = r->len;
        b.clips.push_back(c);
    }
    for (size_t i = 0; i < b.haps.size(); ++i)
        b.alleles.push_back({reinterpret_cast<const uint8_t*>(b.haps[i].data()),
                             static_cast<int32_t>(b.haps[i].size()), i == 0});
    for (const auto& c : b.clips)
        for (const auto& a : b.alleles)
            b.cells += static_cast<double>(c.qstop - c.qstart) * a.length;
    return b;
}

double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPU seconds for `repeats` scorings of the batch on a new thread running the
// named engine (the thread's engines come from phmm).
double timeEngine(const std::string& name, const Batch& b, int repeats)
{
    setenv("phmm", name.c_str(), 1);
    double best = 1e30;
    const PairHMM hmm(0);
    std::vector<double> matrix(b.clips.size() * b.alleles.size());
    std::thread([&] {
        for (int round = 0; round < 3; ++round) {
            const double t0 = threadSeconds();
            for (int i = 0; i < repeats; ++i) {
                std::fill(matrix.begin(), matrix.end(), 0.0);
                hmm.computeLikelihoods(b.clips, b.alleles, matrix.data(), 0,
                                       static_cast<uint32_t>(b.clips.size()), 0);
            }
            best = std::min(best, threadSeconds() - t0);
        }
    }).join();
    unsetenv("phmm");
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    const Batch haplotypes = makeBatch(1, 400, 3, 200);
    const Batch single = makeBatch(2, 400, 0, 200);
    size_t lo = 1000, hi = 0;
    for (const auto& h : haplotypes.haps) {
        lo = std::min(lo, h.size());
        hi = std::max(hi, h.size());
    }
    std::printf("%-48s %14s\n", "what", "cells/s");
    const std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    for (const std::string& name : PairHMM::engineNames()) {
        if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end())
            continue;
        if ((name.find("sse") != std::string::npos && !cpuHasSSE41()) ||
            (name.find("avx") != std::string::npos && !cpuHasAVX()))
            continue;
        char what[96];
        std::snprintf(what, sizeof what, "%s haplotypes 150 x %zu-%zu (x%zu)", name.c_str(), lo, hi,
                      haplotypes.haps.size());
        std::printf("%-48s %14.4g\n", what, haplotypes.cells * repeats / timeEngine(name, haplotypes, repeats));
        std::snprintf(what, sizeof what, "%s single 150 x 400", name.c_str());
        std::printf("%-48s %14.4g\n", what, single.cells * repeats / timeEngine(name, single, repeats));
        std::fflush(stdout);
    }
    return 0;
}
