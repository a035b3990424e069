#ifndef VARIANT_ALGO_VCALL_PAIRHMMENGINE_H
#define VARIANT_ALGO_VCALL_PAIRHMMENGINE_H

// The pair-HMM engines. All of them compute, cell for cell, the same
// floating-point operations in the same order, so every engine of one
// precision returns bit-identical values under the same floating-point
// control state; they differ in the order they visit the cells.
//
// The likelihood is joined from a forward pass over the candidate's left
// part and a backward pass over its right part, split at column n. The
// engine remembers the previous candidate of the read: columns over the
// shared prefix (forward) or suffix (backward) stay, and the split goes into
// the middle of the part that differs.
//
// Notation: R read length, H candidate length, L the largest candidate
// length of the scoring call, S = 2^120 / L the starting scale. Forward
// values fm (match), fx (insertion), fy (deletion) at [k][c]: k read bases
// consumed, c candidate columns. Backward values bm, bx, by at [k][x]: k read
// bases from the read's end, x candidate columns from its end.

#include <cstddef>
#include <cstdint>

#include "algo/vcall/PairHMM.h"

template <typename T>
class EngineCore : public PairHMM::Engine {
public:
    using Value = T;
    static const T initialScale;      // 2^120
    static const T log10InitialScale; // its log10 in T

    void init(int32_t maxReadLength, int32_t maxHaplotypeLength, int32_t workSize) final;
    void setReadPosition(int32_t readLength, int32_t position, uint8_t baseQual, uint8_t insQual,
                         uint8_t delQual, uint8_t gapContinuationQual) final;
    ~EngineCore() override;

protected:
    // Where value [k][c] of a matrix lives: k * rowStride + c * colStride.
    // Diagonal keeps each anti-diagonal k + c contiguous by k, with spare
    // rows below so that vector lanes past the read stay inside it.
    enum class Layout { RowMajor, ColumnMajor, Diagonal };
    static constexpr int kPad = 8; // the widest vector, in values

    explicit EngineCore(Layout layout) : matchToMatchTable_(matchToMatchTable()), layout_(layout) {}
    // The match-to-match probabilities by match_to_match_index, in T.
    static const T* matchToMatchTable();

    size_t at(int k, int c) const
    {
        return static_cast<size_t>(k) * rowStride_ + static_cast<size_t>(c) * colStride_;
    }
    // matchPrior when the bases agree or either is N, else mismatchPrior.
    T emission(int pos, uint8_t readBase, uint8_t hapBase) const
    {
        return readBase == hapBase || readBase == 'N' || hapBase == 'N' ? matchPrior_[pos]
                                                                        : mismatchPrior_[pos];
    }

    // Chooses the split for the candidate, remembers it, and returns the
    // columns to compute: forward [j, n), backward (a, b].
    void split(int H, const uint8_t* h, int& j, int& n, int& a, int& b);

    // One pass in read-outer or candidate-outer order.
    void forwardByRows(int R, const uint8_t* r, const uint8_t* h, int j, int n);
    void forwardByColumns(int R, const uint8_t* r, const uint8_t* h, int j, int n);
    void backwardByRows(int R, const uint8_t* r, int H, const uint8_t* h, int a, int b);
    void backwardByColumns(int R, const uint8_t* r, int H, const uint8_t* h, int a, int b);
    // Backward column 0 (paths past the candidate's end insert the rest of
    // the read); computed when no backward column is kept.
    void backwardColumnZero(int R);
    // by of the last backward row (read position 0), columns (a, b].
    void backwardLastRow(int R, const uint8_t* r, int H, const uint8_t* h, int a, int b);
    // The three terms of the likelihood and the result.
    double finish(int R, int H, int n, bool debug) const;
    // computeLikelihood of the vector engines, with the passes of Kernels
    // (PairHMMVectorEngine.cpp).
    template <class Kernels>
    double vectorLikelihood(int R, const uint8_t* r, int H, const uint8_t* h, bool debug);
    template <int W>
    void codeRead(int R, const uint8_t* r);

    // Match and deletion values in full: the next candidate starts from any
    // column its prefix (or suffix) shares with this one.
    T* fm_ = nullptr;
    T* fy_ = nullptr;
    T* bm_ = nullptr;
    T* by_ = nullptr;
    // Insertion values by column, of the last row computed: after a pass
    // fx holds row R, which the likelihood sums for the columns left of the
    // split. bx is scratch.
    T* fx_ = nullptr;
    T* bx_ = nullptr;
    // The vector passes' insertion values of three diagonals each, with
    // slack before row 0.
    T* fxDiagonals_[3] = {};
    T* bxDiagonals_[3] = {};
    // Per read position: transitions (ii and dd are the same value, gapCont)
    // and the two emission priors.
    T* matchToMatch_ = nullptr;
    T* indelToMatch_ = nullptr;
    T* matchToInsertion_ = nullptr;
    T* matchToDeletion_ = nullptr;
    T* gapCont_ = nullptr;
    T* matchPrior_ = nullptr;
    T* mismatchPrior_ = nullptr;
    // The vector passes' copies of the read's values: per group of W rows,
    // each value as W consecutive lanes (PairHMMVectorEngine.cpp), and base
    // codes by candidate position counted from either end, with kPad values
    // of slack before index 0.
    T* forwardBlocks_ = nullptr;
    T* backwardBlocks_ = nullptr;
    T* hapCode_ = nullptr;
    T* revHapCode_ = nullptr;

    // matchToMatchTable(), looked up once rather than per read position.
    const T* matchToMatchTable_;

    // Memory of the previous candidate of the current read.
    int32_t prevN_ = 0;
    int32_t prevB_ = 0;
    int32_t prevLength_ = 0;
    const uint8_t* prevBases_ = nullptr;
    // The vector passes' copies of the read are made; cleared at position 0.
    bool readCoded_ = false;
    // The read holds a base other than A, C, G, T and N.
    bool readExotic_ = false;

private:
    void layOut();
    void releaseStorage();

    const Layout layout_;
    size_t rowStride_ = 0;
    size_t colStride_ = 0;
    void* storage_ = nullptr;
    size_t storageBytes_ = 0;
    // The shape the boundary values were last written for.
    int32_t laidReads_ = -1;
    int32_t laidHaplotypes_ = -1;
};

// Defined in the engine's source; declared here so every user sees one value.
template <> const double EngineCore<double>::initialScale;
template <> const double EngineCore<double>::log10InitialScale;
template <> const float EngineCore<float>::initialScale;
template <> const float EngineCore<float>::log10InitialScale;

// The scalar engines: read positions in the outer loop (Rows) or candidate
// positions.
template <typename T, bool Rows>
class ScalarEngine : public EngineCore<T> {
public:
    ScalarEngine()
        : EngineCore<T>(Rows ? EngineCore<T>::Layout::RowMajor : EngineCore<T>::Layout::ColumnMajor)
    {
    }
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;

protected:
    explicit ScalarEngine(typename EngineCore<T>::Layout layout) : EngineCore<T>(layout) {}
};

template <typename T>
using EngineRH = ScalarEngine<T, true>;
template <typename T>
using EngineHR = ScalarEngine<T, false>;

// The vector engines (PairHMMVectorEngine.cpp). Each pass runs along the
// anti-diagonals of its block of cells, W cells of consecutive read rows at
// once, so no lane waits for another; every cell gets the scalar engines'
// operations. On a diagonal the lanes run across read positions and
// candidate positions alike, so the read-outer and candidate-outer engines
// of one instruction set share their passes. The constructors throw
// RuntimeError on a processor without the instruction set.
// computeLikelihood runs with flush-to-zero on and restores the thread's
// control word when it returns.
enum class VectorISA { SSE41, AVX };

template <class Base, VectorISA I>
class VectorEngine : public Base {
public:
    VectorEngine();
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;
};

template <typename T>
using EngineRHSSE = VectorEngine<EngineRH<T>, VectorISA::SSE41>;
template <typename T>
using EngineHRSSE = VectorEngine<EngineHR<T>, VectorISA::SSE41>;
template <typename T>
using EngineRHAVX = VectorEngine<EngineRH<T>, VectorISA::AVX>;
template <typename T>
using EngineHRAVX = VectorEngine<EngineHR<T>, VectorISA::AVX>;

// Instruction-set checks of the vector engines' constructors.
void checkSSE41Support();
void checkAVXSupport();

#endif
