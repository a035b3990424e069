/*
 * Checks the assembly graphs from their parts upwards: the read counters on edges, the search for
 * the reference ends and path, edits, reachability, cycles and Graphviz text, and lastly the table
 * and hash that give k-mers their ids. Most tests build a small graph through a fixture and
 * compare its text form, in which vertices appear by number and edges with their multiplicity, R
 * marking a reference edge. Graphs over k-mers and over free-length sequences share much of the
 * code but differ in how a repeated edge is handled.
 */
#include "algo/assembler/SeqGraph.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/KmerTable.h"
#include "algo/assembler/graph_fixture.h"
#include "driver/run_process.h"
#include "test_util.h"

using namespace GRAPH;
using asmtest::KmerGraphFixture;
using asmtest::SeqGraphFixture;

namespace {

// ---- edge counters ---------------------------------------------------------

struct CounterCase {
    const char* name;
    // Greatest number of group counts an edge may keep; when a flush exceeds it, the smallest is
    // dropped.
    int capacity;
    int created;                          // count at creation, in the first group
    std::vector<std::vector<int>> groups; // increments per group; the first group includes creation
    // Sum of the creation count and all increments, whatever the grouping.
    int multiplicity;
    // The smallest count still kept. With capacity 1 that is the strongest group; with capacity 2
    // it is the second strongest.
    int pruningCount;
    const char* label;
};

TEST(MultiSampleEdge, KeepsTheLargestGroupCountsUpToCapacity)
{
    // In the samples case, creation gives 1 and two increments make the first group 3; the second
    // group is 3 as well, so the total is 6 and the kept count 3. In the last case the later group
    // of 4 replaces the 1 kept earlier.
    const CounterCase cases[] = {
        {"one group, capacity 1", 1, 3, {{2}}, 5, 5, "5/5"},
        {"an empty later group changes nothing", 1, 3, {{2}, {}}, 5, 5, "5/5"},
        {"capacity 2 keeps both groups", 2, 4, {{1}, {}}, 5, 4, "5/4"},
        {"capacity 2 before the second flush", 2, 4, {{1}}, 5, 4, "5/4"},
        {"two samples with 3 reads each", 1, 1, {{1, 1}, {1, 1, 1}}, 6, 3, "6/3"},
        {"a stronger later group wins", 1, 1, {{}, {1, 1, 1, 1}}, 5, 4, "5/4"},
    };
    for (const CounterCase& c : cases) {
        MultiSampleEdge e;
        e.init(false, c.created, c.capacity);
        EXPECT_EQ(e.sampleCount, static_cast<uint64_t>(c.created)) << c.name;
        // The creation count is already kept before any flush.
        EXPECT_EQ(e.pruningCount(), c.created) << c.name;
        for (const auto& group : c.groups) {
            for (int inc : group)
                e.increment(inc);
            // Closes the group: its count competes for a kept place and the running count goes
            // back to 0. Without the flush, the next group would add to this one.
            e.flushSampleCount();
            EXPECT_EQ(e.sampleCount, 0u) << c.name;
            EXPECT_LE(e.keptCounts().size(), static_cast<size_t>(c.capacity)) << c.name;
        }
        EXPECT_EQ(e.multiplicity, c.multiplicity) << c.name;
        EXPECT_EQ(e.pruningCount(), c.pruningCount) << c.name;
        EXPECT_EQ(edgeLabel(e), c.label) << c.name;
    }
}

TEST(MultiSampleEdge, CapacityTwoHoldsTheTwoLargestCounts)
{
    MultiSampleEdge e;
    e.init(true, 4, 2);
    e.increment(1);
    e.flushSampleCount();
    // The creation count 4 and the flushed total 4 + 1 = 5 are held as separate entries, which is
    // why the pruning count at capacity 2 is 4.
    EXPECT_EQ(e.keptCounts(), (std::vector<uint64_t>{4, 5}));
    EXPECT_TRUE(e.isRef);
}

TEST(SimpleEdge, LabelIsTheMultiplicity) { EXPECT_EQ(edgeLabel(SimpleEdge(7, false)), "7"); }

// ---- reference ends and path text -------------------------------------------

TEST(SeqBaseGraph, OneVertexIsBothReferenceEnds)
{
    SeqGraphFixture f;
    auto v = f.add("ACGTA");
    // With no edges at all, the lone vertex still qualifies as source and as sink.
    EXPECT_EQ(f.graph.get_ref_source(), v);
    EXPECT_EQ(f.graph.get_ref_sink(), v);
    EXPECT_EQ(referencePathBases(f.graph, v, v, true, true), "ACGTA");
    EXPECT_TRUE(sanityCheckReferenceGraph(f.graph, "ACGTA", 5));
}

TEST(SeqBaseGraph, ReferenceEndsAreTheFirstQualifyingVerticesUnlessStored)
{
    SeqGraphFixture f;
    auto alt = f.add("T"); // a non-reference head before the reference in vertex order
    auto a = f.add("AC");
    auto b = f.add("G");
    auto c = f.add("T");
    f.edge(alt, b, 1);
    f.edge(a, b, 3, true);
    f.edge(b, c, 3, true);
    // alt has no incoming edge either and comes first in vertex order, but it has no reference
    // edge, so a is chosen.
    EXPECT_EQ(f.graph.get_ref_source(), a);
    EXPECT_EQ(f.graph.get_ref_sink(), c);
    EXPECT_TRUE(f.graph.isRefSource(a));
    EXPECT_FALSE(f.graph.isRefSource(alt));
    EXPECT_EQ(referencePathBases(f.graph, a, c, true, true), "ACGT");
    // The two flags decide whether the bases of the first and of the last vertex are included: AC,
    // G and T without the first give GT.
    EXPECT_EQ(referencePathBases(f.graph, a, c, false, true), "GT");
    EXPECT_EQ(referencePathBases(f.graph, a, c, true, false), "ACG");
    // A null end yields empty text, not a failure.
    EXPECT_EQ(referencePathBases(f.graph, f.graph.null_vertex(), c, false, true), "");
    // A stored source takes precedence over the search, so a stops counting as the source even
    // though its edges are unchanged.
    f.graph.refSource = b;
    EXPECT_EQ(f.graph.get_ref_source(), b);
    EXPECT_FALSE(f.graph.isRefSource(a));
}

TEST(SeqBaseGraph, PathThatStopsBeforeTheSinkFailsTheCheck)
{
    SeqGraphFixture f;
    auto a = f.add("AC");
    auto b = f.add("G");
    auto c = f.add("T");
    f.edge(a, b, 1, true);
    f.edge(b, c, 1); // not a reference edge
    f.graph.refSink = c;
    // The walk follows reference edges only, so it stops at b although c is stored as the sink.
    EXPECT_EQ(referencePathBases(f.graph, a, c, true, true), "ACG");
    EXPECT_FALSE(sanityCheckReferenceGraph(f.graph, "ACGT", 4));
    // The check compares bases alone: the shortened path passes against ACG.
    EXPECT_TRUE(sanityCheckReferenceGraph(f.graph, "ACG", 3));
}

// ---- edits ---------------------------------------------------------------------

TEST(SeqBaseGraph, EraseVertexRemovesItsEdgesOnceAndKeepsOtherEdgeOrder)
{
    SeqGraphFixture f;
    auto a = f.add("A");
    auto b = f.add("C");
    auto c = f.add("G");
    auto d = f.add("T");
    f.edge(a, b, 1);
    f.edge(a, c, 2);
    f.edge(a, d, 3);
    f.edge(c, c, 4); // self-loop
    f.edge(c, d, 5);
    f.edge(d, a, 6);
    // The self-loop is both an incoming and an outgoing edge of c, yet it must be removed just
    // once. The remaining vertices keep their numbers, so d is still 3.
    EXPECT_TRUE(f.graph.eraseVertex(c));
    EXPECT_EQ(asmtest::describe(f.graph), "0:A 1:C 3:T | 0->1:1 0->3:3 3->0:6");
    std::vector<int> outs;
    for (const auto& e : f.graph.outEdges(a))
        outs.push_back(f.graph.data(e).multiplicity);
    // The edge between these two is gone and the others keep their order, on which anything that
    // walks the out-edges in turn depends.
    EXPECT_EQ(outs, (std::vector<int>{1, 3}));
    EXPECT_FALSE(f.graph.eraseVertex(f.graph.null_vertex()));
}

TEST(SeqBaseGraph, AddOrUpdateEdgeAddsToAnExistingEdgeAndMarksNewReferenceEnds)
{
    SeqGraphFixture f;
    auto a = f.add("A");
    auto b = f.add("C");
    f.edge(a, b, 2);
    f.edge(a, b, 3, true);
    // The second call adds 2 + 3 = 5 and turns the edge into a reference edge.
    EXPECT_EQ(asmtest::describe(f.graph), "0:A 1:C | 0->1:5R");
    EXPECT_EQ(f.graph.data(a).onRefEdge, 0); // only a new reference edge marks its ends
    auto c = f.add("G");
    f.edge(b, c, 1, true);
    EXPECT_EQ(f.graph.data(b).onRefEdge, 1);
    EXPECT_EQ(f.graph.data(c).onRefEdge, 1);
}

TEST(SeqKmerGraph, AddEdgeLeavesAnExistingEdgeUnchanged)
{
    KmerGraphFixture f(3);
    auto a = f.add("ACG");
    auto b = f.add("CGT");
    f.edge(a, b, 2);
    // Unlike in the sequence graph above, a repeated edge adds no count and does not become a
    // reference edge.
    f.edge(a, b, 5, true);
    EXPECT_EQ(asmtest::describe(f.graph), "0:ACG 1:CGT | 0->1:2");
    EXPECT_FALSE(f.graph.data(a).onRefEdge);
}

// ---- reachability and cycles -----------------------------------------------------

TEST(SeqBaseGraph, MarkReachableFollowsTheChosenDirections)
{
    KmerGraphFixture f(3);
    auto a = f.add("AAA");
    auto b = f.add("AAC");
    auto c = f.add("ACG");
    auto d = f.add("TTT"); // feeds c, not reachable from a
    auto e = f.add("GGG"); // isolated
    f.edge(a, b, 1);
    f.edge(b, c, 1);
    f.edge(d, c, 1);
    // Writes one letter per vertex in creation order: B for reached, w for not reached. A question
    // mark would reveal a vertex left in some other colour.
    auto black = [&f] {
        std::string s;
        for (auto v : f.graph.vertexRange())
            s += f.graph.color(v) == boost::black_color ? 'B' : f.graph.color(v) == boost::white_color ? 'w' : '?';
        return s;
    };
    // The first flag follows incoming edges, the second outgoing ones.
    markReachable(f.graph, a, false, true);
    EXPECT_EQ(black(), "BBBww");
    markReachable(f.graph, c, true, false);
    EXPECT_EQ(black(), "BBBBw");
    // Both directions apply at each vertex reached: from b the search goes forward to c and from
    // there back to d.
    markReachable(f.graph, b, true, true);
    EXPECT_EQ(black(), "BBBBw");
    // Only e is black now, so each call starts from fresh colours and results do not pile up.
    markReachable(f.graph, e, true, true);
    EXPECT_EQ(black(), "wwwwB");
}

TEST(SeqKmerGraph, CycleTestVisitsEveryComponent)
{
    KmerGraphFixture f(3);
    auto a = f.add("AAA");
    auto b = f.add("AAC");
    f.edge(a, b, 1);
    EXPECT_FALSE(hasCycle(f.graph));
    auto c = f.add("CCC"); // a cycle no path from a reaches
    auto d = f.add("CCG");
    // Neither vertex of this pair can be reached from the first two, so a search begun only at the
    // first vertex would miss the cycle.
    f.edge(c, d, 1);
    f.edge(d, c, 1);
    EXPECT_TRUE(hasCycle(f.graph));

    KmerGraphFixture loop(3);
    auto x = loop.add("ACG");
    loop.edge(x, x, 1);
    EXPECT_TRUE(hasCycle(loop.graph));

    KmerGraphFixture diamond(3); // two paths into one vertex are not a cycle
    auto p = diamond.add("AAA"), q = diamond.add("AAC"), r = diamond.add("AAG"), s = diamond.add("ACT");
    diamond.edge(p, q, 1);
    diamond.edge(p, r, 1);
    diamond.edge(q, s, 1);
    // Vertex s is reached twice, the second time after it has been finished. Only an edge back
    // into the path still being explored makes a cycle.
    diamond.edge(r, s, 1);
    EXPECT_FALSE(hasCycle(diamond.graph));
}

// ---- Graphviz ----------------------------------------------------------------------

void expectDotAccepts(const std::string& text)
{
    const std::string path = testutil::scratchDir("seqgraph_dot") + "/g.dot";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before dot opens it.
    std::ofstream(path) << text;
    // graphviz comes with scripts/install-deps.sh
    const auto r = testutil::runProcess("/usr/bin/dot", {"-Tcanon", path});
    EXPECT_EQ(r.status, 0) << r.err << text;
}

TEST(SeqKmerGraph, DotTextDrawsWeakEdgesDottedAndReferenceEdgesTwice)
{
    KmerGraphFixture f(3);
    auto a = f.add("ACG");
    auto b = f.add("CGT");
    auto c = f.add("CGA");
    auto d = f.add("GTT");
    f.edge(a, b, 2, true);
    f.edge(a, c, 1);
    // A count of 0 is below the limit of 2 passed to the writer, and yet this edge is not drawn
    // dotted, unlike the one with count 1.
    f.edge(b, d, 0);
    f.graph.data(b).mark = '+';
    std::ostringstream out;
    // The reference edge gets a second, red line. A vertex with no incoming edge is labelled with
    // its full k-mer and the others with their last base, so labels read along a path spell its
    // sequence.
    writeKmerGraphDot(f.graph, out, 2, true);
    EXPECT_EQ(out.str(),
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACG -> MV_1_CGT [label=\"2/2\"];\n"
              "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
              "\tMV_0_ACG -> MV_2_CGA [style=dotted,color=grey,label=\"1/1\"];\n"
              "\tMV_1_CGT -> MV_3_GTT [label=\"0/0\"];\n"
              "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tMV_1_CGT [label=\"T+\",shape=box]\n"
              "\tMV_2_CGA [label=\"A\",shape=box]\n"
              "\tMV_3_GTT [label=\"T\",shape=box]\n"
              "}\n");
    expectDotAccepts(out.str());
    std::ostringstream bare;
    // A limit of 0 dots nothing, and the final false leaves out the enclosing digraph text.
    writeKmerGraphDot(f.graph, bare, 0, false);
    EXPECT_EQ(bare.str().find("digraph"), std::string::npos);
    EXPECT_EQ(bare.str().find("dotted"), std::string::npos);
}

TEST(SeqStringGraph, DotTextLabelsVerticesWithSequenceAndMark)
{
    SeqGraphFixture f;
    auto a = f.add("ACGT");
    auto b = f.add("");
    f.edge(a, b, 1, true);
    f.graph.data(a).mark = '+';
    std::ostringstream out;
    // Being weak and being on the reference are independent: this edge of count 1 is drawn both
    // dotted and red. The empty sequence still has a distinct name, since the name contains the
    // vertex number.
    writeSeqGraphDot(f.graph, out, 2, true);
    EXPECT_EQ(out.str(),
              "digraph assemblyGraphs {\n"
              "\tSV_0_ACGT -> SV_1_ [style=dotted,color=grey,label=\"1\"];\n"
              "\tSV_0_ACGT -> SV_1_ [color=red];\n"
              "\tSV_0_ACGT [label=\"ACGT+\",shape=box]\n"
              "\tSV_1_ [label=\"\",shape=box]\n"
              "}\n");
    expectDotAccepts(out.str());
    EXPECT_EQ(graphName(f.graph), "SeqBaseGraph_kmerSize=3_");
}

// ---- k-mer table --------------------------------------------------------------------

TEST(KmerTable, SameTextFromTwoSequencesGetsOneIdAndKeepsTheFirstBases)
{
    const std::string s1 = "ACGTAC", s2 = "TTACGT";
    KmerTable t;
    const int a = t.intern(s1.data(), 4, kmerHash(s1.data(), 4));
    const int b = t.intern(s1.data() + 1, 4, kmerHash(s1.data() + 1, 4));
    // From index 2, TTACGT reads ACGT, the same text as the first k-mer at another address, so it
    // gets id 0 again.
    const int c = t.intern(s2.data() + 2, 4, kmerHash(s2.data() + 2, 4));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(t.count(), 2);
    // The record points into s1 instead of holding a copy, so a sequence has to stay alive and
    // unmoved while the table refers to it.
    EXPECT_EQ(t.entry(0).kmer->bases, s1.data());
    // A new entry has no successors yet, which -1 marks in each slot.
    for (int slot : t.entry(1).next)
        EXPECT_EQ(slot, -1);
}

TEST(KmerTable, IdsStayDenseAndStableAcrossGrowth)
{
    // 5000 distinct 8-mers force several blocks of records and table growth.
    std::string text;
    // Writes i in base 4, lowest digit first, one base per digit. Eight digits reach 65536, so the
    // 5000 texts are all different.
    for (int i = 0; i < 5000; ++i)
        for (int j = 0; j < 8; ++j)
            text += "ACGT"[(i >> (2 * j)) & 3];
    KmerTable t;
    std::vector<const Kmer*> records;
    // The text is complete before the first intern; appending later could move the buffer to which
    // the records point.
    for (int i = 0; i < 5000; ++i) {
        const char* b = text.data() + 8 * i;
        ASSERT_EQ(t.intern(b, 8, kmerHash(b, 8)), i);
        records.push_back(t.entry(i).kmer);
    }
    for (int i = 0; i < 5000; ++i) {
        // A copy at another address shows that the lookup goes by content. It may die after each
        // round, because a known k-mer keeps its first bases.
        const std::string copy = text.substr(8 * i, 8);
        EXPECT_EQ(t.intern(copy.data(), 8, kmerHash(copy.data(), 8)), i);
        // The record addresses must survive growth, since callers may hold pointers to them.
        EXPECT_EQ(t.entry(i).kmer, records[i]);
    }
    EXPECT_EQ(t.count(), 5000);
    const char* owned = t.own("GATTACA");
    EXPECT_STREQ(owned, "GATTACA");
}

TEST(KmerHash, RollingStepEqualsTheHashFromScratch)
{
    // Includes lower case and a byte above 127, which is negative where char is signed; both ways
    // of hashing must convert it alike. The hex escape ends before X, which is no hex digit.
    const std::string s = "ACGTTGCAnNacgt\x90X";
    for (uint64_t k : {1u, 2u, 5u, 9u}) {
        const uint64_t lead = kmerLeadWeight(k);
        uint64_t h = kmerHash(s.data(), k);
        for (size_t i = 1; i + k <= s.size(); ++i) {
            // Takes out the base that leaves the window on the left and brings in the one on the
            // right; h carries over from step to step, so an error at one position would spread to
            // the later ones.
            h = kmerRoll(h, lead, s[i - 1], s[i + k - 1]);
            EXPECT_EQ(h, kmerHash(s.data() + i, k)) << "k=" << k << " i=" << i;
        }
    }
    // Fixes the formula itself, not just the agreement of the two functions: 65 * 33 + 67 = 2212.
    EXPECT_EQ(kmerHash("AC", 2), uint64_t{'A'} * 33 + 'C');
}

} // namespace
