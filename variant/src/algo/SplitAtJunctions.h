#ifndef VARIANT_ALGO_SPLITATJUNCTIONS_H
#define VARIANT_ALGO_SPLITATJUNCTIONS_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "algo/assembler/CigarUtils.h"

class BAMRead;
class Read;
struct bam1_t;

// Turns spliced RNA alignments into one read per aligned section, and hard
// clips the ends of reads that run a few bases into an intron another read
// of the window spans, when those bases disagree with the reference. Every
// piece keeps the unclipped start and end of the read it came from: the H
// lengths cover the reference span of what was cut off.

// Reads made here come from and go back to this pool, so that a walk reuses
// the same objects and buffers.
class ReadPieces {
public:
    ReadPieces() = default;
    ReadPieces(const ReadPieces&) = delete;
    ReadPieces& operator=(const ReadPieces&) = delete;
    ~ReadPieces();

    // A new read with the read's name, flag, contig, mapping quality, mate
    // fields, insert size and aux fields (BI / BD cut to the kept bases),
    // the given position and CIGAR, and the bases [qoff, qoff + qlen).
    Read* make(Read* read, int32_t pos, const Cigar& cigar, int32_t qoff, int32_t qlen);
    void release(Read* piece);

private:
    std::vector<BAMRead*> spare_;
    bam1_t* scratch_ = nullptr;
};

// A read (or a piece of one) and the reference window of it to keep.
struct ClippedRead {
    Read* read = nullptr;
    int32_t unclippedStart = 0; // position less the leading S ops
    int32_t unclippedEnd = 0;   // end plus the trailing S ops
    int32_t clipStart = 0;
    int32_t clipEnd = 0;
    int32_t owned = 0;          // 1: read was made here
    int32_t readLength = 0;

    ClippedRead() = default;
    ClippedRead(Read* r, int32_t owned);
    // Cuts the read to [clipStart, clipEnd); the window is reset to the
    // new read's extent.
    void applyClip(ReadPieces& pieces);
};

struct Junction {
    int32_t start;
    int32_t end; // exclusive
    bool operator<(const Junction& o) const
    {
        return start != o.start ? start < o.start : end < o.end;
    }
    bool operator==(const Junction& o) const { return start == o.start && end == o.end; }
};

// The junctions and reads of one window; reset for every window.
class OverhangClipper {
public:
    explicit OverhangClipper(ReadPieces& pieces) : pieces_(&pieces) {}

    void reset(int32_t maxBases, int32_t maxMismatches, const char* refBases, int32_t refStart,
               int32_t refEnd);
    // Clips r against the junctions it overhangs, then queues it.
    void addPiece(const ClippedRead& r);
    // Registers a new junction and clips the queued reads that overhang it.
    void addJunction(const Junction& j);
    void drainInto(std::deque<ClippedRead>& queue);

    size_t pendingCount() const { return pending_.size(); }
    size_t junctionCount() const { return junctionCount_; }
    void clipOverhang(const Junction& j, ClippedRead& r);

private:
    ReadPieces* pieces_;
    int32_t maxBases_ = 40;
    int32_t maxMismatches_ = 1;
    const char* refBases_ = nullptr;
    int32_t refStart_ = 0;
    int32_t refEnd_ = 0;
    std::map<int32_t, std::set<Junction>> junctionsByStart_;
    std::map<int32_t, std::set<Junction>> junctionsByEnd_;
    size_t junctionCount_ = 0;
    std::deque<ClippedRead> pending_;
    std::vector<Junction> found_; // reused by addPiece
};

// One ClippedRead per section of the read between N ops that overlaps
// [lo, hi) (the read itself when it has no N op), handed to the clipper, or
// appended to queue without one. With a clipper, the junctions overlapping
// [lo, hi) are registered.
void splitAtJunctions(Read* read, std::deque<ClippedRead>& queue, int32_t lo, int32_t hi,
                      OverhangClipper* clipper, ReadPieces& pieces);

// The piece of the read made of its ops [first, end).
Read* extractPiece(Read* read, int first, int end, ReadPieces& pieces);

// The read cut to the clipped read's window; the read itself when nothing
// is cut (or nothing would remain).
Read* clipToWindow(const ClippedRead& r, ReadPieces& pieces);

// Folds the D and N ops next to a leading or trailing H into it; returns
// what was folded into the leading H.
int32_t foldClipGaps(Cigar& cigar);

#endif
