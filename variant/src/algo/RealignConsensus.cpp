/*
 * Finds one indel that explains a set of reads better than their present alignments and derives
 * the reads' alignments from it. The create functions build candidate consensuses by applying an
 * indel to the reference window; the search places the reads on each candidate without gaps and
 * keeps the one with the lowest summed mismatch quality. updateRead then turns a read's position
 * on the winner into a start and CIGAR in its AlignedRead, which alternateReducesEntropy compares
 * with the old alignment column by column. The search reads alignedScore and mismatchScore, so
 * both must be set before it runs. Positions on a window or consensus are 0-based; adding ws gives
 * the reference position.
 */
#include "algo/RealignConsensus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/AlignedRead.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

bool isMatchOp(uint32_t op)
{
    return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
}

// Appends an op, joining it to an M before it.
void pushJoined(std::vector<uint32_t>& out, uint32_t len, uint32_t op)
{
    if (len == 0)
        return;
    // Only BAM_CMATCH is joined, so = and X ops stay separate unless the caller passes them as
    // BAM_CMATCH, as createReadConsensus does.
    if (op == BAM_CMATCH && !out.empty() && bam_cigar_op(out.back()) == BAM_CMATCH)
        out.back() = bam_cigar_gen(bam_cigar_oplen(out.back()) + len, BAM_CMATCH);
    else
        out.push_back(bam_cigar_gen(len, op));
}

// Base codes of a text, as kRealignBaseCode gives them.
void baseCodes(const char* text, int64_t n, std::vector<uint8_t>& out)
{
    // A negative length, which clips longer than the read would give, becomes an empty result
    // instead of a huge size.
    out.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = kRealignBaseCode[static_cast<uint8_t>(text[i])];
}

// mismatchQualitySum on base codes: the read's aligned bases (len codes and
// qualities) placed at o on the consensus (n codes).
int32_t codedMismatchSum(const uint8_t* rc, const uint8_t* q, int64_t len, const uint8_t* cc, int64_t n,
                         int64_t o, int32_t limit)
{
    int64_t sum = 0;
    // Bases hanging off the left end are skipped at no cost: with o = -4 the sum begins at read
    // base 4, which lies on consensus base 0.
    int64_t j = std::max<int64_t>(0, -o);
    const int64_t stop = std::min(len, n - o);
#ifdef __SSE2__
    // Sixteen bases at a time find the mismatches; their qualities are then
    // added in order, so the sum stops where the base-by-base loop would.
    const __m128i three = _mm_set1_epi8(3);
    for (; j + 16 <= stop; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rc + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cc + o + j));
        const __m128i hi = _mm_max_epu8(a, b);
        // A pair counts only if both codes are regular, so the larger code is compared with 3:
        // min(hi, 3) equals hi exactly when hi is at most 3.
        const __m128i regular = _mm_cmpeq_epi8(_mm_min_epu8(hi, three), hi); // both codes <= 3
        const __m128i same = _mm_cmpeq_epi8(a, b);
        uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(same, regular)));
        while (bits) {
            sum += q[j + __builtin_ctz(bits)];
            if (sum > limit)
                return static_cast<int32_t>(sum);
            // Clears the lowest set bit, so mismatches are visited in read order.
            bits &= bits - 1;
        }
    }
#endif
    for (; j < stop; ++j) {
        const uint8_t a = rc[j], b = cc[o + j];
        if (a != b && std::max(a, b) <= 3) {
            sum += q[j];
            if (sum > limit)
                return static_cast<int32_t>(sum);
        }
    }
    // Bases past the right end cost 99 each. With n = 100 and 10 bases at o = 95, 5 hang over and
    // add 495; at o = 120 the max keeps the count at the read's own 10 bases, adding 990.
    if (o + len > n)
        sum += 99 * (o + len - std::max(n, o));
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// The codes of a search, one bit per regular base (A 1, C 2, G 4, T 8)
// and all four bits for any other character, so that two bases count as a
// mismatch exactly when their codes share no bit. Each read's aligned
// bases and qualities are padded to whole blocks of kBlock with codes that
// match everything and quality 0; each consensus is followed by kBlock such
// codes, so that a block that starts inside it may be read whole.
constexpr int64_t kBlock = 16;

uint8_t baseBits(char c)
{
    const uint8_t code = kRealignBaseCode[static_cast<uint8_t>(c)];
    return code <= 3 ? static_cast<uint8_t>(1u << code) : 0xF;
}

// Rounds up to whole blocks: 37 gives 48, 16 stays 16, and zero or less gives 0.
int64_t blocksOf(int64_t n)
{
    return (std::max<int64_t>(n, 0) + kBlock - 1) / kBlock * kBlock;
}

// Holds all reads and consensuses of one search, encoded once into flat arrays with an offset for
// each entry. It copies what it needs, is not changed after construction, and so can be read by
// several jobs at once. Indexes are those of the alt and cons vectors it was built from.
class SearchCodes {
public:
    SearchCodes(const std::vector<AlignedRead*>& alt, const std::vector<Consensus>& cons)
        : readAt_(alt.size()), consAt_(cons.size()), lengths_(alt.size())
    {
        // Offsets are laid out first so that the arrays get their final size before being filled.
        size_t total = 0;
        for (size_t j = 0; j < alt.size(); ++j) {
            readAt_[j] = total;
            lengths_[j] = std::max<int32_t>(alt[j]->alignedLength(), 0);
            total += static_cast<size_t>(blocksOf(lengths_[j]));
        }
        // Padding: codes that match everything, quality 0.
        readBits_.assign(total, 0xF);
        quals_.assign(total, 0);
        for (size_t j = 0; j < alt.size(); ++j) {
            const AlignedRead& a = *alt[j];
            // Only aligned bases are stored: base 0 here is the first one after the leading soft
            // clip.
            const char* b = a.read->bases() + a.leadingSoftClip;
            const uint8_t* q = a.read->quals() + a.leadingSoftClip;
            uint8_t* rb = readBits_.data() + readAt_[j];
            for (int64_t k = 0; k < lengths_[j]; ++k)
                rb[k] = baseBits(b[k]);
            std::copy(q, q + lengths_[j], quals_.data() + readAt_[j]);
        }
        total = 0;
        for (size_t ci = 0; ci < cons.size(); ++ci) {
            consAt_[ci] = total;
            // One block of padding is enough. A read that fits on the consensus is rounded up by
            // at most 15 bases, so its last block ends before the padding does.
            total += cons[ci].str.size() + kBlock;
        }
        consBits_.assign(total, 0xF);
        for (size_t ci = 0; ci < cons.size(); ++ci)
            std::transform(cons[ci].str.begin(), cons[ci].str.end(), consBits_.data() + consAt_[ci], baseBits);
    }

    const uint8_t* readBits(size_t j) const { return readBits_.data() + readAt_[j]; }
    const uint8_t* quals(size_t j) const { return quals_.data() + readAt_[j]; }
    int64_t length(size_t j) const { return lengths_[j]; }
    const uint8_t* consensusBits(size_t ci) const { return consBits_.data() + consAt_[ci]; }

private:
    std::vector<uint8_t> readBits_, quals_, consBits_;
    std::vector<size_t> readAt_, consAt_;
    std::vector<int64_t> lengths_;
};

// The mismatch sum of a read (bits rb, qualities q, len bases padded to
// whole blocks) placed at c on a consensus with at least len bases and a
// block of padding from there; stops once the sum exceeds limit, the sum
// then being only known to be above it.
int32_t placedSum(const uint8_t* rb, const uint8_t* q, int64_t len, const uint8_t* c, int32_t limit)
{
    int64_t sum = 0;
    const int64_t padded = blocksOf(len);
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (int64_t j = 0; j < padded; j += kBlock) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
        const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
        // Qualities where the codes share no bit, summed per half.
        const __m128i miss = _mm_cmpeq_epi8(_mm_and_si128(a, b), zero);
        // The sums of absolute differences against zero add up the eight quality bytes of each
        // half. A half is at most 8 * 255 = 2040, so the low 16 bits taken from the upper half
        // hold its whole sum.
        const __m128i halves = _mm_sad_epu8(_mm_and_si128(miss, qs), zero);
        sum += _mm_cvtsi128_si32(halves) + _mm_extract_epi16(halves, 4);
        if (sum > limit)
            break;
    }
#else
    for (int64_t j = 0; j < padded; ++j) {
        if (!(rb[j] & c[j]))
            sum += q[j];
        // The limit is tested only at block ends, as in the vector loop, so both variants stop at
        // the same place with the same sum.
        if ((j + 1) % kBlock == 0 && sum > limit)
            break;
    }
#endif
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// The whole mismatch sum of a placement at o, which may hang off either end
// of the consensus (n bases): bases before its start count nothing, bases
// past its end 99 each.
int32_t wholeSum(const uint8_t* rb, const uint8_t* q, int64_t len, const uint8_t* c, int64_t n, int64_t o)
{
    // A placement wholly on the consensus can use the block loop. One that hangs off an end must
    // go base by base, because whole blocks could read outside this consensus's codes.
    if (o >= 0 && o + len <= n)
        return placedSum(rb, q, len, c + o, INT32_MAX);
    int64_t sum = 0;
    for (int64_t j = std::max<int64_t>(0, -o), stop = std::min(len, n - o); j < stop; ++j)
        if (!(rb[j] & c[o + j]))
            sum += q[j];
    if (o + len > n)
        sum += 99 * (o + len - std::max(n, o));
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// Best gapless placement of read j on consensus ci: (position on it,
// score). Ties keep the read's own place, then the leftmost.
std::pair<int32_t, int32_t> bestOffset(const SearchCodes& codes, size_t j, size_t ci, int64_t n, int32_t o0)
{
    const uint8_t* rb = codes.readBits(j);
    const uint8_t* q = codes.quals(j);
    const uint8_t* c = codes.consensusBits(ci);
    const int64_t len = codes.length(j);
    // The read's own place is scored first and in full, even when it hangs off an end. Later
    // placements must be strictly better to replace it, which gives the tie order, and a score of
    // 0 ends the search because nothing can beat it.
    int32_t best = wholeSum(rb, q, len, c, n, o0);
    int64_t bestAt = o0;
    // Every other placement wholly on the consensus, left to right.
    for (int64_t o = 0; o <= n - len && best > 0; ++o) {
        if (o == o0)
            continue;
        // The current best serves as the limit: a sum cut short is already above it, so the
        // partial value can only be rejected by the test below.
        const int32_t s = placedSum(rb, q, len, c + o, best);
        if (s < best) {
            best = s;
            bestAt = o;
        }
    }
    return {static_cast<int32_t>(bestAt), best};
}

// A read's contribution to c, and whether it is listed for c.
int32_t contribution(const SearchCodes& codes, const std::vector<AlignedRead*>& alt, size_t j,
                     const std::vector<Consensus>& cons, size_t ci, int32_t ws, int32_t& position, bool& listed)
{
    const AlignedRead& a = *alt[j];
    const auto [p, s] = bestOffset(codes, j, ci, static_cast<int64_t>(cons[ci].str.size()),
                                   static_cast<int32_t>(a.read->pos) - ws);
    // To be listed, a read must do no worse than its present alignment and strictly better than
    // mismatchScore; otherwise it contributes mismatchScore. With alignedScore 40 and
    // mismatchScore 60, a score of 40 is listed and contributes 40, while 50 is not listed and
    // contributes 60.
    listed = s <= a.alignedScore && s < a.mismatchScore;
    position = p;
    return listed ? s : a.mismatchScore;
}

// Duplicates add nothing to a consensus's sum, but the searches still place and list them so that
// they can be realigned with the other reads.
bool isDuplicate(const AlignedRead* a)
{
    return a->read->flag & BAM_FDUP;
}

} // namespace

// Indexed by the unsigned character value; the rows cover 64 + 32 + 160 = 256 entries. Code 4 must
// stay above 3, since the scoring code tests for a regular base with code <= 3.
const uint8_t kRealignBaseCode[256] = {
#define R4(x) x, x, x, x
#define R16(x) R4(x), R4(x), R4(x), R4(x)
    R16(4), R16(4), R16(4), R16(4),
    // '@' 'A' 'B' 'C' 'D' 'E' 'F' 'G' ...
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,
    // 'P' ... 'T' ...
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4),
#undef R16
#undef R4
};

std::string Consensus::text() const
{
    return "Consensus(" + std::to_string(positionOnReference) + ":" + str + ":" +
           cigarToString(static_cast<int>(cigar.size()), reinterpret_cast<const cigar_word_t*>(cigar.data())) +
           ":" + std::to_string(mismatchSum) + ")";
}

// A CIGAR of 5M2D5M gives 2, but so does 5=5X, since ops are counted and not runs of aligned
// bases.
int matchOpCount(const Read* r)
{
    int n = 0;
    for (int32_t k = 0; k < r->n_cigar; ++k)
        n += isMatchOp(bam_cigar_op(r->cigar[k]));
    return n;
}

// ---------------------------------------------------------------- scores

int32_t mismatchQualitySum(Read* r, const std::string& c, int32_t ws, int32_t s1, int32_t s2,
                           int32_t shift, int32_t limit)
{
    // The buffer belongs to the thread and keeps its capacity between calls. The text is still
    // encoded again on each call, which the overload taking codes avoids.
    thread_local std::vector<uint8_t> cc;
    realignBaseCodes(c, cc);
    return mismatchQualitySum(r, cc, ws, s1, s2, shift, limit);
}

void realignBaseCodes(const std::string& text, std::vector<uint8_t>& codes)
{
    baseCodes(text.data(), static_cast<int64_t>(text.size()), codes);
}

int32_t mismatchQualitySum(Read* r, const std::vector<uint8_t>& codes, int32_t ws, int32_t s1, int32_t s2,
                           int32_t shift, int32_t limit)
{
    thread_local std::vector<uint8_t> rc;
    const int64_t len = int64_t{r->len} - s1 - s2;
    baseCodes(r->bases() + s1, len, rc);
    return codedMismatchSum(rc.data(), r->quals() + s1, len, codes.data(), static_cast<int64_t>(codes.size()),
                            int64_t{r->pos} - ws + shift, limit);
}

int32_t alignedMismatchQualitySum(Read* r, const std::string& ref, int32_t ws)
{
    const char* b = r->bases();
    const uint8_t* q = r->quals();
    BlockIter it;
    Read::initBlockIter(r, &it, 0, r->end, BLOCK_ALIGNED);
    int64_t sum = 0;
    const int64_t n = static_cast<int64_t>(ref.size());
    while (Read::nextBlock(r, &it)) {
        for (uint32_t k = 0; it.rbeg + k < it.rend; ++k) {
            const int64_t at = int64_t{it.rbeg} + k - ws;
            const uint32_t qi = it.qbeg + k;
            if (at < 0 || at >= n || qi >= static_cast<uint32_t>(r->len))
                continue;
            // Characters are compared as they are, so an N against an A counts here, unlike in
            // mismatchQualitySum. Bases outside the window were skipped above and cost nothing.
            if (b[qi] != ref[static_cast<size_t>(at)])
                sum += q[qi];
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// ---------------------------------------------------------------- consensuses

void createKnownIndelConsensus(const std::string& ref, int32_t ws, int32_t pos, int32_t r,
                               const std::string& alt, Consensus& c)
{
    // The REF bases must lie inside the window, from i to i + r, because both ends are used as
    // indexes into it.
    const int32_t i = pos - ws;
    const int32_t a = static_cast<int32_t>(alt.size());
    const int32_t n = static_cast<int32_t>(ref.size());
    if (a == r)
        throw RuntimeError("altLen == refLen in createConsensus");
    c.str.assign(ref, 0, static_cast<size_t>(i));
    c.str += alt;
    c.str.append(ref, static_cast<size_t>(i + r), std::string::npos);
    c.positionOnReference = 0;
    c.mismatchSum = 0;
    c.cigar.clear();
    // The bases shared by REF and ALT go into the first match. In a window of 100 with i = 20, REF
    // length 1 and ALT length 3 give 21M2I79M and 102 bases; lengths 3 and 1 give 21M2D77M and 98
    // bases.
    if (a > r) {
        c.cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(i + r), BAM_CMATCH));
        c.cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(a - r), BAM_CINS));
    } else {
        c.cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(i + a), BAM_CMATCH));
        c.cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(r - a), BAM_CDEL));
    }
    c.cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(n - i - r), BAM_CMATCH));
}

bool createReadConsensus(const std::string& ref, int32_t ws, AlignedRead& a, Consensus& c)
{
    // A newPos of -1 means that no new start has been set, so the read's own start applies. On a
    // false return c may be partly filled and must not be used.
    const int64_t s = a.newPos != -1 ? a.newPos : static_cast<int64_t>(a.read->pos);
    if (s < 0 || s < ws)
        return false;
    const int64_t n = static_cast<int64_t>(ref.size());
    const int64_t i = s - ws;
    if (i > n)
        return false;
    c.str.assign(ref, 0, static_cast<size_t>(i));
    c.positionOnReference = static_cast<int32_t>(i);
    c.mismatchSum = 0;
    c.cigar.clear();
    const char* aligned = a.read->bases() + a.leadingSoftClip;
    const int64_t alignedLength = a.alignedLength();
    int64_t ri = i, qi = 0;
    int indels = 0;
    for (uint32_t w : a.newCigar) {
        const uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            qi += len;
            [[fallthrough]];
        case BAM_CREF_SKIP:
            if (ri + len > n)
                return false;
            // Matched stretches are copied from the reference, not from the read, so the read's
            // mismatches do not enter the consensus and the indel is the only difference from the
            // window.
            c.str.append(ref, static_cast<size_t>(ri), len);
            // Writing =, X and N as M lets neighbours join, so the indel ends up second in the
            // CIGAR, where updateRead looks for it.
            pushJoined(c.cigar, len, BAM_CMATCH);
            ri += len;
            break;
        case BAM_CINS:
            if (qi + len > alignedLength)
                return false;
            for (uint32_t k = 0; k < len; ++k)
                if (!isRegularBase(aligned[qi + k]))
                    return false;
            c.str.append(aligned + qi, len);
            qi += len;
            c.cigar.push_back(w);
            ++indels;
            break;
        case BAM_CDEL:
            c.cigar.push_back(w);
            ri += len;
            ++indels;
            break;
        default:
            break;
        }
    }
    // A deletion moves ri without a bounds check of its own, so the end is tested here before the
    // rest of the window is appended. For i = 10 and 5M2D5M, the pieces are window bases 0-14,
    // 17-21 and 22 onward, two fewer than the window holds.
    if (indels != 1 || ri > n)
        return false;
    c.str.append(ref, static_cast<size_t>(ri), std::string::npos);
    return true;
}

std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref,
                                     int32_t refLength, const char* seq, int32_t seqLength,
                                     int32_t ri, int32_t si)
{
    int indels = 0;
    for (uint32_t w : cigar)
        indels += bam_cigar_op(w) == BAM_CINS || bam_cigar_op(w) == BAM_CDEL;
    if (indels != 1)
        return cigar;
    std::vector<uint32_t> joined;
    for (uint32_t w : cigar)
        pushJoined(joined, bam_cigar_oplen(w), bam_cigar_op(w));
    if (joined.size() < 2 || !isMatchOp(bam_cigar_op(joined[0])))
        return joined;
    const uint32_t indelOp = bam_cigar_op(joined[1]);
    if (indelOp != BAM_CINS && indelOp != BAM_CDEL)
        return joined;
    const int64_t m = bam_cigar_oplen(joined[0]), l = bam_cigar_oplen(joined[1]);
    if (m + l > refLength)
        return joined;
    int64_t k = 0;
    // Each round tests whether the indel can move one more base to the left, and k counts the
    // moves. For reference GCACACAT and 5M2D1M from its start, the four moves up to the G succeed,
    // and the result is 1M2D5M.
    for (; k < m; ++k) {
        const int64_t a = m - 1 - k;
        if (indelOp == BAM_CDEL) {
            // After a move the read base that lay on x lies on y. As both reference bases are
            // equal, its match or mismatch does not change.
            const int64_t x = ri + a, y = ri + a + l;
            if (x < 0 || y >= refLength || ref[x] != ref[y])
                break;
        } else {
            // After a move, seq[y] leaves the insertion and is aligned to ref[rx], while seq[x]
            // enters it. Requiring all three to be equal keeps the inserted sequence equivalent
            // and adds no mismatch.
            const int64_t x = si + a, y = si + a + l, rx = ri + a;
            if (x < 0 || y >= seqLength || rx < 0 || rx >= refLength || seq[x] != seq[y] ||
                seq[x] != ref[rx])
                break;
        }
    }
    if (k == 0)
        return joined;
    std::vector<uint32_t> out;
    // When the indel moves across the whole first match, the result starts with the indel itself.
    if (m > k)
        out.push_back(bam_cigar_gen(static_cast<uint32_t>(m - k), BAM_CMATCH));
    out.push_back(joined[1]);
    out.push_back(bam_cigar_gen(static_cast<uint32_t>(k), BAM_CMATCH));
    // pushJoined merges the k bases passed over with the match that followed the indel.
    for (size_t j = 2; j < joined.size(); ++j)
        pushJoined(out, bam_cigar_oplen(joined[j]), bam_cigar_op(joined[j]));
    return out;
}

// ---------------------------------------------------------------- search

ConsensusChoice findBestConsensus(int32_t ws, const std::vector<AlignedRead*>& alt,
                                  std::vector<Consensus>& cons)
{
    ConsensusChoice choice;
    std::vector<std::pair<int32_t, int32_t>> listed;
    const SearchCodes codes(alt, cons);
    for (size_t ci = 0; ci < cons.size(); ++ci) {
        Consensus& c = cons[ci];
        c.mismatchSum = 0;
        listed.clear();
        bool abandoned = false;
        for (size_t j = 0; j < alt.size(); ++j) {
            int32_t p;
            bool isListed;
            const int32_t s = contribution(codes, alt, j, cons, ci, ws, p, isListed);
            if (isListed)
                listed.emplace_back(static_cast<int32_t>(j), p);
            if (!isDuplicate(alt[j]))
                c.mismatchSum += s;
            // Once a sum exceeds the best one, later reads cannot bring it back down. The
            // consensus then keeps a partial sum, so only the winner's mismatchSum is sure to be
            // complete. An equal sum is scored to the end but loses to the earlier consensus.
            if (choice.best >= 0 && c.mismatchSum > cons[static_cast<size_t>(choice.best)].mismatchSum) {
                abandoned = true;
                break;
            }
        }
        if (abandoned)
            continue;
        if (choice.best < 0 || c.mismatchSum < cons[static_cast<size_t>(choice.best)].mismatchSum) {
            choice.best = static_cast<int32_t>(ci);
            choice.reads = listed;
        }
    }
    return choice;
}

ConsensusChoice findBestConsensusParallel(thread_coop* pool, int32_t ws,
                                          const std::vector<AlignedRead*>& alt,
                                          std::vector<Consensus>& cons, uint32_t chunkSize)
{
    const size_t nc = cons.size(), nr = alt.size();
    if (nc == 0 || nr == 0 || !pool)
        return findBestConsensus(ws, alt, cons);
    const SearchCodes codes(alt, cons);
    // One row per consensus and one column per read, so jobs never write to the same cell.
    // INT32_MIN marks a read that is not listed; -1 would not do, as a read that starts before the
    // window has a negative position.
    std::vector<int32_t> matrix(nc * nr, INT32_MIN);
    std::atomic<int32_t> shared{INT32_MAX};
    // Consensuses per job, rounded up: a chunkSize of 1000 with 300 reads gives 4.
    const size_t per = std::max<size_t>(1, (chunkSize + nr - 1) / nr);
    auto score = [&](size_t first, size_t end) {
        for (size_t ci = first; ci < end; ++ci) {
            Consensus& c = cons[ci];
            c.mismatchSum = 0;
            int32_t* row = &matrix[ci * nr];
            bool abandoned = false;
            for (size_t j = 0; j < nr; ++j) {
                int32_t p;
                bool isListed;
                const int32_t s = contribution(codes, alt, j, cons, ci, ws, p, isListed);
                if (isListed)
                    row[j] = p;
                if (!isDuplicate(alt[j]))
                    c.mismatchSum += s;
                // shared is the lowest complete sum so far. A stale value can only be too high,
                // which costs extra work but never drops a winner. The comparison is strict so
                // that tied consensuses are scored in full and the choice below can take the first
                // of them.
                if (shared.load(std::memory_order_relaxed) < c.mismatchSum) {
                    abandoned = true;
                    break;
                }
            }
            if (abandoned)
                continue;
            int32_t cur = shared.load(std::memory_order_relaxed);
            // A failed exchange reloads cur, so the loop ends when this sum is stored or another
            // job has stored one at least as low.
            while (c.mismatchSum < cur && !shared.compare_exchange_weak(cur, c.mismatchSum)) {
            }
        }
    };
    // The first consensus is scored before any job starts: the serial
    // search never abandons it and bounds every later consensus by its sum,
    // so no job starts without that bound either.
    score(0, 1);
    std::vector<std::future<void>> jobs;
    // The first chunk starts at consensus 1 because 0 is already scored; with one consensus per
    // job that chunk is empty and gets no job.
    for (size_t first = 0; first < nc; first += per)
        if (const size_t end = std::min(nc, first + per), from = std::max<size_t>(first, 1); from < end)
            jobs.push_back(pool->submit([&score, from, end] { score(from, end); }));
    // The jobs hold references to locals of this function, so all must finish before the results
    // are read or the function returns.
    pool->wait(jobs);

    ConsensusChoice choice;
    // An abandoned consensus has a partial sum already above some complete one, so it cannot win
    // here. Going in index order with a strict comparison gives ties to the first, as in the
    // serial search.
    for (size_t ci = 0; ci < nc; ++ci)
        if (choice.best < 0 || cons[ci].mismatchSum < cons[static_cast<size_t>(choice.best)].mismatchSum)
            choice.best = static_cast<int32_t>(ci);
    const int32_t* row = &matrix[static_cast<size_t>(choice.best) * nr];
    for (size_t j = 0; j < nr; ++j)
        if (row[j] != INT32_MIN)
            choice.reads.emplace_back(static_cast<int32_t>(j), row[j]);
    return choice;
}

double realignImprovement(uint64_t totalRawMismatchSum, const Consensus* best)
{
    if (!best)
        return -1.0;
    // The total is made signed before the subtraction, so a consensus worse than the reference
    // gives a negative result: 400 against 430 gives -3.0, and 500 against 450 gives 5.0.
    return static_cast<double>(static_cast<int64_t>(totalRawMismatchSum) - best->mismatchSum) * 0.1;
}

// ---------------------------------------------------------------- update

bool updateRead(const Consensus& c, int32_t ws, AlignedRead& a, int32_t p)
{
    const int32_t len = a.alignedLength();
    // Only the first two ops are read. What follows the indel is taken as one match reaching as
    // far as the read needs.
    if (c.cigar.size() < 2)
        return false;
    const uint32_t op1 = bam_cigar_op(c.cigar[0]), op2 = bam_cigar_op(c.cigar[1]);
    uint32_t indel;
    int32_t lead;
    if (op1 == BAM_CINS && op2 == BAM_CMATCH) {
        indel = c.cigar[0];
        lead = 0;
    } else if (op1 == BAM_CMATCH && (op2 == BAM_CINS || op2 == BAM_CDEL)) {
        indel = c.cigar[1];
        lead = static_cast<int32_t>(bam_cigar_oplen(c.cigar[0]));
    } else {
        return false;
    }
    // e is where the indel starts on the consensus. Before it, consensus and window positions
    // agree, so a read starting there gets ws + p as its new start.
    const int32_t e = c.positionOnReference + lead;
    std::vector<uint32_t> n;
    bool started = false;
    if (p < e) {
        a.newPos = ws + p;
        // A read that ends before the indel needs no gap. An empty newCigar stands for the read's
        // own CIGAR, which is how alternateReducesEntropy takes it.
        if (p + len <= e) {
            a.newCigar.clear();
            return true;
        }
        n.push_back(bam_cigar_gen(static_cast<uint32_t>(e - p), BAM_CMATCH));
        started = true;
    }
    const int32_t l = static_cast<int32_t>(bam_cigar_oplen(indel));
    if (bam_cigar_op(indel) == BAM_CDEL) {
        if (!started) {
            a.newCigar.clear();
            return true;
        }
        n.push_back(indel);
    } else if (p + len < e + l) {
        // The read ends inside the inserted bases, so it gets only the part it covers. With e =
        // 20, an insertion of 3 and a read of 7 at p = 15, the result is 5M2I.
        n.push_back(bam_cigar_gen(static_cast<uint32_t>(started ? p + len - e : len), BAM_CINS));
        a.setNewCigar(n);
        return true;
    } else if (started) {
        n.push_back(indel);
    } else if (p < e + l) {
        // The read starts inside the insertion and is anchored at the reference base after it.
        // With e = 20, an insertion of 3 and a read of 10 at p = 21, it starts at ws + 20 with
        // 2I8M.
        a.newPos = ws + e;
        n.push_back(bam_cigar_gen(static_cast<uint32_t>(e + l - p), BAM_CINS));
    } else {
        a.newCigar.clear();
        return true;
    }
    // Deleted bases use up no read bases, so they are left out of the count. For 10 bases at p =
    // 15 with e = 20, a deletion of 3 gives 5M3D5M and an insertion of 3 gives 5M3I2M.
    int32_t rest = len;
    for (uint32_t w : n)
        if (bam_cigar_op(w) != BAM_CDEL)
            rest -= static_cast<int32_t>(bam_cigar_oplen(w));
    if (rest > 0)
        n.push_back(bam_cigar_gen(static_cast<uint32_t>(rest), BAM_CMATCH));
    a.setNewCigar(n);
    return true;
}

bool alternateReducesEntropy(const std::vector<AlignedRead*>& alt, const std::string& ref,
                             int32_t ws, FILE* out)
{
    const size_t n = ref.size();
    std::vector<uint32_t> priorMis(n), priorTotal(n), cleanMis(n), cleanTotal(n);
    for (AlignedRead* a : alt) {
        if (!a)
            continue;
        Read* r = a->read;
        // The old alignment is walked below as one gapless run from the read's start, which would
        // not hold for a read whose matches are split.
        if (matchOpCount(r) > 1)
            continue;
        const char* b = r->bases() + a->leadingSoftClip;
        const uint8_t* q = r->quals() + a->leadingSoftClip;
        const int64_t len = a->alignedLength();
        for (int64_t j = 0, at = int64_t{r->pos} - ws; j < len && at < static_cast<int64_t>(n); ++j, ++at) {
            if (at < 0)
                continue;
            priorTotal[static_cast<size_t>(at)] += q[j];
            if (b[j] != ref[static_cast<size_t>(at)])
                priorMis[static_cast<size_t>(at)] += q[j];
        }
        std::vector<uint32_t> own;
        const std::vector<uint32_t>* cigar = &a->newCigar;
        if (a->newCigar.empty()) {
            for (int32_t k = 0; k < r->n_cigar; ++k)
                own.push_back(uint32_t{r->cigar[k]}); // a copy: the word may be unaligned
            cigar = &own;
        }
        int64_t at = (a->newPos != -1 ? a->newPos : static_cast<int64_t>(r->pos)) - ws;
        // Counts from the first base after the leading soft clip, as b and q do. Soft clips in the
        // read's own CIGAR therefore must not advance it, and the loop passes over them.
        int64_t qi = 0;
        for (uint32_t w : *cigar) {
            const uint32_t op = bam_cigar_op(w);
            const int64_t l = bam_cigar_oplen(w);
            if (isMatchOp(op)) {
                for (int64_t k = 0; k < l; ++k, ++at, ++qi) {
                    if (at < 0 || qi >= len)
                        continue;
                    // The rest of this match lies past the window, so both positions skip it at
                    // once and stay in step for the ops that follow.
                    if (at >= static_cast<int64_t>(n)) {
                        at += l - k;
                        qi += l - k;
                        break;
                    }
                    cleanTotal[static_cast<size_t>(at)] += q[qi];
                    if (b[qi] != ref[static_cast<size_t>(at)])
                        cleanMis[static_cast<size_t>(at)] += q[qi];
                }
            } else if (op == BAM_CINS) {
                qi += l;
            } else if (op == BAM_CDEL) {
                at += l;
            }
        }
    }
    int priorCols = 0, cleanCols = 0;
    for (size_t i = 0; i < n; ++i) {
        // Columns whose mismatch sum did not change count for neither side.
        if (cleanMis[i] == priorMis[i])
            continue;
        const uint64_t pm = priorMis[i], pt = priorTotal[i], cm = cleanMis[i], ct = cleanTotal[i];
        // A column counts as noisy when over 15 percent of its summed quality mismatches.
        // Cross-multiplying in 64 bits avoids dividing by an empty column's zero.
        if (100 * pm > 15 * pt) {
            ++priorCols;
            // A noisy column stays counted unless its mismatch share falls to a quarter or less.
            // From 60 of 200, a new 20 of 200 still counts (16000 > 12000), but 10 of 200 does not
            // (8000).
            if (4 * cm * pt > pm * ct)
                ++cleanCols;
        } else if (100 * cm > 15 * ct) {
            // A column that was below the threshold but is now above it counts against the new
            // alignments.
            ++cleanCols;
        }
    }
    // With no noisy column among those that changed, the answer is true whatever cleanCols is;
    // otherwise the count must strictly fall.
    const bool reduces = priorCols == 0 || cleanCols < priorCols;
    if (out)
        std::fprintf(out, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", priorCols, cleanCols,
                     reduces ? 't' : 'f');
    return reduces;
}
