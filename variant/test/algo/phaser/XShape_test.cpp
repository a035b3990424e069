/*
 * Checks how crossings in a graph of read features are found and resolved: short chains that two
 * or more branches enter and two or more leave. The tests follow the steps in order, from the
 * queue and the search for a chain, through matching threads to branches and counting the pairs
 * they support, to deciding the links and splitting the chain. Some build a graph by hand to fix
 * the vertex numbers, others let the context build it from threads. The last two run the complete
 * split and compare the resulting edges, or the debug output of a shape that cannot be split.
 */
#include "algo/phaser/XShape.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/FeatureThreadPhaser.h"
#include "feature_regions.h"
#include "test_util.h"

namespace {

using Features = std::vector<Feature>;
using Vertex = FeatureThreadGraph::Vertex;

using Region = phasertest::FeatureRegion;

// A context over a hand-made graph: vertex i carries features[i].
std::unique_ptr<FeatureThreadPhaser> handGraph(const Features& features, const std::vector<ReadFeatureThread>& threads,
                                               const std::vector<std::pair<Vertex, Vertex>>& edges)
{
    // Sets the graph directly instead of having it built from threads, so the edges are exactly
    // those listed, each with weight 1. Nodes are added in the order of the features, which makes
    // the index of a feature its vertex number.
    auto ctx = std::make_unique<FeatureThreadPhaser>(features, threads, 3, 0.15);
    ctx->graph = std::make_unique<FeatureThreadGraph>();
    for (const Feature& f : features)
        ctx->graph->addNode(f);
    for (const auto& [u, v] : edges)
        ctx->graph->addEdge(u, v, 1);
    return ctx;
}

// The stage outranks the length: {1, 0} has the smallest priority of all and still comes after {0,
// 3}. A shape put back with a higher stage therefore waits until the earlier stage is done.
TEST(XShape, QueueServesLowerStageThenShorterFirst)
{
    XShapeQueue queue;
    const std::vector<std::pair<int, double>> pushed = {{0, 3}, {1, 0}, {0, 1}, {0, 2}, {1, 5}};
    for (const auto& [stage, len] : pushed) {
        auto x = std::make_unique<XShape>();
        x->stage = stage;
        x->priority = len;
        queue.push(std::move(x));
    }
    std::vector<std::pair<int, double>> popped;
    while (!queue.empty()) {
        auto x = queue.pop();
        popped.emplace_back(x->stage, x->priority);
    }
    EXPECT_EQ(popped, (std::vector<std::pair<int, double>>{{0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 5}}));
}

// A chain starts at a vertex with several entries and follows single exits until a vertex with
// several exits. In "middle entered twice" vertex 3 has a second entry from 6, so the chain from 2
// breaks there, while the same graph searched from 3 gives a shape of one vertex.
TEST(XShape, FindsChainsEnteredAndLeftByTwoBranches)
{
    // Loci 1..4; vertices 0,1 at 1; 2 at 2; 3 at 3; 4,5 at 4; 6 at 2 enters 3.
    const Features f = {{1, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 0}, {4, 1}, {2, 1}};
    const std::vector<ReadFeatureThread> none;
    struct Case {
        const char* what;
        std::vector<std::pair<Vertex, Vertex>> edges;
        Vertex start;
        std::vector<Vertex> chain; // empty: no x shape
    };
    const std::vector<Case> cases = {
        {"one vertex", {{0, 2}, {1, 2}, {2, 4}, {2, 5}}, 2, {2}},
        {"two-vertex chain", {{0, 2}, {1, 2}, {2, 3}, {3, 4}, {3, 5}}, 2, {2, 3}},
        {"single entry", {{0, 2}, {2, 3}, {3, 4}, {3, 5}}, 2, {}},
        {"middle entered twice", {{0, 2}, {1, 2}, {2, 3}, {6, 3}, {3, 4}, {3, 5}}, 2, {}},
        {"starts at the middle", {{0, 2}, {1, 2}, {2, 3}, {6, 3}, {3, 4}, {3, 5}}, 3, {3}},
        {"dead end", {{0, 2}, {1, 2}, {2, 3}}, 2, {}},
        {"no way out", {{0, 2}, {1, 2}}, 2, {}},
    };
    for (const Case& c : cases) {
        auto ctx = handGraph(f, none, c.edges);
        XShape x;
        ASSERT_EQ(ctx->findXShape(c.start, x), !c.chain.empty()) << c.what;
        if (c.chain.empty())
            continue;
        EXPECT_EQ(x.chain, c.chain) << c.what;
        // The length is the distance between the first and last locus. The loci here are one
        // apart, so a chain {2, 3} has length 1 and a single vertex has 0.
        EXPECT_EQ(x.len, c.chain.size() - 1) << c.what;
        EXPECT_EQ(x.priority, static_cast<double>(x.len));
        EXPECT_EQ(x.stage, 0);
    }
}

TEST(XShape, MatchFollowsAThreadUntilOneBranchIsLeft)
{
    // v0 at locus 1 leaves to two vertices carrying the same feature 2/0,
    // which go on to 3/0 and 3/1.
    const Features f = {{1, 0}, {2, 0}, {2, 0}, {3, 0}, {3, 1}};
    const std::vector<ReadFeatureThread> none;
    auto ctx = handGraph(f, none, {{0, 1}, {0, 2}, {1, 3}, {2, 4}});
    std::vector<FeatureThreadPhaser::Branch> b;
    // The index 1 names the first thread feature beyond the vertex in the chosen direction. Both
    // exits carry 2/0, so both survive the first step; 3/1 is then reached only through vertex 2.
    ctx->match(0, {{1, 0}, {2, 0}, {3, 1}}, 1, true, b);
    ASSERT_EQ(b.size(), 1u);
    // The id is the position of the branch among the exits, not a vertex number: 1 is the edge to
    // vertex 2.
    EXPECT_EQ(b[0].id, 1u);
    EXPECT_EQ(b[0].frontier, std::vector<Vertex>{4});
    // The thread ends while both agree.
    ctx->match(0, {{1, 0}, {2, 0}}, 1, true, b);
    // Two and not three: the list is cleared by each call.
    EXPECT_EQ(b.size(), 2u);
    // Undecided never matches.
    ctx->match(0, {{1, 0}, {2, -1}, {3, 0}}, 1, true, b);
    EXPECT_TRUE(b.empty());
    // Backward from 3/1 to its single source.
    ctx->match(4, {{1, 0}, {2, 0}, {3, 1}}, 1, false, b);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].id, 0u);
}

// Rows are entries and columns are exits, so cell 1 is the first entry with the second exit. With
// 9 threads an empty column prevents the split; with 10 a row or column may stay without a link.
// Two threads of ten still make a link, a single one does not.
TEST(XShape, LinksFollowTheCounts)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> counts; // 2 x 2, row by row
        bool split;
        std::vector<bool> links;
    };
    const std::vector<Case> cases = {
        {"9, one column empty", {5, 0, 4, 0}, false, {true, false, true, false}},
        {"9, every row and column", {5, 0, 0, 4}, true, {true, false, false, true}},
        {"7 and 3", {7, 0, 0, 3}, true, {true, false, false, true}},
        {"9 and 1", {9, 0, 0, 1}, true, {true, false, false, false}},
        {"crossed 8 and 2", {8, 2, 0, 0}, true, {true, true, false, false}},
    };
    const Features none;
    const std::vector<ReadFeatureThread> noThreads;
    // Features and threads are empty, so the decision can rest only on the counts set below.
    FeatureThreadPhaser ctx(none, noThreads, 3, 0.15);
    for (const Case& c : cases) {
        XShape x;
        x.in_vs = {0, 1};
        x.out_vs = {2, 3};
        x.in_out_cnt.resize(4);
        for (size_t i = 0; i < 4; i++)
            x.in_out_cnt[i].count = c.counts[i];
        EXPECT_EQ(ctx.decideLinks(x), c.split) << c.what;
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(x.in_out_cnt[i].link, c.links[i]) << c.what << " cell " << i;
    }
}

// Two haplotypes share windows 20 and 30: 10/a -> 20/0 -> 30/0 -> 40/b.
Region sharedStretch(int first, int second, int secondExit)
{
    Region r;
    // The order fixes the vertex numbers: 0 and 1 at locus 10, 2 at 20, 3 at 30, 4 and 5 at 40.
    r.features = {{10, 0}, {10, 1}, {20, 0}, {30, 0}, {40, 0}, {40, 1}};
    r.add(first, {{10, 0}, {20, 0}, {30, 0}, {40, 0}});
    r.add(second, {{10, 1}, {20, 0}, {30, 0}, {40, secondExit}});
    // Threads that do not span the stretch: not counted.
    r.add(3, {{20, 0}, {30, 0}, {40, 1}});
    r.add(3, {{10, 1}, {20, 0}, {30, 0}});
    // An undecided feature (-1) at locus 40 names no exit, so these threads do not count although
    // they reach it.
    r.add(2, {{10, 0}, {20, 0}, {30, 0}, {40, -1}});
    return r;
}

TEST(XShape, CountsOnlyThreadsThatSpanTheChain)
{
    Region r = sharedStretch(6, 4, 1);
    FeatureThreadPhaser ctx(r.features, r.threads, 3, 0.15);
    // The graph and the feature index have to be in place before threads can be matched and
    // counted.
    ctx.initFtGraph();
    ctx.indexFeatures();
    XShape x;
    ASSERT_TRUE(ctx.findXShape(2, x));
    EXPECT_EQ(x.chain, (std::vector<Vertex>{2, 3}));
    EXPECT_EQ(x.len, 10u);
    ASSERT_TRUE(ctx.prepareXShape(x));
    EXPECT_EQ(x.in_vs, (std::vector<Vertex>{0, 1}));
    EXPECT_EQ(x.out_vs, (std::vector<Vertex>{4, 5}));
    ctx.countXShapeThreads(x);
    std::vector<uint32_t> counts;
    for (const XShapeCell& c : x.in_out_cnt)
        counts.push_back(c.count);
    // Only the 6 + 4 spanning threads appear; the other eight are left out.
    EXPECT_EQ(counts, (std::vector<uint32_t>{6, 0, 0, 4}));
}

// Writes each edge as source>target:weight in the order of the edge list, so the expected texts
// also fix that order.
std::vector<std::string> edgeTexts(const FeatureThreadGraph& g)
{
    std::vector<std::string> out;
    g.forEachEdge([&](const FeatureThreadGraph::Edge& e) {
        out.push_back(std::to_string(e.source) + ">" + std::to_string(e.target) + ":" + std::to_string(e.weight));
    });
    return out;
}

// The chain edge 2>3 keeps its weight from all threads: 6 + 4 + 3 + 3 + 2 = 18. The edges made by
// the split carry the count of their pair instead, so 0>2 has 6, although two more threads run
// over it.
TEST(XShape, SplitGivesEachLinkedPairItsOwnChain)
{
    struct Case {
        const char* what;
        int first, second, secondExit;
        std::vector<std::string> edges; // after the split, in edge-list order
        size_t vertices;
    };
    const std::vector<Case> cases = {
        // 0 -> 2 -> 3 -> 4 keeps the chain; 1 -> 6 -> 7 -> 5 is the copy.
        {"both linked", 6, 4, 1, {"2>3:18", "0>2:6", "3>4:6", "6>7:4", "1>6:4", "7>5:4"}, 8},
        // 9 and 1: only the first pair; 1 and 5 are cut off.
        {"one linked", 9, 1, 1, {"2>3:18", "0>2:9", "3>4:9"}, 6},
    };
    for (const Case& c : cases) {
        Region r = sharedStretch(c.first, c.second, c.secondExit);
        FeatureThreadPhaser ctx(r.features, r.threads, 3, 0.15);
        ctx.buildSplitGraph();
        const FeatureThreadGraph& g = *ctx.graph;
        ASSERT_EQ(g.vertexCount(), c.vertices) << c.what;
        EXPECT_EQ(edgeTexts(g), c.edges) << c.what;
        // Vertices 6 and 7 are the copies of 2 and 3 and must carry the same features. With one
        // linked pair nothing is copied and the loop does not run.
        for (Vertex v = 6; v < g.vertexCount(); v++)
            EXPECT_EQ(g.feature(v), g.feature(v - 4)) << c.what;
        XShape x;
        // No crossing may be left, whichever vertex the search starts from.
        for (Vertex v = 0; v < g.vertexCount(); v++)
            EXPECT_FALSE(ctx.findXShape(v, x)) << c.what << " V" << v;
    }
}

// A shape that fails at stage 0 goes back into the queue at stage 1 and is given up when it fails
// again; the graph keeps its six vertices. The log texts are compared literally, spelling
// included, so a change of wording has to be made in both places.
TEST(XShape, UnsplittableShapeIsTriedTwiceAndLeftAlone)
{
    // 5 + 4 spanning threads all leave through 40/0: the 40/1 column is
    // empty and 9 threads are too few to ignore it.
    Region r = sharedStretch(5, 4, 0);
    const std::string dir = testutil::scratchDir("xshape_debug");
    FeatureThreadPhaser ctx(r.features, r.threads, 3, 0.15);
    ctx.debug = true;
    ctx.name = "A1_41";
    ctx.dumpDir = dir;
    testing::internal::CaptureStderr();
    ctx.buildSplitGraph();
    // Ends the capture, so that the messages of failing checks below reach the terminal again.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.graph->vertexCount(), 6u);
    EXPECT_NE(err.find("Find a x shape in 2 out 2 : V2,3 P20/0,30/0 len=10 stage=0 priority=10.000000\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" in_out_cnt: 5 0 4 0 tot_cnt:9 spliited:f  in_out_link: 1 0 1 0\nCan't be splitted.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("stage=1 priority=10.000000 in 2 : V0_P10/0 V1_P10/1 out 2 : V4_P40/0 V5_P40/1 can't split "
                       "for stage 1\n"),
              std::string::npos)
        << err;
    for (const char* file : {"init", "prune", "done"}) {
        FILE* f = fopen((dir + "/split_A1_41_" + file + ".dot").c_str(), "r");
        EXPECT_NE(f, nullptr) << file;
        if (f)
            fclose(f);
    }

    // Without the debug flag nothing is written.
    FeatureThreadPhaser quiet(r.features, r.threads, 3, 0.15);
    // A name of its own keeps its dump files apart from those the first run left in the same
    // directory.
    quiet.name = "B";
    quiet.dumpDir = dir;
    testing::internal::CaptureStderr();
    quiet.buildSplitGraph();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    FILE* f = fopen((dir + "/split_B_init.dot").c_str(), "r");
    EXPECT_EQ(f, nullptr);
}

} // namespace
