#ifndef VARIANT_ALGO_ONCO_SV_SVTABLES_H
#define VARIANT_ALGO_ONCO_SV_SVTABLES_H

// Tables shared by the second and third structural-variant stages: base
// codes, type names and type selection, the quality scores, the called
// breakend positions, the realignment read-name kinds and the packed
// reverse-complement table. All are fixed before the stages run, except
// singleSampleOutput, which the stage driver sets with the header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// 0, 1, 2, 3 for 'A', 'C', 'G', 'T'; any other character (lower case and
// 'N' too) is reported on standard error and gives -1.
int baseIndex(char c);

// Indexes into svTypeNames.
enum SvName { SV_INV, SV_DEL, SV_DUP, SV_FUS, SV_INS, SV_BND, SV_SIDE_L, SV_SIDE_R, SV_NAME_COUNT };
// "INV", "DEL", "DUP", "FUS", "INS", "BND", then the side letters "L", "R".
extern const char* const svTypeNames[SV_NAME_COUNT];

// Bits of a type selection; insertions and breakends have none.
enum : uint32_t {
    SV_BIT_DEL = 1,
    SV_BIT_INV = 2,
    SV_BIT_DUP = 4,
    SV_BIT_FUS = 8,
    SV_BIT_ALL = 0xffffffffu,
};

// The bit of one type name, case-insensitive, from the first `length`
// characters of text (up to a NUL). An unknown name is reported on standard
// error and gives 0.
uint32_t parseSVTypeName(const char* text, size_t length);
// The mask of a comma-separated list: names add their bits, "-NAME" takes
// its bit out of an "ALL" list. Unknown names are reported and add nothing.
uint32_t parseSVTypeList(const std::string& text);

// One clamped linear term: 0 up to low, rising by weight per unit to high,
// flat from there.
struct SVScoreSegment {
    double low;
    double high;
    double weight;
};

// The segment's term for x: 0 at or below low, else (min(x, high) - low) *
// weight; NaN for a NaN x.
double svScoreTerm(double x, const SVScoreSegment& segment);

// The ten segments of the quality scores.
struct SVScoreParams {
    SVScoreSegment segment[10];
    // The values the stage driver runs with.
    static SVScoreParams standard();
};

// Score of a breakend pair from nine features; the sixth and seventh are
// distances that enter negated, the ninth counts a tenth unless flag is set.
// Never negative; a NaN sum gives 0.
double svScore(const SVScoreParams& params, int flag, double x1, double x2, double x3, double x4, double x5,
               double x6, double x7, double x8, double x9);

// Score of an insertion: extra[], sideCount[] and sideDistance[] are the
// two sides' values; each side counts the larger of its count and distance
// terms, and only the weaker side is added. The int is not read. Never
// negative; a NaN sum gives 0.
double pairQualityScore(const SVScoreParams& params, const uint64_t extra[2], const uint64_t sideCount[2],
                        const uint64_t sideDistance[2], int unused, double meanMapq, double anchoredLen,
                        double clippedLen, double support, double posDiff);

// Positions of called breakends: entry 0 for side 'L', entry 1 otherwise;
// contig -> position -> count.
struct BreakendPositionIndex {
    std::array<std::map<std::string, std::map<uint32_t, uint32_t>>, 2> entries;

    static int sideEntry(char side) { return side == 'L' ? 0 : 1; }
    void add(char side, const std::string& contig, uint32_t pos) { ++entries[sideEntry(side)][contig][pos]; }
};

// Read-name prefixes of the realignment reads and their kinds:
// "RS" 0, "DS" 1, "IS" 2, "DD" 3, "ID" 4, "FS" 5, "FD" 6.
extern const std::map<std::string, int> realignPrefixKinds;

// Entry x is the packed code of the reverse complement of the eight bases
// packed in x (base i in bits 2i and 2i + 1).
extern const std::array<uint16_t, 65536> packedRevCompTable;

// The fixed start of the SV VCF header, through the ALT definitions; syn
// mode calls symbolic kinds, the default mode breakends and insertions.
const char* svHeaderTemplate(bool synMode);

// Locks of the structural-variant stages: the second stage's shared pair
// results, the progress lines of both stages, the third stage's shared
// state.
enum SvLock { SV_LOCK_PAIR_RESULTS, SV_LOCK_PROGRESS, SV_LOCK_UNUSED, SV_LOCK_THIRD_STAGE_A, SV_LOCK_THIRD_STAGE_B,
              SV_LOCK_COUNT };
extern std::mutex svLocks[SV_LOCK_COUNT];

// True when the output carries the tumor column only; record writers add
// the normal column otherwise.
extern bool singleSampleOutput;

#endif
