// The stitched multiple alignment of the alternative-major engines.
//
// Many alternatives against one reference usually share long prefixes and
// suffixes. Forward rows (the usual recurrence from the start of both
// sequences, one row per alternative base) are kept for the alternative
// prefix last aligned, backward rows (the best score of the rest of an
// alignment, computed from the ends) for its suffix. An alternative is
// aligned by computing only the rows between the cached prefix and suffix
// and joining both at one junction row J:
//
//   cell (a, k): a alternative and k reference bases consumed.
//   F_H, F_I: forward H and insertion values; B_H, B_I, B_D: the best score
//   of the rest from (a, k) in H, in an insertion, in a deletion.
//   Every alignment crosses row J (or ends above it, or starts below it at
//   reference position 0), so the best score is the best F + B there.
//
// A lookahead from the best junction cells along all optimal continuations
// marks how each cell below J is entered on an optimal path and finds the
// optimal ends; the backtrack then follows the marks below J (diagonal
// before insertion before deletion, gaps continued rather than opened, as
// the forward trace decides) and the forward trace above it. With a
// positive best score the result equals the engine's single alignment.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "base/Assert.h"

namespace SMITHWATERMAN {

namespace {

constexpr int64_t kNone = INT64_MIN / 4;

enum State : int { kH = 0, kI = 1, kD = 2 };

struct Item {
    int32_t a, k;
    int state;
};

// Mark fields of a cell below the junction: how its H is entered (1
// diagonal, 2 end of an insertion, 3 end of a deletion), how the insertion
// leaving it downwards relates to it (1 opened from its H, 2 continues its
// own insertion), and the same for the deletion leaving it to the right (1
// opened, 3 continues); 0: not on an optimal path.
inline int hField(uint8_t m) { return m & 3; }
inline int iField(uint8_t m) { return m >> 2 & 3; }
inline int dField(uint8_t m) { return m >> 4 & 3; }

// Backward trace flags: which moves reach B_H, and whether the insertion or
// deletion continuation closes here and / or extends.
enum : uint8_t {
    kDiagBest = 1,
    kInsBest = 2,
    kDelBest = 4,
    kInsClose = 8,
    kInsExtend = 16,
    kDelClose = 32,
    kDelExtend = 64,
};

} // namespace

struct SWEngineAR::Stitch {
    bool active = false;
    int32_t maxAltLen = 0;
    int32_t n = 0; // reference length
    int32_t prefixKept = 0, suffixKept = 0, prevLen = 0;
    int32_t rowsComputed = 0;
    std::string prefix; // alternative bases of the cached forward rows
    std::string suffix; // alternative bases of the cached backward rows, last base first
    std::vector<int32_t> prof;    // symbol rows x n: score against ref[k]
    std::vector<int32_t> fH, fI;  // rows 0..maxAltLen x (n + 1): F_H(a, k), F_I(a + 1, k)
    std::vector<uint8_t> fT;      // rows 1..maxAltLen x n: forward trace of cell (a, k + 1)
    std::vector<int32_t> bH, bI;  // rows 0..maxAltLen x n: column y is reference position n - 1 - y
    std::vector<uint8_t> bT;      // rows 1..maxAltLen x n: backward trace flags
    std::vector<uint8_t> marks;   // rows 0..maxAltLen x (n + 1)
    std::vector<Item> candidates, work;

    size_t fw(int32_t a) const { return static_cast<size_t>(a) * static_cast<size_t>(n + 1); }
    size_t bw(int32_t b) const { return static_cast<size_t>(b) * static_cast<size_t>(n); }
};

namespace {

template <class T>
void growTo(std::vector<T>& v, size_t n)
{
    if (v.size() < n)
        v.resize(n);
}

} // namespace

SWEngineAR::SWEngineAR() : stitch_(std::make_unique<Stitch>()) {}

SWEngineAR::~SWEngineAR() = default;

int32_t SWEngineAR::rowsComputed() const { return stitch_->rowsComputed; }

void SWEngineAR::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params,
                              int32_t mode)
{
    SWEngineBase::setReference(ref, refLen, maxAltLen, params, mode);
    Stitch& s = *stitch_;
    s.active = mode != SW_MODE_LOCAL && stitchMode() != 0;
    if (!s.active)
        return;
    const int32_t n = refLen;
    s.n = n;
    s.maxAltLen = maxAltLen;
    s.prefixKept = s.suffixKept = s.prevLen = 0;
    s.rowsComputed = 0;
    const size_t rows = static_cast<size_t>(maxAltLen) + 1;
    const size_t P = static_cast<size_t>(profileRows(params));
    growTo(s.prof, P * static_cast<size_t>(n));
    growTo(s.fH, rows * static_cast<size_t>(n + 1));
    growTo(s.fI, rows * static_cast<size_t>(n + 1));
    growTo(s.fT, rows * static_cast<size_t>(n));
    growTo(s.bH, rows * static_cast<size_t>(n));
    growTo(s.bI, rows * static_cast<size_t>(n));
    growTo(s.bT, rows * static_cast<size_t>(n));
    growTo(s.marks, rows * static_cast<size_t>(n + 1));
    s.prefix.assign(static_cast<size_t>(maxAltLen), '\0');
    s.suffix.assign(static_cast<size_t>(maxAltLen), '\0');
    s.candidates.reserve(static_cast<size_t>(maxAltLen + n) + 4);
    buildProfile(s.prof.data(), static_cast<size_t>(n), ref, n, params);

    // Forward row 0: the leading reference; backward row 0: the trailing
    // reference, all alternative bases consumed.
    for (int32_t k = 0; k <= n; ++k) {
        s.fH[k] = boundaryH(k, mode, params);
        s.fI[k] = s.fH[k] + params->w_open;
    }
    for (int32_t y = 0; y < n; ++y)
        s.bH[y] = s.bI[y] = mode == SW_MODE_GLOBAL ? boundaryH(y + 1, mode, params) : 0;
}

void SWEngineAR::align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint)
{
    Stitch& s = *stitch_;
    const int stitch = stitchMode();
    if (stitch == 0 || mode_ == SW_MODE_LOCAL || !s.active) {
        align(result, ref_, refLen_, alt, altLen, params_, mode_);
        return;
    }
    const int32_t alt_len = altLen, max_len = s.maxAltLen;
    VASSERT(alt_len <= max_len);

    const SWParameters* p = params_;
    const int32_t mode = mode_, n = s.n;
    const int32_t open = p->w_open, ext = p->w_extend;
    const bool anchored = mode == SW_MODE_GLOBAL || mode == SW_MODE_ANCHOR_START;
    const bool debug = swDebugLevel() != 0;
    // B_H with all reference consumed and b alternative bases left (row 0
    // of the backward rows, all alternative consumed, is set by setReference).
    auto trailAlt = [&](int32_t b) { return boundaryH(b, mode, p); };

    // ---- which rows to keep and which to compute ----------------------------
    int32_t pre = 0, suf = 0;
    if (s.prevLen != 0 && stitch == 1) {
        for (const int32_t lim = std::min(s.prefixKept, altLen); pre < lim && alt[pre] == s.prefix[pre];)
            ++pre;
        for (const int32_t lim = std::min(s.suffixKept, altLen);
             suf < lim && alt[altLen - 1 - suf] == s.suffix[suf];)
            ++suf;
    }
    int32_t J;
    s.rowsComputed = 0;
    if (pre + suf >= altLen) {
        J = pre;
    } else {
        if (splitHint < 0 || altLen - suf <= splitHint)
            J = altLen - suf;
        else if (pre < splitHint)
            J = splitHint;
        else
            J = pre;
        for (int32_t a = pre; a < J; ++a)
            s.prefix[a] = alt[a];
        for (int32_t b = suf; b < altLen - J; ++b)
            s.suffix[b] = alt[altLen - 1 - b];
        s.prefixKept = J;
        s.suffixKept = altLen - J;
        s.prevLen = altLen;

        const uint8_t* idx = symbolIndex(p);
        // Forward rows pre+1..J.
        for (int32_t a = pre + 1; a <= J; ++a) {
            const int32_t* row = s.prof.data() + static_cast<size_t>(idx[static_cast<uint8_t>(alt[a - 1])]) * n;
            rowStep<true, false>(&s.fH[s.fw(a - 1) + 1], &s.fI[s.fw(a - 1) + 1], &s.fH[s.fw(a) + 1],
                                 &s.fI[s.fw(a) + 1], &s.fT[static_cast<size_t>(a - 1) * n], row, n,
                                 boundaryH(a - 1, mode, p), boundaryH(a, mode, p), open, ext, nullptr, a);
            s.fH[s.fw(a)] = boundaryH(a, mode, p);
            ++s.rowsComputed;
        }
        // Backward rows suf+1..altLen-J: row b holds cells (altLen - b, k).
        for (int32_t b = suf + 1; b <= altLen - J; ++b) {
            const int32_t a = altLen - b;
            const int32_t* row = s.prof.data() + static_cast<size_t>(idx[static_cast<uint8_t>(alt[a])]) * n;
            const int32_t* prevH = &s.bH[s.bw(b - 1)];
            const int32_t* prevI = &s.bI[s.bw(b - 1)];
            int32_t* hOut = &s.bH[s.bw(b)];
            int32_t* iOut = &s.bI[s.bw(b)];
            uint8_t* tOut = &s.bT[s.bw(b - 1)];
            int32_t dCont = trailAlt(b); // B_D(a, n): a deletion reaching the end closes there
            for (int32_t y = 0; y < n; ++y) {
                const int32_t k = n - 1 - y;
                const int32_t diag = (y == 0 ? trailAlt(b - 1) : prevH[y - 1]) + row[k];
                const int32_t ins = prevI[y] + open;
                const int32_t del = dCont + open;
                const int32_t h = std::max(diag, std::max(ins, del));
                uint8_t bits = static_cast<uint8_t>((diag == h ? kDiagBest : 0) | (ins == h ? kInsBest : 0) |
                                                    (del == h ? kDelBest : 0));
                const int32_t iExt = prevI[y] + ext, dExt = dCont + ext;
                bits |= (h >= iExt ? kInsClose : 0) | (iExt >= h ? kInsExtend : 0);
                bits |= (h >= dExt ? kDelClose : 0) | (dExt >= h ? kDelExtend : 0);
                iOut[y] = std::max(iExt, h);
                dCont = std::max(dExt, h);
                hOut[y] = h;
                tOut[y] = bits;
            }
            ++s.rowsComputed;
        }
    }
    const int32_t nb = altLen - J; // backward rows in use

    // F values of the junction row and B values of any cell below it.
    auto FH = [&](int32_t a, int32_t k) { return s.fH[s.fw(a) + k]; };
    auto FI = [&](int32_t a, int32_t k) { return s.fI[s.fw(a - 1) + k]; }; // a >= 1
    auto BH = [&](int32_t a, int32_t k) { return s.bH[s.bw(altLen - a) + (n - 1 - k)]; };
    auto BI = [&](int32_t a, int32_t k) { return s.bI[s.bw(altLen - a) + (n - 1 - k)]; };

    // ---- candidates: the best F + B of the junction row ----------------------
    int64_t M = kNone;
    std::vector<Item>& cand = s.candidates;
    cand.clear();
    auto offer = [&](int32_t a, int32_t k, int state, int64_t v) {
        if (v > M)
            M = v, cand.clear();
        if (v == M)
            cand.push_back({a, k, state});
    };
    if (!anchored)
        for (int32_t a = altLen - 1; a > J; --a)
            offer(a, 0, kH, BH(a, 0)); // starts after a clipped alternative bases
    for (int32_t k = 1; k < n; ++k) {
        offer(J, k, kH, int64_t{FH(J, k)} + BH(J, k));
        if (J >= 1)
            offer(J, k, kI, int64_t{FI(J, k)} + BI(J, k));
    }
    if (J >= 1 && anchored)
        offer(J, 0, kI, int64_t{FH(J, 0)} + BI(J, 0)); // the leading insertion goes on
    else
        offer(J, 0, kH, int64_t{FH(J, 0)} + BH(J, 0));
    if (nb > 0) {
        if (J >= 1)
            offer(J, n, kI, int64_t{FI(J, n)} + int64_t{nb} * (anchored ? ext : 0));
        if (anchored)
            offer(J, n, kH, int64_t{FH(J, n)} + trailAlt(nb));
    } else {
        offer(J, n, kH, FH(J, n));
    }
    if (debug)
        for (const Item& c : cand)
            std::fprintf(stderr, "> %3d %3d %d %lld\n", c.a, c.k, c.state, static_cast<long long>(M));

    // ---- lookahead -------------------------------------------------------------
    const int32_t W = n + 1;
    uint8_t* marks = s.marks.data();
    std::fill(marks + static_cast<size_t>(J) * W, marks + static_cast<size_t>(altLen + 1) * W, 0);
    auto mk = [&](int32_t a, int32_t k) -> uint8_t& { return marks[static_cast<size_t>(a) * W + k]; };
    // Field setters; each returns whether the field was clear (the node it
    // leads to is new).
    auto setH = [&](int32_t a, int32_t k, int v) {
        uint8_t& m = mk(a, k);
        const int f = hField(m);
        // Diagonal entries override, insertions override deletions.
        if (f == 0 || (v == 1) || (v == 2 && f == 3))
            m = static_cast<uint8_t>((m & ~3) | v);
        return f == 0;
    };
    auto setI = [&](int32_t a, int32_t k, int v) {
        uint8_t& m = mk(a, k);
        const int f = iField(m);
        if (f == 0 || v == 2)
            m = static_cast<uint8_t>((m & ~12) | v << 2);
        return f == 0;
    };
    auto setD = [&](int32_t a, int32_t k, int v) {
        uint8_t& m = mk(a, k);
        const int f = dField(m);
        if (f == 0 || v == 3)
            m = static_cast<uint8_t>((m & ~48) | v << 4);
        return f == 0;
    };
    auto freeEnd = [&](int32_t a, int32_t k) {
        switch (mode) {
        case SW_MODE_GLOBAL:
            return a == altLen && k == n;
        case SW_MODE_ANCHOR_START:
            return a == altLen;
        default:
            return a == altLen || k == n;
        }
    };
    int32_t d = -1, e = -1; // last-column end (reference bases), bottom-row end (alternative bases)
    auto dist = [](int32_t x, int32_t y) { return x > y ? x - y : y - x; };
    auto recordEnd = [&](int32_t a, int32_t k) {
        if (a == altLen)
            d = std::max(d, k);
        if (k == n && (e < 0 || dist(n, a) < dist(n, e) || (dist(n, a) == dist(n, e) && a < e)))
            e = a;
    };

    std::vector<Item>& work = s.work;
    work.assign(cand.begin(), cand.end());
    for (const Item& c : cand)
        if (c.state == kH)
            setH(c.a, c.k, 1); // visited; the backtrack reads no marks on row J or column 0
    while (!work.empty()) {
        const Item it = work.back();
        work.pop_back();
        const int32_t a = it.a, k = it.k;
        if (a == altLen || k == n) {
            if (debug)
                std::fprintf(stderr, "* %3d,%3d %d\n", a, k, it.state);
            if (freeEnd(a, k)) {
                // A gap in progress closes into this cell's H.
                if (it.state == kI)
                    setH(a, k, 2);
                else if (it.state == kD)
                    setH(a, k, 3);
                recordEnd(a, k);
            } else if (a == altLen) {
                // Global, last row: the rest of the reference is deleted.
                if (it.state == kH) {
                    if (setD(a, k, 1))
                        work.push_back({a, k + 1, kD});
                } else if (it.state == kD) {
                    if (setD(a, k, 3))
                        work.push_back({a, k + 1, kD});
                    if (open == ext && setH(a, k, 3))
                        work.push_back({a, k, kH});
                } else if (setH(a, k, 2)) {
                    work.push_back({a, k, kH});
                }
            } else {
                // Anchored modes, last reference column: the rest of the
                // alternative is inserted.
                if (it.state == kH) {
                    if (setI(a, k, 1))
                        work.push_back({a + 1, k, kI});
                } else if (it.state == kI) {
                    if (setI(a, k, 2))
                        work.push_back({a + 1, k, kI});
                    if (open == ext && setH(a, k, 2))
                        work.push_back({a, k, kH});
                } else if (setH(a, k, 3)) {
                    work.push_back({a, k, kH});
                }
            }
            continue;
        }
        const uint8_t b = s.bT[s.bw(altLen - a - 1) + (n - 1 - k)];
        if (debug)
            std::fprintf(stderr, "  %3d,%3d %d %c%c|%c%c|%c%c%c\n", a, k, it.state, b & kDelExtend ? 'D' : '.',
                         b & kDelClose ? 'M' : '.', b & kInsExtend ? 'I' : '.', b & kInsClose ? 'M' : '.',
                         b & kDelBest ? 'D' : '.', b & kInsBest ? 'I' : '.', b & kDiagBest ? 'M' : '.');
        switch (it.state) {
        case kH:
            VASSERT(b & 7);
            if ((b & kDiagBest) && setH(a + 1, k + 1, 1))
                work.push_back({a + 1, k + 1, kH});
            if ((b & kInsBest) && setI(a, k, 1))
                work.push_back({a + 1, k, kI});
            if ((b & kDelBest) && setD(a, k, 1))
                work.push_back({a, k + 1, kD});
            break;
        case kI:
            VASSERT(b & 24);
            if ((b & kInsClose) && setH(a, k, 2))
                work.push_back({a, k, kH});
            if ((b & kInsExtend) && setI(a, k, 2))
                work.push_back({a + 1, k, kI});
            break;
        case kD:
            VASSERT(b & 96);
            if ((b & kDelClose) && setH(a, k, 3))
                work.push_back({a, k, kH});
            if ((b & kDelExtend) && setD(a, k, 3))
                work.push_back({a, k + 1, kD});
            break;
        default:
            VASSERT(0);
        }
    }
    if (debug)
        std::fprintf(stderr, "< %3d %3d %d %lld\n", e, d, 0, static_cast<long long>(M));

    // ---- end cell ----------------------------------------------------------------
    int32_t endA = -1, endK = -1;
    int64_t score = M;
    if (mode == SW_MODE_CLIP || mode == SW_MODE_OVERHANG_MATCH) {
        // Bottom-row ends above the junction.
        int64_t O = kNone;
        int32_t N = -1;
        for (int32_t a = 1; a <= J; ++a) {
            const int32_t v = FH(a, n);
            if (N < 0 || v > O || (v == O && dist(n, a) < dist(n, N)))
                O = v, N = a;
        }
        if (N >= 0 && O > M) {
            endA = N, endK = n, score = O;
        } else {
            int32_t bottom = e;
            if (N >= 0 && O == M && (e < 0 || dist(n, N) < dist(n, e)))
                bottom = N;
            if (bottom >= 0 && (d < 0 || dist(n, bottom) < dist(d, altLen)))
                endA = bottom, endK = n;
            else if (d >= 0)
                endA = altLen, endK = d;
        }
    } else if (d >= 0) {
        endA = altLen, endK = d;
    }
    if (endA < 0) {
        // No alignment reaches an end through the junction (nothing scores).
        align(result, ref_, refLen_, alt, altLen, params_, mode_);
        return;
    }

    // ---- backtrack -------------------------------------------------------------
    thread_local ReverseCigar ops;
    ops.clear();
    emitTrailingPart(ops, endA, altLen, mode);
    int32_t a = endA, k = endK;
    int state = kH;
    while (a >= 1 && k >= 1) {
        if (a <= J) {
            if (!traceStep(s.fT[static_cast<size_t>(a - 1) * n + (k - 1)], true, state, k, a, ops, debug))
                break;
            continue;
        }
        const uint8_t m = mk(a, k);
        if (debug)
            std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", a, k, state, ".MID"[dField(m)], ".MID"[iField(m)],
                         ".MID"[hField(m)]);
        int new_state = -1;
        switch (state) {
        case kH:
            switch (hField(m)) {
            case 1:
                ops.emit(1, 0), --a, --k, new_state = kH;
                break;
            case 2:
                ops.emit(1, 1), --a, new_state = kI;
                break;
            case 3:
                ops.emit(1, 2), --k, new_state = kD;
                break;
            }
            break;
        case kI:
            if (iField(m) == 2)
                ops.emit(1, 1), --a, new_state = kI;
            else if (iField(m) == 1)
                new_state = kH;
            break;
        default:
            if (dField(m) == 3)
                ops.emit(1, 2), --k, new_state = kD;
            else if (dField(m) == 1)
                new_state = kH;
        }
        VASSERT(new_state >= 0);
        state = new_state;
    }
    result.offset = finishLeadingPart(ops, k, a, mode);
    ops.appendTo(*result.cigar);
    result.score = static_cast<int32_t>(score);
    result.refEnd = endK;
    result.altEnd = endA;
}

} // namespace SMITHWATERMAN
