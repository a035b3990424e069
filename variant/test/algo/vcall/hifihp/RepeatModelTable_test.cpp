/*
 * Checks how model text is parsed into a table that maps a repeat unit and copy count to a vector
 * of values, indexed by the copy count a read shows. The tests pass literal text through load(),
 * which builds a fresh table, then look entries up with find() or walk the whole table. Expected
 * values are either worked out by hand or taken from a second load of equivalent text. Two tests
 * also capture standard error, to check what is reported about input that is dropped.
 */
#include "algo/vcall/hifihp/RepeatModelTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The result points into t, so t must outlive it; null means the key is absent.
const std::vector<double>* find(const RepeatModelTable& t, const char* unit, int count)
{
    auto it = t.find(makeRepeatKey(unit, static_cast<int>(std::string(unit).size()), count));
    return it == t.end() ? nullptr : &it->second;
}

// A failed ASSERT leaves only this helper, not the calling test; the size check keeps the loop
// from indexing past the end of want.
void expectNear(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-9) << "element " << i;
}

RepeatModelTable load(const std::string& text)
{
    RepeatModelTable t;
    // The name passed here is the one the captured warnings are expected to begin with.
    loadRepeatModelTable(text, "DravolinHP", t);
    return t;
}

TEST(RepeatModelTable, AnItemLineIsFilledBetweenAndBeyondItsItems)
{
    const RepeatModelTable t = load("A\t5\t30\t32\t3:20,5:1,7:20\n");
    const std::vector<double>* a5 = find(t, "A", 5);
    ASSERT_NE(a5, nullptr);
    // An item count:value sets element count to -value / 10, so 3:20 gives -2.0 and 5:1 gives
    // -0.1. Element 4 lies halfway at -1.05, and the slope of 0.95 per copy runs on outwards:
    // element 0 is -2.0 - 3 * 0.95 = -4.85.
    std::vector<double> want = {-4.85, -3.9, -2.95, -2.0, -1.05, -0.1, -1.05, -2.0};
    for (int i = 8; i < 15; i++)
        want.push_back(-2.0 - 0.95 * (i - 7));
    expectNear(*a5, want);
    // Carried up to 50 copies, the shown count keeping its offset.
    for (int n = 6; n <= 50; n++) {
        const std::vector<double>* v = find(t, "A", n);
        ASSERT_NE(v, nullptr) << n;
        // Must stop the test on a mismatch, as the checks below index up to n + 2. For n = 6 the
        // vector has 18 elements and the items sit at 4, 6 and 8.
        ASSERT_EQ(v->size(), 3u * n);
        EXPECT_NEAR((*v)[n], -0.1, 1e-9) << n;
        EXPECT_NEAR((*v)[n - 2], -2.0, 1e-9) << n;
        EXPECT_NEAR((*v)[n + 2], -2.0, 1e-9) << n;
    }
    EXPECT_EQ(find(t, "A", 51), nullptr);
    // Counts 5 to 50 make 46 keys.
    EXPECT_EQ(t.size(), 46u);
}

TEST(RepeatModelTable, OneColonSelectsTheItemFormat)
{
    // Records but for a ":" in a trailing note: no item line, nothing loaded.
    EXPECT_TRUE(load("A 5 -2 20\nA 5 0 1\nA 5 2 20\nnote: x\n").empty());
    // The same records alone fill A x5 like the item line.
    const RepeatModelTable t = load("A 5 -2 20\nA 5 0 1\nA 5 2 20\n");
    const std::vector<double>* a5 = find(t, "A", 5);
    ASSERT_NE(a5, nullptr);
    // Record offsets are relative to the count: -2, 0 and 2 land on elements 3, 5 and 7, so
    // element 4 is again interpolated.
    EXPECT_NEAR((*a5)[4], -1.05, 1e-9);
    EXPECT_NEAR((*a5)[0], -4.85, 1e-9);
    EXPECT_EQ(t.size(), 46u);
}

TEST(RepeatModelTable, FiftyCopiesAreNotCarriedFurther)
{
    const RepeatModelTable t = load("AC\t50\t30\t30\t49:20,50:1,51:20\nAG\t49\t30\t30\t48:20,49:1,50:20\n");
    EXPECT_NE(find(t, "AC", 50), nullptr);
    EXPECT_EQ(find(t, "AC", 51), nullptr);
    EXPECT_NE(find(t, "AG", 50), nullptr);
    // AC gives only its own entry at 50; AG gives 49 and one carried to 50.
    EXPECT_EQ(t.size(), 3u);
}

TEST(RepeatModelTable, EntriesWithoutAKeyAreSkipped)
{
    struct Case {
        const char* what;
        std::string text;
        // False where the line must load nothing yet raise no entry warning.
        bool warns;
    } cases[] = {
        {"count 0", "A\t0\t30\t30\t0:1\n", true},
        {"count 256", "A\t256\t30\t30\t256:1\n", true},
        {"record count 0", "A 0 0 1\n", true},
        {"unit of 11 bases", "ACGTACGTACG\t5\t30\t30\t5:1\n", true},
        {"unit with N", "N\t5\t30\t30\t5:1\n", false},
        {"no tab before the items", "A\t5\t30\t30 5:1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Googletest allows one stderr capture at a time, so each case ends its own before the
        // next begins.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load(c.text).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Warning: DravolinHP: repeat model entry") != std::string::npos, c.warns) << err;
    }
}

TEST(RepeatModelTable, CrlfLineEndsReadLikeNewlines)
{
    const std::string lf = "A\t5\t30\t32\t3:20,5:1,7:20\nAC\t8\t30\t30\t7:15,8:0.5,9:15\n";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const RepeatModelTable want = load(lf), got = load(crlf);
    // Equal sizes, with every wanted key found below, prove that both tables hold the same keys.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, v] : want) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        expectNear(it->second, v);
    }
}

TEST(RepeatModelTable, ByteOrderMarkAndTrailingBlanksReadLikeTheCleanText)
{
    // Both texts begin with A, which is also a hex digit. The mark is therefore joined at run
    // time; within one literal, \xBFA would be read as a single escape.
    const std::string items = "A\t5\t30\t32\t3:20,5:1,7:20\nAC\t8\t30\t30\t7:15,8:0.5,9:15\n";
    const std::string records = "A 5 -2 20\nA 5 0 1\nA 5 2 20\n";
    struct Case {
        const char* what;
        std::string clean, shaped;
    } cases[] = {
        {"mark before an item line", items, "\xEF\xBB\xBF" + items},
        {"mark before a record", records, "\xEF\xBB\xBF" + records},
        {"blanks after the last item", items, "A\t5\t30\t32\t3:20,5:1,7:20 \nAC\t8\t30\t30\t7:15,8:0.5,9:15\t\t\n"},
        {"blanks and CRLF after the last item", items,
         "A\t5\t30\t32\t3:20,5:1,7:20 \r\nAC\t8\t30\t30\t7:15,8:0.5,9:15\t\r\n"},
        {"blanks after the document's last item", items, items.substr(0, items.size() - 1) + "  "},
    };
    for (const Case& c : cases) {
        const RepeatModelTable want = load(c.clean), got = load(c.shaped);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        for (const auto& [key, v] : want) {
            auto it = got.find(key);
            ASSERT_NE(it, got.end()) << c.what << " " << key;
            expectNear(it->second, v);
        }
    }
}

TEST(RepeatModelTable, ValuesThatAreNotFiniteNumbersAreDropped)
{
    // What strtod reads as infinity or NaN never reaches the table.
    struct Case {
        const char* what;
        std::string text;
        double at9; // element 9 of A x10 once loaded
    } cases[] = {
        {"infinite item", "A\t10\t30\t30\t9:inf,10:0.1,11:20\n", 0},
        {"NaN item", "A\t10\t30\t30\t9:nan,10:0.1,11:20\n", 0},
        {"minus infinity after good items", "A\t10\t30\t30\t9:20,10:0.1,11:-infinity\n", -2.0},
        {"infinite record", "A 10 -1 20\nA 10 0 0.1\nA 10 1 inf\n", -2.0},
        {"NaN record", "A 10 -1 NAN\nA 10 0 0.1\nA 10 1 20\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        const RepeatModelTable t = load(c.text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is not a finite number"), std::string::npos) << err;
        // An empty table passes this loop, so the check for the message above is what shows that
        // the bad value was noticed.
        for (const auto& [key, v] : t)
            for (size_t i = 0; i < v.size(); i++)
                ASSERT_TRUE(std::isfinite(v[i])) << "key " << key << " element " << i;
        const std::vector<double>* a10 = find(t, "A", 10);
        // 0 marks cases that make no demand on A x10, not even that it exists. Otherwise the good
        // value before the bad one must survive: 20 at 9 copies gives -2.0.
        if (c.at9 != 0) {
            ASSERT_NE(a10, nullptr);
            EXPECT_NEAR((*a10)[9], c.at9, 1e-9);
        }
    }
}

} // namespace
