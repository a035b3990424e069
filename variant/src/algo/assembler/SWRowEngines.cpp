// The scalar row-wise engines: reference-major (one row per reference base)
// and alternative-major (one row per alternative base), their shared end-cell
// choice and trace backtrack.

#include <cstdio>

#include "algo/assembler/SWEngines.h"
#include "base/Assert.h"

namespace SMITHWATERMAN {

// Fills score and trace rows one outer base at a time, picks an end cell and walks the trace back
// into a cigar. One template serves both orientations, swapping which sequence is outer, and
// records the last row and last column so that the end choice need not know the layout. Operations
// are collected from the end of the alignment towards its start: trailing part, traced steps,
// leading part. The two leading and trailing helpers and the row finish take all state through
// their arguments.
int32_t finishLeadingPart(ReverseCigar& ops, int32_t r, int32_t c, int32_t mode)
{
    switch (mode) {
    case SW_MODE_GLOBAL:
    case SW_MODE_ANCHOR_START:
        // A backtrack that reaches a border leaves r or c at zero, so a single gap covers what
        // remains; the offset stays 0 because these modes start at the reference start.
        if (r >= 1)
            ops.emit(static_cast<uint32_t>(r), 2);
        else if (c >= 1)
            ops.emit(static_cast<uint32_t>(c), 1);
        return 0;
    case SW_MODE_OVERHANG_MATCH:
        ops.emit(static_cast<uint32_t>(c), 0);
        // Negative when the alternative starts before the reference: r = 0, c = 3 gives -3, while
        // r = 4, c = 0 gives 4.
        return r - c;
    default: // clip, local
        ops.emit(static_cast<uint32_t>(c), 4);
        return r;
    }
}

// Must run before the backtrack, since ops is filled backwards. With altLen 10 and endC 7, three
// bases are clipped or, for overhang, counted as matches; the other modes emit nothing.
void emitTrailingPart(ReverseCigar& ops, int32_t endC, int32_t altLen, int32_t mode)
{
    if (endC >= altLen)
        return;
    if (mode == SW_MODE_CLIP || mode == SW_MODE_LOCAL)
        ops.emit(static_cast<uint32_t>(altLen - endC), 4);
    else if (mode == SW_MODE_OVERHANG_MATCH)
        ops.emit(static_cast<uint32_t>(altLen - endC), 0);
}

void finishRowAlignment(SWResult& result, const RowTrace& t, int32_t refLen, int32_t altLen,
                        const SWParameters* params, int32_t mode, bool alternativeMajor)
{
    const bool ar = alternativeMajor;
    // H of the last column (r, altLen) and of the bottom row (refLen, c).
    auto lastCol = [&](int32_t r) { return ar ? t.lastOuter[r - 1] : t.lastInner[r]; };
    // lastInner is indexed by outer position from 1, lastOuter by inner position from 0, hence the
    // differing subtraction.
    auto bottom = [&](int32_t c) { return ar ? t.lastInner[c] : t.lastOuter[c - 1]; };
    int32_t r, c, score;
    if (mode == SW_MODE_LOCAL) {
        r = t.best.r, c = t.best.c, score = t.best.value;
    } else {
        chooseEnd(mode, refLen, altLen, params, lastCol, bottom, ar, r, c, score);
    }
    // The backtrack below consumes r and c, so the end is saved first.
    const int32_t endR = r, endC = c;

    thread_local ReverseCigar ops;
    // The buffer is reused by later calls on this thread and still holds the previous alignment.
    ops.clear();
    emitTrailingPart(ops, endC, altLen, mode);

    const bool debug = ar && swDebugLevel() != 0;
    int state = 0;
    while (r >= 1 && c >= 1) {
        const int32_t o = ar ? c : r, i = ar ? r : c;
        const uint8_t b = t.at(static_cast<size_t>(o - 1), static_cast<size_t>(i - 1));
        if (!traceStep(b, ar, state, r, c, ops, debug))
            break;
    }
    result.offset = finishLeadingPart(ops, r, c, mode);
    ops.appendTo(*result.cigar);
    result.score = score;
    result.refEnd = endR;
    result.altEnd = endC;
}

namespace {

// Slot 3 of the scalar row-wise engines.
template <bool AR>
void rowAlign(WorkBuffer& buf, SWResult& result, const char* ref, int32_t refLen, const char* alt,
              int32_t altLen, const SWParameters* p, int32_t mode)
{
    VASSERT(refLen > 0 && altLen > 0);
    const char* outer = AR ? alt : ref;
    const char* inner = AR ? ref : alt;
    const int32_t m = AR ? altLen : refLen, n = AR ? refLen : altLen;
    const size_t S = static_cast<size_t>(p->alphabetIndex ? p->alphabetSize : 5);
    const size_t un = static_cast<size_t>(n), um = static_cast<size_t>(m);

    // Four-byte arrays come first, so the byte trace at the end needs no padding. For m = 10, n =
    // 4, S = 5: 112 + 44 + 40 = 196 bytes.
    uint8_t* base = buf.reserve((S + 2) * un * 4 + (um + 1) * 4 + um * un);
    int32_t* H = reinterpret_cast<int32_t*>(base);
    int32_t* X = H + un;
    int32_t* prof = X + un;
    int32_t* lastInner = prof + S * un;
    uint8_t* trace = reinterpret_cast<uint8_t*>(lastInner + um + 1);

    buildProfile(prof, un, inner, n, p);
    const int32_t open = p->w_open, ext = p->w_extend;
    for (int32_t i = 0; i < n; ++i) {
        H[i] = boundaryH(i + 1, mode, p);
        // Seeds the gap value that the first row reads for a gap opened from the border.
        X[i] = H[i] + open;
    }
    const uint8_t* idx = symbolIndex(p);
    RowTrace t;
    for (int32_t o = 1; o <= m; ++o) {
        const int32_t* row = prof + idx[static_cast<uint8_t>(outer[o - 1])] * un;
        uint8_t* tr = trace + static_cast<size_t>(o - 1) * un;
        const int32_t hd = boundaryH(o - 1, mode, p), hl = boundaryH(o, mode, p);
        // H and X are updated in place, so after the loop H is the final outer row. Only local
        // mode tracks a best cell, as its alignment may end anywhere.
        if (mode == SW_MODE_LOCAL)
            rowStep<AR, true>(H, X, H, X, tr, row, n, hd, hl, open, ext, &t.best, o);
        else
            rowStep<AR, false>(H, X, H, X, tr, row, n, hd, hl, open, ext, nullptr, o);
        // Saved now because the next row overwrites H.
        lastInner[o] = H[n - 1];
    }
    t.trace = trace;
    t.stride = un;
    t.lastInner = lastInner;
    t.lastOuter = H;
    finishRowAlignment(result, t, refLen, altLen, p, mode, AR);
}

} // namespace

// Keeps the pointers without copying, so the reference and parameters must outlive later align
// calls.
void SWEngineBase::setReference(const char* ref, int32_t refLen, int32_t /*maxAltLen*/,
                                const SWParameters* params, int32_t mode)
{
    ref_ = ref, refLen_ = refLen, params_ = params, mode_ = mode;
}

void SWEngineBase::align(const char* alt, int32_t altLen, SWResult& result, int32_t /*splitHint*/)
{
    align(result, ref_, refLen_, alt, altLen, params_, mode_);
}

std::unique_ptr<SWEngine> SWEngineRA::clone() const { return std::make_unique<SWEngineRA>(); }

void SWEngineRA::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                       const SWParameters* params, int32_t mode)
{
    rowAlign<false>(buf_, result, ref, refLen, alt, altLen, params, mode);
}

// The clone has its own buffers and no cached rows or reference; it needs its own setReference.
std::unique_ptr<SWEngine> SWEngineAR::clone() const { return std::make_unique<SWEngineAR>(); }

void SWEngineAR::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                       const SWParameters* params, int32_t mode)
{
    rowAlign<true>(buf_, result, ref, refLen, alt, altLen, params, mode);
}

} // namespace SMITHWATERMAN
