// The callers' --model option, split-group files and the group path checks
// of the output writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/vmodel/model_file.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "readdata/VCFWriter.h"
#include "test_util.h"
#include "vcall_fixture.h"

namespace {

using testing::HasSubstr;
using vcalltest::TestCaller;

// A caller's option table: tuning options, and dbsnp, which names a file.
const OptionDef kOptions[] = {
    {"emit_conf", 1, 0, "Emit confidence"},
    {"emit_mode", 1, 0, "Emit mode"},
    {"call_conf", 1, 'c', "Call confidence"},
    {"phasing", 2, 0, "Phasing"},
    {"trim", 0, 'x', "Trim"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"split_by_sample", 1, 0, "Split groups"},
    {nullptr, 0, 0, nullptr},
};

// Stands in for a caller whose own model check can fail. It keeps the text it was handed so that a
// test can compare it with the document written, and accept decides whether the load goes on
// (true) or ends in an error (false).
class RefusingCaller : public TestCaller {
public:
    using TestCaller::TestCaller;
    bool loadModel(std::string_view text) override
    {
        // The argument is only a view, so it is copied into a string that outlives the call and
        // can be compared after the load returns.
        seen = text;
        return accept;
    }
    bool accept = true;
    std::string seen;
};

class VariantCallOptionsTest : public testing::Test {
protected:
    // Runs before each test, so both key paths are in the environment before the first model file
    // is written or loaded. The final 1 makes setenv replace a value inherited from the shell.
    void SetUp() override
    {
        std::string keys = testutil::sourceDir() + "/variant/data/model_keys/";
        setenv("QUORVANE_MODEL_CERT", (keys + "model_cert.der").c_str(), 1);
        setenv("QUORVANE_MODEL_KEY", (keys + "model_key.der").c_str(), 1);
    }

    // Writes doc as a model file under a fresh name (m0.model, m1.model and so on), so one test
    // can hold several models at once. A failed write is recorded as a test failure, but the path
    // is still returned.
    std::string model(const std::string& doc)
    {
        std::string path = dir.file("m" + std::to_string(count++) + ".model");
        EXPECT_TRUE(writeModelFile(path, "##Created on 2024-01-01 by Quorvane Inc\n", doc));
        return path;
    }

    // Runs loadModelFile over args, returning the arguments it leaves.
    std::vector<std::string> load(VariantCallAlgo& algo, std::vector<std::string> args)
    {
        // The pointers lead into the strings of args themselves, so args must not be changed or
        // freed while argv is in use. The closing null follows the convention of main and is not
        // counted in argc.
        std::vector<char*> av;
        for (std::string& a : args)
            av.push_back(a.data());
        av.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        char** argv = av.data();
        // Both count and array are passed by address, because the option parser may put a longer
        // or shorter list in place of the one given. What is returned is read through the updated
        // pair.
        algo.loadModelFile(&argc, &argv, kOptions);
        std::vector<std::string> out(argv, argv + argc);
        // Kept alive by the caller's argument storage or by args.
        stash.push_back(std::move(args));
        return out;
    }

    // Gives the text of the InvalidArgument that the load throws, or an empty string when the
    // model is accepted. Other exception types pass through. Stderr capture is ended on both
    // paths, since googletest allows just one capture at a time and the next call starts its own.
    std::string loadError(VariantCallAlgo& algo, const std::vector<std::string>& args)
    {
        try {
            testing::internal::CaptureStderr();
            load(algo, args);
            testing::internal::GetCapturedStderr();
        } catch (const InvalidArgument& e) {
            testing::internal::GetCapturedStderr();
            return e.what();
        }
        return "";
    }

    ScratchDir dir{"vcall_options"};
    AlgoContext ctx;
    // Number of the next model file; it goes up with each call of model().
    int count = 0;
    // Argument lists of finished loads, held until the fixture goes. Moving a vector hands over
    // its buffer without moving the strings inside, so pointers taken earlier stay valid even for
    // short strings stored in place.
    std::vector<std::vector<std::string>> stash;
};

TEST_F(VariantCallOptionsTest, ModelWordsTakeThePlaceOfTheOption)
{
    // The two raw literals join into one JSON document. Its algo_param is a single string that the
    // load has to split into four words.
    std::string path = model(R"({"algo_name":"TestCaller","model_ID":"snp-v3",)"
                             R"("algo_param":"--call_conf 20 -x --emit_mode=gvcf"})");
    // The model's words must land exactly where the option stood, whether it took two arguments
    // (--model path) or one (--model=path). In the first case they follow "--emit_conf 10", so
    // they come later on the command line than the user's own option.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
    } cases[] = {
        {{"TestCaller", "--emit_conf", "10", "--model", path, "out.vcf"},
         {"TestCaller", "--emit_conf", "10", "--call_conf", "20", "-x", "--emit_mode=gvcf", "out.vcf"}},
        {{"TestCaller", "--model=" + path, "out.vcf"},
         {"TestCaller", "--call_conf", "20", "-x", "--emit_mode=gvcf", "out.vcf"}},
        {{"TestCaller", "out.vcf"}, {"TestCaller", "out.vcf"}},
    };
    for (const Case& c : cases) {
        TestCaller algo(ctx);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(algo, c.args), c.left);
        std::string err = testing::internal::GetCapturedStderr();
        // Two arguments mark the one case without a model: no path may be recorded and nothing
        // printed.
        if (c.args.size() == 2) {
            EXPECT_TRUE(algo.modelPath.empty());
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(algo.modelPath, path);
        EXPECT_EQ(algo.modelId, "snp-v3");
        EXPECT_EQ(algo.modelParams,
                  (std::vector<std::string>{"--call_conf", "20", "-x", "--emit_mode=gvcf"}));
        // The newlines on both sides make this match a whole header line, so an ID with something
        // before or after it would not pass.
        EXPECT_THAT(algo.header.text(), HasSubstr("\n##QuorvaneModelID=snp-v3\n"));
        EXPECT_EQ(err, "TestCaller: options from model file " + path + ": --call_conf 20 -x --emit_mode=gvcf\n");
    }
}

TEST_F(VariantCallOptionsTest, ModelDocumentsWithoutNameIdOrWords)
{
    // The document has no algo_name, so a caller with a different name accepts it too. An empty
    // model_ID adds no header line and an empty algo_param leaves no words behind.
    TestCaller anyAlgo(ctx, "OtherCaller");
    std::string path = model(R"({"model_ID":"","algo_param":""})");
    EXPECT_EQ(load(anyAlgo, {"OtherCaller", "--model", path, "o.vcf"}),
              (std::vector<std::string>{"OtherCaller", "o.vcf"}));
    EXPECT_THAT(anyAlgo.header.text(), testing::Not(HasSubstr("QuorvaneModelID")));

    RefusingCaller algo(ctx);
    // Two blanks between the words must not yield an empty argument: "--emit_conf  5" gives two
    // words, not three.
    std::string doc = R"({"algo_param":"--emit_conf  5","repeat_model":"x"})";
    std::string blanks = model(doc);
    EXPECT_EQ(load(algo, {"TestCaller", "--model", blanks, "o.vcf"}),
              (std::vector<std::string>{"TestCaller", "--emit_conf", "5", "o.vcf"}));
    // loadModel gets the JSON exactly as written, including keys such as repeat_model, and without
    // the "##Created" line that precedes it in the file.
    EXPECT_EQ(algo.seen, doc);
}

TEST_F(VariantCallOptionsTest, ModelOptionErrors)
{
    // Names the caller and nothing else, so the cases using it can fail only for the reason under
    // test.
    std::string good = model(R"({"algo_name":"TestCaller"})");
    std::string other = model(R"({"algo_name":"Haplotyper","algo_param":"--emit_conf 5"})");
    std::string notJson = model("{\"algo_name\":");
    std::string badId = model(R"({"model_ID":7})");
    std::string missing = dir.file("absent.model");
    // With "--model=" the path is empty, so the expected message ends in a blank. The last case
    // gives the same valid file in both spellings, which shows that the options are counted
    // whatever their form or value.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"TestCaller", "o.vcf", "--model"}, "Error: TestCaller: Missing model file name"},
        {{"TestCaller", "--model", missing, "o.vcf"}, "Error: TestCaller: Failed to load from model file " + missing},
        {{"TestCaller", "--model=", "o.vcf"}, "Error: TestCaller: Failed to load from model file "},
        {{"TestCaller", "--model", other, "o.vcf"}, "Error: TestCaller: Incompatible model file " + other},
        {{"TestCaller", "--model", good, "--model=" + good, "o.vcf"},
         "Error: TestCaller: Only one --model option is allowed"},
    };
    for (const Case& c : cases) {
        TestCaller algo(ctx);
        EXPECT_EQ(loadError(algo, c.args), c.message);
    }
    // One document is cut off and the other has a number where the ID must be a string. Only the
    // start of the message is compared, as the rest describes the particular problem.
    for (const std::string& bad : {notJson, badId}) {
        TestCaller algo(ctx);
        EXPECT_THAT(loadError(algo, {"TestCaller", "--model", bad, "o.vcf"}),
                    HasSubstr("TestCaller: Invalid model file " + bad + ": "));
    }
    RefusingCaller refusing(ctx);
    // The document is valid and the name matches, so the failure can come only from loadModel
    // returning false.
    refusing.accept = false;
    EXPECT_EQ(loadError(refusing, {"TestCaller", "--model", good, "o.vcf"}),
              "Error: TestCaller: Error loading model file " + good);
}

TEST_F(VariantCallOptionsTest, ModelsSetTuningOptionsOnly)
{
    // The refused word is quoted as it was written: "-xd" appears whole although only d names a
    // file, and a value in the next word is left out. In "-xc7", x takes no value, so c follows in
    // the same word with 7 as its value. "--db" is refused because it abbreviates dbsnp.
    struct Case {
        const char* params;
        const char* refused; // null: accepted
    } cases[] = {
        {"--emit_conf 10 -c 5 -xc7 --phasing --phasing=2", nullptr},
        {"--emit 10", "--emit"}, // abbreviates both emit_conf and emit_mode
        {"--emit_conf 10 /tmp/other.vcf", "/tmp/other.vcf"},
        {"-d /data/dbsnp.vcf.gz", "-d"},
        {"-xd /data/dbsnp.vcf.gz", "-xd"},
        {"--dbsnp=/data/dbsnp.vcf.gz", "--dbsnp=/data/dbsnp.vcf.gz"},
        {"--db /data/dbsnp.vcf.gz", "--db"},
        {"--split_by_sample g.txt", "--split_by_sample"},
        {"--no_such_option", "--no_such_option"},
        {"--emit_conf", "--emit_conf"},
        {"-- out.vcf", "--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // The words are pasted into the JSON without escaping, so a new case must not contain a
        // double quote or a backslash.
        std::string path = model(std::string(R"({"algo_param":")") + c.params + "\"}");
        TestCaller algo(ctx);
        std::string err = loadError(algo, {"TestCaller", "--model", path, "o.vcf"});
        if (!c.refused) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, "Error: TestCaller: Model file " + path + " may set only tuning options, not '" +
                               c.refused + "'");
        }
    }
}

TEST_F(VariantCallOptionsTest, SplitConfigGroupsByName)
{
    std::string path = dir.file("groups.txt");
    // Empty fields are dropped, so the first g2.vcf line gives S3 and S4. A line starting with a
    // tab continues the group above it, and a group named again gains samples: g1.vcf collects S1,
    // S2, then S6 from a last line without a newline. g3.vcf lists no samples and gets no entry.
    spit(path, "# sample groups\n"
               "g2.vcf\tS3\t\tS4\t\n"
               "\n"
               "g1.vcf\tS1\n"
               "\tS2\n"
               "g2.vcf\tS5\n"
               "g3.vcf\n"
               "g1.vcf\tS6");
    TestCaller algo(ctx);
    algo.loadSplitConfig(path);
    std::map<std::string, std::vector<std::string>> want = {
        {"g1.vcf", {"S1", "S2", "S6"}},
        {"g2.vcf", {"S3", "S4", "S5"}},
    };
    EXPECT_EQ(algo.splitGroups, want);
}

// The same groups from a file that went through a Windows editor: the
// byte-order mark and carriage returns belong to no group or sample name.
TEST_F(VariantCallOptionsTest, SplitConfigReadsWindowsLineShapes)
{
    const std::map<std::string, std::vector<std::string>> want = {
        {"g1.vcf", {"S1", "S2"}},
        {"g2.vcf", {"S3"}},
    };
    // In the last case a blank CRLF line stands between g1.vcf and its continuation line, and S2
    // must still go to g1.vcf. The hex escape for the mark ends at the g; a name starting with a
    // digit or a to f would be swallowed into it.
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"CRLF throughout", "g1.vcf\tS1\r\n\tS2\r\ng2.vcf\tS3\r\n"},
        {"CRLF on one line", "g1.vcf\tS1\n\tS2\r\ng2.vcf\tS3\n"},
        {"byte-order mark", "\xEF\xBB\xBFg1.vcf\tS1\n\tS2\ng2.vcf\tS3\n"},
        {"mark, CRLF and blank CRLF line", "\xEF\xBB\xBFg1.vcf\tS1\t\r\n\r\n\tS2\r\ng2.vcf\tS3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("win.txt");
        spit(path, c.text);
        // A new caller each round, so groups from the previous case cannot add to the result.
        TestCaller algo(ctx);
        algo.loadSplitConfig(path);
        EXPECT_EQ(algo.splitGroups, want);
    }
}

TEST_F(VariantCallOptionsTest, SplitConfigErrorsNameTheLine)
{
    std::string path = dir.file("nogroup.txt");
    spit(path, "# comment\n#another\n\tS1\n");
    TestCaller algo(ctx);
    testing::internal::CaptureStderr();
    try {
        algo.loadSplitConfig(path);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        // The exception carries only the summary; the detail with the line number goes to stderr
        // and is checked below.
        EXPECT_EQ(std::string(e.what()), "Error: TestCaller: failed to load split config file " + path);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: TestCaller: Missing split group name at line 3 in file " + path + "\n");

    // A file that cannot be opened is reported in the exception itself, with the system's reason
    // after the path.
    std::string absent = dir.file("absent.txt");
    try {
        algo.loadSplitConfig(absent);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: TestCaller: failed to open split config file " + absent + ", No such file or directory");
    }
}

TEST_F(VariantCallOptionsTest, GroupFilesMayNotOverwriteEachOtherOrTheOutput)
{
    // This test creates neither x nor g.vcf, so the two spellings must be matched as paths and not
    // by looking up existing files. The message names the groups in map order: "/./x" sorts before
    // "/g.vcf" because a dot comes before a letter.
    struct Case {
        std::map<std::string, std::vector<std::string>> groups;
        std::string message;
    } cases[] = {
        {{{dir.file("out.vcf"), {"A"}}, {dir.file("g.vcf"), {"B"}}},
         "Error: TestCaller: split group '" + dir.file("out.vcf") + "' names the output file\n"},
        {{{dir.file("g.vcf"), {"A"}}, {dir.path() + "/./x/../g.vcf", {"B"}}},
         "Error: TestCaller: split groups '" + dir.path() + "/./x/../g.vcf' and '" + dir.file("g.vcf") +
             "' name the same file\n"},
    };
    for (const Case& c : cases) {
        VCFHeader header;
        // Both samples are in the header, so the groups' sample lists give no other ground for
        // refusal.
        header.addSample("A");
        header.addSample("B");
        GenomeIndex::Param param;
        param.format = "vcf";
        testing::internal::CaptureStderr();
        // The check is reached through the static function, without a caller object. The text is
        // compared on stderr, and of the exception only the type.
        EXPECT_THROW(VariantCallAlgo::createWriter("TestCaller", dir.file("out.vcf"), c.groups, header, param),
                     InvalidArgument);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

} // namespace
