#include "base/OptionParser.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace {

std::string usage(const OptionParser& p, const char* header = nullptr)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (header)
        p.printUsage(f, "%s", header);
    else
        p.printUsage(f, nullptr);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// argv that getopt may permute; owns its strings.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::initializer_list<const char*> w) : words(w.begin(), w.end())
    {
        for (auto& s : words)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

} // namespace

TEST(OptionParser, UsageLayout)
{
    static const OptionDef table[] = {
        {"thread_count", 1, 't', "number of threads"},
        {"abcdefghijklmno", 0, 0, "label of 23 chars"},     // "      --" + 15 = 23
        {"abcdefghijklmnop", 0, 0, "label of 24 chars"},    // wraps
        {"two", 0, 'w', "line one\nline two"},
        {"empty", 0, 0, ""},
        {"hidden", 1, 'h', nullptr},
        {"trail", 0, 0, "ends\n"},
        {nullptr, 0, 0, nullptr},
    };
    OptionParser p;
    p.addOptions(table);
    const std::string pad24(24, ' ');
    std::string expect;
    expect += "  -t, --thread_count    number of threads\n";
    expect += "      --abcdefghijklmno label of 23 chars\n";
    expect += "      --abcdefghijklmnop\n" + pad24 + "label of 24 chars\n";
    expect += "  -w, --two             line one\n" + pad24 + "line two\n";
    expect += "      --empty           \n";
    expect += "      --trail           ends\n" + pad24 + "\n";
    EXPECT_EQ(usage(p, "Header\n"), "Header\n" + expect);
    EXPECT_EQ(usage(p), expect);
}

TEST(OptionParser, EmptyTablePrintsNothing)
{
    static const OptionDef table[] = {{nullptr, 0, 0, nullptr}};
    OptionParser p;
    p.addOptions(table);
    EXPECT_TRUE(p.rows().empty());
    EXPECT_EQ(usage(p, "never shown\n"), "");
}

TEST(OptionParser, ShortStringAndDispatch)
{
    static const OptionDef table[] = {
        {"input", 1, 'i', "in"},
        {"verbose", 0, 'v', "v"},
        {"opt", 2, 'x', "optional"},
        {"long_only", 1, 0, "no letter"},
        {"hidden", 0, 0, nullptr},
        {nullptr, 0, 0, nullptr},
    };
    OptionParser p;
    p.addOptions(table);
    opterr = 0;
    Argv a{"prog", "-i", "a.bam", "--verbose", "--long_only=7", "--hidden", "-xval", "-x", "rest"};
    int idx = -1;
    struct Seen { int rc; std::string arg; std::string name; };
    std::vector<Seen> seen;
    int rc;
    while ((rc = p.parse(a.argc(), a.argv(), &idx)) != -1) {
        Seen s{rc, optarg ? optarg : "", ""};
        if (rc == 0)
            s.name = p.name(idx);
        seen.push_back(s);
    }
    EXPECT_EQ(p.shortOptions(), "i:vx::");
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].rc, 'i');
    EXPECT_EQ(seen[0].arg, "a.bam");
    EXPECT_EQ(seen[1].rc, 'v');
    EXPECT_EQ(seen[2].rc, 0);
    EXPECT_EQ(seen[2].name, "long_only");
    EXPECT_EQ(seen[2].arg, "7");
    EXPECT_EQ(seen[3].name, "hidden");
    EXPECT_EQ(seen[4].rc, 'x');
    EXPECT_EQ(seen[4].arg, "val");
    EXPECT_EQ(seen[5].rc, 'x'); // optional argument only when attached
    EXPECT_EQ(seen[5].arg, "");
    ASSERT_LT(optind, a.argc());
    EXPECT_STREQ(a.argv()[optind], "rest");
}

TEST(OptionParser, UnknownOptionAndRebuild)
{
    static const OptionDef table[] = {{"a", 0, 'a', "a"}, {nullptr, 0, 0, nullptr}};
    OptionParser p;
    p.addOptions(table);
    opterr = 0;
    Argv a{"prog", "--nope", "-a"};
    int idx;
    EXPECT_EQ(p.parse(a.argc(), a.argv(), &idx), '?');
    EXPECT_EQ(p.parse(a.argc(), a.argv(), &idx), 'a');
    EXPECT_EQ(p.parse(a.argc(), a.argv(), &idx), -1);
    // A change of rows rebuilds and restarts at optind 1.
    p.addOption({"b", 0, 'b', "b"});
    Argv b{"prog", "-b"};
    EXPECT_EQ(p.parse(b.argc(), b.argv(), &idx), 'b');
    EXPECT_EQ(p.shortOptions(), "ab");
}

TEST(Exception, WhatIsTheGivenText)
{
    try {
        throw InvalidArgument("Haplotyper: bad option\n");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Haplotyper: bad option\n");
    }
    EXPECT_THROW(throw RuntimeError("x"), Exception);
}
