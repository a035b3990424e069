/*
 * Lists the sequences spelled by paths through an assembly graph, in two ways: the best-scoring
 * paths from reference source to reference sink, or all paths of a k-mer path graph up to a limit.
 * Both walk the graph in post-order and give each vertex a list of the paths from it to an end,
 * built by extending the finished lists of its successors. The list at a start vertex therefore
 * holds whole paths. Working lists live in arena containers, and only the start vertices' lists
 * are copied to the caller.
 */
#include "algo/assembler/KBestPathFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/assembler/KmerPathGraph.h"

using GRAPH::SeqEdgeHandle;
using GRAPH::SeqStringGraph;
using GRAPH::SeqVertexHandle;

namespace {

// A path while the search builds it: PathInfo with its bases in the
// assembly arena, copied out only for the paths handed back.
struct PartialPath {
    double score = 0.0;
    ArenaString bases;
    bool isRef = false;
    bool startsAtRefSource = true;
    bool endsAtRefSink = true;
};

typedef ArenaVector<PartialPath> PathList;

void tracePath(size_t i, const PartialPath& p)
{
    std::fprintf(stderr, "%zu bases=%s,%s%s%s,score=%d*.00000001\n", i, p.bases.c_str(), p.isRef ? "R" : "",
                 p.startsAtRefSource ? "S" : "", p.endsAtRefSink ? "E" : "",
                 static_cast<int>(std::llround(p.score * 1e8)));
}

// Adds behind what out already holds; clearing it is left to the callers.
void appendPaths(const PathList& from, std::vector<PathInfo>& out)
{
    out.reserve(out.size() + from.size());
    for (const PartialPath& p : from) {
        PathInfo& o = out.emplace_back();
        o.score = p.score;
        o.bases.assign(p.bases.data(), p.bases.size());
        o.isRef = p.isRef;
        o.startsAtRefSource = p.startsAtRefSource;
        o.endsAtRefSink = p.endsAtRefSink;
    }
}

// Post-order over out-neighbours from root without recursion: visit(v)
// runs once per vertex, after visit has run for every neighbour that was
// not on the current path. neighbours(v, f) calls f for each neighbour.
template <class Neighbours, class Visit>
void postOrder(size_t root, ArenaVector<char>& state, Neighbours neighbours, Visit visit)
{
    // state: 0 new, 1 expanded, 2 done. Neighbours are pushed last first,
    // so vertices are visited in the order a recursive walk would take.
    ArenaVector<size_t> stack(1, root);
    ArenaVector<size_t> next;
    while (!stack.empty()) {
        const size_t v = stack.back();
        // A vertex can be pushed by several predecessors before its first expansion, so leftover
        // copies are dropped here.
        if (state[v] == 2) {
            stack.pop_back();
            continue;
        }
        if (state[v] == 0) {
            state[v] = 1;
            next.clear();
            neighbours(v, [&](size_t w) {
                // A neighbour already in state 1 lies on the current path. Not pushing it is what
                // ends the walk on a cycle; its list is still empty when the vertex is visited, so
                // the edge that closes the cycle adds no path.
                if (state[w] == 0)
                    next.push_back(w);
            });
            stack.insert(stack.end(), next.rbegin(), next.rend());
            continue;
        }
        // Back on top in state 1, the vertex has had its pushed neighbours finished, so their
        // lists are ready for visit.
        stack.pop_back();
        visit(v);
        state[v] = 2;
    }
}

// The selection heap of one vertex: keys are scores in units of 1e-8, so
// scores closer than that compare equal, and the sift rules fix which of
// several equal paths survive the cut.
struct Candidate {
    double edgeScore;
    // Points into the successor's finished list, which no longer changes while the candidate is in
    // the heap.
    const PathList* successor;
    size_t index;
    bool edgeIsRef;
    double score;
};

int64_t heapKey(const Candidate& c) { return std::llround(c.score * 1e8); }

void heapPush(ArenaVector<Candidate>& heap, const Candidate& c)
{
    heap.push_back(c);
    size_t i = heap.size() - 1;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        // An equal key does not move up, so a newcomer stays below an equal parent.
        if (heapKey(heap[i]) <= heapKey(heap[parent]))
            break;
        std::swap(heap[i], heap[parent]);
        i = parent;
    }
}

// Needs a non-empty heap. Among equal children the left one is preferred, and an equal child does
// not displace its parent.
Candidate heapPop(ArenaVector<Candidate>& heap)
{
    const Candidate top = heap.front();
    heap.front() = heap.back();
    heap.pop_back();
    size_t i = 0;
    for (;;) {
        const size_t left = 2 * i + 1, right = left + 1;
        if (left >= heap.size())
            break;
        size_t child = left;
        if (right < heap.size() && heapKey(heap[right]) > heapKey(heap[left]))
            child = right;
        if (heapKey(heap[i]) >= heapKey(heap[child]))
            break;
        std::swap(heap[i], heap[child]);
        i = child;
    }
    return top;
}

} // namespace

void findKBestPaths(SeqStringGraph& g, int maxPaths, std::vector<PathInfo>& out, bool trace)
{
    out.clear();
    const SeqVertexHandle source = g.get_ref_source();
    const SeqVertexHandle sink = g.get_ref_sink();
    const ArenaVector<SeqVertexHandle> vs = g.vertexList();
    ArenaVector<int> formerIds(vs.size());
    for (size_t i = 0; i < vs.size(); ++i) {
        formerIds[i] = g.data(vs[i]).id;
        // The ids become indices into vs, paths and state, which num relies on. They stay that way
        // after the return, also when there is no source; the former ids serve only the trace.
        g.data(vs[i]).id = static_cast<int>(i);
    }
    if (source == g.null_vertex())
        return;
    auto num = [&g](SeqVertexHandle v) { return static_cast<size_t>(g.data(v).id); };

    ArenaVector<PathList> paths(vs.size());
    ArenaVector<char> state(vs.size(), 0);
    // Shared by the visits to save allocations. This works because postOrder finishes one visit
    // before it starts the next.
    ArenaVector<Candidate> heap;
    auto neighbours = [&](size_t v, auto f) {
        for (const SeqEdgeHandle& e : g.outEdges(vs[v]))
            f(num(g.target(e)));
    };
    auto visit = [&](size_t vi) {
        const SeqVertexHandle v = vs[vi];
        PathList& list = paths[vi];
        const std::string& seq = g.data(v).sequence;
        if (g.outDegree(v) == 0) {
            // A dead end other than the sink keeps an empty list, and its predecessors skip it, so
            // only paths that reach the sink survive.
            if (v == sink) {
                PartialPath p;
                p.bases.assign(seq.data(), seq.size());
                p.isRef = true;
                list.push_back(std::move(p));
            }
        } else {
            heap.clear();
            size_t total = 0;
            double weightSum = 0;
            for (const SeqEdgeHandle& e : g.outEdges(v)) {
                const PathList& next = paths[num(g.target(e))];
                if (next.empty())
                    continue;
                // The floor of 0.5 keeps an edge of multiplicity 0 from scoring minus infinity.
                const double weight = std::max(static_cast<double>(g.data(e).multiplicity), 0.5);
                const double edgeScore = std::log10(weight);
                heapPush(heap, {edgeScore, &next, 0, g.data(e).isRef, edgeScore + next[0].score});
                total += next.size();
                // Only edges that lead to the sink count towards the sum. Two such edges of
                // multiplicity 3 and 1 score log10(0.75) and log10(0.25), about -0.125 and -0.602.
                weightSum += weight;
            }
            // Normalised in place: the heap keeps the order it was built in.
            const double norm = std::log10(weightSum);
            for (Candidate& c : heap) {
                c.edgeScore -= norm;
                c.score -= norm;
            }
            // A negative maxPaths counts as 0. Capping at total also guarantees that the loop
            // below does not pop an empty heap.
            const size_t n = std::min(total, static_cast<size_t>(std::max(maxPaths, 0)));
            list.reserve(n);
            // Merges the successors' lists, each already sorted best first. The heap holds the
            // best unused path of each edge, and a popped path is replaced by the next one from
            // the same list. Keeping maxPaths per vertex loses nothing, since a path among the
            // best here continues with one among the best of its successor.
            while (list.size() < n) {
                const Candidate c = heapPop(heap);
                const PartialPath& s = (*c.successor)[c.index];
                PartialPath p;
                p.score = c.edgeScore + s.score;
                p.bases.reserve(seq.size() + s.bases.size());
                p.bases.assign(seq.data(), seq.size());
                p.bases += s.bases;
                // One edge off the reference makes the whole path non-reference. The source and
                // sink flags keep their default of true, as the paths handed back run from source
                // to sink.
                p.isRef = s.isRef && c.edgeIsRef;
                list.push_back(std::move(p));
                if (c.index + 1 < c.successor->size())
                    heapPush(heap, {c.edgeScore, c.successor, c.index + 1, c.edgeIsRef,
                                    c.edgeScore + (*c.successor)[c.index + 1].score});
            }
        }
        if (trace) {
            std::fprintf(stderr, "id v%d\n", formerIds[vi]);
            for (size_t i = 0; i < list.size(); ++i)
                tracePath(i, list[i]);
        }
    };
    postOrder(num(source), state, neighbours, visit);
    appendPaths(paths[num(source)], out);
}

bool enumerateKmerPathGraphPaths(const GRAPH::KmerPathGraph& g, std::vector<PathInfo>& out, bool trace,
                                 size_t maxPaths)
{
    using GRAPH::KmerVertex;
    const size_t n = g.kmers.size();
    const size_t k = static_cast<size_t>(g.k);
    ArenaVector<PathList> lists(n);
    ArenaVector<char> state(n, 0);
    // Counts the intermediate lists too, so the limit bounds the work and not just the result. In
    // a diamond A to B and C, both to D, the lists hold 1 path for D, 1 each for B and C and 2 for
    // A: 5 held for 2 paths returned.
    size_t held = 0; // paths in all lists
    bool tooMany = false;
    auto neighbours = [&](size_t v, auto f) {
        for (int p : g.kmers[v].outPaths)
            f(static_cast<size_t>(g.paths[p].end_kmer_id));
    };
    auto visit = [&](size_t i) {
        const KmerVertex& v = g.kmers[i];
        if (tooMany)
            return;
        size_t count = v.outPaths.empty() ? 1 : 0;
        for (int pi : v.outPaths)
            count += lists[g.paths[pi].end_kmer_id].size();
        // Checked before the list is built, so a vertex that would exceed the limit costs no
        // memory. Reaching maxPaths exactly is still allowed.
        held += count;
        if (held > maxPaths) {
            tooMany = true;
            return;
        }
        const uint32_t f = v.flags;
        const bool ref = f & KmerVertex::IS_REF;
        const bool startsAtSource = ref && (f & KmerVertex::UNIQUE_START);
        PathList& list = lists[i];
        if (v.outPaths.empty()) {
            // The bases stay empty here, because the path leading in already spells this k-mer.
            // Scores are not computed in this search and remain 0.
            PartialPath p;
            p.isRef = ref;
            p.startsAtRefSource = startsAtSource;
            p.endsAtRefSink = ref && (f & KmerVertex::UNIQUE_END);
            list.push_back(std::move(p));
        } else {
            for (int pi : v.outPaths) {
                const GRAPH::KmerPath& path = g.paths[pi];
                for (const PartialPath& r : lists[path.end_kmer_id]) {
                    PartialPath p;
                    p.bases = path.seq;
                    // The remainder begins with the k-mer at which path.seq ends, so its first k
                    // bases are dropped: with k = 3, ACGTA and GTACC join to ACGTACC. An empty
                    // remainder has to be skipped, as append throws when the start position lies
                    // past the end.
                    if (!r.bases.empty())
                        p.bases.append(r.bases, k, std::string::npos);
                    p.isRef = path.isRef() && r.isRef;
                    // Taken from the vertex the path starts at, whereas the sink flag is passed
                    // back unchanged from the last one.
                    p.startsAtRefSource = startsAtSource;
                    p.endsAtRefSink = r.endsAtRefSink;
                    list.push_back(std::move(p));
                }
            }
        }
        if (trace) {
            std::fprintf(stderr, "kmer %zu%s\n", i, v.inPaths.empty() ? "*" : "");
            for (size_t j = 0; j < list.size(); ++j)
                tracePath(j, list[j]);
        }
    };
    for (size_t root = 0; root < n; ++root) {
        if (g.kmers[root].notValid() || !g.kmers[root].inPaths.empty())
            continue;
        // The state is shared by the roots, so a vertex reachable from several of them is visited,
        // and counted in held, once.
        postOrder(root, state, neighbours, visit);
        if (tooMany)
            return false;
    }
    // Copying waits until every root has been searched, so out is left untouched when the limit is
    // exceeded. The paths come out in ascending order of their start k-mer's index.
    for (size_t root = 0; root < n; ++root)
        if (!g.kmers[root].notValid() && g.kmers[root].inPaths.empty())
            appendPaths(lists[root], out);
    return true;
}
