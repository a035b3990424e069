/*
 * Checks the steps that turn the repeat lengths seen in reads into genotype likelihoods. Lengths
 * are first rounded to whole copies, then written as alleles behind an anchor base and trimmed,
 * and a site needs enough evidence against its rejected reads. Each read is weighed against each
 * allele in log10, by the learned table where it has an entry and by a Poisson model elsewhere.
 * The resulting matrix has a row per read and a column per allele, NaN in the first column marks a
 * row to skip, and the rows are added up per sample. Each step is called on its own with hand-made
 * input.
 */
#include "algo/vcall/hifihp/RepeatGenotyper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(RepeatGenotyper, LengthsAreMovedToWholeCopies)
{
    // Lengths are in bases and paired with their number of reads. They round down to a multiple of
    // the unit: with three bases, 13 and 14 become 12 and 11 becomes 9, where it joins the 2 reads
    // already there. The reference span is put in with 0 reads if nobody shows it, and a site is
    // callable when more than one length is left.
    struct Case {
        const char* what;
        int32_t unitLength, span;
        RepeatLengths in, want;
        bool callable;
    } cases[] = {
        {"AC: 21 bases count as 20", 2, 20, {{21, 3}, {20, 5}}, {{20, 8}}, false},
        {"A: 10 and 12 copies", 1, 10, {{10, 5}, {12, 4}}, {{10, 5}, {12, 4}}, true},
        {"the span is added without reads", 2, 20, {{22, 1}, {23, 2}}, {{20, 0}, {22, 3}}, true},
        {"three-base unit", 3, 12, {{13, 1}, {14, 1}, {9, 2}, {11, 1}}, {{9, 3}, {12, 2}}, true},
        {"every read at the span", 1, 8, {{8, 9}}, {{8, 9}}, false},
    };
    // The loop variable is not const because the lengths are changed in place.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wholeCopyLengths(c.in, c.unitLength, c.span), c.callable);
        EXPECT_EQ(c.in, c.want);
    }
}

TEST(RepeatGenotyper, AllelesAreTheAnchorAndTheUnitRepeated)
{
    // The shortest length becomes the anchor alone, and the others add the copies they have beyond
    // it. For AC with 18, 20 and 24 bases, the reference at 20 keeps (20 - 18) / 2 = 1 copy and is
    // TAC, 18 is T, and 24 has three copies. The reference comes first in the lengths and the
    // alternatives follow in ascending order.
    struct Case {
        char anchor;
        const char* unit;
        int32_t span;
        RepeatLengths lengths;
        std::string ref;
        std::vector<std::string> alts;
        std::vector<int32_t> alleleLengths;
    } cases[] = {
        // 10 and 12 copies of A: REF the anchor alone, ALT the anchor and AA.
        {'G', "A", 10, {{10, 4}, {12, 3}}, "G", {"GAA"}, {10, 12}},
        // A loss and a gain of AC around 10 copies.
        {'T', "AC", 20, {{18, 2}, {20, 0}, {24, 3}}, "TAC", {"T", "TACACAC"}, {20, 18, 24}},
        // An anchor that is no base of A, C, G, T.
        {'R', "C", 6, {{6, 1}, {7, 1}}, "N", {"NC"}, {6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        // An Allele is just a pointer and a length, so the bases are kept here, where they live as
        // long as the alleles are read.
        std::vector<char> bases;
        std::vector<int32_t> lengths;
        VCFRecord::Allele ref;
        std::vector<VCFRecord::Allele> alts;
        repeatAlleles(c.anchor, c.unit, static_cast<int32_t>(std::string(c.unit).size()), c.span, c.lengths, bases,
                      lengths, ref, alts);
        EXPECT_EQ(std::string(ref.bases, static_cast<size_t>(ref.length)), c.ref);
        std::vector<std::string> got;
        for (const VCFRecord::Allele& a : alts)
            got.emplace_back(a.bases, static_cast<size_t>(a.length));
        EXPECT_EQ(got, c.alts);
        EXPECT_EQ(lengths, c.alleleLengths);
        // Trimming leaves alleles that already end differently as they are.
        trimRepeatAlleles(ref, alts);
        EXPECT_EQ(std::string(ref.bases, static_cast<size_t>(ref.length)), c.ref);
    }
}

TEST(RepeatGenotyper, TrimKeepsOneBaseOfTheShortestKeptAllele)
{
    const char bases[] = "GAAAAA";
    // Each allele is the first n bases of the same text, so trimming just shortens lengths. The
    // cut is the shortest kept length minus 1: reference 3 with 5 and 4 loses 2 and leaves 1, 3
    // and 2. Length 0 marks a dropped allele, which neither sets the cut nor is cut, and without
    // alternatives the reference goes down to one base.
    struct Case {
        int32_t ref;
        std::vector<int32_t> alts, wantAlts;
        int32_t wantRef;
    } cases[] = {
        {3, {2}, {1}, 2},
        {3, {5, 4}, {3, 2}, 1},
        {4, {0, 6}, {0, 3}, 1}, // a dropped allele is left alone
        {4, {0, 0}, {0, 0}, 1},
        {4, {}, {}, 1},
    };
    for (const Case& c : cases) {
        VCFRecord::Allele ref{bases, c.ref};
        std::vector<VCFRecord::Allele> alts;
        for (int32_t n : c.alts)
            alts.push_back({bases, n});
        trimRepeatAlleles(ref, alts);
        EXPECT_EQ(ref.length, c.wantRef);
        std::vector<int32_t> got;
        for (const VCFRecord::Allele& a : alts)
            got.push_back(a.length);
        EXPECT_EQ(got, c.wantAlts);
    }
}

TEST(RepeatGenotyper, EvidenceMustOutnumberRejectedReads)
{
    // Ploidy 2 asks for ten records per rejected read and ploidy 1 for two, and equality is
    // enough: against 2 rejected reads, 20 and 4 pass while 19 and 3 fail. With no rejected reads
    // a single record will do.
    struct Case {
        size_t records;
        uint64_t rejected;
        int ploidy;
        bool want;
    } cases[] = {
        {10, 2, 2, false}, // 10 < 20
        {10, 2, 1, true},  // 10 >= 4
        {20, 2, 2, true},  {19, 2, 2, false}, {4, 2, 1, true}, {3, 2, 1, false}, {1, 0, 2, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(enoughRepeatEvidence(c.records, c.rejected, c.ploidy), c.want)
            << c.records << " vs " << c.rejected << " ploidy " << c.ploidy;
}

TEST(RepeatGenotyper, PoissonModel)
{
    // No copy missed at 10 copies, rate 0.01, quality 30.
    const double mu = 0.1, eps = 0.001, p = std::exp(-mu);
    // mu is copies times rate, 10 * 0.01, and eps is the error chance of quality 30. p is the
    // Poisson chance of no copy missed, about 0.905; its log is weighted by 1 - eps and that of 1
    // - p by eps, and the division turns natural logs into log10, giving about -0.044.
    EXPECT_DOUBLE_EQ(poissonRepeatLikelihood(10, 10, 30, 0.01), ((1 - eps) * std::log(p) + eps * std::log1p(-p)) / std::log(10.0));
    // Two copies missed either way score alike.
    EXPECT_DOUBLE_EQ(poissonRepeatLikelihood(8, 10, 30, 0.01), poissonRepeatLikelihood(12, 10, 30, 0.01));
    EXPECT_LT(poissonRepeatLikelihood(12, 10, 30, 0.01), poissonRepeatLikelihood(11, 10, 30, 0.01));
    // Qualities past the error table read as its last entry.
    for (int q : {128, 200, 255})
        EXPECT_DOUBLE_EQ(poissonRepeatLikelihood(9, 10, q, 0.01), poissonRepeatLikelihood(9, 10, 127, 0.01)) << q;
    // Rate 0: a read shows the allele's count for certain, so no read can
    // be weighed.
    EXPECT_TRUE(std::isinf(poissonRepeatLikelihood(10, 10, 30, 0.0)));
    EXPECT_TRUE(std::isinf(poissonRepeatLikelihood(11, 10, 30, 0.0)));
}

TEST(RepeatGenotyper, ReadsAreScoredByTheTableWhereItHasTheEntry)
{
    RepeatModelTable table;
    // A key made with count 0 leaves its low 8 bits free, so the copies of an allele can be or-ed
    // in to find its table entry.
    const RepeatKey a = makeRepeatKey("A", 1, 0), ac = makeRepeatKey("AC", 2, 0);
    table[a | 10].assign(30, 0.0);
    // Each element gets its own value, so a wrong index shows: 10 copies seen must give -1.0 and
    // 12 must give -1.2.
    for (size_t k = 0; k < 30; ++k)
        table[a | 10][k] = -0.1 * static_cast<double>(k);
    table[ac | 5].assign(15, -1.0);
    // One element differs from the rest, so 12 bases of AC must be looked up as 6 copies, not as
    // 12.
    table[ac | 5][6] = -0.5;

    const std::vector<int32_t> observed = {10, 12, 40}, quals = {30, 30, 30};
    struct Case {
        const char* what;
        RepeatKey unit;
        int32_t unitLength;
        // 256 copies do not fit into the 8-bit count of a key and would run into the unit length,
        // so that allele has to go to the Poisson model.
        std::vector<int32_t> alleles; // repeat lengths in bases
        std::vector<bool> fromTable;  // per allele
    } cases[] = {
        {"A at 10 copies from the table, 12 from Poisson", a, 1, {10, 12}, {true, false}},
        {"AC at 5 copies: element of the copies seen", ac, 2, {10, 12}, {true, false}},
        {"a unit never learned", makeRepeatKey("C", 1, 0), 1, {10, 12}, {false, false}},
        {"more copies than a key holds", a, 1, {10, 256}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> m;
        repeatReadLikelihoods(table, c.unit, c.unitLength, c.alleles, observed, quals, 0.01, m);
        ASSERT_EQ(m.size(), observed.size() * c.alleles.size());
        for (size_t r = 0; r < observed.size(); ++r) {
            // A Poisson value that is not finite leaves the row unusable.
            bool dropped = false;
            // The mark depends on the whole row: an infinite Poisson value for a later allele also
            // makes the first column NaN, so this is settled before the elements are compared.
            for (size_t a2 = 0; a2 < c.alleles.size(); ++a2)
                dropped = dropped || (!c.fromTable[a2] && std::isinf(poissonRepeatLikelihood(
                                                              observed[r] / c.unitLength,
                                                              c.alleles[a2] / c.unitLength, 30, 0.01)));
            for (size_t a2 = 0; a2 < c.alleles.size(); ++a2) {
                const int32_t copies = c.alleles[a2] / c.unitLength;
                const int32_t seen = observed[r] / c.unitLength;
                double want;
                if (c.fromTable[a2]) {
                    const std::vector<double>& e = table.at(c.unit | static_cast<RepeatKey>(copies));
                    // The entry is indexed by copies seen; a read beyond its end, such as 40
                    // against 30 elements, takes the last one.
                    want = static_cast<size_t>(seen) < e.size() ? e[static_cast<size_t>(seen)] : e.back();
                } else {
                    want = poissonRepeatLikelihood(seen, copies, 30, 0.01);
                }
                if (a2 == 0 && dropped)
                    EXPECT_TRUE(std::isnan(m[r * c.alleles.size()])) << r;
                else
                    EXPECT_DOUBLE_EQ(m[r * c.alleles.size() + a2], want) << r << " " << a2;
            }
        }
    }
    // Past the end of the entry: its last element.
    std::vector<double> m;
    repeatReadLikelihoods(table, a, 1, {10}, {40}, {30}, 0.01, m);
    EXPECT_DOUBLE_EQ(m[0], -2.9);

    // Rate 0: every Poisson read drops out, whichever allele made it infinite.
    repeatReadLikelihoods(RepeatModelTable(), a, 1, {10, 12}, {10, 12}, {30, 30}, 0.0, m);
    EXPECT_TRUE(std::isnan(m[0]) && std::isnan(m[2]));
}

TEST(RepeatGenotyper, GenotypesInVcfOrderRelativeToTheBest)
{
    const double nan = std::nan("");
    // A heterozygous genotype takes the better allele less 0.3 per read when the two are far
    // apart, and their common value when they are equal, as 0/2 shows with -3. Beta is added to
    // homozygous genotypes of ploidy 2 before the best is subtracted: 1, -0.6 and -3 become 0,
    // -1.6 and -4. Without reads beta alone decides, giving 0, -0.5, 0.
    struct Case {
        const char* what;
        std::vector<double> matrix;
        size_t alleles;
        std::vector<int> rowSample;
        int ploidy;
        double beta;
        std::vector<std::vector<double>> want; // per sample
    } cases[] = {
        {"two reads for the reference", {0, -2, 0, -2}, 2, {0, 0}, 2, 0.0, {{0, -0.6, -4.0}}},
        {"beta raises the homozygous genotypes", {0, -2, 0, -2}, 2, {0, 0}, 2, 1.0, {{0, -1.6, -4.0}}},
        {"ploidy 1: beta changes nothing", {0, -2, 0, -2}, 2, {0, 0}, 1, 1.0, {{0, -4.0}}},
        {"three alleles: 0/0 0/1 1/1 0/2 1/2 2/2", {-3, 0, -3}, 3, {0}, 2, 0.0,
         {{-3.0, -0.3, 0, -3.0, -0.3, -3.0}}},
        {"unusable rows and other samples' rows are left out",
         {0, -2, nan, -9, -2, 0, 0, -2},
         2,
         {0, 0, 1, -1},
         2,
         0.0,
         {{0, -0.3, -2.0}, {-2.0, -0.3, 0}}},
        {"a sample without reads", {0, -2}, 2, {0}, 2, 0.5, {{0, -0.8, -2.0}, {0, -0.5, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // out has one element per sample and sets how many are computed, so a sample that no row
        // points to still gets its likelihoods. Rows with sample -1 belong to none.
        std::vector<GenotypeLikelihoods> out(c.want.size());
        AlleleCount scratch;
        repeatGenotypeLikelihoods(c.matrix, c.alleles, c.rowSample, c.ploidy, c.beta, out, scratch);
        for (size_t s = 0; s < c.want.size(); ++s) {
            EXPECT_EQ(out[s].ploidy, c.ploidy);
            ASSERT_EQ(out[s].gl.size(), c.want[s].size()) << s;
            for (size_t g = 0; g < c.want[s].size(); ++g)
                EXPECT_NEAR(out[s].gl[g], c.want[s][g], 1e-12) << s << " " << g;
        }
    }
}

} // namespace
