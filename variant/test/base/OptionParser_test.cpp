/*
 * Drives a table-based command line parser built on getopt, from the printed usage text to the
 * typed values. A test adds rows to a parser, calls parse() until it returns -1, and between calls
 * reads the state of the option just parsed. getopt keeps its position and current argument in
 * process-wide variables (optind, optarg), so the tests share them and rely on a parser starting
 * afresh when its rows are new. Values are checked against their row during parse(), which throws
 * on a bad one.
 */
#include "base/OptionParser.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace {

// Returns what printUsage() writes, by giving it a stream that grows a buffer in memory. The
// header goes through "%s" so that a percent sign in it stays plain text; a null header takes the
// other branch because it means no header.
std::string usage(const OptionParser& p, const char* header = nullptr)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (header)
        p.printUsage(f, "%s", header);
    else
        p.printUsage(f, nullptr);
    // The stream must be closed first: buf and len are valid only after a flush or close. The
    // buffer then belongs to the caller, hence the free() below.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// argv that getopt may permute; owns its strings.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    // The pointers are taken after words is complete, since a growing vector would move its
    // strings and leave them dangling. For the same reason words must not change afterwards, and a
    // copy of this struct would still point into the strings of its source.
    explicit Argv(std::initializer_list<const char*> w) : words(w.begin(), w.end())
    {
        for (auto& s : words)
            ptrs.push_back(s.data());
        // argv[argc] has to be null; argc() counts the words without it.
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
    // Help text starts at column 24, and a newline in it is followed by this much padding, even
    // when it is the last character, as in "ends\n". A row with empty help still gets its line,
    // while the row with null help is left out.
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
    // The row with a null name ends a table, so this one has no rows, and then the header is left
    // out too.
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
    // Keeps getopt from writing its own messages to stderr.
    opterr = 0;
    Argv a{"prog", "-i", "a.bam", "--verbose", "--long_only=7", "--hidden", "-xval", "-x", "rest"};
    int idx = -1;
    struct Seen { int rc; std::string arg; std::string name; };
    std::vector<Seen> seen;
    int rc;
    // An option with a letter returns that letter even when given by its long name, so --verbose
    // yields 'v'. One without a letter returns 0 and has to be told apart by idx. optarg is copied
    // at once because the next call replaces it.
    while ((rc = p.parse(a.argc(), a.argv(), &idx)) != -1) {
        Seen s{rc, optarg ? optarg : "", ""};
        if (rc == 0)
            s.name = p.name(idx);
        seen.push_back(s);
    }
    // One colon marks a required argument and two an optional one. Rows without a letter add
    // nothing here.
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
    // The bare -x did not take "rest", so it is left over as the first operand.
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
    // The first run left optind at 3, past the end of this two-word argv, so -b is found only if
    // the scan restarts.
    Argv b{"prog", "-b"};
    EXPECT_EQ(p.parse(b.argc(), b.argv(), &idx), 'b');
    EXPECT_EQ(p.shortOptions(), "ab");
}

namespace {

// After the kind come the lowest and highest value, the accepted words split by bars, the error
// text that replaces the default wording, and a flag that lets an integer list use hexadecimal and
// octal. Without a range the limits of the type remain: any_int takes -2147483648. The path row
// names no kind and accepts free text.
const OptionDef kTyped[] = {
    {"count", 1, 0, nullptr, OptionKind::Int, 0, 255},
    {"any_int", 1, 0, nullptr, OptionKind::Int},
    {"big", 1, 0, nullptr, OptionKind::Int64, 0},
    {"rate", 1, 0, nullptr, OptionKind::Real, 0, 1},
    {"conf", 1, 0, nullptr, OptionKind::Real},
    {"mode", 1, 0, nullptr, OptionKind::Word, 0, 0, "variant|gvcf"},
    {"sizes", 1, 0, nullptr, OptionKind::IntList, 1, 64, nullptr, ": kmer size list "},
    {"csizes", 1, 0, nullptr, OptionKind::IntList, 1, 64, nullptr, ": kmer size list ", true},
    {"params", 1, 0, nullptr, OptionKind::KeyValues},
    {"ploidy", 1, 'p', nullptr, OptionKind::Int, 1, 10, nullptr, ": invalid ploidy "},
    {"path", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

struct ValueCase {
    const char* option;
    const char* value;
    const char* error; // null: accepted
};

// The whole value must be used up, so "30x" and " 3" fail. A list may start with a plus, which the
// error text drops: "+10,0" is reported as "10,0" because 0 is below the minimum of 1. In the C
// notation 0x41 is 65 and exceeds 64, and 08 fails because 8 is no octal digit. Key lists allow
// one trailing comma but no empty entry in the middle.
const ValueCase kValueCases[] = {
    {"--count", "0", nullptr},
    {"--count", "255", nullptr},
    {"--count", "256", "Tool: invalid value for count: 256"},
    {"--count", "-1", "Tool: invalid value for count: -1"},
    {"--count", "abc", "Tool: invalid value for count: abc"},
    {"--count", "30x", "Tool: invalid value for count: 30x"},
    {"--count", "", "Tool: invalid value for count: "},
    {"--count", " 3", "Tool: invalid value for count:  3"},
    {"--count", "1.5", "Tool: invalid value for count: 1.5"},
    {"--any_int", "-2147483648", nullptr},
    {"--any_int", "2147483648", "Tool: invalid value for any_int: 2147483648"},
    {"--any_int", "99999999999999999999", "Tool: invalid value for any_int: 99999999999999999999"},
    {"--big", "9000000000", nullptr},
    {"--big", "99999999999999999999", "Tool: invalid value for big: 99999999999999999999"},
    {"--rate", "0.5", nullptr},
    {"--rate", "1e-9", nullptr},
    {"--rate", "1e-310", nullptr}, // subnormal: strtod sets ERANGE, still a value
    {"--rate", "1e-400", "Tool: invalid value for rate: 1e-400"},
    {"--rate", "1.01", "Tool: invalid value for rate: 1.01"},
    {"--rate", "nan", "Tool: invalid value for rate: nan"},
    {"--conf", "-30", nullptr},
    {"--conf", "inf", "Tool: invalid value for conf: inf"},
    {"--conf", "1e999", "Tool: invalid value for conf: 1e999"},
    {"--conf", "30x", "Tool: invalid value for conf: 30x"},
    {"--mode", "GVCF", nullptr},
    {"--mode", "gvc", "Tool: invalid value for mode: gvc"},
    {"--sizes", "10,25", nullptr},
    {"--sizes", "+31", nullptr},
    {"--sizes", "+", nullptr},
    {"--sizes", "0", "Tool: kmer size list 0"},
    {"--sizes", "-5", "Tool: kmer size list -5"},
    {"--sizes", "10,,25", "Tool: kmer size list 10,,25"},
    {"--sizes", "10,65", "Tool: kmer size list 10,65"},
    {"--sizes", "", "Tool: kmer size list "},
    {"--sizes", "+10,0", "Tool: kmer size list 10,0"},
    {"--sizes", "0x1f", "Tool: kmer size list 0x1f"},
    {"--csizes", "21,0x1f,017", nullptr},
    {"--csizes", "+0X10", nullptr},
    {"--csizes", "21a", "Tool: kmer size list 21a"},
    {"--csizes", "08", "Tool: kmer size list 08"},
    {"--csizes", "0x", "Tool: kmer size list 0x"},
    {"--csizes", "0x41", "Tool: kmer size list 0x41"},
    {"--params", "a=1,b=2.5", nullptr},
    {"--params", "a=1,", nullptr},
    {"--params", "a", "Tool: invalid value for params: a"},
    {"--params", "a=", "Tool: invalid value for params: a="},
    {"--params", "a=1x", "Tool: invalid value for params: a=1x"},
    {"--params", "a=1,,b=2", "Tool: invalid value for params: a=1,,b=2"},
    {"--params", "=2", "Tool: invalid value for params: =2"},
    {"-p", "0", "Tool: invalid ploidy 0"},
    {"--ploidy", "x", "Tool: invalid ploidy x"},
    {"--path", "anything at all", nullptr},
};

} // namespace

TEST(OptionParser, ValuesAreCheckedAgainstTheirRow)
{
    opterr = 0;
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
        // A new parser for each case makes the scan start at the first option again, although
        // getopt's position outlives the parser.
        OptionParser p;
        p.setOwner("Tool");
        p.addOptions(kTyped);
        // The value is a word of its own; getopt takes it as the required argument even if it
        // starts with a dash, so "-1" reaches the range check.
        Argv a{"prog", c.option, c.value};
        int idx = -1;
        if (!c.error) {
            // Accepted values return 0 or the option's letter; a throw would fail the test as
            // well.
            EXPECT_NE(p.parse(a.argc(), a.argv(), &idx), '?');
            continue;
        }
        try {
            p.parse(a.argc(), a.argv(), &idx);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(OptionParser, TypedValuesReachTheCaller)
{
    opterr = 0;
    OptionParser p;
    p.addOptions(kTyped);
    // The getters describe the option parsed last, so each value is read before the next parse().
    Argv a{"prog", "--count=7", "--rate", "0.25", "--sizes", "+15,31", "--params", "x=1,y=2,x=3",
           "-p", "3", "--mode", "GVCF"};
    int idx = -1;
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 0);
    EXPECT_STREQ(p.row().name, "count");
    EXPECT_EQ(p.intValue(), 7);
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 0);
    EXPECT_DOUBLE_EQ(p.realValue(), 0.25);
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 0);
    // The leading plus is reported here and is not part of the numbers.
    EXPECT_TRUE(p.appends());
    EXPECT_EQ(p.intList(), (std::vector<int>{15, 31}));
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 0);
    // A repeated key keeps its last value: x=1 gives way to x=3.
    EXPECT_EQ(p.keyValues(), (std::map<std::string, double>{{"x", 3}, {"y", 2}}));
    // A short letter reports its row too.
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 'p');
    EXPECT_STREQ(p.name(idx), "ploidy");
    EXPECT_EQ(p.intValue(), 3);
    // refuse() lets a caller turn down a value that passed its row's check, as 3 did; parsing can
    // go on afterwards.
    EXPECT_THROW(p.refuse(), InvalidArgument);
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 0);
    // Words are matched without regard to case and counted from 0, so GVCF is entry 1 of
    // "variant|gvcf".
    EXPECT_EQ(p.wordIndex(), 1);
    EXPECT_EQ(p.parse(a.argc(), a.argv(), &idx), -1);
}

TEST(OptionParser, CNotationListsReadHexadecimalAndOctal)
{
    OptionParser p;
    p.addOptions(kTyped);
    Argv a{"prog", "--csizes", "21,0x1f,017,9"};
    int idx = -1;
    ASSERT_EQ(p.parse(a.argc(), a.argv(), &idx), 0);
    // 0x1f is 31 and 017 is 8 + 7 = 15, while 21 and 9 are read as decimal.
    EXPECT_EQ(p.intList(), (std::vector<int>{21, 31, 15, 9}));
}

// Occurrences joined into one list are checked as one, and the error names
// the whole list.
TEST(OptionParser, KeyValuesOfAJoinedList)
{
    // The row's kind is Text, yet the function still splits the value into keys and numbers. It
    // takes the owner as an argument, so no parser is needed.
    const OptionDef row = {"params", 1, 0, nullptr, OptionKind::Text, 0, 0, nullptr, ": bad params "};
    EXPECT_EQ(optionKeyValues("Tool", row, "a=1,b=2,a=3"), (std::map<std::string, double>{{"a", 3}, {"b", 2}}));
    try {
        optionKeyValues("Tool", row, "a=1,b");
        ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Tool: bad params a=1,b");
    }
}

TEST(Exception, WhatIsTheGivenText)
{
    // Caught by the base type, with the text unchanged down to its newline.
    try {
        throw InvalidArgument("Haplotyper: bad option\n");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Haplotyper: bad option\n");
    }
    EXPECT_THROW(throw RuntimeError("x"), Exception);
}
