/*
 * Estimates which share of a sample's reads is foreign, from ref and alt counts at sites with a
 * known population allele frequency. fit splits the sites into segments, then alternates between
 * one minor allele fraction per segment and one contamination for all, maximising a four-genotype
 * likelihood. estimateContamination then picks sites, mostly by these results, and counts
 * unexpected reads there in the sites of the object it is handed. It needs fit to have run first,
 * since it reads the segments, cached terms and fractions that fit leaves. Likelihood sums are cut
 * into chunks spread over a pool.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "algo/onco/contamination/ContaminationModel.h"
#include "base/BrentOptimizer.h"
#include "base/coop.h"
#include "base/log10_tables.h"

namespace {

// Steps of the fraction threshold, 0.4 down to 0.
constexpr int kThresholdSteps = 11;
// Sites per partial sum of a likelihood.
constexpr size_t kChunkSites = 1024;
constexpr double kLn10 = 2.302585092994045684;

} // namespace

// Step 0 gives 0.4, step 4 about 0.24, step 10 about 0. The repeated subtraction carries its
// rounding along, and the results are compared against 0.25 and 0.2, so a closed formula could
// send step 5 into another branch of estimateContamination.
double contaminationThresholdStep(int step)
{
    double t = 0.4;
    for (int i = 0; i < step; ++i)
        t -= 0.04;
    return t;
}

ContaminationModel::Contamination::Contamination(const std::vector<PileupRecord>& s) : sites(s)
{
    int64_t other = 0, total = 0;
    for (const PileupRecord& site : sites) {
        other += site.otherAltCount;
        total += site.total;
    }
    // logTerms gives the alt base a third of the error rate, so the bases that are neither ref nor
    // alt hold two thirds; 1.5 times their share is the whole. 20 such reads in 30000 give 0.001.
    errorRate = total > 0 ? 1.5 * static_cast<double>(other) / static_cast<double>(total) : 0.0;
}

// Holds the parts that depend on neither c nor m, so that fit can compute them once per site
// instead of on every likelihood call. Reads that are neither ref nor alt do not enter n.
ContaminationModel::Contamination::SiteTerms ContaminationModel::Contamination::siteTerms(const PileupRecord& site)
{
    const int n = site.refCount + site.altCount, k = site.altCount;
    return {log10_binomial_coeff(n, k) * kLn10, std::log(site.alleleFrequency), std::log1p(-site.alleleFrequency)};
}

// The four genotype terms as natural logarithms without the binomial
// coefficient: ln prior + k ln p + (n - k) ln(1 - p).
std::array<double, 4> ContaminationModel::Contamination::logTerms(const PileupRecord& site, const SiteTerms& t, double c,
                                                                  double m) const
{
    const int n = site.refCount + site.altCount, k = site.altCount;
    const double f = site.alleleFrequency;
    const double e = errorRate;
    // Chance of an alt read for hom-ref, the two het phases and hom-alt, in the order that
    // genotypePosterior's g indexes; foreign reads add c * f to each. With c 0.1, f 0.2, m 0.4 and
    // e 0.003 these are 0.0209, 0.38, 0.56 and 0.9173.
    const double p[4] = {(1 - c) * e / 3 + c * f, (1 - c) * m + c * f, (1 - c) * (1 - m) + c * f,
                         (1 - c) * (1 - e) + c * f};
    // Hardy-Weinberg priors, with the het share 2fq split evenly between the two phases; for f =
    // 0.2 they are 0.64, 0.16, 0.16 and 0.04 before the logarithm.
    const double prior[4] = {2 * t.lnQ, t.lnF + t.lnQ, t.lnF + t.lnQ, 2 * t.lnF};
    std::array<double, 4> out{};
    for (size_t g = 0; g < 4; ++g) {
        // p^0 and (1-p)^0 are 1 even where p is 0 or 1: 0 * -inf would be NaN.
        const double hits = k == 0 ? 0.0 : k * std::log(p[g]);
        const double fails = n == k ? 0.0 : (n - k) * std::log1p(-p[g]);
        out[g] = prior[g] + hits + fails;
    }
    return out;
}

namespace {

// ln of the sum of e^x over the four terms, the largest factored out so that
// deep sites do not underflow to a sum of 0.
double logSumExp(const std::array<double, 4>& x, double& largest)
{
    largest = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
    if (!(largest > -std::numeric_limits<double>::infinity()))
        return 0;
    // e^0 is 1 exactly: the largest term needs no exp.
    const auto scaled = [largest](double v) { return v == largest ? 1.0 : std::exp(v - largest); };
    return scaled(x[0]) + scaled(x[1]) + scaled(x[2]) + scaled(x[3]);
}

} // namespace

double ContaminationModel::Contamination::siteLogLikelihood(const PileupRecord& site, const SiteTerms& t, double c,
                                                           double m) const
{
    double largest;
    const double sum = logSumExp(logTerms(site, t, c, m), largest);
    if (sum == 0)
        return largest;
    return t.lnCoeff + largest + std::log(sum);
}

double ContaminationModel::Contamination::siteLogLikelihood(const PileupRecord& site, double c, double m) const
{
    return siteLogLikelihood(site, siteTerms(site), c, m);
}

// 2500 sites become chunks of 1024, 1024 and 452. The chunks point into the segments and their
// cached terms, so neither may change until sumChunks is done.
void ContaminationModel::Contamination::addChunks(size_t segment, double m, std::vector<Chunk>& chunks) const
{
    const std::vector<PileupRecord>& sites = segments()[segment];
    const SiteTerms* terms = segmentTerms_[segment].data();
    for (size_t i = 0; i < sites.size(); i += kChunkSites)
        chunks.push_back({sites.data() + i, sites.data() + std::min(sites.size(), i + kChunkSites), terms + i, m});
}

double ContaminationModel::Contamination::sumChunks(const std::vector<Chunk>& chunks, double c) const
{
    // Each task writes its own slot, so no lock is needed, and the slots are added in index order,
    // so the rounding of the total does not depend on which task ends first.
    std::vector<double> partial(chunks.size(), 0.0);
    forEachIndex(pool, chunks.size(), [&](size_t i) {
        double sum = 0;
        const SiteTerms* t = chunks[i].terms;
        for (const PileupRecord* s = chunks[i].first; s != chunks[i].last; ++s, ++t)
            sum += siteLogLikelihood(*s, *t, c, chunks[i].minorAlleleFraction);
        partial[i] = sum;
    });
    double sum = 0;
    for (double v : partial)
        sum += v;
    return sum;
}

double ContaminationModel::Contamination::segmentLogLikelihood(size_t segment, double c, double m) const
{
    std::vector<Chunk> chunks;
    addChunks(segment, m, chunks);
    return sumChunks(chunks, c);
}

double ContaminationModel::Contamination::contaminationLogLikelihood(double c,
                                                                    const std::vector<int>& hetSegments) const
{
    std::vector<Chunk> chunks;
    for (int s : hetSegments)
        addChunks(static_cast<size_t>(s), minorAlleleFractions[static_cast<size_t>(s)], chunks);
    return sumChunks(chunks, c);
}

double ContaminationModel::Contamination::optimizeMinorAlleleFraction(size_t segment) const
{
    const BrentOptimizer optimizer(30, 0.01, 0.01);
    const double c = contamination;
    return optimizer
        .optimize([&](double m) { return segmentLogLikelihood(segment, c, m); }, false, 0.1, 0.5, 0.4)
        .first;
}

double ContaminationModel::Contamination::optimizeContamination() const
{
    std::vector<double> sorted = minorAlleleFractions;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return a > b; });
    const double quarter = 0.25 * static_cast<double>(sorted.size());
    // The threshold is the highest step that more than a quarter of the segments exceed. With
    // eight segments at 0.45, 0.37, 0.37 and five at 0.1, one exceeds 0.4 but three exceed 0.36,
    // so 0.36 is taken. The starting value, step 11, lies below 0 and would let every segment
    // through.
    double threshold = contaminationThresholdStep(kThresholdSteps);
    for (int step = 0; step < kThresholdSteps; ++step) {
        const double t = contaminationThresholdStep(step);
        const auto above = std::count_if(sorted.begin(), sorted.end(), [t](double f) { return f > t; });
        if (static_cast<double>(above) > quarter) {
            threshold = t;
            break;
        }
    }
    std::vector<int> het;
    for (size_t s = 0; s < minorAlleleFractions.size(); ++s)
        if (minorAlleleFractions[s] > threshold)
            het.push_back(static_cast<int>(s));

    const auto likelihood = [&](double c) { return contaminationLogLikelihood(c, het); };
    std::pair<double, double> best{0.02, likelihood(0.02)};
    const BrentOptimizer optimizer(20, 0.0001, 0.0001);
    // The searches are independent: run them side by side, judge them in order.
    std::vector<std::pair<double, double>> found(startingContaminations.size());
    // Each search calls forEachIndex on the same pool again through sumChunks, so that function
    // has to allow nested use.
    forEachIndex(pool, found.size(), [&](size_t i) {
        found[i] = optimizer.optimize(likelihood, false, 0, 0.5, startingContaminations[i]);
    });
    for (const std::pair<double, double>& r : found)
        if (!(r.second < best.second))
            best = r;
    return best.first;
}

void ContaminationModel::Contamination::fit()
{
    if (sites.empty())
        return;
    segmentation.pool = pool;
    segmentation.findSegments(sites);
    segmentTerms_.assign(segments().size(), {});
    for (size_t s = 0; s < segments().size(); ++s)
        for (const PileupRecord& site : segments()[s])
            segmentTerms_[s].push_back(siteTerms(site));
    // The 0.5 is overwritten in the first pass before anything reads it; it remains as the result
    // only when no pass runs.
    minorAlleleFractions.assign(segments().size(), 0.5);
    for (int pass = 0; pass < iterations; ++pass) {
        for (size_t s = 0; s < segments().size(); ++s)
            minorAlleleFractions[s] = optimizeMinorAlleleFraction(s);
        contamination = optimizeContamination();
    }
}

std::pair<int, double> ContaminationModel::Contamination::genotypePosterior(const PileupRecord& site, int g,
                                                                           double c, double m) const
{
    return genotypePosterior(site, siteTerms(site), g, c, m);
}

std::pair<int, double> ContaminationModel::Contamination::genotypePosterior(const PileupRecord& site,
                                                                           const SiteTerms& terms, int g, double c,
                                                                           double m) const
{
    const std::array<double, 4> x = logTerms(site, terms, c, m);
    double largest;
    const double sum = logSumExp(x, largest);
    // The binomial coefficient is left out of the terms since it would cancel in the ratio. The
    // NaN fails the > 0.5 test of findHomSites, so such a site is not chosen.
    if (sum == 0)
        return {g, std::numeric_limits<double>::quiet_NaN()};
    return {g, std::exp(x[static_cast<size_t>(g)] - largest) / sum};
}

std::vector<std::vector<int>> ContaminationModel::Contamination::findHomSites(int g, double x) const
{
    // One list per segment, left empty for segments at or below x, so matchSites can pair lists
    // and segments by index.
    std::vector<std::vector<int>> out(segments().size());
    for (size_t s = 0; s < segments().size(); ++s) {
        const double m = minorAlleleFractions[s];
        if (!(m > x))
            continue;
        const std::vector<PileupRecord>& segment = segments()[s];
        for (size_t i = 0; i < segment.size(); ++i)
            if (genotypePosterior(segment[i], segmentTerms_[s][i], g, contamination, m).second > 0.5)
                out[s].push_back(static_cast<int>(i));
    }
    return out;
}

// A merge walk: the cursor moves forward only, so both objects need their sites in the same contig
// order and by rising position. Segment positions 100 and 300 against 100, 200, 300 give 0 and 2;
// the results index counting.sites.
std::vector<int> ContaminationModel::Contamination::matchSites(const std::vector<std::vector<int>>& lists,
                                                               const Contamination& counting) const
{
    std::vector<int> out;
    const std::vector<PileupRecord>& b = counting.sites;
    size_t cursor = 0;
    for (size_t s = 0; s < lists.size() && s < segments().size(); ++s) {
        if (lists[s].empty())
            continue;
        if (cursor >= b.size())
            break;
        const std::vector<PileupRecord>& segment = segments()[s];
        const std::string contig = segment.front().contig;
        while (cursor < b.size() && contig != b[cursor].contig)
            ++cursor;
        if (cursor >= b.size())
            break;
        for (int index : lists[s]) {
            const uint32_t pos = segment[static_cast<size_t>(index)].position;
            while (cursor < b.size() && b[cursor].position < pos)
                ++cursor;
            if (cursor >= b.size())
                break;
            if (b[cursor].position == pos)
                out.push_back(static_cast<int>(cursor++));
        }
    }
    return out;
}

// Steps through the thresholds until the error is small enough. The first four (about 0.4 to 0.28)
// count ref reads at hom-alt sites, the next (0.24) alt reads at hom-ref sites, the last ones alt
// reads at sites low in alt. If none meets the bound, the last values reached stand.
void ContaminationModel::Contamination::estimateContamination(const Contamination& counting)
{
    if (sites.empty() || counting.sites.empty())
        return;
    const std::vector<PileupRecord>& b = counting.sites;
    double c = 0;
    error = 1;
    for (int step = 0; step < kThresholdSteps; ++step) {
        const double e = contaminationThresholdStep(step);
        std::vector<int> chosen;
        bool countRef = false;
        if (e > 0.25) {
            chosen = matchSites(findHomSites(HOM_ALT, e), counting);
            countRef = true;
        } else if (e > 0.2) {
            chosen = matchSites(findHomSites(HOM_REF, e), counting);
        } else {
            // Sites with few alt reads: hom-ref in the sample, so the alt
            // reads there are errors or contamination.
            std::vector<double> low;
            for (const PileupRecord& site : b)
                if (site.altFraction() < 0.15)
                    low.push_back(site.altFraction());
            if (low.empty())
                continue;
            std::sort(low.begin(), low.end());
            const size_t n = low.size();
            const size_t at = std::min(n - 1, static_cast<size_t>(std::floor(0.9 * static_cast<double>(n))));
            // The cut is the value nine tenths up the sorted list, but at least 0.1: with 20 low
            // sites low[18] is taken, and if that is 0.04 the cut is 0.1.
            const double q = std::max(low[at], 0.1);
            for (size_t i = 0; i < b.size(); ++i)
                if (b[i].altFraction() < 0.15 && b[i].altFraction() <= q)
                    chosen.push_back(static_cast<int>(i));
        }
        if (chosen.empty()) {
            error = 1;
            c = 0;
            continue;
        }
        int64_t depth = 0, counted = 0;
        double expected = 0;
        for (int i : chosen) {
            const PileupRecord& site = b[static_cast<size_t>(i)];
            const double fraction = countRef ? 1 - site.alleleFrequency : site.alleleFrequency;
            depth += site.total;
            counted += countRef ? site.refCount : site.altCount;
            expected += fraction * site.total;
        }
        // Example: ten hom-alt sites of depth 100 and frequency 0.8 expect 200 foreign ref reads
        // at full contamination. With 12 ref reads and an error rate of 0.003, one is put down to
        // error and c is 11 / 200 = 0.055.
        const int64_t errors = std::llround(static_cast<double>(depth) * counting.errorRate / 3);
        c = static_cast<double>(std::max<int64_t>(counted - errors, 0)) / expected;
        double spread = 0;
        for (int i : chosen) {
            const PileupRecord& site = b[static_cast<size_t>(i)];
            const double fraction = countRef ? 1 - site.alleleFrequency : site.alleleFrequency;
            const double x = fraction * site.total * c;
            const double y = (1 - fraction) * site.total * c + (1 - c);
            spread += x * y;
        }
        error = std::sqrt(spread) / expected;
        // No foreign read at all says nothing yet: the next strategy may.
        if (c == 0 && error == 0)
            continue;
        if (error < 0.2 * c + 0.001)
            break;
    }
    // Stored only now, because findHomSites reads the fitted contamination in the loop above. An
    // error of 1 goes with a contamination of 0.
    contamination = c;
    if (c == 0)
        error = 1;
}
