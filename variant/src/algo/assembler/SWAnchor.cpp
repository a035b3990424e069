// The anchored front end: assembled haplotypes agree with the reference over
// a long prefix and suffix, so only the middle between the two exact flanks
// is aligned.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/SWEngines.h"
#include "base/Assert.h"

namespace SMITHWATERMAN {

namespace {

bool marksTies(const SWAnchorOptions* o) { return o->markTies[0] || o->markTies[1] || o->markTies[2]; }

// ref[pos + L - 1] / alt[pos - 1] style tests: could the indel that follows
// the prefix of length p move one base left?
bool leftFlankShiftable(uint32_t op, const char* ref, const char* alt, int32_t p)
{
    const int32_t L = static_cast<int32_t>(op >> 4);
    switch (op & 0xf) {
    case 2:
        return ref[p + L - 1] == alt[p - 1];
    case 1:
        return ref[p - 1] == alt[p + L - 1];
    default:
        return false;
    }
}

// The same for the indel before the suffix of length S.
bool rightFlankShiftable(uint32_t op, const char* ref, int32_t refLen, const char* alt, int32_t altLen, int32_t S)
{
    const int32_t L = static_cast<int32_t>(op >> 4);
    // An indel at the start of a sequence has no base before it to compare.
    auto same = [&](int32_t r, int32_t a) { return r >= 0 && a >= 0 && ref[r] == alt[a]; };
    switch (op & 0xf) {
    case 2:
        return same(refLen - S - L - 1, altLen - S - 1);
    case 1:
        return same(refLen - S - 1, altLen - S - L - 1);
    default:
        return false;
    }
}

void alignMiddle(const SWAnchorOptions* o, SWResult& result, const char* ref, int32_t refLen, const char* alt,
                 int32_t altLen, const SWParameters* params, int32_t mode)
{
    if (marksTies(o))
        align(mode, result, ref, refLen, alt, altLen, params);
    else
        create()->align(result, ref, refLen, alt, altLen, params, mode);
}

// Puts M of n in front of the ops, merging with a leading M.
void prependMatch(std::vector<uint32_t>& ops, int32_t n)
{
    if (n <= 0)
        return;
    if (!ops.empty() && (ops.front() & 0xf) == 0)
        ops.front() += static_cast<uint32_t>(n) << 4;
    else
        ops.insert(ops.begin(), static_cast<uint32_t>(n) << 4);
}

void appendMatch(std::vector<uint32_t>& ops, int32_t n)
{
    if (n <= 0)
        return;
    if (!ops.empty() && (ops.back() & 0xf) == 0)
        ops.back() += static_cast<uint32_t>(n) << 4;
    else
        ops.push_back(static_cast<uint32_t>(n) << 4);
}

void anchoredAlign(const SWAnchorOptions* o, SWResult& result, const char* ref, int32_t refLen, const char* alt,
                   int32_t altLen, const SWParameters* params)
{
    std::vector<uint32_t>& ops = *result.cigar;
    bool anchored;
    if (o->mode == SW_MODE_GLOBAL)
        anchored = true;
    else if (o->mode == SW_MODE_ANCHOR_START)
        anchored = false;
    else if (refLen >= 10 && std::memcmp(ref, "NNNNNNNNNN", 10) == 0)
        anchored = true;
    else {
        create()->align(result, ref, refLen, alt, altLen, params, o->mode);
        return;
    }

    const int32_t shorter = std::min(refLen, altLen);
    int32_t P = 0;
    while (P < shorter && ref[P] == alt[P])
        ++P;
    if (P == altLen) {
        ops.push_back(static_cast<uint32_t>(altLen) << 4);
        result.offset = 0;
        return;
    }
    if (P == refLen) {
        // The reference is a proper prefix of the alternative.
        ops.push_back(static_cast<uint32_t>(refLen) << 4);
        ops.push_back(static_cast<uint32_t>(altLen - refLen) << 4 | 1);
        result.offset = 0;
        result.shiftableIndel = refLen > 0 && leftFlankShiftable(ops[1], ref, alt, refLen);
        return;
    }
    int32_t a = P;
    if (o->backOffPrefix)
        a = std::max(0, P - std::abs(refLen - altLen));

    int32_t S = 0;
    if (anchored && a > 0)
        while (S < shorter && ref[refLen - 1 - S] == alt[altLen - 1 - S])
            ++S;
    if (!anchored || a == 0 || S == 0) {
        if (a == 0) {
            create()->align(result, ref, refLen, alt, altLen, params, o->mode);
            return;
        }
        // Align after the prefix with the start anchored there.
        alignMiddle(o, result, ref + a, refLen - a, alt + a, altLen - a, params, SW_MODE_ANCHOR_START);
        result.shiftableIndel = !ops.empty() && leftFlankShiftable(ops.front(), ref, alt, a);
        prependMatch(ops, a);
        result.offset = 0;
        result.score += a * params->w_match;
        return;
    }

    const int32_t p = std::min(a, shorter - S);
    const int32_t refMid = refLen - S - p, altMid = altLen - S - p;
    std::vector<uint32_t> mid;
    if (refMid == 0) {
        mid.push_back(static_cast<uint32_t>(altMid) << 4 | 1);
    } else if (altMid == 0) {
        mid.push_back(static_cast<uint32_t>(refMid) << 4 | 2);
    } else {
        SWResult m = result;
        m.cigar = &mid;
        alignMiddle(o, m, ref + p, refMid, alt + p, altMid, params, SW_MODE_GLOBAL);
        result.score = m.score + (p + S) * params->w_match;
        result.refEnd = m.refEnd;
        result.altEnd = m.altEnd;
        result.pathTie = m.pathTie;
    }
    if (p > 0)
        result.shiftableIndel = leftFlankShiftable(mid.front(), ref, alt, p);
    if (!result.shiftableIndel)
        result.shiftableIndel = rightFlankShiftable(mid.back(), ref, refLen, alt, altLen, S);
    ops.insert(ops.end(), mid.begin(), mid.end());
    prependMatch(ops, p);
    appendMatch(ops, S);
    result.offset = 0;
}

} // namespace

void align(const SWAnchorOptions* options, SWResult& result, const char* ref, int32_t refLen, const char* alt,
           int32_t altLen, const SWParameters* params)
{
    const SWParameters& param = *params;
    VASSERT(!param.w_matrix);
    anchoredAlign(options, result, ref, refLen, alt, altLen, params);
    if (options->fallback && (result.pathTie || result.shiftableIndel)) {
        result.reset();
        create()->align(result, ref, refLen, alt, altLen, params, options->mode);
    }
}

} // namespace SMITHWATERMAN
