/*
 * Holds the lookup tables, option parsing, scoring and header text that the structural-variant
 * passes share. Type lists become bit masks, and scores are sums of clamped linear terms whose
 * segments are picked by position. The reverse complement of eight packed bases is computed at
 * compile time and checked there. The header templates carry the fixed lines, to which the step
 * adds its filter, contigs and samples.
 */
#include "algo/onco/sv/SvTables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

// Only upper-case letters are accepted; N and lower case print a message and give -1, so the
// result needs a check before it is used as an index. Complementary bases add up to 3.
int baseIndex(char c)
{
    switch (c) {
    case 'A':
        return 0;
    case 'C':
        return 1;
    case 'G':
        return 2;
    case 'T':
        return 3;
    default:
        std::fprintf(stderr, "Invalid base %c\n", c);
        return -1;
    }
}

// Indexed by the SV_ constants, so the order here must follow theirs.
const char* const svTypeNames[SV_NAME_COUNT] = {"INV", "DEL", "DUP", "FUS", "INS", "BND", "L", "R"};

uint32_t parseSVTypeName(const char* text, size_t length)
{
    std::string name;
    // The cast to unsigned char is needed because toupper is undefined for negative values. Spaces
    // are not trimmed, so " DEL" is not recognized.
    for (size_t i = 0; i < length && text[i]; ++i)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    static const struct {
        const char* name;
        uint32_t bit;
    } kNames[] = {{"INV", SV_BIT_INV}, {"DEL", SV_BIT_DEL}, {"DUP", SV_BIT_DUP}, {"FUS", SV_BIT_FUS},
                  {"ALL", SV_BIT_ALL}};
    for (const auto& n : kNames)
        if (name == n.name)
            return n.bit;
    std::fprintf(stderr, "Error: unrecognized SV Type: %s\n", name.c_str());
    // An unknown or empty name adds no bits, and the caller carries on with the rest of the list.
    return 0;
}

// Tracks two results at once, since ALL may come at any place in the list: added collects plain
// names, and kept starts full and loses the names with a minus. "DEL,DUP" returns added;
// "ALL,-INV" and "-INV,ALL" both return everything but INV. Without ALL the removals have no
// effect, so "-INV,DEL" gives DEL.
uint32_t parseSVTypeList(const std::string& text)
{
    uint32_t added = 0;
    uint32_t kept = SV_BIT_ALL;
    bool sawAll = false;
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        const bool last = comma == std::string::npos;
        const size_t end = last ? text.size() : comma;
        const bool remove = pos < end && text[pos] == '-';
        const size_t from = remove ? pos + 1 : pos;
        const uint32_t bits = parseSVTypeName(text.data() + from, end - from);
        // The last name is folded in here and returned. A trailing comma makes it an empty name,
        // which prints the message and adds nothing.
        if (last) {
            if (bits == SV_BIT_ALL)
                return kept;
            if (sawAll)
                return remove ? kept & ~bits : kept;
            return remove ? added : added | bits;
        }
        if (bits == SV_BIT_ALL)
            sawAll = true;
        else if (remove)
            kept &= ~bits;
        else
            added |= bits;
        pos = comma + 1;
    }
}

// Each row is low, high, weight, and its position is its meaning to the scoring functions, so rows
// must not be reordered. The first row gives at most (40 - 6) * 11 / 34 = 11; negative weights
// make penalties, such as 2 * -15 = -30 in the fourth.
SVScoreParams SVScoreParams::standard()
{
    return SVScoreParams{{
        {6.0, 40.0, 11.0 / 34.0},
        {20.0, 40.0, 0.1},
        {10.0, 20.0, 1.4},
        {0.0, 2.0, -15.0},
        {0.0, 10.0, 3.2},
        {-600.0, 0.0, 1.0 / 60.0},
        {-1000.0, -500.0, 0.02},
        {5.0, 10.0, 0.2},
        {0.0, 20.0, -1.5},
        {20.0, 50.0, 1.0 / 3.0},
    }};
}

// A NaN x gives NaN, so that the whole score turns to 0.
double svScoreTerm(double x, const SVScoreSegment& s)
{
    if (x <= s.low)
        return 0.0;
    // The argument order matters: std::min returns its first argument when the comparison is
    // false, so a NaN x survives, whereas the other order would return high. With the first
    // segment, x = 23 gives 17 * 11 / 34 = 5.5.
    return (std::min(x, s.high) - s.low) * s.weight;
}

namespace {

double floorAtZero(double sum)
{
    // Written as a test for greater than 0 so that NaN also ends up as 0; std::max(sum, 0.0) would
    // let it through.
    return sum > 0.0 ? sum : 0.0;
}

} // namespace

double svScore(const SVScoreParams& p, int flag, double x1, double x2, double x3, double x4, double x5,
               double x6, double x7, double x8, double x9)
{
    const SVScoreSegment* s = p.segment;
    // The last term is a penalty, and flag 0 cuts it to a tenth: x9 = 10 costs 1.5 instead of 15.
    const double d = flag == 0 ? 10.0 : 1.0;
    // x6 and x7 are negated because smaller values score higher: x6 = 0 gives 10, 300 gives 5, and
    // 600 or more gives 0.
    const double sum = svScoreTerm(x1, s[0]) + svScoreTerm(x2, s[1]) + svScoreTerm(x3, s[2]) +
                       svScoreTerm(x4, s[3]) + svScoreTerm(x5, s[4]) + svScoreTerm(-x6, s[5]) +
                       svScoreTerm(-x7, s[6]) + svScoreTerm(x8, s[7]) + svScoreTerm(x9, s[8]) / d;
    return floorAtZero(sum);
}

double pairQualityScore(const SVScoreParams& p, const uint64_t extra[2], const uint64_t sideCount[2],
                        const uint64_t sideDistance[2], int, double meanMapq, double anchoredLen,
                        double clippedLen, double support, double posDiff)
{
    const SVScoreSegment* s = p.segment;
    // Converted to double before the minus, as negating the unsigned value would wrap to a huge
    // number.
    const double a = svScoreTerm(-static_cast<double>(sideDistance[1]), s[5]);
    // The integer division counts full tens, so 29 counts as 2 and gives 6.4.
    const double b = svScoreTerm(static_cast<double>(sideCount[1] / 10), s[4]);
    const double c = svScoreTerm(-static_cast<double>(sideDistance[0]), s[5]);
    const double e = svScoreTerm(static_cast<double>(sideCount[0] / 10), s[4]);
    // Each side takes the better of its distance and count terms, and the weaker side then sets
    // the contribution. Distance 300 with count 29 gives max(5, 6.4) = 6.4; against a side at
    // distance 0, worth 10, the sum gets 6.4.
    const double sum = svScoreTerm(meanMapq, s[0]) + svScoreTerm(anchoredLen, s[1]) +
                       svScoreTerm(clippedLen, s[9]) + svScoreTerm(static_cast<double>(extra[0]), s[3]) +
                       svScoreTerm(static_cast<double>(extra[1]), s[3]) + std::min(std::max(a, b), std::max(c, e)) +
                       svScoreTerm(support, s[7]) + svScoreTerm(posDiff, s[8]) / 10.0;
    return floorAtZero(sum);
}

const std::map<std::string, int> realignPrefixKinds = {
    {"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3}, {"ID", 4}, {"FS", 5}, {"FD", 6},
};

namespace {

// The four 2-bit fields of a byte in reverse order.
constexpr unsigned reverseFields(unsigned b)
{
    // The first shift is not masked, so b must be at most 255. The value 1 has its field at the
    // bottom and becomes 64, with the field at the top.
    return (b >> 6) | ((b << 6) & 192) | ((b << 2) & 48) | ((b >> 2) & 12);
}

constexpr std::array<uint16_t, 65536> makeRevCompTable()
{
    std::array<uint16_t, 65536> t{};
    for (unsigned w = 0; w < 65536; ++w) {
        const unsigned lo = w & 255, hi = w >> 8;
        // The complement flips all bits, and the mask drops the upper ones that ~ sets in an
        // unsigned. Reversing eight bases means swapping the two bytes and reversing the fields in
        // each. For w = 1 the low byte turns into 191 and the high one into 255, giving 191 * 256
        // + 255 = 49151.
        t[w] = static_cast<uint16_t>((reverseFields(~lo & 255) << 8) | reverseFields(~hi & 255));
    }
    return t;
}

} // namespace

constexpr std::array<uint16_t, 65536> packedRevCompTable = makeRevCompTable();

// AAAAAAAA <-> TTTTTTTT; C then seven A -> seven T then G; ACGTACGT is its
// own reverse complement.
static_assert(packedRevCompTable[0] == 65535 && packedRevCompTable[65535] == 0);
static_assert(packedRevCompTable[1] == 49151);
// 58596 is the byte 0xE4 twice, which reads A, C, G, T from the lowest bits up.
static_assert(packedRevCompTable[58596] == 58596);

// Shared by the whole process: RunSVDetection sets it before the header is written, and the record
// writers read it for each line.
bool singleSampleOutput = false;

namespace {

// A macro rather than a constant, because joining it to the ALT lines below relies on adjacent
// string literals.
#define SV_HEADER_COMMON                                                                                         \
    "##fileformat=VCFv4.1\n"                                                                                    \
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise "      \
    "variants\">\n"                                                                                            \
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise "      \
    "variants\">\n"                                                                                            \
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this "       \
    "record\">\n"                                                                                              \
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"              \
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"                   \
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT "          \
    "alleles\">\n"                                                                                             \
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"                   \
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"                         \
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"                    \
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"                                \
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"                                       \
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the "   \
    "order listed\">\n"

const char kSynHeader[] = SV_HEADER_COMMON "##ALT=<ID=INV,Description=\"Inversion\">\n"
                                           "##ALT=<ID=DUP,Description=\"Duplication\">\n"
                                           "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                                           "##ALT=<ID=INS,Description=\"Insertion\">\n";
const char kDefaultHeader[] = SV_HEADER_COMMON "##ALT=<ID=BND,Description=\"Breakend\">\n"
                                               "##ALT=<ID=INS,Description=\"Insertion\">\n";

#undef SV_HEADER_COMMON

} // namespace

// The text ends before the FILTER, contig and #CHROM lines, which writeHeader appends in that
// order. It has static storage, so the caller must not free it.
const char* svHeaderTemplate(bool synMode)
{
    return synMode ? kSynHeader : kDefaultHeader;
}

std::mutex svLocks[SV_LOCK_COUNT];
