// Dravolin's region calling on small SAM fixtures, walked one shard at a
// time outside the driver: given alleles, emit mode all, read-backed
// phasing, the alternate-allele cap, the assembler each assemble_mode runs,
// how the scoring and realignment work of a region is split, and a region
// whose reference cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "algo/vcall_fixture.h"

using namespace dravolin;

namespace {

using Task = Haplotyper::AssemblyTask;

// A VCF record's fields, with its sample's FORMAT values by key.
struct Record {
    explicit Record(const std::string& line) : f(vcalltest::tabs(line))
    {
        if (f.size() < 10)
            return;
        const auto keys = splitAt(f[8], ':'), values = splitAt(f[9], ':');
        for (size_t i = 0; i < keys.size() && i < values.size(); i++)
            format[keys[i]] = values[i];
    }
    static std::vector<std::string> splitAt(const std::string& s, char c)
    {
        std::vector<std::string> out(1);
        for (char ch : s) {
            if (ch == c)
                out.emplace_back();
            else
                out.back() += ch;
        }
        return out;
    }
    uint32_t pos() const { return static_cast<uint32_t>(std::stoul(f[1])); }
    const std::string& ref() const { return f[3]; }
    const std::string& alt() const { return f[4]; }
    const std::string& qual() const { return f[5]; }
    std::string fmt(const std::string& key) const
    {
        auto it = format.find(key);
        return it == format.end() ? std::string() : it->second;
    }

    std::vector<std::string> f;
    std::map<std::string, std::string> format;
};

// Reads of 100 bases starting every step over [from, to); reads with an odd
// index carry the other base at every position of snps.
std::vector<SamRead> hetReads(const Genome& g, uint32_t from, uint32_t to, uint32_t step,
                              const std::vector<uint32_t>& snps, const std::string& prefix = "h")
{
    std::vector<SamRead> reads;
    int i = 0;
    for (uint32_t p = from; p + 100 <= to; p += step, i++) {
        SamRead r = matchingRead(g, prefix + std::to_string(i), "chr1", p, 100);
        if (i % 2)
            for (uint32_t s : snps)
                if (s >= p && s < p + 100)
                    r.seq[s - p] = otherBase(r.seq[s - p]);
        reads.push_back(r);
    }
    return reads;
}

class DravolinCalling : public testing::Test {
protected:
    DravolinCalling() : dir("dravolin_calling") {}

    // Dravolin with args over chr1 and chr2, one shard each, and the data
    // lines of its VCF. setUp sees the chr1 engine before its walk.
    std::vector<Record> call(CallerRun& run, const std::vector<std::string>& args,
                             const std::function<void(Dravolin::Engine&)>& setUp = nullptr)
    {
        const std::string out = "out" + std::to_string(outputs++) + ".vcf";
        auto d = run.algo(args, out);
        for (const char* contig : {"chr1", "chr2"}) {
            Dravolin::Engine e(run.ctx, *d);
            if (setUp && std::string(contig) == "chr1")
                setUp(e);
            const uint32_t length = std::string(contig) == "chr1" ? 3000 : 1000;
            auto r = run.walk(e, contig, 0, length, contig[3] - '1', 500);
            d->merge(&run.ctx.shard, r.release());
        }
        d->finish();
        std::vector<Record> records;
        for (const std::string& line : vcalltest::dataLines(slurp(dir.file(out))))
            records.emplace_back(line);
        return records;
    }

    // A given-allele file of these chr1 lines ("POS REF ALT FILTER"), bgzipped
    // and indexed.
    std::string givenFile(const std::vector<std::string>& lines)
    {
        const std::string path = dir.file("given" + std::to_string(outputs++) + ".vcf");
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                          "##FILTER=<ID=LowQual,Description=\"low\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const std::string& l : lines) {
            std::string tabbed = l;
            std::replace(tabbed.begin(), tabbed.end(), ' ', '\t');
            const auto f = vcalltest::tabs(tabbed);
            vcf += "chr1\t" + f[0] + "\t.\t" + f[1] + "\t" + f[2] + "\t50\t" + f[3] + "\t.\n";
        }
        spit(path, vcf);
        EXPECT_EQ(shell("bgzip -f " + testutil::quoted(path) + " && tabix -p vcf " + testutil::quoted(path + ".gz")),
                  0);
        return path + ".gz";
    }

    // The reference base at 1-based chr1 position pos, and another one.
    std::string refAt(uint32_t pos) const { return std::string(1, genome.seq("chr1")[pos - 1]); }
    std::string altAt(uint32_t pos) const { return std::string(1, otherBase(genome.seq("chr1")[pos - 1])); }

    ScratchDir dir;
    Genome genome;
    int outputs = 0;
};

std::vector<uint32_t> positions(const std::vector<Record>& records)
{
    std::vector<uint32_t> out;
    for (const Record& r : records)
        out.push_back(r.pos());
    return out;
}

// ---------------------------------------------------------------- given alleles

TEST_F(DravolinCalling, EveryUsableGivenPositionGetsARecordWhateverTheAssembleMode)
{
    // A het SNP at chr1:1501 in the reads; nothing at 1701.
    CallerRun run(dir, genome, hetReads(genome, 1200, 2100, 5, {1500}));
    const std::string given = givenFile({
        "1501 " + refAt(1501) + " " + altAt(1501) + ",* PASS",
        "1701 " + refAt(1701) + " " + altAt(1701) + " .",
        // Each of these contributes nothing.
        "1801 " + refAt(1801) + " " + altAt(1801) + " LowQual",
        "1851 " + refAt(1851) + " * PASS",
        "1901 " + refAt(1901) + " " + altAt(1901) + "R PASS",
        "1951 " + refAt(1951) + " <DEL> PASS",
        // No read reaches this one.
        "2601 " + refAt(2601) + " " + altAt(2601) + " PASS",
    });
    // 5 and 13 assemble nothing and 2 only with the feature graph, unless
    // given alleles call for the graph assembler.
    for (const char* mode : {"8", "0", "2", "5", "13"}) {
        SCOPED_TRACE(std::string("assemble_mode ") + mode);
        const std::vector<Record> records = call(run, {"--given", given, "--assemble_mode", mode});
        ASSERT_EQ(positions(records), (std::vector<uint32_t>{1501, 1701, 2601}));
        EXPECT_EQ(records[0].alt(), altAt(1501));
        EXPECT_EQ(records[0].fmt("GT").substr(0, 1), "0");
        EXPECT_EQ(records[0].fmt("GT").substr(2), "1");
        EXPECT_EQ(records[1].alt(), altAt(1701));
        EXPECT_EQ(records[1].fmt("GT"), "0/0");
        EXPECT_EQ(records[2].alt(), altAt(2601));
        EXPECT_EQ(records[2].fmt("GT"), "./.");
    }
    // Without them, a mode above 4 calls nothing.
    EXPECT_TRUE(call(run, {"--assemble_mode", "5"}).empty());
    EXPECT_EQ(positions(call(run, {"--assemble_mode", "8"})), (std::vector<uint32_t>{1501}));
}

TEST_F(DravolinCalling, EmitModeAllWritesAGivenPositionWithoutAlternateAsAReferenceRecord)
{
    CallerRun run(dir, genome, hetReads(genome, 1200, 2100, 5, {1500}));
    const std::string given = givenFile({"1501 " + refAt(1501) + " " + altAt(1501) + " PASS",
                                         "1701 " + refAt(1701) + " . PASS"});
    const std::vector<Record> records = call(run, {"--given", given, "--emit_mode", "all"});
    ASSERT_EQ(positions(records), (std::vector<uint32_t>{1501, 1701}));
    EXPECT_NE(records[0].qual(), ".");
    EXPECT_EQ(records[1].ref(), refAt(1701));
    EXPECT_EQ(records[1].alt(), ".");
    EXPECT_EQ(records[1].qual(), ".");
    // Other emit modes write no record for it.
    EXPECT_EQ(positions(call(run, {"--given", given})), (std::vector<uint32_t>{1501}));
}

// ---------------------------------------------------------------- phasing

TEST_F(DravolinCalling, TwoHetsOnOneHaplotypeArePhasedTogether)
{
    CallerRun run(dir, genome, hetReads(genome, 1200, 2100, 5, {1500, 1530}));
    for (const char* mode : {"variant", "gvcf"}) {
        SCOPED_TRACE(mode);
        std::vector<Record> records;
        for (const Record& r : call(run, {"--emit_mode", mode, "--sample", "S1"}))
            if (r.alt() != "<NON_REF>")
                records.push_back(r);
        ASSERT_EQ(positions(records), (std::vector<uint32_t>{1501, 1531}));
        EXPECT_EQ(records[0].fmt("PGT"), "0|1");
        EXPECT_EQ(records[1].fmt("PGT"), "0|1");
        EXPECT_EQ(records[0].fmt("PID"), "1501_" + refAt(1501) + "_" + altAt(1501));
        EXPECT_EQ(records[1].fmt("PID"), records[0].fmt("PID"));
    }
    // phasing 0 leaves them unphased.
    for (const Record& r : call(run, {"--phasing", "0"}))
        EXPECT_EQ(r.fmt("PGT"), "");
}

// ---------------------------------------------------------------- allele cap

TEST_F(DravolinCalling, OneAlternateAlleleKeepsTheBestSupportedOrOnlyNonRef)
{
    // At chr1:1501, 12 reads carry one alternate base, 8 another and 6 a
    // third; 14 carry the reference.
    const char ref = genome.seq("chr1")[1500];
    std::string alts;
    for (char b : std::string("ACGT"))
        if (b != ref)
            alts += b;
    std::vector<SamRead> reads;
    for (int i = 0; i < 40; i++) {
        SamRead r = matchingRead(genome, "m" + std::to_string(i), "chr1", 1410 + 2 * static_cast<uint32_t>(i), 100);
        const int kind = i % 20 < 6 ? 0 : i % 20 < 10 ? 1 : i % 20 < 13 ? 2 : 3;
        if (kind < 3)
            r.seq[1500 - r.pos] = alts[static_cast<size_t>(kind)];
        reads.push_back(r);
    }
    CallerRun run(dir, genome, reads);
    auto alleles = [](const std::vector<Record>& records) {
        std::vector<std::string> out;
        for (const Record& r : records)
            out.push_back(std::to_string(r.pos()) + " " + r.alt());
        return out;
    };
    // Four copies make room for every alternate in the genotype; the cap
    // keeps those of the largest read support.
    const struct Case {
        const char* cap;
        std::string expected;
    } cases[] = {
        {"0", alts.substr(0, 1) + "," + alts.substr(1, 1) + "," + alts.substr(2, 1)},
        {"2", alts.substr(0, 1) + "," + alts.substr(1, 1)},
        {"1", alts.substr(0, 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(alleles(call(run, {"--ploidy", "4", "--max_alt_alleles", c.cap})),
                  (std::vector<std::string>{"1501 " + c.expected}))
            << c.cap;
    // In GVCF mode <NON_REF> ties with REF for the one place.
    for (const Record& r : call(run, {"--emit_mode", "gvcf", "--sample", "S1", "--max_alt_alleles", "1"}))
        EXPECT_EQ(r.alt(), "<NON_REF>") << r.pos();
    const std::vector<Record> gvcf = call(run, {"--emit_mode", "gvcf", "--sample", "S1", "--max_alt_alleles", "3"});
    bool site = false;
    for (const Record& r : gvcf)
        site |= r.pos() == 1501 && r.alt().find(alts[0]) != std::string::npos;
    EXPECT_TRUE(site);
}

// ---------------------------------------------------------------- work split

TEST_F(DravolinCalling, ScoringAndRealignmentSplitIntoPoolJobs)
{
    struct Work {
        size_t rows, haplotypes, likelihoodCalls, realignCalls;
    };
    struct Case {
        int reads;
        int threads;
        const char* chunk;
        size_t likelihoodCalls; // 0: one per row
        size_t realignCalls;
    };
    const Case cases[] = {
        {200, 2, "0", 1, 1}, {201, 2, "0", 1, 2}, {201, 0, "0", 1, 1}, {201, 0, "1", 1, 1},
        {200, 2, "1", 0, 1}, {200, 2, "1000000", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reads) + " reads, " + std::to_string(c.threads) + " threads, chunk " +
                     c.chunk);
        // Every read covers the het SNP at chr1:1501.
        std::vector<SamRead> reads;
        for (int i = 0; i < c.reads; i++) {
            SamRead r = matchingRead(genome, "w" + std::to_string(i), "chr1", 1410 + static_cast<uint32_t>(i % 90), 100);
            if (i % 2)
                r.seq[1500 - r.pos] = otherBase(r.seq[1500 - r.pos]);
            reads.push_back(r);
        }
        ScratchDir caseDir("dravolin_work");
        CallerRun run(caseDir, genome, reads, c.threads);
        std::vector<Work> work;
        std::mutex m;
        auto d = run.algo({"--phmm_chunk_size", c.chunk});
        Dravolin::Engine e(run.ctx, *d);
        e.regionWorkHook = [&](size_t rows, size_t haplotypes, size_t likelihoodCalls, size_t realignCalls) {
            std::lock_guard<std::mutex> lock(m);
            work.push_back({rows, haplotypes, likelihoodCalls, realignCalls});
        };
        run.walk(e, "chr1", 0, 3000, 0, 500);
        ASSERT_EQ(work.size(), 1u);
        EXPECT_EQ(work[0].rows, static_cast<size_t>(c.reads));
        EXPECT_GE(work[0].haplotypes, 2u);
        EXPECT_EQ(work[0].likelihoodCalls, c.likelihoodCalls ? c.likelihoodCalls : work[0].rows);
        EXPECT_EQ(work[0].realignCalls, c.realignCalls);
    }
}

// ---------------------------------------------------------------- assemblers

TEST_F(DravolinCalling, AssembleModeChoosesTheAssemblers)
{
    CallerRun run(dir, genome, hetReads(genome, 1200, 2100, 5, {1500}));
    const std::string given = givenFile({"1501 " + refAt(1501) + " " + altAt(1501) + " PASS"});
    constexpr int RT = Task::kRanReadThreading, MK = Task::kRanMultiKmer, FG = Task::kRanFeatureGraph;
    const struct Case {
        std::vector<std::string> args;
        int ran;
    } cases[] = {
        {{"--assemble_mode", "0"}, RT},
        {{"--assemble_mode", "2"}, FG},
        {{}, MK},
        {{"--assemble_mode", "8"}, MK},
        // Multi-k-mer first; the feature graph for deep regions.
        {{"--assemble_mode", "12"}, MK},
        {{"--assemble_mode", "12", "--resample_depth", "1"}, FG},
        // and when it leaves fewer than two haplotypes.
        {{"--assemble_mode", "12", "--prune_factor", "100"}, MK | FG},
        // prune_min_depth leaves the prune factor as it is, shallow or not.
        {{"--assemble_mode", "12", "--prune_factor", "100", "--prune_min_depth", "1000"}, MK | FG},
        {{"--assemble_mode", "5"}, 0},
        {{"--assemble_mode", "13"}, 0},
        {{"--assemble_mode", "7"}, 0},
        // Given alleles: the graph assembler whatever the mode says.
        {{"--given", given, "--assemble_mode", "2"}, RT},
        {{"--given", given, "--assemble_mode", "5"}, RT},
        {{"--given", given, "--assemble_mode", "10"}, MK},
        {{"--given", given, "--assemble_mode", "13"}, MK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<int> ran;
        std::vector<size_t> haplotypes;
        std::mutex m;
        call(run, c.args, [&](Dravolin::Engine& e) {
            e.assembleHook = [&](Task& t) {
                // The real assembly, seen from outside.
                t.assembleHook = nullptr;
                t();
                std::lock_guard<std::mutex> lock(m);
                ran.push_back(t.assemblersRan);
                haplotypes.push_back(t.haplotypes.size());
            };
        });
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0], c.ran);
        EXPECT_EQ(haplotypes[0] == 0, c.ran == 0);
    }
}

// ---------------------------------------------------------------- reference

TEST_F(DravolinCalling, ARegionWhoseReferenceCannotBeReadIsSkippedWithAWarning)
{
    CallerRun run(dir, genome, hetReads(genome, 1200, 2100, 5, {1500}));
    // The same index over a file cut short in chr1.
    const std::string cut = dir.file("cut.fa");
    spit(cut, ">chr1\n" + genome.seq("chr1").substr(0, 1200) + "\n");
    ASSERT_EQ(shell("cp " + testutil::quoted(run.refPath + ".fai") + " " + testutil::quoted(cut + ".fai")), 0);
    std::unique_ptr<FAHandle> cutHandle = FAHandle::open(cut.c_str());
    FAHandle* whole = run.ctx.reference;
    testing::internal::CaptureStderr();
    // The region is detected on the whole reference, then the bases go.
    const std::vector<Record> records = call(run, {}, [&](Dravolin::Engine& e) {
        e.scanHook = [&](uint32_t s, uint32_t c, const double*, const int32_t*, const int32_t*) {
            if (s <= 1500 && 1500 < c)
                run.ctx.reference = cutHandle.get();
        };
    });
    run.ctx.reference = whole;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(records.empty());
    EXPECT_NE(err.find("Warning: Dravolin: cannot read the reference of chr1:"), std::string::npos) << err;
    EXPECT_NE(err.find("; region skipped\n"), std::string::npos) << err;
}

} // namespace
