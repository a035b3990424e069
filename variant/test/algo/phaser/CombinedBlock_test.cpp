#include "algo/phaser/CombinedBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/phaser/ReadEvtThread.h"

namespace {

PhaseLocus locus(uint32_t pos, char ref = 'A', const std::string& alts = "G")
{
    PhaseLocus l;
    l.pos = pos;
    l.ref = ref;
    l.alts = alts;
    l.tag = 2;
    return l;
}

// A thread over loci [s, s + bases.size()) showing bases at quality 30.
ReadEvtThread thread(const std::vector<PhaseLocus>& loci, int64_t s, const std::string& bases)
{
    static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    static int next = 0;
    ReadEvtThread t;
    t.name = names[next++ % 12];
    t.iEvt_s = s;
    t.iEvt_e = s + static_cast<int64_t>(bases.size());
    t.start = static_cast<int32_t>(loci[s].pos);
    t.end = static_cast<int32_t>(loci[t.iEvt_e - 1].pos) + 1;
    t.len = 100;
    for (char b : bases)
        t.basequals.push_back(static_cast<uint16_t>(30 << 8 | static_cast<uint8_t>(b)));
    return t;
}

TEST(CombinedBlockTest, EventCallFlags)
{
    struct Case {
        double h0ref, h0other, h1alt;
        int32_t call0, call1;
        uint8_t flags;
    } cases[] = {
        {95, 5, 100, 0, 1, 0},            // 5 % elsewhere: clean
        {85, 15, 100, 0, 1, TAG_POOR},     // 15 %: poor
        {100, 0, 20, 0, 1, TAG_BIASED},    // 20 < 0.2 x 120
        {100, 0, 25, 0, 1, 0},             // 25 >= 0.2 x 125
        {0, 0, 0, 0, 0, 0},                // no evidence: 0 reaches 0
    };
    const PhaseLocus l = locus(10, 'A', "G");
    for (const Case& c : cases) {
        BaseWeights w{};
        w[0][0] = c.h0ref; // A
        w[0][1] = c.h0other; // C, no allele
        w[1][2] = c.h1alt; // G
        const EventCall call = callEvent(l, w, {c.h0ref + c.h0other, c.h1alt});
        EXPECT_EQ(call.call0, c.call0) << c.h0ref << " " << c.h0other << " " << c.h1alt;
        EXPECT_EQ(call.call1, c.call1);
        EXPECT_EQ(call.flags, c.flags);
    }
    // A haplotype whose best base is no allele takes the other's call.
    BaseWeights w{};
    w[0][1] = 50;
    w[1][2] = 50;
    const EventCall call = callEvent(l, w, {50, 50});
    EXPECT_EQ(call.call0, 1);
    EXPECT_EQ(call.call1, 1);
}

class ExtendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t p : {100u, 200u, 300u, 400u, 500u})
            loci.push_back(locus(p));
        hap0.assign(loci.size(), -1);
        hap1.assign(loci.size(), -1);
        hap0[2] = 0;
        hap1[2] = 1;
    }
    CombinedBlock block(int32_t evts, int32_t evte)
    {
        CombinedBlock b;
        b.evts = evts;
        b.evte = evte;
        b.ext_evts = 0;
        b.ext_evte = static_cast<int32_t>(loci.size());
        return b;
    }
    std::vector<PhaseLocus> loci;
    std::vector<int32_t> hap0, hap1;
};

TEST_F(ExtendTest, GrowsOverCleanHetLociAndStopsAtDepthOne)
{
    std::vector<ReadEvtThread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(thread(loci, 0, "AAAA"));
        threads.push_back(thread(loci, 0, "GGGG"));
    }
    threads.push_back(thread(loci, 0, "AAAAA")); // the only read at locus 4
    CombinedBlock b = block(2, 3);
    extend(b, loci, threads, hap0, hap1);
    EXPECT_EQ(b.hc_evts, 0);
    EXPECT_EQ(b.hc_evte, 4);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(b.haps[0][j], 0) << j;
        EXPECT_EQ(b.haps[1][j], 1) << j;
    }
    EXPECT_EQ(b.haps[0][4], -1);
    for (size_t i = 0; i < threads.size(); ++i)
        EXPECT_EQ(b.phase_ret[i], threads[i].base(0) == 'A' ? 1 : 2) << i;

    update(b, loci, threads);
    EXPECT_EQ(b.hc_evts, 0);
    EXPECT_EQ(b.hc_evte, 4);
    EXPECT_EQ(b.evtFlags[4], TAG_LOW_DEPTH | TAG_POOR); // depth 1
    EXPECT_EQ(b.haps[0][4], -1);
    EXPECT_EQ(b.haps[1][4], -1);
}

TEST_F(ExtendTest, PoorLocusIsPassedOver)
{
    std::vector<ReadEvtThread> threads;
    // Locus 1: one of the four haplotype-0 reads shows 'C' (25 % of their
    // weight): poor, left unknown, and the walk goes on to locus 0.
    for (const char* s : {"AAAA", "ACAA", "AAAA", "AAAA"})
        threads.push_back(thread(loci, 0, s));
    for (const char* s : {"GGGG", "GGGG", "GGGG", "GGGG"})
        threads.push_back(thread(loci, 0, s));
    CombinedBlock b = block(2, 3);
    extend(b, loci, threads, hap0, hap1);
    EXPECT_EQ(b.haps[0][1], -1); // poor: unchanged
    EXPECT_EQ(b.hc_evts, 0);     // the walk went on to locus 0
    EXPECT_EQ(b.hc_evte, 4);
}

TEST_F(ExtendTest, UpdateEmptiesAnAllHomozygousRange)
{
    std::vector<ReadEvtThread> threads;
    for (int i = 0; i < 6; ++i)
        threads.push_back(thread(loci, 0, "AAAAA"));
    CombinedBlock b = block(2, 3);
    extend(b, loci, threads, hap0, hap1);
    update(b, loci, threads);
    EXPECT_GE(b.hc_evts, b.hc_evte);
}

class LinkTest : public ::testing::Test {
protected:
    // A: range [0, 3) grown to [0, 5); B: [6, 9) grown back to [4, 10).
    // Read 0 agrees in both with weight 5000, read 1 disagrees with
    // disagree.
    void make(double agree, double disagree)
    {
        const int n = 10;
        a = CombinedBlock();
        a.evts = 0, a.evte = 3, a.hc_evts = 0, a.hc_evte = 5, a.ext_evts = 0, a.ext_evte = 6;
        b = CombinedBlock();
        b.evts = 6, b.evte = 9, b.hc_evts = 4, b.hc_evte = 10, b.ext_evts = 3, b.ext_evte = 10;
        for (CombinedBlock* c : {&a, &b}) {
            c->haps[0].assign(n, -1);
            c->haps[1].assign(n, -1);
            for (int j = c->hc_evts; j < c->hc_evte; ++j) {
                c->haps[0][j] = 0;
                c->haps[1][j] = 1;
            }
            c->phase_ret = {1, 1, 0};
            c->wt = {agree, disagree, 0};
        }
        b.phase_ret = {1, 2, 2};
        b.wt[2] = 700;
    }
    CombinedBlock a, b;
};

TEST_F(LinkTest, PoorLinkWithdrawsTheExtensions)
{
    struct Case {
        double agree, disagree;
        bool poor;
    } cases[] = {{5000, 200, false}, {5000, 300, true}, {0, 0, true}};
    for (const Case& c : cases) {
        make(c.agree, c.disagree);
        const CombinedBlock l = linkCombinedBlocks({a, b});
        EXPECT_EQ(l.haps[0][0], 0);
        EXPECT_EQ(l.haps[1][0], 1); // no flip
        // Loci 3 to 5 came from the extensions across the gap.
        for (int j = 3; j < 6; ++j)
            EXPECT_EQ(l.haps[0][j], c.poor ? -1 : 0) << c.disagree << " " << j;
        EXPECT_EQ(l.haps[1][8], 1);
        EXPECT_EQ(l.evte, 9);
        EXPECT_EQ(l.hc_evte, 10);
        if (c.agree == 0)
            continue;
        EXPECT_EQ(l.phase_ret[0], 1);
        EXPECT_EQ(l.phase_ret[1], 0); // conflicting reads become unassigned
        EXPECT_EQ(l.phase_ret[2], 2); // taken from B
        EXPECT_EQ(l.wt[2], 700);
    }
}

TEST_F(LinkTest, DisagreeingReadsFlipTheAccumulatedBlock)
{
    make(200, 5000);
    const CombinedBlock l = linkCombinedBlocks({a, b});
    EXPECT_EQ(l.haps[0][0], 1); // A's haplotypes swapped to B's orientation
    EXPECT_EQ(l.haps[1][0], 0);
    EXPECT_EQ(l.phase_ret[0], 0); // was 1, flipped to 2, disagrees with B
    EXPECT_EQ(l.phase_ret[1], 2);
    EXPECT_EQ(l.wt[1], 5000);
    // Loci 4 merge as conflicts (A flipped 1/0 against B's 0/1): unknown.
    EXPECT_EQ(l.haps[0][4], -1);
    EXPECT_EQ(l.haps[0][7], 0); // B's own loci
}

TEST_F(LinkTest, SingleBlockKeepsOnlyItsRange)
{
    make(5000, 0);
    a.hc_evts = 1;
    const CombinedBlock l = linkCombinedBlocks({a});
    EXPECT_EQ(l.haps[0][0], -1);
    EXPECT_EQ(l.haps[0][1], 0);
    EXPECT_EQ(l.haps[0][4], 0);
}

} // namespace
