// Training rows: labels from a truth set, labels a record carries itself,
// and the matrix line of a row.
#include "algo/vmodel/training_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "model_test_util.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

// Checks, by tables of cases, the steps that turn a VCF record into a labelled training row.
// Genotype alleles are counted, alleles are matched across different spellings, and
// tallyAgainstTruth makes a tally that truthLabel and mirroredTruthLabel turn into labels, where
// -1 means no label. A label can also come from the record's own LABEL. For the matrix line,
// encodeTrainingRow fills the row, the caller sets its label, and formatTrainingRow prints it.
TEST(CountGenotypeAlleles, AddsTheAllelesAGenotypeNames)
{
    struct Case {
        const char* gt;
        size_t alleles;
        std::vector<int32_t> counts; // empty: refused
    };
    // Slot i counts copies of allele i, with REF in slot 0, so 0/2 among three alleles gives 1, 0,
    // 1. A dot adds nothing. 10/1 shows that an index is read as a whole number: digit by digit it
    // would fit three alleles.
    const Case cases[] = {
        {"0/1", 2, {1, 1}},
        {"1|1", 2, {0, 2}},
        {"./.", 2, {0, 0}},
        {"1", 2, {0, 1}},
        {"0/2", 3, {1, 0, 1}},
        {"1/2", 3, {0, 1, 1}},
        {"./1", 2, {0, 1}},
        {"10/1", 3, {}}, // past the alleles
        {"0/2", 2, {}},
        {"0/x", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gt);
        // The vector's size tells the function how many alleles exist, so it has to be sized
        // before the call.
        std::vector<int32_t> counts(c.alleles, 0);
        const bool ok = countGenotypeAlleles(c.gt, counts);
        EXPECT_EQ(ok, !c.counts.empty());
        // After a refusal the counts are not looked at, so a caller should not rely on them
        // either.
        if (ok) {
            EXPECT_EQ(counts, c.counts);
        }
    }
}

TEST(SameAllele, MatchesOneChangeWrittenWithMoreOrFewerReferenceBases)
{
    struct Case {
        const char *r, *t, *s, *a;
        bool same;
    };
    // A row holds the truth's REF and ALT, then the call's. ACT>A and ACTG>AG match because adding
    // the same G to both truth alleles gives the call's pair. ACTG>AT fails, since A with a G
    // added is AG.
    const Case cases[] = {
        {"A", "C", "A", "C", true},
        {"A", "C", "A", "G", false},
        {"ACT", "A", "ACTG", "AG", true}, // truth deletion, call with a base more
        {"ACTG", "AG", "ACT", "A", true},
        {"ACT", "A", "ACTG", "AT", false},
        {"A", "AT", "AC", "ATC", true}, // insertion, call with a base more
        {"A", "AT", "AC", "AGC", false},
        {"AC", "A", "A", "C", false}, // a deletion is no SNP
        {"ACT", "A", "AC", "A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.r) + ">" + c.t + " vs " + c.s + ">" + c.a);
        EXPECT_EQ(sameAllele(c.r, c.t, c.s, c.a), c.same);
    }
}

TEST(TruthLabel, LabelsEachKindOfTruthRecord)
{
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        std::string gt;
        std::vector<TruthCall> truth;
        int ploidy;
        // Copies of the first ALT, 0 to 2, or 3 for one copy of each of two ALTs; -1 when no label
        // can be given.
        int32_t label;
        // The label seen from the second ALT. Truth 1/1 of the second ALT gives label 0 and
        // mirrored label 2.
        int32_t mirrored; // for two ALTs
    };
    // A TP takes the label from the call's own genotype: call 0/1 with truth 1/1 gives 1. An FP
    // takes it from the truth's: the same pair gives 2. In the last row the search has to end at
    // the TP, because counting the FP as well would make three ALT copies, which have no label.
    const Case cases[] = {
        {"TP 0/1", "A", {"C"}, "0/1", {{"A", {"C"}, "TP", "1/1"}}, 2, 1, -1},
        {"TP 1/1", "A", {"C"}, "1/1", {{"A", {"C"}, "TP", "0/1"}}, 2, 2, -1},
        {"TP 1/2", "A", {"C", "G"}, "1/2", {{"A", {"C"}, "TP", "."}}, 2, 3, 3},
        {"FP ./.", "A", {"C"}, "0/1", {{"A", {"C"}, "FP", "./."}}, 2, 0, -1},
        {"FP 0/0", "A", {"C"}, "0/1", {{"A", {"C"}, "FP", "0/0"}}, 2, 0, -1},
        {"FP with an allele the call lacks", "A", {"C"}, "0/1", {{"A", {"G"}, "FP", "0/1"}}, 2, -1, -1},
        {"FP with an unmatched allele no copy of", "A", {"C"}, "0/1", {{"A", {"C", "G"}, "FP", "0/1"}}, 2, 1, -1},
        {"deletion written longer", "ACTG", {"AG"}, "0/1", {{"ACT", {"A"}, "FP", "1/1"}}, 2, 2, -1},
        {"no decision", "A", {"C"}, "0/1", {{"A", {"C"}, ".", "1/1"}}, 2, -1, -1},
        {"three ALTs", "A", {"C", "G", "T"}, "0/1", {{"A", {"C"}, "TP", "."}}, 2, -1, -1},
        {"two ALTs, truth 0/1", "A", {"C", "G"}, "1/2", {{"A", {"C"}, "FP", "0/1"}}, 2, 1, 0},
        {"two ALTs, truth 0/1, haploid", "A", {"C", "G"}, "1", {{"A", {"C"}, "FP", "0/1"}}, 1, 1, 0},
        {"two ALTs, truth 1/1 of the second", "A", {"C", "G"}, "1/2", {{"A", {"G"}, "FP", "1/1"}}, 2, 0, 2},
        {"three ALT copies", "A", {"C"}, "0/1", {{"A", {"C"}, "FP", "1/1"}, {"A", {"C"}, "FP", "0/1"}}, 2, -1, -1},
        {"truth GT past its alleles", "A", {"C"}, "0/1", {{"A", {"C"}, "FP", "0/2"}}, 2, -1, -1},
        {"TP GT past the record's alleles", "A", {"C"}, "0/3", {{"A", {"C"}, "TP", "."}}, 2, -1, -1},
        {"TP stops the search", "A", {"C"}, "0/1",
         {{"A", {"C"}, "TP", "."}, {"A", {"C"}, "FP", "1/1"}}, 2, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AlleleTally tally = tallyAgainstTruth(c.ref, c.alts, c.gt, c.truth);
        EXPECT_EQ(truthLabel(tally, c.ploidy), c.label);
        // The mirrored value is compared just for records with two ALTs; in the other rows it
        // plays no part.
        if (c.alts.size() == 2) {
            EXPECT_EQ(mirroredTruthLabel(tally), c.mirrored);
        }
    }
}

TEST(ReadLabel, TakesIntegersFromMinusOneToThree)
{
    struct Case {
        const char* value; // null: no LABEL
        bool ok;
        int32_t label;
    };
    // A missing LABEL is accepted and reads as -1, while 1.5 and 1x are refused because the whole
    // value has to be an integer.
    const Case cases[] = {
        {nullptr, true, -1}, {"", true, -1}, {"2", true, 2}, {"0", true, 0}, {"-1", true, -1}, {"3", true, 3},
        {"4", false, 0},     {"-2", false, 0}, {"1.5", false, 0}, {"x", false, 0}, {"1x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        VCFRecord record;
        if (c.value)
            record.info["LABEL"] = {c.value};
        // 99 lies outside the accepted range, so a call that reports success without setting the
        // label is caught.
        int32_t label = 99;
        EXPECT_EQ(readLabel(record, label), c.ok);
        if (c.ok) {
            EXPECT_EQ(label, c.label);
        }
    }
}

TEST(TrainingRow, IsTheLabelThenTheClassColumnsAsAStreamPrintsThem)
{
    // The first list holds the SNP columns, the second the indel columns.
    DNAModelData data(20220301, {}, {"QUAL", "QD", "DP"}, {"QD", "FS"});
    VCFHeader header;
    header.addSample("S1");
    struct Case {
        const char* line;
        std::string text;
    };
    // The SNP prints QUAL, QD and DP, with 1234567.5 cut to six significant digits. The deletion
    // prints QD and FS, and its QUAL of 3 is left out because the indel list does not name it.
    const Case cases[] = {
        {"c1\t10\t.\tA\tC\t50.25\tPASS\tQD=1234567.5;DP=7\tGT\t0/1", "1,50.25,1.23457e+06,7"},
        {"c1\t10\t.\tAC\tA\t3\tPASS\tQD=0.0001;FS=2\tGT\t0/1", "1,0.0001,2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        modeltest::EventLine event(c.line);
        VCFRecord record;
        FeatureRecord row;
        ASSERT_TRUE(encodeTrainingRow(data, event.event, header, record, row));
        // Encoding does not supply the label here, so it is set between the two calls.
        row.label = 1;
        std::string text;
        formatTrainingRow(data, row, text);
        EXPECT_EQ(text, c.text);
    }
    // No called ALT: refused.
    modeltest::EventLine none("c1\t10\t.\tA\t.\t50\tPASS\tQD=1\tGT\t0/0");
    VCFRecord record;
    FeatureRecord row;
    EXPECT_FALSE(encodeTrainingRow(data, none.event, header, record, row));
}

} // namespace
