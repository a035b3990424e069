/*
 * Splits a k-mer graph into unbranched chains of edges and finds the ones whose read support looks
 * like sequencing error. Each chain end is scored against the other edges at its branch point, and
 * the kept set grows outward from the strongest chain through ends that score well. Whatever the
 * growth does not reach is weak. The adaptive form runs this twice, taking the second error rate
 * from the first result. Weak chains are returned as pointers into the caller's collection, which
 * must stay unchanged until removeChainEdges has used them.
 */
#include "algo/assembler/Chain.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "algo/assembler/KmerTable.h"

using namespace GRAPH;

// Walks on while the vertex reached has one way out and no second way in. The walk ends even on a
// cycle: one through start stops at start, and any other must be entered at a vertex with two
// incoming edges. stopAt ends the chain early at a chosen vertex.
Chain::Chain(const SeqKmerGraph& g, KmerVertexHandle start, const KmerEdgeHandle& first, KmerVertexHandle stopAt)
    : lastVertex(g.target(first)), edges{first}
{
    while (lastVertex != start && lastVertex != stopAt && g.outDegree(lastVertex) == 1 &&
           g.inDegree(lastVertex) < 2) {
        const KmerEdgeHandle next = *boost::out_edges(lastVertex, g).first;
        edges.push_back(next);
        lastVertex = g.target(next);
    }
}

// Works breadth first from the vertices without incoming edges, starting one chain per outgoing
// edge. A cycle that no such vertex leads to yields no chains.
Chains collectChains(const SeqKmerGraph& g)
{
    Chains chains;
    std::deque<KmerVertexHandle, ArenaAllocator<KmerVertexHandle>> queue;
    for (KmerVertexHandle v : g.vertexRange())
        if (g.inDegree(v) == 0)
            queue.push_back(v);
    std::unordered_set<KmerVertexHandle, std::hash<KmerVertexHandle>, std::equal_to<KmerVertexHandle>,
                       ArenaAllocator<KmerVertexHandle>>
        seen;
    while (!queue.empty()) {
        const KmerVertexHandle v = queue.front();
        queue.pop_front();
        for (const KmerEdgeHandle& e : g.outEdges(v)) {
            const Chain& c = chains.emplace_back(g, v, e);
            // Chains that meet at one vertex queue it once, or its outgoing chains would be
            // collected again. Sources need no entry in seen, as no chain can end at them.
            if (seen.insert(c.lastVertex).second)
                queue.push_back(c.lastVertex);
        }
    }
    return chains;
}

// Finds chain starts by degree instead of by search, so cycles with a branch are covered even
// without a source vertex.
Chains collectBranchChains(const SeqKmerGraph& g)
{
    const KmerVertexHandle source = g.get_ref_source();
    Chains chains;
    for (KmerVertexHandle v : g.vertexRange()) {
        const size_t in = g.inDegree(v), out = g.outDegree(v);
        // A vertex with one edge in and one out is the inside of some chain. The reference source
        // is the exception: it starts its own chains, and passing it as stopAt keeps other chains
        // from running through it and repeating those edges.
        if (out == 0 || (in == 1 && out == 1 && v != source))
            continue;
        for (const KmerEdgeHandle& e : g.outEdges(v))
            chains.emplace_back(g, v, e, source);
    }
    return chains;
}

double digamma(double x)
{
    if (x <= 1e-5)
        return -1 / x - 0.5772156649015329;
    // The series below is accurate only for large x, so smaller values are stepped up to 49 by
    // digamma(x) = digamma(x + 1) - 1/x.
    if (x < 49)
        return digamma(x + 1) - 1 / x;
    const double b = 1 / (x * x);
    return std::log(x) - 0.5 / x - b / 12 + b * b / 120 - b * b * b / 252;
}

// Rounds the rate to a whole Phred score and back: 0.0012 is 29.2, becomes 29 and returns about
// 0.00126. Zero, negative and NaN rates give 0.
double phredQuantizedErrorRate(double errorRate)
{
    if (!(errorRate > 0))
        return 0;
    const int Q = static_cast<int>(std::floor(-10 * std::log10(errorRate) + 0.5));
    return std::exp(-Q * 2.302585092994046 * 0.1);
}

namespace {

// log10 odds that m of the T reads through a branch point are errors.
double endScore(int m, int T, double p)
{
    const double a = static_cast<double>(T - m + 1);
    const double b = static_cast<double>(m + 1);
    const double g = std::exp(digamma(a) - digamma(b));
    const double q = (1 - p) / (1 - (1 - g) * p);
    const double u = (1 - q) * q;
    int sign;
    // lgamma_r returns the sign through its argument, where lgamma would write a global shared by
    // all threads.
    const double lbeta = lgamma_r(b, &sign) + lgamma_r(a, &sign) - lgamma_r(a + b, &sign);
    return 0.4342944819032518 *
           (lbeta + m * q * (std::log1p(-p) - std::log(p)) + m * u * (33 * u + 11) / (20 * u + 2));
}

int kmerCompare(const SeqKmerGraph& g, const Chain& x, const Chain& y)
{
    const Kmer* a = g.data(x.firstVertex(g)).kmer;
    const Kmer* b = g.data(y.firstVertex(g)).kmer;
    const int c = std::memcmp(a->bases, b->bases, std::min(a->length, b->length));
    if (c != 0)
        return c;
    return a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
}

struct ScoredChain {
    const Chain* chain;
    double score;
};

// Heap entries refer to pairs that stay put; seq separates entries the
// order below leaves equal (earlier first), so the heap order is strict.
struct HeapEntry {
    const ScoredChain* pair;
    size_t seq;
};

} // namespace

// Each end is weighed by its own edge: the first edge against all edges leaving the first vertex,
// the last against all entering the last vertex. An end where the graph itself begins or stops has
// nothing to compare with and scores 0.
std::pair<double, double> scoreChainEnds(const SeqKmerGraph& g, const Chain& chain, double p)
{
    const KmerVertexHandle first = chain.firstVertex(g);
    const int mL = g.data(chain.edges.front()).multiplicity;
    const int mR = g.data(chain.edges.back()).multiplicity;
    int TL = 0, TR = 0;
    for (const KmerEdgeHandle& e : g.outEdges(first))
        TL += g.data(e).multiplicity;
    for (const KmerEdgeHandle& e : g.inEdges(chain.lastVertex))
        TR += g.data(e).multiplicity;
    const double left = g.inDegree(first) == 0 ? 0 : endScore(mL, TL, p);
    const double right = g.outDegree(chain.lastVertex) == 0 ? 0 : endScore(mR, TR, p);
    return {left, right};
}

// Ranks by the largest edge multiplicity, then by more edges, then by the greater first k-mer, so
// the choice rarely depends on the order of chains. Null when there are no chains.
const Chain* strongestChain(const SeqKmerGraph& g, const Chains& chains)
{
    const Chain* best = nullptr;
    int bestMax = 0;
    for (const Chain& c : chains) {
        int maxMult = 0;
        for (const KmerEdgeHandle& e : c.edges)
            maxMult = std::max(maxMult, g.data(e).multiplicity);
        if (!best || maxMult > bestMax ||
            (maxMult == bestMax &&
             (c.edges.size() > best->edges.size() ||
              (c.edges.size() == best->edges.size() && kmerCompare(g, c, *best) > 0)))) {
            best = &c;
            bestMax = maxMult;
        }
    }
    return best;
}

ChainRefs weakChains(const SeqKmerGraph& g, const Chains& chains, int maxVariants, double errorRate,
                     double logOddsThreshold, double seedThreshold)
{
    ChainRefs result;
    const Chain* strongest = strongestChain(g, chains);
    if (!strongest)
        return result;

    const double p = phredQuantizedErrorRate(errorRate);

    // Scored ends, fixed before the growth starts so the heap can refer to them.
    std::vector<ScoredChain> pairs;
    // Room for both ends of every chain: goodOut, goodIn and the heap hold pointers into pairs,
    // which a reallocation would leave dangling.
    pairs.reserve(2 * chains.size() + 1);
    std::unordered_map<KmerVertexHandle, std::vector<const ScoredChain*>> goodOut, goodIn;
    std::vector<std::pair<KmerVertexHandle, const ScoredChain*>> outs, ins;
    // Ordered by vertex id and not by handle, so seeds enter the heap in an order that does not
    // depend on how handles compare.
    std::map<int, std::pair<KmerVertexHandle, int>> seedCount; // by vertex id
    for (const Chain& c : chains) {
        const auto [left, right] = scoreChainEnds(g, c, p);
        const KmerVertexHandle first = c.firstVertex(g);
        if (left >= logOddsThreshold) {
            pairs.push_back({&c, left});
            goodOut[first].push_back(&pairs.back());
        }
        if (right >= logOddsThreshold) {
            pairs.push_back({&c, right});
            goodIn[c.lastVertex].push_back(&pairs.back());
        }
        // Only a chain strong at both ends counts, once for each of its end vertices; a chain that
        // returns to its first vertex counts twice there.
        if (left >= seedThreshold && right >= seedThreshold) {
            auto& a = seedCount.try_emplace(g.data(first).id, first, 0).first->second;
            ++a.second;
            auto& b = seedCount.try_emplace(g.data(c.lastVertex).id, c.lastVertex, 0).first->second;
            ++b.second;
        }
    }
    // The strongest chain enters whatever its own ends score, and no finite score comes ahead of
    // it.
    const ScoredChain seed{strongest, DBL_MAX};

    size_t seq = 0;
    auto less = [&g](const HeapEntry& x, const HeapEntry& y) {
        const double a = x.pair->score, b = y.pair->score;
        if (a != b)
            return a < b;
        const int c = kmerCompare(g, *x.pair->chain, *y.pair->chain);
        if (c != 0)
            return c > 0; // the smaller first k-mer comes off first
        return x.seq > y.seq;
    };
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, decltype(less)> heap(less);
    heap.push({&seed, seq++});
    auto queueChainsAt = [&](KmerVertexHandle v) {
        if (auto it = goodOut.find(v); it != goodOut.end())
            for (const ScoredChain* sc : it->second)
                heap.push({sc, seq++});
        if (auto it = goodIn.find(v); it != goodIn.end())
            for (const ScoredChain* sc : it->second)
                heap.push({sc, seq++});
    };

    std::unordered_set<KmerVertexHandle> processed, branchStarts;
    for (const auto& [id, entry] : seedCount) {
        // A vertex where three or more strong chain ends meet is a starting point of its own, so
        // the growth can begin there without a path from the strongest chain.
        if (entry.second >= 3) {
            queueChainsAt(entry.first);
            processed.insert(entry.first);
        }
    }

    std::unordered_set<const Chain*> accepted;
    // A negative maxVariants accepts nothing, and every chain is returned as weak.
    if (maxVariants >= 0) {
        int variants = 0;
        while (!heap.empty()) {
            const Chain* c = heap.top().pair->chain;
            heap.pop();
            // A chain good at both ends can be in the heap twice; the second entry is ignored.
            if (!accepted.insert(c).second)
                continue;
            const KmerVertexHandle first = c->firstVertex(g);
            // The first chain accepted from a vertex is free, and each further one from the same
            // vertex counts as a variant.
            const bool repeat = !branchStarts.insert(first).second;
            if (processed.insert(first).second)
                queueChainsAt(first);
            if (processed.insert(c->lastVertex).second)
                queueChainsAt(c->lastVertex);
            variants += repeat;
            // Tested after the chain was accepted: with maxVariants 2 the third variant is still
            // kept, and then the growth stops.
            if (variants > maxVariants)
                break;
        }
    }
    for (const Chain& c : chains)
        if (!accepted.count(&c))
            result.push_back(&c);
    return result;
}

ChainRefs adaptiveWeakChains(const SeqKmerGraph& g, const Chains& chains, int maxVariants,
                             double initialErrorRate, double logOddsThreshold, double seedThreshold)
{
    const ChainRefs probable = weakChains(g, chains, maxVariants, initialErrorRate, logOddsThreshold, seedThreshold);
    int errorCount = 0;
    // Each probable error chain counts once, through its last edge, while the total below takes in
    // every edge of every chain. Last edges of 1 and 2 in a total of 1500 give a rate of 0.002.
    for (const Chain* c : probable)
        errorCount += g.data(c->edges.back()).multiplicity;
    int total = 0;
    for (const Chain& c : chains)
        for (const KmerEdgeHandle& e : c.edges)
            total += g.data(e).multiplicity;
    // Avoids a division by zero when the chains carry no reads.
    if (total <= 0 || chains.empty())
        total = 1;
    const double errorRate = static_cast<double>(errorCount) / total;
    ChainRefs result = weakChains(g, chains, maxVariants, errorRate, logOddsThreshold, seedThreshold);
    // Drops chains holding a reference edge from the weak list, so the reference path is never
    // offered for removal.
    std::erase_if(result, [&g](const Chain* c) {
        for (const KmerEdgeHandle& e : c->edges)
            if (g.data(e).isRef)
                return true;
        return false;
    });
    return result;
}

// Marks first and removes afterwards, so an edge listed by several chains is removed once. The
// edge colours of the whole graph are overwritten, and the vertices stay even if they lose their
// last edge.
void removeChainEdges(SeqKmerGraph& g, const ChainRefs& chains)
{
    for (const KmerEdgeHandle& e : g.edgeRange())
        g.color(e) = boost::white_color;
    for (const Chain* c : chains)
        for (const KmerEdgeHandle& e : c->edges)
            g.color(e) = boost::black_color;
    // The marked edges are copied out because removing one while walking the edge range would
    // upset the iteration.
    ArenaVector<KmerEdgeHandle> gone;
    for (const KmerEdgeHandle& e : g.edgeRange())
        if (g.color(e) == boost::black_color)
            gone.push_back(e);
    for (const KmerEdgeHandle& e : gone)
        g.removeEdge(e);
}
