/*
 * Computes the log10 likelihood of a read given a candidate by scaled forward and backward dynamic
 * programming, in float or double, and manages the single memory area that holds an engine's
 * arrays. init sizes that area and writes the boundary values; setReadPosition then turns the
 * read's phred values into probabilities, one position at a time. For each candidate, split picks
 * the columns to compute, the passes fill them, and finish joins the two halves. Matrices and the
 * record of the previous candidate persist between candidates, so the steps must run in that
 * order, and a new read must begin at position 0 to drop what was kept.
 */
#include "algo/vcall/PairHMMEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Assert.h"
#include "base/large_pages.h"
#include "base/qual_tables.h"

// The scale keeps single-precision values of long reads in range; both
// precisions start from it so that their results compare directly.
template <>
const double EngineCore<double>::initialScale = std::ldexp(1.0, 120);
// Must stay below initialScale: initialization within one source file follows the order of
// definition, and this value is derived from the other.
template <>
const double EngineCore<double>::log10InitialScale = std::log10(EngineCore<double>::initialScale);
template <>
const float EngineCore<float>::initialScale = std::ldexp(1.0f, 120);
template <>
const float EngineCore<float>::log10InitialScale = std::log10(EngineCore<float>::initialScale);

namespace {

// The phred tables in the engine's precision.
template <typename T>
struct Phred;

template <>
struct Phred<double> {
    static double errorProb(int q) { return qual_error_prob[q]; }
    static const double* matchToMatchTable() { return match_to_match_prob(); }
};

template <>
struct Phred<float> {
    static float errorProb(int q) { return qual_error_prob_f[q]; }
    static const float* matchToMatchTable() { return match_to_match_prob_f(); }
};

constexpr size_t kAlign = 64;

// Next multiple of kAlign: 64 stays 64, 65 becomes 128.
size_t roundUp(size_t bytes)
{
    return (bytes + kAlign - 1) / kAlign * kAlign;
}

} // namespace

void PairHMM::Engine::init(int32_t maxRead, int32_t maxHaplotype, int32_t workSize)
{
    maxReadLength = maxRead;
    maxHaplotypeLength = maxHaplotype;
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one.
    if (workSize > 0 && static_cast<size_t>(workSize) > workBuffer.size())
        workBuffer.resize(static_cast<size_t>(workSize));
}

PairHMM::Engine::~Engine() = default;

template <typename T>
const T* EngineCore<T>::matchToMatchTable()
{
    return Phred<T>::matchToMatchTable();
}

template <typename T>
EngineCore<T>::~EngineCore()
{
    releaseStorage();
}

// Clearing both fields keeps a later call, such as the destructor's, from unmapping the same area
// twice. The array pointers dangle until layOut carves a new area.
template <typename T>
void EngineCore<T>::releaseStorage()
{
    unmapLarge(storage_, storageBytes_);
    storage_ = nullptr;
    storageBytes_ = 0;
}

template <typename T>
void EngineCore<T>::init(int32_t maxRead, int32_t maxHaplotype, int32_t workSize)
{
    PairHMM::Engine::init(maxRead, maxHaplotype, workSize);
    // Nothing of an earlier call may be reused: its candidates' bases may
    // be freed, and their addresses taken by other bases.
    prevBases_ = nullptr;
    readCoded_ = false;
    // Any difference forces a new layout, even a smaller shape that would fit: the strides depend
    // on the maxima, and the boundary scale depends on the longest candidate. With an unchanged
    // shape the boundaries still hold, because the passes don't write to them.
    if (maxRead != laidReads_ || maxHaplotype != laidHaplotypes_)
        layOut();
}

// Carves the storage area into the arrays for the current maxima, growing
// it when they do not fit, and writes the boundary values.
template <typename T>
void EngineCore<T>::layOut()
{
    const size_t R1 = static_cast<size_t>(maxReadLength) + 1;
    const size_t H1 = static_cast<size_t>(maxHaplotypeLength) + 1;
    size_t matrix;
    // Where row 0 sits in a diagonal: row 1 starts a 32-byte vector.
    const size_t shift = kAlign / 2 / sizeof(T) - 1;
    switch (layout_) {
    case Layout::RowMajor:
        rowStride_ = H1;
        colStride_ = 1;
        matrix = R1 * H1;
        break;
    case Layout::ColumnMajor:
        rowStride_ = 1;
        colStride_ = R1;
        matrix = R1 * H1;
        break;
    case Layout::Diagonal:
    default:
        // Diagonals of whole vectors, row 1 at the start of one: the vector
        // passes' stores and half their loads are aligned.
        colStride_ = (R1 + 2 * kPad) / kPad * kPad;
        // With this stride [k][c] lands at (k + c) * colStride + k, so a step along an
        // anti-diagonal is one value. For 10 read bases colStride is (11 + 16) / 8 * 8 = 24, and
        // cell [2][3] sits at 2 * 25 + 3 * 24 = 122 = 5 * 24 + 2.
        rowStride_ = colStride_ + 1;
        matrix = (R1 + H1 - 1) * colStride_;
        break;
    }
    const size_t perRow = roundUp((R1 + kPad) * sizeof(T));
    const size_t blocks = roundUp(9 * (R1 + 2 * kPad) * sizeof(T));
    const size_t perColumn = roundUp((H1 + 3 * kPad) * sizeof(T));
    const size_t matrixBytes = roundUp((matrix + shift) * sizeof(T));
    const size_t perDiagonal = roundUp((colStride_ + 2 * kPad) * sizeof(T));
    // The counts must match the take calls below, which check no bounds: an array added there
    // needs its share here.
    const size_t need = 4 * matrixBytes + 7 * perRow + 2 * blocks + 4 * perColumn + 6 * perDiagonal;
    if (need > storageBytes_) {
        // Grown by doubling, in each thread's engines. Lanes past the
        // computed cells read whatever is here, which must be finite: fresh
        // anonymous pages are zero and are faulted in only where a shape
        // reaches, where clearing all of it would fault in every page. A
        // thread's engines fault in megabytes: on large pages, a few faults.
        const size_t bytes = std::max(need, 2 * storageBytes_);
        // Nothing is copied to the new area: init has already forgotten the previous candidate,
        // and the boundary values are written again below.
        releaseStorage();
        storage_ = mapLarge(bytes);
        storageBytes_ = bytes;
    }
    char* p = static_cast<char*>(storage_);
    // Every size passed in is a multiple of 64 bytes, so each array starts with the same 64-byte
    // alignment as the area itself.
    auto take = [&p](size_t bytes) {
        T* a = reinterpret_cast<T*>(p);
        p += bytes;
        return a;
    };
    // The shift is 7 values for float and 3 for double, which puts index 1 at byte 32 in both.
    for (T** m : {&fm_, &fy_, &bm_, &by_})
        *m = take(matrixBytes) + shift;
    fx_ = take(perColumn);
    bx_ = take(perColumn);
    for (int i = 0; i < 3; ++i) {
        fxDiagonals_[i] = take(perDiagonal) + shift;
        bxDiagonals_[i] = take(perDiagonal) + shift;
    }
    for (T** v : {&matchToMatch_, &indelToMatch_, &matchToInsertion_, &matchToDeletion_, &gapCont_,
                  &matchPrior_, &mismatchPrior_})
        *v = take(perRow);
    forwardBlocks_ = take(blocks);
    backwardBlocks_ = take(blocks);
    hapCode_ = take(perColumn) + kPad;
    revHapCode_ = take(perColumn) + kPad;

    const T S = initialScale / static_cast<T>(maxHaplotypeLength);
    // S in row 0 of fy lets the read's first base match at any candidate column, and S in row 0 of
    // bm lets the read end at any column.
    for (int c = 0; c <= maxHaplotypeLength; ++c) {
        fm_[at(0, c)] = 0;
        fy_[at(0, c)] = S;
        bm_[at(0, c)] = S;
        by_[at(0, c)] = 0;
    }
    // Starts at 1 to keep the S in fy[0][0], which finish reads back as the scale. Column 0 of bm
    // is left out because it depends on the read; backwardColumnZero fills it.
    for (int k = 1; k <= maxReadLength; ++k) {
        fm_[at(k, 0)] = fy_[at(k, 0)] = 0;
        by_[at(k, 0)] = 0;
    }
    // Index 0 is row 0: the same starting values that the row passes fill into fx_ and bx_.
    for (int i = 0; i < 3; ++i) {
        fxDiagonals_[i][0] = 0;
        bxDiagonals_[i][0] = S;
    }
    laidReads_ = maxReadLength;
    laidHaplotypes_ = maxHaplotypeLength;
}

template <typename T>
void EngineCore<T>::setReadPosition(int32_t readLength, int32_t position, uint8_t baseQual,
                                    uint8_t insQual, uint8_t delQual, uint8_t gapContinuationQual)
{
    VASSERT(position >= 0 && position < readLength && readLength <= maxReadLength);
    VASSERT(baseQual < 128 && insQual < 128 && delQual < 128 && gapContinuationQual < 128);
    if (position == 0) {
        prevBases_ = nullptr;
        readCoded_ = false;
    }
    // The index takes the larger quality first, so swapping the insertion and deletion qualities
    // gives the same match-to-match probability.
    const int hi = std::max(insQual, delQual), lo = std::min(insQual, delQual);
    const T mm = matchToMatchTable_[match_to_match_index(hi, lo)];
    const T gc = Phred<T>::errorProb(gapContinuationQual);
    const T im = 1 - gc;
    const T mi = Phred<T>::errorProb(insQual);
    const T md = Phred<T>::errorProb(delQual);
    const T err = Phred<T>::errorProb(baseQual);
    const T match = 1 - err;
    // An error is spread evenly over the three other bases: an error probability of 0.003 gives
    // 0.997 for a match and 0.001 for a mismatch.
    const T mismatch = err / 3;

    const int i = position;
    matchToMatch_[i] = mm;
    indelToMatch_[i] = im;
    matchToInsertion_[i] = mi;
    matchToDeletion_[i] = md;
    gapCont_[i] = gc;
    matchPrior_[i] = match;
    mismatchPrior_[i] = mismatch;
}

// Keeps leading columns only as far as the forward pass had reached and trailing ones only as far
// as the backward pass had. A read's first candidate of length 100 gets n = b = 50. If the next
// one differs only at index 30, then j = 30 and a = 50, so n = 30 + 21 / 2 = 40 and b = 60:
// forward computes [30, 40) and backward (50, 60], 20 columns instead of 100.
template <typename T>
void EngineCore<T>::split(int H, const uint8_t* h, int& j, int& n, int& a, int& b)
{
    j = a = 0;
    if (prevBases_) {
        const int prefix = std::min(prevN_, H);
        while (j < prefix && h[j] == prevBases_[j])
            ++j;
        const int suffix = std::min(prevB_, H);
        while (a < suffix && h[H - 1 - a] == prevBases_[prevLength_ - 1 - a])
            ++a;
    }
    if (freshSplit) {
        n = (H + 1) / 2;
        b = H - n;
        // Clamped so that neither range runs backwards when more columns are shared than this half
        // uses.
        j = std::min(j, n);
        a = std::min(a, b);
    } else if (a + j < H) {
        n = j + (H + 1 - j - a) / 2;
        b = H - n;
    } else {
        // The kept columns already cover the candidate, so both ranges are empty. They may
        // overlap, as when a run of one base gets shorter; b then exceeds H - n, and finish reads
        // only the first H - n backward columns.
        n = j;
        b = a;
    }
    prevBases_ = h;
    prevLength_ = H;
    prevN_ = n;
    prevB_ = b;
}

// fx_[c] holds row k - 1 until it is overwritten with row k, so one row is enough. Columns must
// run left to right, since fy takes fm and fy of the same row one column back. Keep the grouping
// of the sums: regrouping would change the rounding and break bit equality with the other engines.
template <typename T>
void EngineCore<T>::forwardByRows(int R, const uint8_t* r, const uint8_t* h, int j, int n)
{
    std::fill(fx_ + j, fx_ + n, T(0)); // row 0
    for (int k = 1; k <= R; ++k) {
        const int p = k - 1;
        const T mm = matchToMatch_[p], im = indelToMatch_[p], mi = matchToInsertion_[p];
        const T md = matchToDeletion_[p], gc = gapCont_[p];
        for (int c = j; c < n; ++c) {
            const T e = emission(p, r[p], h[c]);
            const T pm = fm_[at(k - 1, c)], px = fx_[c], py = fy_[at(k - 1, c)];
            fm_[at(k, c + 1)] = ((px + py) * im + pm * mm) * e;
            fx_[c] = px * gc + pm * mi;
            fy_[at(k, c + 1)] = fy_[at(k, c)] * gc + fm_[at(k, c)] * md;
        }
    }
}

// Going down a column, the insertion value depends only on the row above, so a local carries it
// and only row R is stored for finish.
template <typename T>
void EngineCore<T>::forwardByColumns(int R, const uint8_t* r, const uint8_t* h, int j, int n)
{
    for (int c = j; c < n; ++c) {
        T px = 0; // fx[k-1][c], from row 0
        for (int k = 1; k <= R; ++k) {
            const int p = k - 1;
            const T e = emission(p, r[p], h[c]);
            const T pm = fm_[at(k - 1, c)], py = fy_[at(k - 1, c)];
            fm_[at(k, c + 1)] = ((px + py) * indelToMatch_[p] + pm * matchToMatch_[p]) * e;
            px = px * gapCont_[p] + pm * matchToInsertion_[p];
            fy_[at(k, c + 1)] = fy_[at(k, c)] * gapCont_[p] + fm_[at(k, c)] * matchToDeletion_[p];
        }
        fx_[c] = px;
    }
}

// A tail of k inserted bases costs one opening and k - 1 continuations: bm[1][0] is S * mi[R-1],
// and bm[2][0] is S * gc[R-1] * mi[R-2].
template <typename T>
void EngineCore<T>::backwardColumnZero(int R)
{
    T x = bm_[at(0, 0)]; // bx[0][0] = S
    for (int k = 1; k < R; ++k) {
        const int p = R - k;
        bm_[at(k, 0)] = x * matchToInsertion_[p];
        x = x * gapCont_[p];
    }
}

// Step k consumes read position p = R - k. A deletion in front of that base is charged to position
// p - 1, as in the forward pass, so the loop has to stop at k = R - 1, where p - 1 is 0.
template <typename T>
void EngineCore<T>::backwardByRows(int R, const uint8_t* r, int H, const uint8_t* h, int a, int b)
{
    std::fill(bx_ + a + 1, bx_ + b + 1, bm_[at(0, 0)]); // row 0: S
    for (int k = 1; k < R; ++k) {
        const int p = R - k;
        const T mm = matchToMatch_[p], im = indelToMatch_[p], mi = matchToInsertion_[p];
        const T ii = gapCont_[p], md = matchToDeletion_[p - 1], dd = gapCont_[p - 1];
        for (int x = a + 1; x <= b; ++x) {
            const T m = bm_[at(k - 1, x - 1)] * emission(p, r[p], h[H - x]);
            const T px = bx_[x], py = by_[at(k, x - 1)];
            bm_[at(k, x)] = py * md + (px * mi + m * mm);
            bx_[x] = px * ii + m * im;
            by_[at(k, x)] = py * dd + m * im;
        }
    }
}

template <typename T>
void EngineCore<T>::backwardByColumns(int R, const uint8_t* r, int H, const uint8_t* h, int a,
                                      int b)
{
    for (int x = a + 1; x <= b; ++x) {
        T px = bm_[at(0, 0)]; // bx[k-1][x], from row 0: S
        for (int k = 1; k < R; ++k) {
            const int p = R - k;
            const T m = bm_[at(k - 1, x - 1)] * emission(p, r[p], h[H - x]);
            const T py = by_[at(k, x - 1)];
            bm_[at(k, x)] = py * matchToDeletion_[p - 1] + (px * matchToInsertion_[p] + m * matchToMatch_[p]);
            px = px * gapCont_[p] + m * indelToMatch_[p];
            by_[at(k, x)] = py * gapCont_[p - 1] + m * indelToMatch_[p];
        }
    }
}

// Covers reads that lie wholly right of the split. The first base pays indelToMatch just as a
// forward start from row 0 does, so these terms carry the same single factor S. With R = 1 it
// reads row 0 of bm, which is S.
template <typename T>
void EngineCore<T>::backwardLastRow(int R, const uint8_t* r, int H, const uint8_t* h, int a, int b)
{
    // No deletion can come before the read's first base.
    for (int x = a + 1; x <= b; ++x)
        by_[at(R, x)] = emission(0, r[0], h[H - x]) * bm_[at(R - 1, x - 1)] * indelToMatch_[0];
}

template <typename T>
double EngineCore<T>::finish(int R, int H, int n, bool debug) const
{
    // Alignments that end left of the split, those that cross it from
    // column n to n + 1 at some read row, and those that start right of it.
    double sum = 0;
    // fx stops at column n - 1: an insertion after column n, even one that runs to the read's end,
    // is already contained in bm of the crossing terms.
    for (int c = 0; c < n; ++c) {
        if (debug) {
            std::fprintf(stderr, "fx[%d,%d] = %f\n", R, c, static_cast<double>(fx_[c]));
            std::fprintf(stderr, "fm[%d,%d] = %f\n", R, c + 1, static_cast<double>(fm_[at(R, c + 1)]));
        }
        sum += static_cast<double>(fm_[at(R, c + 1)] + fx_[c]);
    }
    const int right = H - n;
    const double mScale = static_cast<double>(bm_[at(0, 0)]);
    const double yScale = static_cast<double>(fy_[at(0, 0)]);
    // Forward has consumed R - k bases and backward the other k. Each factor carries S, so one is
    // divided out. The values are widened first because a product near 2^240 would overflow a
    // float.
    for (int k = 1; k < R; ++k) {
        const double fm = static_cast<double>(fm_[at(R - k, n)]);
        const double fy = static_cast<double>(fy_[at(R - k, n)]);
        const double bm = static_cast<double>(bm_[at(k, right)]);
        const double by = static_cast<double>(by_[at(k, right)]);
        if (debug) {
            std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", R - k, n, fm, k, right, bm);
            std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", R - k, n, fy, k, right, by);
        }
        sum += bm / mScale * fm;
        sum += by / yScale * fy;
    }
    for (int x = 1; x <= right; ++x) {
        if (debug)
            std::fprintf(stderr, "by[%d,%d] = %f\n", R, x, static_cast<double>(by_[at(R, x)]));
        sum += static_cast<double>(by_[at(R, x)]);
    }
    if (debug)
        std::fprintf(stderr, "sum = %f\n", sum);
    // S times the largest candidate length is 2^120, so what remains is the sum averaged over the
    // H start columns. With lengths 400 at most and 200 here, a sum of exactly S gives
    // log10(1/200), about -2.3. A sum of 0 gives minus infinity, which computeLikelihoods also
    // treats as below its fallback threshold.
    return std::log10(static_cast<double>(this->maxHaplotypeLength) * (sum / H)) -
           static_cast<double>(log10InitialScale);
}

// The order is fixed: column 0 feeds the first backward column, and the last row reads bm of row R
// - 1. Column 0 depends only on the read, so it is still valid whenever backward columns were kept
// (a > 0).
template <typename T, bool Rows>
double ScalarEngine<T, Rows>::computeLikelihood(int32_t R, const uint8_t* r, int32_t H,
                                                const uint8_t* h, bool debug)
{
    int j, n, a, b;
    this->split(H, h, j, n, a, b);
    if (Rows)
        this->forwardByRows(R, r, h, j, n);
    else
        this->forwardByColumns(R, r, h, j, n);
    if (a == 0)
        this->backwardColumnZero(R);
    if (Rows)
        this->backwardByRows(R, r, H, h, a, b);
    else
        this->backwardByColumns(R, r, H, h, a, b);
    this->backwardLastRow(R, r, H, h, a, b);
    return this->finish(R, H, n, debug);
}

// The member templates are defined only in this source, so other sources link against these
// instantiations; a further precision would need its own lines here.
template class EngineCore<double>;
template class EngineCore<float>;
template class ScalarEngine<double, true>;
template class ScalarEngine<float, true>;
template class ScalarEngine<double, false>;
template class ScalarEngine<float, false>;
