/*
 * Turns the qualities of a clipped read into per-position phred values in the pair-HMM engine,
 * then adjusts the read's row of log10 likelihoods once it has been scored. For the germline
 * model, prepareRead takes base, insertion and deletion qualities, lowers the gap qualities in
 * tandem repeats and applies caps and floors; finishRow then limits how far an allele may fall
 * below the best and can mark the read as poorly modeled. The tumor/normal model picks one of two
 * germline models per read and delegates to it. The indel model can derive gap qualities from
 * homopolymer runs and leaves the row alone. Parameters arrive as a name-to-double map and are
 * checked before they reach their typed fields.
 */
#include "algo/vcall/PairHMMModels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <string>
#include <vector>

#include "algo/vcall/IndelQualModel.h"
#include "algo/vcall/RealignedRead.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

using Params = std::map<std::string, double>;

void reject(const std::string& key, double value, const char* why)
{
    std::fprintf(stderr, "PairHMM param %s value %f %s\n", key.c_str(), value, why);
}

// An integer parameter: the value must lie within 1e-9 of an integer in
// [lo, hi]. False after the message when it does not.
template <typename I>
bool setInteger(const Params& params, const std::string& key, I& field)
{
    const auto it = params.find(key);
    // An absent key is no error: the field keeps its present value, so a map may name just the
    // parameters to change.
    if (it == params.end())
        return true;
    const double v = it->second;
    const double r = std::round(v);
    // NaN would slip through both comparisons and convert to no integer.
    if (std::isnan(v) || std::fabs(r - v) > 1e-9) {
        reject(key, v, "is not an integer");
        return false;
    }
    // Infinity gets as far as this test, because inf - inf is NaN and the comparison with 1e-9 is
    // then false; it is rejected here as out of range. The limits come from the field's type, so
    // for a uint8_t 255 passes while 256 and -1 do not.
    if (r < static_cast<double>(std::numeric_limits<I>::min()) ||
        r > static_cast<double>(std::numeric_limits<I>::max())) {
        reject(key, r, "is out of range");
        return false;
    }
    field = static_cast<I>(r);
    return true;
}

// A real parameter: anything finite, or NaN.
bool setReal(const Params& params, const std::string& key, double& field)
{
    const auto it = params.find(key);
    if (it == params.end())
        return true;
    const double v = it->second;
    // Written as two comparisons that NaN fails, so NaN is stored while both infinities are
    // refused.
    if (v < -DBL_MAX || v > DBL_MAX) {
        reject(key, v, "is out of range");
        return false;
    }
    field = v;
    return true;
}

// Decodes one phred + 33 character to 0..127: 'I' is 73 and gives 40. A byte below 33 wraps round
// and is masked, so 32 gives 127 rather than a negative value.
uint8_t phredOf(char c)
{
    return static_cast<uint8_t>(static_cast<uint8_t>(c) - 33) & 0x7F;
}

// The read's line of the debug output: name, clip span, bases and the three
// quality strings as phred + 33 text.
void dumpRead(const ReadClip& clip, const uint8_t* bases, const uint8_t* quals, const char* ins,
              const char* del)
{
    const size_t n = static_cast<size_t>(clip.qstop - clip.qstart);
    char head[64];
    std::snprintf(head, sizeof head, "\t%u-%u\t", clip.rstart + 1, clip.rstop);
    std::string line = clip.read->name;
    line += head;
    // The bases are a slice of the read, so the length is passed instead of relying on a
    // terminator. Base qualities are raw numbers and need the 33 added below, while ins and del
    // are text already.
    line.append(reinterpret_cast<const char*>(bases), n);
    line += '\t';
    for (size_t i = 0; i < n; ++i)
        line += static_cast<char>(quals[i] + 33);
    line += '\t';
    line.append(ins, n);
    line += '\t';
    line.append(del, n);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Units are at most 8 bases and most comparisons fail at the first: a
// plain loop, not a library call per comparison.
inline bool sameUnit(const uint8_t* a, const uint8_t* b, int l)
{
    for (int k = 0; k < l; ++k)
        if (a[k] != b[k])
            return false;
    return true;
}

// Bit l - 1 of masks[y] is set when b[y] == b[y + l] (y + l < n), l = 1..8:
// the unit lengths whose first base repeats at y. Sixteen positions at a
// time, on a copy of b padded with zeros, which equal no base.
void periodMasks(const uint8_t* b, int n, std::vector<uint8_t>& masks)
{
    thread_local std::vector<uint8_t> padded;
    const size_t blocks = (static_cast<size_t>(n) + 15) / 16;
    // The 8 extra bytes let the last block load 16 bytes at offset l = 8 without reading past the
    // buffer. Padding zeros do equal each other, so mask entries from n on are meaningless and
    // must not be used.
    padded.assign(blocks * 16 + 8, 0);
    std::memcpy(padded.data(), b, static_cast<size_t>(n));
    masks.resize(blocks * 16);
    for (size_t y = 0; y < blocks * 16; y += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded.data() + y));
        __m128i m = _mm_setzero_si128();
        for (int l = 1; l <= 8; ++l) {
            const __m128i eq = _mm_cmpeq_epi8(at, _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded.data() + y + l)));
            // Each unit length owns one bit, so the eight comparisons collect in one byte per
            // position. In ACACA, position 0 matches positions 2 and 4, which sets bits 1 and 3
            // and gives 10.
            m = _mm_or_si128(m, _mm_and_si128(eq, _mm_set1_epi8(static_cast<char>(1 << (l - 1)))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(masks.data() + y), m);
    }
}

// The tandem repeat right after position i of b[0, n) (i < n - 1): the
// shortest unit (up to 8 bases) that follows i and is repeated at once, or
// the next base alone, and its copies forward from i + 1 plus those ending
// at i. masks are b's periodMasks: only unit lengths whose first base
// repeats are tried.
void tandemRepeatAfter(const uint8_t* b, const uint8_t* masks, int n, int i, int& unitLength, int& count)
{
    // A unit must fit in the n - 1 - i bases after i. As i < n - 1, there is at least one, and
    // masks[i + 1] lies within the read.
    const int maxL = std::min(8, n - 1 - i);
    const uint8_t* unit = b + i + 1;
    int L = 1, forward = 1;
    // Takes the candidate lengths from the lowest set bit up, clearing one per round, so the
    // shortest unit wins and a run of A is never reported as a repeat of AA. The mask vouches for
    // the first base only; sameUnit compares the whole unit.
    for (unsigned tried = masks[i + 1] & ((1u << maxL) - 1); tried; tried &= tried - 1) {
        const int l = __builtin_ctz(tried) + 1;
        int copies = 1;
        for (int p = i + 1 + l; p + l <= n && sameUnit(unit, b + p, l); p += l)
            ++copies;
        if (copies >= 2) {
            L = l;
            forward = copies;
            break;
        }
    }
    int backward = 0;
    // Counts the copies that end at i, so positions on a unit boundary inside one repeat see its
    // full length. In GACACAC with i = 2 the unit is AC, with two copies forward and one backward,
    // so count is 3. When no unit repeats, this still finds earlier copies of the single next
    // base.
    for (int s = i - L + 1; s >= 0 && sameUnit(unit, b + s, L); s -= L)
        ++backward;
    unitLength = L;
    count = forward + backward;
}

// Shifted by qstart, so index 0 is the first base of the clip, in step with the clip's qualities.
const uint8_t* clipBases(const ReadClip& clip)
{
    return reinterpret_cast<const uint8_t*>(clip.read->bases()) + clip.qstart;
}

} // namespace

// A level outside 1 to 3 leaves pcrModel null, and prepareRead then skips the repeat search
// altogether.
HaploModel::HaploModel(int32_t pcrIndelModel)
{
    if (pcrIndelModel >= 1 && pcrIndelModel <= 3)
        pcrModel = std::make_unique<OriginalIndelQualModel>(pcrIndelModel);
}

HaploModel::HaploModel(const std::string& pcrIndelModelFile)
    : pcrModel(std::make_unique<IndelQualCalTable>(pcrIndelModelFile))
{
}

// Defined here because the header only forward-declares IndelQualModel, and unique_ptr needs the
// complete type to delete it.
HaploModel::~HaploModel() = default;

bool HaploModel::setParams(const Params& params)
{
    bool ok = setInteger(params, "insQualCap", insQualCap);
    // The setter stands before "&& ok" so that it runs even after an earlier failure: each bad
    // value gets its message, and good values are stored although the result is false.
    ok = setInteger(params, "delQualCap", delQualCap) && ok;
    ok = setInteger(params, "constantGCP", constantGCP) && ok;
    ok = setInteger(params, "mapQualCap", mapQualCap) && ok;
    ok = setInteger(params, "baseQualThresh", baseQualThresh) && ok;
    ok = setReal(params, "log10MismapRate", log10MismapRate) && ok;
    ok = setReal(params, "maxErrorRatePerBase", maxErrorRatePerBase) && ok;
    ok = setReal(params, "maxErrorsForRead", maxErrorsForRead) && ok;
    ok = setReal(params, "log10QualPerBase", log10QualPerBase) && ok;
    ok = setInteger(params, "filterPoorlyModeledRead", filterPoorlyModeledRead) && ok;
    ok = setInteger(params, "useSymmetricalCap", useSymmetricalCap) && ok;
    return ok;
}

bool HaploModel::knowsParam(const std::string& name) const
{
    // Must list the same names as setParams, which does not report keys it does not recognize.
    static const char* const kNames[] = {
        "insQualCap",          "delQualCap",       "constantGCP",      "mapQualCap",
        "baseQualThresh",      "log10MismapRate",  "maxErrorRatePerBase", "maxErrorsForRead",
        "log10QualPerBase",    "filterPoorlyModeledRead", "useSymmetricalCap",
    };
    for (const char* n : kNames)
        if (name == n)
            return true;
    return false;
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const
{
    const int n = clip.qstop - clip.qstart;
    // The work buffer is split into three stretches of n bytes, for base, insertion and deletion
    // qualities; workSize asks for 3 * maxReadLength to cover them.
    uint8_t* work = engine.workBuffer.data();
    const uint8_t* quals = ReadClip::getQuals(work, clip);
    const char* ins = ReadClip::getInsQuals(reinterpret_cast<char*>(work + n), clip);
    const char* del = ReadClip::getDelQuals(reinterpret_cast<char*>(work + 2 * n), clip);
    const uint8_t* b = clipBases(clip);
    const int readCap = mapQualCap ? mapQualCap : clip.read->mapq;
    thread_local std::vector<uint8_t> masks;
    if (pcrModel)
        periodMasks(b, n, masks);
    for (int i = 0; i < n; ++i) {
        uint8_t iq = phredOf(ins[i]), dq = phredOf(del[i]);
        // The last base has no base after it, hence no repeat to look up.
        if (pcrModel && i < n - 1) {
            int L, C;
            tandemRepeatAfter(b, masks.data(), n, i, L, C);
            pcrModel->adjust(b + i + 1, L, C, iq, dq);
        }
        // Runs after the PCR adjustment so that its result is bounded too. The floor is applied
        // last: a cap below 6 still yields 6.
        iq = std::max<uint8_t>(6, std::min(iq, insQualCap));
        dq = std::max<uint8_t>(6, std::min(dq, delQualCap));
        // The cap comes before the threshold, so a low mapping quality affects the whole read:
        // with a cap of 10 and a threshold of 18, a base of quality 35 becomes 10 and then 6.
        int q = std::min(readCap, quals[i] % 128);
        if (q < baseQualThresh)
            q = 6;
        engine.setReadPosition(n, i, static_cast<uint8_t>(q), iq, dq, constantGCP % 128);
    }
    if (debug)
        dumpRead(clip, b, quals, ins, del);
}

void HaploModel::finishRow(const ReadClip& clip, double* row, int32_t nAlleles,
                           int32_t refIndex) const
{
    const int n = clip.qstop - clip.qstart;
    // The least acceptable log10 likelihood, from the number of errors allowed for the length.
    // With the defaults, 40 bases allow ceil(0.8) = 1 error and give -4; 150 bases reach the limit
    // of 2 and give -8.
    const double threshold =
        std::min(std::ceil(n * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    // Stays at minus infinity when the reference is the only allele and is not counted; the floor
    // is then minus infinity as well and raises nothing.
    double best = -std::numeric_limits<double>::infinity();
    for (int a = 0; a < nAlleles; ++a)
        if ((useSymmetricalCap || a != refIndex) && row[a] > best)
            best = row[a];
    // No candidate explains the read much worse than the best one: a read
    // may be mismapped.
    const double floor = best + log10MismapRate;
    for (int a = 0; a < nAlleles; ++a)
        if (row[a] < floor)
            row[a] = floor;
    // The reference counts here even when it was left out of the floor, so a read that fits only
    // the reference is not marked as poorly modeled. A negative refIndex means there is no
    // reference entry.
    double top = best;
    if (refIndex >= 0 && row[refIndex] > top)
        top = row[refIndex];
    if (threshold > top && filterPoorlyModeledRead)
        row[0] = std::numeric_limits<double>::quiet_NaN();
}

TumorNormalModel::TumorNormalModel(int32_t pcrIndelModel, int32_t normalSampleId)
    : normalSampleId(normalSampleId), tumor(pcrIndelModel), normal(pcrIndelModel)
{
    capNormalBaseQualities();
}

TumorNormalModel::TumorNormalModel(const std::string& pcrIndelModelFile, int32_t normalSampleId)
    : normalSampleId(normalSampleId), tumor(pcrIndelModelFile), normal(pcrIndelModelFile)
{
    capNormalBaseQualities();
}

// Normal reads keep base qualities up to 60 instead of their mapping quality.
void TumorNormalModel::capNormalBaseQualities()
{
    // Only a starting value: a later setParams with "mapQualCap" or "normal:mapQualCap" replaces
    // it.
    normal.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const Params& params)
{
    static const std::string kTumor = "tumor:", kNormal = "normal:";
    Params t, n;
    // The map iterates in byte order and later assignments overwrite earlier ones. "mapQualCap"
    // sorts before "normal:mapQualCap", so the prefixed key wins, whereas "useSymmetricalCap"
    // sorts after both prefixes and overrides them.
    for (const auto& [key, value] : params) {
        if (key.compare(0, kTumor.size(), kTumor) == 0) {
            t[key.substr(kTumor.size())] = value;
        } else if (key.compare(0, kNormal.size(), kNormal) == 0) {
            n[key.substr(kNormal.size())] = value;
        } else {
            t[key] = value;
            n[key] = value;
        }
    }
    // The normal model is set only if the tumor model accepted its values; otherwise it stays as
    // it was.
    return tumor.setParams(t) && normal.setParams(n);
}

bool TumorNormalModel::knowsParam(const std::string& name) const
{
    // Both models are of the same class, so the tumor model can answer for either prefix.
    for (const char* prefix : {"tumor:", "normal:"})
        if (name.starts_with(prefix))
            return tumor.knowsParam(name.substr(std::strlen(prefix)));
    return tumor.knowsParam(name);
}

// Used by prepareRead and finishRow alike, so a read is finished by the model that prepared it. A
// negative normalSampleId, or a read without a read group, selects the tumor model.
const HaploModel& TumorNormalModel::modelOf(const ReadClip& clip) const
{
    if (normalSampleId < 0)
        return tumor;
    const ReadGroup* rg = readGroupOf(clip.read);
    return rg && rg->sampleIndex == normalSampleId ? normal : tumor;
}

void TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const
{
    modelOf(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRow(const ReadClip& clip, double* row, int32_t nAlleles,
                                 int32_t refIndex) const
{
    modelOf(clip).finishRow(clip, row, nAlleles, refIndex);
}

IndelModel::IndelModel(uint8_t gop, uint8_t gcp) : indelGOP(gop), indelGCP(gcp)
{
    buildRunTable();
}

// Longer homopolymer runs slip more often: one quality less per base beyond
// three, down to 30.
void IndelModel::buildRunTable()
{
    // With indelGOP 40, a run of 3 keeps 40, a run of 5 gets 38 and a run of 13 reaches 30. The
    // table depends on indelGOP and must be rebuilt whenever that changes.
    for (int m = 0; m < 20; ++m)
        runGapOpen[static_cast<size_t>(m)] =
            static_cast<uint8_t>(m <= 3 ? indelGOP : std::max(30, indelGOP - (m - 3)));
}

bool IndelModel::setParams(const Params& params)
{
    const uint8_t gop = indelGOP;
    bool ok = setInteger(params, "indelGOP", indelGOP);
    ok = setInteger(params, "indelGCP", indelGCP) && ok;
    // Independent of ok: a new indelGOP is already stored even if indelGCP was rejected, and the
    // table has to match it.
    if (indelGOP != gop)
        buildRunTable();
    return ok;
}

bool IndelModel::knowsParam(const std::string& name) const
{
    return name == "indelGOP" || name == "indelGCP";
}

void IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const
{
    const int n = clip.qstop - clip.qstart;
    const uint8_t* quals = clip.read->quals() + clip.qstart;
    const uint8_t* b = clipBases(clip);
    const char* ins = clip.read->insQuals();
    const char* del = clip.read->delQuals();
    // Both strings are needed; if either is missing, both gap qualities come from the runs.
    if (ins && del) {
        ins += clip.qstart;
        del += clip.qstart;
    } else {
        char* runs = reinterpret_cast<char*>(engine.workBuffer.data());
        for (int s = 0; s < n;) {
            int e = s + 1;
            while (e < n && b[e] == b[s])
                ++e;
            // Every position of a run gets the same value, stored as phred + 33 so that phredOf
            // and dumpRead can treat it like a read's own string: a run of 5 at indelGOP 40 is
            // written as 'G' and decoded to 38. Runs are measured inside the clip, so one cut by
            // its edge counts as shorter.
            std::fill(runs + s, runs + e, static_cast<char>(runGapOpen[static_cast<size_t>(std::min(e - s, 19))] + 33));
            s = e;
        }
        ins = del = runs;
    }
    for (int i = 0; i < n; ++i)
        engine.setReadPosition(n, i, quals[i] % 128, phredOf(ins[i]), phredOf(del[i]),
                               indelGCP % 128);
    if (debug)
        dumpRead(clip, b, quals, ins, del);
}
