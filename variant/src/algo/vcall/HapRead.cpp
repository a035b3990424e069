/*
 * Wraps a haplotype's bases and CIGAR as a read record, taking input, contig and read group from a
 * template read and setting the remaining fields to constants or the haplotype's own span.
 */
#include "algo/vcall/HapRead.h"

#include "algo/vcall/RealignedRead.h"
#include "readdata/bam_record.h"

HapRead::HapRead(const char* bases, size_t length, int32_t start, int32_t end,
                 const uint32_t* cigar, size_t nCigar, const Read& tmpl)
    : qualities(length, 40), rg(readGroupOf(&tmpl))
{
    input = tmpl.input;
    name = "HAPLOTYPE";
    bases_ = const_cast<char*>(bases);
    // Points into this object's own vector, so a member-wise copy would still refer to the
    // source's qualities.
    quals_ = qualities.data();
    len = static_cast<int32_t>(length);
    mapq = 60;
    flag = BAM_FREAD1;
    tid = tmpl.tid;
    mtid = tmpl.mtid;
    pos = static_cast<uint32_t>(start);
    mpos = static_cast<uint32_t>(start);
    this->end = static_cast<uint32_t>(end);
    isize = 0;
    setCigar(const_cast<uint32_t*>(cigar), static_cast<int32_t>(nCigar));
}
