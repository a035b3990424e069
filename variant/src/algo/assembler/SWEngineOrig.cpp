// The full-matrix engine: score and backtrack matrices of every cell, gaps
// followed whole by their stored length. Also the tie-marking alignment of
// the anchored front end, which is this engine plus one mark per cell, and
// the capture of alignments to standard output (swcap).

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SWEngines.h"
#include "base/Assert.h"
#include "base/env_knobs.h"
#include "base/large_pages.h"

namespace SMITHWATERMAN {

namespace {

// Scores every cell of the alignment of two sequences, stores the move into each, then walks the
// moves back from a chosen end cell into a cigar. The entry points all come down to
// fullMatrixAlign, whose work space belongs to the thread, so an engine object holds just a
// remembered reference. A caller passes both sequences at once, or calls setReference and then
// aligns alternatives one by one. With capture on, the engine's methods also print what they
// handled, under one mutex and one counter shared by all engines.
constexpr int32_t kNoGap = -1073741824; // -2^30: below every reachable gap score

// Per-thread matrices, grown as needed: by doubling, on large pages from
// megabytes up, so that each thread faults its high-water mark in once, a
// large page at a time.
struct Matrices {
    LargeVector<int32_t> score, back; // back: 0 diagonal, +k deletion of k, -k insertion of k
    std::vector<int32_t> gapV, gapVLen;
    LargeVector<uint8_t> tie;
};

template <class T>
void clearCells(LargeVector<T>& v, size_t cells)
{
    // Clearing first means the reallocation has no old cells to copy. With capacity 1000 and 1200
    // cells wanted, 2000 are reserved.
    if (v.capacity() < cells) {
        v.clear();
        v.reserve(std::max(cells, 2 * v.capacity()));
    }
    v.assign(cells, 0);
}

void fullMatrixAlign(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                     const SWParameters* p, int32_t mode, bool markTies)
{
    const int32_t ref_len = refLen, alt_len = altLen;
    VASSERT(ref_len > 0);
    VASSERT(alt_len > 0);
    // Without its own index, symbolIndex would fall back to the general base table, whose codes
    // need not match the matrix.
    VASSERT(!p->w_matrix || p->alphabetIndex);
    const int64_t cells = (static_cast<int64_t>(refLen) + 1) * (static_cast<int64_t>(altLen) + 1);
    // Two sequences of 46340 bases need 46341 * 46341 = 2147488281 cells and throw; two of 46339
    // still fit.
    if (cells > INT32_MAX)
        throw std::length_error("Smith-Waterman matrix of more than 2^31-1 cells");
    const size_t W = static_cast<size_t>(altLen) + 1;
    thread_local Matrices mx;
    clearCells(mx.score, static_cast<size_t>(cells));
    clearCells(mx.back, static_cast<size_t>(cells));
    // No deletion can be extended out of row 0, so row 1 has to open one. The half of the int32
    // range left below kNoGap lets ext be added without wrapping.
    mx.gapV.assign(W, kNoGap);
    mx.gapVLen.assign(W, 0);
    if (markTies)
        clearCells(mx.tie, static_cast<size_t>(cells));
    // Taken only after clearCells, which may move the storage.
    int32_t* sw = mx.score.data();
    int32_t* bt = mx.back.data();

    const int32_t open = p->w_open, ext = p->w_extend;
    const bool local = mode == SW_MODE_LOCAL;
    for (int32_t c = 1; c <= altLen; ++c)
        sw[c] = boundaryH(c, mode, p), bt[c] = -c;
    for (int32_t r = 1; r <= refLen; ++r)
        sw[r * W] = boundaryH(r, mode, p), bt[r * W] = r;

    const uint8_t* idx = symbolIndex(p);
    LocalBest best;
    for (int32_t r = 1; r <= refLen; ++r) {
        int32_t gapH = kNoGap, gapHLen = 0;
        const uint8_t rb = static_cast<uint8_t>(ref[r - 1]);
        int32_t* row = sw + r * W;
        const int32_t* up = row - W;
        for (int32_t c = 1; c <= altLen; ++c) {
            const uint8_t ab = static_cast<uint8_t>(alt[c - 1]);
            const int32_t s = p->w_matrix ? p->w_matrix[idx[rb] * p->alphabetSize + idx[ab]]
                                          : (rb == ab ? p->w_match : p->w_mismatch);
            const int32_t diag = up[c - 1] + s;
            // Deletion (down the column): opened from the H above, or extended;
            // a tie counts as extended.
            int32_t opened = up[c] + open;
            // gapV[c] still holds the value of the row above, so adding ext extends that gap. With
            // H above 5, open -3, ext -1 and a gap of length 2 scoring 3, both choices give 2 and
            // the length becomes 3.
            mx.gapV[c] += ext;
            if (opened > mx.gapV[c])
                mx.gapV[c] = opened, mx.gapVLen[c] = 1;
            else
                ++mx.gapVLen[c];
            // Insertion (along the row), the same way.
            opened = row[c - 1] + open;
            gapH += ext;
            if (opened > gapH)
                gapH = opened, gapHLen = 1;
            else
                ++gapHLen;
            const int32_t del = mx.gapV[c], ins = gapH;
            int32_t h, b;
            uint8_t tie = 0;
            // A deletion gets here only when strictly best, so it is never marked. A diagonal is
            // marked when a gap equals it, an insertion in every case.
            if (diag >= ins && diag >= del) {
                h = diag, b = 0;
                tie = diag == ins || diag == del;
            } else if (ins >= del) {
                h = ins, b = -gapHLen, tie = 1;
            } else {
                h = del, b = mx.gapVLen[c];
            }
            if (local) {
                // The move stored for a floored cell is never followed, because the backtrack
                // stops where the score is 0. If no cell is positive, best stays at (0, 0) and the
                // walk below does not start.
                if (h <= 0)
                    h = 0;
                best.offerRA(h, r, c);
            }
            row[c] = h;
            bt[r * W + c] = b;
            if (markTies)
                mx.tie[r * W + c] = tie;
        }
    }

    int32_t r, c, score;
    if (local) {
        r = best.r, c = best.c, score = best.value;
    } else {
        // The column scan lets a later row win ties; the bottom row then replaces it only with a
        // higher score or an equal one nearer the diagonal.
        chooseEnd(
            mode, refLen, altLen, p, [&](int32_t rr) { return sw[rr * W + altLen]; },
            [&](int32_t cc) { return sw[refLen * W + cc]; }, true, r, c, score);
    }
    result.score = score;
    result.refEnd = r;
    result.altEnd = c;

    thread_local ReverseCigar ops;
    ops.clear();
    // Ops are collected from the end backwards, so the trailing part goes in first and the leading
    // part last; appendTo reverses them.
    emitTrailingPart(ops, c, altLen, mode);
    while (r >= 1 && c >= 1) {
        const size_t cell = static_cast<size_t>(r) * W + c;
        if (local && sw[cell] == 0)
            break;
        if (markTies && mx.tie[cell])
            result.pathTie = true;
        // A gap is jumped in one step: a move of -3 at (7, 9) emits three insertions and lands on
        // (7, 6). Tie marks of the cells jumped over are not consulted. A stored length never
        // exceeds r or c, so neither goes below 0.
        const int32_t b = bt[cell];
        if (b == 0) {
            ops.emit(1, 0);
            --r, --c;
        } else if (b > 0) {
            ops.emit(static_cast<uint32_t>(b), 2);
            r -= b;
        } else {
            ops.emit(static_cast<uint32_t>(-b), 1);
            c += b;
        }
    }
    result.offset = finishLeadingPart(ops, r, c, mode);
    // Appends, so ops already in the caller's cigar stay in front.
    ops.appendTo(*result.cigar);
}

// ---- capture (swcap) ---------------------------------------------------------

std::mutex g_captureMutex;
int g_captured = 0; // guarded by g_captureMutex

int captureCap()
{
    // Read once, on first use; an unset knob or text without a leading number gives 0, which turns
    // capture off.
    static const int cap = [] {
        const char* v = envKnob(EnvKnob::SwCap);
        return v ? static_cast<int>(std::strtol(v, nullptr, 10)) : 0;
    }();
    return cap;
}

void printWrapped(const char* s, int32_t n)
{
    // The precision bounds each read, so s needs no terminating null. 130 bases print as lines of
    // 60, 60 and 10.
    for (int32_t i = 0; i < n; i += 60)
        std::printf("%.*s\n", std::min(60, n - i), s + i);
}

void printReference(const char* ref, int32_t refLen, const SWParameters* p, int32_t mode, int32_t last)
{
    char head[256];
    std::snprintf(head, sizeof head, "ref %d %d,%d,%d,%d %d", mode, p->w_match, p->w_mismatch, p->w_open,
                  p->w_extend, last);
    std::printf(">%s\n", head);
    printWrapped(ref, refLen);
}

void printSequence(const SWResult& result, const char* alt, int32_t altLen)
{
    // The caller must hold g_captureMutex. Only sequences count towards the cap, not references.
    ++g_captured;
    Cigar c(result.cigar->begin(), result.cigar->end());
    char head[256];
    std::snprintf(head, sizeof head, "seq%d %s %d,%d,%d,%d", g_captured, cigarOpsToString(c).c_str(),
                  result.offset, result.score, result.refEnd, result.altEnd);
    std::printf(">%s\n", head);
    printWrapped(alt, altLen);
}

} // namespace

void align(int32_t mode, SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
           const SWParameters* params)
{
    // Sets result.pathTie when the path meets a marked cell but never clears it, so the caller
    // must pass it in as false.
    fullMatrixAlign(result, ref, refLen, alt, altLen, params, mode, true);
}

std::unique_ptr<SWEngine> SWEngineOrig::clone() const { return std::make_unique<SWEngineOrig>(); }

void SWEngineOrig::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                         const SWParameters* params, int32_t mode)
{
    fullMatrixAlign(result, ref, refLen, alt, altLen, params, mode, false);
    if (captureCap() <= 0)
        return;
    // The remembered-reference overload calls this one with exactly these members; returning here
    // keeps its sequence from being printed twice. The pointers are compared, not the bases.
    if (ref == ref_ && refLen == refLen_ && params == params_ && mode == mode_)
        return; // slot 5 captures the alternative itself
    // Held over both prints so that a reference and its sequence stay together; the count is
    // tested only under the lock, as other threads raise it.
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (g_captured >= captureCap())
        return;
    printReference(ref, refLen, params, mode, altLen);
    printSequence(result, alt, altLen);
    std::fflush(stdout);
}

void SWEngineOrig::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params,
                                int32_t mode)
{
    // Only pointers are kept: the bases and the parameters must stay valid and in place until the
    // last align against them.
    ref_ = ref, refLen_ = refLen, params_ = params, mode_ = mode;
    if (captureCap() <= 0)
        return;
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (g_captured >= captureCap())
        return;
    printReference(ref, refLen, params, mode, maxAltLen);
    std::fflush(stdout);
}

void SWEngineOrig::align(const char* alt, int32_t altLen, SWResult& result, int32_t /*splitHint*/)
{
    // Needs an earlier setReference, since an empty reference fails the length assertion.
    align(result, ref_, refLen_, alt, altLen, params_, mode_);
    if (captureCap() <= 0)
        return;
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (g_captured >= captureCap())
        return;
    printSequence(result, alt, altLen);
    std::fflush(stdout);
}

} // namespace SMITHWATERMAN
