#ifndef VARIANT_ALGO_ALIGNEDREAD_H
#define VARIANT_ALGO_ALIGNEDREAD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Read;
struct bam1_t;

// One read under realignment: its new start, CIGAR and mapping quality, the
// edit distance of the new alignment, and the output record that keeps the
// old alignment in OC / OP tags.
class AlignedRead {
public:
    AlignedRead(Read* read, int32_t leadingSoftClip, int32_t trailingSoftClip);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // newCigar = ops, with the old CIGAR's clip runs (S, H, P) put back
    // around them when the read has soft clips.
    void setNewCigar(const std::vector<uint32_t>& ops);
    // newCigar = the old CIGAR without its clip runs at either end.
    void stripClipOps();
    // Whether the new alignment is taken: a CIGAR that differs from the
    // old one and a start at most maxShift from the old start. Drops any
    // cached record.
    bool acceptNewAlignment(int32_t maxShift);
    // md and nm of the new alignment against ref, which starts at refStart.
    void computeMdNm(const std::string& ref, int32_t refStart);
    // The output record, built once; with detach the caller owns it. Null
    // when the record cannot be built (out of memory).
    bam1_t* getRecord(bool detach);

    // Aligned length: read length without the soft clips.
    int32_t alignedLength() const;
    // "ns=.. mismatchScore=.. ..." debug line, newline included.
    void print(FILE* out) const;

    Read* read;
    int32_t leadingSoftClip;
    int32_t trailingSoftClip;
    bam1_t* record = nullptr;
    std::string md;
    int32_t nm = 0;
    int32_t newPos = -1;
    std::vector<uint32_t> newCigar;
    int32_t mapq;
    int32_t mismatchScore = 0;
    int32_t alignedScore = 0;

private:
    void dropRecord();
};

#endif
