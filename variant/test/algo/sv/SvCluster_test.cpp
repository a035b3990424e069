// Candidate distances, agglomerative clustering with the shared-read
// refusal, and candidates made from links between junctions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/SvCluster.h"
#include "algo/sv/SvContigs.h"
#include "algo/sv/SvStageFiles.h"
#include "base/coop.h"

namespace {

// The index in this list is the contig number used by the edges, so contig 1 prints as "2". Contig
// 2 has a secondary name, while contig 3 shows that the chr prefix alone does not make one.
const std::vector<Contig> kContigs = {{"1", 0, 1000000}, {"2", 0, 1000000}, {"chrUn_x1", 0, 1000000},
                                      {"chr4", 0, 1000000}};

SvEdge edge(SvEdgeEnd a, SvEdgeEnd b, int32_t off, bool junction)
{
    SvEdge e;
    e.end1 = a;
    e.end2 = b;
    e.dist_off = off;
    e.junction = junction;
    // Ordering comes last, once both ends are set. It may swap them, so helpers that need
    // positions read them back from the edge and not from the arguments given here.
    e.orderEnds();
    return e;
}

SVCandidateWithReads cand(const SvEdge& e, std::set<std::string> reads)
{
    SVCandidateWithReads c;
    static_cast<SvEdge&>(c) = e;
    c.reads = std::move(reads);
    // Counted from the stored set, because the argument has been moved from by now. Here support
    // equals the number of distinct reads; clustering can report more, as it counts signatures.
    c.support = static_cast<int32_t>(c.reads.size());
    c.pos1Min = c.pos1Max = e.end1.pos;
    c.pos2Min = c.pos2Max = e.end2.pos;
    return c;
}

SvEdgeSignature sig(const SvEdge& e, const std::string& name)
{
    SvEdgeSignature s;
    static_cast<SvEdge&>(s) = e;
    s.name = name;
    return s;
}

// Gives one line per candidate, so whole results can be compared as strings: the two ends with
// their strands, the offset, support, the low and high of both position ranges, and the read
// names.
std::string text(const std::deque<SVCandidateWithReads>& cands)
{
    std::string out;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    for (const auto& c : cands)
        printCandidateLine(c, f, kContigs);
    std::fclose(f);
    out.assign(buf, len);
    std::free(buf);
    return out;
}

TEST(SvCluster, DistanceByKind)
{
    LongReadSV::Param param;
    SvCluster cl(kContigs, param, nullptr, 0);
    const SvEdge del = edge({0, 1000, true}, {0, 1500, false}, 0, true);
    struct Case {
        const char* what;
        SvEdge x, y;
        double want;
    };
    // A distance of 1000 stands for pairs that cannot be compared. For two deletions of 500 and
    // 510 bases the size difference 10 is halved, divided by the larger size and weighted by 10;
    // then the mean shift of the ends, (10 + 20) / 2 = 15, is added over 510. Distant junctions
    // and segments divide by a fixed 500 and compare offsets: shifts of 1500 at both ends give
    // 3000 * 0.5 / 500 = 3.
    const Case cases[] = {
        {"insertion against deletion", edge({0, 1000, true}, {0, 1010, false}, 500, true), del, 1000},
        {"other contig", del, edge({1, 1000, true}, {1, 1500, false}, 0, true), 1000},
        {"other strand", del, edge({0, 1000, true}, {0, 1500, true}, 0, true), 1000},
        {"junction against segment", del, edge({0, 1000, true}, {0, 1500, false}, 0, false), 1000},
        {"two deletions", del, edge({0, 1010, true}, {0, 1520, false}, 0, true), (10 * 0.5 / 510 * 10) + 15.0 / 510},
        {"two insertions", edge({0, 1000, true}, {0, 1000, false}, 300, true),
         edge({0, 1004, true}, {0, 1004, false}, 330, true), (30 * 0.5 / 330 * 10) + 4.0 / 330},
        {"deletion past max_sv_size against a shorter one", edge({0, 1000, true}, {0, 30000, false}, 0, true), del,
         1000},
        {"two distant junctions", edge({0, 1000, true}, {0, 30000, false}, 0, true),
         edge({0, 1100, true}, {0, 30200, false}, 20, true), 20.0 / 500 * 10 + 300 * 0.5 / 500},
        {"two segments", edge({0, 1000, false}, {0, 2000, true}, 1000, false),
         edge({0, 1100, false}, {0, 2050, true}, 1010, false), 10.0 / 500 * 10 + 150 * 0.5 / 500},
        {"segments 3000 apart at equal length", edge({0, 1000, false}, {0, 2000, true}, 1000, false),
         edge({0, 2500, false}, {0, 3500, true}, 1000, false), 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(cl.distance(c.x, c.y), c.want);
        // The distance must not depend on the order of its arguments, so each row is checked both
        // ways.
        EXPECT_DOUBLE_EQ(cl.distance(c.y, c.x), c.want);
    }
    // No size to scale by: never close.
    const SvEdge empty = edge({0, 1000, true}, {0, 1000, false}, -5, true);
    // Written as a negated comparison on purpose: it also holds when the distance is not a number,
    // for which a plain greater-than check would fail.
    EXPECT_FALSE(cl.distance(empty, empty) <= param.cluster_merge_dist);
}

TEST(SvCluster, ClustersThatShareAReadNeverMerge)
{
    LongReadSV::Param param;
    SvCluster cl(kContigs, param, nullptr, 0);
    // A and B come from one read; C from another, as close to both.
    const std::deque<SvEdgeSignature> sigs = {
        sig(edge({0, 1000, true}, {0, 1500, false}, 0, true), "r1"),
        sig(edge({0, 1005, true}, {0, 1505, false}, 0, true), "r1"),
        sig(edge({0, 1010, true}, {0, 1510, false}, 0, true), "r2"),
    };
    std::deque<SVCandidateWithReads> out;
    cl.cluster(sigs, out);
    // The third edge lies 5 bases from the second and 10 from the first, so it joins the second
    // and widens the ranges to 1005-1010 and 1505-1510. The first stays alone with support 1:
    // min_sv_cluster applies to the group of three and not to each candidate that comes out of it.
    EXPECT_EQ(text(out), "1\t1000\t+\t1\t1500\t-\t0\tS\t1\t1000\t1000\t1500\t1500\tr1\n"
                         "1\t1005\t+\t1\t1505\t-\t0\tS\t2\t1005\t1010\t1505\t1510\tr1,r2\n");

    // Identical edges count signatures, not reads; a group below
    // min_sv_cluster gives nothing.
    std::deque<SvEdgeSignature> same(3, sig(edge({0, 1000, true}, {0, 1500, false}, 0, true), "r1"));
    out.clear();
    cl.cluster(same, out);
    // Support is 3 although only r1 is listed, because each of the three identical signatures
    // counts.
    EXPECT_EQ(text(out), "1\t1000\t+\t1\t1500\t-\t0\tS\t3\t1000\t1000\t1500\t1500\tr1\n");
    same.pop_back();
    out.clear();
    cl.cluster(same, out);
    EXPECT_TRUE(out.empty());
}

TEST(SvCluster, SameCandidatesOnThePoolAsOnOneThread)
{
    LongReadSV::Param param;
    // The fixed seed repeats the same input on each run, and both clusterings take the very same
    // signatures.
    std::mt19937 rng(104);
    std::deque<SvEdgeSignature> sigs;
    // Several groups: deletions around sites 50 kb apart, jittered.
    for (int i = 0; i < 4400; ++i) {
        const uint32_t site = 10000 + 50000u * static_cast<uint32_t>(i % 4);
        const uint32_t at = site + rng() % 10;
        const uint32_t len = 300 + rng() % 10;
        sigs.push_back(sig(edge({0, at, true}, {0, at + len, false}, static_cast<int32_t>(rng() % 2), true),
                           "r" + std::to_string(rng() % 3000)));
    }
    // Signatures with equal edges keep the order in which they were drawn, so the input order is
    // fully settled before either run.
    std::stable_sort(sigs.begin(), sigs.end(),
                     [](const SvEdgeSignature& a, const SvEdgeSignature& b) { return compareEdges(a, b) < 0; });
    std::deque<SVCandidateWithReads> one, many;
    SvCluster(kContigs, param, nullptr, 0).cluster(sigs, one);
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    SvCluster(kContigs, param, &pool, 0).cluster(sigs, many);
    // The threads are stopped before any assertion that can leave the test early, so a failure
    // does not return with the pool still running.
    pool.shutdown();
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(text(one), text(many));
}

// A segment (the link) on contig 1 whose start and end junctions lead to
// one place on far contig.
struct LinkSetup {
    std::deque<SVCandidateWithReads> cands;
    // Builds up to three candidates in this order: the link from at to at + 1000, the junction
    // from its start to position 50000 of the far contig, and the one from its end to 50010. The
    // link has its own read names, so the expected output can show that only those are carried
    // over. linkOff changes the link's length without moving its ends.
    LinkSetup(int32_t far, uint32_t at, std::set<std::string> reads, bool farPlusLeft = true, int32_t linkOff = 1000,
              bool withRight = true)
    {
        SVCandidateWithReads v = cand(edge({0, at, false}, {0, at + 1000, true}, linkOff, false), reads);
        v.pos1Min = at - 10;
        v.pos1Max = at + 10;
        v.pos2Min = at + 990;
        v.pos2Max = at + 1010;
        cands.push_back(v);
        cands.push_back(cand(edge({0, at, false}, {far, 50000, farPlusLeft}, 0, true), {"h1", "h2", "h3"}));
        if (withRight)
            cands.push_back(cand(edge({0, at + 1000, true}, {far, 50010, false}, 0, true), {"l1", "l2", "l3"}));
    }
};

TEST(SvCluster, LinksMakeCandidatesAtTheFarLocus)
{
    LongReadSV::Param param;
    SvCluster cl(kContigs, param, nullptr, 0);
    // Both ends land on 50005, the middle of 50000 and 50010, and the two ranges are the halves on
    // either side. The size is 50000 - 50010 + 1000 = 990. The reads are the link's a, b and c,
    // not those of the junctions.
    const std::string linked = "2\t50005\t+\t2\t50005\t-\t990\tS\t3\t50000\t50005\t50005\t50010\ta,b,c\n";
    struct Case {
        const char* what;
        LinkSetup setup;
        const char* added; // the candidate appended, or ""
    };
    // Each refused row breaks one condition: a secondary far contig, only two reads on the link, a
    // missing junction, or two far ends of the same strand. For the size limit, 35 gives -10 + 35
    // = 25 and is refused, while 36 gives 26 and is accepted.
    const Case cases[] = {
        {"a link", LinkSetup(1, 10000, {"a", "b", "c"}), linked.c_str()},
        {"chr-named far contig", LinkSetup(3, 10000, {"a", "b", "c"}),
         "chr4\t50005\t+\tchr4\t50005\t-\t990\tS\t3\t50000\t50005\t50005\t50010\ta,b,c\n"},
        {"secondary far contig", LinkSetup(2, 10000, {"a", "b", "c"}), ""},
        {"weak link", LinkSetup(1, 10000, {"a", "b"}), ""},
        {"no right junction", LinkSetup(1, 10000, {"a", "b", "c"}, true, 1000, false), ""},
        {"far ends of one orientation", LinkSetup(1, 10000, {"a", "b", "c"}, false), ""},
        // d = -10 + the link's length: min_sv_size exactly, then one more.
        {"size at min_sv_size", LinkSetup(1, 10000, {"a", "b", "c"}, true, 35), ""},
        {"size above min_sv_size", LinkSetup(1, 10000, {"a", "b", "c"}, true, 36),
         "2\t50005\t+\t2\t50005\t-\t26\tS\t3\t50000\t50005\t50005\t50010\ta,b,c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<SVCandidateWithReads> cands = c.setup.cands;
        // Taken before the call, so the comparison also shows that the input candidates keep their
        // order and contents and that a new one can only be appended.
        const std::string before = text(cands);
        testing::internal::CaptureStderr();
        generate_sv(cl, cands);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text(cands), before + c.added);
        EXPECT_EQ(err, std::string("Recovered sv : ") + (*c.added ? "1" : "0") + "\n");
    }
}

TEST(SvCluster, LinkedCandidatesFoldIntoCloseJunctions)
{
    LongReadSV::Param param;
    SvCluster cl(kContigs, param, nullptr, 2);
    // Two links to one far locus: the second folds into the first.
    LinkSetup first(1, 10000, {"a", "b", "c"});
    const LinkSetup second(1, 20000, {"d", "e", "f"});
    std::deque<SVCandidateWithReads> cands = first.cands;
    cands.insert(cands.end(), second.cands.begin(), second.cands.end());
    testing::internal::CaptureStderr();
    generate_sv(cl, cands);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two sets of three candidates plus one new one: the second link adds its reads to the first
    // result and no entry of its own. The count on stderr is still 2, as it counts links that gave
    // a result.
    ASSERT_EQ(cands.size(), 7u);
    EXPECT_EQ(text({cands.back()}), "2\t50005\t+\t2\t50005\t-\t990\tS\t6\t50000\t50005\t50005\t50010\ta,b,c,d,e,f\n");
    EXPECT_NE(err.find("Recovered sv : 2\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" failed, insert\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" to : "), std::string::npos) << err;

    // An existing junction there with at least as many reads keeps its edge
    // and only takes the ranges and reads.
    cands = first.cands;
    // Its four reads outnumber the link's three, so edge 50003/50006 with offset 985 survives. The
    // ranges grow from single positions to 50000-50005 and 50005-50010, and support becomes 4 + 3
    // = 7.
    SVCandidateWithReads there = cand(edge({1, 50003, true}, {1, 50006, false}, 985, true), {"w", "x", "y", "z"});
    cands.push_back(there);
    testing::internal::CaptureStderr();
    generate_sv(SvCluster(kContigs, param, nullptr, 0), cands);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Recovered sv : 1\n");
    ASSERT_EQ(cands.size(), 4u);
    EXPECT_EQ(text({cands.back()}),
              "2\t50003\t+\t2\t50006\t-\t985\tS\t7\t50000\t50005\t50005\t50010\ta,b,c,w,x,y,z\n");

    // With fewer reads it takes the linked edge too.
    cands = first.cands;
    cands.push_back(cand(edge({1, 50003, true}, {1, 50006, false}, 985, true), {"w"}));
    testing::internal::CaptureStderr();
    generate_sv(SvCluster(kContigs, param, nullptr, 0), cands);
    // The text is not needed here, but the capture has to be ended to give stderr back.
    testing::internal::GetCapturedStderr();
    // One read against three: the edge becomes 50005/50005 with offset 990, and the reads are
    // still joined to four.
    EXPECT_EQ(text({cands.back()}), "2\t50005\t+\t2\t50005\t-\t990\tS\t4\t50000\t50005\t50005\t50010\ta,b,c,w\n");
}

TEST(SvContigs, SecondaryNames)
{
    // Names with and without the chr prefix appear in both lists, so neither the prefix nor its
    // absence may decide.
    for (const char* name : {"chrUn_KI270302v1", "chr1_KI270706v1_random", "HLA-A*01:01:01:01", "chrEBV",
                             "hs37d5", "chrUn", "GL000220.1_decoy"})
        EXPECT_TRUE(isSecondaryContig(name)) << name;
    for (const char* name : {"chr1", "1", "X", "MT", "chrM", "chr22"})
        EXPECT_FALSE(isSecondaryContig(name)) << name;
}

} // namespace
