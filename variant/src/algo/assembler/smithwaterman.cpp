/*
 * Chooses the Smith-Waterman engine each thread aligns on and holds helpers around it: the base
 * index table, the backtrack move tables, a growing work buffer and the runtime switches.
 * Environment settings are read and checked once at startup. create then builds a thread's engine
 * on first demand and returns the same one until the thread ends. The pairwise and multiple
 * alignment objects fetch that pointer when constructed and forward their calls to it.
 * alignUniqueExact needs no engine: it settles the case of a single exact occurrence by substring
 * search.
 */
#include "algo/assembler/smithwaterman.h"

#include <cpuid.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/SWEngines.h"
#include "base/Exception.h"
#include "base/env_knobs.h"

namespace SMITHWATERMAN {

namespace {

// A negative value means no override. Both switches are constant-initialised, so cpuHasSse41 can
// already read its own during the startup check. Relaxed access is enough because no other data is
// published through them.
std::atomic<int> g_sse41Override{-1};
std::atomic<int> g_stitchOverride{-1};

template <class E>
std::unique_ptr<SWEngine> make()
{
    return std::make_unique<E>();
}

// The engines swimpl names.
struct EngineName {
    const char* name;
    bool needsSse41;
    std::unique_ptr<SWEngine> (*make)();
};
// The names returned by defaultEngineName must appear here, and the message in StartupSettings
// repeats the list by hand, so a new engine needs an entry in both places.
constexpr EngineName kEngines[] = {
    {"orig", false, make<SWEngineOrig>},       {"base-ra", false, make<SWEngineRA>},
    {"base-ar", false, make<SWEngineAR>},      {"sse2-ra", false, make<SWEngineRASSE2>},
    {"sse2-ar", false, make<SWEngineARSSE2>},  {"sse4-ra", true, make<SWEngineRASSE4>},
    {"sse4-ar", true, make<SWEngineARSSE4>},
};

// swimpl is checked before main: a run that names an engine this build or
// this processor does not have stops at once, not in the middle of a
// genome.
struct StartupSettings {
    int swdbg;
    int stitch;
    StartupSettings() : swdbg(envKnobInt(EnvKnob::SwDbg, 0)), stitch(envKnobInt(EnvKnob::Stitch, 1))
    {
        const char* impl = envKnob(EnvKnob::SwImpl);
        if (!impl)
            return;
        for (const EngineName& e : kEngines) {
            if (std::strcmp(impl, e.name) != 0)
                continue;
            // makeEngine builds whatever is named without asking the processor, so a named SSE4.1
            // engine has to be refused here.
            if (e.needsSse41 && !cpuHasSse41()) {
                std::fprintf(stderr, "swimpl=%s: this processor has no SSE4.1\n", impl);
                std::exit(1);
            }
            return;
        }
        std::fprintf(stderr,
                     "swimpl=%s names no Smith-Waterman engine (orig, base-ra, base-ar, sse2-ra, "
                     "sse2-ar, sse4-ra, sse4-ar)\n",
                     impl);
        std::exit(1);
    }
};
const StartupSettings& settings()
{
    // A function-local static is built on first use, so a caller running during static
    // initialisation gets complete settings too.
    static const StartupSettings s;
    return s;
}
// Nothing reads this reference; its initialiser is what runs the check at startup.
[[maybe_unused]] const StartupSettings& g_readAtStartup = settings();

// Each thread owns its engine, so a pointer from create must not outlive the thread that asked for
// it.
thread_local std::unique_ptr<SWEngine> t_engine;

} // namespace

// The extern declaration in the header gives this array external linkage, which constexpr alone
// would not.
constexpr uint8_t baseIndexTable[256] = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};
// The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
constexpr uint8_t indexOf(char c) { return baseIndexTable[static_cast<uint8_t>(c)]; }
static_assert(indexOf('A') == 0 && indexOf('c') == 1 && indexOf('G') == 2 && indexOf('t') == 3 && indexOf('N') == 4);

// A trace byte is g ^ 7*A ^ 15*L (g the source of H, A / L: the across-rows /
// along-row gap of the next cell opens here); its table entry holds the move
// out of H and whether each gap state continues (its own number) or opened.
constexpr uint8_t moveEntry(unsigned index, bool alternativeMajor)
{
    for (unsigned g = 0; g < 4; ++g)
        for (unsigned a = 0; a < 2; ++a)
            for (unsigned l = 0; l < 2; ++l) {
                // Only the 15 reaches bit 3, so that bit tells l; bit 2 then tells a, and the low
                // two bits g. The sixteen combinations therefore give sixteen different indexes,
                // and at most one matches.
                if ((g ^ (a ? 7 : 0) ^ (l ? 15 : 0)) != index)
                    continue;
                // g: 0 diagonal, 1 insertion, 2 and 3 deletion; move 1 is the
                // outer sequence (RA: deletion, AR: insertion), move 2 the inner.
                const unsigned h = g == 0 ? 0 : (g == 1) == alternativeMajor ? 1 : 2;
                // Index 1 comes from g = 1 with no gap opening. RA then yields 2 | 1 << 2 | 2 << 4
                // = 0x26, and AR yields 0x25 because its insertion is move 1.
                return static_cast<uint8_t>(h | (a ? 0 : 1) << 2 | (l ? 0 : 2) << 4);
            }
    return 0xff;
}

constexpr uint8_t raMoveTable[16] = {0x24, 0x26, 0x25, 0x25, 0x21, 0x21, 0x22, 0x20,
                                 0x00, 0x02, 0x01, 0x01, 0x05, 0x05, 0x06, 0x04};
constexpr uint8_t arMoveTable[16] = {0x24, 0x25, 0x26, 0x26, 0x22, 0x22, 0x21, 0x20,
                                 0x00, 0x01, 0x02, 0x02, 0x06, 0x06, 0x05, 0x04};

constexpr bool movesDerived()
{
    for (unsigned i = 0; i < 16; ++i)
        if (moveEntry(i, false) != raMoveTable[i] || moveEntry(i, true) != arMoveTable[i])
            return false;
    return true;
}
// An edit to a table entry that does not agree with moveEntry stops the build.
static_assert(movesDerived());

int swDebugLevel() { return settings().swdbg; }

int stitchMode()
{
    const int o = g_stitchOverride.load(std::memory_order_relaxed);
    return o >= 0 ? o : settings().stitch;
}

// A negative value brings back the setting read at startup.
void overrideStitchForTest(int value) { g_stitchOverride.store(value, std::memory_order_relaxed); }

bool cpuHasSse41()
{
    const int o = g_sse41Override.load(std::memory_order_relaxed);
    // The override is consulted on each call, ahead of the cached processor answer, so it can be
    // changed or withdrawn later.
    if (o >= 0)
        return o != 0;
    static const bool has = [] {
        // CPUID leaf 1, ECX bit 19; leaf 1 exists when leaf 0 says so.
        if (__get_cpuid_max(0, nullptr) < 1)
            return false;
        unsigned a, b, c, d;
        __cpuid(1, a, b, c, d);
        return (c >> 19 & 1) != 0;
    }();
    return has;
}

void overrideSse41ForTest(int value) { g_sse41Override.store(value, std::memory_order_relaxed); }

const char* defaultEngineName(bool hasSse41) { return hasSse41 ? "sse4-ar" : "sse2-ar"; }

// Returns null for an unknown name. The caller has to make sure that the processor can run the
// engine it names.
std::unique_ptr<SWEngine> makeEngine(const std::string& name)
{
    for (const EngineName& e : kEngines)
        if (name == e.name)
            return e.make();
    return nullptr;
}

SWEngine* create()
{
    // Name and processor are looked at only while the thread has no engine, so a later override
    // does not change an engine already made. A throw leaves t_engine empty, and the next call
    // tries again.
    if (!t_engine) {
        const char* impl = envKnob(EnvKnob::SwImpl);
        const std::string name = impl ? impl : defaultEngineName(cpuHasSse41());
        std::unique_ptr<SWEngine> e = makeEngine(name);
        if (!e)
            throw RuntimeError("swimpl=" + name + " names no Smith-Waterman engine");
        t_engine = std::move(e);
    }
    return t_engine.get();
}

SWEngine::~SWEngine() = default;

uint8_t* WorkBuffer::reserve(size_t bytes)
{
    if (bytes > size_) {
        // At least doubling keeps slowly growing requests from allocating each time. Old contents
        // are not copied, and earlier pointers become invalid.
        const size_t n = std::max(bytes, 2 * size_);
        raw_.reset(new uint8_t[n + 16]);
        // Rounds up to a multiple of 16, using the 16 spare bytes: an address with remainder 4
        // moves by 12, and one with remainder 0 stays.
        data_ = raw_.get() + (16 - reinterpret_cast<uintptr_t>(raw_.get()) % 16) % 16;
        size_ = n;
    }
    return data_;
}

// The engine belongs to the constructing thread, so the object must be used on that thread.
SWPairwiseAlignment::SWPairwiseAlignment(int32_t mode) : mode(mode), engine(create()) {}

SWPairwiseAlignment::~SWPairwiseAlignment() = default;

void SWPairwiseAlignment::align(SWResult& result, const char* ref, int32_t refLen, const char* alt,
                                int32_t altLen, const SWParameters* params)
{
    engine->align(result, ref, refLen, alt, altLen, params, mode);
}

// False means the caller still needs a full alignment; result is untouched then, because every
// test comes before the first write.
bool alignUniqueExact(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                      const SWParameters* params)
{
    const SWParameters& p = *params;
    // Scores under which the exact occurrence is the only cell of the best
    // score and its path the only diagonal one: any other path loses a match
    // or pays a gap.
    if (p.w_matrix || p.alphabet || p.alphabetIndex || p.w_match <= 0 || p.w_mismatch >= p.w_match ||
        p.w_open >= 0 || p.w_extend > 0)
        return false;
    // The division keeps altLen * w_match within int32_t; w_match is known to be positive by now.
    if (altLen < 1 || refLen < altLen || altLen > INT32_MAX / p.w_match)
        return false;
    // Bytes on which all engines agree about a match.
    for (int32_t i = 0; i < altLen; ++i)
        if (baseIndexTable[static_cast<uint8_t>(alt[i])] > 3 || alt[i] > 'Z')
            return false;
    for (int32_t i = 0; i < refLen; ++i)
        if (ref[i] != 'A' && ref[i] != 'C' && ref[i] != 'G' && ref[i] != 'T' && ref[i] != 'N')
            return false;
    const auto n = static_cast<size_t>(altLen);
    const char* hit = static_cast<const char*>(memmem(ref, static_cast<size_t>(refLen), alt, n));
    if (!hit)
        return false;
    const char* end = ref + refLen;
    // The second search starts one base after the hit, so overlapping occurrences count: ATA
    // occurs twice in ATATA and is turned down.
    if (memmem(hit + 1, static_cast<size_t>(end - hit - 1), alt, n))
        return false;
    const auto offset = static_cast<int32_t>(hit - ref);
    // ACG in GGACGTT with w_match = 10 gives 3M, score 30, offset 2, refEnd 5 and altEnd 3.
    result.cigar->push_back(static_cast<uint32_t>(altLen) << 4); // M
    result.score = altLen * p.w_match;
    result.offset = offset;
    result.refEnd = offset + altLen;
    result.altEnd = altLen;
    return true;
}

SWMultipleAlignment::SWMultipleAlignment(int32_t mode) : mode(mode), engine(create()) {}

SWMultipleAlignment::~SWMultipleAlignment() = default;

void SWMultipleAlignment::setReference(const char* ref, int32_t refLen, int32_t maxAltLen,
                                       const SWParameters* params)
{
    // The reference is kept in the thread's shared engine, not in this object, so a second object
    // on the same thread replaces it.
    engine->setReference(ref, refLen, maxAltLen, params, mode);
}

void SWMultipleAlignment::align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint)
{
    engine->align(alt, altLen, result, splitHint);
}

} // namespace SMITHWATERMAN
