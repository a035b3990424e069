/*
 * Loads model documents through DNAModelApply and checks what a load derives, refuses and shares.
 * Most documents start from baseDocument(), which loads as it stands, get a few keys changed, and
 * are written as sealed model files by the fixture. ModelInfo::load then checks the keys, the
 * boosters and the feature lists, and compares the model ID with the input's VCF header.
 * LoadedModel holds the part that does not depend on an input, so one object can serve several
 * ModelInfo objects. The debug setting dbgloc is taken from the environment during a load and must
 * be set before it.
 */
#include "algo/vmodel/DNAModelApply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/gbt_model.h"
#include "algo/vmodel/model_file.h"
#include "algo/vmodel/model_test_util.h"
#include "base/Exception.h"
#include "readdata/VCFHeader.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::MatchesRegex;

// Passed to every load and expected back as the prefix of the error messages.
const char kAlgo[] = "DNAModelApply";

// The smallest document that loads: five required keys and nothing optional. The empty model_ID
// fits every input, and the boosters take 71 and 74 features because the default SNP and INDEL
// lists have those lengths. A test that changes a feature list must therefore also change its
// booster.
json baseDocument()
{
    return {{"model_ID", ""},
            {"algo_name", "Haplotyper"},
            {"algo_param", "--emit_conf 10"},
            {"SNP_model", modeltest::boosterText(71)},
            {"INDEL_model", modeltest::boosterText(74)}};
}

// With a null modelId the header has no model ID line at all, which is a different case from a
// line that does not match. The single sample goes with the one sample column of the record lines
// in the ploidy test.
VCFHeader inputHeader(const char* modelId = nullptr)
{
    VCFHeader h;
    h.addSample("S");
    if (modelId)
        h.addMeta("QuorvaneModelID", modelId);
    return h;
}

class ModelLoadingTest : public testing::Test {
protected:
    void SetUp() override
    {
        testutil::useRepositoryModelKeys();
        // A dbgloc from the caller's shell would change debugLevel and debugRegions; TearDown()
        // clears it again so that a test's own value does not reach later tests.
        unsetenv("dbgloc");
    }
    void TearDown() override { unsetenv("dbgloc"); }

    // Takes any text, so broken JSON can be sealed in a file that decodes well. Callers wrap
    // literals in std::string because a bare literal converts equally well to json, which would
    // make the two overloads ambiguous.
    std::string write(const std::string& text)
    {
        std::string path = dir.file("m" + std::to_string(count++) + ".model");
        EXPECT_TRUE(writeModelFile(path, "##Created on 2022-03-01 by Quorvane Inc\n", text));
        return path;
    }
    std::string write(const json& doc) { return write(doc.dump()); }

    // The message of the load's exception, "" when it loads; kind tells
    // which class it was.
    std::string loadError(const std::string& path, const VCFHeader& header, std::string* kind = nullptr)
    {
        DNAModelApply::ModelInfo info;
        // What the load prints is caught and thrown away, since only the exception is compared
        // here. An exception of another class is not caught and fails the test.
        testing::internal::CaptureStderr();
        std::string what;
        try {
            info.load(path, header, kAlgo);
        } catch (const RuntimeError& e) {
            what = e.what();
            if (kind)
                *kind = "RuntimeError";
        } catch (const InvalidArgument& e) {
            what = e.what();
            if (kind)
                *kind = "InvalidArgument";
        }
        testing::internal::GetCapturedStderr();
        return what;
    }

    ScratchDir dir{"model_loading"};
    int count = 0;
};

TEST_F(ModelLoadingTest, LoadsADocumentAndItsBoosters)
{
    json doc = baseDocument();
    // The newest version accepted here; the table of refusals below shows 20220302 being turned
    // down.
    doc["model_version"] = 20220301;
    doc["model_params"] = {{"mirror", "0"}, {"other", "x"}};
    doc["SNP_features"] = {"QUAL", "DP", "AC"};
    // Keys the loader does not know must not stop a load.
    doc["unknown_key"] = {1, 2};
    // Three features to match the three names in SNP_features; a different count would be refused.
    doc["SNP_model"] = modeltest::boosterText(3);
    const std::string path = write(doc);
    VCFHeader header = inputHeader();
    header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");

    DNAModelApply::ModelInfo info;
    info.load(path, header, kAlgo);
    EXPECT_EQ(info.modelId, "");
    EXPECT_EQ(info.modelVersion, 20220301u);
    ASSERT_TRUE(info.snpBooster && info.indelBooster);
    EXPECT_EQ(info.snpBooster->featureCount(), 3);
    EXPECT_EQ(info.indelBooster->featureCount(), 74);
    EXPECT_EQ(info.modelParams, (std::map<std::string, std::string>{{"mirror", "0"}, {"other", "x"}}));
    EXPECT_TRUE(info.hasDB);
    // The load sees only the header and no record, so the ploidy stays 0.
    EXPECT_EQ(info.ploidy, 0);
    EXPECT_FALSE(info.isGVCF);
    EXPECT_EQ(info.debugLevel, 0);
    EXPECT_EQ(info.modelData.version, 20220301u);
    EXPECT_EQ(info.modelData.mirror, 0);
    // The names become columns in list order: DP, the second, resolves to index 6, and AC, the
    // third, is marked categorical.
    ASSERT_EQ(info.modelData.snpColumns.size(), 3u);
    EXPECT_EQ(info.modelData.snpColumns[1].index, 6);
    EXPECT_EQ(info.modelData.snpColumns[2].categorical, 1);
    EXPECT_EQ(info.modelData.indelColumns.size(), 74u);
    ASSERT_TRUE(info.snpBooster && info.indelBooster);
    EXPECT_EQ(info.snpBooster->featureCount(), 3);
    EXPECT_EQ(info.indelBooster->featureCount(), 74);

    // Without a version, parameters or feature lists: version 0, the
    // default lists, and no DB in the header.
    DNAModelApply::ModelInfo plain;
    plain.load(write(baseDocument()), inputHeader(), kAlgo);
    EXPECT_EQ(plain.modelVersion, 0u);
    EXPECT_TRUE(plain.modelParams.empty());
    EXPECT_EQ(plain.modelData.snpColumns.size(), 71u);
    EXPECT_FALSE(plain.hasDB);
}

TEST_F(ModelLoadingTest, RefusesEveryFaultOfTheTable)
{
    // Removes one key, to show that each of the five is required by itself.
    auto without = [](const char* key) {
        json d = baseDocument();
        d.erase(key);
        return d;
    };
    // Sets one key, replacing the base value or adding an optional key. A JSON null counts as
    // present, so it is refused for its type and not as missing.
    auto with = [](const char* key, json value) {
        json d = baseDocument();
        d[key] = value;
        return d;
    };
    // Each path is a function, so a file is written only when its case runs. Every row breaks one
    // thing in a document that would otherwise load: a 71-feature INDEL booster, for example,
    // meets the default list of 74 names, and boosterText(74, 3) has the right features but one
    // class too few.
    struct Case {
        std::function<std::string()> path;
        const char* kind;
        std::string message; // after "DNAModelApply: The model file <path>"
    } cases[] = {
        {[&] { return dir.file("absent.model"); }, "RuntimeError", "!Failed to load model file"},
        {[&] { return std::string(dir.path()); }, "RuntimeError", "!Failed to load model file"},
        {[&] { return write(std::string("{\"model_ID\": ")); }, "RuntimeError", " is corrupted, [json.exception.parse_error"},
        {[&] { return write(std::string("")); }, "RuntimeError", " is corrupted, "},
        {[&] { return write(json::array({1})); }, "RuntimeError", " is invalid, some required parameters are missing"},
        {[&] { return write(without("model_ID")); }, "RuntimeError", " is invalid, some required parameters are missing"},
        {[&] { return write(without("algo_name")); }, "RuntimeError", " is invalid, some required parameters are missing"},
        {[&] { return write(without("algo_param")); }, "RuntimeError", " is invalid, some required parameters are missing"},
        {[&] { return write(without("SNP_model")); }, "RuntimeError", " is invalid, some required parameters are missing"},
        {[&] { return write(without("INDEL_model")); }, "RuntimeError", " is invalid, some required parameters are missing"},
        {[&] { return write(with("model_version", 20220302)); }, "RuntimeError", " version 20220302 is not supported"},
        // Types: the key named.
        {[&] { return write(with("model_ID", 5)); }, "RuntimeError", " is invalid, \"model_ID\" is not a string"},
        {[&] { return write(with("SNP_model", json::array())); }, "RuntimeError", " is invalid, \"SNP_model\" is not a string"},
        {[&] { return write(with("INDEL_model", nullptr)); }, "RuntimeError", " is invalid, \"INDEL_model\" is not a string"},
        {[&] { return write(with("SNP_features", "QUAL")); }, "RuntimeError", " is invalid, \"SNP_features\" is not a list of strings"},
        {[&] { return write(with("INDEL_features", {"QUAL", 2})); }, "RuntimeError", " is invalid, \"INDEL_features\" is not a list of strings"},
        {[&] { return write(with("model_params", {{"mirror", 1}})); }, "RuntimeError", " is invalid, \"model_params.mirror\" is not a string"},
        {[&] { return write(with("model_params", "mirror=1")); }, "RuntimeError", " is invalid, \"model_params\" is not an object of strings"},
        {[&] { return write(with("model_version", "20220301")); }, "RuntimeError", " is invalid, \"model_version\" is not an unsigned integer"},
        {[&] { return write(with("model_version", -1)); }, "RuntimeError", " is invalid, \"model_version\" is not an unsigned integer"},
        // Boosters: named, and checked against what scoring needs.
        {[&] { return write(with("SNP_model", "not a model")); }, "RuntimeError", " is invalid, its SNP model does not load: no \"end of trees\""},
        {[&] { return write(with("INDEL_model", modeltest::boosterText(74, 3))); }, "RuntimeError", " is invalid, its INDEL model has 3 classes, not 4"},
        {[&] { return write(with("INDEL_model", modeltest::boosterText(71))); }, "RuntimeError", " is invalid, its INDEL model takes 71 features where its feature list has 74"},
        {[&] { return write(with("SNP_features", {"QUAL", "NOT_A_FEATURE"})); }, "InvalidArgument", "!DNAModel: model file does not match the software version."},
    };
    for (const Case& c : cases) {
        // Called once and kept: a second call would write another file under a new name, and the
        // message would not contain that path.
        const std::string path = c.path();
        SCOPED_TRACE(path + c.message);
        std::string kind;
        const std::string what = loadError(path, inputHeader(), &kind);
        EXPECT_EQ(kind, c.kind);
        // "!" marks a message that does not name the file.
        if (c.message[0] == '!')
            EXPECT_THAT(what, HasSubstr(c.message.substr(1)));
        else
            EXPECT_THAT(what, HasSubstr(std::string(kAlgo) + ": The model file " + path + c.message));
        // This message is marked "!" because it lacks the usual "The model file" wording, but it
        // does give the path, which is checked here.
        if (c.message == "!Failed to load model file") {
            EXPECT_THAT(what, HasSubstr("DNAModelApply: Failed to load model file " + path));
        }
    }
}

TEST_F(ModelLoadingTest, MatchesTheModelIdOfTheInput)
{
    // An empty ID in the model accepts every input, with or without an ID line. Otherwise the
    // whole string must be equal, letter case included: m1 against m10 is tried in both directions
    // so that a comparison of prefixes would fail one of them.
    struct Case {
        const char* model;
        const char* input; // null: no QuorvaneModelID line
        const char* message;
    } cases[] = {
        {"", nullptr, ""},
        {"", "other", ""},
        {"m1", "m1", ""},
        {"m1", nullptr, "DNAModelApply: The Dravolin output VCF does not contain a model ID. Please include the "
                        "model file when running Dravolin."},
        {"m1", "m10", "DNAModelApply: The Model ID does not match. Please check your VCF input."},
        {"m10", "m1", "DNAModelApply: The Model ID does not match. Please check your VCF input."},
        {"m1", "M1", "DNAModelApply: The Model ID does not match. Please check your VCF input."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " / " + (c.input ? c.input : "none"));
        json doc = baseDocument();
        doc["model_ID"] = c.model;
        std::string kind;
        const std::string what = loadError(write(doc), inputHeader(c.input), &kind);
        // An empty message stands for a load that succeeds, for which loadError() returns "".
        if (*c.message) {
            EXPECT_EQ(kind, "InvalidArgument");
            EXPECT_THAT(what, HasSubstr(c.message));
        } else {
            EXPECT_EQ(what, "");
        }
    }
    // The first line with the key counts.
    VCFHeader two = inputHeader("m1");
    two.addMeta("QuorvaneModelID", "m2");
    json doc = baseDocument();
    doc["model_ID"] = "m2";
    EXPECT_THAT(loadError(write(doc), two), HasSubstr("The Model ID does not match"));
}

TEST_F(ModelLoadingTest, ADocumentParsedOnceServesEveryInput)
{
    json doc = baseDocument();
    doc["model_ID"] = "m1";
    doc["model_params"] = {{"other", "x"}};
    const std::string path = write(doc);
    // The two ways to a LoadedModel, from the sealed file and from a document already parsed, must
    // give the same fields.
    auto fromFile = DNAModelApply::LoadedModel::read(path, kAlgo);
    // Parsing the dump gives the values the types they would have after reading a file;
    // nlohmann::json, for one, stores a number set from an int as signed but parses a non-negative
    // one as unsigned.
    auto handed = DNAModelApply::LoadedModel::fromDocument(json::parse(doc.dump()), path, kAlgo);
    EXPECT_EQ(handed->modelId, fromFile->modelId);
    EXPECT_EQ(handed->snpModelText, fromFile->snpModelText);
    EXPECT_EQ(handed->indelFeatures, fromFile->indelFeatures);
    EXPECT_EQ(handed->modelParams, fromFile->modelParams);

    // The boosters are shared, and each input is still checked.
    DNAModelApply::ModelInfo a, b;
    a.load(*handed, inputHeader("m1"), kAlgo);
    b.load(*handed, inputHeader("m1"), kAlgo);
    // Comparing the raw pointers shows that both inputs use the very boosters of the LoadedModel
    // and not equal copies.
    EXPECT_EQ(a.snpBooster.get(), handed->snpBooster.get());
    EXPECT_EQ(b.indelBooster.get(), handed->indelBooster.get());
    // The same LoadedModel has already served two inputs with ID m1; that must not let an input
    // with m2 through.
    DNAModelApply::ModelInfo c;
    EXPECT_THROW(c.load(*handed, inputHeader("m2"), kAlgo), InvalidArgument);

    // A document handed over directly goes through the same check for required keys as one from a
    // file.
    doc.erase("SNP_model");
    try {
        DNAModelApply::LoadedModel::fromDocument(doc, path, kAlgo);
        ADD_FAILURE() << "a document without its SNP model loaded";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("some required parameters are missing"));
    }
}

TEST_F(ModelLoadingTest, OldModelsWithRpaMirrorIndelsOnly)
{
    // The 74 default names plus RPA_0 make 75, and the booster in the loop is sized from this list
    // so that the feature counts agree.
    std::vector<std::string> withRpa = DNAModelData::defaultIndelFeatures();
    withRpa.push_back("RPA_0");
    // Up to version 20220111, a model whose INDEL list has RPA_0 gets mirror 1 whatever its own
    // parameter says: "2", "0" and none all become "1". Without RPA_0 the parameter stands. At
    // 20220112 RPA_0 no longer matters: "0" is kept, and with no parameter the value is 2, where
    // 20220111 without RPA_0 gives 0.
    struct Case {
        uint64_t version;
        bool rpa;
        const char* mirrorParam; // null: none
        const char* wantParam;   // null: none
        int wantMirror;
    } cases[] = {
        {20220111, true, "2", "1", 1},
        {20220111, true, nullptr, "1", 1},
        {20220111, false, "2", "2", 2},
        {20220111, false, nullptr, nullptr, 0},
        {20220112, true, nullptr, nullptr, 2},
        {20220112, true, "0", "0", 0},
        {20210101, true, "0", "1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.rpa ? " RPA_0" : ""));
        json doc = baseDocument();
        doc["model_version"] = c.version;
        if (c.mirrorParam)
            doc["model_params"] = {{"mirror", c.mirrorParam}};
        if (c.rpa) {
            doc["INDEL_features"] = withRpa;
            doc["INDEL_model"] = modeltest::boosterText(static_cast<int>(withRpa.size()));
        }
        DNAModelApply::ModelInfo info;
        info.load(write(doc), inputHeader(), kAlgo);
        // The forced value is written back into modelParams, whereas a default shows only in
        // modelData.mirror and adds no entry. Both places are checked for that reason.
        auto m = info.modelParams.find("mirror");
        if (c.wantParam) {
            ASSERT_NE(m, info.modelParams.end());
            EXPECT_EQ(m->second, c.wantParam);
        } else {
            EXPECT_EQ(m, info.modelParams.end());
        }
        EXPECT_EQ(info.modelData.mirror, c.wantMirror);
    }
}

TEST_F(ModelLoadingTest, RecognisesGvcfAndAddsTheOutputHeaderLines)
{
    const std::string path = write(baseDocument());
    // An input is a GVCF only if its header has both the ALT definition NON_REF and a GVCFBlock
    // line; one of them alone is not enough.
    struct Case {
        bool nonRef, block, gvcf;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nonRef) + std::to_string(c.block));
        VCFHeader header = inputHeader();
        // A decoy that is in every header: an ID that merely contains NON_REF must not count. The
        // source line below does the same for GVCFBlock, which appears there in the value and not
        // in the key.
        header.addDefinition("ALT", "NOT_NON_REF", "Description", "\"x\"", static_cast<const char*>(nullptr));
        if (c.nonRef)
            header.addDefinition("ALT", "NON_REF", "Description", "\"Any other allele\"",
                                 static_cast<const char*>(nullptr));
        header.addMeta("source", "GVCFBlock-like");
        if (c.block)
            header.addMeta("GVCFBlock0-20", "minGQ=0(inclusive),maxGQ=20(exclusive)");
        DNAModelApply::ModelInfo info;
        info.load(path, header, kAlgo);
        EXPECT_EQ(info.isGVCF, c.gvcf);

        // The lines go into a fresh header, so whatever is found in its text was added by this
        // call and not copied from the input.
        VCFHeader out = inputHeader();
        info.addHeaderLines(out, kAlgo, "");
        const std::string text = out.text();
        const bool ml = text.find("##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"Machine learned genotype "
                                  "probabilities\">\n") != std::string::npos;
        const bool filter = text.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning "
                                      "model\">\n") != std::string::npos;
        const bool prob = text.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning "
                                    "reject probability\">\n") != std::string::npos;
        // The two kinds of output exclude each other: a GVCF gets the ML format field, other
        // output gets the filter and the ML_PROB field.
        EXPECT_EQ(ml, c.gvcf);
        EXPECT_EQ(filter, !c.gvcf);
        EXPECT_EQ(prob, !c.gvcf);
        // With an empty command line, no command line entry is added.
        EXPECT_EQ(text.find("QuorvaneCommandLine"), std::string::npos);
    }

    DNAModelApply::ModelInfo info;
    info.load(path, inputHeader(), kAlgo);
    VCFHeader out = inputHeader();
    // The quoted file name is there for the escaping: inside the quoted CommandLine value each
    // quote must come out with a backslash before it.
    info.addHeaderLines(out, kAlgo, "driver -t 2 --algo DNAModelApply -m \"a b.model\" out.vcf");
    const std::string text = out.text();
    const size_t at = text.find("##QuorvaneCommandLine.");
    ASSERT_NE(at, std::string::npos);
    // MatchesRegex must match the whole string, so just this one line is cut out. The date is
    // given as a pattern because it changes with each run, but the version is spelled out, so a
    // new version string has to be entered here too.
    EXPECT_THAT(text.substr(at, text.find('\n', at) - at),
                MatchesRegex("##QuorvaneCommandLine\\.DNAModelApply=<ID=DNAModelApply,"
                             "Version=\"quorvane-genomics-202112\\.05\","
                             "Date=\"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z\","
                             "CommandLine=\"driver -t 2 --algo DNAModelApply -m \\\\\"a b\\.model\\\\\" out\\.vcf\">"));
}

TEST_F(ModelLoadingTest, ReadsDebugLociFromTheEnvironment)
{
    const std::string path = write(baseDocument());
    // Regions in the setting count from 1 and include their end, so 100-200 becomes 99-200 in
    // 0-based half-open form. "#2" at the end sets the level, which is 1 without it. "*" covers
    // every contig up to 4294967295, the largest 32-bit value. A region that cannot be parsed is
    // dropped, but its "#3" still counts.
    struct Case {
        const char* value;
        int level;
        std::vector<std::string> regions; // contig:start-end, 0-based half-open
    } cases[] = {
        {"chr1:100-200,chr2:5-10#2", 2, {"chr1:99-200", "chr2:4-10"}},
        {"*", 1, {"*:0-4294967295"}},
        {"chr1:100-200", 1, {"chr1:99-200"}},
        {"chr1:x-y#3", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Has to come before the load, which is when the setting is read.
        setenv("dbgloc", c.value, 1);
        DNAModelApply::ModelInfo info;
        info.load(path, inputHeader(), kAlgo);
        EXPECT_EQ(info.debugLevel, c.level);
        std::vector<std::string> got;
        // Written as text so that a mismatch prints readable regions.
        for (const Region& r : info.debugRegions)
            got.push_back(std::string(r.contig) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end));
        EXPECT_EQ(got, c.regions);
    }
}

TEST_F(ModelLoadingTest, PloidyOfTheFirstRecord)
{
    DNAModelData data;
    const VCFHeader header = inputHeader();
    // The ploidy is the number of alleles in GT, with '/' and '|' both separating them: "0/1" and
    // "1|1" give 2, "1" gives 1. Three alleles are refused, and so is a record whose FORMAT has no
    // GT. A null message marks the accepted cases.
    struct Case {
        const char* line;
        int ploidy;
        const char* message;
    } cases[] = {
        {"chr1\t100\t.\tA\tC\t50\t.\tDP=9\tGT:AD\t0/1:4,5", 2, nullptr},
        {"chr1\t100\t.\tA\tC\t50\t.\tDP=9\tGT:AD\t1|1:0,9", 2, nullptr},
        {"chr1\t100\t.\tA\tC\t50\t.\tDP=9\tGT:AD\t1:0,9", 1, nullptr},
        {"chr1\t100\t.\tA\tC\t50\t.\tDP=9\tGT\t0/1/1", 0, "DNAModelApply: unsupported ploidy 3"},
        {"chr1\t100\t.\tA\tC\t50\t.\tDP=9\tAD\t4,5", 0, "DNAModelApply: missing GT annotation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        modeltest::EventLine line(c.line);
        if (c.message) {
            try {
                DNAModelApply::checkPloidy(line.event, header, data, kAlgo);
                // Reached only when the call returns; without it, a record that should be refused
                // would pass unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const InvalidArgument& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.message));
            }
        } else {
            EXPECT_EQ(DNAModelApply::checkPloidy(line.event, header, data, kAlgo), c.ploidy);
        }
    }
}

} // namespace
