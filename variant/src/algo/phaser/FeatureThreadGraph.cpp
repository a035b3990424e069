/*
 * Stores a weighted directed graph as adjacency lists of edge ids that point into one growing edge
 * array. Adding an edge first looks for an existing id and raises its weight; removing one only
 * unlinks the id from its two endpoints and from the live order, so the ids in the other lists
 * stay valid.
 */
#include "algo/phaser/FeatureThreadGraph.h"

#include <algorithm>

#include "base/Assert.h"

FeatureThreadGraph::Vertex FeatureThreadGraph::addNode(const Feature& feature)
{
    const Vertex v = out_.size();
    VASSERT(v == features_.size());
    out_.emplace_back();
    in_.emplace_back();
    features_.push_back(feature);
    inTotal_.push_back(0);
    outTotal_.push_back(0);
    return v;
}

uint32_t FeatureThreadGraph::findEdge(Vertex u, Vertex v) const
{
    // Out-edges only reach the next window's features: a short scan.
    for (uint32_t id : out_[u])
        if (edges_[id].target == v)
            return id;
    return kNoEdge;
}

void FeatureThreadGraph::addEdge(Vertex u, Vertex v, int32_t w)
{
    VASSERT(u < features_.size() && v < features_.size());
    uint32_t id = findEdge(u, v);
    // A new edge starts at weight 0 and shares the addition below, so adding 1 twice to a missing
    // edge ends at weight 2.
    if (id == kNoEdge) {
        VASSERT(edges_.size() < kNoEdge);
        id = static_cast<uint32_t>(edges_.size());
        edges_.push_back({u, v, 0});
        out_[u].push_back(id);
        in_[v].push_back(id);
        edgeOrder_.push_back(id);
    }
    edges_[id].weight += w;
    outTotal_[u] += w;
    inTotal_[v] += w;
}

// The totals of u and v are left alone, so after a removal they sum what was added, not what
// remains.
void FeatureThreadGraph::removeEdges(Vertex u, Vertex v)
{
    const auto joins = [&](uint32_t id) { return edges_[id].source == u && edges_[id].target == v; };
    const auto drop = [&](std::vector<uint32_t>& ids) { ids.erase(std::remove_if(ids.begin(), ids.end(), joins), ids.end()); };
    drop(out_[u]);
    drop(in_[v]);
    drop(edgeOrder_);
}

// A 0 can also be a real edge of weight 0; hasEdge tells the two apart.
int32_t FeatureThreadGraph::weight(Vertex u, Vertex v) const
{
    const uint32_t id = findEdge(u, v);
    return id == kNoEdge ? 0 : edges_[id].weight;
}

bool FeatureThreadGraph::dumpFtGraph(FILE* out) const
{
    fputs("digraph FeatureThread{", out);
    for (Vertex i = 0; i < features_.size(); i++) {
        const Feature& f = features_[i];
        fprintf(out, "\tV%d [%s label=\"V%d_%d_%d\"];\n", static_cast<int>(i), f.allele == 0 ? "shape=box" : "",
                static_cast<int>(i), f.locus, f.allele);
    }
    forEachEdge([&](const Edge& e) {
        const bool firstCentres = features_[e.source].allele == 0 && features_[e.target].allele == 0;
        fprintf(out, "\tV%d -> V%d [color=%s label=\"%d\"];\n", static_cast<int>(e.source),
                static_cast<int>(e.target), firstCentres ? "red" : "blue", e.weight);
    });
    fputs("}", out);
    return !ferror(out);
}
