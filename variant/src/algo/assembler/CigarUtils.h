#ifndef VARIANT_ALGO_ASSEMBLER_CIGARUTILS_H
#define VARIANT_ALGO_ASSEMBLER_CIGARUTILS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam_record.h"

// Packed CIGARs as haplotypes, realigned reads and BAM records carry them:
// one operation per word, length << 4 | code, codes in the order of the
// letters "MIDNSHP=XB" (the BAM codes).
typedef uint32_t CigarOp;

inline uint32_t cigarOpCode(CigarOp op) { return bam_cigar_op(op); }
inline uint32_t cigarOpLength(CigarOp op) { return bam_cigar_oplen(op); }
inline CigarOp makeCigarOp(uint32_t length, uint32_t code) { return bam_cigar_gen(length, code); }
inline bool cigarConsumesRead(uint32_t code) { return bam_cigar_type(code) & 1; }
inline bool cigarConsumesRef(uint32_t code) { return bam_cigar_type(code) & 2; }

// A CIGAR: a vector of packed operations, so that it can be handed to the
// Smith-Waterman engines as their output vector and copied into records.
class Cigar : public std::vector<CigarOp> {
public:
    using std::vector<CigarOp>::vector;

    // Sums of the lengths of the reference- and read-consuming operations.
    int64_t getReferenceLength() const;
    int64_t getReadLength() const;

    // The longest operation the packed word holds.
    static constexpr uint32_t kMaxOpLength = (1u << 28) - 1;

    // Appends length x code, adding it to the last operation when that has
    // the same code and room for it. A zero length appends nothing.
    void add(uint32_t length, uint32_t code)
    {
        if (length == 0)
            return;
        if (!empty() && cigarOpCode(back()) == code && length <= kMaxOpLength - cigarOpLength(back()))
            back() += length << BAM_CIGAR_SHIFT;
        else
            push_back(makeCigarOp(length, code));
    }
};

// "10M2I5M"; an empty CIGAR gives "".
std::string cigarOpsToString(const Cigar& cigar);

// The CIGAR of a text; empty when the text is empty or malformed ("*",
// a count below 1, a missing or unknown letter). Runs of one code merge.
Cigar parseCigar(const std::string& text);

// Replaces cigar by its part over read positions [start, end). Deletions
// are kept once the window has begun, also right after its end.
void trimCigar(Cigar& cigar, int start, int end);

// Moves each indel left as far as the match run directly before it allows.
// refIndex / readIndex: where the CIGAR starts in refBases / readBases. With
// requireRefMatch an insertion moves only over bases that also equal the
// reference. cigar and out may be the same object.
void leftAlignCigarSequentially(const Cigar& cigar, const char* refBases, const char* readBases,
                                int refIndex, int readIndex, Cigar& out, bool requireRefMatch);

// Projects a read's CIGAR against its haplotype (the read starting at
// haplotype offset readStartOnHap >= 0) through the haplotype's CIGAR
// against the reference. readToRef (passed empty) receives the read's CIGAR
// against the reference; the result is the reference offset of the read's
// first aligned base, relative to the haplotype's reference window.
int projectCigarToReference(const Cigar& readToHap, const Cigar& hapToRef, Cigar& readToRef,
                            int readStartOnHap);

// ---- path alignment ------------------------------------------------------

namespace SMITHWATERMAN {
struct SWParameters;
}

// Scoring of every path alignment {200, -150, -260, -11}, and the ten N that
// pad both sequences so that gaps can open and close at their true ends.
extern const SMITHWATERMAN::SWParameters PATH_SW_PARAMETERS;
extern const char PATH_SW_PADDING[11];

// The CIGAR of an assembled path against the reference window; false when
// the alignment starts after the padding or soft-clips (the path is then
// unusable). An empty path is one deletion of the whole window.
bool alignPathToReference(const char* refBases, int refLength, const char* pathBases,
                          int pathLength, Cigar& out);

// out[i]: the CIGAR of paths[i] (bases, length), empty when unusable. From
// 16 paths on, the paths are aligned in sorted order as one multiple
// alignment so that neighbours reuse each other's rows.
void alignPathsToReference(std::vector<Cigar>& out, const char* refBases, int refLength,
                           const std::vector<std::pair<const char*, int>>& paths);

#endif
