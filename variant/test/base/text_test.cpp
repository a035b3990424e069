/*
 * Pins down the edge cases in which the text helpers differ from one another: whether an empty
 * last field survives a split, whether the first or last duplicate key wins, and when a join
 * writes a separator. The base64 tests then encode, decode and damage text, with and without line
 * breaks. Callers depend on these differences, so similar helpers cannot be swapped freely.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Every separator starts a new field, so n separators give n + 1 fields, and empty text still
// gives one empty field.
TEST(TextTest, SplitKeepsEmptyFields)
{
    struct Case {
        const char* text;
        Strings fields;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}},
        {"", {""}},
        {",", {"", ""}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitString(c.text, ','), c.fields) << c.text;
}

TEST(TextTest, EachSplitterKeepsItsOwnLastFieldRule)
{
    // The rules differ only in an empty last field. Always keeps it, UnlessNoText drops it only
    // when the whole text is empty, and UnlessEmpty drops it every time: "," gives two, two and
    // one fields.
    struct Case {
        const char* text;
        Strings always, unlessNoText, unlessEmpty;
    } cases[] = {
        {"", {""}, {}, {}},
        {",", {"", ""}, {"", ""}, {""}},
        {"a,", {"a", ""}, {"a", ""}, {"a"}},
        {",a", {"", "a"}, {"", "a"}, {"", "a"}},
        {"a,,b", {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
        {"abc", {"abc"}, {"abc"}, {"abc"}},
    };
    for (const auto& c : cases) {
        for (auto [rule, want] : {std::pair{LastField::Always, &c.always},
                                  std::pair{LastField::UnlessNoText, &c.unlessNoText},
                                  std::pair{LastField::UnlessEmpty, &c.unlessEmpty}}) {
            // The preset entry shows that splitViews appends to the vector instead of clearing it;
            // the comparison below skips that entry.
            std::vector<std::string_view> views{"kept"};
            splitViews(c.text, ",", rule, views);
            Strings got(views.begin() + 1, views.end());
            EXPECT_EQ(got, *want) << '"' << c.text << "\" rule " << static_cast<int>(rule);
        }
    }
}

TEST(TextTest, SplitString)
{
    // Both splitters drop one empty last field and no more, so ",," gives two empty fields, not
    // three or none.
    struct Case { const char* text; const char* sep; std::vector<std::string> want; };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a"}},
        {"", ",", {}},
        {"a::b::", "::", {"a", "b"}},
        {"abc", ",", {"abc"}},
        {",,", ",", {"", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        split_string(c.text, c.sep, got);
        EXPECT_EQ(got, c.want) << c.text;
        // split_in_place writes into its input and returns pointers into it, so it needs a
        // writable copy that outlives ptrs.
        std::string buf = c.text;
        std::vector<char*> ptrs;
        split_in_place(buf.data(), c.sep, ptrs);
        std::vector<std::string> inplace(ptrs.begin(), ptrs.end());
        EXPECT_EQ(inplace, c.want) << c.text;
    }
}

TEST(TextTest, SplitInPlaceKeepsRestOfSeparator)
{
    char text[] = "a::b";
    std::vector<char*> ptrs;
    split_in_place(text, "::", ptrs);
    ASSERT_EQ(ptrs.size(), 2u);
    // Only the first byte of the separator becomes a terminator; the second colon stays, and the
    // next field starts after it at index 3.
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(text[2], ':');
    EXPECT_STREQ(ptrs[1], "b");
}

TEST(TextTest, KeyValues)
{
    std::string k, v;
    // Splits at the first separator, so the value may contain more of them.
    split_key_value("k=v=w", "=", k, v);
    EXPECT_EQ(k, "k");
    EXPECT_EQ(v, "v=w");
    // Without a separator the value is cleared; v still held "v=w" from the call above.
    split_key_value("k", "=", k, v);
    EXPECT_EQ(k, "k");
    EXPECT_EQ(v, "");

    std::map<std::string, std::string> m{{"keep", "1"}};
    // A later duplicate replaces an earlier one, so a ends as 3, while keys already in the map and
    // absent from the text stay.
    parse_key_values("a=1,b=2,a=3", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"keep", "1"}}));

    std::vector<std::pair<std::string, std::string>> l;
    // The list form keeps both entries for a, in text order.
    parse_key_value_list("a=1,b=2,a=3", ",", "=", l);
    EXPECT_EQ(l, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
}

// A separator is written only once the result has some text. For "", "", "x", "" the first two add
// nothing, then comes x, then a separator before the last empty string, giving "x,". Leading empty
// strings are therefore lost and a split cannot restore them.
TEST(TextTest, JoinSkipsSeparatorsWhileEmpty)
{
    struct Case {
        Strings strings;
        const char* text;
    } cases[] = {
        {{"", "b"}, "b"},
        {{"a", "", "c"}, "a,,c"},
        {{}, ""},
        {{"", "", "x", ""}, "x,"},
        {{"a", "b"}, "a,b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinStrings(c.strings, ','), c.text);
}

TEST(TextTest, KeyValueListFirstOccurrenceWins)
{
    using Map = std::map<std::string, std::string>;
    // A key already present is never overwritten, whether it came from the map or from earlier in
    // the text. An empty item at the start or in the middle becomes an empty key, but one after
    // the final separator is ignored.
    struct Case {
        const char* text;
        Map before, after;
    } cases[] = {
        {"a=1;b;a=2", {}, {{"a", "1"}, {"b", ""}}},
        {";a=1", {}, {{"", ""}, {"a", "1"}}},
        {"a=1;", {}, {{"a", "1"}}},
        {"", {{"k", "v"}}, {{"k", "v"}}},
        {"k=new;x=a=b", {{"k", "old"}}, {{"k", "old"}, {"x", "a=b"}}},
        {"a;;b", {}, {{"a", ""}, {"", ""}, {"b", ""}}},
        {"=v", {}, {{"", "v"}}},
    };
    for (const auto& c : cases) {
        Map m = c.before;
        parseKeyValueList(c.text, m, ';', '=');
        EXPECT_EQ(m, c.after) << c.text;
    }
}

TEST(TextTest, Base64Encode)
{
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes.data(), c.bytes.size(), true), c.text);
        // With line breaks even a short last line ends in a newline, while empty input gives no
        // newline at all.
        std::string lined = *c.text ? std::string(c.text) + "\n" : "";
        EXPECT_EQ(base64Encode(c.bytes.data(), c.bytes.size(), false), lined);
    }
    std::string longer(100, 'x');
    std::string text = base64Encode(longer.data(), longer.size(), false);
    // 100 bytes make 34 groups of four, or 136 characters, split into lines of 64, 64 and 8. The
    // three newlines land at 64, 129 and 138.
    ASSERT_EQ(text.size(), 136u + 3);
    EXPECT_EQ(text[64], '\n');
    EXPECT_EQ(text[129], '\n');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(base64Encode(longer.data(), longer.size(), true).find('\n'), std::string::npos);
}

TEST(TextTest, Base64RoundTripsWithAndWithoutLineBreaks)
{
    // 48 bytes fill exactly one line of 64 characters, so 47, 48 and 49 test both sides of the
    // line break.
    for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 1000u}) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        for (bool oneLine : {true, false}) {
            std::string text = base64Encode(bytes.data(), n, oneLine);
            std::vector<uint8_t> back;
            int got = base64Decode(text, back);
            ASSERT_EQ(got, static_cast<int>(n)) << n << " " << oneLine;
            // The decoder leaves the buffer as long as the encoded text; only the returned count
            // tells how many bytes are valid, so callers must shrink it themselves.
            EXPECT_EQ(back.size(), text.size());  // not shrunk
            back.resize(got);
            EXPECT_EQ(back, bytes);
        }
    }
}

TEST(TextTest, Base64DecodeFailures)
{
    std::vector<uint8_t> out;
    EXPECT_LE(base64Decode("!!!!", out), 0);
    EXPECT_LE(base64Decode("not base64 at all", out), 0);
    // Empty text also returns 0, so a zero result alone does not prove that the input was bad.
    EXPECT_EQ(base64Decode("", out), 0);
}

}  // namespace

TEST(TextTest, Base64NeverTakesAForeignCharacterAsData)
{
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    // A full line takes 65 characters with its newline, so 65 + 60 to 65 + 63 is the last group of
    // the second line, and 1300 = 20 * 65 starts the last line.
    const std::string text = base64Encode(bytes.data(), bytes.size(), false);
    // Every place of a group of four, in the first line, a later one and
    // the last one.
    for (size_t at : {0u, 1u, 2u, 3u, 65u + 60u, 65u + 61u, 65u + 62u, 65u + 63u, 1300u})
        for (char c : {'*', '=', '\r', ' ', '\x80'}) {
            std::string bad = text;
            bad[at] = c;
            std::vector<uint8_t> out;
            // Either an error or a shorter count passes; only a full-length result would mean the
            // foreign character was taken as data.
            EXPECT_NE(base64Decode(bad, out), static_cast<int>(bytes.size())) << at << " " << int(c);
        }
}
