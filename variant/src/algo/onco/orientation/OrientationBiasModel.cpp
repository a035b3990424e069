/*
 * Estimates how likely a site's alternate reads are to come from a read-orientation artifact, and
 * loads or fits the priors this needs. siteLikelihood turns counts into per-state log-likelihoods,
 * and posteriors adds a context's log priors and normalizes. The priors come from readPriorTable,
 * or from init followed by learn, which alternates between summing posteriors and updating priors.
 * Scoring needs initDistributions to have run; init calls it, readPriorTable does not.
 */
#include "algo/onco/orientation/OrientationBiasModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

#include "algo/onco/orientation/DepthHistograms.h"
#include "algo/onco/orientation/trinucleotide_contexts.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "base/special_functions.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
// Natural-log score of a state that does not take part: about -434294 in log10, far beyond the
// cutoff in normalizeScores when a scored state has an ordinary value.
constexpr double kUnscored = -1e6;

// The natural logs of probabilities, -infinity for 0.
StateValues logsOf(const StateValues& p)
{
    StateValues out;
    for (int s = 0; s < kOrientationStates; ++s)
        out[s] = std::log(p[s]);
    return out;
}

// normalize_log10 in probability mode, without the powers that underflow:
// a state more than 400 orders below the best (the unscored ones) gets the
// 0 that 10^x gives there, and adds 0 to the sum.
void normalizeScores(StateValues& v)
{
    constexpr double kUnderflow = -400;
    // Scaling by the maximum makes the largest term 1, so the sum cannot underflow to 0. Scores -2
    // and -3 give a sum of 1.1, a total near -1.959 and probabilities near 0.909 and 0.091.
    const double m = *std::max_element(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        if (!(x - m < kUnderflow))
            sum += pow10_d(x - m);
    const double total = m + std::log10(sum);
    for (double& x : v)
        x = x - total < kUnderflow ? 0.0 : pow10_d(x - total);
}

void addScaled(StateValues& sum, const StateValues& v, double weight)
{
    for (int s = 0; s < kOrientationStates; ++s)
        sum[s] += weight * v[s];
}

// One line of a file, without its newline; false at the end.
bool readLine(FILE* f, std::string& line)
{
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    // A last line without a newline still counts, and a blank line returns true with empty text. A
    // read error also ends in EOF, so the caller must check ferror.
    return c != EOF || !line.empty();
}

} // namespace

// lnBeta depends on both parameters and is computed only here; changing alpha or beta later would
// leave it stale.
BetaBinomial::BetaBinomial(double a, double b)
    : alpha(a), beta(b), lnBeta(logGamma(a) + logGamma(b) - logGamma(a + b))
{
}

// Computes ln C(n, k) + ln B(k + alpha, n - k + beta) - ln B(alpha, beta). The binomial term
// arrives in log10 and is converted first. With alpha 1, beta 9 and n = k = 1 the result is ln
// 0.1.
double BetaBinomial::logProb(int n, int k) const
{
    return log10_binomial_coeff(n, k) / kLog10E + logGamma(k + alpha) + logGamma(n - k + beta) -
           logGamma(n + alpha + beta) - lnBeta;
}

// Seen from the other strand, bases are complemented and F1R2 swaps with F2R1, while the total
// counts stay. A TTT record with alt G and 4 of 5 alternate reads in F1R2 becomes AAA with alt C
// and 1 of 5. Contexts that are canonical or unknown are left alone, so a second call changes
// nothing.
void SiteCounts::canonicalize()
{
    auto it = contextToCanonical().find(context);
    if (it == contextToCanonical().end() || it->second == context)
        return;
    context = it->second;
    alt = complementBase(alt);
    altF1r2 = altCount - altF1r2;
    refF1r2 = refCount - refF1r2;
}

int OrientationBiasModel::f1r2StateIndex(char base)
{
    switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return kNoState;
    }
}

// State s + 4 is the opposite orientation of artifact state s; siteLikelihood and posteriors rely
// on this offset.
int OrientationBiasModel::f2r1StateIndex(char base)
{
    const int s = f1r2StateIndex(base);
    return s == kNoState ? kNoState : s + 4;
}

// The position in both vectors is the state number, so the order of these calls must match the
// state order. The shape fields are read here; changing them later has no effect until this runs
// again.
void OrientationBiasModel::initDistributions()
{
    alleleFractionDists.clear();
    orientationDists.clear();
    for (int s = 0; s < 4; ++s) {
        alleleFractionDists.emplace_back(artifactAfAlpha, artifactAfBeta);
        orientationDists.emplace_back(artifactOrientationStrong, artifactOrientationWeak);
    }
    for (int s = 4; s < 8; ++s) {
        alleleFractionDists.emplace_back(artifactAfAlpha, artifactAfBeta);
        orientationDists.emplace_back(artifactOrientationWeak, artifactOrientationStrong);
    }
    // With the defaults, the mean allele fractions of states 8 to 11 are about 0.0003, 0.5, 0.29
    // and 0.9997. hom_var is hom_ref with alpha and beta swapped.
    alleleFractionDists.emplace_back(homRefAfAlpha, homRefAfBeta);
    alleleFractionDists.emplace_back(germlineHetAf, germlineHetAf);
    alleleFractionDists.emplace_back(somaticHetAfAlpha, somaticHetAfBeta);
    alleleFractionDists.emplace_back(homRefAfBeta, homRefAfAlpha);
    for (int s = 8; s < 12; ++s)
        orientationDists.emplace_back(nonArtifactOrientation, nonArtifactOrientation);
}

void OrientationBiasModel::init()
{
    contexts = canonicalContexts();
    initPriors();
    initDistributions();
    for (const std::string& c : contexts)
        numExamples[c] = numRefExamples[c] = numAltExamples[c] = 0;
}

// An artifact cannot turn the middle base into itself, so two of the twelve states get no mass and
// the other ten get 0.1 each, summing to 1. For ACG the middle base C has code 1, which excludes
// states 1 and 5. That code is used as an index, so the middle base must be A, C, G or T.
void OrientationBiasModel::initPriors()
{
    for (const std::string& c : contexts) {
        const int r = baseCode(c[1]);
        StateValues p, lp;
        p.fill(0.1);
        lp.fill(std::log(0.1));
        p[r] = p[r + 4] = 0;
        lp[r] = lp[r + 4] = kUnscored;
        pseudoCounts[c] = priors[c] = p;
        logPriors[c] = lp;
    }
}

StateValues OrientationBiasModel::logPosteriors(const std::string& context, char altBase,
                                                int altCount, int altF1r2Count, int depth,
                                                bool excludeHomRef) const
{
    auto it = logPriors.find(context);
    if (it == logPriors.end())
        throw RuntimeError("Un-recognized reference encountered.");
    const int r = context.size() > 1 ? baseCode(context[1]) : 78;
    return posteriors(it->second, siteLikelihood(r, altBase, altCount, altF1r2Count, depth), excludeHomRef);
}

// Allele fraction is scored as altCount out of depth, orientation as altF1r2Count out of altCount.
// Entries left at 0 mean "not scored", not a likelihood of 1; altState tells posteriors which ones
// to read.
SiteLikelihood OrientationBiasModel::siteLikelihood(int refCode, char altBase, int altCount,
                                                    int altF1r2Count, int depth) const
{
    SiteLikelihood out;
    out.alleleFraction.fill(0);
    out.orientation.fill(0);
    auto fill = [&](int s) {
        out.alleleFraction[s] = alleleFractionDists[s].logProb(depth, altCount);
        out.orientation[s] = orientationDists[s].logProb(altCount, altF1r2Count);
    };
    // A site without alternate evidence scores no artifact state.
    const int a = baseCode(altBase);
    // An altBase equal to the middle base, as refExamples passes, or one outside A C G T leaves
    // altState at -1.
    if (a != refCode && a < 4) {
        out.altState = a;
        fill(a);
        fill(a + 4);
    }
    for (int s = 8; s < 12; ++s)
        fill(s);
    return out;
}

// Only the two artifact states of the site's own alternate base compete with the four non-artifact
// states, so at most six of the twelve results are non-zero. The sums are natural logs and are
// scaled to log10 for normalizeScores.
StateValues OrientationBiasModel::posteriors(const StateValues& logPrior, const SiteLikelihood& site,
                                             bool excludeHomRef)
{
    StateValues score;
    score.fill(kUnscored);
    auto scoreState = [&](int s) { score[s] = logPrior[s] + site.alleleFraction[s] + site.orientation[s]; };
    if (site.altState >= 0) {
        scoreState(site.altState);
        scoreState(site.altState + 4);
    }
    for (int s = 8; s < 12; ++s)
        scoreState(s);
    for (double& v : score)
        v *= kLog10E;
    if (excludeHomRef)
        score[kHomRef] = -std::numeric_limits<double>::infinity();
    normalizeScores(score);
    return score;
}

void OrientationBiasModel::readPriorTable(const std::string& path, const std::string& tumorSample)
{
    // The old priors are dropped before the file is opened, so a throw leaves the model empty or
    // partly filled.
    priors.clear();
    logPriors.clear();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file)
        throw InvalidArgument("Cannot open orientation bias prior table file " + path + ", " +
                              strerror(errno));
    const std::string where = "orientation bias prior table file " + path;
    std::string line;
    bool anyLine = false, metadata = false;
    int lineNumber = 0;
    while (readLine(file.get(), line)) {
        anyLine = true;
        ++lineNumber;
        if (line[0] == '#') {
            metadata = true;
            const size_t at = line.find("SAMPLE=");
            if (at != std::string::npos && line.substr(at + 7) != tumorSample)
                throw InvalidArgument("Sample name in " + where +
                                      " does not match tumor sample name.");
            continue;
        }
        if (line.find("context") != std::string::npos || line.find('\t') == std::string::npos)
            continue;
        // Key, its reverse complement, then the twelve priors.
        std::vector<std::string> fields;
        // Empty fields are kept, so columns do not shift: two adjacent tabs give an empty field,
        // which the number check rejects in a prior column.
        for (size_t start = 0;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (fields.size() < 2 + kOrientationStates)
            throw InvalidArgument("Incomplete line in " + where + ": line " +
                                  std::to_string(lineNumber));
        StateValues p;
        for (int s = 0; s < kOrientationStates; ++s) {
            const std::string& text = fields[static_cast<size_t>(s) + 2];
            const char* begin = text.c_str();
            char* end = nullptr;
            errno = 0;
            p[s] = std::strtod(begin, &end);
            while (end && (*end == ' ' || *end == '\r'))
                ++end;
            // A prior is a probability: nan, inf or a negative value would
            // make every posterior NaN and the filter silently pass all.
            if (end == begin || *end || errno == ERANGE || !(p[s] >= 0.0 && p[s] <= 1.0))
                throw InvalidArgument("Invalid number \"" + text + "\" in " + where + ", line " +
                                      std::to_string(lineNumber));
        }
        // Only the first column becomes a key, so lookups must use the context as written there; a
        // repeated context replaces the earlier one. A prior of 0 becomes minus infinity and gives
        // a posterior of 0.
        priors[fields[0]] = p;
        logPriors[fields[0]] = logsOf(p);
    }
    if (std::ferror(file.get()))
        throw RuntimeError("Failed to read " + where + ": " + strerror(errno));
    if (!anyLine || !metadata)
        throw RuntimeError("Empty orientation bias prior table file " + path);
    if (std::fclose(file.release()) != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}

namespace {

// One example of the fit: its likelihoods and how many sites it stands for.
struct WeightedSite {
    double weight;
    SiteLikelihood site;
};

// The alt-table records of one context: each distinct record once, with the
// log priors of its own context, and the records in table order as indices
// into them, so that the sums add in the order of the table.
struct TableExamples {
    // Pointers into the model's logPriors map. Its nodes do not move and learn assigns to them in
    // place, so the pointers show the current priors in each iteration.
    std::vector<const StateValues*> logPriors;
    std::vector<SiteLikelihood> sites;
    std::vector<uint32_t> records;
};

const StateValues& logPriorOf(const OrientationBiasModel& m, const std::string& context)
{
    auto it = m.logPriors.find(context);
    if (it == m.logPriors.end())
        throw RuntimeError("Un-recognized reference encountered.");
    return it->second;
}

// Sites in one depth bin share the same likelihood, so each non-empty bin becomes one example
// weighted by its count: 5000 sites cost one evaluation. The middle base is passed as the
// alternate to keep the artifact states out.
std::vector<WeightedSite> refExamples(const OrientationBiasModel& m, const std::string& c, const HistogramSet& ref)
{
    std::vector<WeightedSite> out;
    if (const DepthHistogram* h = ref.find(c))
        for (size_t bin = 0; bin < h->counts.size(); ++bin)
            if (h->counts[bin] != 0)
                out.push_back({static_cast<double>(h->counts[bin]),
                               m.siteLikelihood(baseCode(c[1]), c[1], 0, 0, DepthBinning::depthOf(static_cast<int>(bin)))});
    return out;
}

// The single-alternate histograms of context c ("ACG_T_F1R2"), in the
// set's order of names.
std::vector<WeightedSite> altOneExamples(const OrientationBiasModel& m, const std::string& c, const HistogramSet& alt)
{
    std::vector<WeightedSite> out;
    for (const std::string& name : alt.names) {
        // The name is read by position: 0 to 2 the context, 4 the alternate base, 6 to 9 the
        // orientation.
        if (name.compare(0, 3, c) != 0 || name[4] == name[1])
            continue;
        const DepthHistogram* h = alt.find(name);
        if (!h)
            continue;
        const int f1r2 = name.compare(6, 4, "F1R2") == 0 ? 1 : 0;
        for (size_t bin = 0; bin < h->counts.size(); ++bin)
            if (h->counts[bin] != 0)
                out.push_back({static_cast<double>(h->counts[bin]),
                               m.siteLikelihood(baseCode(c[1]), name[4], 1, f1r2,
                                                DepthBinning::depthOf(static_cast<int>(bin)))});
    }
    return out;
}

TableExamples tableExamples(const OrientationBiasModel& m, const std::string& c, const AltSites& altSites)
{
    TableExamples out;
    auto it = altSites.find(c);
    if (it == altSites.end())
        return out;
    // The reference counts are not in the key because siteLikelihood does not use them. Records X,
    // Y, X give two sites and the indices 0, 1, 0.
    std::map<std::tuple<std::string, char, int, int, int>, uint32_t> seen;
    for (const SiteCounts& r : it->second) {
        auto [at, fresh] = seen.try_emplace({r.context, r.alt, r.altCount, r.altF1r2, r.depth},
                                            static_cast<uint32_t>(out.sites.size()));
        if (fresh) {
            out.logPriors.push_back(&logPriorOf(m, r.context));
            const int refCode = r.context.size() > 1 ? baseCode(r.context[1]) : 78;
            out.sites.push_back(m.siteLikelihood(refCode, r.alt, r.altCount, r.altF1r2, r.depth));
        }
        out.records.push_back(at->second);
    }
    return out;
}

// The priors are looked up only when there is something to weigh.
StateValues sumOf(const std::vector<WeightedSite>& examples, const OrientationBiasModel& m, const std::string& c)
{
    StateValues sum{};
    if (examples.empty())
        return sum;
    const StateValues& logPrior = logPriorOf(m, c);
    for (const WeightedSite& e : examples)
        addScaled(sum, OrientationBiasModel::posteriors(logPrior, e.site, false), e.weight);
    return sum;
}

StateValues sumOf(const TableExamples& examples)
{
    // Each distinct record is evaluated once but added once per occurrence; multiplying by a count
    // instead could change the last bits of the sum.
    std::vector<StateValues> post;
    post.reserve(examples.sites.size());
    for (size_t i = 0; i < examples.sites.size(); ++i)
        post.push_back(OrientationBiasModel::posteriors(*examples.logPriors[i], examples.sites[i], false));
    StateValues sum{};
    for (uint32_t i : examples.records)
        addScaled(sum, post[i], 1.0);
    return sum;
}

} // namespace

// This and the next two functions use the current priors and cover only the entries left in
// contexts, which learn shrinks.
std::map<std::string, StateValues> OrientationBiasModel::refPosteriorSums(const HistogramSet& ref) const
{
    std::map<std::string, StateValues> out;
    for (const std::string& c : contexts)
        out[c] = sumOf(refExamples(*this, c, ref), *this, c);
    return out;
}

std::map<std::string, StateValues> OrientationBiasModel::altDepthOnePosteriorSums(const HistogramSet& alt) const
{
    std::map<std::string, StateValues> out;
    for (const std::string& c : contexts)
        out[c] = sumOf(altOneExamples(*this, c, alt), *this, c);
    return out;
}

std::map<std::string, StateValues> OrientationBiasModel::altTablePosteriorSums(const AltSites& altSites) const
{
    std::map<std::string, StateValues> out;
    for (const std::string& c : contexts)
        out[c] = sumOf(tableExamples(*this, c, altSites));
    return out;
}

// Needs init to have run. Each iteration sums the posteriors under the current priors and
// renormalizes the sums into new ones, until every context has settled or maxIterations is
// reached. With maxIterations 0 the priors stay as they were and all contexts are returned.
std::vector<std::string> OrientationBiasModel::learn(const HistogramSet& ref, const HistogramSet& alt,
                                                     const AltSites& altSites, thread_coop* pool)
{
    for (const std::string& c : ref.names)
        if (const DepthHistogram* h = ref.find(c))
            numRefExamples[c] = h->total;
    // Added to, not assigned, because one context has several histograms plus table records; init
    // must have reset these counters to 0.
    for (const std::string& n : alt.names)
        if (const DepthHistogram* h = alt.find(n))
            numAltExamples[n.substr(0, 3)] += h->total;
    for (const auto& [c, records] : altSites)
        numAltExamples[c] += static_cast<int64_t>(records.size());
    for (const std::string& c : contexts)
        numExamples[c] = numRefExamples[c] + numAltExamples[c];

    // The likelihoods do not change during the fit: compute them once.
    struct Examples {
        std::vector<WeightedSite> ref, altOne;
        TableExamples table;
    };
    // Each context's examples and sums are its own: one task per context,
    // the priors changing only between the rounds of tasks.
    std::map<std::string, Examples> examples;
    if (maxIterations > 0) {
        // operator[] may insert into the map, which concurrent tasks must not do. The entries are
        // created here, and each task writes through its own pointer.
        std::vector<Examples*> slots;
        for (const std::string& c : contexts)
            slots.push_back(&examples[c]);
        forEachIndex(pool, contexts.size(), [&](size_t i) {
            const std::string& c = contexts[i];
            *slots[i] = {refExamples(*this, c, ref), altOneExamples(*this, c, alt), tableExamples(*this, c, altSites)};
        });
    }

    for (int iteration = 0; iteration < maxIterations && !contexts.empty(); ++iteration) {
        // Every context's sums under the priors of this iteration, then the update.
        std::vector<StateValues> v(contexts.size());
        std::vector<const StateValues*> pseudo;
        for (const std::string& c : contexts)
            pseudo.push_back(&pseudoCounts[c]);
        forEachIndex(pool, contexts.size(), [&](size_t i) {
            const Examples& e = examples.at(contexts[i]);
            const StateValues R = sumOf(e.ref, *this, contexts[i]);
            const StateValues S = sumOf(e.altOne, *this, contexts[i]);
            const StateValues T = sumOf(e.table);
            for (int s = 0; s < kOrientationStates; ++s)
                v[i][s] = R[s] + S[s] + T[s] + (*pseudo[i])[s];
        });
        std::vector<std::string> changing;
        for (size_t i = 0; i < contexts.size(); ++i) {
            const std::string& c = contexts[i];
            // Each example's posteriors sum to 1 and the pseudocounts add 1, so a context without
            // data has a total of 1 and keeps its flat priors. With 99 examples, an allowed state
            // that none supports still gets about 0.1 / 100 = 0.001.
            double total = 0;
            for (int s = 0; s < kOrientationStates; ++s)
                total += v[i][s];
            double change = 0;
            StateValues& p = priors[c];
            for (int s = 0; s < kOrientationStates; ++s) {
                v[i][s] /= total;
                change += (v[i][s] - p[s]) * (v[i][s] - p[s]);
            }
            p = v[i];
            logPriors[c] = logsOf(v[i]);
            // Euclidean distance between old and new priors: moving 0.01 from one state to another
            // gives about 0.014, above the default tolerance. The new priors are stored either
            // way; a settled context is just not updated again.
            if (std::sqrt(change) > tolerance)
                changing.push_back(c);
        }
        contexts = std::move(changing);
    }
    return contexts;
}
