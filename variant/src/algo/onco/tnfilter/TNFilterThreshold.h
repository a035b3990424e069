#ifndef VARIANT_ALGO_TNFILTER_TNFILTERTHRESHOLD_H
#define VARIANT_ALGO_TNFILTER_TNFILTERTHRESHOLD_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Contig;

// The probability above which an ALT allele is filtered, learnt from the
// combined error probabilities of the call set's own ALT alleles.
struct TNFilterThreshold {
    enum Strategy : int { Constant = 0, FScore = 1, Precision = 2 };

    int strategy = FScore;
    double fScoreBeta = 1.0;
    double maxFpRate = 0.05;
    double thresholdValue = 0.1;
    double current = 0.1;
    // Per contig, the combined probability of each rated ALT allele by
    // 0-based position (several may share one).
    std::map<std::string, std::multimap<uint32_t, double>> samples;

    void addSample(const std::string& contig, uint32_t position, double probability)
    {
        samples[contig].emplace(position, probability);
    }
    // Adds a learning copy's samples, contig by contig in reference order.
    void mergeSamples(const TNFilterThreshold& other, const std::vector<Contig>& contigs);
    // Sets `current` from the samples by the strategy; without samples it
    // stays at thresholdValue.
    void choose(const std::vector<Contig>& contigs);
    // What the filters compare with.
    double clamped() const;
};

// The threshold a strategy picks from sorted probabilities.
double fScoreThreshold(const std::vector<double>& sorted, double beta);
double precisionThreshold(const std::vector<double>& sorted, double maxFpRate);

// Expected kept-true, kept-false and removed-true ALT alleles, overall and
// per filter (FP, FN).
struct TNFilterStats {
    int passing = 0;
    double tp = 0;
    double fp = 0;
    double fn = 0;
    std::map<std::string, std::pair<double, double>> perFilter;

    // One written record: the combined probability of each ALT allele and
    // each filter's values (name, values), with the clamped threshold.
    void update(const std::vector<double>& combined,
                const std::vector<std::pair<std::string, const std::vector<double>*>>& filters,
                double threshold);
    void add(const TNFilterStats& other);
    // The threshold, fdr and sensitivity lines and the per-filter table.
    void write(FILE* out, double threshold) const;
};

#endif
