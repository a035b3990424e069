#ifndef VARIANT_ALGO_ASSEMBLER_SEQKMERGRAPHUTIL_H
#define VARIANT_ALGO_ASSEMBLER_SEQKMERGRAPHUTIL_H

// Recovery of dangling branches of a k-mer graph: a read branch that leaves
// the reference path and never returns (a tail), or starts off it and only
// joins later (a head), cannot be part of a haplotype. Each branch is aligned
// against the reference next to where it meets the reference path and, when
// the alignment is simple and agrees at the far end, joined back by one edge.

#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SeqGraph.h"

class KmerTable;

class SeqKmerGraphUtil {
public:
    struct DanglingBranchAlignment {
        std::vector<GRAPH::KmerVertexHandle> branchPath;    // meeting vertex first, dangling vertex last
        std::vector<GRAPH::KmerVertexHandle> referencePath; // meeting vertex first
        std::string branchBases;
        std::string referenceBases;
        Cigar cigar; // branchBases against referenceBases
    };

    // maxHeadMismatches 0 or less: the limit follows the branch's length.
    SeqKmerGraphUtil(GRAPH::SeqKmerGraph& graph, KmerTable& kmerTable, int maxHeadMismatches = -1)
        : maxHeadMismatches(maxHeadMismatches), kmerTable(&kmerTable), graph(&graph)
    {
    }

    // Each returns the number of branches joined.
    int recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);

    int recoverDanglingTail(GRAPH::KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingHead(GRAPH::KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength);
    bool alignDanglingTail(GRAPH::KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength,
                           DanglingBranchAlignment& out);
    bool alignDanglingHead(GRAPH::KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength,
                           DanglingBranchAlignment& out);
    int mergeDanglingTail(const DanglingBranchAlignment& alignment);
    int mergeDanglingHead(DanglingBranchAlignment& alignment);
    // Lengthens the head's branch by n vertices whose k-mers run into the
    // reference bases above it.
    bool extendHeadBranch(DanglingBranchAlignment& alignment, int n);

    int maxHeadMismatches;
    KmerTable* kmerTable;
    GRAPH::SeqKmerGraph* graph;

private:
    void alignBranch(DanglingBranchAlignment& out);
    void addJoinEdge(GRAPH::KmerVertexHandle from, GRAPH::KmerVertexHandle to);
};

#endif
