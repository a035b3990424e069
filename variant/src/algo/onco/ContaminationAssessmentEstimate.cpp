/*
 * Turns VCF text and per-site allele evidence into a contamination percentage with a 95% interval.
 * The two field parsers decide which positions qualify, and EventIndex, once init has run, answers
 * how many of them lie before a position. Each site's evidence yields a log likelihood for every
 * share of reads that could be the individual's own. The estimate drops the sites most likely to
 * be wrongly genotyped, adds up the rest bin by bin, normalises the sums to weights and reads the
 * best bin and its interval from them.
 */
#include "algo/onco/ContaminationAssessmentEstimate.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <numeric>

#include <boost/math/special_functions/beta.hpp>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/coop.h"

// ---------------------------------------------------------------- VCF fields

namespace {

bool isNameChar(char c)
{
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

} // namespace

// Tries each occurrence of the name until one is followed by a brace. site is written only after
// all checks have passed, so a false return leaves it as it was.
bool parsePopulationAlleles(const char* info, const std::string& population, SiteInfo& site)
{
    if (!info || population.empty())
        return false;
    const size_t n = population.size();
    for (const char* at = std::strstr(info, population.c_str()); at; at = std::strstr(at + 1, population.c_str())) {
        // The name must stand alone: XCEU={...} is not CEU's.
        if (at > info && isNameChar(at[-1]))
            continue;
        // Testing at[n] for the terminator first keeps at[n + 1] within the string. For "CEU={"
        // at[n] is '=' and at[n + 1] is '{'.
        if (at[n] == '\0' || at[n + 1] != '{')
            continue;
        const char* open = at + n + 1;
        const char* close = std::strchr(open, '}');
        if (!close)
            return false;
        const char* comma = static_cast<const char*>(std::memchr(open + 1, ',', static_cast<size_t>(close - open - 1)));
        const char* eq = static_cast<const char*>(std::memchr(open + 1, '=', static_cast<size_t>(close - open - 1)));
        if (!comma || !eq || comma + 1 >= close || open + 1 >= close)
            return false;
        const char first = open[1];
        const char second = comma[1];
        const double f = std::strtod(eq + 1, nullptr);
        // A frequency outside [0, 1] (or NaN) makes a site's likelihood the log
        // of a negative number: one such site turns every bin it reaches into
        // NaN and the estimate into 100%. Such a record is no population site.
        if (!(f >= 0 && f <= 1))
            return false;
        // CEU={A=0.98,G} gives major A, minor G and maf 0.02; CEU={A=0.1,G} gives minor A, major G
        // and maf 0.1. At exactly 0.5 the first allele is the minor one.
        if (f > 0.5) {
            site.majorAllele = first;
            site.minorAllele = second;
            site.maf = 1 - f;
        } else {
            site.minorAllele = first;
            site.majorAllele = second;
            site.maf = f;
        }
        return true;
    }
    return false;
}

// Finds GT's place in FORMAT, then the sample's column, then that field in it. A missing key,
// column or field gives false, and so do "1|1" and "0/1".
bool isHomVarGenotype(const char* format, const char* samples, int sampleIndex)
{
    if (!format || !samples)
        return false;
    // The place of GT among the FORMAT keys; empty keys do not count.
    int gt = -1;
    int key = 0;
    for (const char* p = format; *p;) {
        while (*p == ':')
            ++p;
        if (!*p)
            break;
        const char* e = p;
        while (*e && *e != ':')
            ++e;
        if (e - p == 2 && p[0] == 'G' && p[1] == 'T') {
            gt = key;
            break;
        }
        ++key;
        p = e;
    }
    if (gt < 0)
        return false;
    const char* col = samples;
    for (int i = std::max(sampleIndex, 0); i > 0; --i) {
        col = std::strchr(col, '\t');
        if (!col)
            return false;
        ++col;
    }
    // The end of this sample's column bounds the searches below; without it a column with few
    // fields would borrow one from the next sample.
    const char* colEnd = col + std::strcspn(col, "\t\n");
    const char* field = col;
    // With FORMAT "AD:GT" gt is 1, so one colon is skipped and "0,30:1/1" leaves "1/1".
    for (int i = 0; i < gt; ++i) {
        field = static_cast<const char*>(std::memchr(field, ':', static_cast<size_t>(colEnd - field)));
        if (!field)
            return false;
        ++field;
    }
    const char* fieldEnd = static_cast<const char*>(std::memchr(field, ':', static_cast<size_t>(colEnd - field)));
    if (!fieldEnd)
        fieldEnd = colEnd;
    return fieldEnd - field == 3 && std::memcmp(field, "1/1", 3) == 0;
}

// ---------------------------------------------------------------- site index

void EventIndex::init(uint32_t ls, uint32_t le, const std::vector<uint32_t>& positions)
{
    VASSERT(ls <= le);
    ls_ = ls;
    le_ = le;
    // One slot more than the window has positions, because le itself may be asked for. For ls =
    // 100, le = 105 and sites 101 and 103 the table ends up as 0, 0, 1, 1, 2, 2.
    cntBefore_.assign(static_cast<size_t>(le - ls) + 1, 0);
    eventLocus_.clear();
    for (uint32_t p : positions) {
        VASSERT(p >= ls && p <= le);
        // A position equal to le passes the assertion but is not stored: its mark would fall one
        // past the table.
        if (p < le) {
            // A repeated position would be marked once here but pushed twice below, and the counts
            // would no longer be valid indexes into eventLocus_.
            cntBefore_[p - ls + 1] = 1;
            eventLocus_.push_back(p);
        }
    }
    for (size_t k = 1; k < cntBefore_.size(); ++k)
        cntBefore_[k] += cntBefore_[k - 1];
}

uint64_t EventIndex::getEventCntBefore(uint32_t pos) const
{
    VASSERT(pos >= ls_ && pos <= le_);
    return cntBefore_[pos - ls_];
}

// ---------------------------------------------------------------- one site

void ContaminationData::addLikelihoods(int g, int from, int to, const double* errorProb, double* out) const
{
    const double grid = g;
    for (const AlleleEvidence& ev : evidence) {
        const double e = errorProb[ev.quality];
        const double count = ev.count;
        // What a contaminating read shows, and what the individual's does.
        double contaminant, own;
        if (ev.major) {
            // A contaminating read shows the major allele either truly, with chance 1 - maf, or by
            // misreading the minor one as this one of three other bases. With e = 0.003 and maf =
            // 0.02 that is about 0.977, against 0.001 for the individual's own read.
            contaminant = (1 - e) * (1 - maf) + maf * (e / 3);
            own = e / 3;
        } else {
            contaminant = (e / 3) * (1 - maf) + maf * (1 - e);
            own = 1 - e;
        }
        for (int j = from; j < to; ++j) {
            const double s = j / grid; // the individual's share in bin j
            // Adds to what out holds, so the caller must zero it first. Slot 0 belongs to bin
            // from, not to bin 0.
            out[j - from] += count * std::log((1 - s) * contaminant + s * own);
        }
    }
}

int contaminationGridSize(double precision)
{
    // The extra bin takes in both ends of the range: a precision of 0.1 gives 1001 bins. precision
    // must be above zero, as the quotient has to fit an int.
    return static_cast<int>(std::ceil(100 / precision)) + 1;
}

double majorAlleleProbability(uint64_t mismatching, uint64_t matching, const char* contig, uint32_t position)
{
    try {
        // Adding 1 keeps both parameters positive when a count is 0. With no reads the result is
        // 0.5; with 0 mismatching and 3 matching reads it is 0.0625, and with the counts swapped
        // 0.9375.
        const long double a = static_cast<long double>(mismatching) + 1;
        const long double b = static_cast<long double>(matching) + 1;
        return static_cast<double>(1 - boost::math::ibeta(a, b, 0.5L));
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("ContaminationAssessment: beta function failed at ") + (contig ? contig : "") +
                           ":" + std::to_string(uint64_t{position} + 1) + ": " + e.what());
    }
}

// ---------------------------------------------------------------- estimate

void contaminationInterval(const std::vector<double>& w, size_t maxIndex, size_t& lo, size_t& hi)
{
    // w must hold at least one bin, or this subtraction wraps around.
    const size_t last = w.size() - 1;
    lo = hi = maxIndex;
    double mass = w[maxIndex];
    if (mass >= 0.95) {
        // The best bin alone: still an interval of two bins.
        if (maxIndex > 0) {
            lo = maxIndex - 1;
            hi = maxIndex;
        } else {
            lo = 0;
            hi = std::min<size_t>(1, last);
        }
        return;
    }
    // Widens by one bin at a time on the side whose edge bin, already inside, weighs more; ties go
    // down. Weights 0.1, 0.3, 0.5, 0.1 with the best bin 2 take in bins 1, 3 and 0 in turn.
    while (mass < 0.95) {
        if (lo == 0) {
            // All bins are in and the mass is still short, which properly normalised weights do
            // not produce.
            if (hi == last)
                throw RuntimeError("error in compute contanmination error bar");
            mass += w[++hi];
        } else if (hi == last) {
            mass += w[--lo];
        } else if (w[lo] >= w[hi]) {
            mass += w[--lo];
        } else {
            mass += w[++hi];
        }
    }
}

namespace {

void printSite(const char* lead, const ContaminationData& d)
{
    std::fprintf(stderr, "%s{site=%s:%u, basesMatching=%" PRIu64 ", basesMismatching=%" PRIu64 ", p=%1.13f}\n",
                 lead, d.contig, d.position + 1, d.basesMatching, d.basesMismatching, d.p);
}

// Bins summed in chunks of this many, one task each.
constexpr int kBinChunk = 64;

} // namespace

ContaminationEstimate estimateContamination(const std::vector<ContaminationData>& records,
                                            const EstimateSettings& settings, const double* errorProb,
                                            thread_coop* pool)
{
    const int g = settings.grid;
    const bool debug = settings.debug;
    if (debug) {
        std::fputs("site_results:\n", stderr);
        for (const ContaminationData& d : records)
            printSite("", d);
    }

    // Most likely wrongly genotyped first.
    std::vector<const ContaminationData*> sorted(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        sorted[i] = &records[i];
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ContaminationData* a, const ContaminationData* b) { return a->p > b->p; });

    // A negative fraction trims nothing (the cast of a negative count would
    // trim without bound).
    const size_t maxTrim = static_cast<size_t>(
        std::max(0.0, std::floor(static_cast<double>(records.size()) * settings.trimFrac)));
    size_t first = 0;
    // As p falls along the list, the first site under the threshold ends the trimming. With 250
    // records and a fraction of 0.01 at most 2 sites go, however many exceed the threshold.
    while (first < maxTrim && first < sorted.size() && sorted[first]->p >= settings.trimThresh) {
        if (debug) {
            const ContaminationData& d = *sorted[first];
            const double fraction =
                static_cast<double>(d.basesMismatching) / static_cast<double>(d.basesMatching + d.basesMismatching);
            std::fprintf(stderr,
                         "Trimming ContaminationData{site=%s:%u, basesMatching=%" PRIu64 ", basesMismatching=%" PRIu64
                         ", mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                         d.contig, d.position + 1, d.basesMatching, d.basesMismatching, fraction, d.p,
                         settings.trimThresh, d.p);
        }
        ++first;
    }
    if (debug)
        for (size_t i = first; i < sorted.size(); ++i)
            printSite("accumulate ", *sorted[i]);

    // Every bin sums the sites in the same order, whichever thread takes it.
    std::vector<double> sums(static_cast<size_t>(g), 0.0);
    // Each call writes only its own range of sums and has its own site buffer, so the tasks need
    // no lock. With 1001 bins the last chunk starts at 960 and covers 41.
    auto sumChunk = [&](int from) {
        const int to = std::min(g, from + kBinChunk);
        double site[kBinChunk];
        for (size_t i = first; i < sorted.size(); ++i) {
            std::fill(site, site + (to - from), 0.0);
            sorted[i]->addLikelihoods(g, from, to, errorProb, site);
            for (int j = from; j < to; ++j)
                sums[static_cast<size_t>(j)] += site[j - from];
        }
    };
    if (pool && pool->numThreads() > 1) {
        std::vector<std::future<void>> jobs;
        for (int from = 0; from < g; from += kBinChunk)
            jobs.push_back(pool->submit([&sumChunk, from] { sumChunk(from); }));
        // Must finish before sums is read; the tasks also refer to locals of this function.
        pool->wait(jobs);
    } else {
        for (int from = 0; from < g; from += kBinChunk)
            sumChunk(from);
    }

    // Among equal sums the lowest bin wins, which is the highest contamination.
    const size_t maxIndex = static_cast<size_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
    std::vector<double> w(sums.size());
    double total = 0;
    for (size_t j = 0; j < sums.size(); ++j) {
        // Log sums over many sites are so negative that exp alone would give 0 for all bins.
        // Relative to the maximum, the best bin weighs 1 and total cannot be 0.
        w[j] = std::exp(sums[j] - sums[maxIndex]);
        total += w[j];
    }
    for (double& v : w)
        v /= total;
    if (debug) {
        std::fprintf(stderr, "total=%3.6f maxIndex=%zu normalized bins:\n", total, maxIndex);
        for (double v : w)
            std::fprintf(stderr, "%3.6f\t", v);
        std::fputc('\n', stderr);
    }

    size_t lo = 0, hi = 0;
    contaminationInterval(w, maxIndex, lo, hi);
    // Bins count the individual's share, so contamination runs the other way: with 1001 bins, bin
    // 0 is 100% and bin 1000 about 0.1%. For the same reason low comes from hi and high from lo.
    const auto percent = [g](size_t j) { return static_cast<double>(static_cast<size_t>(g) - j) * 100 / g; };
    ContaminationEstimate r;
    r.contamination = percent(maxIndex);
    r.low = percent(hi);
    r.high = percent(lo);
    r.width = r.high - r.low;
    r.sites = static_cast<int>(sorted.size() - first);
    return r;
}
