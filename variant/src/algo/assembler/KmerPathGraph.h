#ifndef VARIANT_ALGO_ASSEMBLER_KMERPATHGRAPH_H
#define VARIANT_ALGO_ASSEMBLER_KMERPATHGRAPH_H

// The compact graph of the multi-k-mer assembler: vertices are the k-mers
// where a k-mer graph branches (and the reference ends), edges are paths
// carrying every base from their start k-mer to their end k-mer. Indices
// never move: removal only flags, and the deques keep addresses while they
// grow. Everything a graph holds lives in the assembly arena of the thread
// that builds it.

#include <cstdint>
#include <cstdio>
#include <deque>

#include "algo/assembler/AssemblyArena.h"

struct GraphSequence;

namespace GRAPH {

// Where one k-mer occurs in the input sequences.
struct KmerEvidence {
    struct Occurrence {
        const GraphSequence* sequence;
        int offset;
    };
    int length = 0; // the graph's k when the list was made
    ArenaVector<Occurrence> occurrences;
};

struct KmerVertex {
    enum : uint32_t {
        IS_REF = 1u << 0,
        NOT_VALID = 1u << 1,
        UNIQUE_START = 1u << 2,
        UNIQUE_END = 1u << 3,
        MARK_SHIFT = 4,
        MARK_MASK = 7u << MARK_SHIFT,
        REFIDX_SHIFT = 7,
        REFIDX_MASK = 0xffffu << REFIDX_SHIFT,
    };

    bool isRef() const { return flags & IS_REF; }
    bool notValid() const { return flags & NOT_VALID; }
    bool uniqueStart() const { return flags & UNIQUE_START; }
    bool uniqueEnd() const { return flags & UNIQUE_END; }
    void set(uint32_t bit, bool on) { flags = on ? flags | bit : flags & ~bit; }
    // Visit mark of the searches: 0 unvisited, 1 on the search path, 2 done.
    int mark() const { return static_cast<int>((flags & MARK_MASK) >> MARK_SHIFT); }
    void setMark(int m) { flags = (flags & ~MARK_MASK) | (static_cast<uint32_t>(m) << MARK_SHIFT & MARK_MASK); }
    int16_t refidx() const { return static_cast<int16_t>((flags & REFIDX_MASK) >> REFIDX_SHIFT); }
    void setRefidx(int v)
    {
        flags = (flags & ~REFIDX_MASK) | (static_cast<uint32_t>(static_cast<uint16_t>(v)) << REFIDX_SHIFT);
    }

    ArenaVector<int> inPaths;  // paths that end here
    ArenaVector<int> outPaths; // paths that start here
    int refEvidence = -1;      // reference occurrence list, -1 off the reference
    int readEvidence = -1;     // read occurrence list
    uint32_t flags = REFIDX_MASK; // refidx -1, every other bit clear
};

struct KmerPath {
    enum : uint8_t { IS_REF = 1, NOT_VALID = 2, IN_LOOP = 4 };

    bool isRef() const { return flags & IS_REF; }
    bool notValid() const { return flags & NOT_VALID; }
    bool inLoop() const { return flags & IN_LOOP; }
    void set(uint8_t bit, bool on) { flags = static_cast<uint8_t>(on ? flags | bit : flags & ~bit); }

    ArenaString seq; // always longer than k
    int start_kmer_id = -1;
    int end_kmer_id = -1;
    uint8_t flags = 0;
};

class KmerPathGraph {
public:
    KmerPathGraph() = default;
    virtual ~KmerPathGraph();
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;

    // Appends a path; seq is taken over (left empty).
    void addPath(int start_kmer_id, int end_kmer_id, ArenaString& seq, bool isRef);
    // Reference positions from the first reference occurrence, and the
    // unique start and end flags of the reference ends.
    void set_refidx_start_end();
    // Whether a cycle is reachable; marks every back edge found inLoop.
    bool hasLoop();
    // Whether a non-reference path from the reference source adds more or
    // fewer bases than the reference span it bridges, beyond the limit.
    bool hasLongIndel(int maxIndelLength);
    // Joins the two paths through each vertex with one path in and one out;
    // the lower index survives.
    void mergePaths();
    int validKmerCount() const;
    // The text form, and a consistency check on standard error.
    void dump(FILE* out) const;

    int k = 0;
    int ref_source = -1;
    int ref_sink = -1;
    std::deque<KmerVertex, ArenaAllocator<KmerVertex>> kmers;
    std::deque<KmerPath, ArenaAllocator<KmerPath>> paths;
    std::deque<KmerEvidence, ArenaAllocator<KmerEvidence>> evidence;
    int evidenceReuse = -1;
};

} // namespace GRAPH

#endif
