/*
 * Checks eventOrderLess on pairs of an integer and an event against a table of expected answers.
 * The start decides first, then the end, then the integer, and the alt text only when those three
 * are equal; a pair is not less than itself.
 */
#include "algo/vmodel/event_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/model_test_util.h"

namespace {

using Line = modeltest::EventLine;

TEST(EventOrderTest, StartEndInputThenAltText)
{
    Line a("chr1\t100\t.\tA\tC\t50\t.\t.");
    Line b("chr1\t100\t.\tA\tG\t50\t.\t.");
    Line longer("chr1\t100\t.\tAT\tA\t50\t.\t.");
    Line later("chr1\t101\t.\tA\tC\t50\t.\t.");
    // END=90 gives this event an end before its own start, so it sorts ahead of a.
    Line block("chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=90");
    struct Case {
        std::pair<int32_t, const VCFCache::Event*> x, y;
        bool less;
    } cases[] = {
        {{1, &a.event}, {0, &later.event}, true},
        {{0, &later.event}, {1, &a.event}, false},
        {{1, &a.event}, {0, &longer.event}, true},
        {{0, &block.event}, {0, &a.event}, true},
        {{0, &b.event}, {1, &a.event}, true},
        {{1, &a.event}, {1, &b.event}, true},
        {{1, &b.event}, {1, &a.event}, false},
        {{1, &a.event}, {1, &a.event}, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(eventOrderLess(cases[i].x, cases[i].y), cases[i].less) << i;
}

} // namespace
