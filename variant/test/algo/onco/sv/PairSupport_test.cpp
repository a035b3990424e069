/*
 * Checks which reads count as pair evidence and which counters they raise. The first fixture
 * builds a read and files mate lines under its name; classifyPairRead joins the two into a
 * PairRead or refuses with a null name. The second passes values of the kind a PairRead holds
 * straight to countPairSupport, which finds windows in tables indexed by pair class and strand and
 * raises counts on the candidates they point to. Those pointers lead into a vector, so tables and
 * candidates are rebuilt together.
 */
#include "algo/onco/sv/PairSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

// A mate-evidence line as the first stage writes it, filed at the read's
// 1-based position.
struct MateLine {
    std::string contig = "chr2";
    uint32_t pos1 = 1001;
    int flag = 0x1 | 0x10 | 0x80; // the mate: reverse strand
    // aprpos has to equal the read's mate position, 5000 in fields(). AR has to equal the class
    // that the two strands give, here 0 for opposite strands, and TN the read's sample.
    std::string info = "AR=0;TN=1;OR=0;aprrname=chr2;aprpos=5000;aprmapq=60;aprend=5050";
};

class PairReads : public testing::Test {
protected:
    void SetUp() override
    {
        for (int s = 0; s < 2; ++s) {
            groups[s] = ReadGroup();
            groups[s].sampleIndex = s; // 0 normal, 1 tumor
        }
    }
    // A tumor read at 1000 (0-based) whose mate is at 5000.
    RecordFields fields() const
    {
        RecordFields f;
        f.name = "p1";
        f.flag = 0x1 | 0x20 | 0x40;
        f.pos = 1000;
        f.cigar = "50M";
        f.seq = std::string(50, 'A');
        f.mtid = 0;
        f.mpos = 5000;
        return f;
    }
    const Read* read(const RecordFields& f, int sample = 1)
    {
        BamPtr b = makeRecord(f);
        owned.push_back(std::make_unique<BAMRead>(b.get(), &groups[sample], 0));
        return owned.back().get();
    }
    void addLine(const std::string& name, const MateLine& m)
    {
        text.push_back(m.contig + "\t" + std::to_string(m.pos1) + "\t" + name + "\t*\t*\t" + std::to_string(m.flag) +
                       "\t*\t" + m.info);
        VCFCache::Event e;
        // parse takes a writable buffer, hence the stored line. The deque keeps earlier lines in
        // place as more are added. A failed ASSERT leaves addLine only, not the test that called
        // it.
        ASSERT_EQ(e.parse(text.back().data()), 0);
        mates[name].push_back(e);
    }

    // Declared before owned, so the groups outlive the reads that were given their addresses.
    ReadGroup groups[2];
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::deque<std::string> text;
    MateRecordMap mates;
    std::unordered_set<std::string> excluded;
};

TEST_F(PairReads, Classification)
{
    // change edits a set-up that is accepted as it stands, so a refusal comes from the edit. When
    // the read moves, pos1 moves with it, one higher: pos 900 goes with 901. The window is half
    // open: 900 is inside, 899 and 2000 are outside.
    const struct {
        const char* what;
        std::function<void(RecordFields&, int& sample, int& minMapq, std::vector<MateLine>&)> change;
        bool accepted;
        int pairClass;
    } cases[] = {
        {"opposite strands", [](RecordFields&, int&, int&, std::vector<MateLine>&) {}, true, 0},
        {"mapping quality 255 at minimum 0", [](RecordFields& f, int&, int& m, auto&) { f.mapq = 255, m = 0; }, false, 0},
        {"below the minimum", [](RecordFields& f, int&, int& m, auto&) { f.mapq = 5, m = 6; }, false, 0},
        {"at the minimum", [](RecordFields& f, int&, int& m, auto&) { f.mapq = 6, m = 6; }, true, 0},
        {"not paired", [](RecordFields& f, int&, int&, auto&) { f.flag &= ~0x1; }, false, 0},
        {"unmapped", [](RecordFields& f, int&, int&, auto&) { f.flag |= 0x4; }, false, 0},
        {"secondary", [](RecordFields& f, int&, int&, auto&) { f.flag |= 0x100; }, false, 0},
        {"supplementary", [](RecordFields& f, int&, int&, auto&) { f.flag |= 0x800; }, false, 0},
        {"at the window start", [](RecordFields& f, int&, int&, auto& l) { f.pos = 900, l[0].pos1 = 901; }, true, 0},
        {"before the window", [](RecordFields& f, int&, int&, auto& l) { f.pos = 899, l[0].pos1 = 900; }, false, 0},
        {"at the window end", [](RecordFields& f, int&, int&, auto& l) { f.pos = 2000, l[0].pos1 = 2001; }, false, 0},
        {"excluded", [](RecordFields& f, int&, int&, auto&) { f.name = "gone"; }, false, 0},
        {"mate unmapped: no line needed", [](RecordFields& f, int&, int&, auto& l) { f.flag |= 0x8, l.clear(); }, true, 2},
        {"mate line missing", [](RecordFields&, int&, int&, auto& l) { l.clear(); }, false, 0},
        {"mate line doubled", [](RecordFields&, int&, int&, auto& l) { l.push_back(l[0]); }, false, 0},
        {"mate line elsewhere", [](RecordFields&, int&, int&, auto& l) { l[0].pos1 = 1002; }, false, 0},
        {"mate line on another contig", [](RecordFields&, int&, int&, auto& l) { l[0].contig = "chr3"; }, false, 0},
        {"one of two lines here",
         [](RecordFields&, int&, int&, auto& l) {
             // The second line is filed at another position, so just one fits the read and the
             // pair is still accepted.
             l.push_back(l[0]);
             l[1].pos1 = 3001;
         },
         true, 0},
        {"same strand",
         [](RecordFields&, int&, int&, auto& l) {
             // The read keeps its 0x20 bit, which says the mate is reverse. Class 1 is expected
             // all the same, so the mate's strand has to come from the line's flag.
             l[0].flag = 0x1 | 0x80;
             l[0].info = "AR=1;TN=1;aprrname=chr2;aprpos=5000;aprmapq=60;aprend=5050";
         },
         true, 1},
        {"both reverse",
         [](RecordFields& f, int&, int&, auto& l) {
             f.flag |= 0x10;
             l[0].info = "AR=1;TN=1;aprrname=chr2;aprpos=5000;aprmapq=60;aprend=5050";
         },
         true, 1},
        {"category of another class", [](RecordFields&, int&, int&, auto& l) { l[0].info.replace(0, 4, "AR=1"); }, false, 0},
        {"no category", [](RecordFields&, int&, int&, auto& l) { l[0].info.replace(0, 5, ""); }, false, 0},
        {"tumor read, normal line", [](RecordFields&, int&, int&, auto& l) { l[0].info.replace(5, 4, "TN=0"); }, false, 0},
        {"normal read, normal line", [](RecordFields&, int& s, int&, auto& l) { s = 0, l[0].info.replace(5, 4, "TN=0"); }, true, 0},
        {"mate position differs", [](RecordFields& f, int&, int&, auto&) { f.mpos = 5001; }, false, 0},
        {"no mate mapping quality",
         [](RecordFields&, int&, int&, auto& l) { l[0].info = "AR=0;TN=1;aprrname=chr2;aprpos=5000;aprend=5050"; }, false, 0},
        {"no mate end",
         [](RecordFields&, int&, int&, auto& l) { l[0].info = "AR=0;TN=1;aprrname=chr2;aprpos=5000;aprmapq=0"; }, false, 0},
        {"equal positions",
         [](RecordFields& f, int&, int&, auto& l) {
             f.mpos = 1000;
             l[0].info = "AR=0;TN=1;aprrname=chr2;aprpos=1000;aprmapq=60;aprend=1050";
         },
         false, 0},
        {"mate before the read",
         [](RecordFields& f, int&, int&, auto& l) {
             // On one contig the read has to lie before its mate, which keeps a pair from being
             // counted from both ends.
             f.mpos = 900;
             l[0].info = "AR=0;TN=1;aprrname=chr2;aprpos=900;aprmapq=60;aprend=950";
         },
         false, 0},
        {"mate on a contig sorting after",
         [](RecordFields& f, int&, int&, auto& l) {
             // mtid stays 0, so the mate's contig has to come from aprrname. A later contig
             // settles the order by itself: the mate at 10 is accepted for a read at 1000.
             f.mpos = 10;
             l[0].info = "AR=0;TN=1;aprrname=chr3;aprpos=10;aprmapq=60;aprend=60";
         },
         true, 0},
        {"mate on a contig sorting before",
         [](RecordFields& f, int&, int&, auto& l) {
             // Contig names are ordered as text: chr10 sorts before chr2, so the pair is refused
             // although the mate's position is the larger one.
             f.mpos = 9000;
             l[0].info = "AR=0;TN=1;aprrname=chr10;aprpos=9000;aprmapq=60;aprend=9050";
         },
         false, 0},
    };
    excluded = {"gone"};
    for (const auto& c : cases) {
        RecordFields f = fields();
        int sample = 1, minMapq = 6;
        std::vector<MateLine> lines(1);
        c.change(f, sample, minMapq, lines);
        // The lines are filed after the edit, under the read's final name. The read named gone
        // thus has a fitting mate line and is refused for the exclusion alone.
        mates.clear();
        for (const MateLine& m : lines)
            addLine(f.name, m);
        const Read* r = read(f, sample);
        PairRead out;
        const char* name = classifyPairRead(r, 900, 900, 2000, "chr2", excluded, out, mates, 1, minMapq);
        ASSERT_EQ(name != nullptr, c.accepted) << c.what;
        if (!name)
            continue;
        EXPECT_STREQ(name, f.name.c_str());
        EXPECT_EQ(out.pairClass, c.pairClass) << c.what;
        EXPECT_EQ(out.position, uint32_t(f.pos)) << c.what;
        // 50M covers 50 reference bases and the end is exclusive: 1000 gives 1050.
        EXPECT_EQ(out.end, uint32_t(f.pos + 50)) << c.what;
        EXPECT_EQ(out.isTumor, sample) << c.what;
        EXPECT_EQ(out.forward, !(f.flag & 0x10)) << c.what;
        // Class 2 is accepted without a mate line, so there are no mate values to compare.
        if (c.pairClass != 2) {
            EXPECT_EQ(out.matePosition, uint32_t(f.mpos)) << c.what;
            EXPECT_FALSE(out.mateContig.empty()) << c.what;
        }
    }
    // The mate's own end comes from its line.
    mates.clear();
    addLine("p1", MateLine());
    PairRead out;
    ASSERT_TRUE(classifyPairRead(read(fields()), 900, 900, 2000, "chr2", excluded, out, mates, 1, 6));
    EXPECT_EQ(out.mateEnd, 5050u);
    EXPECT_EQ(out.mateContig, "chr2");
}

// Candidates on contig index 0 with windows in the support tables.
class SupportCounts : public testing::Test {
protected:
    void SetUp() override
    {
        // The tables store addresses of these elements, so the vector must not grow once they are
        // filled.
        candidates.assign(4, BndCandidate());
        tables = SupportTables();
        for (BndCandidate& c : candidates)
            c.contig2 = 3;
        // The last two candidates share windows and mate range and differ only in the mate's
        // contig, which has to keep their counts apart.
        candidates[3].contig2 = 4;
        for (auto& row : tables)
            for (SupportCell& cell : row)
                cell.enabled = true;
        // Unmapped mates: two insertion windows.
        for (int strand = 0; strand < 2; ++strand) {
            // The key is the window's start; the entry holds its end, the mate range and the
            // candidate. Windows 100 to 400 and 300 to 600 overlap, so a read at 350 has to raise
            // both candidates.
            tables[2][strand].windows[100].push_back({400, 0, 0, &candidates[0]});
            tables[2][strand].windows[300].push_back({600, 0, 0, &candidates[1]});
        }
        // Discordant pairs: mates wanted on contig 3 in [5000, 5100).
        for (int row = 0; row < 2; ++row)
            for (int strand = 0; strand < 2; ++strand) {
                tables[row][strand].windows[100].push_back({400, 5000, 5100, &candidates[2]});
                tables[row][strand].windows[100].push_back({400, 5000, 5100, &candidates[3]});
            }
    }
    std::vector<int32_t> counts(const BndCandidate& c) const { return {c.backLen, c.fwdLen, c.hits1, c.hits2}; }

    std::vector<BndCandidate> candidates;
    SupportTables tables;
};

TEST_F(SupportCounts, WhatEachReadRaises)
{
    // In class 2 the four counters stand for tumor forward, tumor reverse, normal forward and
    // normal reverse. In classes 0 and 1 only hits1 for tumor and hits2 for normal move. Ends are
    // exclusive: position 400 misses the first window, and mate 5099 counts while 5100 doesn't.
    const struct {
        const char* what;
        uint32_t position;
        int pairClass, isTumor;
        bool forward;
        uint32_t matePosition;
        std::vector<int32_t> c0, c1, c2; // backLen, fwdLen, hits1, hits2
    } cases[] = {
        {"tumor forward, unmapped mate", 350, 2, 1, true, 0, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}},
        {"tumor reverse", 350, 2, 1, false, 0, {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}},
        {"normal forward", 350, 2, 0, true, 0, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}},
        {"normal reverse", 350, 2, 0, false, 0, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}},
        {"at a window start", 300, 2, 1, false, 0, {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}},
        {"at a window end", 400, 2, 1, false, 0, {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}},
        {"before every window", 99, 2, 1, false, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"tumor discordant", 150, 0, 1, true, 5000, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}},
        {"normal discordant", 150, 1, 0, false, 5099, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"mate past the mate window", 150, 0, 1, true, 5100, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"mate before it", 150, 0, 1, true, 4999, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Called by hand to zero the counts, since gtest runs it only once before the test body.
        SetUp();
        countPairSupport(tables, 3, c.position, c.pairClass, c.isTumor, c.forward, c.matePosition);
        EXPECT_EQ(counts(candidates[0]), c.c0) << c.what;
        EXPECT_EQ(counts(candidates[1]), c.c1) << c.what;
        EXPECT_EQ(counts(candidates[2]), c.c2) << c.what;
        // Its mate is wanted on another contig.
        EXPECT_EQ(counts(candidates[3]), (std::vector<int32_t>{0, 0, 0, 0})) << c.what;
    }
    SetUp();
    countPairSupport(tables, 4, 150, 0, 1, true, 5050);
    EXPECT_EQ(counts(candidates[3]), (std::vector<int32_t>{0, 0, 1, 0}));
    EXPECT_EQ(counts(candidates[2]), (std::vector<int32_t>{0, 0, 0, 0}));
    // A cell that is not enabled counts nothing.
    SetUp();
    // Strand index 1 is the forward cell, the one this read looks up.
    tables[2][1].enabled = false;
    countPairSupport(tables, 3, 350, 2, 1, true, 0);
    EXPECT_EQ(counts(candidates[0]), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(SupportCounts, ExactFromEightThreads)
{
    constexpr int kThreads = 8, kReads = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kReads; ++i) {
                const bool forward = (i + t) % 2 == 0;
                // The threads share tables and candidates with no lock here, so an update lost
                // inside countPairSupport would show as a total that is too low.
                countPairSupport(tables, 3, 350, 2, 1, forward, 0);
                // Four of the eight threads pass tumor and four normal, so hits1 and hits2 each
                // get 4 * 20000 = 80000 from both classes together.
                countPairSupport(tables, 3, 150, i % 2, t % 2, forward, 5050);
            }
        });
    // The counts may be read only after the joins, when no thread can still be raising them.
    for (std::thread& t : threads)
        t.join();
    // 8 * 20000 / 2 = 80000. kReads is even, so a thread has as many forward as reverse steps
    // whichever way it starts.
    const int32_t half = kThreads * kReads / 2;
    EXPECT_EQ(counts(candidates[0]), (std::vector<int32_t>{half, half, 0, 0}));
    EXPECT_EQ(counts(candidates[1]), (std::vector<int32_t>{half, half, 0, 0}));
    EXPECT_EQ(counts(candidates[2]), (std::vector<int32_t>{0, 0, half, half}));
}

} // namespace
