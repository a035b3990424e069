/*
 * Checks the eight report evaluators one at a time, without running the driver. A test writes eval
 * and comp records as text lines, feeds them in pairs to an evaluator's update(), which fills a
 * cell, and compares the printed columns with the expected ones. A cell starts out null and stays
 * so until a pair counts for that evaluator, so "nothing counted" can be told from a row of zeros.
 * Further tests merge separately filled cells and require the same output as counting all pairs in
 * one. The evaluators that need the number of processed loci share one counter owned by the
 * fixture.
 */
#include "algo/vqsr/eval_evaluators.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/vqsr/eval_fixture.h"

namespace {

using evaltest::line;
using Evaluator = VariantEvaluator::Evaluator;
using Cell = std::unique_ptr<VariantEvaluator::Evaluation>;
using Values = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>; // eval, comp lines; "" for none

// One evaluator's case: the pairs counted into one cell, and the values
// its row must show; every other count column ("%d") must print 0. No
// values: the pairs must leave the cell empty.
struct Case {
    const char* what;
    Pairs pairs;
    Values values;
};

// Integer columns that can be nonzero without a case naming them: the loci total comes from the
// fixture, the sample number from the record, and Length is the histogram's axis. The check that
// unlisted counts are 0 has to skip them.
const std::set<std::string> kNotCounts = {"nProcessedLoci", "nSamples", "Length"};

// gtest builds a new fixture for each test, so evaluators and counter start afresh. Cells live in
// the tests, not here.
class EvaluatorsTest : public testing::Test {
protected:
    // A round number that makes rates easy to work out: one variant in 1000 loci is a rate of
    // 0.001, or one per 1000 bases.
    static constexpr uint64_t kLoci = 1000;

    EvaluatorsTest()
    {
        // The order matters: NamesDescriptionsAndColumns compares this vector with its table index
        // by index. The other tests look evaluators up by name or go through all of them.
        all_.push_back(makeCompOverlap());
        all_.push_back(makeCountVariants(&loci_));
        all_.push_back(makeIndelLengthHistogram());
        all_.push_back(makeIndelSummary());
        all_.push_back(makeMultiallelicSummary(&loci_));
        all_.push_back(makeTiTvVariantEvaluator());
        all_.push_back(makeValidationReport());
        all_.push_back(makeVariantSummary(&loci_));
    }

    // Compares the text of the names. A misspelt name throws, which gtest reports as a failure of
    // that test. The reference is valid as long as the fixture is.
    const Evaluator& get(const std::string& name) const
    {
        for (const auto& e : all_)
            if (name == e->name())
                return *e;
        throw std::runtime_error("no evaluator " + name);
    }

    // Feeds the pairs in the order given into one cell that starts as null. The evaluator creates
    // the cell at the first pair it counts, and a null result means that it counted none.
    Cell count(const Evaluator& ev, const Pairs& pairs)
    {
        Cell cell;
        for (const auto& [eval, comp] : pairs)
            ev.update(cell, lines_.pair(eval, comp));
        return cell;
    }

    // Compares just the listed columns, then sweeps the other integer columns for stray counts. A
    // listed value thus checks what was counted, and the sweep checks that nothing else was.
    void check(const char* name, const std::vector<Case>& cases)
    {
        const Evaluator& ev = get(name);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            Cell cell = count(ev, c.pairs);
            // An empty map is an expectation of its own: the pairs must not even create a cell.
            // There is no row to look at then, so the case ends here.
            if (c.values.empty()) {
                EXPECT_FALSE(cell);
                continue;
            }
            // Stops check() before a null cell is read. An ASSERT leaves only the function it
            // stands in, so the cases after this one are not run.
            ASSERT_TRUE(cell);
            const Values row = evaltest::rowValues(ev, *cell);
            for (const auto& [column, value] : c.values) {
                ASSERT_TRUE(row.count(column)) << column;
                EXPECT_EQ(row.at(column), value) << column;
            }
            // A counter raised by mistake fails here although the case does not mention it. Rates
            // and ratios have other formats and are checked only where a case lists them, because
            // an empty ratio need not print 0.
            for (const ReportColumn& col : ev.columns()) {
                if (std::string(col.format) == "%d" && !c.values.count(col.name) && !kNotCounts.count(col.name)) {
                    EXPECT_EQ(row.at(col.name), "0") << col.name;
                }
            }
        }
    }

    // Its address is handed to the evaluators that need the loci total. It is declared before all_
    // and so is destroyed after them.
    uint64_t loci_ = kLoci;
    std::vector<EvaluatorPtr> all_;
    evaltest::Lines lines_;
};

TEST_F(EvaluatorsTest, NamesDescriptionsAndColumns)
{
    const struct {
        const char* name;
        const char* description;
        // The evaluator's own columns. The report puts five more in front, the table's name and
        // four strata, so CompOverlap has 6 here and 11 in a printed table.
        size_t columns;
        // The histogram alone prints more than one row: 20, for the lengths -10 to -1 and 1 to 10.
        unsigned rows;
    } expected[] = {
        {"CompOverlap", "The overlap between eval and comp sites", 6, 1},
        {"CountVariants", "Counts different classes of variants in the sample", 25, 1},
        {"IndelLengthHistogram", "Indel length histogram", 2, 20},
        {"IndelSummary", "Evaluation summary for indels", 25, 1},
        {"MultiallelicSummary", "Evaluation summary for multi-allelic variants", 15, 1},
        {"TiTvVariantEvaluator", "Ti/Tv Variant Evaluator", 9, 1},
        {"ValidationReport", "Assess site accuracy and sensitivity of callset against follow-up validation assay",
         19, 1},
        {"VariantSummary", "1000 Genomes Phase I summary of variants table", 15, 1},
    };
    // An ASSERT, because the loop below indexes expected by positions in all_ and would read past
    // its end if an evaluator were added without a line here.
    ASSERT_EQ(all_.size(), std::size(expected));
    for (size_t i = 0; i < all_.size(); ++i) {
        EXPECT_STREQ(all_[i]->name(), expected[i].name);
        EXPECT_STREQ(all_[i]->description(), expected[i].description);
        EXPECT_EQ(all_[i]->columns().size(), expected[i].columns) << expected[i].name;
        EXPECT_EQ(all_[i]->rowCount(), expected[i].rows) << expected[i].name;
    }
}

// Concordance needs the same set of ALTs, in any order, while a comp record with another ALT still
// makes the site a comp site. A filtered comp record counts as none, but a FILTER of "." does not
// count as filtered.
TEST_F(EvaluatorsTest, CompOverlap)
{
    const std::string snp = line("A", "G", "0/1");
    // compRate is taken over the eval variants and concordantRate over the sites at comp only. In
    // the case with three pairs, one of three has a comp record, which gives 33.33, and that one
    // is concordant, which gives 100.00.
    check("CompOverlap",
          {
              {"same alleles", {{snp, line("A", "G", "0/1")}},
               {{"nEvalVariants", "1"}, {"nVariantsAtComp", "1"}, {"compRate", "100.00"}, {"nConcordant", "1"},
                {"concordantRate", "100.00"}}},
              {"comp filtered: a novel site",
               {{snp, line("A", "G", "0/1", "LowQual")}},
               {{"nEvalVariants", "1"}, {"novelSites", "1"}, {"compRate", "0.00"}, {"concordantRate", "0.00"}}},
              {"comp FILTER '.'", {{snp, line("A", "G", "", ".")}},
               {{"nEvalVariants", "1"}, {"nVariantsAtComp", "1"}, {"nConcordant", "1"}}},
              {"other ALT", {{snp, line("A", "C")}},
               {{"nEvalVariants", "1"}, {"nVariantsAtComp", "1"}, {"compRate", "100.00"}, {"concordantRate", "0.00"}}},
              {"ALT lists in another order", {{line("A", "C,T"), line("A", "T,C")}},
               {{"nEvalVariants", "1"}, {"nVariantsAtComp", "1"}, {"nConcordant", "1"}}},
              {"no comp record", {{snp, ""}, {snp, ""}, {snp, line("A", "G")}},
               {{"nEvalVariants", "3"}, {"novelSites", "2"}, {"nVariantsAtComp", "1"}, {"compRate", "33.33"},
                {"nConcordant", "1"}, {"concordantRate", "100.00"}}},
              {"comp-only", {{"", line("A", "G")}}, {}},
          });
}

// The class comes from all ALTs together: two indel ALTs make a site complex, and a SNP beside a
// symbolic ALT makes it mixed. A site whose only ALT is missing, "*" or equal to REF is a
// reference locus, though its genotypes are still counted. A purely symbolic site is called but is
// not a variant locus.
TEST_F(EvaluatorsTest, CountVariants)
{
    // For one het insertion in 1000 loci, variantRate is 1 / 1000 and variantRatePerBp is 1000 /
    // 1. A zero denominator is taken as 1: one het and no hom-var print a hetHomRatio of 1.00, and
    // the deletion without hets still prints 1000.00 for heterozygosityPerBp.
    check("CountVariants",
          {
              {"insertion, with the rates",
               {{line("A", "AT", "0/1"), ""}},
               {{"nProcessedLoci", "1000"}, {"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nInsertions", "1"},
                {"nHets", "1"}, {"variantRate", "0.00100000"}, {"variantRatePerBp", "1000.00000000"},
                {"heterozygosity", "1.00e-03"}, {"heterozygosityPerBp", "1000.00"}, {"hetHomRatio", "1.00"},
                {"indelRate", "1.00e-03"}, {"indelRatePerBp", "1000.00"}, {"insertionDeletionRatio", "1.00"}}},
              {"deletion",
               {{line("AT", "A", "1/1"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nDeletions", "1"}, {"nHomVar", "1"},
                {"hetHomRatio", "0.00"}, {"heterozygosityPerBp", "1000.00"}}},
              {"MNP",
               {{line("AT", "GC", "0/1"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nMNPs", "1"}, {"nHets", "1"}, {"nSingletons", "1"}}},
              {"two-ALT indel",
               {{line("A", "AT,ATT", "1/2"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nComplex", "1"}, {"nHets", "1"}}},
              {"symbolic only", {{line("A", "<DEL>", "0/1"), ""}}, {{"nCalledLoci", "1"}, {"nSymbolic", "1"}, {"nHets", "1"}}},
              {"SNP and symbolic",
               {{line("A", "C,<DEL>", "1/2"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nMixed", "1"}, {"nHets", "1"}}},
              {"one het of many: singleton",
               {{line("A", "G", "0/1\t0/0\t0/0"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nSNPs", "1"}, {"nSingletons", "1"}, {"nHets", "1"},
                {"nHomRef", "2"}}},
              {"one hom: not a singleton",
               {{line("A", "G", "1/1\t0/0"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nSNPs", "1"}, {"nHomVar", "1"}, {"nHomRef", "1"}}},
              {"REF as ALT", {{line("C", "C", "0/0"), ""}}, {{"nCalledLoci", "1"}, {"nRefLoci", "1"}, {"nHomRef", "1"}}},
              {"no ALT, sites-only", {{line("A", "."), ""}}, {{"nCalledLoci", "1"}, {"nRefLoci", "1"}}},
              {"a deletion upstream", {{line("A", "*", "0/1"), ""}},
               {{"nCalledLoci", "1"}, {"nRefLoci", "1"}, {"nHets", "1"}}},
              {"longer on both sides", {{line("ATG", "AC", "./."), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nComplex", "1"}, {"nNoCalls", "1"}}},
              {"first bases differ, haploid", {{line("A", "TC", "1"), ""}},
               {{"nCalledLoci", "1"}, {"nVariantLoci", "1"}, {"nComplex", "1"}}},
              {"comp-only", {{"", line("A", "G", "0/1")}}, {}},
          });
}

// Only bi-allelic indels with one base on one side and the same first base on both are counted,
// for lengths up to 10. Anything else leaves the cell null.
TEST_F(EvaluatorsTest, IndelLengthHistogram)
{
    const Evaluator& ev = get("IndelLengthHistogram");
    const struct {
        const char* what;
        std::vector<std::string> evals;
        // The keys are signed lengths, negative for deletions.
        std::map<int, std::string> freq; // other rows 0.00; empty: no cell
    } cases[] = {
        {"11-bp insertion not counted", {line("A", "AGGGGGGGGGGG")}, {}},
        {"first bases differ", {line("A", "TC")}, {}},
        {"two ALTs", {line("A", "AT,ATT")}, {}},
        {"neither side one base", {line("ATT", "AG")}, {}},
        {"SNP", {line("A", "G")}, {}},
        {"one 1-bp deletion", {line("AT", "A")}, {{-1, "1.00"}}},
        {"10-bp insertion", {line("A", "AGGGGGGGGGG")}, {{10, "1.00"}}},
        {"four lengths",
         {line("AT", "A"), line("A", "AT"), line("A", "ATT"), line("ATTT", "A"), line("A", "AGGGGGGGGGGGG")},
         {{-1, "0.25"}, {1, "0.25"}, {2, "0.25"}, {-3, "0.25"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pairs pairs;
        // Every eval record goes in without a comp record. The histogram cases are about the eval
        // alleles alone.
        for (const std::string& e : c.evals)
            pairs.push_back({e, ""});
        Cell cell = count(ev, pairs);
        if (c.freq.empty()) {
            EXPECT_FALSE(cell);
            continue;
        }
        ASSERT_TRUE(cell);
        std::string expected, got;
        for (unsigned r = 0; r < ev.rowCount(); ++r) {
            // The rows skip length 0: rows 0 to 9 are -10 to -1, and rows 10 to 19 are 1 to 10.
            // Row 9 gives 9 - 10 = -1 and row 10 gives 10 - 9 = 1.
            const int d = r < 10 ? static_cast<int>(r) - 10 : static_cast<int>(r) - 9;
            expected += "\t" + std::to_string(d) + "\t" + (c.freq.count(d) ? c.freq.at(d) : "0.00") + "\n";
            got += evaltest::printed(ev, *cell, r) + "\n";
        }
        // Comparing all 20 rows as one text checks their order and format too. In the case with
        // four lengths, the over-long fifth insertion stays out of the denominator as well, so
        // each of the others is 1 / 4 = 0.25.
        EXPECT_EQ(got, expected);
    }
}

// Indels and SNPs are counted per ALT but multi-allelic sites per record, so one record with two
// insertions gives n_indels 2 and n_multiallelic_indel_sites 1. An MNP creates a cell, yet raises
// none of the counts.
TEST_F(EvaluatorsTest, IndelSummary)
{
    // An empty denominator is taken as 1 here too: two insertions and no deletion print a ratio of
    // 2.00. In the two-ALT SNP case one 1/2 and one 1/1 genotype give a het to hom ratio of 1 / 1,
    // and two SNP alleles without indels give 2.00.
    check("IndelSummary",
          {
              {"two-ALT insertion",
               {{line("A", "AT,ATT", "1/2"), ""}},
               {{"n_indels", "2"}, {"n_singleton_indels", "2"}, {"n_multiallelic_indel_sites", "1"},
                {"percent_of_sites_with_more_than_2_alleles", "100.00"}, {"n_novel_indels", "2"},
                {"indel_novelty_rate", "100.00"}, {"n_insertions", "2"}, {"n_deletions", "0"},
                {"insertion_to_deletion_ratio", "2.00"}, {"ratio_of_1_and_2_to_3_bp_insertions", "2.00"},
                {"indel_het_to_hom_ratio", "1.00"}, {"SNP_to_indel_ratio", "0.00"}}},
              {"MNP: zeros and fallbacks",
               {{line("AT", "GC", "0/1"), ""}},
               {{"gold_standard_matching_rate", "0.00"}, {"n_multiallelic_indel_sites", "0"},
                {"SNP_to_indel_ratio", "0.00"}, {"frameshift_rate_for_coding_indels", "0.00"},
                {"SNP_het_to_hom_ratio", "0.00"}, {"ratio_of_1_and_2_to_3_bp_deletions", "0.00"}}},
              {"singleton SNP",
               {{line("A", "G", "0/1\t0/0"), ""}},
               {{"n_SNPs", "1"}, {"n_singleton_SNPs", "1"}, {"SNP_het_to_hom_ratio", "1.00"},
                {"SNP_to_indel_ratio", "1.00"}, {"SNP_to_indel_ratio_for_singletons", "1.00"}}},
              {"two-ALT SNP, het and hom",
               {{line("A", "C,T", "1/2\t1/1"), ""}},
               {{"n_SNPs", "2"}, {"SNP_het_to_hom_ratio", "1.00"}, {"SNP_to_indel_ratio", "2.00"}}},
              {"11-bp deletion, hom",
               {{line("AGGGGGGGGGGG", "A", "1/1"), ""}},
               {{"n_indels", "1"}, {"n_novel_indels", "1"}, {"n_deletions", "1"}, {"n_large_deletions", "1"},
                {"indel_het_to_hom_ratio", "0.00"}, {"insertion_to_deletion_ratio", "0.00"},
                {"insertion_to_deletion_ratio_for_large_indels", "0.00"}}},
              {"3-bp insertion at a comp site",
               {{line("A", "ATTT", "0/1"), line("A", "ATTT")}},
               {{"n_indels", "1"}, {"n_singleton_indels", "1"}, {"n_insertions", "1"}, {"indel_novelty_rate", "0.00"},
                {"ratio_of_1_and_2_to_3_bp_insertions", "0.00"}, {"insertion_to_deletion_ratio", "1.00"}}},
              {"comp-only", {{"", line("A", "AT")}}, {}},
          });
}

TEST_F(EvaluatorsTest, MultiallelicSummary)
{
    // One transition, A>G, and one transversion, A>T, so both counters must move by exactly one.
    const std::string two = line("A", "G,T", "1/2");
    // Sites are counted once, but Ti and Tv per ALT, and only at multi-allelic SNPs: the
    // bi-allelic case leaves both at 0. With one multi-allelic SNP the ratios are 1 / 1000 loci
    // and 1 / 1 SNPs. Known means known by allele: a comp record that shares no ALT still leaves
    // the novelty rate at 100.00. Lower-case a>g counts as a transversion.
    check("MultiallelicSummary",
          {
              {"two-ALT SNP, novel",
               {{two, ""}},
               {{"nProcessedLoci", "1000"}, {"nSNPs", "1"}, {"nMultiSNPs", "1"}, {"processedMultiSnpRatio", "0.00100"},
                {"variantMultiSnpRatio", "1.000"}, {"nTi", "1"}, {"nTv", "1"}, {"TiTvRatio", "1.00"},
                {"SNPNoveltyRate", "100.00"}}},
              {"one ALT known", {{two, line("A", "G")}},
               {{"nSNPs", "1"}, {"nMultiSNPs", "1"}, {"nTi", "1"}, {"nTv", "1"}, {"knownSNPsPartial", "1"},
                {"SNPNoveltyRate", "0.00"}}},
              {"both ALTs known", {{two, line("A", "T,G")}},
               {{"nSNPs", "1"}, {"nMultiSNPs", "1"}, {"nTi", "1"}, {"nTv", "1"}, {"knownSNPsComplete", "1"}}},
              {"no ALT known", {{two, line("A", "C")}},
               {{"nSNPs", "1"}, {"nMultiSNPs", "1"}, {"nTi", "1"}, {"nTv", "1"}, {"SNPNoveltyRate", "100.00"}}},
              {"lower case", {{line("a", "g,c"), ""}}, {{"nSNPs", "1"}, {"nMultiSNPs", "1"}, {"nTv", "2"}}},
              {"bi-allelic SNP", {{line("A", "G"), ""}}, {{"nSNPs", "1"}, {"variantMultiSnpRatio", "0.000"}}},
              {"two-ALT indel", {{line("A", "AT,ATT"), ""}},
               {{"nIndels", "1"}, {"nMultiIndels", "1"}, {"variantMultiIndelRatio", "1.000"},
                {"processedMultiIndelRatio", "0.00100"}}},
              {"MNP, mixed, comp-only", {{line("AT", "GC"), ""}, {line("A", "C,AT"), ""}, {"", two}}, {}},
          });
}

// The eval and comp sides are counted independently, so a comp SNP counts next to an eval indel,
// or with no eval record at all. Only bi-allelic SNPs take part.
TEST_F(EvaluatorsTest, TiTvVariantEvaluator)
{
    // In the case with both sides, the evals A>G and C>T are two transitions against no
    // transversion, which prints 2.00. The comps A>C and C>T are one of each, which prints 1.00.
    check("TiTvVariantEvaluator",
          {
              {"lower-case transition is a transversion", {{line("a", "g"), ""}},
               {{"nTv", "1"}, {"tiTvRatio", "0.00"}, {"tiTvDerivedRatio", "0.00"}}},
              {"transition", {{line("A", "G"), ""}}, {{"nTi", "1"}, {"tiTvRatio", "1.00"}}},
              {"two-ALT SNP", {{line("A", "G,T"), ""}}, {}},
              {"a deletion upstream", {{line("A", "*"), ""}}, {}},
              {"comp-only transition", {{"", line("C", "T")}}, {{"nTiInComp", "1"}, {"TiTvRatioStandard", "1.00"}}},
              {"both sides", {{line("A", "G"), line("A", "C")}, {line("C", "T"), line("C", "T")}},
               {{"nTi", "2"}, {"nTiInComp", "1"}, {"nTvInComp", "1"}, {"tiTvRatio", "2.00"},
                {"TiTvRatioStandard", "1.00"}}},
              {"indel without comp", {{line("A", "AT"), ""}}, {}},
              {"indel with a comp SNP", {{line("A", "AT"), line("C", "A")}}, {{"nTvInComp", "1"}}},
          });
}

// Sorts each comp record by its own state and by that of the eval record beside it. A record whose
// genotypes are all 0/0 is mono, and one without genotypes is taken as poly. A missing or filtered
// eval record at a poly comp site is a false negative. Pairs without a comp record are not
// counted.
TEST_F(EvaluatorsTest, ValidationReport)
{
    // Two true positives and one false negative give a sensitivity of 100 * 2 / 3 = 66.67. With
    // nothing to divide by, sensitivity, specificity and PPV print 100.00 and FDR prints 0.00, as
    // the case of the filtered comp record shows. That record counts in nComp and CompFiltered but
    // in none of TP, FP, FN and TN.
    check("ValidationReport",
          {
              {"true positive",
               {{line("A", "G", "1/1"), line("A", "G", "0/1")}},
               {{"nComp", "1"}, {"TP", "1"}, {"sensitivity", "100.00"}, {"specificity", "100.00"}, {"PPV", "100.00"},
                {"FDR", "0.00"}, {"CompPolyEvalPoly", "1"}}},
              {"false negative: comp-only",
               {{"", line("A", "G", "0/1")}},
               {{"nComp", "1"}, {"FN", "1"}, {"sensitivity", "0.00"}, {"PPV", "100.00"}, {"CompPolyEvalNoCall", "1"}}},
              {"sites-only comp is poly; filtered eval",
               {{line("A", "G", "0/1", "LowQual"), line("A", "G")}},
               {{"nComp", "1"}, {"FN", "1"}, {"sensitivity", "0.00"}, {"CompPolyEvalFiltered", "1"}}},
              {"false positive",
               {{line("A", "G", "0/1"), line("A", "G", "0/0")}},
               {{"nComp", "1"}, {"FP", "1"}, {"specificity", "0.00"}, {"PPV", "0.00"}, {"FDR", "100.00"},
                {"CompMonoEvalPoly", "1"}}},
              {"true negative", {{line("A", "G", "0/0"), line("A", "G", "0/0")}},
               {{"nComp", "1"}, {"TN", "1"}, {"CompMonoEvalMono", "1"}}},
              {"sites-only eval is poly", {{line("A", "G"), line("A", "G", "0/0")}},
               {{"nComp", "1"}, {"FP", "1"}, {"CompMonoEvalPoly", "1"}, {"specificity", "0.00"}}},
              {"comp filtered: all fallbacks",
               {{"", line("A", "G", "", "LowQual")}},
               {{"nComp", "1"}, {"CompFiltered", "1"}, {"sensitivity", "100.00"}, {"specificity", "100.00"},
                {"PPV", "100.00"}, {"FDR", "0.00"}}},
              {"comp without ALT", {{line("A", "G", "0/1"), line("A", ".")}}, {{"nComp", "1"}}},
              {"rates multiply first", {{"", line("A", "G")}, {line("A", "G"), line("A", "G")}, {line("A", "G"), line("A", "G")}},
               {{"nComp", "3"}, {"TP", "2"}, {"FN", "1"}, {"sensitivity", "66.67"}, {"CompPolyEvalNoCall", "1"},
                {"CompPolyEvalPoly", "2"}}},
              {"no comp record", {{line("A", "G", "0/1"), ""}}, {}},
          });
}

TEST_F(EvaluatorsTest, VariantSummary)
{
    // Each string is one base longer than its name says, because the first base stays as the ALT.
    // The two lie on either side of the limit: 50 deleted bases are an indel, 51 a structural
    // variant.
    const std::string del50 = std::string(51, 'G'), del51 = std::string(52, 'G');
    // A record without genotypes counts as one sample that carries the variant. With two samples
    // of which one carries the SNP, the mean is 1 / 2: the integer column prints 0, and the Ti/Tv
    // mean of 1 and 0 prints 0.50. One long ALT is enough to make a two-ALT record an SV.
    check("VariantSummary",
          {
              {"sites-only SNP: one pseudo-sample",
               {{line("A", "G", "", "PASS", "DP=5"), ""}},
               {{"nSamples", "1"}, {"nProcessedLoci", "1000"}, {"nSNPs", "1"}, {"TiTvRatio", "1.00"},
                {"SNPNoveltyRate", "100.00"}, {"nSNPsPerSample", "1"}, {"TiTvRatioPerSample", "1.00"},
                {"SNPDPPerSample", "0.0"}, {"IndelNoveltyRate", "100.00"}, {"IndelDPPerSample", "0.0"},
                {"SVNoveltyRate", "100.00"}}},
              {"51-bp deletion is an SV", {{line(del51, "G"), ""}},
               {{"nSamples", "1"}, {"nSVs", "1"}, {"nSVsPerSample", "1"}}},
              {"50-bp deletion is an indel", {{line(del50, "G"), ""}},
               {{"nSamples", "1"}, {"nIndels", "1"}, {"nIndelsPerSample", "1"}}},
              {"two-ALT indel, one ALT long", {{line("G", "GA," + del51), ""}}, {{"nSamples", "1"}, {"nSVs", "1"}, {"nSVsPerSample", "1"}}},
              {"symbolic", {{line("A", "<DUP>"), line("A", "<DUP>")}},
               {{"nSamples", "1"}, {"nSVs", "1"}, {"nSVsPerSample", "1"}, {"SVNoveltyRate", "0.00"}}},
              {"two-ALT SNP: no Ti/Tv", {{line("A", "G,T", "1/2"), ""}},
               {{"nSamples", "1"}, {"nSNPs", "1"}, {"nSNPsPerSample", "1"}, {"TiTvRatio", "0.00"}}},
              {"two samples at a comp site",
               {{line("A", "G", "0/1:5\t0/0:3", "PASS", "DP=8", "GT:DP"), line("A", "G")}},
               {{"nSamples", "2"}, {"nSNPs", "1"}, {"SNPNoveltyRate", "0.00"}, {"nSNPsPerSample", "0"},
                {"TiTvRatioPerSample", "0.50"}, {"SNPDPPerSample", "0.5"}}},
              {"MNP, mixed, comp-only", {{line("AT", "GC"), ""}, {line("A", "C,AT"), ""}, {"", line("A", "G")}}, {}},
          });
}

// Counting pairs in one cell, or in two cells merged either way, prints
// the same.
TEST_F(EvaluatorsTest, MergeEqualsCountingTogether)
{
    // Both lists hold something for every evaluator, or the check that the two cells exist would
    // fail. This one has a filtered comp record, a missing genotype and a comp-only pair.
    const Pairs first = {
        {line("A", "G", "0/1\t0/0", "PASS", "DP=3", "GT:DP"), line("A", "G", "0/1")},
        {line("A", "AT", "1/1\t0/1"), ""},
        {line("AT", "A", "0/1\t./."), line("AT", "A", "", "LowQual")},
        {"", line("C", "T", "0/1")},
    };
    // Adds the kinds of record that the first list lacks: a two-ALT SNP, a symbolic allele and a
    // transversion.
    const Pairs second = {
        {line("A", "C,T", "1/2\t0/0"), line("A", "T")},
        {line("C", "T", "0/0\t0/0"), line("C", "T", "0/0")},
        {line("ATTT", "A", "0/1\t0/1"), ""},
        {line("A", "<DEL>", "0/1\t1/1"), ""},
        {line("A", "C", "1/1\t1/1"), ""},
    };
    Pairs both = first;
    both.insert(both.end(), second.begin(), second.end());
    for (const auto& ev : all_) {
        SCOPED_TRACE(ev->name());
        Cell together = count(*ev, both);
        ASSERT_TRUE(together);
        std::string expected;
        // All rows are joined, which matters for the histogram. Comparing printed text covers the
        // ratios too, so a merge has to add up the counts behind them and cannot average the
        // finished ratios.
        for (unsigned r = 0; r < ev->rowCount(); ++r)
            expected += evaltest::printed(*ev, *together, r);
        for (bool swap : {false, true}) {
            // The cells are counted anew in each pass, because merge() changes its first argument.
            // The second pass exchanges the two lists, so the direction of the merge must not
            // matter.
            Cell a = count(*ev, swap ? second : first), b = count(*ev, swap ? first : second);
            ASSERT_TRUE(a && b);
            ev->merge(a, b);
            std::string got;
            for (unsigned r = 0; r < ev->rowCount(); ++r)
                got += evaltest::printed(*ev, *a, r);
            EXPECT_EQ(got, expected);
        }
    }
}

// A cohort's genotype counts pass 2^31: a thousand genomes hold about 2.5e9
// heterozygous SNP genotypes. One site of 1,000 hets and one hom-var, merged
// 2.2 million times.
TEST_F(EvaluatorsTest, CohortGenotypeCountsPastTwoToThe31)
{
    // Gives 1001 samples: one hom-var followed by 1000 hets.
    std::string samples = "1/1";
    for (int i = 0; i < 1000; ++i)
        samples += "\t0/1";
    const Pairs site = {{line("A", "G", samples), ""}};
    const struct {
        const char* evaluator;
        // CountVariants prints the 1000 * 2200000 = 2200000000 hets, which is above 2^31 =
        // 2147483648. IndelSummary shows only the ratio, but that gives an overflow away: in a
        // 32-bit signed counter the sum would wrap to -2094967296 and the ratio would come out
        // near -952.
        Values values;
    } cases[] = {
        {"IndelSummary", {{"n_SNPs", "2200000"}, {"SNP_het_to_hom_ratio", "1000.00"}}},
        {"CountVariants", {{"nHets", "2200000000"}, {"nHomVar", "2200000"}, {"hetHomRatio", "1000.00"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.evaluator);
        const Evaluator& ev = get(c.evaluator);
        Cell total = count(ev, site), one = count(ev, site);
        // Starts at 1 because total already holds the site once, so 2199999 merges bring it to
        // 2200000. The same cell is merged in each time, so merge() has to leave its second
        // argument unchanged.
        for (int i = 1; i < 2200000; ++i)
            ev.merge(total, one);
        const Values row = evaltest::rowValues(ev, *total);
        for (const auto& [column, value] : c.values)
            EXPECT_EQ(row.at(column), value) << column;
    }
}

// The per-sample lists of two cells can differ in length. Merging must keep the longer one in
// either direction and add up the samples that both have.
TEST_F(EvaluatorsTest, VariantSummaryKeepsTheLongerSampleList)
{
    const Evaluator& ev = get("VariantSummary");
    // The first record has no genotypes and counts as one sample, and the second has two samples
    // that both carry the SNP.
    const Pairs sitesOnly = {{line("A", "G"), ""}}, twoSamples = {{line("C", "T", "0/1\t1/1"), ""}};
    Pairs both = sitesOnly;
    both.push_back(twoSamples[0]);
    Cell together = count(ev, both);
    const Values expected = evaltest::rowValues(ev, *together);
    EXPECT_EQ(expected.at("nSamples"), "2");
    EXPECT_EQ(expected.at("nSNPs"), "2");
    // The first sample has the sites-only SNP and the het, the second has the hom-var alone. The
    // mean of 1.5 is cut to 1 in the integer column.
    EXPECT_EQ(expected.at("nSNPsPerSample"), "1"); // (2 + 1) / 2
    // With the short list first, the target's list has to grow during the merge. With the long one
    // first, its second entry has to survive a partner that has only one.
    for (bool shortFirst : {true, false}) {
        Cell a = count(ev, shortFirst ? sitesOnly : twoSamples), b = count(ev, shortFirst ? twoSamples : sitesOnly);
        ev.merge(a, b);
        EXPECT_EQ(evaltest::rowValues(ev, *a), expected);
    }
}

} // namespace
