/*
 * Converts between two-bit packed bases and text, reverse-complements text, and tests whether two
 * packed sequences agree along a given shift. The partial match test builds on the two run-length
 * helpers, one extending forward from a mark and the other backward from just before it, then
 * judges the runs against flank and overlap limits.
 */
#include "algo/onco/sv/PackedSequence.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

std::string unpackBases(const uint64_t* words, size_t pos, size_t count)
{
    std::string out(count, 'A');
    for (size_t i = 0; i < count; ++i)
        out[i] = "ACGT"[packedBase(words, pos + i)];
    return out;
}

namespace {

// The complement of c, or 0 when c is not a base letter.
char complementOf(char c)
{
    // Lower-case letters count as unknown too.
    switch (c) {
    case 'A':
        return 'T';
    case 'C':
        return 'G';
    case 'G':
        return 'C';
    case 'T':
        return 'A';
    case 'N':
        return 'N';
    default:
        return 0;
    }
}

void reportUnknownBase(char c)
{
    std::fprintf(stderr, "unrecognized base %c\n", c);
}

// Unknown letters are reported and kept as they are, whereas complementBase turns them into 'N'.
// For example, "ACGN" becomes "NCGT". out must not overlap bases, since input is still being read
// from the far end.
void reverseComplementInto(const char* bases, size_t length, char* out)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = bases[length - 1 - i];
        char r = complementOf(c);
        if (!r) {
            reportUnknownBase(c);
            r = c;
        }
        out[i] = r;
    }
}

} // namespace

char complementBase(char c)
{
    const char r = complementOf(c);
    if (r)
        return r;
    reportUnknownBase(c);
    return 'N';
}

std::string reverseComplement(std::string_view text)
{
    std::string out(text.size(), '\0');
    reverseComplementInto(text.data(), text.size(), out.data());
    return out;
}

std::unique_ptr<char[]> reverseComplementCopy(const char* bases, size_t length)
{
    std::unique_ptr<char[]> out(new char[length + 1]);
    reverseComplementInto(bases, length, out.get());
    out[length] = '\0';
    return out;
}

std::vector<char*> splitInPlace(char* text, char delim)
{
    std::vector<char*> tokens;
    forEachField(text, std::string_view(&delim, 1), LastField::Always, [&](std::string_view f) {
        // Rebuilds a writable pointer from the field's offset. The tokens point into text, which
        // must outlive them, and the terminator overwrites the delimiter after the field.
        char* start = text + (f.data() - text);
        tokens.push_back(start);
        start[f.size()] = '\0';
    });
    return tokens;
}

// Both runs compare up to 32 bases per step: the exclusive-or of the two
// aligned words is zero where the bases agree, and its lowest (forward) or
// highest (backward) set bit marks the first disagreeing base.

int forwardMatchLength(const uint64_t* words1, int start1, int extra1, const uint64_t* words2, int start2, int n)
{
    const size_t p1 = static_cast<size_t>(start1 + extra1);
    const size_t p2 = static_cast<size_t>(start2);
    for (int done = 0; done < n;) {
        const int m = std::min(BASE_PER_DATA, n - done);
        const uint64_t diff = packedBases(words1, p1 + done, m) ^ packedBases(words2, p2 + done, m);
        // Two bits per base: a lowest set bit of 7 lies in base 3, so three more bases matched.
        // The zero test must come first, as the bit count is undefined for zero.
        if (diff)
            return done + __builtin_ctzll(diff) / 2;
        done += m;
    }
    return std::max(n, 0);
}

int backwardMatchLength(const uint64_t* words1, int start1, int extra1, const uint64_t* words2, int start2, int n)
{
    const int64_t p1 = int64_t(start1) + extra1;
    const int64_t p2 = start2;
    // Limits the run to the bases that exist at or before both positions, so neither read goes
    // below packed base 0.
    n = static_cast<int>(std::min<int64_t>({n, p1 + 1, p2 + 1}));
    for (int done = 0; done < n;) {
        const int m = std::min(BASE_PER_DATA, n - done);
        // bases p - done - m + 1 .. p - done, the one at p - done highest
        const uint64_t diff = packedBases(words1, static_cast<size_t>(p1 - done - m + 1), m) ^
                              packedBases(words2, static_cast<size_t>(p2 - done - m + 1), m);
        // With m 10 and highest set bit 13, the disagreeing base is 6, so bases 9, 8 and 7 matched
        // and 3 is added.
        if (diff)
            return done + (m - 1 - (63 - __builtin_clzll(diff)) / 2);
        done += m;
    }
    return std::max(n, 0);
}

bool checkPartialMatch2(const uint64_t* words1, int len1, int offset1, const uint64_t* words2, int len2, int shift,
                        int& start1, int& start2, int& overlap, int minOverlap, int mark1, int mark2, int minFlank,
                        int& forwardLen, int& backwardLen)
{
    // Base i of the second sequence lies on base shift + i of the first. Lengths 100 and 80 with
    // shift 30 give starts 30 and 0 and an overlap of 70.
    start1 = std::max(shift, 0);
    start2 = std::max(-shift, 0);
    overlap = std::min(len2 - start2, len1 - start1);
    // True means rejected. Leaving here sets the starts and overlap but not forwardLen or
    // backwardLen.
    if (overlap < minOverlap || start1 >= len1 || start2 >= len2)
        return true;
    forwardLen = 0;
    backwardLen = 0;

    // Forward from mark2 (or from the overlap's start when mark2 lies
    // before it).
    int begin1, begin2, n;
    if (shift + mark2 > 0) {
        begin1 = shift + mark2;
        begin2 = mark2;
        n = std::min(len2 - mark2, len1 - begin1);
    } else {
        begin1 = 0;
        begin2 = -shift;
        n = std::min(len2 + shift, len1);
    }
    forwardLen = forwardMatchLength(words1, offset1, begin1, words2, begin2, n);
    // A run broken by a mismatch is rejected early if it is shorter than minFlank or mark2 is too
    // near either end of the overlap.
    if (n > 0 && forwardLen < n &&
        (forwardLen < minFlank || start2 + minFlank > mark2 || mark2 + minFlank > start2 + overlap))
        return true;

    // Backward from just before the forward run's start.
    int from1, from2, m;
    // The mark lies past the end of the first sequence, so the backward run starts at its last
    // base on the same diagonal: len1 100, shift 30 and mark2 75 give 99 against 69.
    if (begin1 > len1) {
        from1 = len1 - 1;
        from2 = begin2 - 1 + (len1 - begin1);
        m = begin2 + (len1 - begin1) - start2;
    } else {
        from1 = begin1 - 1;
        from2 = begin2 - 1;
        m = mark2 - start2;
    }
    const int w = backwardMatchLength(words1, offset1, from1, words2, from2, m);
    backwardLen = w + 1;

    // The whole overlap agrees, so the lengths are split again at mark1: start1 30, overlap 70 and
    // mark1 50 give 50 forward and 20 backward.
    if (forwardLen + w == overlap) {
        forwardLen = std::max(overlap + start1, mark1) - mark1;
        backwardLen = std::max(mark1, start1) - start1;
        return false;
    }
    // backwardLen is one more than the matched bases, hence <= here: with minFlank 10, both runs
    // need at least 10 matches.
    return start2 + minFlank > mark2 || forwardLen < minFlank || mark2 + minFlank > start2 + overlap ||
           backwardLen <= minFlank || forwardLen + backwardLen < minOverlap;
}
