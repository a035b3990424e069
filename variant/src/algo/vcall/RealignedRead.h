#ifndef VARIANT_ALGO_VCALL_REALIGNEDREAD_H
#define VARIANT_ALGO_VCALL_REALIGNEDREAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/Read.h"

struct ReadClip;
struct ReadGroup;

// A read of a region as the haplotype BAM shows it: re-placed on the
// reference through its alignment to a haplotype, or its own alignment cut
// to the clip's window. Bases, qualities and name stay those of the clip's
// read, which must outlive this one; the CIGAR is its own.
class RealignedRead : public Read {
public:
    // ops: the read's CIGAR against the reference from newStart. Leading
    // deletions move the start instead; with edgeClip an insertion at either
    // end becomes a soft clip. The clip is rewritten to describe this read.
    RealignedRead(ReadClip& clip, uint32_t newStart, const uint32_t* ops, size_t nOps,
                  int32_t haplotypeIndex, bool edgeClip);
    RealignedRead(ReadClip& clip, uint32_t newStart, const std::vector<uint32_t>& ops,
                  int32_t haplotypeIndex, bool edgeClip)
        : RealignedRead(clip, newStart, ops.data(), ops.size(), haplotypeIndex, edgeClip)
    {
    }
    // The read's own alignment cut to the clip's read offsets and window;
    // soft clips the window reaches into count as aligned.
    RealignedRead(bool edgeClip, ReadClip& clip);
    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;
    // Becomes what the first constructor makes of these arguments, keeping
    // the CIGAR's storage.
    void reset(ReadClip& clip, uint32_t newStart, const uint32_t* ops, size_t nOps, int32_t haplotypeIndex,
               bool edgeClip);

    // The core packing plus the read group as the only aux tag.
    void toBam(bam1_t* out) override;
    const ReadGroup* readGroup() const override { return rg; }
    void encodeAux(bam1_t* out);

    std::vector<uint32_t> cigarOps;
    int32_t haplotypeIndex;
    const ReadGroup* rg;

private:
    void place(ReadClip& clip, uint32_t newStart, const uint32_t* ops, size_t nOps, bool edgeClip);
    void finish(bool edgeClip, const Read& source, int32_t qstart, int32_t qstop);
};

// The read-group record a read carries, null when it has none.
const ReadGroup* readGroupOf(const Read* r);

#endif
