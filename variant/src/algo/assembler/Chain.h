#ifndef VARIANT_ALGO_ASSEMBLER_CHAIN_H
#define VARIANT_ALGO_ASSEMBLER_CHAIN_H

// Chains of a k-mer graph (maximal runs of edges without branching) and the
// choice of the weakly supported ones that pruning removes.

#include <utility>
#include <vector>

#include "algo/assembler/SeqGraph.h"

struct Chain {
    // first leaves start; the chain grows while its last vertex has one
    // out-edge and fewer than two in-edges, and stops when it returns to start
    // or reaches stopAt.
    Chain(const GRAPH::SeqKmerGraph& g, GRAPH::KmerVertexHandle start, const GRAPH::KmerEdgeHandle& first,
          GRAPH::KmerVertexHandle stopAt = GRAPH::SeqKmerGraph::null_vertex());

    GRAPH::KmerVertexHandle firstVertex(const GRAPH::SeqKmerGraph& g) const { return g.source(edges.front()); }

    GRAPH::KmerVertexHandle lastVertex;
    ArenaVector<GRAPH::KmerEdgeHandle> edges; // in path order, never empty
};

typedef ArenaVector<Chain> Chains;
typedef ArenaVector<const Chain*> ChainRefs;

// Breadth-first from the vertices without in-edges, in vertex order.
Chains collectChains(const GRAPH::SeqKmerGraph& g);
// The chains of every vertex in vertex order that is a branch point (two or
// more in- or out-edges), the reference source, or a vertex with out-edges
// and no in-edges; chains also end at the reference source. Every edge off
// a cycle of plain vertices lies on exactly one of them.
Chains collectBranchChains(const GRAPH::SeqKmerGraph& g);

// log10 scores of the chain's two ends at error probability p.
std::pair<double, double> scoreChainEnds(const GRAPH::SeqKmerGraph& g, const Chain& chain, double p);

double digamma(double x);
// The error rate rounded to whole Phred units; 0 stays 0.
double phredQuantizedErrorRate(double errorRate);

// The chains, in list order, that a growth from the strongest chain and the
// well-seeded vertices does not accept.
ChainRefs weakChains(const GRAPH::SeqKmerGraph& g, const Chains& chains, int maxVariants,
                     double errorRate, double logOddsThreshold, double seedThreshold);
// weakChains at the error rate the first pass estimates, without chains
// that touch the reference.
ChainRefs adaptiveWeakChains(const GRAPH::SeqKmerGraph& g, const Chains& chains, int maxVariants,
                             double initialErrorRate, double logOddsThreshold, double seedThreshold);
// Largest edge multiplicity, then more edges, then the greater first k-mer.
const Chain* strongestChain(const GRAPH::SeqKmerGraph& g, const Chains& chains);

// Deletes every edge of the chains (once each); vertices stay.
void removeChainEdges(GRAPH::SeqKmerGraph& g, const ChainRefs& chains);

#endif
