#ifndef VARIANT_ALGO_PHASER_FEATURETHREADPHASER_H
#define VARIANT_ALGO_PHASER_FEATURETHREADPHASER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"

struct XShape;

// One region's features, read threads and their graph. The caller owns the
// features and threads and keeps them alive while the context lives.
class FeatureThreadPhaser {
public:
    using Vertex = FeatureThreadGraph::Vertex;

    FeatureThreadPhaser(const std::vector<Feature>& features, const std::vector<ReadFeatureThread>& threads,
                        int32_t pruneFactor, double pruneRatio);
    ~FeatureThreadPhaser();

    const std::vector<Feature>& features; // per window in order, one per centre
    const std::vector<ReadFeatureThread>& threads;
    int32_t prune_factor;
    double prune_ratio;
    bool debug = false; // debug lines on standard error and graph dumps
    std::string name;   // the region's, in dump file names
    // Where the graph dumps go; empty: the system's temporary directory.
    std::string dumpDir;

    std::map<Feature, size_t> featureIndex; // feature to its position in features
    // Per feature position: (thread index, position in the thread).
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> occurrences;
    std::unique_ptr<FeatureThreadGraph> graph;

    // A vertex per decided feature, an edge per adjacent decided pair of a
    // thread, weighted by the number of such pairs.
    void initFtGraph();
    void indexFeatures();
    // Keeps the edges that carry prune_factor threads or prune_ratio of
    // their source's in- or out-total.
    void pruneFtGraph();
    // initFtGraph, indexFeatures, pruneFtGraph, then the splitting at x
    // shapes, with the dumps when debugging.
    void buildSplitGraph();
    // Gives every linked pair of branches through a shared stretch its own
    // copy of the stretch.
    void splitByReadThread();

    // Whether an x shape starts at v; fills its chain, features, len,
    // priority and stage 0.
    bool findXShape(Vertex v, XShape& x) const;
    // False when the shape lost its branches; otherwise fills the branch
    // lists and zero cells.
    bool prepareXShape(XShape& x) const;

    struct Branch {
        uint64_t id;                  // edge index at the start vertex
        std::vector<Vertex> frontier; // ascending
    };
    // The branches of v that thread r can take from position pos on, walking
    // forward along out-edges or backward along in-edges until one is left
    // or the thread ends.
    void match(Vertex v, const std::vector<Feature>& r, int pos, bool forward, std::vector<Branch>& branches) const;
    // Counts the threads that carry the whole chain and continue into one
    // in- and one out-branch.
    void countXShapeThreads(XShape& x) const;
    // Sets the link bits; whether the shape can be split.
    bool decideLinks(XShape& x) const;
    // Cuts the chain off its branches and joins each linked pair through
    // the chain (first pair) or a copy of it.
    void rewireXShape(const XShape& x);

    // Writes the graph to "<dumpDir>/<file>"; a file that cannot be written
    // is reported and skipped.
    void dumpGraph(const std::string& file) const;

private:
    void printBranchLists(const XShape& x) const;
};

#endif
