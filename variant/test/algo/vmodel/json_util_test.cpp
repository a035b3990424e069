// The quick read of a document's top-level members: whatever it accepts,
// the full parser accepts too and gives the same members.
#include "algo/vmodel/json_util.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(JsonObjectMembers, TheMembersAsTheFullParseGivesThem)
{
    struct Case {
        const char* what;
        std::string text;
        bool quick; // the scan vouches for the text
    };
    // Fills a member that is not asked for, so the scan has to step over a long string to reach
    // what follows.
    const std::string big(100000, 'x');
    // The NUL case gives its length, 18, because a string built from the bare literal would end at
    // the NUL.
    const Case cases[] = {
        {"a model's shape", "{\"model_ID\": \"m1\", \"algo_name\": \"Dravolin\", \"algo_param\": \"--x 1\",\n"
                            " \"SNP_model\": \"" + big + "\\n\\t\\\"\\\\\\/\", \"n\": [1, -2.5, 0, true, false, null,"
                            " {\"a\": [[]], \"b\": {}}]}", true},
        {"no wanted member", "{\"other\": 1}", true},
        {"every one-letter escape", "{\"model_ID\": \"\\b\\f\\n\\r\\t\\\"\\\\\\/a\\\\\", \"algo_name\": \"\\n\"}", true},
        {"empty strings", "{\"model_ID\": \"\", \"algo_param\": \"\\\\\"}", true},
        {"a later duplicate wins", "{\"model_ID\": \"a\", \"model_ID\": \"b\"}", true},
        {"wanted members of every type", "{\"algo_name\": 3, \"model_ID\": {\"x\": [1]}, \"algo_param\": null}", true},
        {"blanks around", " \r\n\t{}\n ", true},
        {"an exponent", "{\"model_ID\": 1e5}", false},
        {"a long number", "{\"model_ID\": " + std::string(400, '9') + "}", false},
        {"a \\u escape", "{\"model_ID\": \"\\u0041\"}", false},
        {"an escaped key", "{\"model\\u005fID\": \"a\"}", false},
        {"an escaped key that is plain", "{\"model\\/ID\": \"a\"}", false},
        {"UTF-8 text", "{\"model_ID\": \"\xc3\xa9\"}", false},
        {"a byte order mark", "\xef\xbb\xbf{\"model_ID\": \"a\"}", false},
        {"an array", "[1, 2]", false},
        {"empty", "", false},
        {"trailing text", "{\"model_ID\": \"a\"} x", false},
        {"two documents", "{}{}", false},
        {"a trailing comma", "{\"model_ID\": \"a\",}", false},
        {"a missing colon", "{\"model_ID\" \"a\"}", false},
        {"an unclosed string", "{\"model_ID\": \"a}", false},
        {"a raw tab in a string", "{\"model_ID\": \"a\tb\"}", false},
        {"a bad escape", "{\"model_ID\": \"a\\qb\"}", false},
        {"a leading zero", "{\"model_ID\": 01}", false},
        {"a bare dot", "{\"model_ID\": 1.}", false},
        {"a plus sign", "{\"model_ID\": +1}", false},
        {"a misspelt word", "{\"model_ID\": nul}", false},
        {"an unclosed array", "{\"model_ID\": [1, 2}", false},
        {"a NUL", std::string("{\"model_ID\": \"a\0\"}", 18), false},
        {"deep nesting", std::string(300, '[') + std::string(300, ']'), false},
        {"deep nesting in an object", "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<json> members = jsonObjectMembers(c.text, {"model_ID", "algo_name", "algo_param"});
        EXPECT_EQ(members.has_value(), c.quick);
        if (!members)
            continue;
        // Throws on text that is not JSON, which fails the test. So a text the scan wrongly
        // vouches for is caught even where its members look right.
        const json full = json::parse(c.text);
        // Begins as an empty object and not as null, to match what the scan returns when no wanted
        // key is present. The contains check is needed because operator[] on a const json must not
        // be given an absent key.
        json expected = json::object();
        for (const char* key : {"model_ID", "algo_name", "algo_param"})
            if (full.contains(key))
                expected[key] = full[key];
        EXPECT_EQ(*members, expected);
    }
}

TEST(JsonObjectMembers, AByteThatStopsAStringIsFoundAtAnyOffset)
{
    // The scan takes long strings many bytes a step: each stop byte is put
    // at every offset of the first steps.
    struct Stop {
        const char* what;
        std::string bytes;
        bool quick;
    };
    // The closing quote ends the value early and opens a second member, so the trailing text
    // belongs to "z". DEL and UTF-8 are valid inside JSON strings, yet the scan declines them; the
    // control byte and raw newline are not valid at all.
    const Stop stops[] = {
        {"an escape", "\\n", true},      {"a closing quote", "\", \"z\": \"", true},
        {"a DEL", "\x7f", false},         {"a control byte", "\x01", false},
        {"UTF-8 text", "\xc3\xa9", false}, {"a raw newline", "\n", false},
    };
    // Offsets 0 to 40 cross the 8, 16 and 32 byte boundaries. The 40 characters after the stop
    // keep it away from the end of the text, where a scan may work differently.
    for (const Stop& stop : stops)
        for (size_t at = 0; at <= 40; at++) {
            SCOPED_TRACE(std::string(stop.what) + " at " + std::to_string(at));
            const std::string text =
                "{\"model_ID\": \"" + std::string(at, 'x') + stop.bytes + std::string(40, 'y') + "\"}";
            const std::optional<json> members = jsonObjectMembers(text, {"model_ID", "z"});
            // Ends the test at the first wrong offset, which the trace names.
            ASSERT_EQ(members.has_value(), stop.quick);
            if (!members)
                continue;
            const json full = json::parse(text);
            json expected = json::object();
            for (const char* key : {"model_ID", "z"})
                if (full.contains(key))
                    expected[key] = full[key];
            EXPECT_EQ(*members, expected);
        }
}

} // namespace
