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

    explicit EngineCore(Layout layout) : layout_(layout) {}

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

    // Forward and backward value matrices, all in the storage area.
    T* fm_ = nullptr;
    T* fx_ = nullptr;
    T* fy_ = nullptr;
    T* bm_ = nullptr;
    T* bx_ = nullptr;
    T* by_ = nullptr;
    // Per read position: transitions (ii and dd are the same value, gapCont)
    // and the two emission priors.
    T* matchToMatch_ = nullptr;
    T* indelToMatch_ = nullptr;
    T* matchToInsertion_ = nullptr;
    T* matchToDeletion_ = nullptr;
    T* gapCont_ = nullptr;
    T* matchPrior_ = nullptr;
    T* mismatchPrior_ = nullptr;
    // The same per backward row k (read position p = R - k), as the vector
    // backward pass reads them; rev*Prev_ hold position p - 1.
    T* revMatchToMatch_ = nullptr;
    T* revIndelToMatch_ = nullptr;
    T* revMatchToInsertion_ = nullptr;
    T* revGapCont_ = nullptr;
    T* revMatchToDeletionPrev_ = nullptr;
    T* revGapContPrev_ = nullptr;
    T* revMatchPrior_ = nullptr;
    T* revMismatchPrior_ = nullptr;
    // Base codes of the vector passes: a bit per A, C, G and T, all four for
    // N, in T's width; by read position, by backward row, and by candidate
    // position counted from either end.
    T* readCode_ = nullptr;
    T* revReadCode_ = nullptr;
    T* hapCode_ = nullptr;
    T* revHapCode_ = nullptr;

    // Memory of the previous candidate of the current read.
    int32_t prevN_ = 0;
    int32_t prevB_ = 0;
    int32_t prevLength_ = 0;
    const uint8_t* prevBases_ = nullptr;
    // The read's base codes are filled (vector engines); cleared at position 0.
    bool readCoded_ = false;
    // The read holds a base other than A, C, G, T and N.
    bool readExotic_ = false;

private:
    void layOut();

    const Layout layout_;
    size_t rowStride_ = 0;
    size_t colStride_ = 0;
    void* storage_ = nullptr;
    size_t storageBytes_ = 0;
    // The shape the boundary values were last written for.
    int32_t laidReads_ = -1;
    int32_t laidHaplotypes_ = -1;
};

// Read positions in the outer loop.
template <typename T>
class EngineRH : public EngineCore<T> {
public:
    EngineRH() : EngineCore<T>(EngineCore<T>::Layout::RowMajor) {}
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;

protected:
    explicit EngineRH(typename EngineCore<T>::Layout layout) : EngineCore<T>(layout) {}
};

// Candidate positions in the outer loop.
template <typename T>
class EngineHR : public EngineCore<T> {
public:
    EngineHR() : EngineCore<T>(EngineCore<T>::Layout::ColumnMajor) {}
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;

protected:
    explicit EngineHR(typename EngineCore<T>::Layout layout) : EngineCore<T>(layout) {}
};

// The vector engines (PairHMMVectorEngine.cpp). Each pass runs along the
// anti-diagonals of its block of cells, W cells of consecutive read rows at
// once, so no lane waits for another; every cell gets the scalar engines'
// operations. The constructors throw RuntimeError on a processor without
// the instruction set. computeLikelihood runs with flush-to-zero on and
// restores the thread's control word when it returns.
template <typename T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;
};

template <typename T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;
};

template <typename T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;
};

template <typename T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    double computeLikelihood(int32_t readLength, const uint8_t* readBases, int32_t haplotypeLength,
                             const uint8_t* haplotypeBases, bool debug) override;
};

// Instruction-set checks of the vector engines' constructors.
void checkSSE41Support();
void checkAVXSupport();

#endif
