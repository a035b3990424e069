// Threshold choice from the learning pass's ratings, and the expected counts
// of the writing pass.
#include "algo/onco/tnfilter/TNFilterThreshold.h"

#include <algorithm>
#include <cmath>

#include "readdata/Contig.h"

// Samples of a contig that is not in the list are left out. Inserting into the multimap keeps
// several alleles at one position side by side instead of replacing them.
void TNFilterThreshold::mergeSamples(const TNFilterThreshold& other,
                                     const std::vector<Contig>& contigs)
{
    for (const Contig& c : contigs) {
        auto it = other.samples.find(c.name);
        if (it == other.samples.end())
            continue;
        auto& mine = samples[c.name];
        for (const auto& s : it->second)
            mine.insert(s);
    }
}

// Each p counts as p of a false call and 1 - p of a true one, so keeping the first k values gives
// running sums tp and fp, with fn the true remainder. For {0.1, 0.9} and beta 1, k = 1 gives F =
// 1.8 / 2.0 = 0.9 and k = 2 gives 2 / 3, so the result is 0.1. The input must be in ascending
// order.
double fScoreThreshold(const std::vector<double>& sorted, double beta)
{
    double total = 0;
    for (double p : sorted)
        total += 1 - p;
    const double b2 = beta * beta;
    double tp = 0, fp = 0, best = 0;
    size_t bestIndex = 0; // 1-based; 0: none
    for (size_t k = 1; k <= sorted.size(); ++k) {
        tp += 1 - sorted[k - 1];
        fp += sorted[k - 1];
        const double fn = total - tp;
        const double f = (1 + b2) * tp / ((1 + b2) * tp + b2 * fn + fp);
        // Ties go to the later, more sensitive cut.
        if (f >= best) {
            best = f;
            bestIndex = k;
        }
    }
    // This test has to come before the next: for an empty list both would hold, and the answer is
    // 0, not 1.
    if (bestIndex == 0)
        return 0;
    if (bestIndex == sorted.size())
        return 1;
    return sorted[bestIndex - 1];
}

// The mean of the first k values is the expected false share when they are kept. In ascending
// order that mean never falls, so the first excess ends the search. For {0.01, 0.02, 0.3} and a
// limit of 0.05 the means are 0.01, 0.015 and 0.11, which returns 0.02. A list that stays within
// the limit, or an empty one, returns 1.
double precisionThreshold(const std::vector<double>& sorted, double maxFpRate)
{
    double sum = 0;
    for (size_t k = 1; k <= sorted.size(); ++k) {
        sum += sorted[k - 1];
        if (sum / static_cast<double>(k) > maxFpRate)
            return k == 1 ? 0 : sorted[k - 2];
    }
    return 1;
}

void TNFilterThreshold::choose(const std::vector<Contig>& contigs)
{
    // With no samples, current keeps whatever value it had.
    if (samples.empty())
        return;
    std::vector<double> all;
    for (const Contig& c : contigs) {
        auto it = samples.find(c.name);
        if (it == samples.end())
            continue;
        for (const auto& s : it->second)
            all.push_back(s.second);
    }
    // Both searches below add up prefixes and depend on this order.
    std::sort(all.begin(), all.end());
    switch (strategy) {
    case FScore:
        current = fScoreThreshold(all, fScoreBeta);
        break;
    case Precision:
        current = precisionThreshold(all, maxFpRate);
        break;
    default:
        current = thresholdValue;
        break;
    }
}

// Keeps the threshold strictly between 0 and 1, so an allele with probability exactly 1 still
// exceeds it and one with exactly 0 is still kept.
double TNFilterThreshold::clamped() const
{
    return std::min(std::max(current, 1e-10), 0.9999999999);
}

void TNFilterStats::update(
    const std::vector<double>& combined,
    const std::vector<std::pair<std::string, const std::vector<double>*>>& filters, double u)
{
    for (double c : combined) {
        if (c > u) {
            fn += 1 - c;
        } else {
            passing++;
            fp += c;
            tp += 1 - c;
        }
    }
    for (const auto& f : filters) {
        const std::vector<double>& values = *f.second;
        // Only indices that both vectors have are compared, as a filter may hold fewer values than
        // there are alleles.
        const size_t n = std::min(values.size(), combined.size());
        for (size_t i = 0; i < n; ++i) {
            const double p = values[i];
            if (std::isnan(p))
                continue; // not a number: no value
            // A filter is charged with the true share lost if its own value reaches the threshold;
            // otherwise its value counts as expected false calls, but only for kept alleles. With
            // u = 0.1 and combined 0.3, a filter value of 0.3 adds 0.7 to its FN, while a value of
            // 0.05 adds nothing. The first test keeps near-zero values out when u is at its floor.
            if (p > 1e-10 && p > u - 1e-10)
                perFilter[f.first].second += 1 - combined[i];
            else if (combined[i] <= u)
                perFilter[f.first].first += p;
        }
    }
}

void TNFilterStats::add(const TNFilterStats& other)
{
    passing += other.passing;
    tp += other.tp;
    fp += other.fp;
    fn += other.fn;
    for (const auto& f : other.perFilter) {
        // A filter not seen here before starts from a zero pair, so its sums carry over unchanged.
        auto& mine = perFilter[f.first];
        mine.first += f.second.first;
        mine.second += f.second.second;
    }
}

void TNFilterStats::write(FILE* out, double threshold) const
{
    // Every kept allele adds c to fp and 1 - c to tp, so the count of kept alleles is the
    // denominator for the false share.
    const double kept = passing ? static_cast<double>(passing) : 0;
    const double trueTotal = tp + fn;
    auto ratio = [](double a, double b) { return b == 0 ? 0.0 : a / b; };
    fprintf(out, "#<METADATA>threshold=%.3f\n", threshold);
    fprintf(out, "#<METADATA>fdr=%.3f\n", ratio(fp, kept));
    fprintf(out, "#<METADATA>sensitivity=%.3f\n", ratio(tp, trueTotal));
    fprintf(out, "filter\tFP\tFDR\tFN\tFNR\n");
    for (const auto& f : perFilter) {
        const double fpf = f.second.first, fnf = f.second.second;
        if (fpf + fnf < 1e-10)
            continue;
        fprintf(out, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", f.first.c_str(), fpf, ratio(fpf, kept), fnf,
                ratio(fnf, trueTotal));
    }
}
