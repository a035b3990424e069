/*
 * Checks the numeric and allele-handling steps of haplotype-based variant calling against values
 * worked out by hand or by a slower direct computation. The first tests cover likelihood tables
 * and the scan for indel-informative read positions; the next follow a site from events to
 * alleles, per-read likelihoods, capping and genotype likelihoods. Later tests build haplotypes
 * from given alleles, choose and run assemblers, and move reads onto their best haplotype.
 * Likelihood matrices are flat, one row per read and one column per haplotype, with NaN marking a
 * read left out. Several inputs hold raw pointers into strings or vectors owned by the test, so
 * those owners must outlive the calls and stay in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/feature_fixture.h"
#include "algo/assembler/region_sim.h"
#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/Haplotyper.h"

namespace {

// A row is indexed by j, the number of the p copies that do not match the read base: a matching
// copy contributes 1 - e and another one e / 3, averaged over the copies.
TEST(GenotypeLikelihoodTable, RowsFollowTheBaseErrorModel)
{
    for (int p : {1, 2, 3}) {
        GenotypeLikelihoodTable t(p);
        for (int q : {10, 20, 30, 60}) {
            // Quality 10 gives e = 0.1, so row[0] is log10(0.9) and row[p] is log10(0.0333).
            const double e = std::pow(10.0, -q / 10.0);
            const double* row = t.row(q);
            EXPECT_DOUBLE_EQ(row[0], std::log10(1 - e)) << p << " " << q;
            EXPECT_DOUBLE_EQ(row[p], std::log10(e / 3)) << p << " " << q;
            // Mixed genotypes exist only above ploidy 1, so p = 1 skips this loop. For p = 2, q =
            // 10, j = 1 the value is log10((0.9 + 0.0333) / 2), about -0.331. These entries are
            // compared with a tolerance, unlike the two ends.
            for (int j = 1; j < p; j++)
                EXPECT_NEAR(row[j], std::log10(((p - j) * (1 - e) + j * e / 3) / p), 1e-4) << p << " " << j;
        }
        const double* indel = t.row(GenotypeLikelihoodTable::kIndelRow);
        // This equals log10(1 - 10^-4.5), the complement of the -4.5 expected at the other end of
        // the row.
        EXPECT_DOUBLE_EQ(indel[0], -1.3733814532412263e-05);
        EXPECT_DOUBLE_EQ(indel[p], -4.5);
    }
}

TEST(GenotypeLikelihoodTable, ActivityRowsAreDiploidForOneCopy)
{
    // The one-copy table must still give three values per activity row, for 0, 1 and 2 copies,
    // although its quality rows describe a single copy.
    GenotypeLikelihoodTable haploid(1), diploid(2);
    for (int q : {0, 15, 40, 255}) {
        const double* a = haploid.row(GenotypeLikelihoodTable::kActivityRow + q);
        const double* b = diploid.row(q);
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(a[j], b[j]) << q << " " << j;
        // The diploid rows of a diploid table repeat the quality rows.
        EXPECT_EQ(diploid.row(GenotypeLikelihoodTable::kActivityRow + q)[1], b[1]);
    }
}

// The definition, summed directly for every position and shift.
std::vector<int32_t> bruteScan(const std::string& read, const std::vector<uint8_t>& q, int r, const std::string& ref,
                               int g, int m, int count)
{
    // R and G are the bases left in the read and the reference from their starts, and E is the
    // length of the gapless overlap.
    const int R = static_cast<int>(read.size()) - r, G = static_cast<int>(ref.size()) - g;
    const int E = std::min(R, G);
    // Adds the read's qualities at mismatches for offsets k up to lim, with the read moved by dr
    // or the reference by dg. The caller must choose lim so that both indexes stay inside their
    // strings.
    auto sum = [&](int dr, int dg, int k, int lim) {
        int32_t s = 0;
        for (int j = k; j < lim; j++)
            if (read[r + dr + j] != ref[g + dg + j])
                s += q[r + dr + j];
        return s;
    };
    std::vector<int32_t> out;
    for (int k = 0; k < count; k++) {
        int32_t s0 = sum(0, 0, k, E);
        // More than m overlapping bases must remain. With E = 24 and m = 10, k = 13 leaves 11 and
        // can pass, while k = 14 leaves 10 and cannot.
        bool informative = E - k > m;
        // Each shift of 1 to m bases, in either direction, must cost strictly more than the
        // gapless placement, so a tie makes the position uninformative. The limits shrink by i on
        // the shifted side to stay in bounds.
        for (int i = 1; i <= m && informative; i++)
            informative = sum(i, 0, k, std::min(G, R - i)) > s0 && sum(0, i, k, std::min(R, G - i)) > s0;
        // Sums of qualities cannot be negative, so -1 is free to mean not informative, and 0
        // remains a valid informative result.
        out.push_back(informative ? s0 : -1);
    }
    return out;
}

TEST(IndelInformativeScan, MatchesTheDirectSums)
{
    // The fixed seed makes a failing trial repeatable, so adding or reordering calls to next()
    // changes all the data drawn after that point.
    unsigned seed = 7;
    // The comma operator first advances the state, with unsigned wraparound, and then returns 15
    // of its upper bits, a value from 0 to 32767.
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    // Short reads, reads long enough for the vector sums, and long reads
    // with high qualities, where a shift's walk stops far above the start.
    struct Size {
        int ref, readMin, readSpan, qualSpan, trials;
    };
    for (const Size size : {Size{40, 20, 10, 40, 200}, Size{220, 100, 60, 40, 200}, Size{1000, 600, 300, 90, 30}})
    for (int trial = 0; trial < size.trials; trial++) {
        // Short alphabets make repeats, where shifts tie with the gapless sum.
        const int alphabet = 1 + static_cast<int>(next() % 4);
        std::string ref, read;
        for (int i = 0; i < size.ref; i++)
            ref += "ACGT"[next() % alphabet];
        const int g = static_cast<int>(next() % 10);
        // The read copies the reference from offset g, so it lies on the diagonal before errors
        // are added. The largest g plus the longest read stays within the reference for all three
        // sizes, for example 9 + 29 = 38 of 40, so substr does not shorten it.
        read = ref.substr(static_cast<size_t>(g), static_cast<size_t>(size.readMin) + next() % size.readSpan);
        // About one base in eight is redrawn from all four letters. The draw can repeat the old
        // base, so fewer than that become mismatches, and it can bring in letters outside the
        // chosen alphabet.
        for (char& c : read)
            if (next() % 8 == 0)
                c = "ACGT"[next() % 4];
        std::vector<uint8_t> q(read.size());
        // Qualities start at 2, so each mismatch adds to a sum and a zero sum means a perfect
        // match.
        for (uint8_t& v : q)
            v = static_cast<uint8_t>(2 + next() % size.qualSpan);
        const int r = static_cast<int>(next() % 4);
        // Every block length: the whole rest of the read or a part of it.
        const int count = static_cast<int>(read.size()) - r - (next() % 2 ? static_cast<int>(next() % 15) : 0);
        const int m = 1 + static_cast<int>(next() % 10);
        // Both starts move by r, which keeps the read and reference on the same diagonal.
        const std::vector<int32_t> expected = bruteScan(read, q, r, ref, g + r, m, count);
        std::vector<int32_t> out(static_cast<size_t>(count));
        // The scan takes the full read and reference lengths as end positions, not the lengths
        // left after the starts.
        indelInformativeScan(read.data(), q.data(), r, static_cast<int>(read.size()), ref.data(), g + r,
                             static_cast<int>(ref.size()), m, count, out.data());
        EXPECT_EQ(out, expected) << "trial " << trial << " of " << size.ref;
    }
}

TEST(IndelInformativeScan, EdgesAndRepeatsAreNotInformative)
{
    // The sequence is compared with itself, so the gapless sum is 0 and a position is informative
    // exactly when no shift of up to 10 bases also matches to the end.
    const std::string unique = "ACGTTGCAAGGCTTACCGATAGCT";
    std::vector<uint8_t> q(unique.size(), 30);
    std::vector<int32_t> out(unique.size());
    indelInformativeScan(unique.data(), q.data(), 0, 24, unique.data(), 0, 24, 10, 24, out.data());
    // Within 10 bases of the read's end nothing is informative.
    EXPECT_EQ(out[0], 0);
    // From k = 14 on, at most 24 - 14 = 10 bases remain, which is not more than the 10 allowed
    // shifts.
    for (int k = 14; k < 24; k++)
        EXPECT_EQ(out[static_cast<size_t>(k)], -1) << k;
    // In a run of one base a shifted read matches as well as an unshifted one, so all sums are 0
    // and the ties leave no informative position.
    const std::string run(24, 'A');
    indelInformativeScan(run.data(), q.data(), 0, 24, run.data(), 0, 24, 10, 24, out.data());
    for (int32_t v : out)
        EXPECT_EQ(v, -1);
}

} // namespace

#include "algo/vcall/region_genotyping.h"

namespace {

SiteAllele event(int h, const char* ref, const char* alt, bool indel)
{
    // The allele keeps the caller's pointers, so ref and alt must outlive it; the string literals
    // passed by these tests do. A haplotype of -1 stands for an allele that was given rather than
    // found on a haplotype.
    SiteAllele a;
    a.haplotype = h;
    a.ref = ref;
    a.refLength = static_cast<int>(strlen(ref));
    a.alt = alt;
    a.altLength = static_cast<int>(strlen(alt));
    a.flags = indel ? SiteAllele::kIndel : 0;
    return a;
}

TEST(RegionSite, AllelesFromEvents)
{
    // Alleles longer than one base are read against this sequence, whose first base is at the
    // site's position.
    const char* ref = "ACGTTT";
    // The texts list REF first, and carriers[a] holds the haplotypes that show texts[a]. With
    // three haplotypes, one without an entry counts as REF, as haplotypes 0 and 2 do in the first
    // case. An empty text is <NON_REF>, which has no carriers.
    struct Case {
        const char* name;
        std::vector<SiteAllele> entries;
        bool givenOnly, gvcf;
        std::vector<std::string> texts;
        std::vector<std::vector<int>> carriers;
        bool snp;
    };
    const std::vector<Case> cases = {
        {"snp", {event(1, "A", "G", false)}, false, false, {"A", "G"}, {{0, 2}, {1}}, true},
        {"same text twice", {event(1, "A", "G", false), event(2, "A", "G", false)}, false, false,
         {"A", "G"}, {{0}, {1, 2}}, true},
        // REF takes the deletion's length; the SNP gets the deleted bases.
        {"deletion and snp", {event(1, "ACG", "A", true), event(2, "A", "T", false)}, false, false,
         {"ACG", "A", "TCG"}, {{0}, {1}, {2}}, false},
        {"insertion", {event(2, "A", "AGG", true)}, false, true, {"A", "AGG", ""}, {{0, 1}, {2}, {}}, false},
        // With given alleles a haplotype's new allele is dropped; the
        // haplotype then carries nothing here.
        {"given only", {event(-1, "A", "C", false), event(1, "A", "C", false), event(2, "A", "T", false)}, true,
         false, {"A", "C"}, {{0}, {1}}, true},
    };
    for (const Case& c : cases) {
        RegionSite site;
        buildSiteAlleles(5, c.entries, ref, 3, c.givenOnly, c.gvcf, site);
        EXPECT_EQ(site.texts, c.texts) << c.name;
        EXPECT_EQ(site.carriers, c.carriers) << c.name;
        EXPECT_EQ(site.snp, c.snp) << c.name;
    }
}

TEST(RegionSite, ReadLikelihoodsTakeTheBestCarrierAndNonRefTheSecondBest)
{
    // The site has the alleles REF, G and <NON_REF>, with haplotype 0 carrying REF and haplotypes
    // 1 and 2 both carrying G.
    RegionSite site;
    buildSiteAlleles(0, {event(1, "A", "G", false), event(2, "A", "G", false)}, "A", 3, false, true, site);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows: haplotypes 0 (REF), 1 and 2 (both G).
    const std::vector<double> matrix = {-1, -5, -3, /**/ -4, -2, -9, /**/ nan, -1, -1, /**/ -1, -1, -1};
    std::vector<std::vector<double>> rows;
    std::vector<double> totals;
    // The flags mark which reads belong to the site: the fourth read has ordinary likelihoods but
    // is left out by its 0.
    readAlleleLikelihoods(site, matrix.data(), 4, 3, {1, 1, 1, 0}, rows, totals);
    // G takes the better of -5 and -3, and <NON_REF> takes the second best of the allele values -1
    // and -3, which is -3.
    EXPECT_EQ(rows[0], (std::vector<double>{-1, -3, -3}));
    EXPECT_EQ(rows[1], (std::vector<double>{-4, -2, -4}));
    EXPECT_TRUE(std::isnan(rows[2][0]));
    EXPECT_TRUE(std::isnan(rows[3][0]));
    // G's total is -3 + -2 = -5 over the two usable reads; the NaN rows add nothing. REF and
    // <NON_REF> have a total of 0.
    EXPECT_EQ(totals, (std::vector<double>{0, -5, 0}));

    // An excluded read (sign-set NaN) stays excluded, a mark the annotations
    // count, only when asked; a read away from the site is always out.
    std::vector<double> excluded = matrix;
    // Index 6 is the first column of read 2 and index 9 the first column of read 3, at three
    // haplotypes per row.
    excluded[6] = -nan;
    excluded[9] = -nan;
    for (const bool keep : {false, true}) {
        readAlleleLikelihoods(site, excluded.data(), 4, 3, {1, 1, 1, 0}, rows, totals, keep);
        EXPECT_TRUE(std::isnan(rows[2][0]) && std::isnan(rows[2][2]));
        // NaN never compares equal, so the sign bit is the only way to tell an excluded read from
        // one that is merely absent.
        EXPECT_EQ(std::signbit(rows[2][0]), keep);
        EXPECT_EQ(std::signbit(rows[2][2]), keep);
        EXPECT_TRUE(std::isnan(rows[3][0]) && !std::signbit(rows[3][0]));
        EXPECT_EQ(totals, (std::vector<double>{0, -5, 0}));
    }
}

TEST(RegionSite, CapKeepsTheBestTotalsAndTheEarlierOnTies)
{
    RegionSite site;
    buildSiteAlleles(0, {event(0, "A", "G", false), event(1, "A", "C", false), event(2, "A", "T", false)}, "A", 3,
                     false, false, site);
    // Each value is its own column number, so the row left after capping shows which columns were
    // kept.
    std::vector<std::vector<double>> rows = {{0, 1, 2, 3}};
    // C and T tie at -1 and both beat G at -2. With room for one alternate the earlier C stays,
    // and column 2 must move along with it.
    capAlternates(1, {0, -2, -1, -1}, site, rows);
    EXPECT_EQ(site.texts, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(rows[0], (std::vector<double>{0, 2}));

    // In GVCF mode <NON_REF>'s total of 0 ties with REF's and takes the place.
    buildSiteAlleles(0, {event(0, "A", "G", false), event(1, "A", "C", false), event(2, "A", "T", false)}, "A", 3,
                     false, true, site);
    rows = {{0, 1, 2, 3, 4}};
    capAlternates(1, {0, -2, -1, -1, 0}, site, rows);
    EXPECT_EQ(site.texts, (std::vector<std::string>{"A", ""}));
    EXPECT_TRUE(site.nonRef);
    EXPECT_EQ(rows[0], (std::vector<double>{0, 4}));
}

TEST(RegionSite, GenotypeLikelihoodsInVcfOrder)
{
    // Each array is one read, holding the log10 likelihood of REF and then of the alternate.
    const double r1[] = {-1, -3}, r2[] = {-2, -1};
    std::vector<const double*> rows = {r1, r2};
    GenotypeLikelihoods diploid, triploid;
    genotypeLikelihoods(2, 2, rows, diploid);
    genotypeLikelihoods(3, 2, rows, triploid);
    // Directly: sum over reads of log10(sum_a n_a 10^l_a / P).
    auto direct = [&](int p, int alt) {
        double g = 0;
        for (const double* r : rows)
            g += std::log10(((p - alt) * std::pow(10, r[0]) + alt * std::pow(10, r[1])) / p);
        return g;
    };
    // With two alleles there are P + 1 genotypes, ordered by the number of alternate copies.
    ASSERT_EQ(diploid.gl.size(), 3u);
    ASSERT_EQ(triploid.gl.size(), 4u);
    std::vector<double> d, t;
    for (int k = 0; k <= 2; k++)
        d.push_back(direct(2, k));
    for (int k = 0; k <= 3; k++)
        t.push_back(direct(3, k));
    // The results are scaled so that the best genotype is 0, so the direct sums need the same
    // shift. For two copies they are about -3, -2.56 and -4, which become -0.44, 0 and -1.44.
    const double dm = *std::max_element(d.begin(), d.end()), tm = *std::max_element(t.begin(), t.end());
    for (int k = 0; k <= 2; k++)
        EXPECT_NEAR(diploid.gl[static_cast<size_t>(k)], d[static_cast<size_t>(k)] - dm, 0.051) << k;
    for (int k = 0; k <= 3; k++)
        EXPECT_NEAR(triploid.gl[static_cast<size_t>(k)], t[static_cast<size_t>(k)] - tm, 0.051) << k;
    EXPECT_EQ(*std::max_element(diploid.gl.begin(), diploid.gl.end()), 0.0);
}

} // namespace

namespace {

TEST(GivenHaplotypes, BasesCigarsAndEvents)
{
    Haplotyper::AssemblyTask task;
    task.window.contig = "chr1";
    // The window is half open, 100 up to but not including 120, which matches the 20 reference
    // bases.
    task.window.start = 100;
    task.window.end = 120;
    const std::string ref = "ACGTACGTACGTACGTACGT";
    task.refBases.assign(ref.begin(), ref.end());
    auto add = [&](uint32_t pos, const char* r, const char* a) {
        // The allele points into the strings held by givenBases, so that container must not move
        // its strings when more are added: rs is taken before the second push_back and read after
        // it.
        task.givenBases.push_back(r);
        const char* rs = task.givenBases.back().c_str();
        task.givenBases.push_back(a);
        SiteAllele s;
        s.ref = rs;
        s.refLength = static_cast<int>(strlen(r));
        s.alt = task.givenBases.back().c_str();
        s.altLength = static_cast<int>(strlen(a));
        task.given[pos].push_back(s);
    };
    add(105, "C", "T");     // SNP
    add(108, "A", "AGG");   // insertion
    add(112, "ACG", "A");   // deletion
    add(115, "T", "");      // no alternate
    add(118, "GTA", "G");   // past the window's end
    GenomeLoc loc{100, 120, "chr1"};
    Haplotype refHap(task.refBases.data(), task.refBases.size(), loc, true);
    std::vector<std::unique_ptr<Haplotype>> haps;
    EventMap events;
    buildGivenHaplotypes(task, refHap, haps, events);
    // Only three of the five alleles give a haplotype: the one without an alternate is skipped,
    // and the deletion at 118 spans to 121, past the window's end at 120.
    ASSERT_EQ(haps.size(), 3u);
    EXPECT_EQ(std::string(haps[0]->bases, haps[0]->length), "ACGTATGTACGTACGTACGT");
    EXPECT_EQ(cigarOpsToString(haps[0]->cigar), "20M");
    EXPECT_EQ(std::string(haps[1]->bases, haps[1]->length), "ACGTACGTAGGCGTACGTACGT");
    // Position 108 is offset 8, so the anchor base ends a 9M block before the two inserted bases.
    // The M lengths still add up to the 20 reference bases.
    EXPECT_EQ(cigarOpsToString(haps[1]->cigar), "9M2I11M");
    EXPECT_EQ(std::string(haps[2]->bases, haps[2]->length), "ACGTACGTACGTATACGT");
    EXPECT_EQ(cigarOpsToString(haps[2]->cigar), "13M2D5M");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, HaplotypeEvent::SUBSTITUTION);
    EXPECT_EQ(events[1].type, HaplotypeEvent::INSERTION);
    EXPECT_EQ(events[2].type, HaplotypeEvent::DELETION);
    EXPECT_EQ(events[3].type, HaplotypeEvent::DELETION);
    // The deletion that runs out of the window keeps its event, but with no haplotype of its own
    // it is tied to the reference haplotype.
    EXPECT_EQ(events[3].haplotype, &refHap);
    // The event covers the whole REF text, including the anchor base, as the half-open range 112
    // to 115.
    EXPECT_EQ(events[2].loc.start, 112);
    EXPECT_EQ(events[2].loc.end, 115);
}

TEST(ChooseAssemblers, ByModeDepthAndGivenAlleles)
{
    struct Case {
        int mode;
        bool hasGiven, deep;
        const char* expected; // read threading, feature graph, fallback as r/f/b or -
    };
    // Modes 1 and 4 switch from read threading to the feature graph when the region is deep, and
    // mode 4 adds the fallback. In the rows with given alleles read threading is used whatever the
    // mode or depth, with mode 4's fallback kept.
    const std::vector<Case> cases = {
        {0, false, false, "r--"}, {0, false, true, "r--"}, {1, false, false, "r--"}, {1, false, true, "-f-"},
        {2, false, false, "-f-"}, {3, false, false, "rf-"}, {4, false, false, "r-b"}, {4, false, true, "-fb"},
        {5, false, false, "---"}, {7, false, true, "---"}, {2, true, false, "r--"}, {4, true, true, "r-b"}, {1, true, true, "r--"},
    };
    for (const Case& c : cases) {
        const AssemblerChoice a = chooseAssemblers(c.mode, c.hasGiven, c.deep);
        const std::string got = std::string(a.readThreading ? "r" : "-") + (a.featureGraph ? "f" : "-") +
                                (a.fallback ? "b" : "-");
        EXPECT_EQ(got, c.expected) << c.mode << " " << c.hasGiven << " " << c.deep;
    }
}

// A 160-base window with SNP A at offset 60 and SNP B at offset 100, each on
// a third of the reads. Read threading skips bases below its quality floor
// of 25; the feature graph counts bases above 15.
TEST(AssemblyTask, AssemblersFollowTheModeDepthAndFallback)
{
    asmtest::Rng rng(27);
    const std::string ref = asmtest::randomBases(rng, 160);
    std::string withA = ref, withB = ref;
    withA[60] = asmtest::otherBase(ref[60], rng);
    withB[100] = asmtest::otherBase(ref[100], rng);
    // Each context is 21 bases with its SNP in the middle, and the two ranges, 50 to 70 and 90 to
    // 110, do not overlap, so one SNP can be found without the other.
    const std::string contextA = withA.substr(50, 21), contextB = withB.substr(90, 21);

    struct Case {
        int mode;
        bool deep;
        int qualA, qualB; // of the reads with A and with B; reference reads as A's
        const char* expected; // "A", "B", both or none
    };
    // Quality 20 lies between the two floors, so it shows which assembler ran. In mode 4,
    // qualities 20/20 leave read threading empty and the fallback finds both SNPs, while 30/20
    // gives it A, and B stays unfound.
    const std::vector<Case> cases = {
        {0, false, 20, 20, ""},   {4, false, 20, 20, "AB"}, {4, false, 30, 20, "A"},
        {3, false, 30, 20, "AB"}, {2, false, 30, 20, "AB"}, {1, false, 30, 20, "A"},
        {1, true, 30, 20, "AB"},  {5, false, 30, 30, ""},
    };
    for (const Case& c : cases) {
        Haplotyper::Param p;
        p.assemble_mode = c.mode;
        p.assembly_min_base_qual = 25;
        asmtest::AlignedReads reads;
        // The 21 reads split evenly, seven per haplotype. Starts advance by 3 up to offset 60, so
        // the last read ends exactly at the window's end, and each read from withA or withB covers
        // its own SNP.
        for (int i = 0; i < 21; ++i) {
            const std::string& hap = i % 3 == 0 ? ref : i % 3 == 1 ? withA : withB;
            reads.add(1000 + static_cast<uint32_t>(i * 3), "100M", hap.substr(static_cast<size_t>(i * 3), 100),
                      i % 3 == 2 ? c.qualB : c.qualA);
        }
        Haplotyper::AssemblyTask task;
        task.active = Region{"chr1", 1040, 1120};
        task.window = Region{"chr1", 1000, 1160};
        task.refBases.assign(ref.begin(), ref.end());
        task.clips = reads.clips;
        // A depth equal to resample_depth already counts as deep, and one below it does not.
        task.depthEstimate = c.deep ? p.resample_depth : p.resample_depth - 1;
        task.param = &p;
        task();
        std::string found;
        for (const char* context : {contextA.c_str(), contextB.c_str()})
            for (const Haplotype* h : task.haplotypes)
                if (std::string(h->bases, h->length).find(context) != std::string::npos) {
                    // This compares addresses, not text, which works because contextA is not
                    // changed between the two c_str() calls. The break that follows records each
                    // SNP once, however many haplotypes carry it.
                    found += context == contextA.c_str() ? "A" : "B";
                    break;
                }
        EXPECT_EQ(found, c.expected) << "mode " << c.mode << (c.deep ? " deep" : "") << " qualities " << c.qualA
                                     << "/" << c.qualB;
    }
}

} // namespace

#include "algo/vcall/RealignedRead.h"

namespace {

// A read over borrowed bases with a plain CIGAR of one M.
struct PlainRead {
    // The read points at this object's own text, quality and CIGAR members, so a PlainRead must
    // not be copied or moved once built, and it must outlive the clips that refer to it.
    PlainRead(const std::string& seq, uint32_t start) : text(seq), qual(seq.size(), 30)
    {
        op = bam_cigar_gen(static_cast<uint32_t>(seq.size()), BAM_CMATCH);
        read.name = "r";
        read.bases_ = text.data();
        read.quals_ = qual.data();
        read.len = static_cast<int32_t>(seq.size());
        read.pos = start;
        read.end = start + static_cast<uint32_t>(seq.size());
        read.cigar = &op;
        read.n_cigar = 1;
        read.mapq = 60;
    }
    std::string text;
    std::vector<uint8_t> qual;
    uint32_t op;
    Read read;
};

// A reference haplotype at 1000 and an alternate that deletes "GG" at
// offset 20.
struct DeletionHaplotypes {
    DeletionHaplotypes()
    {
        // Both CIGARs span 40 reference bases, though the alternate has only 38 bases of its own:
        // 20 + 18 matched and 2 deleted.
        refHap.cigar.add(40, BAM_CMATCH);
        altHap.cigar.add(20, BAM_CMATCH);
        altHap.cigar.add(2, BAM_CDEL);
        altHap.cigar.add(18, BAM_CMATCH);
    }
    // Members are initialized in the order declared, so the strings must stay above the haplotypes
    // that point into them, and the haplotypes above haps. Copying the struct would leave these
    // pointers aimed at the source object.
    const std::string ref = "TTGACCATGAGCTTAGCCATCGGATCCAGTACGTTGCAAC";
    const std::string alt = ref.substr(0, 20) + ref.substr(22);
    GenomeLoc loc{1000, 1040, "chr1"};
    Haplotype refHap{ref.data(), ref.size(), loc, true};
    Haplotype altHap{alt.data(), alt.size(), loc, false};
    std::vector<Haplotype*> haps{&refHap, &altHap};
};

TEST(RealignReadChunk, ReadsMoveToTheirBestHaplotype)
{
    DeletionHaplotypes h;
    const std::string& ref = h.ref;
    const std::string& alt = h.alt;
    Haplotype& refHap = h.refHap;
    std::vector<Haplotype*>& haps = h.haps;

    // Aligned by the mapper without the deletion: 15 matches, then mismatches.
    PlainRead a(alt.substr(5, 30), 1005), b(ref.substr(2, 30), 1002), c(alt.substr(5, 30), 1005);
    std::vector<ReadClip> clips(3);
    PlainRead* reads[] = {&a, &b, &c};
    for (size_t i = 0; i < 3; i++) {
        clips[i].read = &reads[i]->read;
        clips[i].qstart = 0;
        clips[i].qstop = 30;
        clips[i].rstart = reads[i]->read.pos;
        clips[i].rstop = reads[i]->read.end;
    }
    // The sign-set NaN is the mark of a read excluded from scoring.
    const double nan = -std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> matrix = {-9, -1, /**/ -1, -1, /**/ nan, -1};
    std::vector<std::unique_ptr<RealignedRead>> out(3);
    // The pair 0, 3 is the range of clips to handle, and out has one slot for each clip.
    realignReadChunk(haps, matrix.data(), refHap, clips, 0, 3, 16, out);

    ASSERT_TRUE(out[0]);
    EXPECT_EQ(out[0]->haplotypeIndex, 1);
    EXPECT_EQ(out[0]->pos, 1005u);
    // The read starts at alternate offset 5, so 15 bases come before the deletion at offset 20 and
    // the other 15 after it.
    EXPECT_EQ(out[0]->cigarString(), "15M2D15M");
    // The clip now points at the object owned by out, so out must live as long as the clips are
    // used.
    EXPECT_EQ(clips[0].read, out[0].get());
    // A tie goes to the first haplotype: the reference, where it already fits.
    ASSERT_TRUE(out[1]);
    EXPECT_EQ(out[1]->haplotypeIndex, 0);
    EXPECT_EQ(out[1]->pos, 1002u);
    EXPECT_EQ(out[1]->cigarString(), "30M");
    // A read left out of scoring keeps its alignment.
    EXPECT_FALSE(out[2]);
    EXPECT_EQ(clips[2].read, &c.read);
}

// The read objects of one region are placed anew for the next: each ends
// as a fresh one would, whatever it held before.
TEST(RealignReadChunk, ReusedReadObjectsMatchFreshOnes)
{
    DeletionHaplotypes h;
    PlainRead onAlt(h.alt.substr(5, 30), 1005), onRef(h.ref.substr(2, 30), 1002);
    PlainRead shortRead(h.ref.substr(10, 12), 1010);
    // Each clip spans its whole read. Clips are built afresh for each region because realigning
    // redirects their read pointers and can change their ranges.
    auto clipsOf = [](std::vector<PlainRead*> reads) {
        std::vector<ReadClip> clips(reads.size());
        for (size_t i = 0; i < reads.size(); i++) {
            clips[i].read = &reads[i]->read;
            clips[i].qstart = 0;
            clips[i].qstop = reads[i]->read.len;
            clips[i].rstart = reads[i]->read.pos;
            clips[i].rstop = reads[i]->read.end;
        }
        return clips;
    };
    // First region: the long reads on the alternate, then on the reference.
    std::vector<ReadClip> first = clipsOf({&onAlt, &onRef});
    const std::vector<double> firstMatrix = {-9, -1, /**/ -1, -5};
    std::vector<std::unique_ptr<RealignedRead>> reused(2);
    realignReadChunk(h.haps, firstMatrix.data(), h.refHap, first, 0, 2, 16, reused);
    ASSERT_TRUE(reused[0] && reused[1]);
    // Next region: other reads on other haplotypes, in reused objects and in
    // fresh ones.
    const std::vector<double> nextMatrix = {-1, -9, /**/ -9, -1};
    // Both objects swap haplotypes between the regions, and the first also shrinks from 30 bases
    // to 12, so leftover CIGAR parts, bases or lengths would show up below.
    std::vector<ReadClip> again = clipsOf({&shortRead, &onAlt});
    // The copy must be made before the first realignment, so that both runs start from the same
    // untouched clips.
    std::vector<ReadClip> fresh = again;
    realignReadChunk(h.haps, nextMatrix.data(), h.refHap, again, 0, 2, 16, reused);
    std::vector<std::unique_ptr<RealignedRead>> made(2);
    realignReadChunk(h.haps, nextMatrix.data(), h.refHap, fresh, 0, 2, 16, made);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(made[i]);
        RealignedRead& r = *reused[i];
        EXPECT_EQ(again[i].read, &r);
        EXPECT_EQ(r.haplotypeIndex, made[i]->haplotypeIndex);
        EXPECT_EQ(r.pos, made[i]->pos);
        EXPECT_EQ(r.end, made[i]->end);
        EXPECT_EQ(r.len, made[i]->len);
        EXPECT_EQ(r.cigarString(), made[i]->cigarString());
        EXPECT_EQ(std::string(r.bases(), static_cast<size_t>(r.len)),
                  std::string(made[i]->bases(), static_cast<size_t>(made[i]->len)));
        EXPECT_EQ(again[i].rstart, fresh[i].rstart);
        EXPECT_EQ(again[i].rstop, fresh[i].rstop);
        EXPECT_EQ(again[i].qstop, fresh[i].qstop);
    }
    // Checking one known CIGAR ensures that the loop did not merely compare two equally wrong
    // results.
    EXPECT_EQ(made[1]->cigarString(), "15M2D15M");
}

// A best haplotype placed before the reference haplotype would start the
// read before the region: the read keeps its alignment.
TEST(RealignReadChunk, AReadThatWouldStartBeforeTheReferenceHaplotypeStays)
{
    const std::string ref = "TTGACCATGAGCTTAGCCATCGGATCCAGTACGTTGCAAC";
    // The same bases placed 10 positions earlier would put the read, at offset 2, at 992, before
    // the reference haplotype's start of 1000.
    GenomeLoc loc{1000, 1040, "chr1"}, early{990, 1030, "chr1"};
    Haplotype refHap(ref.data(), ref.size(), loc, true);
    refHap.cigar.add(40, BAM_CMATCH);
    Haplotype earlyHap(ref.data(), ref.size(), early, false);
    earlyHap.cigar.add(40, BAM_CMATCH);
    std::vector<Haplotype*> haps = {&refHap, &earlyHap};
    // The second pass is the control: with the scores reversed the same read goes to the reference
    // haplotype and is realigned, so it is the early placement that blocks the first.
    for (const bool onEarly : {true, false}) {
        SCOPED_TRACE(onEarly);
        PlainRead a(ref.substr(2, 30), 1002);
        std::vector<ReadClip> clips(1);
        clips[0].read = &a.read;
        clips[0].qstart = 0;
        clips[0].qstop = 30;
        clips[0].rstart = 1002;
        clips[0].rstop = 1032;
        const std::vector<double> matrix = onEarly ? std::vector<double>{-5, -1} : std::vector<double>{-1, -5};
        std::vector<std::unique_ptr<RealignedRead>> out(1);
        realignReadChunk(haps, matrix.data(), refHap, clips, 0, 1, 16, out);
        if (onEarly) {
            EXPECT_FALSE(out[0]);
            EXPECT_EQ(clips[0].read, &a.read);
        } else {
            ASSERT_TRUE(out[0]);
            EXPECT_EQ(out[0]->pos, 1002u);
        }
    }
}

} // namespace
