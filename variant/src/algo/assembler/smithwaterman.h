#ifndef VARIANT_ALGO_ASSEMBLER_SMITHWATERMAN_H
#define VARIANT_ALGO_ASSEMBLER_SMITHWATERMAN_H

#include <cstdint>
#include <memory>
#include <vector>

// Pairwise and one-reference-many-alternatives Smith-Waterman alignment with
// affine gaps. Every thread aligns on an engine of its own (create), chosen
// by the environment variable swimpl or by the processor.
namespace SMITHWATERMAN {

// End modes: which cells the alignment may start and end in.
enum SWMode : int32_t {
    SW_MODE_CLIP = 0,           // local ends; unaligned alternative bases become S
    SW_MODE_GLOBAL = 1,         // both sequences end to end
    SW_MODE_ANCHOR_START = 2,   // both start at 0; ends anywhere in the last column
    SW_MODE_OVERHANG_MATCH = 3, // as CLIP, but overhangs count into the adjacent M run
    SW_MODE_LOCAL = 4,          // best cell anywhere, scores floored at 0
};

// Scoring. A gap of length k scores w_open + (k - 1) * w_extend.
struct SWParameters {
    int32_t w_match = 0;
    int32_t w_mismatch = 0;
    int32_t w_open = 0;
    int32_t w_extend = 0;
    // alphabetSize x alphabetSize scores, row = reference symbol, column =
    // alternative symbol; replaces w_match / w_mismatch when set.
    const int32_t* w_matrix = nullptr;
    const char* alphabet = nullptr;              // symbols in index order; null: "ACGTN"
    std::unique_ptr<uint8_t[]> alphabetIndex{};  // byte -> symbol (256); null: baseIndexTable
    int32_t alphabetSize = 0;
};

// The outcome of one alignment. Before each call the caller empties *cigar
// and leaves the other fields at their defaults (reset does both).
struct SWResult {
    std::vector<uint32_t>* cigar = nullptr; // packed ops, appended in reading order
    int32_t score = 0;
    int32_t offset = -1; // reference position of the first aligned base
    int32_t refEnd = -1; // reference bases up to and including the end cell
    int32_t altEnd = -1; // alternative bases up to and including the end cell
    bool pathTie = false;        // set by the tie-marking align only
    bool shiftableIndel = false; // set by the anchored front end only

    void reset()
    {
        cigar->clear();
        score = 0;
        offset = refEnd = altEnd = -1;
        pathTie = shiftableIndel = false;
    }
};

// An alignment engine. One lives per thread (create); alignment objects
// borrow it.
class SWEngine {
public:
    virtual ~SWEngine();
    // A new, empty engine of the same class.
    virtual std::unique_ptr<SWEngine> clone() const = 0;
    // One alignment of alt against ref (both at least one base).
    virtual void align(SWResult& result, const char* ref, int32_t refLen, const char* alt,
                       int32_t altLen, const SWParameters* params, int32_t mode) = 0;
    // Remembers a reference (by pointer: the caller keeps the bytes alive),
    // its scoring and mode for the next align(alt, ...) calls.
    virtual void setReference(const char* ref, int32_t refLen, int32_t maxAltLen,
                              const SWParameters* params, int32_t mode) = 0;
    // Aligns alt (altLen <= maxAltLen) against the remembered reference.
    // splitHint: the alternative position from which the caller expects the
    // next alternative to share this one's suffix; -1 for none.
    virtual void align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint) = 0;
};

// This thread's engine, made on its first call and destroyed when the
// thread ends. Throws RuntimeError when swimpl names no engine.
SWEngine* create();

// One alternative against one reference in a fixed mode, on this thread's
// engine.
class SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignment(int32_t mode);
    virtual ~SWPairwiseAlignment();
    void align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters* params);

    int32_t mode;
    SWEngine* engine; // not owned
};

// Many alternatives against one reference. Between setReference and the
// last align the thread runs no other alignment on its engine.
class SWMultipleAlignment {
public:
    explicit SWMultipleAlignment(int32_t mode);
    virtual ~SWMultipleAlignment();
    void setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters* params);
    void align(const char* alt, int32_t altLen, SWResult& result, int32_t splitHint);

    int32_t mode;
    SWEngine* engine; // not owned
};

// ---- anchored alignment ----------------------------------------------------

struct SWAnchorOptions {
    int32_t mode = SW_MODE_CLIP;
    // Any of these: align the middle with the tie-marking align below.
    bool markTies[3] = {false, false, false};
    // Redo the whole alignment on the thread's engine when pathTie or
    // shiftableIndel comes out set.
    bool fallback = false;
    // Shorten the exact common prefix by the difference of the lengths.
    bool backOffPrefix = false;
};

// Peels the exact common prefix and suffix off ref and alt and aligns only
// the middle (anchored: SW_MODE_GLOBAL, or a reference starting with ten N);
// shiftableIndel tells that an indel next to a flank could move by one.
// params must have no substitution matrix.
void align(const SWAnchorOptions* options, SWResult& result, const char* ref, int32_t refLen,
           const char* alt, int32_t altLen, const SWParameters* params);

// A full-matrix alignment in SW_MODE_GLOBAL or SW_MODE_ANCHOR_START that
// sets pathTie when its backtrack passes a cell whose value another move
// reached as well (or an insertion).
void align(int32_t mode, SWResult& result, const char* ref, int32_t refLen, const char* alt,
           int32_t altLen, const SWParameters* params);

// ---- process-wide tables ---------------------------------------------------

// Byte -> base index: A 0, C 1, G 2, T 3 in either case, anything else 4.
extern const uint8_t baseIndexTable[256];

} // namespace SMITHWATERMAN

#endif
