/*
 * Tests how read filters parse their number options and how the registry finds, builds and lists
 * filters by name. ParamFilter, a small filter defined here, splits its text into pairs in parse()
 * and hands each to check(), which stores a number or prints a message through the base class. It
 * is registered under a hidden tag, so the registry tests can create it from text, clone it and
 * look for it in the help lists. Errors are compared with captured stderr, so their exact wording
 * and order count.
 */
#include "readdata/ReadFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "readdata/Read.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ReadFilterParams, ParseUnsignedParam)
{
    // The prefix picks the base: "0x10" is 16 and "010" is 8. Text that isn't wholly a number
    // gives EINVAL and leaves the output alone, while a number outside the range gives ERANGE and
    // stores the nearer bound, so "3" in [5, 100] yields 5. "-1" is clamped to 0 instead of
    // wrapping to a huge unsigned value.
    struct Case {
        const char* text;
        uint64_t lo, hi;
        int rc;
        uint64_t out; // 777: untouched
    } cases[] = {
        {"0x10", 0, 100, 0, 16},
        {"010", 0, 100, 0, 8},
        {"12abc", 0, 100, EINVAL, 777},
        {"20 ", 0, 100, EINVAL, 777},
        {"  7", 0, 100, EINVAL, 777},
        {"0x", 0, 100, EINVAL, 777},
        {"+7", 0, 100, 0, 7},
        {"-1", 0, 100, ERANGE, 0},
        {"abc", 0, 100, EINVAL, 777},
        {"", 0, 100, EINVAL, 777},
        {"3", 5, 100, ERANGE, 5},
        {"101", 5, 100, ERANGE, 100},
        {"99999999999999999999999", 0, 100, ERANGE, 100},
        {"4294967295", 0, 4294967295u, 0, 4294967295u},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a result left by the case before can't pass for this one's.
        uint64_t out = 777;
        EXPECT_EQ(parseUnsignedParam(c.text, c.lo, c.hi, out), c.rc) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
    uint64_t out = 777;
    EXPECT_EQ(parseUnsignedParam(nullptr, 0, 1, out), EINVAL);
    EXPECT_EQ(formatRange(0, 4294967295u), "out of range [0, 4294967295]");
}

// A filter that reads "n" and "m" through the shared conventions and keeps
// reads of at least n bases.
class ParamFilter : public ReadFilter {
public:
    explicit ParamFilter(const char* name) : ReadFilter(name) {}
    // check() leaves n between 1 and 10 even when it fails, so the cast to int32_t can't change
    // its value.
    Read* apply(Read* r) override { return r->len >= static_cast<int32_t>(n) ? r : nullptr; }
    // The copy constructor carries the label, n and m over; the caller owns the new filter.
    ReadFilter* clone(FAHandle*) override { return new ParamFilter(*this); }
    bool parse(const char* text) override
    {
        // A null text means no parameters: the defaults stand and parsing succeeds.
        if (!text)
            return true;
        // Being a map, this holds one value per key and is walked in key order, so messages follow
        // the keys and not the order of the text.
        std::map<std::string, std::string> kv;
        parse_key_values(text, ",", "=", kv);
        // Failures are gathered with &= instead of returning at the first, so each bad pair gets
        // its message.
        bool ok = true;
        for (const auto& [k, v] : kv)
            ok &= check(k, v);
        return ok;
    }
    static void printHelp(const char* name)
    {
        std::fprintf(stderr, "%s option:\n\n  --read_filter %s,n=N\n", name, name);
    }
    // Returns false once a message is printed, but n or m may have changed by then: "n=11" fails
    // and still leaves n at 10.
    bool check(const std::string& key, const std::string& value)
    {
        // Unknown keys must go first, because the last return takes whatever is left to be "m".
        if (key != "n" && key != "m")
            return unknownOption(key);
        if (key == "n")
            return parseUnsigned(key, value, 1, 10, n);
        return parseUnsigned(key, value, 1, 10, m);
    }
    // The two fields differ in type so that parseUnsigned is tried with both an unsigned and a
    // signed target.
    uint32_t n = 5;
    int m = 5;
};

// The underscore that starts the tag keeps this filter out of the help list, while lookups by name
// still find it.
REGISTER_READ_FILTER(ParamFilter, "TestOnlyParamFilter", "_test");

TEST(ReadFilterParams, MessagesNameTheLabelKeyAndValue)
{
    struct Case {
        const char* key;
        const char* value;
        bool ok;
        uint32_t n;
        const char* err;
    } cases[] = {
        {"n", "7", true, 7, ""},
        {"n", "x", false, 5, "algo:F: Invalid n value x\n"},
        {"n", "11", false, 10, "algo:F: n val 11 is out of range [1, 10]\n"},
        {"n", "-1", false, 1, "algo:F: n val -1 is out of range [1, 10]\n"},
        {"n", "7x", false, 5, "algo:F: Invalid n value 7x\n"},
        {"n", "0", false, 1, "algo:F: n val 0 is out of range [1, 10]\n"},
        {"q", "1", false, 5, "algo:F: Unknown option q\n"},
    };
    for (const Case& c : cases) {
        // A new filter for each case, so n starts from its default of 5 and shows whether check()
        // changed it.
        ParamFilter f("algo:F");
        CaptureStderr();
        EXPECT_EQ(f.check(c.key, c.value), c.ok) << c.key << "=" << c.value;
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(f.n, c.n) << c.key << "=" << c.value;
    }
    ParamFilter f("F");
    EXPECT_TRUE(f.check("m", "0x3"));
    EXPECT_EQ(f.m, 3);
}

// Only the tag and the address of this builder matter to the tests, so create() can return null.
class TestBuilder : public ReadFilterBuilder {
public:
    using ReadFilterBuilder::ReadFilterBuilder;
    ReadFilter* create(const char*, const char*) override { return nullptr; }
    void printHelp(const char*) override {}
};

TEST(ReadFilterRegistry, VisibilityFollowsTheTag)
{
    EXPECT_TRUE(TestBuilder("").visibleInHelp());
    EXPECT_TRUE(TestBuilder(nullptr).visibleInHelp());
    EXPECT_TRUE(TestBuilder("filters").visibleInHelp());
    EXPECT_FALSE(TestBuilder("_hidden").visibleInHelp());
}

TEST(ReadFilterRegistry, CreatesByNameWithParameterText)
{
    EXPECT_EQ(findReadFilterBuilder("NoSuchFilter"), nullptr);
    ReadFilterBuilder* b = findReadFilterBuilder("TestOnlyParamFilter");
    ASSERT_NE(b, nullptr);

    // No text and an empty text both give the defaults.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        std::unique_ptr<ReadFilter> f(b->create("TestOnlyParamFilter", text));
        ASSERT_NE(f, nullptr);
        // The name given to create() becomes the label and needn't be the registered one, as the
        // "algo:" prefix below shows.
        EXPECT_EQ(f->name, "TestOnlyParamFilter");
        EXPECT_EQ(static_cast<ParamFilter*>(f.get())->n, 5u);
    }
    // A repeated key keeps its last value.
    std::unique_ptr<ReadFilter> f(b->create("algo:TestOnlyParamFilter", "n=3,n=9"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(static_cast<ParamFilter*>(f.get())->n, 9u);

    // Every problem is printed, then the half-made filter is dropped.
    CaptureStderr();
    std::unique_ptr<ReadFilter> bad(b->create("label", "q=1,n=x,m=99"));
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(GetCapturedStderr(), "label: m val 99 is out of range [1, 10]\n"
                                   "label: Invalid n value x\n"
                                   "label: Unknown option q\n");

    // A clone keeps the label and the parameters.
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    EXPECT_EQ(copy->name, "algo:TestOnlyParamFilter");
    // Setting len is enough, since apply() reads nothing else; with n at 9, a length of 9 passes
    // and 8 doesn't.
    Read r;
    r.len = 9;
    EXPECT_EQ(copy->apply(&r), &r);
    r.len = 8;
    EXPECT_EQ(copy->apply(&r), nullptr);
    // ParamFilter overrides neither extraSpace() nor init(), so these two lines check the base
    // class defaults.
    EXPECT_EQ(copy->extraSpace(nullptr, nullptr), 0);
    EXPECT_TRUE(copy->init(nullptr, nullptr, nullptr));

    // A later registration under the same name replaces the builder.
    static TestBuilder other("_test");
    // The registry hands back the same pointer, so the builder is static to outlive this test. The
    // name stays registered afterwards, and the "_test" tag keeps it out of the visible list.
    registerReadFilterBuilder("TestOnlyReplaced", b);
    registerReadFilterBuilder("TestOnlyReplaced", &other);
    EXPECT_EQ(findReadFilterBuilder("TestOnlyReplaced"), &other);
}

TEST(ReadFilterRegistry, HelpListsOnlyVisibleFilters)
{
    const std::vector<std::string> all = listReadFilters(true);
    const std::vector<std::string> shown = listReadFilters(false);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    for (const char* hidden : {"TestOnlyParamFilter"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), hidden), all.end()) << hidden;
        EXPECT_EQ(std::find(shown.begin(), shown.end(), hidden), shown.end()) << hidden;
    }
    for (const std::string& n : shown)
        EXPECT_TRUE(findReadFilterBuilder(n)->visibleInHelp()) << n;

    // Arrays are used because argv holds pointers to writable char, which a string literal can't
    // supply.
    char topic[] = "read_filter";
    char* argv1[] = {topic};
    CaptureStderr();
    // The first argument is the topic itself, so a count of 1 means no filter was named and the
    // list is printed.
    printReadFilterHelp(1, argv1);
    // Built from the list itself, so registering another visible filter doesn't break this test.
    std::string want = "\nAvailable read filters:\n";
    for (const std::string& n : shown)
        want += "  " + n + "\n";
    want += "\nFor specific read filter help information, type\n"
            "  driver --help read_filter read_filter_name\n";
    EXPECT_EQ(GetCapturedStderr(), want);

    CaptureStderr();
    printReadFilterHelp(0, argv1);
    EXPECT_EQ(GetCapturedStderr(), "");

    // Named filters print their own help; unknown names print nothing.
    char unknown[] = "NoSuchFilter";
    char flags[] = "TestOnlyParamFilter";
    char* argv3[] = {topic, unknown, flags};
    CaptureStderr();
    printReadFilterHelp(3, argv3);
    EXPECT_EQ(GetCapturedStderr(),
              "TestOnlyParamFilter option:\n\n  --read_filter TestOnlyParamFilter,n=N\n");
}

} // namespace
