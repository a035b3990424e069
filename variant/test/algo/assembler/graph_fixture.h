#ifndef VARIANT_TEST_ALGO_ASSEMBLER_GRAPH_FIXTURE_H
#define VARIANT_TEST_ALGO_ASSEMBLER_GRAPH_FIXTURE_H

// Small hand-made assembly graphs for the graph tests.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/KmerTable.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqGraph.h"

namespace asmtest {

// A k-mer graph over k-mers given as text; the texts live as long as the
// fixture.
struct KmerGraphFixture {
    explicit KmerGraphFixture(int k, int capacity = 1) : graph(k, capacity, &counter) {}

    GRAPH::KmerVertexHandle add(const std::string& kmer)
    {
        const std::string& s = texts.emplace_back(kmer);
        GRAPH::MultiSampleKmerVertex d;
        d.kmerId = table.intern(s.data(), s.size(), kmerHash(s.data(), s.size()));
        d.kmer = table.entry(d.kmerId).kmer;
        return graph.newVertex(d);
    }
    GRAPH::KmerEdgeHandle edge(GRAPH::KmerVertexHandle u, GRAPH::KmerVertexHandle v, int multiplicity,
                               bool isRef = false)
    {
        return graph.addEdge(u, v, graph.newEdge(isRef, multiplicity));
    }

    std::deque<std::string> texts;
    KmerTable table;
    int counter = 0;
    GRAPH::SeqKmerGraph graph;
};

// A sequence graph; ids come from the fixture's counter.
struct SeqGraphFixture {
    explicit SeqGraphFixture(int k = 3) : graph(k, &counter) {}

    GRAPH::SeqVertexHandle add(const std::string& seq)
    {
        GRAPH::SeqStringVertex d;
        d.sequence = seq;
        return graph.newVertex(d);
    }
    GRAPH::SeqEdgeHandle edge(GRAPH::SeqVertexHandle u, GRAPH::SeqVertexHandle v, int multiplicity,
                              bool isRef = false)
    {
        return graph.addOrUpdateEdge(u, v, multiplicity, isRef);
    }

    int counter = 0;
    GRAPH::SeqStringGraph graph;
};

// The graph as text: vertices "id:sequence" in list order, then edges
// "id->id:multiplicity" with "R" for reference edges, in edge-list order.
inline std::string describe(const GRAPH::SeqStringGraph& g)
{
    std::string out;
    for (auto v : g.vertexRange())
        out += std::to_string(g.data(v).id) + ":" + g.data(v).sequence + " ";
    out += "|";
    for (const auto& e : g.edgeRange()) {
        out += " " + std::to_string(g.data(g.source(e)).id) + "->" + std::to_string(g.data(g.target(e)).id) +
               ":" + std::to_string(g.data(e).multiplicity) + (g.data(e).isRef ? "R" : "");
    }
    return out;
}

inline std::string describe(const GRAPH::SeqKmerGraph& g)
{
    std::string out;
    for (auto v : g.vertexRange()) {
        const Kmer* k = g.data(v).kmer;
        out += std::to_string(g.data(v).id) + ":" + std::string(k->bases, k->length) + " ";
    }
    out += "|";
    for (const auto& e : g.edgeRange()) {
        out += " " + std::to_string(g.data(g.source(e)).id) + "->" + std::to_string(g.data(g.target(e)).id) +
               ":" + std::to_string(g.data(e).multiplicity) + (g.data(e).isRef ? "R" : "");
    }
    return out;
}

inline const char* const SAMPLE_A = "A";
inline const char* const SAMPLE_B = "B";

// A k-mer graph built from a reference and reads given as text; the texts
// live as long as the fixture.
struct BuildFixture {
    explicit BuildFixture(const std::string& ref) : input(1, 0) { add(ref, UNNAMED_SAMPLE, true); }
    void add(const std::string& bases, const char* sample = SAMPLE_A, bool isRef = false, int start = 0,
             int stop = -1)
    {
        const std::string& s = texts.emplace_back(bases);
        input.addSequence(isRef ? "ref" : "read", sample, s.c_str(), start,
                          stop < 0 ? static_cast<int>(s.size()) : stop, 1, isRef);
    }
    std::unique_ptr<GRAPH::SeqKmerGraph> build(int k, bool startAtKnownVertex = false, bool tolerates = false,
                                               int capacity = 1)
    {
        builder = std::make_unique<ReadSequenceKmerGraphBuilder>(table, input, k, startAtKnownVertex, capacity,
                                                                 tolerates);
        return builder->buildGraph(&counter, 0);
    }

    std::deque<std::string> texts;
    GraphSequenceSet input;
    KmerTable table;
    int counter = 0;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
};

// The nth vertex (in list order) whose k-mer is text.
inline GRAPH::KmerVertexHandle findKmer(const GRAPH::SeqKmerGraph& g, const std::string& text, int nth = 0)
{
    for (auto v : g.vertexRange()) {
        const Kmer* k = g.data(v).kmer;
        if (std::string(k->bases, k->length) == text && nth-- == 0)
            return v;
    }
    return g.null_vertex();
}

} // namespace asmtest

#endif
