// Scoring a window's records and writing them back: which records are
// encoded and predicted, how the scores of a record's rows combine, and what
// the verdict does to each kind of record.
#include "algo/vmodel/DNAModelApply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/model_file.h"
#include "algo/vmodel/model_test_util.h"
#include "base/Exception.h"
#include "readdata/VCFWriter.h"
#include "readdata/scratch.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

using modeltest::EventLine;
using nlohmann::json;
using testing::HasSubstr;
using Prediction = DNAModelApply::Prediction;

const std::string kAlgo = "DNAModelApply";
// The probability of the class a band picks.
const double kWin = std::exp(10.0) / (std::exp(10.0) + 3);

VCFHeader header(bool gvcf)
{
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addStandardFormat("GT");
    if (gvcf) {
        h.addDefinition("ALT", "NON_REF", "Description", "\"Any other allele\"", static_cast<const char*>(nullptr));
        h.addMeta("GVCFBlock0-20", "minGQ=0(inclusive),maxGQ=20(exclusive)");
    }
    h.addSample("S");
    return h;
}

class ScoringTest : public testing::Test {
protected:
    void SetUp() override
    {
        testutil::useRepositoryModelKeys();
        unsetenv("dbgloc");
    }
    void TearDown() override { unsetenv("dbgloc"); }

    // A model over QUAL alone: SNPs take the band's number as class, INDELs
    // the reverse; mirror mode as given.
    void load(DNAModelApply::ModelInfo& info, const VCFHeader& h, const std::string& mirror, int ploidy,
              const std::string& indelFeature = "QUAL")
    {
        json doc = {{"model_ID", ""},
                    {"algo_name", "Haplotyper"},
                    {"algo_param", ""},
                    {"model_version", 20220301},
                    {"model_params", {{"mirror", mirror}}},
                    {"SNP_features", {"QUAL"}},
                    {"INDEL_features", {indelFeature}},
                    {"SNP_model", modeltest::qualBooster({0, 1, 2, 3})},
                    {"INDEL_model", modeltest::qualBooster({3, 2, 1, 0})}};
        const std::string path = dir.file("m" + std::to_string(count++) + ".model");
        ASSERT_TRUE(writeModelFile(path, "##Created on 2022-03-01 by Quorvane Inc\n", doc.dump()));
        info.load(path, h, kAlgo);
        info.ploidy = ploidy;
    }

    // The data lines that writeRecords writes.
    std::string written(DNAModelApply::Predictor& p, const VCFHeader& h, const std::vector<EventLine*>& lines,
                        const std::vector<Prediction>& predictions)
    {
        const std::string path = dir.file("o" + std::to_string(count++) + ".vcf");
        VCFWriter writer(kAlgo);
        writer.open(path);
        VCFHeader copy = h;
        writer.writeHeader(copy);
        writer.beginContig("c1");
        DNAModelApply::Predictor::Events events;
        for (EventLine* l : lines)
            events.push_back(&l->event);
        p.writeRecords(writer, events, predictions);
        writer.close();
        std::string data;
        std::istringstream in(testutil::readFile(path));
        for (std::string line; std::getline(in, line);)
            if (line[0] != '#')
                data += line + "\n";
        return data;
    }

    ScratchDir dir{"model_scoring"};
    int count = 0;
};

Prediction scored(int16_t best, std::vector<double> prob, int a = 1, int b = 2, int16_t rows = 1)
{
    Prediction p;
    p.rows = rows;
    p.best = best;
    p.rowOrAlleles = a * 65536 + b;
    for (size_t i = 0; i < prob.size(); i++)
        p.prob[i] = prob[i];
    return p;
}

TEST_F(ScoringTest, TheVerdictOnAnOrdinaryRecord)
{
    const VCFHeader h = header(false);
    struct Case {
        const char* what;
        std::string columns; // ALT to the sample
        Prediction p;
        std::string expected;
    };
    const Prediction unscored = [] {
        Prediction p;
        p.rowOrAlleles = -1;
        return p;
    }();
    const Case cases[] = {
        {"rejected: PASS gives way, GT stays", "C\t50\tPASS\tDP=3\tGT\t0/1", scored(0, {0.8, 0.2}),
         "C\t50.00\tMLrejected\tDP=3;ML_PROB=0.80\tGT\t0/1"},
        {"rejected: other filters stay", "C\t50\tq10;LowQual\tDP=3\tGT\t0/1", scored(0, {0.8}),
         "C\t50.00\tLowQual;MLrejected;q10\tDP=3;ML_PROB=0.80\tGT\t0/1"},
        {"variant class rewrites GT", "C\t50\tPASS\tDP=3\tGT\t0/1", scored(2, {0.014, 0.1, 0.8}),
         "C\t50.00\tPASS\tDP=3;ML_PROB=0.01\tGT\t1/1"},
        {"the alleles of the row", "C,G\t50\t.\t.\tGT\t0/2", scored(2, {0.1, 0, 0.9}, 2, 3),
         "C,G\t50.00\t.\tML_PROB=0.10\tGT\t2/2"},
        {"1/2 with one row keeps GT", "C,G\t50\tPASS\t.\tGT\t1/2", scored(4, {0.1, 0, 0, 0, 0.9}),
         "C,G\t50.00\tPASS\tML_PROB=0.10\tGT\t1/2"},
        {"1/2 with two rows takes the model's", "C,G\t50\tPASS\t.\tGT\t1/2", scored(2, {0.1, 0, 0.9}, 1, 2, 2),
         "C,G\t50.00\tPASS\tML_PROB=0.10\tGT\t1/1"},
        {"another GT with two rows keeps it", "C,G\t50\tPASS\t.\tGT\t2/1", scored(1, {0.1, 0.9}, 1, 2, 2),
         "C,G\t50.00\tPASS\tML_PROB=0.10\tGT\t2/1"},
        {"a pair past the alleles keeps GT", "C\t50\tPASS\t.\tGT\t0|1", scored(4, {0.1, 0, 0, 0, 0.9}),
         "C\t50.00\tPASS\tML_PROB=0.10\tGT\t0|1"},
        {"a refused record gets 0.00 only", "C\t50\tPASS\tDP=3\tGT\t0/1", unscored,
         "C\t50.00\tPASS\tDP=3;ML_PROB=0.00\tGT\t0/1"},
        {"an old ML_PROB is replaced", "C\t50\tPASS\tML_PROB=0.77;DP=3\tGT\t0/1", scored(1, {0.3, 0.7}),
         "C\t50.00\tPASS\tDP=3;ML_PROB=0.30\tGT\t0/1"},
    };
    DNAModelApply::ModelInfo model;
    load(model, h, "0", 2);
    DNAModelApply::Predictor predictor(kAlgo, h, model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventLine line("c1\t100\t.\tA\t" + c.columns);
        EXPECT_EQ(written(predictor, h, {&line}, {c.p}), "c1\t100\t.\tA\t" + c.expected + "\n");
    }
}

TEST_F(ScoringTest, TheVerdictOnAHaploidRecord)
{
    const VCFHeader h = header(false);
    DNAModelApply::ModelInfo model;
    load(model, h, "0", 1);
    DNAModelApply::Predictor predictor(kAlgo, h, model);
    struct Case {
        int16_t best;
        std::string gt, filter;
    };
    // Class 3 to 5 names a pair of alleles: one allele cannot take it.
    const Case cases[] = {{0, "0", "MLrejected"}, {1, "1", "PASS"}, {2, "0", "PASS"}, {4, "0", "PASS"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.best);
        EventLine line("c1\t100\t.\tA\tC\t50\tPASS\t.\tGT\t0");
        std::vector<double> prob(6, 0.0);
        prob[0] = 0.25;
        EXPECT_EQ(written(predictor, h, {&line}, {scored(c.best, prob, 1, 2)}),
                  "c1\t100\t.\tA\tC\t50.00\t" + c.filter + "\tML_PROB=0.25\tGT\t" + c.gt + "\n");
    }
}

TEST_F(ScoringTest, TheVerdictOnAGvcfRecord)
{
    const VCFHeader h = header(true);
    struct Case {
        const char* what;
        std::string columns; // ALT to the sample
        Prediction p;
        std::string expected;
    };
    const Case cases[] = {
        {"values rounded to three digits", "C,<NON_REF>\t50\t.\t.\tGT:ML\t0/1:9,9,9",
         scored(1, {0.12345, 0.9996, 0.0004, 0.3, 0.2, 0.1}, 1, 3),
         "C,<NON_REF>\t50.00\t.\t.\tGT:ML\t0/1:0.123,1,0,0,0,0"},
        {"b past two alleles: its entries dropped", "C\t50\t.\t.\tGT\t0/1", scored(1, {0.1, 0.6, 0.3}, 1, 2),
         "C\t50.00\t.\t.\tGT:ML\t0/1:0.1,0.6,0.3"},
        {"class 3 keeps GT", "C\t50\t.\t.\tGT\t0/1", scored(3, {0.1, 0.2, 0.3, 0.4}, 1, 2),
         "C\t50.00\t.\t.\tGT:ML\t0/1:0.1,0.2,0.3"},
        {"class 4 keeps GT", "C\t50\t.\t.\tGT\t0/1", scored(4, {0.1, 0.2, 0.3, 0, 0.4}, 1, 2),
         "C\t50.00\t.\t.\tGT:ML\t0/1:0.1,0.2,0.3"},
        {"class 5 keeps GT", "C\t50\t.\t.\tGT\t1/1", scored(5, {0.1, 0.2, 0.3, 0, 0, 0.4}, 1, 2),
         "C\t50.00\t.\t.\tGT:ML\t1/1:0.1,0.2,0.3"},
        {"class 2 rewrites GT", "C\t50\t.\t.\tGT\t0/1", scored(2, {0.1, 0.2, 0.7}, 1, 2),
         "C\t50.00\t.\t.\tGT:ML\t1/1:0.1,0.2,0.7"},
        {"both mirrored rows 0/0", "C,G,<NON_REF>\t50\t.\t.\tGT\t1/2", scored(0, {1}, 1, 2, 2),
         "C,G,<NON_REF>\t50.00\t.\t.\tGT:ML\t0/0:1,0,0,0,0,0,0,0,0,0"},
        {"the pair a/b of three alleles", "C,G,<NON_REF>\t50\t.\t.\tGT\t0/1", scored(4, {0, 0, 0, 0, 1}, 1, 2),
         "C,G,<NON_REF>\t50.00\t.\t.\tGT:ML\t1/2:0,0,0,0,1,0,0,0,0,0"},
        {"no allele called", "C\t50\t.\t.\tGT\t0/0", scored(2, {0.4, 0, 0.6}, 2, 2),
         "C\t50.00\t.\t.\tGT:ML\t0/0:0.4,0,0"},
        {"a record without a row as read", "<NON_REF>\t.\t.\tEND=120\tGT\t0/0", Prediction{0, -1},
         "<NON_REF>\t.\t.\tEND=120\tGT\t0/0"},
    };
    DNAModelApply::ModelInfo model;
    load(model, h, "2", 2);
    DNAModelApply::Predictor predictor(kAlgo, h, model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventLine line("c1\t100\t.\tA\t" + c.columns);
        EXPECT_EQ(written(predictor, h, {&line}, {c.p}), "c1\t100\t.\tA\t" + c.expected + "\n");
    }
}

TEST_F(ScoringTest, TheRowsOfARecordCombine)
{
    const VCFHeader h = header(false);
    DNAModelApply::ModelInfo model;
    load(model, h, "0", 2);
    DNAModelApply::Predictor predictor(kAlgo, h, model);
    struct Case {
        const char* what;
        std::vector<double> scores; // 4 per row
        int16_t best;
        std::vector<double> prob;
    };
    const Case cases[] = {
        {"one row", {0.1, 0.2, 0.3, 0.4}, 4, {0.1, 0.2, 0.3, 0, 0.4, 0}},
        {"a tie goes to the lower class", {0.25, 0.25, 0.25, 0.25}, 0, {0.25, 0.25, 0.25, 0, 0.25, 0}},
        {"both rows 0/0", {0.7, 0.1, 0.1, 0.1, 0.6, 0.2, 0.1, 0.1}, 0, {1, 0, 0, 0, 0, 0}},
        {"0/0, then a variant", {0.7, 0.1, 0.1, 0.1, 0.2, 0.5, 0.2, 0.1}, 3, {0.2, 0, 0, 0.5, 0.1, 0.2}},
        {"two variants, the mirror less sure of 0/0", {0.3, 0.5, 0.1, 0.1, 0.2, 0.1, 0.6, 0.1}, 5,
         {0.2, 0, 0, 0.1, 0.1, 0.6}},
        {"two variants, the first less sure of 0/0", {0.2, 0.5, 0.2, 0.1, 0.3, 0.1, 0.5, 0.1}, 1,
         {0.2, 0.5, 0.2, 0, 0.1, 0}},
        {"a variant, then 0/0", {0.2, 0.5, 0.2, 0.1, 0.7, 0.1, 0.1, 0.1}, 1, {0.2, 0.5, 0.2, 0, 0.1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Prediction> predictions(2);
        std::vector<int32_t> owners(c.scores.size() / 4, 1);
        predictor.mergePredictions(c.scores, owners, predictions);
        EXPECT_EQ(predictions[0].rows, 0);
        EXPECT_EQ(predictions[1].rows, static_cast<int16_t>(owners.size()));
        EXPECT_EQ(predictions[1].best, c.best);
        EXPECT_EQ(std::vector<double>(predictions[1].prob, predictions[1].prob + 6), c.prob);
    }
}

TEST_F(ScoringTest, AWindowPredictsTheRecordsThatStartInIt)
{
    const VCFHeader h = header(false);
    DNAModelApply::ModelInfo model;
    load(model, h, "2", 2);
    DNAModelApply::Predictor predictor(kAlgo, h, model);
    // The window [5000, 6000): one record before the neighbour span, one
    // neighbour before it, records inside, one at its end.
    EventLine far("c1\t3999\t.\tA\tC\t5\t.\t.\tGT\t0/1");
    EventLine before("c1\t4001\t.\tA\tC\t5\t.\t.\tGT\t0/1");
    EventLine snp("c1\t5001\t.\tA\tC\t15\t.\t.\tGT\t0/1");
    EventLine none("c1\t5100\t.\tA\t.\t15\t.\t.\tGT\t0/0");
    EventLine indel("c1\t5200\t.\tAC\tA\t15\t.\t.\tGT\t0/1");
    EventLine mirrored("c1\t5300\t.\tA\tC,G\t25\t.\t.\tGT\t1/2");
    EventLine after("c1\t6001\t.\tA\tC\t35\t.\t.\tGT\t0/1");
    DNAModelApply::Predictor::Events events;
    for (EventLine* l : {&far, &before, &snp, &none, &indel, &mirrored, &after})
        events.push_back(&l->event);
    std::vector<Prediction> out;
    predictor.predict("c1", 5000, 6000, events, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].eventIndex, 2);
    EXPECT_EQ(out[0].rowOrAlleles, 1 * 65536 + 2);
    EXPECT_EQ(out[0].rows, 1);
    EXPECT_EQ(out[0].best, 1);
    EXPECT_NEAR(out[0].prob[1], kWin, 1e-12);
    EXPECT_EQ(out[1].eventIndex, 3);
    EXPECT_EQ(out[1].rows, 0);
    EXPECT_EQ(out[1].rowOrAlleles, -1);
    EXPECT_EQ(out[2].eventIndex, 4);
    EXPECT_EQ(out[2].best, 2); // the INDEL booster's class for the band
    EXPECT_EQ(out[3].eventIndex, 5);
    EXPECT_EQ(out[3].rows, 2);

    // The records predict parsed are written as a fresh parse writes them,
    // and a second write does not rewrite them twice.
    DNAModelApply::Predictor fresh(kAlgo, h, model);
    const std::vector<EventLine*> lines = {&far, &before, &snp, &none, &indel, &mirrored, &after};
    const std::string expected = written(fresh, h, lines, out);
    EXPECT_THAT(expected, HasSubstr("AC\tA\t15.00\t.\tML_PROB=0.00\tGT\t1/1\n"));
    EXPECT_EQ(written(predictor, h, lines, out), expected);
    EXPECT_EQ(written(predictor, h, lines, out), expected);
    // Predictions of other records than those predicted: each is parsed.
    std::vector<Prediction> shifted = out;
    for (Prediction& p : shifted)
        p.eventIndex = p.eventIndex == 5 ? 6 : p.eventIndex;
    predictor.predict("c1", 5000, 6000, events, out);
    EXPECT_EQ(written(predictor, h, lines, shifted), written(fresh, h, lines, shifted));

    // Every record from 1000 bases before the window on is encoded, so its
    // ploidy is checked; an earlier one is not.
    EventLine haploidFar("c1\t4000\t.\tA\tC\t5\t.\t.\tGT\t1");
    EventLine haploidNear("c1\t4001\t.\tA\tC\t5\t.\t.\tGT\t1");
    EventLine haploidAfter("c1\t6900\t.\tA\tC\t5\t.\t.\tGT\t1");
    predictor.predict("c1", 5000, 6000, {&haploidFar.event, &snp.event}, out);
    EXPECT_EQ(out.size(), 1u);
    for (EventLine* l : {&haploidNear, &haploidAfter}) {
        try {
            predictor.predict("c1", 5000, 6000, {&snp.event, &l->event}, out);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error: DNAModelApply: Inconsistent ploidy at c1:" + std::to_string(l->event.start + 1));
        }
    }
    predictor.predict("c1", 5000, 6000, {}, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(ScoringTest, DebugLociPrintTheirRowsAndScores)
{
    const VCFHeader h = header(false);
    EventLine snp("c1\t5001\t.\tA\tC\t15\t.\t.\tGT\t0/1");
    EventLine mirrored("c1\t5300\t.\tA\tC,G\t25\t.\t.\tGT\t1/2");
    struct Case {
        const char* dbgloc;
        int events, preds;
    };
    const Case cases[] = {{"*", 3, 3}, {"c1:5300-5300#2", 2, 2}, {"c2:1-9000,c1:5002-5299", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbgloc);
        setenv("dbgloc", c.dbgloc, 1);
        DNAModelApply::ModelInfo model;
        load(model, h, "2", 2);
        DNAModelApply::Predictor predictor(kAlgo, h, model);
        std::vector<Prediction> out;
        testing::internal::CaptureStderr();
        predictor.predict("c1", 5000, 6000, {&snp.event, &mirrored.event}, out);
        const std::string err = testing::internal::GetCapturedStderr();
        int events = 0, preds = 0;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            events += line.rfind("Event ", 0) == 0;
            preds += line.rfind("Pred ", 0) == 0;
        }
        EXPECT_EQ(events, c.events) << err;
        EXPECT_EQ(preds, c.preds) << err;
        if (c.events == 3) {
            EXPECT_THAT(err, HasSubstr("Event 0/0 c1:5001 1/2 0,QUAL=15\n"));
            EXPECT_THAT(err, HasSubstr("Event 1/1 c1:5300 2/1 0,QUAL=25\n"));
            EXPECT_THAT(err, HasSubstr("Pred 1/1 "));
        }
    }
}

// Both rows of a two-allele indel take their repeat-unit features from the
// record's unit, as training does: the mirror is not made from the first
// row, whose unit text the context features have replaced by its length.
TEST_F(ScoringTest, AMirroredIndelRowReadsTheRepeatUnitAsRecorded)
{
    const VCFHeader h = header(false);
    EventLine indel("c1\t5300\t.\tA\tAACGTT,AACGTTACGTT\t25\t.\tRU=ACGTT;RPA=1,2,3\tGT\t1/2");
    setenv("dbgloc", "*", 1);
    DNAModelApply::ModelInfo model;
    load(model, h, "2", 2, "RU_T_r");
    DNAModelApply::Predictor predictor(kAlgo, h, model);
    std::vector<Prediction> out;
    testing::internal::CaptureStderr();
    predictor.predict("c1", 5000, 6000, {&indel.event}, out);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two T of five: (2 + 0.25) / 6.
    EXPECT_THAT(err, HasSubstr("Event 0/0 c1:5300 1/2 0,RU_T_r=0.375\n"));
    EXPECT_THAT(err, HasSubstr("Event 0/1 c1:5300 2/1 0,RU_T_r=0.375\n"));
}

} // namespace
