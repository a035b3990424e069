/*
 * Checks how a JSON model document becomes a model file: saved behind a dated header line, built
 * from a parameter file, or refused. Results are read back with readModelFile, so the compared
 * text has been through both writing and reading. The fixture sets up the model keys before a test
 * saves anything, and clears the process-wide record of run files afterwards; tests that save in a
 * loop clear it between cases as well. Failure tests also look at the disk, since a refused save
 * may neither leave a new file nor change an old one.
 */
#include "algo/vmodel/model_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "algo/vmodel/model_file.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

class ModelDocumentTest : public testing::Test {
protected:
    void SetUp() override { testutil::useRepositoryModelKeys(); }
    // The record is a single instance that outlives the fixture, so entries from one test would
    // otherwise still be there in the next.
    void TearDown() override { RunFiles::instance().clear(); }

    // The header and document text of a model file.
    std::pair<std::string, std::string> read(const std::string& path)
    {
        // A failed read is reported but does not stop the test; the caller then compares whatever
        // was filled in.
        std::string header, text;
        EXPECT_TRUE(readModelFile(path, header, text)) << path;
        return {header, text};
    }

    std::string file(const std::string& name, const std::string& content)
    {
        std::string path = dir.file(name);
        spit(path, content);
        return path;
    }

    ScratchDir dir{"model_document"};
};

// The header line names the day the file was written, in local time.
bool isTodaysHeader(const std::string& header, time_t before, time_t after)
{
    // The day may change while the file is being written, so the date from just before the save
    // and the one from just after are both accepted.
    return header == modelHeaderLine(before) || header == modelHeaderLine(after);
}

TEST_F(ModelDocumentTest, SavesCompactJsonInKeyOrderBehindTheDateLine)
{
    // Members are assigned out of order on purpose. The json type keeps its keys sorted by byte
    // value, so capitals come first: INDEL_features, SNP_model, then algo_name.
    json doc;
    doc["model_version"] = currentModelVersion;
    doc["model_params"] = json::object();
    doc["algo_param"] = "--min_af 0.1";
    doc["algo_name"] = "Haplotyper";
    doc["model_ID"] = "m-1";
    doc["SNP_features"] = {"QUAL", "DP"};
    doc["INDEL_features"] = {"QUAL"};
    doc["SNP_model"] = "tree\nversion=v4\n\tx=1\n";
    doc["INDEL_model"] = "t\"q\\";
    const std::string path = dir.file("out.model");
    const time_t before = time(nullptr);
    saveModel("DNAModelTrain", path, doc);
    const time_t after = time(nullptr);

    auto [header, text] = read(path);
    EXPECT_TRUE(isTodaysHeader(header, before, after)) << header;
    EXPECT_EQ(text, "{\"INDEL_features\":[\"QUAL\"],\"INDEL_model\":\"t\\\"q\\\\\",\"SNP_features\":[\"QUAL\",\"DP\"],"
                    "\"SNP_model\":\"tree\\nversion=v4\\n\\tx=1\\n\",\"algo_name\":\"Haplotyper\","
                    "\"algo_param\":\"--min_af 0.1\",\"model_ID\":\"m-1\",\"model_params\":{},"
                    "\"model_version\":20220301}");
    // Parsing the text again shows that the newlines, tab, quote and backslash in the boosters
    // survive the escaping.
    EXPECT_EQ(json::parse(text), doc);
    // Nothing but the model is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ModelDocumentTest, HeaderLineCarriesTheLocalDate)
{
    const char* old = getenv("TZ");
    // Copied, because the setenv calls below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    // In a POSIX TZ the sign is reversed: UTC-14 is 14 hours ahead, so noon on 28 February is
    // already 02:00 on 1 March. UTC+12 is 12 hours behind: noon UTC on 1 March is midnight of that
    // day, and 02:00 UTC is still 14:00 on 28 February.
    struct Case {
        const char* tz;
        time_t when;
        const char* line;
    } cases[] = {
        {"UTC", 1646136000, "##Created on 2022-03-01 by Quorvane Inc\n"},   // 2022-03-01 12:00 UTC
        {"UTC-14", 1646049600, "##Created on 2022-03-01 by Quorvane Inc\n"}, // 2022-02-28 12:00 UTC
        {"UTC+12", 1646136000, "##Created on 2022-03-01 by Quorvane Inc\n"},
        {"UTC+12", 1646100000, "##Created on 2022-02-28 by Quorvane Inc\n"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the changed TZ before the time is converted.
        tzset();
        EXPECT_EQ(modelHeaderLine(c.when), c.line) << c.tz << " " << c.when;
    }
    // A variable that was not set is removed again, since an empty TZ does not mean the same as
    // none.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ModelDocumentTest, ConvertsParameterFiles)
{
    // The parameter file names booster files and the model holds their content. The non-ASCII
    // character has to come through unchanged, and an empty file gives an empty string, not an
    // error.
    const std::string snp = file("snp.txt", "tree\nnum_class=4\n\tTree=0\n\xc3\xa9\n");
    const std::string indel = file("indel.txt", "");
    const std::string paramPath = dir.file("param.json");
    struct Case {
        const char* what;
        json param;
        json want;
    } cases[] = {
        {"everything, copied as it is",
         {{"model_ID", "m"}, {"algo_name", 7}, {"algo_param", "-x"}, {"model_params", {{"mirror", 1}}},
          {"model_version", 20220112}, {"SNP_features", {"QUAL"}}, {"INDEL_features", "RU"},
          {"SNP_model", snp}, {"INDEL_model", indel}, {"other", true}},
         {{"model_ID", "m"}, {"algo_name", 7}, {"algo_param", "-x"}, {"model_params", {{"mirror", 1}}},
          {"model_version", 20220112}, {"SNP_features", {"QUAL"}}, {"INDEL_features", "RU"},
          {"SNP_model", "tree\nnum_class=4\n\tTree=0\n\xc3\xa9\n"}, {"INDEL_model", ""}}},
        {"the current version when it names none",
         {{"model_ID", ""}, {"algo_name", "Haplotyper"}, {"algo_param", ""}},
         {{"model_ID", ""}, {"algo_name", "Haplotyper"}, {"algo_param", ""}, {"model_version", 20220301}}},
        {"one booster alone gives neither",
         {{"model_ID", "m"}, {"algo_name", "a"}, {"algo_param", ""}, {"SNP_model", snp}},
         {{"model_ID", "m"}, {"algo_name", "a"}, {"algo_param", ""}, {"model_version", 20220301}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("converted.model");
        saveModelFromParam("DNAModelTrain", path, c.param, paramPath);
        // Compares the whole document, so a member that should have been dropped, such as "other",
        // fails the case.
        EXPECT_EQ(json::parse(read(path).second), c.want);
        RunFiles::instance().clear();
    }
}

TEST_F(ModelDocumentTest, RefusesParameterFilesItCannotConvert)
{
    const std::string snp = file("snp.txt", "s");
    const std::string paramPath = dir.file("param.json");
    const json base = {{"model_ID", "m"}, {"algo_name", "a"}, {"algo_param", ""}, {"SNP_model", snp},
                       {"INDEL_model", snp}};
    // Both helpers change a copy of the valid base, so a case differs from a convertible file in
    // one member only.
    auto without = [&](const char* key) {
        json p = base;
        p.erase(key);
        return p;
    };
    auto with = [&](const char* key, json value) {
        json p = base;
        p[key] = value;
        return p;
    };
    const std::string where = "DNAModelTrain: The parameter file " + paramPath + " is invalid, ";
    // An array has no members, so it is reported like an object without its first required key.
    // The binary file can be read, but its bytes are not UTF-8, so it fails only when the document
    // is written out as JSON.
    struct Case {
        json param;
        std::string message;
    } cases[] = {
        {without("model_ID"), where + "\"model_ID\" is missing"},
        {without("algo_name"), where + "\"algo_name\" is missing"},
        {without("algo_param"), where + "\"algo_param\" is missing"},
        {json::array(), where + "\"model_ID\" is missing"},
        {with("model_version", "20220301"), where + "\"model_version\" is not an unsigned integer"},
        {with("model_version", -1), where + "\"model_version\" is not an unsigned integer"},
        {with("model_version", 2.5), where + "\"model_version\" is not an unsigned integer"},
        {with("SNP_model", 5), where + "\"SNP_model\" is not a string"},
        {with("INDEL_model", dir.file("absent.txt")),
         "DNAModelTrain: Failed to read " + dir.file("absent.txt") + ", the \"INDEL_model\" of the parameter file " +
             paramPath + ": No such file or directory"},
        {with("INDEL_model", dir.path()), "DNAModelTrain: Failed to read " + dir.path()},
        {with("INDEL_model", file("binary.txt", "a\xff\xfe")), "DNAModelTrain: Failed to save the model to file " +
                                                                   dir.file("out.model") + ": [json.exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param.dump());
        try {
            saveModelFromParam("DNAModelTrain", dir.file("out.model"), c.param, paramPath);
            ADD_FAILURE() << "converted";
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        // Holds for the last case too, which gets as far as saving before it fails.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.model")));
        RunFiles::instance().clear();
    }
    // The model may not take the place of a file it is made from.
    EXPECT_THROW(saveModelFromParam("DNAModelTrain", snp, base, paramPath), InvalidArgument);
    // The refusal has to come before the output is opened, or the booster file would already be
    // emptied.
    EXPECT_EQ(slurp(snp), "s");
}

TEST_F(ModelDocumentTest, FailedSaveLeavesThePreviousFile)
{
    const std::string path = file("out.model", "previous");
    // Points the certificate at a file that does not exist, so the failure comes while the data is
    // being encoded.
    setenv("QUORVANE_MODEL_CERT", dir.file("no_cert.der").c_str(), 1);
    // The cause goes to stderr while the exception only says that saving failed, so both are
    // checked.
    testing::internal::CaptureStderr();
    try {
        saveModel("DNAModelTrain", path, json{{"model_ID", "m"}});
        ADD_FAILURE() << "saved";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("DNAModelTrain: Failed to save the model to file."));
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to encode model data"));
    EXPECT_EQ(slurp(path), "previous");
    // Only the old file is there, so no partly written one was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    EXPECT_THROW(saveModel("DNAModelTrain", dir.file("no/such/dir.model"), json::object()), RuntimeError);
}

} // namespace
