#include "algo/vcall/hifihp/RepeatScan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "algo/vcall/hifihp/HiFiHPModeler.h"
#include "readdata/ReadCache.h"

namespace {

using dravolin::SamRead;

struct Found {
    uint32_t slot, pos, count;
    int32_t unit;
    bool operator==(const Found&) const = default;
};

std::vector<Found> scan(const std::string& ref, uint32_t start, uint32_t end, int maxUnit, uint32_t minCount)
{
    std::vector<RepeatSite> sites;
    findRepeats(ref.data(), 0, static_cast<uint32_t>(ref.size()), start, end, maxUnit, minCount, sites);
    std::vector<Found> found;
    for (uint32_t i = 0; i < sites.size(); i++)
        if (sites[i].unit)
            found.push_back({i, sites[i].pos, sites[i].count, sites[i].unit});
    return found;
}

TEST(RepeatScan, FindsRepeatsInTheSlotOfTheirAnchorBase)
{
    struct Case {
        const char* ref;
        uint32_t minCount;
        std::vector<Found> want;
    } cases[] = {
        {"CAAAAAT", 4, {{0, 1, 5, 1}}},
        {"CAAAAAT", 6, {}},
        {"CAAAAAT", 5, {{0, 1, 5, 1}}},
        // Four copies make a repeat at the least count of 4, three do not.
        {"CAAAAT", 4, {{0, 1, 4, 1}}},
        {"CAAAT", 4, {}},
        // Eight A are A x8, never AA x4.
        {"CAAAAAAAAT", 4, {{0, 1, 8, 1}}},
        // One A is no repeat; the unit AT is.
        {"GATATATAT", 4, {{0, 1, 4, 2}}},
        // The last A begins the AC repeat.
        {"GAAAAACACACAC", 4, {{0, 1, 5, 1}, {4, 5, 4, 2}}},
        // A repeat at the window start belongs to the window before.
        {"AAAAAT", 4, {}},
        // N is never a unit's first base.
        {"GNNNNNNT", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " min " + std::to_string(c.minCount));
        const std::string ref = c.ref;
        EXPECT_EQ(scan(ref, 0, static_cast<uint32_t>(ref.size()), 2, c.minCount), c.want);
    }
}

TEST(RepeatScan, ARepeatBeganBeforeTheScanIsSkippedToItsLastCopy)
{
    // Scanning from the third A sees A x4 and goes on at the last A, where
    // the AC repeat begins: its anchor is the window's first base.
    const std::string ref = "GAAAAAACACACACG";
    std::vector<RepeatSite> sites;
    findRepeats(ref.data() + 3, 3, static_cast<uint32_t>(ref.size()), 5, 12, 2, 4, sites);
    ASSERT_EQ(sites.size(), 7u);
    EXPECT_EQ(sites[0].unit, 2);
    EXPECT_EQ(sites[0].pos, 6u);
    EXPECT_EQ(sites[0].count, 4u);
    for (size_t i = 0; i < sites.size(); i++) {
        if (i != 0) {
            EXPECT_EQ(sites[i].unit, 0) << i;
        }
    }
}

// A reference with one repeat of unit x count at 200, random flanks that do
// not continue it, and reads over it.
class RepeatRun {
public:
    RepeatRun(const std::string& unit, int count, const std::vector<SamRead>& reads) : genome_(makeGenome(unit, count))
    {
        run_ = std::make_unique<dravolin::CallerRun>(dir_, genome_, reads);
    }

    static const uint32_t kRepeat = 200;

    const std::string& seq() const { return genome_.seqs[0]; }

    // A read of 100 bases from kRepeat - 40 over the repeat with the bases
    // and CIGAR given for [kRepeat, kRepeat + span + 20), matches elsewhere.
    SamRead read(const std::string& name, const std::string& middle, const std::string& middleCigar,
                 uint32_t middleRefLength) const
    {
        SamRead r;
        r.name = name;
        r.pos = kRepeat - 40;
        r.seq = seq().substr(kRepeat - 40, 40) + middle;
        const uint32_t tail = 100 - static_cast<uint32_t>(r.seq.size());
        r.seq += seq().substr(kRepeat + middleRefLength, tail);
        r.cigar = "40M" + middleCigar + std::to_string(tail) + "M";
        r.qual = std::string(r.seq.size(), '?');
        return r;
    }

    // The algo built from these options (the output added), initialised.
    std::unique_ptr<HiFiHPModeler> algo(std::vector<std::string> args)
    {
        args.insert(args.begin(), "RepeatModel");
        args.push_back(dir_.file("model.txt"));
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        auto a = std::make_unique<HiFiHPModeler>(run_->ctx, static_cast<int>(argv.size()), argv.data());
        a->init();
        return a;
    }

    // One shard's result over the whole contig.
    std::unique_ptr<HiFiHPModeler::Result> shard(HiFiHPModeler& algo, uint32_t step = 1000)
    {
        std::unique_ptr<Algo::Engine> engine(algo.createEngine(run_->ctx));
        return std::unique_ptr<HiFiHPModeler::Result>(dynamic_cast<HiFiHPModeler::Result*>(
            run_->walkShard(*engine, "chr1", 0, static_cast<uint32_t>(seq().size()), 0, step)));
    }

    // The histograms of a walk of the whole contig in one shard.
    RepeatHistograms model(std::vector<std::string> args, uint32_t step = 1000)
    {
        std::unique_ptr<HiFiHPModeler> a = algo(args);
        a->merge(nullptr, shard(*a, step).release());
        return a->histograms();
    }

    // The copies each read shows of the repeat, -1 for a rejected read and
    // -2 for one that does not show the repeat's ends.
    std::vector<int32_t> measure(const std::string& unit, int count)
    {
        std::vector<int32_t> out;
        for (const RepeatSpan& s : measureSpans(unit, count))
            out.push_back(s.length < 0 ? s.length : s.length / static_cast<int32_t>(unit.size()));
        return out;
    }

    // What each read shows of the repeat; length -1 for a rejected read, -2
    // for one that does not show the repeat's ends.
    std::vector<RepeatSpan> measureSpans(const std::string& unit, int count)
    {
        ReadCache& cache = *run_->cache;
        cache.setContig("chr1");
        cache.fill(0, static_cast<uint32_t>(seq().size()));
        std::vector<Read*> reads;
        cache.getReads(0, static_cast<uint32_t>(seq().size()), 0, reads);
        std::vector<uint32_t> errors;
        RepeatScanOptions opt;
        countReadErrors(reads, opt, seq().data(), 0, static_cast<uint32_t>(seq().size()), errors);
        std::vector<RepeatSpan> out;
        for (Read* r : reads) {
            RepeatSpan span;
            const RepeatRead got = measureRepeatSpan(r, seq().data(), 0, errors, kRepeat,
                                                     static_cast<int32_t>(unit.size()), static_cast<uint32_t>(count), span);
            if (got != RepeatRead::Measured)
                span.length = got == RepeatRead::Rejected ? -1 : -2;
            out.push_back(span);
        }
        return out;
    }

private:
    static dravolin::Genome makeGenome(const std::string& unit, int count)
    {
        dravolin::Genome g;
        std::string s = g.seqs[0].substr(0, kRepeat - 1) + "G";
        for (int i = 0; i < count; i++)
            s += unit;
        s += "G" + g.seqs[0].substr(0, 400);
        for (char& c : s)
            if (unit.size() == 1 && c == unit[0])
                c = 'C'; // flanks without the homopolymer's base
        for (uint32_t i = 0; i < unit.size() * count; i++)
            s[kRepeat + i] = unit[i % unit.size()];
        g.contigs = {{"chr1", static_cast<int>(s.size())}};
        g.seqs = {s};
        return g;
    }

    ScratchDir dir_{"repeat_scan"};
    dravolin::Genome genome_;
    std::unique_ptr<dravolin::CallerRun> run_;
};

std::vector<SamRead> copies(const RepeatRun& run, const std::string& prefix, int n, const std::string& middle,
                            const std::string& cigar, uint32_t refLength, const std::string& tags = "")
{
    std::vector<SamRead> reads;
    for (int i = 0; i < n; i++) {
        SamRead r = run.read(prefix + std::to_string(i), middle, cigar, refLength);
        r.rg += tags;
        reads.push_back(r);
    }
    return reads;
}

TEST(RepeatScan, MeasuresTheCopiesEachReadCarries)
{
    // Every read against A x8 at 200: the bases and CIGAR from the repeat on.
    const std::string a8(8, 'A');
    struct Case {
        const char* what;
        std::string middle, cigar;
        uint32_t refLength;
        int32_t want;
    } cases[] = {
        {"matching", a8 + "G", "9M", 9, 8},
        {"AA inserted before", "AA" + a8 + "G", "2I9M", 9, 10},
        {"AC inserted before", "AC" + a8 + "G", "2I9M", 9, -1},
        {"whole repeat deleted", "G", "8D1M", 9, 0},
        {"one A deleted at the start", std::string(7, 'A') + "G", "1D8M", 9, 7},
        {"a unit deleted inside", std::string(7, 'A') + "G", "3M1D5M", 9, -1},
        {"deletion reaching past the end", std::string(6, 'A'), "6M3D", 9, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepeatRun probe("A", 8, {});
        RepeatRun run("A", 8, {probe.read("r", c.middle, c.cigar, c.refLength)});
        EXPECT_EQ(run.measure("A", 8), std::vector<int32_t>{c.want});
    }
}

TEST(RepeatScan, MeasuresOnlyReadsWithAnAlignedBaseOnEachSideOfTheRepeat)
{
    // A x8 at [200, 208) between G flanks; each read given by its start and
    // its CIGAR, its bases those of the reference (inserted ones T).
    struct Case {
        const char* what;
        uint32_t start;
        std::vector<std::pair<char, uint32_t>> cigar;
        int32_t want;
    } cases[] = {
        {"one flank base on each side", 199, {{'M', 10}}, 8},
        {"starting on the first A", 200, {{'M', 20}}, -2},
        {"ending on the last A", 180, {{'M', 28}}, -2},
        {"the base before clipped", 200, {{'S', 1}, {'M', 19}}, -2},
        {"the base before deleted", 190, {{'M', 9}, {'D', 1}, {'M', 18}}, 8},
        {"the base after deleted", 190, {{'M', 18}, {'D', 1}, {'M', 9}}, 8},
        {"both neighbours deleted", 190, {{'M', 9}, {'D', 1}, {'M', 8}, {'D', 1}, {'M', 9}}, 8},
        {"a deletion from before into the repeat", 190, {{'M', 9}, {'D', 3}, {'M', 16}}, -1},
        {"a deletion from inside past the end", 190, {{'M', 17}, {'D', 3}, {'M', 9}}, -1},
        {"the base after aligned behind an insertion", 190, {{'M', 18}, {'I', 2}, {'M', 1}}, 8},
    };
    RepeatRun probe("A", 8, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SamRead r;
        r.name = "r";
        r.pos = c.start;
        uint32_t at = c.start;
        for (const auto& [op, n] : c.cigar) {
            r.cigar += std::to_string(n) + op;
            if (op == 'S')
                r.seq += probe.seq().substr(at - n, n);
            else if (op == 'I')
                r.seq += std::string(n, 'T');
            else if (op == 'M')
                r.seq += probe.seq().substr(at, n);
            if (op == 'M' || op == 'D')
                at += n;
        }
        r.qual = std::string(r.seq.size(), '?');
        RepeatRun run("A", 8, {r});
        EXPECT_EQ(run.measure("A", 8), std::vector<int32_t>{c.want});
    }
}

TEST(RepeatScan, MeasuresTheBasesAndTheReadOffsetsOfTheRepeat)
{
    // Reads against A x8 or AC x6 at 200, from 40 bases before it; the
    // lengths of all reads in bases (-1 rejected), the offsets of the first.
    const std::string a8(8, 'A'), ac6 = "ACACACACACAC";
    struct Case {
        const char* what;
        const char* unit;
        int count;
        std::vector<std::vector<std::string>> reads; // middle, cigar, reference length
        std::vector<int32_t> lengths;
        int32_t first, end;
    } cases[] = {
        {"matching", "A", 8, {{a8 + "G", "9M", "9"}}, {8}, 40, 48},
        {"AAA inserted at the start adds 3", "A", 8, {{"AAA" + a8 + "G", "3I9M", "9"}}, {11}, 40, 51},
        {"AAG inserted at the start", "A", 8, {{"AAG" + a8 + "G", "3I9M", "9"}}, {-1}, 0, 0},
        {"one base of AC inserted inside by one read",
         "AC",
         6,
         {{"ACAC" "T" "ACACACAC" "G", "4M1I9M", "13"}, {ac6 + "G", "13M", "13"}},
         {13, 12},
         40,
         53},
        {"the same insertion in two reads", "AC", 6,
         {{"ACACTACACACACG", "4M1I9M", "13"}, {"ACACTACACACACG", "4M1I9M", "13"}, {ac6 + "G", "13M", "13"}},
         {-1, -1, 12}, 0, 0},
        {"AC lost at the start", "AC", 6, {{"ACACACACAC" "G", "2D11M", "13"}}, {10}, 40, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepeatRun probe(c.unit, c.count, {});
        std::vector<SamRead> reads;
        for (size_t i = 0; i < c.reads.size(); ++i)
            reads.push_back(probe.read("r" + std::to_string(i), c.reads[i][0], c.reads[i][1],
                                       static_cast<uint32_t>(std::stoi(c.reads[i][2]))));
        RepeatRun run(c.unit, c.count, reads);
        const std::vector<RepeatSpan> spans = run.measureSpans(c.unit, c.count);
        std::vector<int32_t> lengths;
        for (const RepeatSpan& s : spans)
            lengths.push_back(s.length);
        EXPECT_EQ(lengths, c.lengths);
        if (c.lengths[0] >= 0) {
            EXPECT_EQ(spans[0].firstOffset, c.first);
            EXPECT_EQ(spans[0].endOffset, c.end);
        }
    }
}

TEST(RepeatScan, FilesARepeatOnlyWhenItsReadsLookHomozygousReference)
{
    RepeatRun probe("A", 10, {});
    const std::string a10(10, 'A'), a9(9, 'A');
    // Five reads at 10 copies and one that inserts AC.
    std::vector<SamRead> phasedReads = copies(probe, "m", 5, a10 + "G", "11M", 11, "\tHP:i:1");
    for (SamRead& r : copies(probe, "x", 1, "AC" + a10 + "G", "2I11M", 11, "\tHP:i:1"))
        phasedReads.push_back(r);
    const RepeatKey a10Key = makeRepeatKey("A", 1, 10);
    {
        RepeatRun run("A", 10, phasedReads);
        EXPECT_EQ(run.model({}).count(a10Key), 0u);
        const RepeatHistograms h = run.model({"--phased"});
        ASSERT_EQ(h.count(a10Key), 1u);
        EXPECT_EQ(h.at(a10Key).counters.size(), 30u);
        EXPECT_EQ(h.at(a10Key).counters[10], 5u);
    }
    {
        // Phased runs use only reads of haplotype 1.
        std::vector<SamRead> reads = copies(probe, "m", 5, a10 + "G", "11M", 11, "\tHP:i:2");
        RepeatRun run("A", 10, reads);
        EXPECT_TRUE(run.model({"--phased"}).empty());
        EXPECT_EQ(run.model({}).at(a10Key).counters[10], 5u);
    }
    {
        // 30 reads at 10 copies, 25 at 9: too close for a decay of 1.5.
        std::vector<SamRead> reads = copies(probe, "m", 30, a10 + "G", "11M", 11);
        for (SamRead& r : copies(probe, "d", 25, a9 + "G", "1D10M", 11))
            reads.push_back(r);
        RepeatRun run("A", 10, reads);
        EXPECT_EQ(run.model({}).count(a10Key), 0u);
        const RepeatHistograms h = run.model({"--min_decay", "1.1"});
        ASSERT_EQ(h.count(a10Key), 1u);
        EXPECT_EQ(h.at(a10Key).counters[10], 30u);
        EXPECT_EQ(h.at(a10Key).counters[9], 25u);
        // Low mapping quality leaves the reads out.
        EXPECT_TRUE(run.model({"--min_decay", "1.1", "--min_map_qual", "61"}).empty());
    }
}

TEST(RepeatScan, WindowsAndShardsDoNotChangeWhatIsFiled)
{
    RepeatRun probe("AC", 6, {});
    const std::string ac6 = "ACACACACACAC";
    std::vector<SamRead> reads = copies(probe, "m", 40, ac6 + "G", "13M", 13);
    for (SamRead& r : copies(probe, "i", 4, "AC" + ac6 + "G", "2I13M", 13))
        reads.push_back(r);
    for (SamRead& r : copies(probe, "d", 3, "ACACACACAC" "G", "2D11M", 13))
        reads.push_back(r);
    RepeatRun run("AC", 6, reads);
    const RepeatHistograms whole = run.model({});
    const RepeatKey key = makeRepeatKey("AC", 2, 6);
    ASSERT_EQ(whole.count(key), 1u);
    EXPECT_EQ(whole.at(key).counters[5], 3u);
    EXPECT_EQ(whole.at(key).counters[6], 40u);
    EXPECT_EQ(whole.at(key).counters[7], 4u);
    for (uint32_t step : {1u, 7u, 50u, 199u, 200u, 201u, 202u})
        EXPECT_EQ(run.model({}, step).at(key).counters, whole.at(key).counters) << step;
}

} // namespace

namespace {

TEST(RepeatModelOptions, DefaultsAndPhasedForms)
{
    RepeatRun run("A", 8, {});
    const RepeatScanOptions defaults = run.algo({})->options();
    EXPECT_EQ(defaults.maxUnit, 2);
    EXPECT_EQ(defaults.minCount, 4u);
    EXPECT_EQ(defaults.lookAhead(), 200u);
    EXPECT_EQ(defaults.minMapQual, 20);
    EXPECT_EQ(defaults.minDecay, 1.5);
    EXPECT_FALSE(defaults.phased);
    EXPECT_EQ(run.algo({})->minGroupCount(), 100);
    EXPECT_EQ(run.algo({})->readFlagMask(), 0x370704u);
    EXPECT_EQ(run.algo({"--max_repeat_unit_size", "3", "--max_repeat_count", "50"})->options().lookAhead(), 150u);
    EXPECT_TRUE(run.algo({"--phased"})->options().phased);
    EXPECT_TRUE(run.algo({"--phased=1"})->options().phased);
    EXPECT_FALSE(run.algo({"--phased=0"})->options().phased);
    EXPECT_FALSE(run.algo({"--phased", "--phased=0"})->options().phased);
    // The fixed bits stay whatever the mask text says.
    EXPECT_EQ(run.algo({"--read_flag_mask", "pass=all"})->readFlagMask() & 0x360204u, 0x360204u);
}

TEST(RepeatModelMerge, MergingOneShardTwiceDoublesEveryCount)
{
    RepeatRun probe("A", 10, {});
    std::vector<SamRead> reads = copies(probe, "m", 30, std::string(10, 'A') + "G", "11M", 11);
    for (SamRead& r : copies(probe, "i", 3, std::string(11, 'A') + "G", "1I11M", 11))
        reads.push_back(r);
    RepeatRun run("A", 10, reads);
    std::unique_ptr<HiFiHPModeler> once = run.algo({}), twice = run.algo({});
    std::unique_ptr<HiFiHPModeler::Result> shard = run.shard(*once);
    ASSERT_FALSE(shard->histograms.empty());
    auto copy = std::make_unique<HiFiHPModeler::Result>(*shard);
    auto again = std::make_unique<HiFiHPModeler::Result>(*shard);
    once->merge(nullptr, shard.release());
    twice->merge(nullptr, copy.release());
    twice->merge(nullptr, again.release());
    twice->merge(nullptr, nullptr);
    ASSERT_EQ(once->histograms().size(), twice->histograms().size());
    for (const auto& [key, hist] : once->histograms()) {
        const std::vector<uint32_t>& doubled = twice->histograms().at(key).counters;
        ASSERT_EQ(doubled.size(), hist.counters.size());
        for (size_t k = 0; k < doubled.size(); k++)
            EXPECT_EQ(doubled[k], 2 * hist.counters[k]) << key << " " << k;
    }
    EXPECT_EQ(once->histograms().at(makeRepeatKey("A", 1, 10)).counters[11], 3u);
}

} // namespace

namespace {

// Reads of 420 bases over a long homopolymer at 200.
std::vector<SamRead> longReads(const RepeatRun& probe, int n)
{
    std::vector<SamRead> reads;
    for (int i = 0; i < n; i++) {
        SamRead r;
        r.name = "long" + std::to_string(i);
        r.pos = RepeatRun::kRepeat - 40 - static_cast<uint32_t>(i);
        r.seq = probe.seq().substr(r.pos, 420);
        r.cigar = "420M";
        r.qual = std::string(420, '?');
        reads.push_back(r);
    }
    return reads;
}

bool filedA(const RepeatHistograms& h, int count)
{
    for (const auto& [key, hist] : h)
        if (repeatKeyUnit(key) == "A")
            return repeatKeyCount(key) == count;
    return count == 0;
}

TEST(RepeatScan, LongRepeatsAreMeasuredOnlyWhenTheirCountIsKnownAndFits)
{
    {
        RepeatRun probe("A", 250, {});
        RepeatRun run("A", 250, longReads(probe, 20));
        // Its end lies past the default look-ahead of 200 bases.
        EXPECT_TRUE(filedA(run.model({}), 0));
        EXPECT_TRUE(filedA(run.model({"--max_repeat_count", "200"}), 250));
        // The same whatever the windows.
        EXPECT_TRUE(filedA(run.model({"--max_repeat_count", "200"}, 37), 250));
    }
    {
        // More copies than a key holds: never filed under another count.
        RepeatRun probe("A", 300, {});
        RepeatRun run("A", 300, longReads(probe, 20));
        EXPECT_TRUE(filedA(run.model({"--max_repeat_count", "200"}), 0));
    }
}

} // namespace
