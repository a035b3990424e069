/*
 * Checks the registry of help topics and the building of read filters from strings by plugging in
 * probes. The topic printers append to g_calls and the probe filter writes g_params, so a test can
 * see what was handed over; globals are needed because a printer is a plain function and the
 * filter is built inside parseReadFilterString. Registration lasts beyond the call, so
 * _test_hidden stays in the registry once added.
 */
#include "driver/HelpTopics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/ReadFilterString.h"
#include "readdata/ReadFilter.h"

namespace {

std::vector<std::string> g_calls;

// Joins the words with single spaces into one entry per call; the first word is the topic name
// itself.
void recordTopic(int argc, char** argv)
{
    std::string call;
    for (int i = 0; i < argc; ++i)
        call += std::string(i ? " " : "") + argv[i];
    g_calls.push_back(call);
}

void otherTopic(int, char**)
{
    g_calls.push_back("other");
}

TEST(HelpTopics, DriverTopicsInNameOrderAndHiddenOnes)
{
    // No flag is passed along, so the name alone has to mark the topic as hidden.
    registerHelpTopic("_test_hidden", recordTopic);
    const std::vector<std::string> visible = listHelpTopics(false);
    const std::vector<std::string> expected = {"algo", "cram_read_options", "cram_write_options",
                                               "read_filter", "read_flag_bits"};
    EXPECT_EQ(visible, expected);
    const std::vector<std::string> all = listHelpTopics(true);
    ASSERT_EQ(all.size(), expected.size() + 1);
    // An underscore (0x5F) sorts before the lowercase letters (from 0x61), which puts this topic
    // first.
    EXPECT_EQ(all.front(), "_test_hidden");

    // Hidden topics still work and get the words after the topic.
    g_calls.clear();
    // Writable arrays, since a string literal does not convert to char* without a cast.
    char t[] = "_test_hidden", a[] = "x", b[] = "y";
    char* argv[] = {t, a, b};
    EXPECT_EQ(runHelpTopic(3, argv), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"_test_hidden x y"});

    // Registering again replaces the printer.
    registerHelpTopic("_test_hidden", otherTopic);
    EXPECT_EQ(findHelpTopic("_test_hidden"), &otherTopic);
    EXPECT_EQ(findHelpTopic("nosuch"), nullptr);
    char u[] = "nosuch";
    char* unknown[] = {u};
    testing::internal::CaptureStderr();
    EXPECT_EQ(runHelpTopic(1, unknown), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Unknown --help nosuch\n\nFor algo or other help information, type\n", 0),
              0u);
    // The list printed after an unknown topic must leave hidden topics out too.
    EXPECT_EQ(err.find("_test_hidden"), std::string::npos);
}

// Records the parameter text its builder hands over.
std::string g_params;

class ParamProbe : public ReadFilter {
public:
    explicit ParamProbe(const char* name) : ReadFilter(name) {}
    bool parse(const char* text) override
    {
        g_params = text ? text : "<none>";
        return g_params != "reject";
    }
    Read* apply(Read* r) override { return r; }
    ReadFilter* clone(FAHandle*) override { return new ParamProbe(name.c_str()); }
};
REGISTER_READ_FILTER(ParamProbe, "TestParamProbe", "_test");

TEST(ReadFilterString, NameAndParameters)
{
    // The first comma ends the name and the rest arrives unsplit: "a=1,b=2" is one text.
    const struct {
        const char* text;
        const char* params;
    } cases[] = {
        {"TestParamProbe,min_map_qual=20", "min_map_qual=20"},
        {"TestParamProbe", "<none>"},
        {"TestParamProbe,", ""},
        {"TestParamProbe,a=1,b=2", "a=1,b=2"},
    };
    for (const auto& c : cases) {
        g_params.clear();
        ReadFilter* f = parseReadFilterString(c.text);
        ASSERT_NE(f, nullptr) << c.text;
        EXPECT_EQ(f->name, "TestParamProbe");
        EXPECT_EQ(g_params, c.params) << c.text;
        // The filter that comes back belongs to the caller.
        delete f;
    }
    // A builder that refuses its parameters makes nothing.
    EXPECT_EQ(parseReadFilterString("TestParamProbe,reject"), nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(parseReadFilterString("NoSuchFilter,min_map_qual=20"), nullptr);
    EXPECT_EQ(parseReadFilterString(",x=1"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unknown ReadFilter NoSuchFilter\nUnknown ReadFilter \n");
}

} // namespace
