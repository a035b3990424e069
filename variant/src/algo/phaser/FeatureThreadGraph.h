#ifndef VARIANT_ALGO_PHASER_FEATURETHREADGRAPH_H
#define VARIANT_ALGO_PHASER_FEATURETHREADGRAPH_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One centre of one clustering window: locus is the window's key (its first
// variant's position), allele the centre index; a negative allele means
// undecided and occurs only in read threads.
struct Feature {
    int32_t locus = 0;
    int32_t allele = 0;

    bool operator==(const Feature& o) const { return locus == o.locus && allele == o.allele; }
    bool operator!=(const Feature& o) const { return !(*this == o); }
    bool operator<(const Feature& o) const { return locus != o.locus ? locus < o.locus : allele < o.allele; }
};

// A read reduced to the centre it agrees with in each window it overlaps,
// in window order.
struct ReadFeatureThread {
    std::vector<Feature> features;
    std::string name;
};

// Directed graph of features. Vertices are indices and are never removed.
// Each vertex keeps its out- and in-edges in insertion order, all edges sit
// in one list in insertion order, and an edge keeps its identity until it is
// removed (ids are never reused, so a removed edge's weight cannot reappear).
// There is at most one edge per source and target.
class FeatureThreadGraph {
public:
    using Vertex = size_t;

    Vertex addNode(const Feature& feature);
    // Adds w to the edge u -> v (made with weight 0 when missing) and to the
    // out-total of u and the in-total of v.
    void addEdge(Vertex u, Vertex v, int32_t w);
    // Removes the edges u -> v; the order of the others is kept.
    void removeEdges(Vertex u, Vertex v);

    size_t vertexCount() const { return features_.size(); }
    size_t edgeCount() const { return edgeOrder_.size(); }
    size_t outDegree(Vertex v) const { return out_[v].size(); }
    size_t inDegree(Vertex v) const { return in_[v].size(); }
    // The i-th out-edge's target and the i-th in-edge's source.
    Vertex outNeighbour(Vertex v, size_t i) const { return edges_[out_[v][i]].target; }
    Vertex inNeighbour(Vertex v, size_t i) const { return edges_[in_[v][i]].source; }
    bool hasEdge(Vertex u, Vertex v) const { return findEdge(u, v) != kNoEdge; }
    // Weight of u -> v; 0 when there is no such edge.
    int32_t weight(Vertex u, Vertex v) const;
    const Feature& feature(Vertex v) const { return features_[v]; }
    const std::vector<Feature>& v2features() const { return features_; }
    int32_t inTotal(Vertex v) const { return inTotal_[v]; }
    int32_t outTotal(Vertex v) const { return outTotal_[v]; }

    struct Edge {
        Vertex source;
        Vertex target;
        int32_t weight;
    };
    // Calls f(edge) for every edge in edge-list order.
    template <class F> void forEachEdge(F&& f) const
    {
        for (uint32_t id : edgeOrder_)
            f(edges_[id]);
    }

    // The graph in Graphviz dot form; false when the stream reports an error.
    bool dumpFtGraph(FILE* out) const;

private:
    static constexpr uint32_t kNoEdge = UINT32_MAX;
    uint32_t findEdge(Vertex u, Vertex v) const;

    std::vector<Feature> features_;
    std::vector<int32_t> inTotal_;
    std::vector<int32_t> outTotal_;
    std::vector<std::vector<uint32_t>> out_; // edge ids
    std::vector<std::vector<uint32_t>> in_;
    std::vector<Edge> edges_;      // by id, removed ones included
    std::vector<uint32_t> edgeOrder_; // live ids in insertion order
};

#endif
