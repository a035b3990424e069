#include "base/value_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks every reading of `r` against the plain vector `model`.
template <class T>
void expectSame(const ValueRuns<T>& r, const std::vector<T>& model, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(r.size(), model.size());
    ASSERT_EQ(r.values(), model);
    if (model.empty())
        return;
    EXPECT_EQ(r.front(), model.front());
    EXPECT_EQ(r.back(), model.back());
    std::vector<T> sorted(model);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(r.minimum(), sorted.front());
    for (size_t k : {size_t{0}, sorted.size() / 2, sorted.size() - 1})
        EXPECT_EQ(r.nthSmallest(k), sorted[k]) << "k=" << k;
    // Stretches come out whole: neighbours differ.
    std::vector<T> seen;
    r.forEachRun([&](const T& v, uint64_t n) {
        if (!seen.empty()) {
            EXPECT_NE(seen.back(), v);
        }
        seen.insert(seen.end(), n, v);
    });
    EXPECT_EQ(seen, model);
}

} // namespace

// Random edits of short and long stretches, checked against a vector after
// each one: promotion of plain tails into runs, cuts inside runs and inside
// plain stretches, appending another sequence's tail.
TEST(ValueRuns, MatchesAVectorUnderRandomEdits)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        ValueRuns<int32_t> r, other;
        std::vector<int32_t> model, otherModel;
        for (int step = 0; step < 60; step++) {
            const int op = static_cast<int>(rng() % 10);
            const int32_t v = static_cast<int32_t>(rng() % 3);
            if (op < 4) {
                const size_t n = rng() % 4 == 0 ? rng() % 40 : rng() % 3;
                r.append(v, n);
                model.insert(model.end(), n, v);
            } else if (op < 6) {
                r.push_back(v);
                model.push_back(v);
            } else if (op == 6) {
                const size_t n = model.empty() ? 0 : rng() % (model.size() + 2);
                r.eraseFront(n);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
            } else if (op == 7) {
                const size_t n = model.empty() ? 0 : rng() % (model.size() + 2);
                r.truncate(n);
                model.resize(std::min(n, model.size()));
            } else if (op == 8) {
                const size_t n = rng() % 30;
                other.append(v, n);
                otherModel.insert(otherModel.end(), n, v);
                other.push_back(v + 1);
                otherModel.push_back(v + 1);
            } else {
                const size_t from = rng() % (otherModel.size() + 2);
                r.appendFrom(other, from);
                if (from < otherModel.size())
                    model.insert(model.end(), otherModel.begin() + static_cast<std::ptrdiff_t>(from),
                                 otherModel.end());
            }
            expectSame(r, model, "round " + std::to_string(round) + " step " + std::to_string(step));
            if (::testing::Test::HasFatalFailure())
                return;
        }
        ValueRuns<int32_t> copy(model.begin(), model.end());
        EXPECT_TRUE(copy == r);
        r.swap(other);
        expectSame(other, model, "swapped");
        r.clear();
        expectSame(r, {}, "cleared");
    }
}

// A long stretch of one value costs a run, not an entry per value; values
// that keep changing cost about what a vector of them would.
TEST(ValueRuns, RoomTaken)
{
    ValueRuns<int32_t> zeros;
    for (int i = 0; i < 10'000'000; i++)
        zeros.push_back(0);
    EXPECT_EQ(zeros.size(), 10'000'000u);
    EXPECT_LT(zeros.footprint(), 1024u);

    ValueRuns<char> bases;
    const char* acgt = "ACGT";
    for (int i = 0; i < 1'000'000; i++)
        bases.push_back(acgt[(i * 7 + i / 3) % 4]);
    EXPECT_LT(bases.footprint(), 2'100'000u);

    // A plain tail that starts repeating turns into a run.
    ValueRuns<char> mixed;
    for (char c : std::string("ACGT"))
        mixed.push_back(c);
    for (int i = 0; i < 1'000'000; i++)
        mixed.push_back('N');
    EXPECT_LT(mixed.footprint(), 1024u);
    EXPECT_EQ(mixed.front(), 'A');
    EXPECT_EQ(mixed.nthSmallest(3), 'N');
    EXPECT_EQ(mixed.minimum(), 'A');
}
