#ifndef VARIANT_ALGO_PRIMER_PRIMER_CLIP_H
#define VARIANT_ALGO_PRIMER_PRIMER_CLIP_H

class ReadLite;
class TrimPrimer;
struct Amplicon;
struct bam1_t;

// Tags record with the amplicon's number (replacing a tag already there) and
// trims the bases outside the amplicon's insert (or the insert the trimmer's
// best re-anchoring found) at the ends selected by ends: their qualities
// lowered (clip 0), or soft (1) or hard (2) clipped. read views the record as
// it was. A record left without aligned bases becomes unmapped in place.
// Throws RuntimeError when the record cannot grow.
void bam1_trim(TrimPrimer& trimmer, const Amplicon* amplicon, const ReadLite& read, bam1_t* record,
               int ends, int clip);

// Unmapped at its position: flag 0x4 set and 0x2 cleared, mapping quality 0,
// no CIGAR, end pos + 1 and the bin of [pos, pos + 1). Everything else stays.
void bam1_make_unmapped(bam1_t* record);

#endif
