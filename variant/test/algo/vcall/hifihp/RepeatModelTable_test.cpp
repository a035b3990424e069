#include "algo/vcall/hifihp/RepeatModelTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const std::vector<double>* find(const RepeatModelTable& t, const char* unit, int count)
{
    auto it = t.find(makeRepeatKey(unit, static_cast<int>(std::string(unit).size()), count));
    return it == t.end() ? nullptr : &it->second;
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-9) << "element " << i;
}

RepeatModelTable load(const std::string& text)
{
    RepeatModelTable t;
    loadRepeatModelTable(text, "DravolinHP", t);
    return t;
}

TEST(RepeatModelTable, AnItemLineIsFilledBetweenAndBeyondItsItems)
{
    const RepeatModelTable t = load("A\t5\t30\t32\t3:20,5:1,7:20\n");
    const std::vector<double>* a5 = find(t, "A", 5);
    ASSERT_NE(a5, nullptr);
    std::vector<double> want = {-4.85, -3.9, -2.95, -2.0, -1.05, -0.1, -1.05, -2.0};
    for (int i = 8; i < 15; i++)
        want.push_back(-2.0 - 0.95 * (i - 7));
    expectNear(*a5, want);
    // Carried up to 50 copies, the shown count keeping its offset.
    for (int n = 6; n <= 50; n++) {
        const std::vector<double>* v = find(t, "A", n);
        ASSERT_NE(v, nullptr) << n;
        ASSERT_EQ(v->size(), 3u * n);
        EXPECT_NEAR((*v)[n], -0.1, 1e-9) << n;
        EXPECT_NEAR((*v)[n - 2], -2.0, 1e-9) << n;
        EXPECT_NEAR((*v)[n + 2], -2.0, 1e-9) << n;
    }
    EXPECT_EQ(find(t, "A", 51), nullptr);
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
    EXPECT_EQ(t.size(), 3u);
}

TEST(RepeatModelTable, EntriesWithoutAKeyAreSkipped)
{
    struct Case {
        const char* what;
        std::string text;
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
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load(c.text).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Warning: DravolinHP: repeat model entry") != std::string::npos, c.warns) << err;
    }
}

} // namespace
