#ifndef VARIANT_ALGO_ONCO_SV_BREAKPOINTRECORD_H
#define VARIANT_ALGO_ONCO_SV_BREAKPOINTRECORD_H

// Clipped-read breakpoint clusters of the later structural-variant stages,
// the block store of their packed consensus sequences, and the merge of
// records whose consensus sequences show the same junction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One clipped breakpoint cluster. The packed sequence always begins with
// the clipped part read from its far end towards the breakpoint, so the
// breakpoint lies at offset clippedLen: side 'L' stores clipped + anchored as
// on the reference, side 'R' the reverse complement of anchored + clipped.
struct BreakpointRecord {
    uint64_t* seq = nullptr; // in a SequencePool
    uint16_t anchoredLen = 0;
    uint16_t clippedLen = 0;
    uint64_t seedKey = 0;
    uint64_t flankKey1 = 0;
    uint64_t flankKey2 = 0;
    uint32_t pos = 0;    // 1-based breakpoint position
    uint32_t endPos = 0; // 1-based end of the evidence event
    char side = 'L';     // 'L': the clip lies left of the breakpoint, 'R': right
    char active = 1;     // read while group is -1
    int32_t group = -1;  // merge-group index, -1 for none
    int16_t seedOffset = -1;
    uint32_t supportReads = 0;
    uint32_t mapqSum = 0;
    int32_t depth = 0;
};

// Bases of the record's packed sequence.
inline int recordLength(const BreakpointRecord& r)
{
    return r.anchoredLen + r.clippedLen;
}

// 1-based breakpoint of a record: a right clip breaks just before its
// position.
inline int64_t recordBreakpoint(const BreakpointRecord& r)
{
    return r.side == 'R' ? int64_t(r.pos) - 1 : int64_t(r.pos);
}

// Longest consensus a record can hold (its lengths are 16-bit).
constexpr size_t kMaxRecordSequence = 65535;

// Packed words for many records, handed out from large blocks that live as
// long as the pool.
class SequencePool {
public:
    static constexpr size_t kBlockWords = 131072;

    explicit SequencePool(size_t blockWords = kBlockWords) : blockWords_(blockWords), used_(blockWords) {}
    SequencePool(const SequencePool&) = delete;
    SequencePool& operator=(const SequencePool&) = delete;

    // `words` zeroed words; a request that would fill the last block to its
    // end or beyond opens a new block.
    uint64_t* take(size_t words);
    size_t blockCount() const { return blocks_.size(); }

private:
    std::vector<std::unique_ptr<uint64_t[]>> blocks_;
    size_t blockWords_;
    size_t used_;
};

struct RecordKey {
    std::string contig;
    int index = 0; // in that contig's record list
};

struct MergeGroup {
    char active = 1;
    std::vector<RecordKey> members;
};

bool isActive(const BreakpointRecord& record, const std::vector<MergeGroup>& groups);
// Clears the flag isActive reads: the group's when the record has one.
void deactivate(BreakpointRecord& record, std::vector<MergeGroup>& groups);

// Sets the lengths and packs the two parts into fresh pool words by the
// record's side. A base other than A, C, G, T is reported and packs as A.
// Throws RuntimeError when the parts together exceed kMaxRecordSequence.
void packRecordSequence(BreakpointRecord& record, std::string_view clipped, std::string_view anchored,
                        SequencePool& pool);

// The stored bases on the reference strand: clipped + anchored for 'L',
// anchored + clipped for 'R'.
std::string fullSequence(const BreakpointRecord& record);
// The clipped and the anchored part, each as on the reference strand.
std::string clippedSequence(const BreakpointRecord& record);
std::string anchoredSequence(const BreakpointRecord& record);

// Looks for a shift k (B starting at offset k of A) at which sequences A
// and B, with breakpoints at offsets a and b, agree over their whole overlap
// with each breakpoint strictly inside the other sequence, trying shifts
// outward from a - b (the larger first).
bool findBreakpointShift(const std::string& A, const std::string& B, int a, int b, int& shift);
// The same search; on success the merged sequence is split at A's
// breakpoint (outA1, outA2) and at B's (outB1, outB2).
bool findBreakpointOverlap(const std::string& A, const std::string& B, int a, int b, std::string& outA1,
                           std::string& outA2, std::string& outB1, std::string& outB2);
// The split for shift k (B starts at offset k of A): the merged sequence
// takes its prefix from whichever starts first and its suffix from
// whichever reaches further.
void splitMergedSequence(int k, const std::string& A, const std::string& B, int a, int b, std::string& outA1,
                         std::string& outA2, std::string& outB1, std::string& outB2);

// Joins two records showing the same junction (on either strand) into one
// merge group and re-packs both from the merged sequence. False when both
// already have groups, no overlap is found, or the merged sequence would
// exceed kMaxRecordSequence.
bool mergeDuplicateRecords(BreakpointRecord& A, BreakpointRecord& B, std::vector<MergeGroup>& groups,
                           const RecordKey& keyA, const RecordKey& keyB, SequencePool& pool);
// Re-packs the record from its two reference-strand halves (left = clipped
// for 'L', anchored for 'R') and makes it a member of group g.
void assignRecordToGroup(BreakpointRecord& record, const std::string& left, const std::string& right, int g,
                         const RecordKey& key, std::vector<MergeGroup>& groups, SequencePool& pool);

#endif
