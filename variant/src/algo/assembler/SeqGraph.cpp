/*
 * Stores, edits and walks the directed graphs of the assembler, held in a Boost adjacency list
 * whose vertices come from the graph's own allocator. The k-mer graph and the sequence graph share
 * one set of templates and differ in their vertex and edge types; the k-mer edges also keep counts
 * per sample. On top of this lie the walk along reference edges, the reachability and cycle
 * searches and the Graphviz output. Vertex colours are scratch state shared by the searches, so
 * marks must be read before the next search overwrites them.
 */
#include "algo/assembler/SeqGraph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>

#include "algo/assembler/KmerTable.h"
#include "base/Assert.h"
#include "base/Logger.h"

Logger hcAssemblerLog("HCAssembler");

namespace GRAPH {

// ---- edges -----------------------------------------------------------------

SimpleEdge::~SimpleEdge() = default;

std::string SimpleEdge::edgeLabel() const { return std::to_string(multiplicity); }

MultiSampleEdge::~MultiSampleEdge() = default;

std::string MultiSampleEdge::edgeLabel() const
{
    return SimpleEdge::edgeLabel() + "/" + std::to_string(pruningCount());
}

// The first count goes into both the running sampleCount and the kept counts, so keptCounts has an
// entry even before the first flush. A capacity of 1 needs no heap and uses largestCount alone.
void MultiSampleEdge::init(bool ref, int mult, int capacity)
{
    VASSERT(capacity > 0);
    isRef = ref;
    multiplicity = mult;
    singleSampleCapacity = static_cast<uint64_t>(capacity);
    sampleCount = static_cast<uint64_t>(static_cast<int64_t>(mult));
    sampleCountHeap.clear();
    if (capacity == 1)
        largestCount = sampleCount;
    else
        sampleCountHeap.push_back(sampleCount);
}

// Ends one sample and keeps the largest singleSampleCapacity counts. The greater comparison puts
// the smallest kept count at the heap's front, where it can be dropped: with capacity 2 and counts
// {3, 5}, a sample of 4 makes three entries, 3 is popped and {4, 5} stay.
void MultiSampleEdge::flushSampleCount()
{
    if (singleSampleCapacity == 1) {
        largestCount = std::max(largestCount, sampleCount);
    } else {
        sampleCountHeap.push_back(sampleCount);
        std::push_heap(sampleCountHeap.begin(), sampleCountHeap.end(), std::greater<uint64_t>());
        if (sampleCountHeap.size() > singleSampleCapacity) {
            std::pop_heap(sampleCountHeap.begin(), sampleCountHeap.end(), std::greater<uint64_t>());
            sampleCountHeap.pop_back();
        }
    }
    sampleCount = 0;
}

std::vector<uint64_t> MultiSampleEdge::keptCounts() const
{
    if (singleSampleCapacity == 1)
        return {largestCount};
    std::vector<uint64_t> out = sampleCountHeap;
    std::sort(out.begin(), out.end());
    return out;
}

// ---- graphs ----------------------------------------------------------------

template <class V, class E> DirectedGraph<V, E>::~DirectedGraph()
{
    // Boost's destructor would delete them.
    for (vertex v : this->m_vertices) {
        // The vertices were built in memory from vertexAllocator_, so each is destroyed by hand
        // and its memory returned there.
        auto* sv = static_cast<StoredVertex*>(v);
        sv->~StoredVertex();
        vertexAllocator_.deallocate(sv, 1);
    }
    // Emptying the list leaves Boost's destructor no pointers to delete a second time.
    this->m_vertices.clear();
}

template <class V, class E> typename DirectedGraph<V, E>::vertex DirectedGraph<V, E>::addVertex()
{
    StoredVertex* sv = vertexAllocator_.allocate(1);
    try {
        new (sv) StoredVertex;
        sv->m_position = this->m_vertices.insert(this->m_vertices.end(), sv);
    } catch (...) {
        vertexAllocator_.deallocate(sv, 1);
        throw;
    }
    this->added_vertex(sv);
    return sv;
}

// Like Boost's remove_vertex, this expects a vertex without edges; eraseVertex takes them off
// first. The list entry goes before the destructor runs, because m_position lives inside the
// vertex.
template <class V, class E> void DirectedGraph<V, E>::removeVertex(vertex v)
{
    this->removing_vertex(v, boost::graph_detail::iterator_stability(this->m_vertices));
    auto* sv = static_cast<StoredVertex*>(v);
    this->m_vertices.erase(sv->m_position);
    sv->~StoredVertex();
    vertexAllocator_.deallocate(sv, 1);
}

template <class V, class E>
ArenaVector<typename DirectedGraph<V, E>::vertex> DirectedGraph<V, E>::vertexList() const
{
    ArenaVector<vertex> out;
    out.reserve(vertexCount());
    for (vertex v : vertexRange())
        out.push_back(v);
    return out;
}

template <class V, class E>
bool DirectedGraph<V, E>::findEdge(vertex u, vertex v, edge& found) const
{
    for (const edge& e : outEdges(u)) {
        if (target(e) == v) {
            found = e;
            return true;
        }
    }
    return false;
}

// counter is not owned and must stay valid as long as newVertex is used; graphs given the same
// counter draw distinct ids from it. Null refSource and refSink mean that the ends are worked out
// from the reference edges.
template <class V, class E>
SeqBaseGraph<V, E>::SeqBaseGraph(int k, int* counter)
    : kmerSize(k), refSource(this->null_vertex()), refSink(this->null_vertex()), vertexIdCounter(counter)
{
    VASSERT(kmerSize >= 1);
}

template <class V, class E> SeqBaseGraph<V, E>::~SeqBaseGraph() = default;

template <class V, class E> bool SeqBaseGraph<V, E>::eraseVertex(vertex v)
{
    if (v == this->null_vertex())
        return false;
    // The edges are copied out first, because removing one while iterating over the vertex's edge
    // lists would invalidate the iterators.
    ArenaVector<edge> gone;
    gone.reserve(this->inDegree(v) + this->outDegree(v));
    for (const edge& e : this->inEdges(v))
        gone.push_back(e);
    for (const edge& e : this->outEdges(v))
        if (this->target(e) != v) // a self-loop is already listed
            gone.push_back(e);
    for (const edge& e : gone)
        this->removeEdge(e);
    // Never leave a stored end pointing at a destroyed vertex.
    if (refSource == v)
        refSource = this->null_vertex();
    if (refSink == v)
        refSink = this->null_vertex();
    this->removeVertex(v);
    return true;
}

template <class V, class E> bool SeqBaseGraph<V, E>::hasRefOutEdge(vertex v) const
{
    for (const edge& e : this->outEdges(v))
        if (this->data(e).isRef)
            return true;
    return false;
}

template <class V, class E> bool SeqBaseGraph<V, E>::hasRefInEdge(vertex v) const
{
    for (const edge& e : this->inEdges(v))
        if (this->data(e).isRef)
            return true;
    return false;
}

// A stored source settles the question. Otherwise reference edges must leave the vertex and none
// enter it: on a reference path A, B, C that is A. A lone vertex without edges counts as source
// and, by isRefSink, as sink too.
template <class V, class E> bool SeqBaseGraph<V, E>::isRefSource(vertex v) const
{
    if (refSource != this->null_vertex())
        return v == refSource;
    return !hasRefInEdge(v) && (hasRefOutEdge(v) || this->vertexCount() == 1);
}

template <class V, class E> bool SeqBaseGraph<V, E>::isRefSink(vertex v) const
{
    if (refSink != this->null_vertex())
        return v == refSink;
    return !hasRefOutEdge(v) && (hasRefInEdge(v) || this->vertexCount() == 1);
}

// Without a stored source this scans in vertex order and takes the first match; the result is null
// when no vertex qualifies.
template <class V, class E> typename SeqBaseGraph<V, E>::vertex SeqBaseGraph<V, E>::get_ref_source() const
{
    if (refSource != this->null_vertex())
        return refSource;
    for (vertex v : this->vertexRange())
        if (isRefSource(v))
            return v;
    return this->null_vertex();
}

template <class V, class E> typename SeqBaseGraph<V, E>::vertex SeqBaseGraph<V, E>::get_ref_sink() const
{
    if (refSink != this->null_vertex())
        return refSink;
    for (vertex v : this->vertexRange())
        if (isRefSink(v))
            return v;
    return this->null_vertex();
}

// Overwrites the id in d with the next one from the counter, whereas copyVertex keeps the id it is
// given, so a copy keeps its name.
template <class V, class E> typename SeqBaseGraph<V, E>::vertex SeqBaseGraph<V, E>::newVertex(V d)
{
    d.id = (*vertexIdCounter)++;
    vertex v = this->addVertex();
    this->data(v) = std::move(d);
    return v;
}

template <class V, class E> typename SeqBaseGraph<V, E>::vertex SeqBaseGraph<V, E>::copyVertex(const V& d)
{
    vertex v = this->addVertex();
    this->data(v) = d;
    return v;
}

template <class V, class E> void SeqBaseGraph<V, E>::setOnRef(vertex v) { this->data(v).onRefEdge = 1; }

namespace {

// Takes only the flag, multiplicity and capacity from the template; the kept counts start anew
// from the multiplicity instead of being copied.
void initEdge(MultiSampleEdge& e, const MultiSampleEdge& tmpl)
{
    e.init(tmpl.isRef, tmpl.multiplicity, static_cast<int>(tmpl.singleSampleCapacity));
}

void initEdge(SimpleEdge& e, const SimpleEdge& tmpl)
{
    e.multiplicity = tmpl.multiplicity;
    e.isRef = tmpl.isRef;
}

} // namespace

// An existing edge from u to v is returned as it is and tmpl is ignored, so neither its
// multiplicity nor its reference flag changes.
template <class V, class E>
typename SeqBaseGraph<V, E>::edge SeqBaseGraph<V, E>::addEdge(vertex u, vertex v, const E& tmpl)
{
    edge e;
    if (this->findEdge(u, v, e))
        return e;
    e = boost::add_edge(u, v, *this).first;
    initEdge(this->data(e), tmpl);
    if (tmpl.isRef) {
        setOnRef(u);
        setOnRef(v);
    }
    return e;
}

// Unlike addEdge, a second call adds up: multiplicity 3 and then 2 gives one edge with 5. An
// update can raise the reference flag but not lower it.
template <class V, class E>
typename SeqBaseGraph<V, E>::edge SeqBaseGraph<V, E>::addOrUpdateEdge(vertex u, vertex v, int multiplicity,
                                                                      bool isRef)
{
    edge e;
    if (this->findEdge(u, v, e)) {
        E& d = this->data(e);
        d.multiplicity += multiplicity;
        d.isRef = d.isRef || isRef;
        return e;
    }
    e = boost::add_edge(u, v, *this).first;
    E& d = this->data(e);
    d.multiplicity = multiplicity;
    d.isRef = isRef;
    if (isRef) {
        setOnRef(u);
        setOnRef(v);
    }
    return e;
}

template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
template class DirectedGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;
template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;

SeqKmerGraph::SeqKmerGraph(int k, int capacity, int* counter)
    : SeqBaseGraph(k, counter), singleSampleCapacity(capacity)
{
}

SeqKmerGraph::~SeqKmerGraph() = default;

MultiSampleEdge SeqKmerGraph::newEdge(bool isRef, int multiplicity) const
{
    MultiSampleEdge e;
    e.init(isRef, multiplicity, singleSampleCapacity);
    return e;
}

// ---- names -------------------------------------------------------------------

std::string graphName(int kmerSize) { return "SeqBaseGraph_kmerSize=" + std::to_string(kmerSize) + "_"; }

std::string vertexName(const SeqStringVertex& v) { return "SV_" + std::to_string(v.id) + "_" + v.sequence; }

std::string vertexName(const MultiSampleKmerVertex& v)
{
    return "MV_" + std::to_string(v.id) + "_" + std::string(v.kmer->bases, v.kmer->length);
}

// ---- reference path ----------------------------------------------------------

namespace {

// v is passed by value, so next may be the caller's own v, as in the loop of referencePathBases.
// On false next is unchanged.
bool firstRefTarget(const SeqStringGraph& g, SeqVertexHandle v, SeqVertexHandle& next)
{
    for (const SeqEdgeHandle& e : g.outEdges(v)) {
        if (g.data(e).isRef) {
            next = g.target(e);
            return true;
        }
    }
    return false;
}

} // namespace

// Joins the sequences along the reference edges from source to sink. For AC, GT, T the result is
// ACGTT with both ends and GT with neither. source must not be null when includeStart is set,
// because its data is read at once.
std::string referencePathBases(const SeqStringGraph& g, SeqVertexHandle source, SeqVertexHandle sink,
                               bool includeStart, bool includeStop)
{
    std::string out;
    if (includeStart)
        out += g.data(source).sequence;
    else if (source == g.null_vertex())
        return out;
    SeqVertexHandle v;
    if (!firstRefTarget(g, source, v))
        return out;
    while (v != g.null_vertex() && v != sink) {
        out += g.data(v).sequence;
        // When the reference edges run out before sink, the bases gathered so far are returned and
        // sink is not appended.
        if (!firstRefTarget(g, v, v))
            return out;
    }
    if (v == sink && includeStop)
        out += g.data(sink).sequence;
    return out;
}

bool sanityCheckReferenceGraph(const SeqStringGraph& g, const char* refBases, size_t refLength)
{
    const SeqVertexHandle source = g.get_ref_source();
    const SeqVertexHandle sink = g.get_ref_sink();
    VASSERT(source != g.null_vertex());
    VASSERT(sink != g.null_vertex());
    const std::string path = referencePathBases(g, source, sink, true, true);
    if (std::strncmp(path.c_str(), refBases, refLength) == 0)
        return true;
    if (hcAssemblerLog.threshold() >= static_cast<int>(Logger::DEBUG)) {
        char msg[1024];
        // snprintf cuts the message to fit msg, and the precision refLength allows refBases to
        // come without a terminator.
        std::snprintf(msg, sizeof msg,
                      "Mismatch between the reference haplotype and the reference path. for graph %s graph = %s "
                      "haplotype = %.*s",
                      graphName(g).c_str(), path.c_str(), static_cast<int>(refLength), refBases);
        hcAssemblerLog.log(Logger::DEBUG, msg);
    }
    return false;
}

// ---- reachability and cycles ---------------------------------------------------

namespace {

// After the search black means reached from start and white not reached. With both flags set,
// everything connected to start is reached, whatever the direction of the edges.
template <class G> void markReachableImpl(G& g, typename G::vertex start, bool followIn, bool followOut)
{
    for (auto v : g.vertexRange())
        g.color(v) = boost::white_color;
    ArenaVector<typename G::vertex> stack;
    stack.reserve(std::max<size_t>(1, g.vertexCount() / 2));
    stack.push_back(start);
    g.color(start) = boost::gray_color;
    while (!stack.empty()) {
        // Neighbours are coloured only when popped, so a vertex can be on the stack twice. The
        // second pop finds no white neighbour left, because those pushed by the first pop lay
        // above it and are done.
        const auto v = stack.back();
        stack.pop_back();
        if (followOut)
            for (const auto& e : g.outEdges(v))
                if (g.color(g.target(e)) == boost::white_color)
                    stack.push_back(g.target(e));
        if (followIn)
            for (const auto& e : g.inEdges(v))
                if (g.color(g.source(e)) == boost::white_color)
                    stack.push_back(g.source(e));
        g.color(v) = boost::black_color;
    }
}

} // namespace

void markReachable(SeqKmerGraph& g, KmerVertexHandle start, bool followIn, bool followOut)
{
    markReachableImpl(g, start, followIn, followOut);
}

void markReachable(SeqStringGraph& g, SeqVertexHandle start, bool followIn, bool followOut)
{
    markReachableImpl(g, start, followIn, followOut);
}

// The caller whitens the vertices beforehand; those already black are skipped as done. cyclic is
// set but not cleared, so it has to come in as false.
void containsCycle(SeqKmerGraph& g, KmerVertexHandle start, bool& cyclic)
{
    // Boost's depth-first visit, with its stack in the arena: grey while on
    // the path, black when done; an edge to a grey vertex closes a cycle.
    typedef boost::graph_traits<SeqKmerGraph::Storage>::out_edge_iterator Iter;
    struct Frame {
        KmerVertexHandle v;
        Iter next, end;
    };
    ArenaVector<Frame> stack;
    g.color(start) = boost::gray_color;
    const auto [first, last] = boost::out_edges(start, g);
    stack.push_back(Frame{start, first, last});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.end) {
            g.color(f.v) = boost::black_color;
            stack.pop_back();
            continue;
        }
        // The iterator moves on before a push, because push_back may move the frames and leave f
        // dangling; when the frame is on top again it continues with the next edge.
        const KmerVertexHandle t = g.target(*f.next++);
        const boost::default_color_type c = g.color(t);
        if (c == boost::white_color) {
            g.color(t) = boost::gray_color;
            const auto [tFirst, tLast] = boost::out_edges(t, g);
            stack.push_back(Frame{t, tFirst, tLast});
        } else if (c == boost::gray_color) {
            cyclic = true;
        }
    }
}

// One start may reach only part of the graph, so a vertex still white starts a new visit on the
// same colours. With edges A to B, A to C, B to D and C to D, the second arrival at D finds it
// black, not grey, and no cycle is reported.
bool hasCycle(SeqKmerGraph& g)
{
    for (KmerVertexHandle v : g.vertexRange())
        g.color(v) = boost::white_color;
    bool cyclic = false;
    for (KmerVertexHandle v : g.vertexRange()) {
        if (g.color(v) == boost::white_color)
            containsCycle(g, v, cyclic);
        if (cyclic)
            break;
    }
    return cyclic;
}

// ---- Graphviz --------------------------------------------------------------------

namespace {

template <class G> void writeDotEdges(const G& g, std::ostream& out, int pruneFactor)
{
    for (const auto& e : g.edgeRange()) {
        const auto& d = g.data(e);
        const std::string from = vertexName(g.data(g.source(e)));
        const std::string to = vertexName(g.data(g.target(e)));
        out << '\t' << from << " -> " << to << " [";
        if (d.multiplicity > 0 && d.multiplicity < pruneFactor)
            out << "style=dotted,color=grey,";
        out << "label=\"" << d.edgeLabel() << "\"];\n";
        // In a plain digraph a repeated edge statement draws a second arrow, so a reference edge
        // shows its label on one and red on the other.
        if (d.isRef)
            out << '\t' << from << " -> " << to << " [color=red];\n";
    }
}

template <class G, class Label>
std::ostream& writeDot(const G& g, std::ostream& out, int pruneFactor, bool withHeader, Label label)
{
    // Without the header only the statements are written, so a caller can enclose several graphs
    // in one digraph.
    if (withHeader)
        out << "digraph assemblyGraphs {\n";
    writeDotEdges(g, out, pruneFactor);
    for (const auto v : g.vertexRange()) {
        const auto& d = g.data(v);
        out << '\t' << vertexName(d) << " [label=\"" << label(v);
        if (d.mark)
            out << d.mark;
        out << "\",shape=box]\n";
    }
    if (withHeader)
        out << "}\n";
    return out;
}

} // namespace

std::ostream& writeKmerGraphDot(const SeqKmerGraph& g, std::ostream& out, int pruneFactor, bool withHeader)
{
    return writeDot(g, out, pruneFactor, withHeader, [&g](KmerVertexHandle v) {
        // Along an edge a k-mer repeats all but the first base of its predecessor, so its last
        // base is enough: ACG followed by CGT is shown as ACG and T. The length must be at least 1
        // for that base to exist.
        const Kmer* k = g.data(v).kmer;
        return g.inDegree(v) > 0 ? std::string(1, k->bases[k->length - 1]) : std::string(k->bases, k->length);
    });
}

std::ostream& writeSeqGraphDot(const SeqStringGraph& g, std::ostream& out, int pruneFactor, bool withHeader)
{
    return writeDot(g, out, pruneFactor, withHeader, [&g](SeqVertexHandle v) { return g.data(v).sequence; });
}

} // namespace GRAPH
