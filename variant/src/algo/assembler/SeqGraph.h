#ifndef VARIANT_ALGO_ASSEMBLER_SEQGRAPH_H
#define VARIANT_ALGO_ASSEMBLER_SEQGRAPH_H

// The two assembly graphs: the k-mer graph the read-threading builder makes
// and the sequence graph the assembler simplifies and searches. Boost Graph
// stays behind this header; include it only from assembler sources.

#include <boost/graph/adjacency_list.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyArena.h"

struct Kmer;
class Logger;

// The assembler's process-wide log, tag "HCAssembler".
extern Logger hcAssemblerLog;

namespace GRAPH {
enum vertex_data_t { vertex_data };
enum edge_data_t { edge_data };
// Boost's vecS and listS with the blocks taken from the assembly arena.
struct arenaVecS {};
struct arenaListS {};
} // namespace GRAPH

namespace boost {
template <> struct property_kind<GRAPH::vertex_data_t> { typedef vertex_property_tag type; };
template <> struct property_kind<GRAPH::edge_data_t> { typedef edge_property_tag type; };
template <class T> struct container_gen<GRAPH::arenaVecS, T> { typedef std::vector<T, ArenaAllocator<T>> type; };
template <class T> struct container_gen<GRAPH::arenaListS, T> { typedef std::list<T, ArenaAllocator<T>> type; };
template <> struct parallel_edge_traits<GRAPH::arenaVecS> { typedef allow_parallel_edge_tag type; };
template <> struct parallel_edge_traits<GRAPH::arenaListS> { typedef allow_parallel_edge_tag type; };
} // namespace boost

namespace GRAPH {

struct MultiSampleKmerVertex {
    const Kmer* kmer = nullptr;
    char mark = 0;          // '+' on the one vertex of a unique k-mer
    bool onRefEdge = false; // an end of some reference edge
    int id = -1;
    int kmerId = -1;        // id in the KmerTable
};

struct SeqStringVertex {
    std::string sequence;
    char mark = 0;
    uint8_t onRefEdge = 0;
    int id = -1;
};

class SimpleEdge {
public:
    SimpleEdge() = default;
    SimpleEdge(int multiplicity, bool isRef) : multiplicity(multiplicity), isRef(isRef) {}
    virtual ~SimpleEdge();
    virtual std::string edgeLabel() const;

    int multiplicity = 0; // total support
    bool isRef = false;
};

// An edge that also keeps, per sample group, how much support the group
// added: pruning asks how strongly the best-supported groups back the edge.
class MultiSampleEdge : public SimpleEdge {
public:
    ~MultiSampleEdge() override;
    std::string edgeLabel() const override;

    void init(bool isRef, int multiplicity, int singleSampleCapacity);
    void increment(int count)
    {
        multiplicity += count;
        sampleCount += static_cast<uint64_t>(count);
    }
    // Ends the current sample group.
    void flushSampleCount();
    // The smallest of the largest per-group counts kept.
    int pruningCount() const
    {
        return static_cast<int>(singleSampleCapacity == 1 ? largestCount : sampleCountHeap.front());
    }
    // The kept counts, smallest first.
    std::vector<uint64_t> keptCounts() const;

    uint64_t sampleCount = 0;
    uint64_t singleSampleCapacity = 1;
    // With capacity 1 (every caller's) the heap is one value, kept here so
    // that an edge allocates nothing; larger capacities use the min-heap.
    uint64_t largestCount = 0;
    std::vector<uint64_t> sampleCountHeap;
};

// Out- and in-edge vectors, the vertex list and the edge list live in the
// arena of the thread that makes the graph; so do the vertices themselves,
// which addVertex and removeVertex place and remove in Boost's stead.
template <class V, class E>
using GraphStorage = boost::adjacency_list<
    arenaVecS, arenaListS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index1_t, uint64_t, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>,
    boost::no_property, arenaListS>;

template <class V, class E>
class DirectedGraph : public GraphStorage<V, E> {
public:
    typedef GraphStorage<V, E> Storage;
    typedef typename boost::graph_traits<Storage>::vertex_descriptor vertex;
    typedef typename boost::graph_traits<Storage>::edge_descriptor edge;

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph();

    // boost::add_vertex and remove_vertex, with the vertex in the arena.
    // Every vertex of the graph must come from addVertex.
    vertex addVertex();
    void removeVertex(vertex v);

    V& data(vertex v) { return boost::get(vertex_data, *this, v); }
    const V& data(vertex v) const { return boost::get(vertex_data, *this, v); }
    E& data(const edge& e) { return boost::get(edge_data, *this, e); }
    const E& data(const edge& e) const { return boost::get(edge_data, *this, e); }
    // Scratch space of the algorithms.
    boost::default_color_type& color(vertex v) { return boost::get(boost::vertex_color, *this, v); }
    boost::default_color_type& color(const edge& e) { return boost::get(boost::edge_color, *this, e); }
    uint64_t& index(vertex v) { return boost::get(boost::vertex_index1, *this, v); }

    size_t vertexCount() const { return boost::num_vertices(*this); }
    size_t edgeCount() const { return boost::num_edges(*this); }
    size_t inDegree(vertex v) const { return boost::in_degree(v, *this); }
    size_t outDegree(vertex v) const { return boost::out_degree(v, *this); }
    vertex source(const edge& e) const { return boost::source(e, *this); }
    vertex target(const edge& e) const { return boost::target(e, *this); }
    auto vertexRange() const { return boost::make_iterator_range(boost::vertices(*this)); }
    auto edgeRange() const { return boost::make_iterator_range(boost::edges(*this)); }
    auto outEdges(vertex v) const { return boost::make_iterator_range(boost::out_edges(v, *this)); }
    auto inEdges(vertex v) const { return boost::make_iterator_range(boost::in_edges(v, *this)); }
    // The vertices in list order, for walks that edit the graph.
    ArenaVector<vertex> vertexList() const;

    // The first out-edge u -> v, if any.
    bool findEdge(vertex u, vertex v, edge& found) const;
    void removeEdge(const edge& e) { boost::remove_edge(e, *this); }

private:
    typedef typename Storage::stored_vertex StoredVertex;
    ArenaAllocator<StoredVertex> vertexAllocator_;
};

// Fields and operations both assembly graphs share. vertexIdCounter is
// shared by the graphs of one assembly: a new vertex takes its value as id.
template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    typedef typename DirectedGraph<V, E>::vertex vertex;
    typedef typename DirectedGraph<V, E>::edge edge;

    SeqBaseGraph(int kmerSize, int* vertexIdCounter);
    ~SeqBaseGraph() override;

    // Removes v with all its edges; false for the null vertex.
    virtual bool eraseVertex(vertex v);

    // The stored reference ends, else the first vertex that qualifies.
    vertex get_ref_source() const;
    vertex get_ref_sink() const;
    // Whether v itself is the reference source (sink), by the same rule
    // without searching.
    bool isRefSource(vertex v) const;
    bool isRefSink(vertex v) const;
    bool hasRefOutEdge(vertex v) const;
    bool hasRefInEdge(vertex v) const;

    // A vertex appended with the next id of the counter.
    vertex newVertex(V data);
    // A copy that keeps data's id.
    vertex copyVertex(const V& data);
    // u -> v with the template's values, or nothing new when u -> v exists
    // (the existing edge is returned). A reference edge marks both ends.
    edge addEdge(vertex u, vertex v, const E& tmpl);
    // Like addEdge, but an existing edge gains the multiplicity and the
    // reference flag.
    edge addOrUpdateEdge(vertex u, vertex v, int multiplicity, bool isRef);

    int kmerSize;
    vertex refSource;
    vertex refSink;
    int* vertexIdCounter;

protected:
    void setOnRef(vertex v);
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    SeqKmerGraph(int kmerSize, int singleSampleCapacity, int* vertexIdCounter);
    ~SeqKmerGraph() override;

    // An edge value initialised with this graph's capacity, to be used as a
    // template.
    virtual MultiSampleEdge newEdge(bool isRef, int multiplicity) const;

    int singleSampleCapacity;
    int refSourceKmerId = -1;
    int refSinkKmerId = -1;
};

typedef SeqBaseGraph<SeqStringVertex, SimpleEdge> SeqStringGraph;

extern template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
extern template class DirectedGraph<SeqStringVertex, SimpleEdge>;
extern template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;
extern template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;

typedef SeqKmerGraph::vertex KmerVertexHandle;
typedef SeqKmerGraph::edge KmerEdgeHandle;
typedef SeqStringGraph::vertex SeqVertexHandle;
typedef SeqStringGraph::edge SeqEdgeHandle;

// "SeqBaseGraph_kmerSize=<k>_"
std::string graphName(int kmerSize);
template <class V, class E> std::string graphName(const SeqBaseGraph<V, E>& g) { return graphName(g.kmerSize); }
// "SV_<id>_<sequence>" and "MV_<id>_<k-mer>".
std::string vertexName(const SeqStringVertex& v);
std::string vertexName(const MultiSampleKmerVertex& v);
inline std::string edgeLabel(const SimpleEdge& e) { return e.edgeLabel(); }

// The bases along the first reference out-edges from source towards sink.
std::string referencePathBases(const SeqStringGraph& g, SeqVertexHandle source, SeqVertexHandle sink,
                               bool includeStart, bool includeStop);
// Whether the reference path spells the reference haplotype's bases.
bool sanityCheckReferenceGraph(const SeqStringGraph& g, const char* refBases, size_t refLength);

// Colours black every vertex reachable from start through the followed
// directions, white the rest.
void markReachable(SeqKmerGraph& g, KmerVertexHandle start, bool followIn, bool followOut);
void markReachable(SeqStringGraph& g, SeqVertexHandle start, bool followIn, bool followOut);
// Depth-first visit from start over out-edges; sets cyclic on a back edge.
// Only white vertices are visited, so colour the graph white first.
void containsCycle(SeqKmerGraph& g, KmerVertexHandle start, bool& cyclic);
// The whole-graph test: every vertex white, then a visit from each vertex
// still white, in vertex order.
bool hasCycle(SeqKmerGraph& g);

std::ostream& writeKmerGraphDot(const SeqKmerGraph& g, std::ostream& out, int pruneFactor, bool withHeader);
std::ostream& writeSeqGraphDot(const SeqStringGraph& g, std::ostream& out, int pruneFactor, bool withHeader);

} // namespace GRAPH

#endif
