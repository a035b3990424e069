/*
 * Rewrites a sequence graph in place, in repeated passes, until it stops changing or a limit is
 * met. simplifyGraph zips linear chains once and then repeats simplifyCycle, which runs the vertex
 * steps through runPass. Each step tests the shape around one vertex before it changes an edge,
 * then puts new vertices in place of old ones, so handles taken before a successful step may no
 * longer be usable. mergeDiamond and mergeTails share SplitSharedSequence, which must be
 * constructed, built with buildSplitGraph and applied with update, in that order. Split graphs and
 * clones are handed the graph's own id counter, so adding or dropping a draw changes later ids.
 */
#include "algo/assembler/SeqStringGraphUtil.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "algo/assembler/GraphDumpFiles.h"
#include "base/Assert.h"
#include "base/Logger.h"

namespace {
Logger seqGraphLog("SeqGraphUtil");
} // namespace

namespace GRAPH {

namespace {

typedef SeqStringGraph G;
typedef SeqVertexHandle Vx;
typedef SeqEdgeHandle Ed;
// Scratch of the passes, in the assembly arena.
typedef ArenaVector<Vx> VxList;
typedef ArenaVector<Ed> EdList;
typedef std::unordered_set<Vx, std::hash<Vx>, std::equal_to<Vx>, ArenaAllocator<Vx>> VxSet;
typedef std::unordered_map<Vx, Vx, std::hash<Vx>, std::equal_to<Vx>, ArenaAllocator<std::pair<const Vx, Vx>>> VxMap;

// A vertex of new bases (mark 0).
Vx addBases(G& g, std::string bases)
{
    SeqStringVertex d;
    d.sequence = std::move(bases);
    return g.newVertex(std::move(d));
}

// A copy of d that keeps its id and mark; the reference flag comes from the
// edges the copy gets.
Vx addCopy(G& g, const SeqStringVertex& d)
{
    SeqStringVertex c;
    c.sequence = d.sequence;
    c.mark = d.mark;
    c.id = d.id;
    return g.copyVertex(c);
}

// Runs step on each vertex in list order; after a change the walk starts
// over, since the step may have deleted vertices. True if anything changed.
bool runPass(G& g, const std::function<bool(Vx)>& step)
{
    // The pass ends only after a full walk without a change. A step must therefore return true
    // only when it really altered the graph, and its changes must run out, or this loops forever.
    bool any = false;
    for (;;) {
        bool changed = false;
        auto [it, end] = boost::vertices(g);
        while (it != end) {
            const Vx v = *it;
            ++it;
            if (step(v)) {
                changed = true;
                break;
            }
        }
        if (!changed)
            return any;
        any = true;
    }
}

// Length of the suffix all strings share with the first, at most cap.
size_t sharedSuffix(const G& g, const VxList& vs, size_t cap)
{
    // The list must not be empty, and cap must not exceed the shortest sequence, or the index from
    // the end would wrap below zero.
    const std::string& first = g.data(vs[0]).sequence;
    size_t n = 0;
    for (; n < cap; ++n) {
        const char c = first[first.size() - 1 - n];
        for (Vx v : vs) {
            const std::string& s = g.data(v).sequence;
            if (s[s.size() - 1 - n] != c)
                return n;
        }
    }
    return n;
}

VxList targetsOf(const G& g, Vx v)
{
    VxList out;
    for (const Ed& e : g.outEdges(v))
        out.push_back(g.target(e));
    return out;
}

size_t shortest(const G& g, const VxList& vs)
{
    size_t m = g.data(vs[0]).sequence.size();
    for (Vx v : vs)
        m = std::min(m, g.data(v).sequence.size());
    return m;
}

} // namespace

// ---- SplitSharedSequence --------------------------------------------------------

SplitSharedSequence::SplitSharedSequence(SeqStringGraph& g, ArenaVector<SeqVertexHandle>& toSplitArg)
    : graph(&g), toSplit(&toSplitArg)
{
    // Needs at least two siblings. The caller's list is kept by pointer, not copied, so it has to
    // stay alive and unchanged until update has run.
    const VxList& toSplitsArg = toSplitArg;
    VASSERT(toSplitsArg.size() >= 2);
    const size_t minLength = shortest(g, toSplitsArg);
    const std::string& first = g.data(toSplitsArg[0]).sequence;
    size_t prefixLength = 0;
    for (; prefixLength < minLength; ++prefixLength) {
        bool same = true;
        for (Vx v : toSplitsArg)
            same = same && g.data(v).sequence[prefixLength] == first[prefixLength];
        if (!same)
            break;
    }
    // The cap keeps prefix and suffix from overlapping in the shortest sibling. For ACTGT and ACGT
    // the shortest length is 4 and the prefix AC takes 2, so at most 2 bases are left for the
    // suffix, which becomes GT. Identical siblings go wholly into the prefix and leave the suffix
    // empty.
    const size_t suffixLength = sharedSuffix(g, toSplitsArg, minLength - prefixLength);
    prefix = first.substr(0, prefixLength);
    suffix = first.substr(first.size() - suffixLength);
}

SplitSharedSequence::~SplitSharedSequence()
{
    splitGraph.reset();
    newMiddles.clear();
}

void SplitSharedSequence::buildSplitGraph()
{
    // Sharing the outer graph's counter gives prefix, suffix and middles, in this order, ids that
    // the outer graph has not handed out. update then carries those ids over.
    splitGraph = std::make_unique<G>(graph->kmerSize, graph->vertexIdCounter);
    G& s = *splitGraph;
    newMiddles.clear();
    prefixVertex = addBases(s, prefix);
    suffixVertex = addBases(s, suffix);
    const G& g = *graph;
    for (Vx m : *toSplit) {
        const SeqStringVertex& d = g.data(m);
        // A side without exactly one edge, such as the open end of a tail, gets multiplicity 0 and
        // takes its reference flag from the vertex.
        SimpleEdge toEdge(0, d.onRefEdge != 0), fromEdge(0, d.onRefEdge != 0);
        if (g.inDegree(m) == 1)
            toEdge = g.data(*boost::in_edges(m, g).first);
        if (g.outDegree(m) == 1)
            fromEdge = g.data(*boost::out_edges(m, g).first);
        // Cannot wrap below zero, because prefix and suffix together are no longer than the
        // shortest sibling.
        const size_t restLength = d.sequence.size() - prefix.size() - suffix.size();
        if (restLength >= 1) {
            // One middle is made per sibling with bases left over, even when two of them have
            // equal bases. With ACTGT and ACGT, the first gives the middle T and the second has
            // none.
            const Vx mid = addBases(s, d.sequence.substr(prefix.size(), restLength));
            newMiddles.push_back(mid);
            s.addOrUpdateEdge(prefixVertex, mid, toEdge.multiplicity, toEdge.isRef);
            s.addOrUpdateEdge(mid, suffixVertex, fromEdge.multiplicity, fromEdge.isRef);
        } else {
            // A sibling made up of just prefix and suffix becomes a direct edge. It stands for
            // both of the sibling's old edges, so their multiplicities are added, and it is a
            // reference edge if either was.
            s.addOrUpdateEdge(prefixVertex, suffixVertex, toEdge.multiplicity + fromEdge.multiplicity,
                              toEdge.isRef || fromEdge.isRef);
        }
    }
}

void SplitSharedSequence::update(SeqVertexHandle top, SeqVertexHandle bottom)
{
    VASSERT(splitGraph != NULL);
    G& g = *graph;
    const G& s = *splitGraph;
    // The handles in toSplit are spent after this loop. What follows reads only the split graph
    // and the copied prefix and suffix strings.
    for (Vx v : *toSplit)
        g.eraseVertex(v);
    VxMap outer;
    for (Vx m : newMiddles)
        outer[m] = addCopy(g, s.data(m));

    Ed pe;
    // True when no sibling had a middle, so the split graph is a single edge.
    const bool onlyPrefixToSuffix = s.findEdge(prefixVertex, suffixVertex, pe) && s.outDegree(prefixVertex) == 1;
    // An empty prefix normally needs no vertex, since the middles can hang directly from top.
    // Without a top, a vertex with no bases is still added to tie the middles together, unless
    // there are none. The suffix follows the same rule with bottom.
    const bool needPrefix = !prefix.empty() || (top == g.null_vertex() && !onlyPrefixToSuffix);
    const bool needSuffix = !suffix.empty() || (bottom == g.null_vertex() && !onlyPrefixToSuffix);

    Vx above = top;
    if (needPrefix) {
        above = addCopy(g, s.data(prefixVertex));
        // The link to top counts 1 whatever the siblings' support was; their own multiplicities
        // stay on the edges below the prefix. It is a reference edge if one of those is.
        if (top != g.null_vertex())
            g.addOrUpdateEdge(top, above, 1, s.hasRefOutEdge(prefixVertex));
    }
    Vx below = bottom;
    if (needSuffix) {
        below = addCopy(g, s.data(suffixVertex));
        if (bottom != g.null_vertex())
            g.addOrUpdateEdge(below, bottom, 1, s.hasRefInEdge(suffixVertex));
    }
    // Still null when there is no top, the prefix is empty and no middles exist; then the suffix
    // side alone represents the siblings.
    if (above != g.null_vertex()) {
        for (const Ed& e : s.outEdges(prefixVertex)) {
            const SimpleEdge& d = s.data(e);
            if (s.target(e) == suffixVertex) {
                if (below != g.null_vertex())
                    g.addOrUpdateEdge(above, below, d.multiplicity, d.isRef);
            } else {
                g.addOrUpdateEdge(above, outer.at(s.target(e)), d.multiplicity, d.isRef);
            }
        }
    }
    if (below != g.null_vertex()) {
        for (const Ed& e : s.inEdges(suffixVertex)) {
            // Direct edges belong to the loop above and would be added twice here.
            if (s.source(e) == prefixVertex)
                continue;
            const SimpleEdge& d = s.data(e);
            g.addOrUpdateEdge(outer.at(s.source(e)), below, d.multiplicity, d.isRef);
        }
    }
}

// ---- vertex steps ------------------------------------------------------------------

bool mergeDiamond(SeqStringGraph& g, SeqVertexHandle top)
{
    // Accepts only a closed diamond: every middle is entered from top alone and leaves to one
    // common bottom, and the bottom is entered from nowhere else. Another way in or out would lose
    // its connection when the middles are replaced.
    VxList middles = targetsOf(g, top);
    if (middles.size() < 2)
        return false;
    Vx bottom = g.null_vertex();
    for (Vx m : middles) {
        if (g.outDegree(m) < 1 || g.inDegree(m) != 1)
            return false;
        for (const Ed& e : g.outEdges(m)) {
            if (bottom == g.null_vertex())
                bottom = g.target(e);
            else if (g.target(e) != bottom)
                return false;
        }
    }
    if (g.inDegree(bottom) != middles.size())
        return false;
    SplitSharedSequence splitter(g, middles);
    if (splitter.prefix.empty() && splitter.suffix.empty()) {
        *g.vertexIdCounter += 2; // the split graph's prefix and suffix vertices
        return false;
    }
    splitter.buildSplitGraph();
    splitter.update(top, bottom);
    return true;
}

// Siblings that end the graph are factored only when they share at least 10 bases at one end; a
// shorter match is left alone. Once one end qualifies, the other end's shared bases are split off
// too, however few. Unlike mergeDiamond, a refusal here leaves the id counter alone.
bool mergeTails(SeqStringGraph& g, SeqVertexHandle top)
{
    VxList tails = targetsOf(g, top);
    if (tails.size() < 2)
        return false;
    for (Vx t : tails)
        if (g.outDegree(t) != 0 || g.inDegree(t) > 1)
            return false;
    SplitSharedSequence splitter(g, tails);
    if (splitter.prefix.size() < 10 && splitter.suffix.size() < 10)
        return false;
    splitter.buildSplitGraph();
    splitter.update(top, g.null_vertex());
    return true;
}

// Gives each predecessor of v its own vertex for the shared suffix and leaves the rest above it.
// ACGT and TTGT before v become AC to GT to v and TT to GT to v. The two GT vertices are left for
// mergeCommonSuffix to fold into v.
bool split(SeqStringGraph& g, SeqVertexHandle v)
{
    VASSERT(v != g.null_vertex());
    if (g.inDegree(v) < 2)
        return false;
    VxList toSplit;
    for (const Ed& e : g.inEdges(v))
        toSplit.push_back(g.source(e));
    VxSet outsOfV;
    for (const Ed& e : g.outEdges(v))
        outsOfV.insert(g.target(e));
    // Each predecessor must lead to v alone, and loops such as v to m to v are refused. The
    // sources of the members' in-edges are thus never members themselves and outlive the deletion
    // below.
    for (Vx m : toSplit)
        if (m == v || g.outDegree(m) != 1 || g.target(*boost::out_edges(m, g).first) != v || outsOfV.count(m))
            return false;

    const size_t suffixLength = sharedSuffix(g, toSplit, shortest(g, toSplit));
    // Drawn before the test for an empty suffix, so a vertex with no shared suffix still uses up
    // an id.
    ++*g.vertexIdCounter; // the suffix template
    if (suffixLength == 0)
        return false;
    // A reference source that consists of nothing but the suffix would have no bases left above
    // it, so the split is refused.
    for (Vx m : toSplit) {
        if (g.isRefSource(m)) {
            if (g.data(m).sequence.size() == suffixLength)
                return false;
            break;
        }
    }
    // If every member equals the suffix, a split would only rebuild the same shape and report a
    // change each time, and the cycles could not settle.
    if (std::all_of(toSplit.begin(), toSplit.end(),
                    [&](Vx m) { return g.data(m).sequence.size() == suffixLength; }))
        return false;

    const std::string suffix = g.data(toSplit[0]).sequence.substr(g.data(toSplit[0]).sequence.size() - suffixLength);
    for (Vx m : toSplit) {
        const Vx sv = addBases(g, suffix);
        const Ed out = *boost::out_edges(m, g).first;
        const SimpleEdge outData = g.data(out);
        const std::string& bases = g.data(m).sequence;
        // A member longer than the suffix is entered through its remaining bases; one that is
        // exactly the suffix is entered at the suffix vertex itself.
        Vx entry = sv;
        if (bases.size() > suffixLength) {
            entry = addBases(g, bases.substr(0, bases.size() - suffixLength));
            g.addOrUpdateEdge(entry, sv, 1, outData.isRef);
        }
        g.addOrUpdateEdge(sv, v, outData.multiplicity, outData.isRef);
        // Edges are copied into a list first because the loop adds edges to the graph while it
        // runs.
        EdList ins(g.inEdges(m).begin(), g.inEdges(m).end());
        for (const Ed& e : ins)
            g.addOrUpdateEdge(g.source(e), entry, g.data(e).multiplicity, g.data(e).isRef);
    }
    // The members' edges, marked or not, go with them.
    for (Vx m : toSplit)
        g.eraseVertex(m);
    return true;
}

// Folds predecessors with identical bases into v: GT and GT before AC become one vertex GTAC. A
// lone predecessor qualifies as well. One without in-edges is refused, since it would pass no edge
// on to the merged vertex and the path starting there would vanish.
bool mergeCommonSuffix(SeqStringGraph& g, SeqVertexHandle v)
{
    VxList prevs;
    for (const Ed& e : g.inEdges(v))
        prevs.push_back(g.source(e));
    if (prevs.empty())
        return false;
    const std::string& first = g.data(prevs[0]).sequence;
    for (Vx p : prevs) {
        // v among its own predecessors would be deleted twice.
        if (p == v || g.data(p).sequence != first || g.outDegree(p) != 1 || g.inDegree(p) < 1)
            return false;
    }
    const Vx merged = addBases(g, first + g.data(v).sequence);
    for (Vx p : prevs) {
        EdList ins(g.inEdges(p).begin(), g.inEdges(p).end());
        for (const Ed& e : ins)
            g.addOrUpdateEdge(g.source(e), merged, g.data(e).multiplicity, g.data(e).isRef);
    }
    // Listed only after the predecessors' in-edges are moved. In a loop v to p to v, that step has
    // just added an edge from v to merged, and it is carried over here as an edge from merged to
    // itself.
    EdList outs(g.outEdges(v).begin(), g.outEdges(v).end());
    for (const Ed& e : outs)
        g.addOrUpdateEdge(merged, g.target(e), g.data(e).multiplicity, g.data(e).isRef);
    for (Vx p : prevs)
        g.eraseVertex(p);
    g.eraseVertex(v);
    return true;
}

// ---- passes -------------------------------------------------------------------------

bool zipChains(SeqStringGraph& g)
{
    // A chain starts at a vertex with one way out that is not itself the plain continuation of
    // another vertex. A ring in which each vertex has one edge in and one out has no start and is
    // left as it is.
    VxList starts;
    for (Vx v : g.vertexRange()) {
        if (g.outDegree(v) != 1)
            continue;
        if (g.inDegree(v) != 1 || g.outDegree(g.source(*boost::in_edges(v, g).first)) > 1)
            starts.push_back(v);
    }
    bool merged = false;
    VxSet erased;
    VxList chain;
    for (Vx start : starts) {
        // Starts were collected before any merging, so a handle whose vertex is gone must not be
        // looked up in the graph.
        if (erased.count(start))
            continue;
        chain.assign(1, start);
        const uint8_t ref = g.data(start).onRefEdge;
        // The walk cannot come back to its start: the start either has an in-degree other than 1,
        // which stops it, or a predecessor with several ways out, where it has already ended.
        // Chains also stop where the reference flag changes, so reference and other bases are not
        // zipped together.
        while (g.outDegree(chain.back()) == 1) {
            const Vx t = g.target(*boost::out_edges(chain.back(), g).first);
            if (t == chain.back() || g.inDegree(t) != 1 || g.data(t).onRefEdge != ref)
                break;
            chain.push_back(t);
        }
        if (chain.size() == 1)
            continue;
        std::string bases;
        for (Vx v : chain)
            bases += g.data(v).sequence;
        const Vx zipped = addBases(g, std::move(bases));
        EdList outs(g.outEdges(chain.back()).begin(), g.outEdges(chain.back()).end());
        for (const Ed& e : outs)
            g.addOrUpdateEdge(zipped, g.target(e), g.data(e).multiplicity, g.data(e).isRef);
        // Taken after the out-edges are moved, so an edge from the chain's end back to its front
        // survives as a self-edge of the zipped vertex.
        EdList ins(g.inEdges(chain.front()).begin(), g.inEdges(chain.front()).end());
        for (const Ed& e : ins)
            g.addOrUpdateEdge(g.source(e), zipped, g.data(e).multiplicity, g.data(e).isRef);
        for (Vx v : chain) {
            g.eraseVertex(v);
            erased.insert(v);
        }
        merged = true;
    }
    return merged;
}

bool splitCommonSuffixes(SeqStringGraph& g, TriedIdSet& triedIds)
{
    // The id is recorded before the attempt, so when runPass starts over, vertices already tried
    // are skipped whether or not they split. Vertices made during the pass have new ids and still
    // get their turn.
    return runPass(g, [&](Vx v) { return triedIds.insert(g.data(v).id).second && split(g, v); });
}

namespace {

bool diamondPass(G& g) { return runPass(g, [&g](Vx v) { return mergeDiamond(g, v); }); }
bool tailsPass(G& g) { return runPass(g, [&g](Vx v) { return mergeTails(g, v); }); }
bool mergeSuffixPass(G& g) { return runPass(g, [&g](Vx v) { return mergeCommonSuffix(g, v); }); }

std::string stageName(const char* format, const std::string& prefix, int cycle)
{
    // The format must take a string and then an int, in that order. Names beyond 1023 characters
    // are cut off.
    char name[1024];
    std::snprintf(name, sizeof name, format, prefix.c_str(), cycle);
    return name;
}

} // namespace

void dumpGraphStage(const SeqStringGraph& g, const std::string& name, bool debug)
{
    if (!debug)
        return;
    std::cerr << name << '\n';
    std::cerr.flush();
    writeSeqGraphDot(g, std::cerr, 0, true);
}

bool simplifyCycle(SeqStringGraph& g, int cycle, const std::string& dumpPrefix, bool debug)
{
    TriedIdSet tried;
    if (!debug) {
        // The first pass that changes something ends the cycle, and the next cycle begins again
        // with diamonds. Chains are zipped only when the four passes before found nothing to do.
        return diamondPass(g) || tailsPass(g) || splitCommonSuffixes(g, tried) || mergeSuffixPass(g) ||
               zipChains(g);
    }
    dumpGraphStage(g, stageName("%ssimplifyGraph.%d.1.dot", dumpPrefix, cycle), debug);
    bool changed = diamondPass(g);
    dumpGraphStage(g, stageName("%ssimplifyGraph.%d.2.diamonds.dot", dumpPrefix, cycle), debug);
    // The pass stands to the left of the || so that it runs even when an earlier one has already
    // changed the graph.
    changed = tailsPass(g) || changed;
    dumpGraphStage(g, stageName("%ssimplifyGraph.%d.2.tails.dot", dumpPrefix, cycle), debug);
    changed = splitCommonSuffixes(g, tried) || changed;
    dumpGraphStage(g, stageName("%ssimplifyGraph.%d.3.split_suffix.dot", dumpPrefix, cycle), debug);
    changed = mergeSuffixPass(g) || changed;
    dumpGraphStage(g, stageName("%ssimplifyGraph.%d.4.merge_suffix.dot", dumpPrefix, cycle), debug);
    changed = zipChains(g) || changed;
    return changed;
}

bool simplifyGraph(bool debug, SeqStringGraph& g, const std::string& dumpPrefix, int maxCycles,
                   const GraphDumpFiles* files)
{
    zipChains(g);
    if (maxCycles < 1)
        return true;
    std::unique_ptr<G> previous;
    for (int i = 0; i < maxCycles; ++i) {
        // Reached only when maxCycles is above 101, after cycles 0 to 100 have all reported
        // changes. With a smaller maxCycles, running out of cycles still returns true.
        if (i >= 101) {
            if (debug) {
                seqGraphLog.log(Logger::WARN, "Infinite loop detected in simpliciation routines.  Writing current "
                                              "graph to debugMeMark.dot");
                if (files) {
                    std::ostringstream text;
                    writeSeqGraphDot(g, text, 0, true);
                    files->write(dumpPrefix + "debugMeMark.dot", text.str());
                }
            }
            return false;
        }
        if (!simplifyCycle(g, i, dumpPrefix, debug))
            break;
        // Copying the graph is costly, so the first six cycles go without. Cycle 6 stores the
        // first copy and cycle 7 is the first to compare; an equal graph counts as settled
        // although the cycle reported a change.
        if (i >= 6) {
            if (previous && sameGraph(*previous, g))
                return true;
            previous = cloneGraph(g);
        }
    }
    return true;
}

// ---- copies -------------------------------------------------------------------------

bool sameGraph(const SeqStringGraph& a, const SeqStringGraph& b)
{
    // Equal counts also keep the iterators over b from running past their ends in the loops below.
    if (a.kmerSize != b.kmerSize || a.vertexCount() != b.vertexCount() || a.edgeCount() != b.edgeCount())
        return false;
    // Compares in iteration order rather than searching for a matching layout, so the same graph
    // stored in another order counts as different. Sequences are not compared; ids stand for them,
    // as the steps here make a new vertex for new bases instead of editing an old one.
    VxMap pair;
    auto bv = boost::vertices(b).first;
    for (Vx v : a.vertexRange()) {
        if (a.data(v).id != b.data(*bv).id)
            return false;
        pair[v] = *bv++;
    }
    auto be = boost::edges(b).first;
    for (const Ed& e : a.edgeRange()) {
        const Ed f = *be++;
        if (a.data(e).multiplicity != b.data(f).multiplicity || a.data(e).isRef != b.data(f).isRef ||
            pair[a.source(e)] != b.source(f) || pair[a.target(e)] != b.target(f))
            return false;
    }
    return true;
}

std::unique_ptr<SeqStringGraph> cloneGraph(const SeqStringGraph& a)
{
    auto out = std::make_unique<G>(a.kmerSize, a.vertexIdCounter);
    // Maps each source vertex to its copy, so the edges can be rebuilt between the copies.
    // Vertices and edges are added in the source's iteration order, which sameGraph relies on.
    VxMap copy;
    for (Vx v : a.vertexRange())
        copy[v] = addCopy(*out, a.data(v));
    for (const Ed& e : a.edgeRange())
        out->addOrUpdateEdge(copy[a.source(e)], copy[a.target(e)], a.data(e).multiplicity, a.data(e).isRef);
    return out;
}

} // namespace GRAPH
