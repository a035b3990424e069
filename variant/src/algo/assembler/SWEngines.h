#ifndef VARIANT_ALGO_ASSEMBLER_SWENGINES_H
#define VARIANT_ALGO_ASSEMBLER_SWENGINES_H

// The Smith-Waterman engine classes behind SMITHWATERMAN::create.
//
// All engines compute one alignment: H(r, c) over r reference and c
// alternative bases, I(r, c) ending in an insertion (alternative base, no
// reference base), D(r, c) ending in a deletion; ties prefer M over I over
// D, and a gap is extended rather than opened on equal scores. They differ
// in layout: SWEngineOrig keeps full score and backtrack matrices, the
// reference-major engines (RA) walk one row per reference base over the
// alternative, the alternative-major engines (AR) one row per alternative
// base over the reference, writing one trace byte per cell (the SSE members,
// which compute eight cells of a row at once, two per byte where the codes
// fit four bits).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"

namespace SMITHWATERMAN {

// Trace decoding of the row-wise engines, indexed by the low four bits of a
// trace byte: bits 0-1 the move out of H, bits 2-3 of gap state 1, bits 4-5
// of gap state 2 (a state's own number: the gap continues; 0: it was
// opened from this cell's H).
extern const uint8_t raMoveTable[16];
extern const uint8_t arMoveTable[16];

// Values of swdbg and stitch, read once at start-up.
int swDebugLevel();
int stitchMode();
// For tests: a stitch value in place of the environment's; -1 undoes it.
void overrideStitchForTest(int value);

// The engine names of swimpl.
std::unique_ptr<SWEngine> makeEngine(const std::string& name);
// The engine create() makes without swimpl.
const char* defaultEngineName(bool hasSse41);
bool cpuHasSse41();
// For tests: -1 asks the processor, 0 / 1 pretend it lacks / has SSE4.1.
void overrideSse41ForTest(int value);

// A byte buffer that only grows, its start 16-byte aligned.
class WorkBuffer {
public:
    uint8_t* reserve(size_t bytes);
    size_t capacity() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> raw_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class SWEngineOrig : public SWEngine {
public:
    std::unique_ptr<SWEngine> clone() const override;
    void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters* params, int32_t mode) override;
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params,
                      int32_t mode) override;
    void align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint) override;

private:
    const char* ref_ = nullptr;
    int32_t refLen_ = 0;
    const SWParameters* params_ = nullptr;
    int32_t mode_ = 0;
};

// The state every row-wise engine shares: the remembered reference and the
// work buffer. Slot 5 aligns against the remembered reference.
class SWEngineBase : public SWEngine {
public:
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params,
                      int32_t mode) override;
    void align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint) override;
    using SWEngine::align;

protected:
    const char* ref_ = nullptr;
    int32_t refLen_ = 0;
    const SWParameters* params_ = nullptr;
    int32_t mode_ = 0;
    WorkBuffer buf_;
};

class SWEngineRA : public SWEngineBase {
public:
    std::unique_ptr<SWEngine> clone() const override;
    void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters* params, int32_t mode) override;
    using SWEngineBase::align;
};

class SWEngineAR : public SWEngineBase {
public:
    SWEngineAR();
    ~SWEngineAR() override;
    std::unique_ptr<SWEngine> clone() const override;
    void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters* params, int32_t mode) override;
    // The stitched multiple alignment: rows of shared alternative prefixes
    // and suffixes are kept between calls.
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params,
                      int32_t mode) override;
    void align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint) override;

    // Rows the latest stitched align computed (forward + backward).
    int32_t rowsComputed() const;

private:
    struct Stitch;
    std::unique_ptr<Stitch> stitch_;
};

// The SSE members of a family: slot 3 computes eight cells of a row at
// once and writes the family's trace bytes; slots 2, 4 and 5 are the
// family's. SSE4 needs SSSE3's palignr and is chosen on the SSE4.1 flag.
template <class Family, bool SSE4>
class SWEngineSSE : public Family {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineSSE>(); }
    void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters* params, int32_t mode) override;
    using Family::align;
};

extern template class SWEngineSSE<SWEngineRA, false>;
extern template class SWEngineSSE<SWEngineRA, true>;
extern template class SWEngineSSE<SWEngineAR, false>;
extern template class SWEngineSSE<SWEngineAR, true>;
using SWEngineRASSE2 = SWEngineSSE<SWEngineRA, false>;
using SWEngineRASSE4 = SWEngineSSE<SWEngineRA, true>;
using SWEngineARSSE2 = SWEngineSSE<SWEngineAR, false>;
using SWEngineARSSE4 = SWEngineSSE<SWEngineAR, true>;

// ---- shared pieces of the engines ------------------------------------------

// Boundary H: a leading gap of n bases (0 outside the anchored modes).
inline int32_t boundaryH(int32_t n, int32_t mode, const SWParameters* p)
{
    if (n == 0 || (mode != SW_MODE_GLOBAL && mode != SW_MODE_ANCHOR_START))
        return 0;
    return p->w_open + (n - 1) * p->w_extend;
}

// Symbol rows of a profile and the byte -> symbol table of a scoring.
inline int32_t profileRows(const SWParameters* p) { return p->alphabet ? p->alphabetSize : 5; }
inline const uint8_t* symbolIndex(const SWParameters* p)
{
    return p->alphabetIndex ? p->alphabetIndex.get() : baseIndexTable;
}

// The score of every symbol k against every inner base: rows[k * stride + j].
// Without a matrix a symbol scores w_match where its letter equals the base.
template <typename T>
void buildProfile(T* rows, size_t stride, const char* inner, int32_t n, const SWParameters* p)
{
    const int32_t P = profileRows(p);
    const char* alphabet = p->alphabet ? p->alphabet : "ACGTN";
    const uint8_t* idx = symbolIndex(p);
    for (int32_t k = 0; k < P; ++k) {
        T* row = rows + static_cast<size_t>(k) * stride;
        for (int32_t j = 0; j < n; ++j) {
            const uint8_t b = static_cast<uint8_t>(inner[j]);
            const int32_t s = p->w_matrix ? p->w_matrix[k * p->alphabetSize + idx[b]]
                                          : (alphabet[k] == inner[j] ? p->w_match : p->w_mismatch);
            row[j] = static_cast<T>(s);
        }
    }
}

// The best cell of SW_MODE_LOCAL: the highest H; on ties the cell nearest
// the diagonal, then the first in reference-then-alternative order. Starts
// at (0, 0) with 0, which only a positive cell replaces.
struct LocalBest {
    int32_t value = 0, r = 0, c = 0;

    // Offers in reference-major scan order (r, then c, ascending).
    void offerRA(int32_t h, int32_t r1, int32_t c1)
    {
        if (h < value)
            return;
        const int32_t d = r1 > c1 ? r1 - c1 : c1 - r1, bd = r > c ? r - c : c - r;
        if (h > value || d < bd)
            value = h, r = r1, c = c1;
    }
    // Offers in alternative-major scan order (c, then r, ascending).
    void offerAR(int32_t h, int32_t r1, int32_t c1)
    {
        if (h < value)
            return;
        const int32_t d = r1 > c1 ? r1 - c1 : c1 - r1, bd = r > c ? r - c : c - r;
        if (h > value || d < bd || (d == bd && r1 < r))
            value = h, r = r1, c = c1;
    }
};

// One row of the row-wise recurrence over n inner positions, o the outer
// position (1-based). hIn / xIn: the previous row's H and the across-rows
// gap entering this row; hOut / xOut may alias them. hDiag0 and hLeft: H of
// the previous and of this row at inner position 0 (the boundary). Writes
// one trace byte per cell:
//   g ^ (31 if floored) ^ (7 if the across-rows gap of the next row opens
//   here) ^ (15 if the along-row gap of the next cell opens here),
// g = 0 diagonal, 1 insertion, 2 / 3 deletion with the diagonal below / not
// below the insertion.
template <bool AR, bool LOCAL>
inline void rowStep(const int32_t* hIn, const int32_t* xIn, int32_t* hOut, int32_t* xOut, uint8_t* trace,
                    const int32_t* prof, int32_t n, int32_t hDiag0, int32_t hLeft, int32_t open, int32_t ext,
                    LocalBest* best, int32_t o)
{
    int32_t diagPrev = hDiag0;
    int32_t along = hLeft + open;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t diag = diagPrev + prof[i];
        diagPrev = hIn[i];
        const int32_t across = xIn[i];
        // The across-rows gap is the deletion in RA, the insertion in AR.
        const int32_t ins = AR ? across : along;
        const int32_t del = AR ? along : across;
        int32_t h;
        uint32_t code;
        if (diag >= ins && diag >= del)
            h = diag, code = 0;
        else if (ins >= del)
            h = ins, code = 1;
        else
            h = del, code = diag < ins ? 2 : 3;
        if (LOCAL && h <= 0)
            h = 0, code ^= 31;
        const int32_t hOpen = h + open;
        const int32_t acrossExt = across + ext;
        if (hOpen > acrossExt)
            xOut[i] = hOpen, code ^= 7;
        else
            xOut[i] = acrossExt;
        const int32_t alongExt = along + ext;
        if (hOpen > alongExt)
            along = hOpen, code ^= 15;
        else
            along = alongExt;
        hOut[i] = h;
        trace[i] = static_cast<uint8_t>(code);
        if (LOCAL) {
            if (AR)
                best->offerAR(h, i + 1, o);
            else
                best->offerRA(h, o, i + 1);
        }
    }
}

// What the end-cell rules and the backtrack read of a row-wise engine.
struct RowTrace {
    const uint8_t* trace = nullptr;     // one row of `stride` bytes per outer base
    size_t stride = 0;
    // Two cells a byte (the vector engines outside SW_MODE_LOCAL, whose
    // trace bytes fit four bits): inner cells 16k + j and 16k + 8 + j
    // (j < 8) share byte 8k + j, the first in its low half.
    bool nibbles = false;
    const int32_t* lastInner = nullptr; // [o] = H(o, inner), o = 1..outer
    const int32_t* lastOuter = nullptr; // [i] = H(outer, i + 1), i = 0..inner-1
    LocalBest best;

    // The trace byte of outer row o and inner position i, both 0-based.
    uint8_t at(size_t o, size_t i) const
    {
        if (!nibbles)
            return trace[o * stride + i];
        const uint8_t v = trace[o * stride + (i >> 4 << 3) + (i & 7)];
        return i & 8 ? static_cast<uint8_t>(v >> 4) : static_cast<uint8_t>(v & 15);
    }
};

// Chooses the end cell and backtracks the trace into result. alternativeMajor:
// rows are alternative bases (AR family).
void finishRowAlignment(SWResult& result, const RowTrace& t, int32_t refLen, int32_t altLen,
                        const SWParameters* params, int32_t mode, bool alternativeMajor);

// The end cell of the non-local modes from the last column H(r, altLen) and
// the bottom row H(refLen, c). withCorner0: the bottom-row scan includes
// (refLen, 0) (all engines but the reference-major ones).
template <class LastColumn, class BottomRow>
void chooseEnd(int32_t mode, int32_t refLen, int32_t altLen, const SWParameters* p, LastColumn lastCol,
               BottomRow bottom, bool withCorner0, int32_t& endR, int32_t& endC, int32_t& score)
{
    if (mode == SW_MODE_GLOBAL) {
        endR = refLen, endC = altLen, score = lastCol(refLen);
        return;
    }
    int32_t best = boundaryH(altLen, mode, p);
    int32_t br = 0, bc = altLen;
    for (int32_t r = 1; r <= refLen; ++r) {
        const int32_t h = lastCol(r);
        if (h >= best)
            best = h, br = r;
    }
    if (mode == SW_MODE_CLIP || mode == SW_MODE_OVERHANG_MATCH) {
        for (int32_t c = withCorner0 ? 0 : 1; c <= altLen; ++c) {
            const int32_t h = c == 0 ? boundaryH(refLen, mode, p) : bottom(c);
            const int32_t d = refLen > c ? refLen - c : c - refLen;
            const int32_t bd = br > bc ? br - bc : bc - br;
            if (h > best || (h == best && d < bd))
                best = h, br = refLen, bc = c;
        }
    }
    endR = br, endC = bc, score = best;
}

// Collects ops from the end of an alignment backwards, merging equal
// neighbours, and hands them over in reading order.
class ReverseCigar {
public:
    void emit(uint32_t len, uint32_t code)
    {
        if (len == 0)
            return;
        if (!ops_.empty() && (ops_.back() & 0xf) == code)
            ops_.back() += len << 4;
        else
            ops_.push_back(len << 4 | code);
    }
    void appendTo(std::vector<uint32_t>& out) const { out.insert(out.end(), ops_.rbegin(), ops_.rend()); }
    void clear() { ops_.clear(); }

private:
    std::vector<uint32_t> ops_;
};

// One step of a trace backtrack at cell (r, c), whose trace byte is b, in
// gap state `state` (0 H; 1, 2 the table's gap states). Emits the op it
// walks and moves; false at a floored cell, where a local alignment starts.
inline bool traceStep(uint8_t b, bool alternativeMajor, int& state, int32_t& r, int32_t& c, ReverseCigar& ops,
                      bool debug)
{
    if (state == 0 && (b & 16))
        return false;
    const bool ar = alternativeMajor;
    const uint8_t e = (ar ? arMoveTable : raMoveTable)[b & 15];
    if (debug)
        std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", c, r, state, "MID."[e >> 4 & 3], "MID."[e >> 2 & 3],
                     "MID."[e & 3]);
    const int mv = e >> (2 * state) & 3;
    if (state != 0 && mv == 0) {
        state = 0; // the gap opened from this cell's H
        return true;
    }
    // Move 1 steps the outer sequence, move 2 the inner one.
    static constexpr uint32_t kOpRA[3] = {0, 2, 1}, kOpAR[3] = {0, 1, 2};
    ops.emit(1, (ar ? kOpAR : kOpRA)[mv]);
    if (mv == 0 || (mv == 1) == ar)
        --c;
    if (mv == 0 || (mv == 1) != ar)
        --r;
    state = mv;
    return true;
}

// Emits the part before the first cell of the backtrack (r or c left over)
// and returns the offset, per mode.
int32_t finishLeadingPart(ReverseCigar& ops, int32_t r, int32_t c, int32_t mode);
// Emits the part after the end cell (alternative bases beyond altEnd).
void emitTrailingPart(ReverseCigar& ops, int32_t endC, int32_t altLen, int32_t mode);

} // namespace SMITHWATERMAN

#endif
