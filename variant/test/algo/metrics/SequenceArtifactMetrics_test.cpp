// The counts, rates and tables of the sequencing artifact metrics, from
// observations set by hand: cell layout, the derivation of both views from
// forward observations, rate and quality formats, worst contexts, the error
// summary and the OxoG table; and the shard counters' spill.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/LibraryArtifacts.h"
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

namespace {

int code(char b)
{
    return static_cast<int>(std::string("ACGT").find(b));
}

// The centre and flank code of a context string of 2k + 1 bases.
void parseContext(const std::string& cxt, int& centre, uint32_t& f)
{
    const size_t k = cxt.size() / 2;
    centre = code(cxt[k]);
    f = 0;
    for (size_t i = 0; i < cxt.size(); ++i)
        if (i != k)
            f = f * 4 + static_cast<uint32_t>(code(cxt[i]));
}

// n bases seen at a context on the forward strand, matching the reference
// (alt '.') or showing alt, in the pro (o 0) or con (o 1) orientation.
void observe(LibraryArtifacts& lib, const std::string& cxt, char alt, int o, uint64_t n = 1)
{
    int c;
    uint32_t f;
    parseContext(cxt, c, f);
    const ArtifactContexts& g = lib.geometry();
    if (alt == '.')
        lib.raw()[LibraryArtifacts::refIndex(static_cast<uint32_t>(c) * g.D + f, o)] += n;
    else
        lib.raw()[LibraryArtifacts::altIndex(g, g.cellIndex(c, code(alt), f), o)] += n;
}

ArtifactCounts cellAt(const LibraryArtifacts& lib, const std::string& cxt, char alt)
{
    int c;
    uint32_t f;
    parseContext(cxt, c, f);
    return lib.cell(lib.geometry().cellIndex(c, code(alt), f));
}

// The rows of one table for the library, as lines.
std::vector<std::string> rows(const LibraryArtifacts& lib, ArtifactTable t)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    lib.appendRows(t, "S", "L", f);
    std::fclose(f);
    std::vector<std::string> out;
    std::istringstream in(std::string(buf, size));
    std::free(buf);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The number of rows of one table for the library, counted as written.
size_t countRows(const LibraryArtifacts& lib, ArtifactTable t)
{
    size_t lines = 0;
    cookie_io_functions_t io = {};
    io.write = [](void* cookie, const char* buf, size_t n) -> ssize_t {
        *static_cast<size_t*>(cookie) += static_cast<size_t>(std::count(buf, buf + n, '\n'));
        return static_cast<ssize_t>(n);
    };
    FILE* f = fopencookie(&lines, "w", io);
    lib.appendRows(t, "S", "L", f);
    std::fclose(f);
    return lines;
}

// The row of a table whose column `col` (0-based) equals key.
std::string rowWith(const std::vector<std::string>& lines, size_t col, const std::string& key)
{
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, '\t');)
            f.push_back(c);
        if (f.size() > col && f[col] == key)
            return line;
    }
    return "";
}

TEST(ArtifactContexts, CellIndexesAndReverseComplements)
{
    for (int k = 0; k <= 2; ++k) {
        const ArtifactContexts g(k);
        EXPECT_EQ(g.D, 1u << (4 * k));
        for (uint32_t i = 0; i < 12 * g.D; ++i) {
            int r, a;
            g.substitutionBases(i, r, a);
            ASSERT_NE(r, a);
            ASSERT_EQ(g.cellIndex(r, a, i % g.D), i);
            ASSERT_EQ(g.reverseFlank(g.reverseFlank(i % g.D)), i % g.D);
        }
    }
    // Cells run A>C, A>G, A>T, C>A, ...; contexts by pre, then post k-mer.
    const ArtifactContexts g(1);
    EXPECT_EQ(g.cellIndex(1, 0, 0), 3 * g.D);
    EXPECT_EQ(g.context(2, 1), "AGC");
    EXPECT_EQ(g.context(1, g.reverseFlank(1)), "GCT");
    EXPECT_EQ(g.context(0, 15), "TAT");
    EXPECT_EQ(ArtifactContexts(0).context(3, 0), "T");
}

TEST(ArtifactRates, FormatsAndQualities)
{
    const struct {
        double rate;
        const char* text;
    } formats[] = {
        {1e-10, "0.000000"}, {0.0000005, "0.000001"}, {0.0000004, "0.000000"},
        {0.25, "0.250000"},  {0.000123, "0.000123"},  {1.0, "1.000000"},
    };
    for (const auto& c : formats)
        EXPECT_EQ(formatArtifactRate(c.rate), c.text) << c.rate;

    const struct {
        uint64_t proRef, proAlt, conRef, conAlt, fwdRef, fwdAlt, revRef, revAlt;
        double errorRate, qscore, baitErrorRate, baitQscore;
    } cases[] = {
        // Nothing seen: both rates at the floor, quality 100.
        {0, 0, 0, 0, 0, 0, 0, 0, 1e-10, 100, 1e-10, 100},
        // One pro error in four bases; one forward error in four.
        {3, 1, 0, 0, 3, 1, 0, 0, 0.25, 6, 0.25, 6},
        // More con than pro errors, more reverse than forward: floored.
        {5, 1, 5, 3, 5, 0, 5, 2, 1e-10, 100, 1e-10, 100},
        // Every base a pro error: rate 1, quality 0 (not -0).
        {0, 2, 0, 0, 0, 2, 10, 0, 1.0, 0, 1.0, 0},
        // 37 from a rate of 0.0002.
        {9998, 2, 0, 0, 4999, 1, 5000, 0, 0.0002, 37, 0.0002, 37},
    };
    for (const auto& c : cases) {
        ArtifactCounts a;
        a.proRefBases = c.proRef;
        a.proAltBases = c.proAlt;
        a.conRefBases = c.conRef;
        a.conAltBases = c.conAlt;
        a.fwdCxtRefBases = c.fwdRef;
        a.fwdCxtAltBases = c.fwdAlt;
        a.revCxtRefBases = c.revRef;
        a.revCxtAltBases = c.revAlt;
        computeRates(a);
        EXPECT_DOUBLE_EQ(a.errorRate, c.errorRate) << c.proAlt << " " << c.conAlt;
        EXPECT_EQ(a.qscore, c.qscore);
        EXPECT_FALSE(std::signbit(a.qscore));
        // Less the floor of an empty reverse strand.
        EXPECT_NEAR(a.baitErrorRate, c.baitErrorRate, 1e-9);
        EXPECT_EQ(a.baitQscore, c.baitQscore);
        EXPECT_FALSE(std::signbit(a.baitQscore));
    }
}

TEST(LibraryArtifacts, ViewsFromForwardObservations)
{
    LibraryArtifacts lib(1);
    observe(lib, "AGC", '.', 0, 4); // four pro matches
    observe(lib, "AGC", '.', 1, 2); // two con matches
    observe(lib, "AGC", 'T', 0, 3); // three pro G>T errors
    // Every substitution of G at AGC takes the matches in the forward view...
    for (char alt : {'A', 'C', 'T'}) {
        const ArtifactCounts c = cellAt(lib, "AGC", alt);
        EXPECT_EQ(c.proRefBases, 4u);
        EXPECT_EQ(c.conRefBases, 2u);
        EXPECT_EQ(c.fwdCxtRefBases, 6u);
        EXPECT_EQ(c.revCxtRefBases, 0u);
    }
    // ... every substitution of C at its reverse complement GCT in the
    // reverse view, orientations swapped.
    for (char alt : {'A', 'G', 'T'}) {
        const ArtifactCounts c = cellAt(lib, "GCT", alt);
        EXPECT_EQ(c.proRefBases, 2u);
        EXPECT_EQ(c.conRefBases, 4u);
        EXPECT_EQ(c.fwdCxtRefBases, 0u);
        EXPECT_EQ(c.revCxtRefBases, 6u);
    }
    const ArtifactCounts gt = cellAt(lib, "AGC", 'T');
    EXPECT_EQ(gt.proAltBases, 3u);
    EXPECT_EQ(gt.conAltBases, 0u);
    EXPECT_EQ(gt.fwdCxtAltBases, 3u);
    const ArtifactCounts ca = cellAt(lib, "GCT", 'A');
    EXPECT_EQ(ca.proAltBases, 0u);
    EXPECT_EQ(ca.conAltBases, 3u);
    EXPECT_EQ(ca.revCxtAltBases, 3u);
    EXPECT_EQ(cellAt(lib, "AGC", 'A').proAltBases, 0u);
}

TEST(LibraryArtifacts, SameCellsBeforeAndAfterFinalize)
{
    // Before finalize cells read their mirror numbers by random access,
    // after it from the mirror table.
    for (int k : {0, 1, 2}) {
        LibraryArtifacts lib(k);
        std::mt19937_64 rng(k + 7);
        for (uint64_t& v : lib.raw())
            v = rng() % 50;
        std::vector<ArtifactCounts> before;
        for (uint32_t i = 0; i < 12 * lib.geometry().D; ++i)
            before.push_back(lib.cell(i));
        lib.finalize();
        for (uint32_t i = 0; i < before.size(); ++i) {
            const ArtifactCounts a = lib.cell(i);
            ASSERT_EQ(a.proRefBases, before[i].proRefBases) << k << " " << i;
            ASSERT_EQ(a.conRefBases, before[i].conRefBases);
            ASSERT_EQ(a.proAltBases, before[i].proAltBases);
            ASSERT_EQ(a.conAltBases, before[i].conAltBases);
            ASSERT_EQ(a.fwdCxtRefBases, before[i].fwdCxtRefBases);
            ASSERT_EQ(a.revCxtRefBases, before[i].revCxtRefBases);
            ASSERT_EQ(a.fwdCxtAltBases, before[i].fwdCxtAltBases);
            ASSERT_EQ(a.revCxtAltBases, before[i].revCxtAltBases);
        }
    }
}

TEST(LibraryArtifacts, RowCountsPerContextSize)
{
    // Context size 5 (12 x 16^5 detail rows) is counted by the benchmark.
    for (int k = 0; k <= 4; ++k) {
        LibraryArtifacts lib(k);
        lib.finalize();
        const size_t D = size_t{1} << (4 * k);
        EXPECT_EQ(countRows(lib, kPreAdapterDetail), 12 * D);
        EXPECT_EQ(countRows(lib, kBaitBiasDetail), 12 * D);
        EXPECT_EQ(countRows(lib, kPreAdapterSummary), 12u);
        EXPECT_EQ(countRows(lib, kBaitBiasSummary), 12u);
        EXPECT_EQ(countRows(lib, kErrorSummary), 6u);
        EXPECT_EQ(countRows(lib, kOxoG), D);
    }
}

TEST(LibraryArtifacts, EmptyLibraryRows)
{
    LibraryArtifacts lib(1);
    lib.finalize();
    const auto pre = rows(lib, kPreAdapterDetail);
    EXPECT_EQ(pre.front(), "S\tL\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100");
    EXPECT_EQ(pre.back(), "S\tL\tT\tG\tTTT\t0\t0\t0\t0\t0.000000\t100");
    EXPECT_EQ(rows(lib, kBaitBiasDetail).front(),
              "S\tL\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t100");
    // All qualities equal: the first context in k-mer order is the worst.
    EXPECT_EQ(rows(lib, kPreAdapterSummary)[8], "S\tL\tG\tT\t100\tAGA\t100\tAGN\t100\tNGA\t100\tOxoG");
    EXPECT_EQ(rows(lib, kBaitBiasSummary)[3], "S\tL\tC\tA\t100\tACA\t100\tACN\t100\tNCA\t100\tCref");
    EXPECT_EQ(rows(lib, kErrorSummary)[3], "C\tA\tC>A\t0\t0\t0.000000");
    EXPECT_EQ(rows(lib, kOxoG).front(),
              "S\tL\tACA\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100\t0.000000\t100");

    LibraryArtifacts single(0);
    single.finalize();
    const auto oxog = rows(single, kOxoG);
    ASSERT_EQ(oxog.size(), 1u);
    EXPECT_EQ(oxog[0].substr(0, 6), "S\tL\tC\t");
    EXPECT_EQ(rows(single, kPreAdapterSummary)[5], "S\tL\tC\tT\t100\tC\t100\tC\t100\tC\t100\tDeamination");
}

TEST(LibraryArtifacts, PlantedOxidationGivesTheLowQualityOxoGRow)
{
    LibraryArtifacts lib(1);
    // Background: matches everywhere, both orientations.
    for (const char* cxt : {"AGC", "CGA", "GCT", "TCG", "ACA", "TGT"}) {
        observe(lib, cxt, '.', 0, 1000);
        observe(lib, cxt, '.', 1, 1000);
    }
    // G>T at AGC in the pro orientation only, and a few con errors at CGA.
    observe(lib, "AGC", 'T', 0, 40);
    observe(lib, "CGA", 'T', 1, 5);
    // C>A at GCT on the forward strand: reference-strand bias of C.
    observe(lib, "GCT", 'A', 0, 20);
    lib.finalize();

    // The OxoG row of GCT: oxidation columns from G>T at AGC, C_REF
    // columns from C>A at GCT.
    const std::string gct = rowWith(rows(lib, kOxoG), 2, "GCT");
    // G>T at AGC: pro ref 1000 + 1000 (the con matches of GCT), con ref
    // 2000, pro alt 40 (+ the con C>A of GCT: none), con alt 20 (the pro
    // C>A of GCT): rate 20 / 4060, Q23. Bait bias: forward 40 / 2040 less
    // reverse 20 / 2020, Q20; of C>A at GCT the reverse rate is higher.
    EXPECT_EQ(gct, "S\tL\tGCT\t0\t4060\t2000\t2000\t4000\t20\t40\t0.004926\t23\t2000\t2000\t20\t"
                   "40\t0.000000\t100\t0.009707\t20");
    // The worst OxoG context is AGC; over the G contexts AGC, CGA and TGT
    // (the reverse complement of ACA) the rate is 15 / 12065, Q29.
    const std::string oxog = rows(lib, kPreAdapterSummary)[8];
    EXPECT_EQ(oxog, "S\tL\tG\tT\t29\tAGC\t23\tAGN\t23\tNGC\t23\tOxoG");
    // C>A and G>T fold into one error-summary row: each sees 12000
    // reference bases and 65 errors.
    EXPECT_EQ(rows(lib, kErrorSummary)[3], "C\tA\tC>A\t24000\t130\t0.005387");
}

TEST(ArtifactShardCounts, SpillsBeforeACounterCanWrap)
{
    ArtifactShardCounts counts(10, 3);
    std::map<uint32_t, uint64_t> want;
    for (uint32_t i = 0; i < 25; ++i) {
        const uint32_t index = (i * 7) % 10;
        counts.add(index);
        ++want[index];
    }
    for (int round = 0; round < 2; ++round) {
        const SparseArtifactCounts s = counts.take();
        std::map<uint32_t, uint64_t> got;
        ASSERT_EQ(s.index.size(), s.count.size());
        for (size_t i = 0; i < s.index.size(); ++i)
            got[s.index[i]] += s.count[i];
        EXPECT_EQ(got, want);
        want.clear(); // taken: the second round holds nothing
    }
}

} // namespace
