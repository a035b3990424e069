#ifndef VARIANT_ALGO_DEMO_SCOREFILE_H
#define VARIANT_ALGO_DEMO_SCOREFILE_H

// The duplicate-marking score file: for every paired read whose mate lies
// far away, one VCF-shaped line filed under the mate's position,
//   MATE_CONTIG  MATE_POS+1  *  *  *  *  *  UNCLIPPED5;END;SCORE;FLAGS;ORDER;NAME
// so that the marking pass learns, at the mate, what it needs of a read it
// has not loaded. Sorted by (contig index, POS) and indexed like a VCF.

#include <cstdint>
#include <vector>

#include "readdata/Contig.h"

class Read;
class VcfChunkSorter;

// The values of one score line; name points into the reader's storage.
struct ScoreRecord {
    int32_t unclipped5 = 0; // 0-based 5' end with soft clips restored
    int32_t end = 0;        // alignment end, exclusive
    int32_t score = 0;      // sum of base qualities of 15 or more
    int32_t flags = 0;      // flag | read marks << 16
    int32_t order = 0;      // 1-based index in the writer's window list
    const char* name = nullptr;
};

struct ScoreWriterParams {
    int32_t pairStartDistThr = 600; // a mate this far or farther gets a line
    int32_t scoreInfoReduce = 1;    // non-zero: only reads that have a twin
};

// The 5' end of a read, soft clips restored: start - leading clip for a
// forward read, end + trailing clip - 1 for a reverse one. May be negative.
int32_t unclipped5(const Read& read);
// Sum of the base qualities of 15 or more.
int32_t qualityScore(Read& read);

// Parses the INFO column of a score line: five signed decimal fields, each
// ended by ';', then the name (the rest of the column, may be empty). False
// when a field is missing, empty, not a number or out of 32-bit range.
bool parseScoreInfo(const char* info, ScoreRecord& out);

// Chooses and formats the lines of one window. Keeps its work list and line
// buffer between windows; one per thread.
class ScoreRecordWriter {
public:
    // reads: the window's reads in position order, all of one contig; lines
    // go to the sorter for the reads that start in [start, end), are paired,
    // carry no bit of mask in their flag word and have a far mate with a
    // known contig. With the reduction on (and fixmate off) a read also
    // needs a neighbour of the same 5' end, mate contig and orientation.
    // contigs: the merged header's, by index.
    void write(const std::vector<Contig>& contigs, uint32_t start, uint32_t end, const std::vector<Read*>& reads,
               uint32_t mask, const ScoreWriterParams& params, bool fixmate, VcfChunkSorter& sorter);

private:
    struct Entry {
        Read* read;
        int32_t unclipped5;
        int32_t mateContig; // -1: none
        int32_t orientation; // bit 0 reverse, bit 1 mate reverse
        int32_t order;      // 1-based list index
    };

    // Formats one line into line_, growing it as needed; returns its length.
    int format(const char* mateContig, const Entry& e);

    std::vector<Entry> entries_;
    std::vector<char> line_ = std::vector<char>(1024);
};

#endif
