/*
 * Packs breakpoint consensus sequences at two bits per base and merges records whose sequences
 * agree around their breakpoints. Text enters and leaves on the reference strand and only the
 * packed words of a reversed record are flipped, so the merge can compare plain strings. It finds
 * a shift between the two sequences, splits the joined sequence at each breakpoint, repacks both
 * records and ties them to one group. From then on the group's active flag replaces the record's
 * own, so callers have to go through isActive and deactivate.
 */
#include "algo/onco/sv/BreakpointRecord.h"

#include <algorithm>
#include <cstring>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "base/Exception.h"

uint64_t* SequencePool::take(size_t words)
{
    uint64_t* p;
    // used_ starts equal to blockWords_, so the first call fails this test and never reaches
    // blocks_.back() on an empty vector. An oversized block leaves used_ at or above blockWords_,
    // which sends the next request to a new block as well.
    if (used_ + words < blockWords_) {
        p = blocks_.back().get() + used_;
        used_ += words;
    } else {
        blocks_.push_back(std::make_unique<uint64_t[]>(std::max(words, blockWords_)));
        p = blocks_.back().get();
        used_ = words;
    }
    // packRecordSequence ORs base codes into these words, so leftover bits would corrupt the
    // bases.
    std::fill(p, p + words, 0);
    return p;
}

bool isActive(const BreakpointRecord& record, const std::vector<MergeGroup>& groups)
{
    // A grouped record's own flag is ignored, so one deactivate call silences every member of the
    // group.
    return record.group >= 0 ? groups[static_cast<size_t>(record.group)].active != 0 : record.active != 0;
}

void deactivate(BreakpointRecord& record, std::vector<MergeGroup>& groups)
{
    if (record.group >= 0)
        groups[static_cast<size_t>(record.group)].active = 0;
    else
        record.active = 0;
}

namespace {

// 'R' records (and, like them, any side but 'L') are stored reverse
// complemented.
bool storedReversed(const BreakpointRecord& record)
{
    return record.side != 'L';
}

// Where the breakpoint lies in the reference-strand sequence.
int referenceBreakpoint(const BreakpointRecord& record)
{
    return storedReversed(record) ? record.anchoredLen : record.clippedLen;
}

// An unknown letter, once reported, stands for A: it must not reach the
// neighbouring slots.
int packCode(char c)
{
    const int code = baseIndex(c);
    return code < 0 ? 0 : code;
}

// from and count are slots in stored order. The clip comes first for both sides, so callers ask
// for the same slots and only the result is turned round.
std::string storedPart(const BreakpointRecord& record, size_t from, size_t count)
{
    std::string s = unpackBases(record.seq, from, count);
    return storedReversed(record) ? reverseComplement(s) : s;
}

} // namespace

void packRecordSequence(BreakpointRecord& record, std::string_view clipped, std::string_view anchored,
                        SequencePool& pool)
{
    const size_t length = clipped.size() + anchored.size();
    // Tested before the casts to 16 bits, which would cut a longer length silently, and before the
    // record is touched.
    if (length > kMaxRecordSequence)
        throw RuntimeError("breakpoint sequence of " + std::to_string(length) + " bases at position " +
                           std::to_string(record.pos) + " is longer than " +
                           std::to_string(kMaxRecordSequence));
    uint64_t* words = pool.take(packedWordCount(length));
    record.seq = words;
    record.clippedLen = static_cast<uint16_t>(clipped.size());
    record.anchoredLen = static_cast<uint16_t>(anchored.size());
    size_t slot = 0;
    auto put = [&](int code) {
        words[slot / BASE_PER_DATA] |= uint64_t(code) << (2 * (slot % BASE_PER_DATA));
        ++slot;
    };
    if (!storedReversed(record)) {
        for (char c : clipped)
            put(packCode(c));
        for (char c : anchored)
            put(packCode(c));
    } else {
        // Walking each part backwards with 3 - code yields the reverse complement while keeping
        // the clip first. An unknown letter is stored as 3 here and so still reads back as A on
        // the reference strand.
        for (size_t i = clipped.size(); i-- > 0;)
            put(3 - packCode(clipped[i]));
        for (size_t i = anchored.size(); i-- > 0;)
            put(3 - packCode(anchored[i]));
    }
}

std::string fullSequence(const BreakpointRecord& record)
{
    return storedPart(record, 0, size_t(record.anchoredLen) + record.clippedLen);
}

std::string clippedSequence(const BreakpointRecord& record)
{
    return storedPart(record, 0, record.clippedLen);
}

std::string anchoredSequence(const BreakpointRecord& record)
{
    return storedPart(record, record.clippedLen, record.anchoredLen);
}

// Offset x of A is offset x - k of B. With lengths 10 and 12, a = 6, b = 3 and k = 4, outA1 is A's
// first 6 bases and outA2 is B from 2, 16 bases together; outB1 is A's first 7 and outB2 is B from
// 3, again 16. The shift must come from findBreakpointShift, whose limits keep these offsets
// inside the strings.
void splitMergedSequence(int k, const std::string& A, const std::string& B, int a, int b, std::string& outA1,
                         std::string& outA2, std::string& outB1, std::string& outB2)
{
    const int lenA = static_cast<int>(A.size()), lenB = static_cast<int>(B.size());
    if (k < 0) {
        outA1 = B.substr(0, static_cast<size_t>(a - k));
        outB1 = B.substr(0, static_cast<size_t>(b));
    } else {
        outA1 = A.substr(0, static_cast<size_t>(a));
        outB1 = A.substr(0, static_cast<size_t>(k + b));
    }
    if (lenA - k < lenB) {
        outA2 = B.substr(static_cast<size_t>(a - k));
        outB2 = B.substr(static_cast<size_t>(b));
    } else {
        outA2 = A.substr(static_cast<size_t>(a));
        outB2 = A.substr(static_cast<size_t>(k + b));
    }
}

bool findBreakpointShift(const std::string& A, const std::string& B, int a, int b, int& shift)
{
    const int lenA = static_cast<int>(A.size()), lenB = static_cast<int>(B.size());
    const int s0 = a - b;
    // Shifts that keep each breakpoint strictly inside the other sequence.
    const int upper = std::min(a, lenA - b - 1);
    const int lower = std::min(b, lenB - a - 1);
    auto tryShift = [&](int64_t s) {
        if (!((s >= 0 && s < upper) || (s < 0 && s > -lower)))
            return false;
        const int k = static_cast<int>(s);
        const int fromA = std::max(k, 0), fromB = std::max(-k, 0);
        // The overlap must match exactly: a single differing base rejects the shift.
        const int len = std::min(lenA - fromA, lenB - fromB);
        if (len > 0 && std::memcmp(A.data() + fromA, B.data() + fromB, static_cast<size_t>(len)) != 0)
            return false;
        shift = k;
        return true;
    };
    // A negative difference wraps to a large bound, leaving the other one.
    auto unsignedMin = [](int x, int y) { return std::min(uint64_t(int64_t(x)), uint64_t(int64_t(y))); };
    // The larger distance from s0 to either shift limit. With lengths 10 and 12, a = 6 and b = 3,
    // s0 is 3, the allowed shifts are -2 to 5, and 6 tries reach them all.
    const uint64_t tries = std::max(unsignedMin(lenA - a - 1, b), unsignedMin(lenB - b - 1, a));
    for (uint64_t j = 0; j < tries; ++j) {
        if (tryShift(int64_t(s0) + int64_t(j)))
            return true;
        if (j > 0 && tryShift(int64_t(s0) - int64_t(j)))
            return true;
    }
    return false;
}

bool findBreakpointOverlap(const std::string& A, const std::string& B, int a, int b, std::string& outA1,
                           std::string& outA2, std::string& outB1, std::string& outB2)
{
    int k = 0;
    if (!findBreakpointShift(A, B, a, b, k))
        return false;
    splitMergedSequence(k, A, B, a, b, outA1, outA2, outB1, outB2);
    return true;
}

void assignRecordToGroup(BreakpointRecord& record, const std::string& left, const std::string& right, int g,
                         const RecordKey& key, std::vector<MergeGroup>& groups, SequencePool& pool)
{
    if (storedReversed(record))
        packRecordSequence(record, right, left, pool);
    else
        packRecordSequence(record, left, right, pool);
    // Repacking a record already in g must not list it there twice.
    if (record.group != g) {
        groups[static_cast<size_t>(g)].members.push_back(key);
        record.group = g;
    }
}

bool mergeDuplicateRecords(BreakpointRecord& A, BreakpointRecord& B, std::vector<MergeGroup>& groups,
                           const RecordKey& keyA, const RecordKey& keyB, SequencePool& pool)
{
    // Two existing groups are never joined, so at most one record brings a group and no record
    // changes groups.
    if (A.group >= 0 && B.group >= 0)
        return false;
    const int a = referenceBreakpoint(A), b = referenceBreakpoint(B);
    const std::string SA = fullSequence(A), SB = fullSequence(B);
    std::string a1, a2, b1, b2;
    if (!findBreakpointOverlap(SA, SB, a, b, a1, a2, b1, b2)) {
        // Seen from the other strand, B's breakpoint is counted from the opposite end: offset 30
        // of 100 becomes 70.
        if (!findBreakpointOverlap(SA, reverseComplement(SB), a, static_cast<int>(SB.size()) - b, a1, a2, b1, b2))
            return false;
        // back to B's own strand
        std::string rc1 = reverseComplement(b2);
        // Turning the strand also swaps the halves, so the new first half comes from the old
        // second one. It waits in rc1 because b1 is still needed here.
        b2 = reverseComplement(b1);
        b1 = std::move(rc1);
    }
    // Both splits cut the same merged sequence.
    if (a1.size() + a2.size() > kMaxRecordSequence)
        return false;
    // A group is created only after the last way to fail, so a rejected merge leaves no empty
    // group and both records unchanged.
    int g = A.group >= 0 ? A.group : B.group;
    if (g < 0) {
        groups.emplace_back();
        g = static_cast<int>(groups.size() - 1);
    }
    assignRecordToGroup(A, a1, a2, g, keyA, groups, pool);
    assignRecordToGroup(B, b1, b2, g, keyB, groups, pool);
    return true;
}
