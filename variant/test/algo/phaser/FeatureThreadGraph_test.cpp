/*
 * Tests how read threads become a weighted graph of features, and how that graph is pruned,
 * indexed and dumped. FeatureThreadPhaser takes the feature list and the threads; initFtGraph
 * turns them into vertices and edges, pruneFtGraph then drops weak edges, and dumpGraph writes the
 * result under dumpDir. The graph keeps in and out totals beside its edges, so the tests check
 * these sums after edges are added or removed. indexFeatures is tested without a graph being built
 * first.
 */
#include "algo/phaser/FeatureThreadGraph.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/phaser/FeatureThreadPhaser.h"
#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using Features = std::vector<Feature>;

ReadFeatureThread thread(const Features& f)
{
    return {f, "r"};
}

// (source feature, target feature, weight) of every edge in edge-list order.
std::vector<std::string> edgesOf(const FeatureThreadGraph& g)
{
    std::vector<std::string> out;
    g.forEachEdge([&](const FeatureThreadGraph::Edge& e) {
        const Feature& a = g.feature(e.source);
        const Feature& b = g.feature(e.target);
        out.push_back(std::to_string(a.locus) + "/" + std::to_string(a.allele) + ">" + std::to_string(b.locus) + "/" +
                      std::to_string(b.allele) + ":" + std::to_string(e.weight));
    });
    return out;
}

// Vertex numbers are positions in this list, so 260/1 is vertex 3 and 470/1 is vertex 5 in the
// tests below.
const Features kThreeWindows = {{100, 0}, {100, 1}, {260, 0}, {260, 1}, {470, 0}, {470, 1}};

TEST(FeatureThreadGraph, ThreadsBecomeWeightedEdgesBetweenDecidedNeighbours)
{
    struct Case {
        const char* what;
        std::vector<Features> threads;
        std::vector<std::string> edges;
    };
    // An edge needs two neighbouring elements that are both decided and both in the feature list.
    // An undecided 260 is not bridged by an edge from 100 to 470. In the last case two threads
    // share 100/0>260/1, which gets weight 2, and only the second adds 260/1>470/1.
    const std::vector<Case> cases = {
        {"undecided middle breaks the thread", {{{100, 1}, {260, -1}, {470, 0}}}, {}},
        {"decided run", {{{100, 1}, {260, 0}, {470, 0}}}, {"100/1>260/0:1", "260/0>470/0:1"}},
        {"single feature", {{{260, 1}}}, {}},
        {"all undecided", {{{100, -1}, {260, -1}}}, {}},
        {"feature not in the list", {{{100, 2}, {260, 0}}}, {}},
        {"same pair twice", {{{100, 0}, {260, 1}}, {{100, 0}, {260, 1}, {470, 1}}}, {"100/0>260/1:2", "260/1>470/1:1"}},
    };
    for (const Case& c : cases) {
        std::vector<ReadFeatureThread> threads;
        for (const Features& f : c.threads)
            threads.push_back(thread(f));
        FeatureThreadPhaser ctx(kThreeWindows, threads, 3, 0.15);
        ctx.initFtGraph();
        ASSERT_EQ(ctx.graph->vertexCount(), kThreeWindows.size()) << c.what;
        EXPECT_EQ(edgesOf(*ctx.graph), c.edges) << c.what;
    }

    // Totals follow the weights: 100/0 leaves twice, 260/1 is entered twice.
    std::vector<ReadFeatureThread> threads = {thread({{100, 0}, {260, 1}}), thread({{100, 0}, {260, 1}})};
    FeatureThreadPhaser ctx(kThreeWindows, threads, 3, 0.15);
    ctx.initFtGraph();
    EXPECT_EQ(ctx.graph->outTotal(0), 2);
    EXPECT_EQ(ctx.graph->inTotal(3), 2);
    EXPECT_EQ(ctx.graph->inTotal(0), 0);
}

TEST(FeatureThreadGraph, RemovedEdgesLeaveTheOthersInOrder)
{
    FeatureThreadGraph g;
    // Alleles run on across the two loci, so each vertex number equals its allele and the strings
    // from edgesOf can be read directly against the addEdge calls.
    for (int i = 0; i < 5; i++)
        g.addNode({i < 2 ? 10 : 20, i});
    g.addEdge(0, 2, 4);
    g.addEdge(0, 3, 1);
    g.addEdge(1, 3, 2);
    g.addEdge(0, 4, 1);
    g.addEdge(0, 3, 5); // same edge: weights add up
    ASSERT_EQ(g.outDegree(0), 3u);
    // The repeated addEdge raises the weight from 1 to 6 without a new neighbour entry, and the
    // out total is 4 + 6 + 1 = 11.
    EXPECT_EQ(g.weight(0, 3), 6);
    EXPECT_EQ(g.outTotal(0), 11);

    g.removeEdges(0, 3);
    // Removal has to update both ends: vertex 0 loses an out-neighbour and vertex 3 an
    // in-neighbour, while the edges that remain keep the order in which they were added.
    ASSERT_EQ(g.outDegree(0), 2u);
    EXPECT_EQ(g.outNeighbour(0, 0), 2u);
    EXPECT_EQ(g.outNeighbour(0, 1), 4u);
    ASSERT_EQ(g.inDegree(3), 1u);
    EXPECT_EQ(g.inNeighbour(3, 0), 1u);
    EXPECT_EQ(edgesOf(g), (std::vector<std::string>{"10/0>20/2:4", "10/1>20/3:2", "10/0>20/4:1"}));
    // Made again, the edge starts from nothing and goes last.
    g.addEdge(0, 3, 1);
    EXPECT_EQ(g.weight(0, 3), 1);
    EXPECT_EQ(g.outNeighbour(0, 2), 3u);
    EXPECT_FALSE(g.hasEdge(3, 0));
}

TEST(FeatureThreadGraph, PruningWeighsAnEdgeAgainstItsSourceTotals)
{
    // P -> S with weight `in`, S -> T1 with weight `other`, S -> T2 with w.
    struct Case {
        int32_t in, other, w, factor;
        double ratio;
        bool kept;
    };
    // An edge stays if its weight reaches the factor, or the ratio times its source's out total,
    // or the ratio times its source's in total; one of the three is enough. The out total includes
    // the edge itself, so other = 28 and w = 2 give 30 and a limit of 4.5.
    const std::vector<Case> cases = {
        {10, 28, 2, 3, 0.15, true},  // 2 >= 0.15 * in-total 10, though 2 < 0.15 * 30
        {20, 28, 2, 3, 0.15, false}, // 2 < 3, 2 < 4.5, 2 < 3
        {20, 28, 3, 3, 0.15, true},  // equal to the factor
        {20, 28, 2, 3, 0.0, true},   // ratio 0 keeps everything
        {20, 28, 2, 0, 0.15, true},  // factor 0 likewise
        {20, 8, 2, 3, 0.15, true},   // 2 >= 0.15 * out-total 10
    };
    for (const Case& c : cases) {
        const Features features = {{1, 0}, {2, 0}, {3, 0}, {3, 1}};
        const std::vector<ReadFeatureThread> none;
        FeatureThreadPhaser ctx(features, none, c.factor, c.ratio);
        // pruneFtGraph works on whatever graph the phaser holds, so building it by hand sets exact
        // weights without needing threads.
        ctx.graph = std::make_unique<FeatureThreadGraph>();
        for (const Feature& f : features)
            ctx.graph->addNode(f);
        ctx.graph->addEdge(0, 1, c.in);
        ctx.graph->addEdge(1, 2, c.other);
        ctx.graph->addEdge(1, 3, c.w);
        ctx.pruneFtGraph();
        const FeatureThreadGraph& g = *ctx.graph;
        EXPECT_EQ(g.vertexCount(), 4u);
        EXPECT_EQ(g.hasEdge(1, 3), c.kept) << c.in << " " << c.w << " " << c.factor << " " << c.ratio;
        // The source of P has no in-edge: its edge survives on ratio alone.
        EXPECT_TRUE(g.hasEdge(0, 1));
        // A pruned edge must leave the totals too, or later ratios would be taken from stale sums:
        // 28 remains here, not 30.
        EXPECT_EQ(g.outTotal(1), c.other + (c.kept ? c.w : 0));
        EXPECT_EQ(g.inTotal(3), c.kept ? c.w : 0);
    }
}

TEST(FeatureThreadGraph, OccurrencesIndexDecidedElements)
{
    const std::vector<ReadFeatureThread> threads = {thread({{100, 0}, {260, -1}, {470, 1}}),
                                                    thread({{260, 1}, {470, 1}})};
    FeatureThreadPhaser ctx(kThreeWindows, threads, 3, 0.15);
    ctx.indexFeatures();
    // Each feature lists (thread, element position) pairs in thread order. Undecided elements get
    // no entry but still take up a position, which is why 470/1 sits at position 2 in thread 0 and
    // at 1 in thread 1.
    ASSERT_EQ(ctx.occurrences.size(), kThreeWindows.size());
    using Occ = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(ctx.occurrences[0], (Occ{{0, 0}}));
    EXPECT_EQ(ctx.occurrences[2], Occ{});
    EXPECT_EQ(ctx.occurrences[3], (Occ{{1, 0}}));
    EXPECT_EQ(ctx.occurrences[5], (Occ{{0, 2}, {1, 1}}));
    EXPECT_EQ(ctx.featureIndex.at(Feature{470, 1}), 5u);
}

TEST(FeatureThreadGraph, DumpIsGraphvizText)
{
    const std::vector<ReadFeatureThread> threads = {thread({{100, 0}, {260, 0}, {470, 1}})};
    FeatureThreadPhaser ctx(kThreeWindows, threads, 3, 0.15);
    ctx.initFtGraph();
    const std::string dir = testutil::scratchDir("ftgraph_dump");
    ctx.dumpDir = dir;
    ctx.dumpGraph("g.dot");
    const std::string text = slurp(dir + "/g.dot");
    EXPECT_EQ(text.rfind("digraph FeatureThread{\tV0 [shape=box label=\"V0_100_0\"];\n\tV1 [ label=\"V1_100_1\"];\n", 0),
              0u);
    EXPECT_NE(text.find("\tV0 -> V2 [color=red label=\"1\"];\n"), std::string::npos);
    EXPECT_NE(text.find("\tV2 -> V5 [color=blue label=\"1\"];\n}"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // Rendering is checked only where Graphviz is installed; if the version call does not return
    // 0, this part is skipped and the test can still pass.
    int st = -1;
    testutil::shellOut("dot -V", &st);
    if (st == 0) {
        testutil::shellOut("dot -Tsvg " + testutil::quoted(dir + "/g.dot") + " -o " + testutil::quoted(dir + "/g.svg"),
                           &st);
        EXPECT_EQ(st, 0);
        EXPECT_NE(slurp(dir + "/g.svg").find("V2_260_0"), std::string::npos);
    }

    // A directory that cannot take the file: reported, nothing thrown.
    ctx.dumpDir = dir + "/missing";
    testing::internal::CaptureStderr();
    ctx.dumpGraph("g.dot");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: cannot write graph dump " + dir + "/missing/g.dot"), std::string::npos);
    // A link planted under the dump's name is not followed.
    ctx.dumpDir = dir;
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/link.dot").c_str()), 0);
    testing::internal::CaptureStderr();
    ctx.dumpGraph("link.dot");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write graph dump"), std::string::npos);
    // The link's target was never created, so a write that went through the link would have made
    // it. A failing stat shows that nothing did.
    struct stat sb;
    EXPECT_NE(stat((dir + "/victim").c_str(), &sb), 0);
}

} // namespace
