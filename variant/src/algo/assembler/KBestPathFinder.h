#ifndef VARIANT_ALGO_ASSEMBLER_KBESTPATHFINDER_H
#define VARIANT_ALGO_ASSEMBLER_KBESTPATHFINDER_H

// The best-scoring paths of a sequence graph from the reference source to
// the reference sink, and every root-to-leaf path of a k-mer path graph.

#include <string>
#include <vector>

#include "algo/assembler/SeqGraph.h"

namespace GRAPH {
class KmerPathGraph;
}

struct PathInfo {
    double score = 0.0; // log10 path weight, at most 0
    std::string bases;
    bool isRef = false;            // every edge a reference edge
    bool startsAtRefSource = true;
    bool endsAtRefSink = true;
};

// The maxPaths best paths from the reference source, best first. Each
// edge weighs its multiplicity (at least 0.5) over the weight of its
// source's out-edges that lead on to the sink. The graph must have a
// reference source and sink and no cycle; its vertex ids are renumbered
// 0 .. n-1 in vertex order.
void findKBestPaths(GRAPH::SeqStringGraph& graph, int maxPaths, std::vector<PathInfo>& out, bool trace);

// Every path from each root (valid vertex without in-paths, in index order)
// to a vertex without out-paths; no limit on their number.
void enumerateKmerPathGraphPaths(const GRAPH::KmerPathGraph& graph, std::vector<PathInfo>& out, bool trace);

#endif
