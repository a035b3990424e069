#include "algo/vcall/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PairHMMModels.h"
#include "base/Exception.h"
#include "base/cpu_features.h"
#include "base/env_knobs.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

// Single-precision values below this may have lost their precision to
// underflow; they are computed again in double precision.
constexpr double kFallbackThreshold = -64.12;

// The thread's engines: the primary computes every cell, the fallback (a
// double-precision engine of the same kind, only behind a float primary)
// the cells the primary leaves too small. Members go in reverse order at
// thread exit: the fallback before the primary.
struct ThreadEngines {
    std::unique_ptr<PairHMM::Engine> primary;
    std::unique_ptr<PairHMM::Engine> fallback;
    // Scalar engines of the same kinds, for reads much longer than the
    // candidates (long reads over a kilobase insertion): a vector engine's
    // diagonals take (R + H) x R cells where these take R x H, gigabytes
    // against megabytes. Same cells, bit for bit. Made on first need.
    std::unique_ptr<PairHMM::Engine> tallPrimary;
    std::unique_ptr<PairHMM::Engine> tallFallback;
    std::vector<int32_t> order; // candidate order of the current call
    std::string name;           // the primary's
};

thread_local ThreadEngines threadEngines;

std::string unknownEngineMessage(const char* name)
{
    std::string msg = std::string("PairHMM: unknown engine \"") + name +
                      "\" in the environment variable phmm; the engines are";
    for (const std::string& e : PairHMM::engineNames())
        msg += " " + e;
    return msg;
}

// The name phmm gives, or the processor's default.
std::string chosenEngineName()
{
    const char* env = envKnob(EnvKnob::Phmm);
    return env ? env : PairHMM::defaultEngineName();
}

// Makes this thread's engines on its first call.
ThreadEngines& engines()
{
    ThreadEngines& t = threadEngines;
    if (t.primary)
        return t;
    const std::string name = chosenEngineName();
    std::unique_ptr<PairHMM::Engine> primary = PairHMM::makeEngine(name);
    if (!primary)
        throw InvalidArgument(unknownEngineMessage(name.c_str()));
    std::unique_ptr<PairHMM::Engine> fallback;
    if (name[0] != 'd') {
        fallback = PairHMM::makeEngine("d" + name.substr(1));
        // Its cells must come out as for a freshly prepared read.
        fallback->freshSplit = true;
    }
    t.primary = std::move(primary);
    t.fallback = std::move(fallback);
    t.name = name;
    return t;
}

// The engines for reads of up to maxRead bases against candidates of up to
// maxHaplotype: the scalar ones when the vector layout would be mostly
// spare cells.
std::pair<PairHMM::Engine*, PairHMM::Engine*> enginesFor(ThreadEngines& t, int32_t maxRead, int32_t maxHaplotype)
{
    const std::string& name = t.name;
    const bool vector = name.size() > 3; // "fhravx": kind and precision, then the instruction set
    const bool tall = vector && maxRead > 1024 && maxRead > 2 * int64_t{maxHaplotype};
    if (!tall)
        return {t.primary.get(), t.fallback.get()};
    if (!t.tallPrimary) {
        t.tallPrimary = PairHMM::makeEngine(name.substr(0, 3));
        if (t.fallback) {
            t.tallFallback = PairHMM::makeEngine("d" + name.substr(1, 2));
            t.tallFallback->freshSplit = true;
        }
    }
    return {t.tallPrimary.get(), t.tallFallback.get()};
}

void checkEngineName()
{
    const char* env = envKnob(EnvKnob::Phmm);
    const auto& names = PairHMM::engineNames();
    if (env && std::find(names.begin(), names.end(), env) == names.end())
        throw InvalidArgument(unknownEngineMessage(env));
}

bool bytesLess(const Allele& x, const Allele& y)
{
    const int c = std::memcmp(x.bases, y.bases, static_cast<size_t>(std::min(x.length, y.length)));
    return c != 0 ? c < 0 : x.length < y.length;
}

void printCandidate(const Allele& a)
{
    std::string line = a.isRef ? "REF\t" : "HAP\t";
    line.append(reinterpret_cast<const char*>(a.bases), static_cast<size_t>(a.length));
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

} // namespace

PairHMM::Model::~Model() = default;

// Every constructor checks phmm first, so that an engine name no thread
// could use stops the run at set-up rather than at the first region.
PairHMM::PairHMM(int32_t pcrIndelModel)
{
    checkEngineName();
    model_ = std::make_unique<HaploModel>(pcrIndelModel);
}

PairHMM::PairHMM(const std::string& pcrIndelModelFile)
{
    checkEngineName();
    model_ = std::make_unique<HaploModel>(pcrIndelModelFile);
}

PairHMM::PairHMM(int32_t pcrIndelModel, NormalSample normal)
{
    checkEngineName();
    model_ = std::make_unique<TumorNormalModel>(pcrIndelModel, normal.id);
}

PairHMM::PairHMM(const std::string& pcrIndelModelFile, NormalSample normal)
{
    checkEngineName();
    model_ = std::make_unique<TumorNormalModel>(pcrIndelModelFile, normal.id);
}

PairHMM::PairHMM(uint8_t indelGOP, uint8_t indelGCP)
{
    checkEngineName();
    model_ = std::make_unique<IndelModel>(indelGOP, indelGCP);
}

PairHMM::~PairHMM() = default;

bool PairHMM::setParams(const std::map<std::string, double>& params)
{
    return model_->setParams(params);
}

bool PairHMM::knowsParam(const std::string& name) const
{
    return model_->knowsParam(name);
}

const std::vector<std::string>& PairHMM::engineNames()
{
    static const std::vector<std::string> names = {"drh",    "frh",    "dhr",    "fhr",
                                                   "drhsse", "frhsse", "dhrsse", "fhrsse",
                                                   "drhavx", "frhavx", "dhravx", "fhravx"};
    return names;
}

const char* PairHMM::defaultEngineName()
{
    if (cpuHasAVX())
        return "fhravx";
    if (cpuHasSSE41())
        return "frhsse";
    return "frh";
}

std::unique_ptr<PairHMM::Engine> PairHMM::makeEngine(const std::string& name)
{
    if (name == "drh")
        return std::make_unique<EngineRH<double>>();
    if (name == "frh")
        return std::make_unique<EngineRH<float>>();
    if (name == "dhr")
        return std::make_unique<EngineHR<double>>();
    if (name == "fhr")
        return std::make_unique<EngineHR<float>>();
    if (name == "drhsse")
        return std::make_unique<EngineRHSSE<double>>();
    if (name == "frhsse")
        return std::make_unique<EngineRHSSE<float>>();
    if (name == "dhrsse")
        return std::make_unique<EngineHRSSE<double>>();
    if (name == "fhrsse")
        return std::make_unique<EngineHRSSE<float>>();
    if (name == "drhavx")
        return std::make_unique<EngineRHAVX<double>>();
    if (name == "frhavx")
        return std::make_unique<EngineRHAVX<float>>();
    if (name == "dhravx")
        return std::make_unique<EngineHRAVX<double>>();
    if (name == "fhravx")
        return std::make_unique<EngineHRAVX<float>>();
    return nullptr;
}

void PairHMM::computeLikelihoods(const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& alleles, double* matrix,
                                 uint32_t readBegin, uint32_t readEnd, int32_t debug) const
{
    if (readBegin >= readEnd)
        return;
    const int32_t nAlleles = static_cast<int32_t>(alleles.size());
    int32_t maxRead = 0, maxHaplotype = 0, refIndex = -1;
    for (uint32_t r = readBegin; r < readEnd; ++r)
        maxRead = std::max(maxRead, reads[r].qstop - reads[r].qstart);
    for (int32_t a = 0; a < nAlleles; ++a) {
        maxHaplotype = std::max(maxHaplotype, alleles[static_cast<size_t>(a)].length);
        if (alleles[static_cast<size_t>(a)].isRef)
            refIndex = a;
    }

    ThreadEngines& t = engines();
    // Neighbours in byte order share long prefixes, which the engines reuse.
    std::vector<int32_t>& order = t.order;
    order.resize(static_cast<size_t>(nAlleles));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&alleles](int32_t x, int32_t y) {
        return bytesLess(alleles[static_cast<size_t>(x)], alleles[static_cast<size_t>(y)]);
    });

    const auto [primary, fallback] = enginesFor(t, maxRead, maxHaplotype);
    const int32_t workSize = model_->workSize(maxRead);
    primary->init(maxRead, maxHaplotype, workSize);
    for (uint32_t r = readBegin; r < readEnd; ++r) {
        double* row = matrix + static_cast<size_t>(r) * static_cast<size_t>(nAlleles);
        if (std::isnan(row[0]))
            continue;
        const ReadClip& clip = reads[r];
        const int64_t rowCell = static_cast<int64_t>(r) * nAlleles; // 0-based index of the row's first cell
        const bool readDebug =
            debug < 0 || (debug > 0 && static_cast<int64_t>(debug - 1) / nAlleles == r);
        model_->prepareRead(clip, *primary, readDebug);
        const int32_t readLength = clip.qstop - clip.qstart;
        const uint8_t* readBases = reinterpret_cast<const uint8_t*>(clip.read->bases()) + clip.qstart;
        bool fallbackReady = false;
        for (const int32_t a : order) {
            const Allele& allele = alleles[static_cast<size_t>(a)];
            if (debug < 0 || (debug > 0 && debug == rowCell + a + 1))
                printCandidate(allele);
            double v = primary->computeLikelihood(readLength, readBases, allele.length, allele.bases, readDebug);
            if (v < kFallbackThreshold && fallback) {
                // Prepared once per read: with its fixed split the fallback
                // keeps the columns of the read's earlier recomputed cells.
                // The debug output shows the read again for each cell.
                if (!fallbackReady || readDebug) {
                    fallback->init(maxRead, maxHaplotype, workSize);
                    model_->prepareRead(clip, *fallback, readDebug);
                    fallbackReady = true;
                }
                v = fallback->computeLikelihood(readLength, readBases, allele.length, allele.bases, readDebug);
            }
            row[a] = v;
        }
        model_->finishRow(clip, row, nAlleles, refIndex);
    }
}
