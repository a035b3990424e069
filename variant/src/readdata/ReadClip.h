#ifndef VARIANT_READDATA_READCLIP_H
#define VARIANT_READDATA_READCLIP_H

#include <cstdint>
#include <utility>
#include <vector>

class Read;

// The part of a read that lies in a region: its read offsets [qstart, qstop)
// and reference range [rstart, rstop). The clips of two overlapping mates can
// be linked so that the qualities of the bases both read are capped and the
// shared bases do not count twice.
struct ReadClip {
    Read* read = nullptr; // not owned
    int32_t qstart = 0;
    int32_t qstop = 0;
    uint32_t rstart = 0;
    uint32_t rstop = 0;
    ReadClip* mate = nullptr;
    int32_t mateOffset = 0; // overlap start, from qstart
    int32_t mateLen = 0;    // overlap length in read bases
    // Where reference positions start and end when read offsets are found by
    // walking the CIGAR.
    uint32_t alignStart = 0;
    uint32_t alignEnd = 0;
    uint8_t matchCap = 20;    // overlap quality cap where the mates agree
    uint8_t mismatchCap = 0;  // where they differ
    uint8_t indelCap = 255;   // insertion/deletion quality cap; above 221 none

    // Flags of clipToWindowMinQual.
    enum : int {
        ALIGNED_ONLY = 1,  // leave soft-clipped bases out
        FRAGMENT_ONLY = 2, // soft clips only for normal pairs, cut at the fragment
        NO_SHIFT = 4,      // keep good bases that lie wholly in the leading clip where they are
    };

    // False when the read does not reach into [beg, end).
    static bool clipToWindow(Read* read, uint32_t beg, uint32_t end, ReadClip& clip);
    // Like clipToWindow with soft-clipped bases taken as aligned next to the
    // alignment, and the clip narrowed to the bases of quality >= minQual.
    static bool clipToWindowMinQual(Read* read, uint32_t beg, uint32_t end, int minQual,
                                    ReadClip& clip, int flags);

    // The clip's qualities (qstop - qstart of them): a pointer into the read,
    // or buffer (at least that long) when the overlap caps change them.
    static const uint8_t* getQuals(uint8_t* buffer, const ReadClip& clip);
    // The quality at read offset x, capped in the overlap.
    static uint8_t getQual(const ReadClip& clip, int32_t x);
    // Insertion / deletion qualities as phred+33 text, "N" for each base of a
    // read without them; capped in the overlap.
    static const char* getInsQuals(char* buffer, const ReadClip& clip);
    static const char* getDelQuals(char* buffer, const ReadClip& clip);
};

// Three-way order of reads: forward before reverse, then name, flag, mapq,
// mtid, mpos, isize.
int compareReads(const Read* a, const Read* b);
// rstart (unsigned), then the read order.
bool readClipLess(const ReadClip& a, const ReadClip& b);

// Clips of the reads that reach into [beg, end), in clip order.
void makeReadClips(uint32_t beg, uint32_t end, const std::vector<Read*>& reads,
                   std::vector<ReadClip>& clips);
// makeReadClips, plus for each clip the index of the clip of the same name
// (its mate), or -1.
void pairOverlappingClips(uint32_t beg, uint32_t end, const std::vector<Read*>& reads,
                          std::vector<ReadClip>& clips, std::vector<int>& mates);
void makeReadClipsMinQual(uint32_t beg, uint32_t end, int minQual,
                          const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                          int flags);
// Links the clips of mates whose overlap lies in the clips. The vector must
// not move its elements while the links are in use.
void pairOverlappingClipsByName(std::vector<ReadClip>& clips, uint8_t matchCap,
                                uint8_t mismatchCap, uint8_t indelCap);
// Whole-read clips of the mates of the region's reads, linked to the region
// clips; mateClips is sized up front so the links stay valid.
void makePairedReadClips(std::vector<ReadClip>& regionClips, const std::vector<Read*>& reads,
                         std::vector<ReadClip>& mateClips, uint8_t matchCap,
                         uint8_t mismatchCap, uint8_t indelCap);
// A clip of [beg, end) around an event at site, padded by pad.
bool clipReadWithSoftClips(Read* read, uint32_t beg, uint32_t end, uint32_t site, int pad,
                           int minQual, ReadClip& clip);

// Mates found by name move from reads to pairs, the earlier read first.
typedef std::vector<std::pair<Read*, Read*>> ReadPairs;
// Mates whose first read reaches its mate's start.
void pairOverlappingMates(std::vector<Read*>& reads, ReadPairs& pairs);
// Paired reads whose earlier mate ends after the later one starts.
void pairMatesForPileup(std::vector<Read*>& reads, ReadPairs& pairs);
// Paired reads whose flag word has no bit of mask.
void collectMatePairs(std::vector<Read*>& reads, ReadPairs& pairs, uint32_t mask);

#endif
