/*
 * Checks callDipoldyByDP, which picks the best supported pair of haplotype paths through a feature
 * graph, together with dipNodePairs and balancedSupport. The search tests hand features and read
 * threads to a FeatureThreadPhaser, call buildSplitGraph and then run the search through runDP,
 * which gathers its outputs in an Outcome. Small regions worked out by hand fix the order of ties,
 * the support sets and what a failed call leaves behind. Random regions are compared with
 * Reference, a plainer search that copies whole paths at each step and reads the same phaser, so
 * it too needs the graph built first.
 */
#include "algo/phaser/DiploidPath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/phaser/FeatureThreadPhaser.h"
#include "feature_regions.h"

namespace {

using Features = std::vector<Feature>;
using Vertex = FeatureThreadGraph::Vertex;

using Region = phasertest::FeatureRegion;

struct Outcome {
    bool ok = false;
    std::vector<Features> haps;
    std::vector<uint8_t> same;
    std::vector<std::set<int32_t>> supports;
};

Outcome runDP(const FeatureThreadPhaser& ctx)
{
    Outcome o;
    o.ok = callDipoldyByDP(ctx, o.haps, o.same, o.supports);
    return o;
}

TEST(DiploidPath, NodesArePairsInVisitOrder)
{
    // A vertex pairs with itself and with those after it, so k vertices give k(k+1)/2 nodes, 6 for
    // three. The mirrored pair (5, 3) is left out because the search tries both orientations of a
    // previous node.
    std::vector<std::pair<Vertex, Vertex>> pairs;
    dipNodePairs({3, 5, 8}, pairs);
    EXPECT_EQ(pairs, (std::vector<std::pair<Vertex, Vertex>>{{3, 3}, {3, 5}, {3, 8}, {5, 5}, {5, 8}, {8, 8}}));
    dipNodePairs({7}, pairs);
    EXPECT_EQ(pairs, (std::vector<std::pair<Vertex, Vertex>>{{7, 7}}));
}

TEST(DiploidPath, SupportBalance)
{
    struct Case {
        int64_t x1, x2;
        bool balanced;
    };
    // With n = x1 + x2, z is 2 * (n/2 - min) / sqrt(n), n/2 rounded down, and 3 or more is
    // refused. (40, 10) gives 2 * (25 - 10) / 7.07 = 4.24, while (25, 15) gives 2 * (20 - 15) /
    // 6.32 = 1.58. No support at all is refused as well.
    const std::vector<Case> cases = {
        {10, 0, false}, // z = 10 / sqrt(10) > 3
        {9, 0, true},   // 9 / 2 is 4: z = 8 / 3
        {0, 9, true},   {6, 2, true}, {0, 0, false}, {5, 5, true}, {25, 15, true}, {40, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(balancedSupport(c.x1, c.x2), c.balanced) << c.x1 << " " << c.x2;
}

// Loci 10 and 20 with two centres each and all four edges.
Region crossedPair()
{
    // Thread numbers follow the add calls: 0..2 run 10/0 to 20/0, 3..5 run 10/1 to 20/1, 6..8 run
    // 10/0 to 20/1, 9..11 run 10/1 to 20/0. The expected supports name these numbers, so
    // reordering the calls breaks them.
    Region r;
    r.features = {{10, 0}, {10, 1}, {20, 0}, {20, 1}};
    // Threads 0..11 carry each edge three times, so every pairing of
    // locus-10 and locus-20 centres is equally supported.
    r.add(3, {{10, 0}, {20, 0}});
    r.add(3, {{10, 1}, {20, 1}});
    r.add(3, {{10, 0}, {20, 1}});
    r.add(3, {{10, 1}, {20, 0}});
    // One read on each centre of 10 favours previous nodes with both.
    r.add(1, {{10, 0}});
    r.add(1, {{10, 1}});
    // Threads starting at 20 favour a node with both centres there.
    r.add(2, {{20, 0}});
    r.add(2, {{20, 1}});
    return r;
}

TEST(DiploidPath, EqualScoresKeepTheSwappedOrientation)
{
    Region r = crossedPair();
    FeatureThreadPhaser ctx(r.features, r.threads, 3, 0.15);
    ctx.buildSplitGraph();
    ASSERT_EQ(ctx.graph->vertexCount(), 4u);
    ctx.debug = true;
    testing::internal::CaptureStderr();
    const Outcome o = runDP(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("idx 1 loc 20 nFeature 2 nThread 4 nV 2 :  R14 R15 R16 R17\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Dynamic programming for varidx 1 Loc 20 nV 2 Node 3\n"), std::string::npos);
    // A star marks a previous node taken with its haplotypes swapped, which is tried before the
    // stored order. From (V0, V0) the first path keeps threads 0..2 and 12, the second 6..8 and
    // 12; thread 12 counts once, giving 7. From (V0, V1) the paths share no thread, giving 8 in
    // both orientations.
    EXPECT_NE(err.find("Update node 1 (V2 20/0,V3 20/1) :\n check linked node 0* (V0 ,V0) matches=7, penalty=0/0, "
                       "score=7 accept\ncheck linked node 0  (V0 ,V0) matches=7, penalty=0/0, score=7 skip\n"
                       "check linked node 1* (V1 ,V0) matches=8, penalty=0/0, score=8 accept\n"
                       "check linked node 1  (V0 ,V1) matches=8, penalty=0/0, score=8 skip\n"),
              std::string::npos)
        << err;
    ASSERT_TRUE(o.ok);
    // Node (20/0, 20/1) at the last locus: from (10/0, 10/1) swapped and
    // stored both score 8; the swapped one, met first, stays.
    ASSERT_EQ(o.haps.size(), 2u);
    EXPECT_EQ(o.haps[0], (Features{{10, 1}, {20, 0}}));
    EXPECT_EQ(o.haps[1], (Features{{10, 0}, {20, 1}}));
    EXPECT_EQ(o.same, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(o.supports.size(), 2u);
    // Threads 9..11 span 10/1 and 20/0, thread 13 ended at locus 10 but still counts, and 14 and
    // 15 start at 20/0. Threads 3..5 dropped out because they go on to 20/1.
    EXPECT_EQ(o.supports[0], (std::set<int32_t>{9, 10, 11, 13, 14, 15}));
    EXPECT_EQ(o.supports[1], (std::set<int32_t>{6, 7, 8, 12, 16, 17}));
}

TEST(DiploidPath, TwoHaplotypesGiveTwoDistinctPaths)
{
    // Six windows, two centres each; reads of each haplotype span two or
    // three windows, with a few undecided elements.
    Region r;
    for (int l = 0; l < 6; l++) {
        r.features.push_back({100 * l, 0});
        r.features.push_back({100 * l, 1});
    }
    for (int start = 0; start < 5; start++) {
        for (int hap = 0; hap < 2; hap++) {
            Features f;
            for (int l = start; l < std::min(6, start + 3); l++)
                f.push_back({100 * l, hap});
            r.add(4, f);
            // Only the last element becomes undecided. The first still names one haplotype, so no
            // thread can support both paths, and the two support sets must add up to all 50
            // threads.
            f[f.size() - 1].allele = -1;
            r.add(1, f);
        }
    }
    FeatureThreadPhaser ctx(r.features, r.threads, 3, 0.15);
    ctx.buildSplitGraph();
    const Outcome o = runDP(ctx);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(o.haps.size(), 2u);
    ASSERT_EQ(o.haps[0].size(), 6u);
    ASSERT_EQ(o.haps[1].size(), 6u);
    for (size_t l = 0; l < 6; l++) {
        EXPECT_EQ(o.haps[0][l].locus, static_cast<int32_t>(100 * l));
        EXPECT_NE(o.haps[0][l].allele, o.haps[1][l].allele) << l;
        // One haplotype throughout, no switch.
        EXPECT_EQ(o.haps[0][l].allele, o.haps[0][0].allele) << l;
    }
    EXPECT_EQ(o.same, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(o.supports[0].size() + o.supports[1].size(), r.threads.size());
}

TEST(DiploidPath, FailuresLeaveFlagsAndSupportsAlone)
{
    struct Case {
        const char* what;
        Region region;
    };
    Region noThreads;
    noThreads.features = {{10, 0}, {10, 1}, {20, 0}};
    // All ten threads sit on 10/0. In Reference's recurrence the pair (10/0, 10/0) scores 10 first
    // and (10/0, 10/1) only ties with it, so both paths have the same threads, x1 = x2 = 0, and
    // the balance check refuses the result.
    Region lopsided;
    lopsided.features = {{10, 0}, {10, 1}};
    lopsided.add(10, {{10, 0}});
    Region empty;
    for (Region* r : {&noThreads, &lopsided, &empty}) {
        FeatureThreadPhaser ctx(r->features, r->threads, 3, 0.15);
        ctx.buildSplitGraph();
        Outcome o;
        // Marker values tell a cleared output from an untouched one: a failed call empties haps
        // but keeps same and supports, so a caller must go by the return value.
        o.haps = {{{1, 1}}};
        o.same = {7};
        o.supports = {{42}};
        EXPECT_FALSE(callDipoldyByDP(ctx, o.haps, o.same, o.supports));
        EXPECT_TRUE(o.haps.empty());
        EXPECT_EQ(o.same, std::vector<uint8_t>{7});
        EXPECT_EQ(o.supports, (std::vector<std::set<int32_t>>{{42}}));
    }

    // One locus, balanced: the best pair is both centres.
    Region single;
    single.features = {{10, 0}, {10, 1}};
    // The pairs score 3 for (10/0, 10/0), 5 for (10/0, 10/1) and 2 for (10/1, 10/1). The mixed
    // pair is balanced: n = 5, n/2 = 2, min = 2, so z = 0.
    single.add(3, {{10, 0}});
    single.add(2, {{10, 1}});
    FeatureThreadPhaser ctx(single.features, single.threads, 3, 0.15);
    ctx.buildSplitGraph();
    const Outcome o = runDP(ctx);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.haps[0], (Features{{10, 0}}));
    EXPECT_EQ(o.haps[1], (Features{{10, 1}}));
}

// ---- the search as a plain copying recurrence, for comparison

struct RefHap {
    std::vector<Vertex> vss;
    Features hap;
    std::vector<int32_t> doneThreads;
    // Threads still followed, each with the index of its element at the current locus. A thread
    // that ends here stays in this list and moves to doneThreads one locus later.
    std::vector<std::pair<int32_t, int32_t>> threadPos;
    int32_t penalty = 0;
};

struct RefNode {
    std::pair<Vertex, Vertex> vs;
    RefHap first, second;
};

struct Reference {
    const FeatureThreadPhaser& ctx;
    const FeatureThreadGraph& g;

    explicit Reference(const FeatureThreadPhaser& c) : ctx(c), g(*c.graph) {}

    // Copies src because several nodes of the next locus may grow from it. A followed thread
    // advances if its next element equals f or is undecided, is done if it has none left, and
    // otherwise drops out for good: {10/0, 20/1} extended by 20/0 is lost to this path.
    RefHap update(const RefHap& src, Vertex v, const Feature& f) const
    {
        RefHap dst;
        dst.vss = src.vss;
        dst.vss.push_back(v);
        dst.hap = src.hap;
        dst.hap.push_back(f);
        dst.doneThreads = src.doneThreads;
        dst.penalty = src.penalty;
        for (const auto& [t, p] : src.threadPos) {
            const Features& ft = ctx.threads[t].features;
            if (p + 1 == (int)ft.size())
                dst.doneThreads.push_back(t);
            else if (ft[p + 1] == f || ft[p + 1].allele < 0)
                dst.threadPos.emplace_back(t, p + 1);
        }
        return dst;
    }

    static std::set<int32_t> threadsOf(const RefHap& h)
    {
        std::set<int32_t> s(h.doneThreads.begin(), h.doneThreads.end());
        for (const auto& tp : h.threadPos)
            s.insert(tp.first);
        return s;
    }

    // A thread on both paths counts once, and penalties can push the result below zero.
    static int32_t score(const RefNode& n)
    {
        std::set<int32_t> s = threadsOf(n.first);
        const std::set<int32_t> s2 = threadsOf(n.second);
        s.insert(s2.begin(), s2.end());
        return static_cast<int32_t>(s.size()) - n.first.penalty - n.second.penalty;
    }

    // Searches depth first for a path from v that agrees with t from element d on. Undecided
    // elements fit any vertex, only alleles are compared, and reaching a vertex without out-edges
    // counts as a match even with elements left over.
    bool fullMatch(Vertex v, const Features& t, size_t d) const
    {
        if (d >= t.size())
            return true;
        const Feature& f = g.feature(v);
        if (t[d].allele >= 0 && f.allele != t[d].allele)
            return false;
        if (d + 1 == t.size() || g.outDegree(v) == 0)
            return true;
        for (size_t i = 0; i < g.outDegree(v); i++)
            if (fullMatch(g.outNeighbour(v, i), t, d + 1))
                return true;
        return false;
    }

    // A vertex without out-edges may be followed by any other, and one without in-edges may follow
    // any, so paths can cross breaks in the graph. run charges a penalty for such joins.
    bool linked(Vertex a, Vertex b) const { return g.hasEdge(a, b) || g.outDegree(a) == 0 || g.inDegree(b) == 0; }

    Outcome run() const
    {
        std::vector<int32_t> loci;
        std::map<int32_t, size_t> index;
        for (const Feature& f : ctx.features)
            if (loci.empty() || loci.back() != f.locus) {
                index[f.locus] = loci.size();
                loci.push_back(f.locus);
            }
        std::vector<std::vector<int32_t>> starts(loci.size());
        for (size_t t = 0; t < ctx.threads.size(); t++)
            if (!ctx.threads[t].features.empty())
                starts[index.at(ctx.threads[t].features[0].locus)].push_back(static_cast<int32_t>(t));
        std::vector<std::vector<Vertex>> vs(loci.size());
        for (Vertex v = 0; v < g.vertexCount(); v++)
            vs[index.at(g.feature(v).locus)].push_back(v);

        std::vector<RefNode> prev;
        for (size_t L = 0; L < loci.size(); L++) {
            std::vector<RefNode> cur;
            for (size_t i = 0; i < vs[L].size(); i++)
                for (size_t j = i; j < vs[L].size(); j++) {
                    RefNode n;
                    n.vs = {vs[L][i], vs[L][j]};
                    const Feature fa = g.feature(n.vs.first), fb = g.feature(n.vs.second);
                    if (L == 0) {
                        n.first.vss = {n.vs.first};
                        n.first.hap = {fa};
                        n.second.vss = {n.vs.second};
                        n.second.hap = {fb};
                    } else {
                        int32_t best = -1;
                        // Each previous node is visited twice, swapped at even t and as stored at
                        // odd t. Nodes are kept in one orientation only, so both must be tried,
                        // and this order settles ties.
                        for (size_t t = 0; t < 2 * prev.size(); t++) {
                            RefNode q = prev[t / 2];
                            if (t % 2 == 0) {
                                std::swap(q.vs.first, q.vs.second);
                                std::swap(q.first, q.second);
                            }
                            const Vertex pa = q.vs.first, pb = q.vs.second;
                            if (!linked(pa, n.vs.first) || !linked(pb, n.vs.second))
                                continue;
                            RefNode c;
                            c.vs = n.vs;
                            c.first = update(q.first, n.vs.first, fa);
                            c.second = update(q.second, n.vs.second, fb);
                            // A join without an edge costs the number of threads that start here
                            // and fit the feature, but at most the smaller count of threads
                            // followed on the two previous paths. With 3 and 5 followed and 4
                            // starting, it costs 3.
                            const int32_t cap = static_cast<int32_t>(
                                std::min(q.first.threadPos.size(), q.second.threadPos.size()));
                            const auto starters = [&](const Feature& f) {
                                int32_t k = 0;
                                for (int32_t s : starts[L]) {
                                    const Feature& e = ctx.threads[s].features[0];
                                    k += e == f || e.allele < 0;
                                }
                                return k;
                            };
                            if (!g.hasEdge(pa, n.vs.first))
                                c.first.penalty += std::min(cap, starters(fa));
                            if (!g.hasEdge(pb, n.vs.second))
                                c.second.penalty += std::min(cap, starters(fb));
                            const int32_t sc = score(c);
                            // The empty test accepts the first linked candidate even when
                            // penalties bring its score to -1 or lower. Afterwards only a strictly
                            // higher score wins.
                            if (sc > best || n.first.hap.empty()) {
                                best = sc;
                                n = c;
                            }
                        }
                        EXPECT_FALSE(n.first.hap.empty()) << "a node without a linked predecessor";
                    }
                    cur.push_back(n);
                }
            // Threads starting at this locus join only after the predecessors are chosen, so they
            // cannot sway that choice. In crossedPair the node that scored 8 rises to 12 here.
            for (RefNode& n : cur)
                for (int32_t t : starts[L]) {
                    const Features& r = ctx.threads[t].features;
                    for (int k = 0; k < 2; k++) {
                        RefHap& h = k == 0 ? n.first : n.second;
                        const Vertex v = k == 0 ? n.vs.first : n.vs.second;
                        if ((r[0] == h.hap.back() || r[0].allele < 0) && (r.size() == 1 || fullMatch(v, r, 0)))
                            h.threadPos.emplace_back(t, 0);
                    }
                }
            prev.swap(cur);
        }
        Outcome o;
        const RefNode* chosen = nullptr;
        int32_t best = 0;
        for (const RefNode& n : prev)
            if (score(n) > best) {
                best = score(n);
                chosen = &n;
            }
        if (!chosen)
            return o;
        const std::set<int32_t> s1 = threadsOf(chosen->first), s2 = threadsOf(chosen->second);
        std::set<int32_t> u = s1;
        u.insert(s2.begin(), s2.end());
        // The union less the other set leaves the threads found on one path only. In crossedPair
        // that is 12 - 6 = 6 on each side, so z = 0.
        const int64_t x1 = u.size() - s2.size(), x2 = u.size() - s1.size();
        const int64_t n = x1 + x2;
        if (n == 0 || 2.0 * (n / 2 - std::min(x1, x2)) / std::sqrt(static_cast<double>(n)) >= 3.0)
            return o;
        o.ok = true;
        o.haps = {chosen->first.hap, chosen->second.hap};
        for (size_t l = 0; l < loci.size(); l++)
            o.same.push_back(chosen->first.vss[l] == chosen->second.vss[l]);
        o.supports = {s1, s2};
        return o;
    }
};

TEST(DiploidPath, SharedTracksMatchACopyingSearch)
{
    std::mt19937 rng(20261215);
    int succeeded = 0;
    for (int round = 0; round < 60; round++) {
        const int nLoci = 2 + static_cast<int>(rng() % 25);
        const phasertest::FeatureRegion r = phasertest::randomFeatureRegion(rng, nLoci, 4 + static_cast<int>(rng() % 6));
        FeatureThreadPhaser ctx(r.features, r.threads, round % 3 == 0 ? 1 : 3, 0.15);
        ctx.buildSplitGraph();
        // The debug lines check the tracks' invariants and change nothing.
        ctx.debug = round % 10 == 0;
        testing::internal::CaptureStderr();
        const Outcome got = runDP(ctx);
        testing::internal::GetCapturedStderr();
        const Outcome want = Reference(ctx).run();
        ASSERT_EQ(got.ok, want.ok) << "round " << round;
        EXPECT_EQ(got.haps, want.haps) << "round " << round;
        if (!want.ok)
            continue;
        succeeded++;
        EXPECT_EQ(got.same, want.same) << "round " << round;
        EXPECT_EQ(got.supports, want.supports) << "round " << round;
    }
    // The comparison must cover the successful road, not only failures.
    EXPECT_GT(succeeded, 20);
}

} // namespace
