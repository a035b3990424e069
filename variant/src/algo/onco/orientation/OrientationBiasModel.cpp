#include "algo/onco/orientation/OrientationBiasModel.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/onco/orientation/DepthHistograms.h"
#include "algo/onco/orientation/trinucleotide_contexts.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kUnscored = -1e6;

double logGamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign); // lgamma itself writes a global
}

// The natural logs of probabilities, -infinity for 0.
StateValues logsOf(const StateValues& p)
{
    StateValues out;
    for (int s = 0; s < kOrientationStates; ++s)
        out[s] = std::log(p[s]);
    return out;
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
    return c != EOF || !line.empty();
}

} // namespace

BetaBinomial::BetaBinomial(double a, double b)
    : alpha(a), beta(b), lnBeta(logGamma(a) + logGamma(b) - logGamma(a + b))
{
}

double BetaBinomial::logProb(int n, int k) const
{
    return log10_binomial_coeff(n, k) / kLog10E + logGamma(k + alpha) + logGamma(n - k + beta) -
           logGamma(n + alpha + beta) - lnBeta;
}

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

int OrientationBiasModel::f2r1StateIndex(char base)
{
    const int s = f1r2StateIndex(base);
    return s == kNoState ? kNoState : s + 4;
}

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
    StateValues score;
    score.fill(kUnscored);
    auto it = logPriors.find(context);
    if (it == logPriors.end())
        throw RuntimeError("Un-recognized reference encountered.");
    const StateValues& lp = it->second;
    auto scoreState = [&](int s) {
        score[s] = lp[s] + alleleFractionDists[s].logProb(depth, altCount) +
                   orientationDists[s].logProb(altCount, altF1r2Count);
    };
    const int r = context.size() > 1 ? baseCode(context[1]) : 78;
    const int a = baseCode(altBase);
    if (a != r && a < 4) {
        scoreState(a);
        scoreState(a + 4);
    }
    for (int s = 8; s < 12; ++s)
        scoreState(s);
    for (double& v : score)
        v *= kLog10E;
    if (excludeHomRef)
        score[kHomRef] = -std::numeric_limits<double>::infinity();
    normalize_log10(score, false);
    return score;
}

void OrientationBiasModel::readPriorTable(const std::string& path, const std::string& tumorSample)
{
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
            if (end == begin || *end || errno == ERANGE)
                throw InvalidArgument("Invalid number \"" + text + "\" in " + where + ", line " +
                                      std::to_string(lineNumber));
        }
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

std::map<std::string, StateValues> OrientationBiasModel::refPosteriorSums(const HistogramSet& ref) const
{
    std::map<std::string, StateValues> out;
    for (const std::string& c : contexts) {
        StateValues sum{};
        if (const DepthHistogram* h = ref.find(c))
            for (size_t bin = 0; bin < h->counts.size(); ++bin)
                if (h->counts[bin] != 0)
                    addScaled(sum,
                              logPosteriors(c, c[1], 0, 0, DepthBinning::depthOf(static_cast<int>(bin)), false),
                              static_cast<double>(h->counts[bin]));
        out[c] = sum;
    }
    return out;
}

std::map<std::string, StateValues> OrientationBiasModel::altDepthOnePosteriorSums(const HistogramSet& alt) const
{
    std::map<std::string, StateValues> out;
    for (const std::string& c : contexts)
        out[c] = StateValues{};
    for (const std::string& name : alt.names) {
        // "ACG_T_F1R2"
        auto sum = out.find(name.substr(0, 3));
        if (sum == out.end() || name[4] == name[1])
            continue;
        const DepthHistogram* h = alt.find(name);
        if (!h)
            continue;
        const int f1r2 = name.compare(6, 4, "F1R2") == 0 ? 1 : 0;
        for (size_t bin = 0; bin < h->counts.size(); ++bin)
            if (h->counts[bin] != 0)
                addScaled(sum->second,
                          logPosteriors(sum->first, name[4], 1, f1r2,
                                        DepthBinning::depthOf(static_cast<int>(bin)), false),
                          static_cast<double>(h->counts[bin]));
    }
    return out;
}

std::map<std::string, StateValues> OrientationBiasModel::altTablePosteriorSums(const AltSites& altSites) const
{
    std::map<std::string, StateValues> out;
    for (const std::string& c : contexts) {
        StateValues sum{};
        auto it = altSites.find(c);
        if (it != altSites.end())
            for (const SiteCounts& r : it->second)
                addScaled(sum, logPosteriors(r.context, r.alt, r.altCount, r.altF1r2, r.depth, false), 1.0);
        out[c] = sum;
    }
    return out;
}

std::vector<std::string> OrientationBiasModel::learn(const HistogramSet& ref, const HistogramSet& alt,
                                                     const AltSites& altSites)
{
    for (const std::string& c : ref.names)
        if (const DepthHistogram* h = ref.find(c))
            numRefExamples[c] = h->total;
    for (const std::string& n : alt.names)
        if (const DepthHistogram* h = alt.find(n))
            numAltExamples[n.substr(0, 3)] += h->total;
    for (const auto& [c, records] : altSites)
        numAltExamples[c] += static_cast<int64_t>(records.size());
    for (const std::string& c : contexts)
        numExamples[c] = numRefExamples[c] + numAltExamples[c];

    for (int iteration = 0; iteration < maxIterations && !contexts.empty(); ++iteration) {
        const auto R = refPosteriorSums(ref);
        const auto S = altDepthOnePosteriorSums(alt);
        const auto T = altTablePosteriorSums(altSites);
        std::vector<std::string> changing;
        for (const std::string& c : contexts) {
            StateValues v;
            double total = 0;
            for (int s = 0; s < kOrientationStates; ++s) {
                v[s] = R.at(c)[s] + S.at(c)[s] + T.at(c)[s] + pseudoCounts[c][s];
                total += v[s];
            }
            double change = 0;
            StateValues& p = priors[c];
            for (int s = 0; s < kOrientationStates; ++s) {
                v[s] /= total;
                change += (v[s] - p[s]) * (v[s] - p[s]);
            }
            p = v;
            logPriors[c] = logsOf(v);
            if (std::sqrt(change) > tolerance)
                changing.push_back(c);
        }
        contexts = std::move(changing);
    }
    return contexts;
}
