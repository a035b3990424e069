#include "algo/assembler/Chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/assembler/graph_fixture.h"

using namespace GRAPH;
using asmtest::KmerGraphFixture;

namespace {

// "a>b>c" per chain, vertex ids as letters from a.
std::string chainText(const SeqKmerGraph& g, const ChainRefs& chains)
{
    std::string out;
    for (const Chain* c : chains) {
        if (!out.empty())
            out += " ";
        out += static_cast<char>('a' + g.data(c->firstVertex(g)).id);
        for (const auto& e : c->edges)
            out += std::string(">") + static_cast<char>('a' + g.data(g.target(e)).id);
    }
    return out;
}

ChainRefs refs(const Chains& chains)
{
    ChainRefs out;
    for (const Chain& c : chains)
        out.push_back(&c);
    return out;
}

TEST(Chain, CollectsChainsBreadthFirstAndQueuesAJoinOnce)
{
    KmerGraphFixture f(3);
    auto s = f.add("AAA"), a = f.add("AAC"), b = f.add("AAG"), c = f.add("ACT"), d = f.add("CTT");
    f.edge(s, a, 1);
    f.edge(s, b, 1);
    f.edge(a, c, 1);
    f.edge(b, c, 1);
    f.edge(c, d, 1);
    const auto chains = collectChains(f.graph);
    EXPECT_EQ(chainText(f.graph, refs(chains)), "a>b>d a>c>d d>e");
    EXPECT_EQ(chains[0].lastVertex, c);
}

TEST(Chain, StopsWhereItReturnsToItsStart)
{
    KmerGraphFixture f(3);
    auto r = f.add("AAA"), x = f.add("AAC"), y = f.add("ACC"), z = f.add("CCA");
    f.edge(r, x, 1);
    f.edge(x, y, 1);
    f.edge(y, z, 1);
    f.edge(z, x, 1);
    const auto chains = collectChains(f.graph);
    EXPECT_EQ(chainText(f.graph, refs(chains)), "a>b b>c>d>b");
    EXPECT_EQ(chains[1].lastVertex, x);
}

TEST(Chain, DigammaMatchesKnownValues)
{
    EXPECT_NEAR(digamma(1), -0.5772156649, 1e-9);
    EXPECT_NEAR(digamma(50), 3.9019896734, 1e-9);
    EXPECT_NEAR(digamma(0.5), -1.9635100260, 1e-9);
    EXPECT_NEAR(digamma(1e-6), -1e6 - 0.5772156649015329, 1e-3);
}

TEST(Chain, ErrorRateIsQuantisedToWholePhredUnits)
{
    EXPECT_NEAR(phredQuantizedErrorRate(0.0123), std::pow(10, -1.9), 1e-15);
    EXPECT_NEAR(phredQuantizedErrorRate(0.001), 0.001, 1e-15);
    EXPECT_EQ(phredQuantizedErrorRate(0), 0);
}

TEST(Chain, StrongestChainPrefersMultiplicityThenLengthThenGreaterKmer)
{
    KmerGraphFixture f(3);
    // Three chains from three roots: equal multiplicity and length, kmers CCC > AAA.
    auto a = f.add("AAA"), a2 = f.add("AAC");
    auto b = f.add("CCC"), b2 = f.add("CCG");
    auto c = f.add("AAA"), c2 = f.add("ACG");
    f.edge(a, a2, 5);
    f.edge(b, b2, 5);
    f.edge(c, c2, 5);
    auto chains = collectChains(f.graph);
    EXPECT_EQ(strongestChain(f.graph, chains), &chains[1]);
    f.edge(a2, f.add("ACA"), 5); // longer now
    chains = collectChains(f.graph);
    EXPECT_EQ(strongestChain(f.graph, chains), &chains[0]);
    f.edge(c, f.add("AGG"), 6); // a new branch holds the largest multiplicity
    chains = collectChains(f.graph);
    EXPECT_EQ(chainText(f.graph, {strongestChain(f.graph, chains)}), "e>h");

    KmerGraphFixture same(3);
    auto p = same.add("AAA"), q = same.add("AAA");
    same.edge(p, same.add("AAC"), 2);
    same.edge(q, same.add("AAG"), 2);
    const auto tie = collectChains(same.graph);
    EXPECT_EQ(strongestChain(same.graph, tie), &tie[0]);
    EXPECT_EQ(strongestChain(same.graph, {}), nullptr);
}

// A reference path r0..r9 (multiplicity m) with a side branch leaving r3:
// either a short error tail or a variant bubble back into r6.
struct BranchGraph {
    explicit BranchGraph(int refMult, int altMult, bool bubble) : f(3)
    {
        static const char* kmers[] = {"AAA", "AAC", "ACA", "CAA", "AAG", "AGA", "GAA", "AAT", "ATA", "TAA"};
        for (const char* k : kmers)
            ref.push_back(f.add(k));
        for (size_t i = 0; i + 1 < ref.size(); ++i)
            f.edge(ref[i], ref[i + 1], refMult, true);
        alt1 = f.add("CAC");
        alt2 = f.add("ACC");
        f.edge(ref[3], alt1, altMult);
        f.edge(alt1, alt2, altMult);
        if (bubble)
            f.edge(alt2, ref[6], altMult);
    }
    KmerGraphFixture f;
    std::vector<KmerVertexHandle> ref;
    KmerVertexHandle alt1, alt2;
};

TEST(Chain, WeakChainsKeepsWellSupportedBranchesAndDropsErrors)
{
    {
        BranchGraph b(30, 1, false); // a one-read error tail
        const auto chains = collectChains(b.f.graph);
        EXPECT_EQ(chainText(b.f.graph, refs(chains)), "a>b>c>d d>e>f>g>h>i>j d>k>l");
        const auto weak = weakChains(b.f.graph, chains, 100, 0.001, 1.0, 4.0);
        EXPECT_EQ(chainText(b.f.graph, weak), "d>k>l");
    }
    {
        BranchGraph b(15, 15, true); // a real variant carried by half the reads
        const auto chains = collectChains(b.f.graph);
        EXPECT_EQ(chainText(b.f.graph, refs(chains)), "a>b>c>d d>e>f>g d>k>l>g g>h>i>j");
        EXPECT_TRUE(weakChains(b.f.graph, chains, 100, 0.001, 1.0, 4.0).empty());
    }
}

TEST(Chain, NegativeVariantLimitAcceptsNothing)
{
    BranchGraph b(15, 15, true);
    const auto chains = collectChains(b.f.graph);
    EXPECT_EQ(weakChains(b.f.graph, chains, -1, 0.001, 1.0, 4.0).size(), chains.size());
}

TEST(Chain, VariantLimitZeroStopsAtTheFirstRepeatedBranchStart)
{
    // Three equally supported branches leave r3 (d) and rejoin at r6 (g).
    // d>e>f>g is the strongest (longest, greater first k-mer than a>b>c>d);
    // the fully supported ends a>b>c>d and g>h come next, then d>i>g, the
    // second accepted chain from d, which ends the growth before d>j>g.
    KmerGraphFixture f(3);
    static const char* kmers[] = {"AAA", "AAC", "ACA", "CAA", "AAG", "AGA", "GAA", "AAT"};
    std::vector<KmerVertexHandle> r;
    for (const char* k : kmers)
        r.push_back(f.add(k));
    for (size_t i = 0; i + 1 < r.size(); ++i)
        f.edge(r[i], r[i + 1], 10, true);
    for (const char* k : {"CAC", "CAG"}) {
        auto x = f.add(k);
        f.edge(r[3], x, 10);
        f.edge(x, r[6], 10);
    }
    const auto chains = collectChains(f.graph);
    EXPECT_EQ(chainText(f.graph, refs(chains)), "a>b>c>d d>e>f>g d>i>g d>j>g g>h");
    const auto unlimited = weakChains(f.graph, chains, 100, 0.001, 1.0, 4.0);
    EXPECT_TRUE(unlimited.empty()) << chainText(f.graph, unlimited);
    const auto limited = weakChains(f.graph, chains, 0, 0.001, 1.0, 4.0);
    EXPECT_EQ(chainText(f.graph, limited), "d>j>g");
    // Deterministic run to run.
    EXPECT_EQ(chainText(f.graph, limited), chainText(f.graph, weakChains(f.graph, chains, 0, 0.001, 1.0, 4.0)));
}

TEST(Chain, AdaptivePassNeverReturnsAChainWithAReferenceEdge)
{
    // The whole graph is one reference chain plus a weak reference spur.
    KmerGraphFixture f(3);
    auto a = f.add("AAA"), b = f.add("AAC"), c = f.add("ACA"), d = f.add("CAA"), e = f.add("ACC");
    f.edge(a, b, 30, true);
    f.edge(b, c, 30, true);
    f.edge(c, d, 30, true);
    f.edge(b, e, 1, true);
    const auto chains = collectChains(f.graph);
    const auto weak = weakChains(f.graph, chains, 100, 0.001, 1.0, 4.0);
    EXPECT_EQ(chainText(f.graph, weak), "b>e");
    EXPECT_TRUE(adaptiveWeakChains(f.graph, chains, 100, 0.001, 1.0, 4.0).empty());
}

TEST(Chain, ScoresAtErrorRateZeroAreInfiniteWhereAnEndEdgeHasSupport)
{
    BranchGraph b(30, 1, true);
    const auto chains = collectChains(b.f.graph);
    // d>k>l>g: both ends scored, both end edges have multiplicity 1.
    const auto [left, right] = scoreChainEnds(b.f.graph, chains[2], 0);
    EXPECT_EQ(left, INFINITY);
    EXPECT_EQ(right, INFINITY);
    // a>b>c>d starts at a vertex without in-edges: its left end scores 0.
    EXPECT_EQ(scoreChainEnds(b.f.graph, chains[0], 0.001).first, 0);
}

TEST(Chain, RemoveChainEdgesRemovesEachEdgeOnceAndKeepsVertices)
{
    BranchGraph b(30, 1, false);
    const auto chains = collectChains(b.f.graph);
    removeChainEdges(b.f.graph, {&chains[2], &chains[2]});
    EXPECT_EQ(b.f.graph.vertexCount(), 12u);
    EXPECT_EQ(b.f.graph.edgeCount(), 9u);
    EXPECT_EQ(b.f.graph.outDegree(b.ref[3]), 1u);
}

} // namespace
