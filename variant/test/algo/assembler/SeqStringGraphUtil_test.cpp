/*
 * Checks the passes that shrink a graph of base strings by building tiny graphs by hand, running
 * one pass or a whole simplification, and comparing the outcome as text. The fixture numbers
 * vertices from 0 in the order they are added, and the expected text names those ids, so
 * reordering the add calls breaks the expectations. In that text a vertex reads id:bases and an
 * edge from->to:multiplicity, with R for a reference edge. Several tests also check the id
 * counter, which shows how far a pass got even when it left the graph unchanged.
 */
#include "algo/assembler/SeqStringGraphUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/graph_fixture.h"

using namespace GRAPH;
using asmtest::describe;
using asmtest::SeqGraphFixture;

namespace {

// Ids 0 to 2 go to the three inputs and 3 to the zipped vertex. A final counter of 4 therefore
// shows that nothing after the zip took another id.
TEST(SeqStringGraphUtil, ASingleChainZipsIntoOneVertexAndSettlesAtOnce)
{
    SeqGraphFixture f;
    auto a = f.add("ACG"), b = f.add("T"), c = f.add("A");
    f.edge(a, b, 3, true);
    f.edge(b, c, 3, true);
    EXPECT_TRUE(simplifyGraph(false, f.graph, "p.", 2147483647));
    EXPECT_EQ(describe(f.graph), "3:ACGTA |");
    EXPECT_EQ(f.counter, 4);
}

// All edges carry the same multiplicity, so only the flag on c->d can end the chain there.
TEST(SeqStringGraphUtil, ZipStopsWhereTheReferenceFlagChanges)
{
    SeqGraphFixture f;
    auto a = f.add("AC"), b = f.add("G"), c = f.add("T"), d = f.add("A"), e = f.add("C");
    f.edge(a, b, 2, true);
    f.edge(b, c, 2, true);
    f.edge(c, d, 2); // d is not on a reference edge
    f.edge(d, e, 2);
    EXPECT_TRUE(zipChains(f.graph));
    // a-b-c zip; c's edge to d survives on the new vertex; d-e is no chain
    // start (its in-edge comes from a vertex with one out-edge).
    EXPECT_EQ(describe(f.graph), "3:A 4:C 5:ACGT | 3->4:2 5->3:2");
}

// In the first case ACGT and ACTT share the prefix AC and then the suffix T, leaving G and T as
// middles. The middles keep their edge counts 5 and 3, while the edges top->prefix and
// suffix->bottom get 1. Identical middles are used up by the prefix alone, and its edge to the
// bottom sums all four counts: 5 + 3 + 4 + 2 = 14.
TEST(SeqStringGraphUtil, DiamondsShareTheirMiddlesPrefixAndSuffix)
{
    struct Case {
        const char* name;
        const char *m1, *m2;
        int in1, in2, out1, out2;
        bool changed;
        const char* after;
        int counter; // ids used: 4 vertices, then the split graph's
    } cases[] = {
        {"prefix and suffix", "ACGT", "ACTT", 5, 3, 5, 3, true,
         "0:A 3:G 6:G 7:T 4:AC 5:T | 0->4:1 5->3:1 4->6:5 4->7:3 6->5:5 7->5:3", 8},
        {"nothing shared: kept, but two ids used", "CA", "GT", 5, 3, 5, 3, false,
         "0:A 1:CA 2:GT 3:G | 0->1:5 0->2:3 1->3:5 2->3:3", 6},
        {"identical middles collapse into one vertex", "CG", "CG", 5, 3, 4, 2, true, "0:A 3:G 4:CG | 0->4:1 4->3:14",
         6},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        auto top = f.add("A"), m1 = f.add(c.m1), m2 = f.add(c.m2), bottom = f.add("G");
        f.edge(top, m1, c.in1);
        f.edge(top, m2, c.in2);
        f.edge(m1, bottom, c.out1);
        f.edge(m2, bottom, c.out2);
        EXPECT_EQ(mergeDiamond(f.graph, top), c.changed) << c.name;
        EXPECT_EQ(describe(f.graph), c.after) << c.name;
        // The ids for prefix and suffix are taken before the outcome is known, so a refused merge
        // still moves the counter from 4 to 6.
        EXPECT_EQ(f.counter, c.counter) << c.name;
    }
}

// The middles are identical and would collapse if the extra edge from other were absent. The
// counter staying at 5 shows the shape is rejected before any id is taken.
TEST(SeqStringGraphUtil, DiamondNeedsOneBottomFedOnlyByTheMiddles)
{
    SeqGraphFixture f;
    auto top = f.add("A"), m1 = f.add("CG"), m2 = f.add("CG"), bottom = f.add("T"), other = f.add("C");
    f.edge(top, m1, 1);
    f.edge(top, m2, 1);
    f.edge(m1, bottom, 1);
    f.edge(m2, bottom, 1);
    f.edge(other, bottom, 1);
    EXPECT_FALSE(mergeDiamond(f.graph, top));
    EXPECT_EQ(f.counter, 5);
}

// Prefix and suffix lengths are not added up: 9 + 9 shared bases fail, while 10 on either side is
// enough.
TEST(SeqStringGraphUtil, TailsNeedTenSharedBases)
{
    struct Case {
        const char* t1;
        const char* t2;
        bool merged;
    } cases[] = {
        {"GGGGGGGGGATTTTTTTTT", "GGGGGGGGGCTTTTTTTTT", false}, // 9 and 9
        {"GGGGGGGGGATTTTTTTTTT", "GGGGGGGGGCTTTTTTTTTT", true}, // 10-base suffix
        {"GGGGGGGGGGA", "GGGGGGGGGGC", true},                   // 10-base prefix
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        auto top = f.add("A"), t1 = f.add(c.t1), t2 = f.add(c.t2);
        f.edge(top, t1, 4);
        f.edge(top, t2, 2);
        EXPECT_EQ(mergeTails(f.graph, top), c.merged) << c.t1;
    }
    // Once the 10-base suffix qualifies the pair, the 9-base prefix is factored out as well. The
    // edges into the middles keep the old counts 4 and 2, and the edges into the shared suffix get
    // 0 because the tails had no out-edges to take a count from.
    SeqGraphFixture f;
    auto top = f.add("A"), t1 = f.add("GGGGGGGGGATTTTTTTTTT"), t2 = f.add("GGGGGGGGGCTTTTTTTTTT");
    f.edge(top, t1, 4);
    f.edge(top, t2, 2);
    ASSERT_TRUE(mergeTails(f.graph, top));
    EXPECT_EQ(describe(f.graph),
              "0:A 5:A 6:C 3:GGGGGGGGG 4:TTTTTTTTTT | 0->3:1 3->5:4 3->6:2 5->4:0 6->4:0");
}

TEST(SeqStringGraphUtil, SplitFactorsTheCommonSuffixOutOfThePredecessors)
{
    SeqGraphFixture f;
    auto a = f.add("A"), b = f.add("C"), m1 = f.add("GACT"), m2 = f.add("CT"), v = f.add("G");
    f.edge(a, m1, 2);
    f.edge(b, m2, 3);
    f.edge(m1, v, 2);
    f.edge(m2, v, 3);
    EXPECT_TRUE(split(f.graph, v));
    // m1 becomes head GA -> suffix CT; m2 is all suffix: re-pointed to its own
    // suffix vertex without a head.
    EXPECT_EQ(describe(f.graph), "0:A 1:C 4:G 6:CT 7:GA 8:CT | 7->6:1 6->4:2 0->7:2 8->4:3 1->8:3");
    // Five inputs plus four ids: 6, 7 and 8 are the new vertices, while 5 is taken but appears on
    // no vertex in the result.
    EXPECT_EQ(f.counter, 9);
}

// In the first two graphs the predecessors do share a final T, so it is the loop that causes the
// refusal and not a missing common suffix.
TEST(SeqStringGraphUtil, SplitLeavesLoopsAndVerticesItFeedsAlone)
{
    {
        SeqGraphFixture f; // v among its own predecessors
        auto a = f.add("AT"), v = f.add("GT");
        f.edge(a, v, 1);
        f.edge(v, v, 1);
        EXPECT_FALSE(split(f.graph, v));
        EXPECT_EQ(f.counter, 2);
    }
    {
        SeqGraphFixture f; // a predecessor that v also points to
        auto a = f.add("AT"), b = f.add("CT"), v = f.add("G");
        f.edge(a, v, 1);
        f.edge(b, v, 1);
        f.edge(v, b, 1);
        EXPECT_FALSE(split(f.graph, v));
    }
    {
        SeqGraphFixture f; // all members are only the suffix: nothing to gain
        auto a = f.add("CT"), b = f.add("CT"), x = f.add("A"), y = f.add("C"), v = f.add("G");
        f.edge(x, a, 1);
        f.edge(y, b, 1);
        f.edge(a, v, 1);
        f.edge(b, v, 1);
        EXPECT_FALSE(split(f.graph, v));
        EXPECT_EQ(f.counter, 6); // the safety test passed: one id used
    }
}

// Here src is all suffix, like m2 in the split test above, but it starts the reference path with
// no in-edge. Although b could still give up its head G, the whole split is refused.
TEST(SeqStringGraphUtil, SplitKeepsAReferenceSourceThatIsAllSuffix)
{
    SeqGraphFixture f;
    auto src = f.add("CT"), x = f.add("A"), b = f.add("GCT"), v = f.add("G");
    f.edge(src, v, 1, true);
    f.edge(x, b, 1);
    f.edge(b, v, 1);
    EXPECT_FALSE(split(f.graph, v));
}

// Both copies of GT are joined in front of AC to give GTAC. The in-edges keep their own counts 2
// and 3, and the out-edge keeps 5.
TEST(SeqStringGraphUtil, MergeCommonSuffixJoinsIdenticalPredecessorsWithTheirTarget)
{
    SeqGraphFixture f;
    auto a = f.add("A"), b = f.add("C"), p1 = f.add("GT"), p2 = f.add("GT"), v = f.add("AC"), w = f.add("T");
    f.edge(a, p1, 2);
    f.edge(b, p2, 3);
    f.edge(p1, v, 2);
    f.edge(p2, v, 3);
    f.edge(v, w, 5);
    EXPECT_TRUE(mergeCommonSuffix(f.graph, v));
    EXPECT_EQ(describe(f.graph), "0:A 1:C 5:T 6:GTAC | 0->6:2 1->6:3 6->5:5");

    // The predecessors of y are x and y itself, both A, so they would count as identical. The
    // self-loop must prevent the merge, since y would have to be joined to itself.
    SeqGraphFixture loop;
    auto x = loop.add("A"), y = loop.add("A");
    loop.edge(x, y, 1);
    loop.edge(y, y, 1);
    EXPECT_FALSE(mergeCommonSuffix(loop.graph, y));
}

// A diamond whose middles share a prefix, above a pair of sibling tails.
void diamondOverTails(SeqGraphFixture& f)
{
    auto top = f.add("A"), m1 = f.add("CCA"), m2 = f.add("CCG"), bottom = f.add("T");
    f.edge(top, m1, 2);
    f.edge(top, m2, 2);
    f.edge(m1, bottom, 2);
    f.edge(m2, bottom, 2);
    auto t1 = f.add("GGGGGGGGGGA"), t2 = f.add("GGGGGGGGGGC");
    f.edge(bottom, t1, 1);
    f.edge(bottom, t2, 1);
}

// The same graph goes through one cycle twice. Without debug the cycle reports a change from the
// diamond and leaves the tails for later; with debug it goes on to the tails and the suffix
// passes.
TEST(SeqStringGraphUtil, OnlyDebugCyclesRunEveryPass)
{
    SeqGraphFixture quiet;
    diamondOverTails(quiet);
    EXPECT_TRUE(simplifyCycle(quiet.graph, 0, "p.", false));
    EXPECT_NE(describe(quiet.graph).find("GGGGGGGGGGA"), std::string::npos); // tails untouched

    SeqGraphFixture loud;
    diamondOverTails(loud);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(simplifyCycle(loud.graph, 3, "p.", true));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(describe(loud.graph).find("GGGGGGGGGGA"), std::string::npos);
    // Each search starts where the previous stage was found, so the loop checks the order of the
    // dumps as well as their presence.
    size_t at = 0;
    for (const char* stage : {"p.simplifyGraph.3.1.dot\ndigraph", "p.simplifyGraph.3.2.diamonds.dot\n",
                              "p.simplifyGraph.3.2.tails.dot\n", "p.simplifyGraph.3.3.split_suffix.dot\n",
                              "p.simplifyGraph.3.4.merge_suffix.dot\n"}) {
        at = err.find(stage, at);
        ASSERT_NE(at, std::string::npos) << stage;
    }
}

// The copy must carry marks, vertex ids and the id counter; a copy with a lower counter could hand
// out an id already in use.
TEST(SeqStringGraphUtil, CloneIsTheSameGraphUntilAnEdgeChanges)
{
    SeqGraphFixture f;
    diamondOverTails(f);
    f.graph.data(f.graph.vertexList()[1]).mark = '+';
    auto copy = cloneGraph(f.graph);
    EXPECT_TRUE(sameGraph(f.graph, *copy));
    EXPECT_EQ(describe(f.graph), describe(*copy));
    EXPECT_EQ(copy->data(copy->vertexList()[1]).mark, '+');
    EXPECT_EQ(copy->vertexIdCounter, f.graph.vertexIdCounter);
    copy->data(*boost::edges(*copy).first).multiplicity += 1;
    EXPECT_FALSE(sameGraph(f.graph, *copy));
    // A fresh clone is needed because the first copy already differs by an edge count, which would
    // hide whether the id is compared.
    auto other = cloneGraph(f.graph);
    other->data(other->vertexList()[0]).id = 99;
    EXPECT_FALSE(sameGraph(f.graph, *other));
}

// The run G, T, T, A after the bubble zips into GTTA, which takes id 7 after the seven inputs. The
// middles C and G share no base and stay apart, and src cannot join the chain because it has two
// out-edges.
TEST(SeqStringGraphUtil, SimplifiesABubbleToPrefixMiddlesAndSuffix)
{
    // ref ACGTA[C]GTTA vs alt ACGTA[G]GTTA, one base per vertex as after
    // conversion from a k-mer graph.
    SeqGraphFixture f;
    auto src = f.add("ACGTA"), c = f.add("C"), g = f.add("G"), j = f.add("G"), t1 = f.add("T"), t2 = f.add("T"),
         a = f.add("A");
    f.edge(src, c, 9, true);
    f.edge(src, g, 1);
    f.edge(c, j, 9, true);
    f.edge(g, j, 1);
    f.edge(j, t1, 10, true);
    f.edge(t1, t2, 10, true);
    f.edge(t2, a, 10, true);
    EXPECT_TRUE(simplifyGraph(false, f.graph, "p.", 2147483647));
    EXPECT_EQ(describe(f.graph), "0:ACGTA 1:C 2:G 7:GTTA | 0->1:9R 0->2:1 1->7:9R 2->7:1");
}

} // namespace
