/*
 * Builds tiny graphs by hand and checks which paths come out of them, in what order, and with
 * which bases, reference flags, scores and trace text. The first tests fill a SeqGraphFixture and
 * call findKBestPaths, which returns up to the asked number of paths that reach the sink. The last
 * two fill a KmerPathGraph and call enumerateKmerPathGraphPaths, which also lists paths that stop
 * at a dead end and gives up past a limit. Trace wording and tie order are part of what is
 * checked.
 */
#include "algo/assembler/KBestPathFinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/graph_fixture.h"

using namespace GRAPH;
using asmtest::SeqGraphFixture;

namespace {

// Spells the flags in the fixed order R, S, E, so one string compare checks all three; a path with
// none of them gives an empty string.
std::string flags(const PathInfo& p)
{
    return std::string(p.isRef ? "R" : "") + (p.startsAtRefSource ? "S" : "") + (p.endsAtRefSink ? "E" : "");
}

TEST(KBestPathFinder, SingleReferenceChainIsOneReferencePath)
{
    SeqGraphFixture f;
    auto a = f.add("ACG"), b = f.add("TTA");
    f.edge(a, b, 3, true);
    std::vector<PathInfo> paths;
    findKBestPaths(f.graph, 128, paths, false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].bases, "ACGTTA");
    EXPECT_TRUE(paths[0].isRef);
    // A lone out-edge holds its vertex's whole weight, and log10(1) is exactly 0, so no tolerance
    // is needed.
    EXPECT_EQ(paths[0].score, 0);
}

TEST(KBestPathFinder, EdgesWeighTheirShareOfTheVertexsSupport)
{
    struct Case {
        int refMult, altMult;
        double refScore, altScore;
    } cases[] = {
        {9, 1, std::log10(0.9), std::log10(0.1)},
        {1, 0, std::log10(1 / 1.5), std::log10(0.5 / 1.5)}, // multiplicity 0 weighs 0.5
    };
    // The score is a sum of log10 shares, but only src has two out-edges; the edge into the sink
    // has a share of 1 and adds 0. With 9 and 1 the shares are 9/10 and 1/10, with 1 and 0 they
    // are 1/1.5 and 0.5/1.5.
    for (const Case& c : cases) {
        SeqGraphFixture f;
        auto src = f.add("AC"), r = f.add("G"), a = f.add("T"), sink = f.add("CA");
        f.edge(src, r, c.refMult, true);
        f.edge(src, a, c.altMult);
        f.edge(r, sink, c.refMult, true);
        f.edge(a, sink, c.altMult);
        std::vector<PathInfo> paths;
        findKBestPaths(f.graph, 128, paths, false);
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_EQ(paths[0].bases, "ACGCA");
        EXPECT_EQ(flags(paths[0]), "RSE");
        EXPECT_NEAR(paths[0].score, c.refScore, 1e-12);
        EXPECT_EQ(paths[1].bases, "ACTCA");
        EXPECT_EQ(flags(paths[1]), "SE");
        EXPECT_NEAR(paths[1].score, c.altScore, 1e-12);
        // Ids are renumbered in vertex order.
        EXPECT_EQ(f.graph.data(sink).id, 3);
    }
}

TEST(KBestPathFinder, TheHeapDecidesWhichEqualPathsSurvive)
{
    SeqGraphFixture f;
    auto src = f.add("A"), sink = f.add("T");
    for (const char* m : {"C", "G", "GG", "CC"}) {
        auto v = f.add(m);
        // All four paths score log10(1/4), so the score cannot separate them. The compare goes
        // through std::string because == on two char pointers would compare addresses.
        f.edge(src, v, 1, std::string(m) == "C");
        f.edge(v, sink, 1, std::string(m) == "C");
    }
    std::vector<PathInfo> paths;
    findKBestPaths(f.graph, 2, paths, false);
    ASSERT_EQ(paths.size(), 2u);
    // Equal keys never move up or down: the first candidate, then the last
    // one moved to the root.
    EXPECT_EQ(paths[0].bases, "ACT");
    EXPECT_EQ(paths[1].bases, "ACCT");
    for (int run = 0; run < 3; ++run) {
        std::vector<PathInfo> again;
        findKBestPaths(f.graph, 2, again, false);
        EXPECT_EQ(again[1].bases, "ACCT");
    }
}

TEST(KBestPathFinder, PathsThatMissTheSinkAreDropped)
{
    SeqGraphFixture f;
    auto src = f.add("A"), mid = f.add("C"), sink = f.add("G"), dead = f.add("T");
    f.edge(src, mid, 5, true);
    f.edge(mid, sink, 5, true);
    f.edge(src, dead, 50); // leads nowhere: takes no part in the weights
    std::vector<PathInfo> paths;
    findKBestPaths(f.graph, 128, paths, false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].bases, "ACG");
    // Were the dead edge counted, this would be log10(5/55) instead of 0.
    EXPECT_EQ(paths[0].score, 0);
}

TEST(KBestPathFinder, TraceListsEachVertexsPaths)
{
    SeqGraphFixture f;
    auto a = f.add("AC"), b = f.add("GT");
    f.edge(a, b, 3, true);
    // Ids unlike the positions 0 and 1 show that the trace prints the ids the vertices carry in.
    // The sink comes first because the source's paths are built from those of its successor.
    f.graph.data(a).id = 40;
    f.graph.data(b).id = 41;
    testing::internal::CaptureStderr();
    std::vector<PathInfo> paths;
    findKBestPaths(f.graph, 128, paths, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "id v41\n0 bases=GT,RSE,score=0*.00000001\n"
              "id v40\n0 bases=ACGT,RSE,score=0*.00000001\n");
}

// ---- k-mer path graph enumeration ----------------------------------------------

TEST(KBestPathFinder, EnumeratesEveryRootToLeafPathOfAKmerPathGraph)
{
    KmerPathGraph g;
    g.k = 2;
    for (int i = 0; i < 4; ++i)
        g.kmers.emplace_back();
    g.kmers[0].set(KmerVertex::IS_REF | KmerVertex::UNIQUE_START, true);
    g.kmers[3].set(KmerVertex::IS_REF | KmerVertex::UNIQUE_END, true);
    g.kmers[1].set(KmerVertex::IS_REF, true);
    auto path = [&g](int a, int b, const char* bases, bool ref) {
        ArenaString s = bases;
        g.addPath(a, b, s, ref);
    };
    path(0, 1, "AAC", true);  // AA -> AC
    path(1, 3, "ACGT", true); // AC -> GT
    path(1, 2, "ACT", false); // AC -> CT, a dead end off the reference
    path(0, 3, "AATGT", false);
    std::vector<PathInfo> out;
    testing::internal::CaptureStderr();
    enumerateKmerPathGraphPaths(g, out, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    for (const PathInfo& p : out)
        got.push_back(p.bases + ":" + flags(p));
    // Joining drops the k shared bases: AAC + ACGT gives AACGT. The dead end AACT has S alone, and
    // the direct path has no R since it was added as non-reference.
    EXPECT_EQ(got, (std::vector<std::string>{"AACGT:RSE", "AACT:S", "AATGT:SE"}));
    EXPECT_NE(trace.find("kmer 0*\n0 bases=AACGT,RSE,score=0*.00000001\n"), std::string::npos) << trace;
}

TEST(KBestPathFinder, EnumerationStopsBeyondItsLimit)
{
    // Ten bubbles in a row: 2^10 paths from the root, 2^11 - 1 in all the
    // vertices' lists together.
    KmerPathGraph g;
    g.k = 1;
    for (int i = 0; i <= 10; ++i)
        g.kmers.emplace_back();
    for (int i = 0; i < 10; ++i) {
        for (const char* bases : {"AC", "AG"}) {
            ArenaString seq = bases;
            g.addPath(i, i + 1, seq, false);
        }
    }
    // The lists hold 1 + 2 + 4 + ... + 1024 = 2047 paths, so a limit of 2047 just suffices and
    // 2046 does not.
    for (const auto& [limit, ok] : {std::pair<size_t, bool>{2047, true}, {2046, false}}) {
        // One entry is there beforehand: success appends 1024 to it, failure leaves out as it was.
        std::vector<PathInfo> out(1);
        EXPECT_EQ(enumerateKmerPathGraphPaths(g, out, false, limit), ok) << limit;
        EXPECT_EQ(out.size(), ok ? 1025u : 1u) << limit;
    }
}

} // namespace
