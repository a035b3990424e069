// Duplicate sets of one marking window: pairs and fragments, their ties and
// tie-breaks, half records, mate-mapped fragments, and what is counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/demo/DuplicateSet.h"
#include "algo/demo/MateInfo.h"
#include "dedup_fixture.h"

using deduptest::Reads;
using deduptest::Spec;

namespace {

constexpr uint16_t P = BAM_FPAIRED, R = BAM_FREVERSE, MR = BAM_FMREVERSE, R1 = BAM_FREAD1, R2 = BAM_FREAD2;
constexpr uint32_t kMask = 0x20B04;

struct StubInfo : MateInfoBase {
    std::map<std::pair<uint32_t, std::string>, ScoreRecord> records;
    const ScoreRecord* lookup(const Read& r) const override
    {
        auto it = records.find({r.pos, r.name});
        return it == records.end() ? nullptr : &it->second;
    }
};

// A pair: forward first read at pos, reverse second read ending at pos + 300.
void addPair(Reads& reads, const std::string& name, int pos, int qual = 30, const std::string& cigar1 = "50M",
             int rg = 0)
{
    const int lead = cigar1[1] == 'S' ? cigar1[0] - '0' : 0;
    reads.add({name, P | R1 | MR, 0, pos + lead, cigar1, 0, pos + 250, qual, rg});
    reads.add({name, P | R2 | R, 0, pos + 250, "50M", 0, pos + lead, qual, rg});
}

struct Marked {
    DuplicateReadSet dups;
    std::vector<LibraryDupCounters> counters = std::vector<LibraryDupCounters>(2);
    std::vector<LocusStatHistogram> histograms = std::vector<LocusStatHistogram>(2);

    // Names of the duplicates, sorted, "name/1" or "name/2".
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (const Read* r : dups)
            v.push_back(std::string(r->name) + ((r->flag & R2) ? "/2" : (r->flag & R1) ? "/1" : ""));
        std::sort(v.begin(), v.end());
        return v;
    }
};

Marked build(Reads& reads, DedupParams params = {}, const MateInfoBase* info = nullptr, MarkingWindow w = {0, 0, 100000},
          int32_t optical = 100)
{
    // The builder takes the reads in position order, as the read source
    // hands them out.
    std::stable_sort(reads.list.begin(), reads.list.end(), [](const Read* a, const Read* b) { return a->pos < b->pos; });
    StubInfo none;
    Marked run;
    DuplicateSetBuilder b;
    b.build(params, info ? *info : none, w, reads.list, kMask, run.dups, {0, 1}, run.counters, optical,
            run.histograms, nullptr);
    return run;
}

TEST(DuplicateSet, PairsTheLowerScoreIsMarked)
{
    Reads reads;
    addPair(reads, "hi", 1000, 30);
    addPair(reads, "lo", 1000, 20);
    addPair(reads, "other", 1001, 10); // other 5' end
    EXPECT_EQ(build(reads).names(), (std::vector<std::string>{"lo/1", "lo/2"}));
}

TEST(DuplicateSet, PairTieBreaks)
{
    struct Case {
        const char* what;
        bool byName;
        std::vector<std::pair<std::string, std::string>> pairs; // name, first cigar; added in order
        std::vector<std::string> want;
    } cases[] = {
        // Same 5' ends and scores; "b" aligns at 1000, "a" at 1005.
        {"smaller start stays", false, {{"b", "50M"}, {"a", "5S45M"}}, {"a/1", "a/2"}},
        {"smaller start stays, other order", false, {{"a", "5S45M"}, {"b", "50M"}}, {"a/1", "a/2"}},
        {"name flag: smallest name stays", true, {{"b", "50M"}, {"a", "5S45M"}}, {"b/1", "b/2"}},
        // Same starts: the smaller order value (first in the list) stays.
        {"smaller order stays", false, {{"x", "50M"}, {"w", "50M"}}, {"w/1", "w/2"}},
        {"name flag before order", true, {{"x", "50M"}, {"w", "50M"}}, {"x/1", "x/2"}},
    };
    for (const Case& c : cases) {
        Reads reads;
        for (const auto& p : c.pairs)
            addPair(reads, p.first, 1000, 30, p.second);
        DedupParams params;
        params.nameTieBreak = c.byName;
        EXPECT_EQ(build(reads, params).names(), c.want) << c.what;
    }
}

TEST(DuplicateSet, FragmentsAgainstPairsAndEachOther)
{
    struct Case {
        const char* what;
        std::vector<Spec> singles;
        std::vector<std::string> want;
    } cases[] = {
        {"same 5' and strand as a kept pair", {{"u", 0, 0, 1000, "50M"}}, {"u", "w/1", "w/2"}},
        {"opposite strand", {{"u", R, 0, 951, "50M"}}, {"w/1", "w/2"}},
        {"other library", {{"u", 0, 0, 1000, "50M", -1, -1, 30, 1}}, {"w/1", "w/2"}},
        {"scores 30 50 40",
         {{"s30", 0, 0, 5000, "1M", -1, -1, 30}, {"s50", 0, 0, 5000, "1M", -1, -1, 50},
          {"s40", 0, 0, 5000, "1M", -1, -1, 40}},
         {"s30", "s40", "w/1", "w/2"}},
        {"a mate-mapped read joins",
         {{"s30", 0, 0, 5000, "1M", -1, -1, 30}, {"s50", 0, 0, 5000, "1M", -1, -1, 50},
          {"s40", 0, 0, 5000, "1M", -1, -1, 40}, {"mm", P | R1, 0, 5000, "1M", 0, 5100, 2}},
         {"s30", "s40", "s50", "w/1", "w/2"}},
        {"two mate-mapped reads", {{"m1", P | R1, 0, 5000, "1M", 0, 5100}, {"m2", P | R1, 0, 5000, "1M", 0, 5200}},
         {"w/1", "w/2"}},
    };
    for (const Case& c : cases) {
        Reads reads;
        addPair(reads, "v", 1000, 30);
        addPair(reads, "w", 1000, 20); // marked: its 5' ends count all the same
        for (const Spec& s : c.singles)
            reads.add(s);
        EXPECT_EQ(build(reads).names(), c.want) << c.what;
    }
}

TEST(DuplicateSet, FarPairsAndHalfRecords)
{
    // Reads whose mates lie 5000 bases on (far): with a record they pair up
    // by both 5' ends; without one they are half records, never marked, but
    // their 5' ends still mark a fragment.
    Reads reads;
    reads.add({"f1", P | R1 | MR, 0, 1000, "50M", 0, 6000, 30});
    reads.add({"f2", P | R1 | MR, 0, 1000, "50M", 0, 6000, 20});
    reads.add({"f3", P | R1 | MR, 0, 1000, "50M", 0, 6010, 10}); // mate elsewhere
    reads.add({"h1", P | R1 | MR, 0, 2000, "50M", 0, 7000, 20});
    reads.add({"h2", P | R1 | MR, 0, 2000, "50M", 0, 7000, 10});
    reads.add({"frag", 0, 0, 2000, "50M"});
    reads.add({"frag2", 0, 0, 2000, "50M", -1, -1, 40});
    StubInfo info;
    ScoreRecord m;
    m.unclipped5 = 6049;
    m.end = 6050;
    m.score = 100;
    m.flags = P | R2 | R;
    info.records[{1000, "f1"}] = m;
    info.records[{1000, "f2"}] = m;
    m.unclipped5 = 6059;
    info.records[{1000, "f3"}] = m;
    EXPECT_EQ(build(reads, {}, &info).names(), (std::vector<std::string>{"f2/1", "frag", "frag2"}));
}

TEST(DuplicateSet, CountsOnlyTheWindowsReads)
{
    Reads reads;
    reads.add({"before", 0, 0, 900, "50M"});            // starts before the window
    reads.add({"a", P | R1 | MR, 0, 1000, "50M", 0, 1250}); // paired
    reads.add({"a", P | R2 | R, 0, 1250, "50M", 0, 1000});
    reads.add({"x", P | R1, 0, 1100, "50M", 1, 500});   // mate on another contig
    reads.add({"u", 0, 0, 1200, "50M"});                // unpaired
    reads.add({"mu", P | BAM_FMUNMAP, 0, 1300, "50M"}); // mate unmapped: unpaired
    reads.add({"q", BAM_FSECONDARY | BAM_FQCFAIL, 0, 1400, "50M"});
    reads.add({"s", BAM_FSUPPLEMENTARY, 0, 1500, "50M"});
    reads.add({"un", P | BAM_FUNMAP, 0, 1600, "*", 0, 1600});
    reads.add({"after", 0, 0, 2000, "50M"});            // at the window end
    reads.add({"dup", 0, 0, 1200, "50M", -1, -1, 10});  // duplicate of u
    const Marked run = build(reads, {}, nullptr, {1000, 1000, 2000});
    const LibraryDupCounters& c = run.counters[0];
    EXPECT_EQ(c[DUP_READS], 9);
    EXPECT_EQ(c[DUP_PAIRED], 3);
    EXPECT_EQ(c[DUP_UNPAIRED], 3);
    EXPECT_EQ(c[DUP_CHIMERIC_PAIRED], 1);
    EXPECT_EQ(c[DUP_QCFAIL], 1);
    EXPECT_EQ(c[DUP_SECONDARY_SUPPLEMENTARY], 1);
    EXPECT_EQ(c[DUP_UNMAPPED], 1);
    EXPECT_EQ(run.counters[1].v, LibraryDupCounters().v);
    EXPECT_EQ(run.names(), std::vector<std::string>{"dup"});

    // A read before the window is grouped all the same: here it is the best
    // of its group and marks the window's read.
    Reads r2;
    r2.add({"early", 0, 0, 990, "10S50M", -1, -1, 40});
    r2.add({"late", 0, 0, 1000, "20S50M", -1, -1, 20});
    const Marked run2 = build(r2, {}, nullptr, {1000, 1000, 2000});
    EXPECT_EQ(run2.names(), std::vector<std::string>{"late"});
    EXPECT_EQ(run2.counters[0][DUP_READS], 1);
}

TEST(DuplicateSet, OpticalDuplicatesOfPairGroups)
{
    Reads reads;
    addPair(reads, "M1:7:FC:1:1101:1000:2000", 1000, 30);
    addPair(reads, "M1:7:FC:1:1101:1050:2090", 1000, 20);
    addPair(reads, "M1:7:FC:1:1101:5000:5000", 1000, 10);
    addPair(reads, "M1:7:FC:1:1101:1000:2000/b", 3000, 30);
    Marked run = build(reads);
    EXPECT_EQ(run.dups.size(), 4u);
    EXPECT_EQ(run.counters[0][DUP_OPTICAL_DUP], 1);
    EXPECT_EQ(run.histograms[0].counts, std::vector<int64_t>{1});
    // Without a metrics file nothing is counted.
    run = build(reads, {}, nullptr, {0, 0, 100000}, -1);
    EXPECT_EQ(run.counters[0][DUP_OPTICAL_DUP], 0);
    EXPECT_TRUE(run.histograms[0].counts.empty());
}

TEST(DuplicateSet, MateFixingTakesUnmappedMatesApart)
{
    // With mate fixing unmapped reads are candidates: a pair with an
    // unmapped mate makes no pair record; its mapped read is a fragment.
    Reads reads;
    reads.add({"m", P | R1, 0, 1000, "50M", 0, 1000, 20});
    reads.add({"m", P | R2 | BAM_FUNMAP, 0, 1000, "*", 0, 1000});
    reads.add({"f", 0, 0, 1000, "50M", -1, -1, 30});
    std::stable_sort(reads.list.begin(), reads.list.end(), [](const Read* a, const Read* b) { return a->pos < b->pos; });
    StubInfo none;
    DuplicateReadSet dups;
    std::vector<LibraryDupCounters> counters(1);
    std::vector<LocusStatHistogram> histograms(1);
    MateFixMap fixes;
    DuplicateSetBuilder b;
    b.build({}, none, {0, 0, 100000}, reads.list, 0x20900, dups, {0}, counters, 100, histograms, &fixes);
    // m lacks its mate-unmapped flag, so it counts as mate-mapped and is
    // never marked; the fix shows only in what is written.
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_STREQ((*dups.begin())->name, "f");
    EXPECT_EQ(fixes.size(), 1u); // m/1 gains its mate-unmapped flag
    EXPECT_EQ(fixes.begin()->second.flag & BAM_FMUNMAP, BAM_FMUNMAP);
}

} // namespace
