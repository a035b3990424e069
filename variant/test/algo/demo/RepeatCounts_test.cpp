/*
 * Checks repeat counting from the reference scan to the fitted statistics, one stage at a time.
 * The scan runs on short literal strings, while the counting tests align made-up reads to a small
 * genome and walk them through the algo's engine. Their result is a map from repeat unit to
 * records, where index i stands for i + 1 copies. In a record n[0] is the net number of units
 * gained, n[1] the unchanged reads, n[2] to n[8] gains of 1 to 7 units and n[9] to n[15] losses of
 * 1 to 7. The detail and fit tests fill such maps by hand and need no reads.
 */
#include "algo/demo/RepeatCounts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/RepeatStat.h"
#include "algo/vcall/dravolin_fixture.h"
#include "readdata/scratch.h"

namespace {

using dravolin::SamRead;

// The slot is the offset from the window's start, not a reference position, and unit is the length
// of the repeated unit in bases: AC x3 at the window's start is {0, 3, 2}.
struct Found {
    uint32_t slot, count;
    int32_t unit;
    bool operator==(const Found&) const = default;
};

std::vector<Found> scan(const std::string& ref, uint32_t refStart, uint32_t start, uint32_t end, int minCount = 3)
{
    RepeatStatOptions opt;
    opt.minCount = minCount;
    std::vector<RepeatSite> sites;
    // The pointer is moved on by refStart because the scan takes the base at refStart as its
    // first, while start, end and the reference size stay in whole-reference coordinates.
    findRepeatStarts(ref.data() + refStart, refStart, static_cast<uint32_t>(ref.size()), start, end, opt, sites);
    std::vector<Found> found;
    // A unit of 0 marks a slot where no repeat begins.
    for (uint32_t i = 0; i < sites.size(); i++)
        if (sites[i].unit)
            found.push_back({i, sites[i].count, sites[i].unit});
    return found;
}

TEST(RepeatStatScan, FilesARepeatInTheSlotOfItsFirstBase)
{
    // The window decides where a repeat may begin, not how far it is counted: with end 3, GTAAAAT
    // still gives 4 copies for the A at 2, though three of them lie past the window. Adjoining
    // windows [0, 2) and [2, 7) therefore file that repeat once, in slot 0 of the second.
    struct Case {
        const char* what;
        std::string ref;
        uint32_t refStart, start, end;
        int minCount;
        std::vector<Found> want;
    } cases[] = {
        {"AC x3 at its first A", "ACACACG", 0, 0, 7, 3, {{0, 3, 2}}},
        // Resuming one base into the last copy finds the CCC that begins there.
        {"the scan goes on in the last copy", "ACACACCCG", 0, 0, 9, 3, {{0, 3, 2}, {5, 3, 1}}},
        {"too few copies", "ACACACG", 0, 0, 7, 4, {}},
        {"a repeat at the window's last base", "GTAAAAT", 0, 0, 3, 3, {{2, 4, 1}}},
        {"one at the window end belongs to the next", "GTAAAAT", 0, 0, 2, 3, {}},
        {"the next window takes it", "GTAAAAT", 0, 2, 7, 3, {{0, 4, 1}}},
        // Seen from inside, a repeat begun before the window is skipped.
        {"begun before the window", "AAAAAAGT", 1, 3, 8, 3, {}},
        {"N begins no repeat", "GNNNNT", 0, 0, 6, 3, {}},
        {"min_repeat_count below 2 still needs two copies", "GACT", 0, 0, 4, -5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan(c.ref, c.refStart, c.start, c.end, c.minCount), c.want);
    }
}

// A reference with AC x6 at 200 between random flanks, and the RepeatStat
// counts of a walk over reads on it.
class RepeatStatRun {
public:
    static const uint32_t kRepeat = 200;

    RepeatStatRun() : genome_(makeGenome()) {}

    const std::string& seq() const { return genome_.seqs[0]; }

    // 100 bases from kRepeat - 40: the middle bases and CIGAR cover
    // [kRepeat, kRepeat + refLength), matches elsewhere.
    SamRead read(const std::string& middle, const std::string& middleCigar, uint32_t refLength)
    {
        SamRead r;
        r.name = "r" + std::to_string(++names_);
        r.pos = kRepeat - 40;
        r.seq = seq().substr(kRepeat - 40, 40) + middle;
        // The tail fills the read up to 100 bases. For 4D16M with 16 middle bases it is 100 - 56 =
        // 44, taken from reference base 220. refLength has to equal the reference bases that
        // middleCigar uses up, here 4 + 16, or the tail would not match where the CIGAR puts it.
        const uint32_t tail = 100 - static_cast<uint32_t>(r.seq.size());
        r.seq += seq().substr(kRepeat + refLength, tail);
        r.cigar = "40M" + middleCigar + std::to_string(tail) + "M";
        r.qual = std::string(r.seq.size(), '?');
        return r;
    }
    std::vector<SamRead> reads(int n, const std::string& middle, const std::string& cigar, uint32_t refLength)
    {
        std::vector<SamRead> out;
        for (int i = 0; i < n; i++)
            out.push_back(read(middle, cigar, refLength));
        return out;
    }
    // A read matching [pos, pos + length).
    SamRead at(uint32_t pos, uint32_t length)
    {
        SamRead r;
        // The counter gives each read a name of its own, so that no two look like mates.
        r.name = "r" + std::to_string(++names_);
        r.pos = pos;
        r.seq = seq().substr(pos, length);
        r.cigar = std::to_string(length) + "M";
        r.qual = std::string(length, '?');
        return r;
    }
    // Covers [160, 260), which leaves 40 bases before the repeat and 48 after it.
    SamRead spanning() { return at(kRepeat - 40, 100); }
    std::vector<SamRead> spanning(int n)
    {
        std::vector<SamRead> out;
        for (int i = 0; i < n; i++)
            out.push_back(spanning());
        return out;
    }

    // The algo's counts after one shard over the whole contig.
    RepeatCountMap counts(const std::vector<SamRead>& reads, std::vector<std::string> args = {})
    {
        ScratchDir dir("repeat_stat");
        dravolin::CallerRun run(dir, genome_, reads);
        // The algo's name goes first and the output path last, with the test's options between
        // them.
        args.insert(args.begin(), "RepeatStat");
        args.push_back(dir.file("stats.txt"));
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        RepeatStat algo(run.ctx, static_cast<int>(argv.size()), argv.data());
        algo.init();
        std::unique_ptr<Algo::Engine> engine(algo.createEngine(run.ctx));
        // The engine gathers the shard's counts and merge hands them to the algo, so counts() is
        // read after it. The map is returned by value and outlives the algo and its directory.
        algo.merge(nullptr, run.walkShard(*engine, "chr1", 0, static_cast<uint32_t>(seq().size()), 0, 150));
        return algo.counts();
    }

    // The AC record of 6 copies, or null when the locus was not filed.
    static const RepeatCounts* ac6(const RepeatCountMap& m, size_t entry = 5)
    {
        // Entry 5 is the record of 6 copies; with max_repeat_count 4 the repeat is looked for in
        // entry 3 instead. The pointer leads into m, so a caller that reads the record must keep
        // the map in a variable.
        auto it = m.find("AC");
        return it == m.end() || it->second[entry].total() == 0 ? nullptr : &it->second[entry];
    }

private:
    static dravolin::Genome makeGenome()
    {
        dravolin::Genome g;
        // The G at 199 and the one after the last AC fence the repeat in. A C from the random
        // bases at 199 would let a CA repeat begin one base early, and the copies would be filed
        // under another unit.
        std::string s = g.seqs[0].substr(0, kRepeat - 1) + "G";
        for (int i = 0; i < 6; i++)
            s += "AC";
        s += "G" + g.seqs[0].substr(kRepeat, 400);
        // The contig length has to follow the new sequence, which replaces the fixture's own.
        g.contigs = {{"chr1", static_cast<int>(s.size())}};
        g.seqs = {s};
        return g;
    }

    dravolin::Genome genome_;
    int names_ = 0;
};

// The left side is taken by value, so the same base reads can be joined with different extras.
std::vector<SamRead> operator+(std::vector<SamRead> a, const std::vector<SamRead>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RepeatStatCount, CountsWholeUnitsChangedAtTheRepeatStart)
{
    RepeatStatRun run;
    const std::string repeat = run.seq().substr(RepeatStatRun::kRepeat, 12);
    // With 20 unchanged reads a single changed one stays a small share, and the locus is not left
    // out for too many changes.
    const std::vector<SamRead> base = run.spanning(20);
    // Four deleted bases are two units: n[10] gets 1 and the net n[0] falls by 2. Three bases are
    // no whole number of units, and the read is counted nowhere. Sixteen inserted bases are 8
    // units, more than the entries reach, so the read goes to n[8] with the gains of 7 while n[0]
    // still rises by the full 8.
    struct Case {
        const char* what;
        std::vector<SamRead> extra;
        std::vector<std::pair<int, int64_t>> want; // entries that differ from zero besides entry 1
    } cases[] = {
        {"4 bases deleted", run.reads(1, run.seq().substr(204, 16), "4D16M", 20), {{10, 1}, {0, -2}}},
        {"3 bases deleted", run.reads(1, run.seq().substr(203, 17), "3D17M", 20), {}},
        {"16 bases inserted", run.reads(1, std::string("ACACACACACACACAC") + run.seq().substr(200, 16), "16I16M", 16),
         {{8, 1}, {0, 8}}},
        {"one unit inserted", run.reads(1, "AC" + repeat + run.seq().substr(212, 6), "2I18M", 18),
         {{2, 1}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RepeatCountMap m = run.counts(base + c.extra);
        const RepeatCounts* r = RepeatStatRun::ac6(m);
        ASSERT_NE(r, nullptr);
        RepeatCounts want;
        want.n[1] = 20;
        for (const auto& [entry, value] : c.want)
            want.n[entry] = value;
        EXPECT_EQ(std::vector<int64_t>(r->n, r->n + 16), std::vector<int64_t>(want.n, want.n + 16));
    }
}

TEST(RepeatStatCount, SpanningNeedsAMatchedBaseOnEachSide)
{
    RepeatStatRun run;
    const uint32_t v = RepeatStatRun::kRepeat;
    // Starts at the first base; ends with the last; one base on each side.
    const RepeatCountMap m = run.counts({run.at(v, 60), run.at(v - 50, 62), run.at(v - 1, 14)});
    const RepeatCounts* r = RepeatStatRun::ac6(m);
    ASSERT_NE(r, nullptr);
    // The repeat fills [200, 212). The reads cover [200, 260), [150, 212) and [199, 213), and only
    // the last has a base on both sides.
    EXPECT_EQ(r->n[1], 1);
    EXPECT_EQ(r->total(), 1);
}

TEST(RepeatStatCount, LociWithTooManyChangedReadsAreLeftOut)
{
    RepeatStatRun run;
    const std::string repeat = run.seq().substr(RepeatStatRun::kRepeat, 12);
    const std::vector<SamRead> same = run.spanning(20);
    auto inserted = [&](int n) { return run.reads(n, "AC" + repeat + run.seq().substr(212, 6), "2I18M", 18); };
    // The share is measured against the unchanged reads and must stay below the limit: 5 against
    // 20 is exactly 0.25 and drops the locus, 4 against 20 is 0.2 and keeps it.
    EXPECT_EQ(RepeatStatRun::ac6(run.counts(same + inserted(5), {"--max_allele_frac", "0.25"})), nullptr);
    // Kept in a variable because passed points into this map.
    const RepeatCountMap kept = run.counts(same + inserted(4), {"--max_allele_frac", "0.25"});
    const RepeatCounts* passed = RepeatStatRun::ac6(kept);
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->n[2], 4);
    // One unchanged read reaches the default depth; min_depth 2 wants more.
    EXPECT_NE(RepeatStatRun::ac6(run.counts({run.spanning()})), nullptr);
    EXPECT_EQ(RepeatStatRun::ac6(run.counts({run.spanning()}, {"--min_depth", "2"})), nullptr);
    // Below min_map_qual a read is not counted.
    SamRead low = run.spanning();
    low.mapq = 19;
    EXPECT_EQ(RepeatStatRun::ac6(run.counts({low})), nullptr);
    // More copies than max_repeat_count go to the last entry.
    EXPECT_NE(RepeatStatRun::ac6(run.counts({run.spanning()}, {"--max_repeat_count", "4"}), 3), nullptr);
}

TEST(RepeatStatCount, ReadBasesPastAShortFragmentAreNotCounted)
{
    RepeatStatRun run;
    const uint32_t v = RepeatStatRun::kRepeat;
    // A forward read whose fragment ends 5 bases before the repeat: its
    // deletion there lies past the fragment.
    SamRead r = run.read(run.seq().substr(204, 16), "4D16M", 20);
    r.flag = 0x1 | 0x20;
    r.matePos = v - 40;
    // The read starts at 160, so the fragment ends at 195. If the bases past it were used, the
    // deletion would add 1 to entry 10, as in the test of 4 deleted bases, and the total would be
    // 21.
    r.tlen = 35;
    const RepeatCountMap m = run.counts(run.spanning(20) + std::vector<SamRead>{r});
    const RepeatCounts* c = RepeatStatRun::ac6(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->n[10], 0);
    EXPECT_EQ(c->total(), 20);
}

// What write puts out for m.
std::string written(void (*write)(FILE*, const RepeatCountMap&), const RepeatCountMap& m)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    write(f, m);
    // open_memstream brings buf and size up to date on a flush or close, so the text is copied
    // after fclose. The buffer then belongs to the caller, who frees it.
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

std::string detailText(const RepeatCountMap& m)
{
    return written(writeRepeatCountDetail, m);
}

RepeatCountMap readDetail(const std::string& text, uint32_t maxCount = 100)
{
    // The stream is opened for reading alone, which is why the const may be cast away.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    RepeatCountMap m;
    readRepeatCountDetail(f, maxCount, "RepeatStat", m);
    std::fclose(f);
    return m;
}

TEST(RepeatStatDetail, LinesHoldTheCountsFromMinusSevenToPlusSeven)
{
    RepeatCountMap m;
    m["AC"].assign(100, RepeatCounts{});
    m["A"].assign(100, RepeatCounts{});
    // Each entry holds 100 plus its own index, so the text shows which entry a column came from:
    // n[0], then n[15] down to n[9] for -7 to -1, n[1] for no change, and n[2] to n[8] for +1 to
    // +7.
    for (int i = 0; i < 16; i++)
        m["AC"][9].n[i] = 100 + i;
    m["AC"][9].n[0] = -3;
    m["A"][11].n[1] = 7;
    m["A"][12].n[2] = 5; // no unchanged reads: not written
    const std::string text = detailText(m);
    EXPECT_EQ(text, "A\t12\t0\t0\t0\t0\t0\t0\t0\t0\t7\t0\t0\t0\t0\t0\t0\t0\n"
                    "AC\t10\t-3\t115\t114\t113\t112\t111\t110\t109\t101\t102\t103\t104\t105\t106\t107\t108\n");
    RepeatCountMap back = readDetail(text);
    // The record of 13 copies was never written, so it is cleared before the comparison with what
    // was read back.
    m["A"][12] = RepeatCounts{};
    ASSERT_EQ(back.size(), 2u);
    for (const auto& [unit, records] : m)
        for (size_t i = 0; i < records.size(); i++)
            EXPECT_EQ(std::vector<int64_t>(records[i].n, records[i].n + 16),
                      std::vector<int64_t>(back[unit][i].n, back[unit][i].n + 16))
                << unit << " " << i + 1;
}

TEST(RepeatStatDetail, ReadingSkipsWhatHasNoRecord)
{
    // Seven zeros fill the columns of the losses or those of the gains; the value put between two
    // such blocks is the unchanged count.
    const std::string zeros = "\t0\t0\t0\t0\t0\t0\t0";
    const std::string text = "A\t5\t0" + zeros + "\t3" + zeros + "\n" // replaced below
                             "A\t5\t0" + zeros + "\t9" + zeros + "\n"
                             "A\t0\t0" + zeros + "\t9" + zeros + "\n"
                             "A\t11\t0" + zeros + "\t9" + zeros + "\n"
                             "C\t5\t0\t1\t2\n"
                             "ACGTACGTACG\t5\t0" + zeros + "\t9" + zeros + "\n"
                             "\n";
    testing::internal::CaptureStderr();
    RepeatCountMap m = readDetail(text, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    // The short line for C and the 11-base unit leave no key behind. The second line for 5 copies
    // replaces the first, so the count is 9 and not 12.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m["A"].size(), 10u);
    EXPECT_EQ(m["A"][4].n[1], 9);
    EXPECT_EQ(m["A"][4].total(), 9);
    EXPECT_NE(err.find("copy count 0 outside 1 to 10"), std::string::npos) << err;
    EXPECT_NE(err.find("copy count 11 outside 1 to 10"), std::string::npos) << err;
    EXPECT_NE(err.find("detail line for a unit of 11 bases, more than 10, skipped"), std::string::npos) << err;
}

TEST(RepeatStatDetail, ReadCountsBeyondTheRangeAreSkippedAndSumsStopAtItsEnds)
{
    const std::string zeros = "\t0\t0\t0\t0\t0\t0\t0";
    testing::internal::CaptureStderr();
    // The first count is one more than INT64_MAX, and its whole line is dropped. The second line
    // holds the largest value twice, for no change and for +1, so that their total has to stop at
    // the limit.
    RepeatCountMap m = readDetail("A\t5\t0" + zeros + "\t9223372036854775808" + zeros + "\n"
                                  "A\t6\t-2" + zeros + "\t9223372036854775807\t9223372036854775807" +
                                  "\t0\t0\t0\t0\t0\t0\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("detail line for A with a read count beyond 9223372036854775807 skipped"), std::string::npos)
        << err;
    ASSERT_EQ(m["A"].size(), 100u);
    EXPECT_EQ(m["A"][4].n[1], 0);
    EXPECT_EQ(m["A"][5].total(), INT64_MAX);
    // Adding the record to itself stops n[1] at INT64_MAX, while n[0] is far from any limit and
    // becomes -2 - 2 = -4.
    RepeatCounts sum = m["A"][5];
    sum.add(m["A"][5]);
    EXPECT_EQ(sum.n[1], INT64_MAX);
    EXPECT_EQ(sum.n[0], -4);
    RepeatCounts low;
    // Twice INT64_MIN + 1 lies below the range, so the sum stops at the lower end.
    low.n[0] = INT64_MIN + 1;
    low.add(low);
    EXPECT_EQ(low.n[0], INT64_MIN);
}

std::string statistics(const RepeatCountMap& m)
{
    return written(writeRepeatStatistics, m);
}

RepeatCounts record(int64_t same, int64_t plus1, int64_t minus1)
{
    RepeatCounts r;
    r.n[1] = same;
    r.n[2] = plus1;
    r.n[9] = minus1;
    // Keeps the net entry in step with the others, as counted reads would: 40 gains and 30 losses
    // give 10.
    r.n[0] = plus1 - minus1;
    return r;
}

TEST(RepeatStatFit, ASmallRecordPoolsTheHigherCounts)
{
    // Count 12: 500 unchanged, 40 gaining and 30 losing a unit (570 reads).
    RepeatCountMap m;
    m["A"].assign(100, RepeatCounts{});
    // The records of 12, 13 and 41 copies add up to 500 + 400 + 100 = 1000 unchanged, 40 + 20 = 60
    // gains and 30 + 30 = 60 losses, which is the single record of the pooled map.
    m["A"][11] = record(500, 40, 30);
    m["A"][12] = record(400, 20, 30);
    m["A"][40] = record(100, 0, 0);
    RepeatCountMap pooled;
    pooled["A"].assign(100, RepeatCounts{});
    pooled["A"][11] = record(1000, 60, 60);
    const std::string text = statistics(m);
    EXPECT_EQ(text, statistics(pooled));
    // One count, for A and for T with the same numbers.
    std::istringstream lines(text);
    std::string a, t;
    std::getline(lines, a);
    std::getline(lines, t);
    EXPECT_EQ(a.substr(0, 5), "A\t12\t");
    EXPECT_EQ("T" + a.substr(1), t);
    // Nothing may follow the lines for A and T: 13 and 41 copies went into the pool and get no
    // line of their own.
    EXPECT_TRUE(lines.peek() == EOF) << text;
}

TEST(RepeatStatFit, RecordsWithFewOneUnitChangesAreNotFitted)
{
    RepeatCountMap m;
    m["T"].assign(100, RepeatCounts{});
    // Gains and losses are tested separately: 9 of either is too few, even beside 300 of the
    // other. That leaves 12 copies as the one count with a line. The input is filed under T this
    // time, and the lines for A and T still both appear.
    m["T"][9] = record(20000, 9, 300);   // 9 gaining a unit
    m["T"][10] = record(20000, 300, 9);  // 9 losing one
    m["T"][11] = record(20000, 300, 300);
    m["T"][12] = record(0, 300, 300);    // nothing unchanged
    const std::string text = statistics(m);
    std::istringstream lines(text);
    std::string a, t;
    std::getline(lines, a);
    std::getline(lines, t);
    EXPECT_EQ(a.substr(0, 5), "A\t12\t") << text;
    EXPECT_EQ("T" + a.substr(1), t);
    EXPECT_TRUE(lines.peek() == EOF) << text;
    // More reads changed: lower qualities.
    RepeatCountMap more;
    more["A"].assign(100, RepeatCounts{});
    // As many unchanged reads as before, but 1000 changes each way in place of 300.
    more["A"][11] = record(20000, 1000, 1000);
    int n1, i1, d1, n2, i2, d2;
    ASSERT_EQ(std::sscanf(a.c_str(), "A\t%d\t%d\t%d", &n1, &i1, &d1), 3);
    ASSERT_EQ(std::sscanf(statistics(more).c_str(), "A\t%d\t%d\t%d", &n2, &i2, &d2), 3);
    EXPECT_LT(i2, i1);
    EXPECT_LT(d2, d1);
    // As i2 is below i1, these two bounds hold both insertion values within 10 to 254.
    EXPECT_GE(i2, 10);
    EXPECT_LE(i1, 254);
}

} // namespace
