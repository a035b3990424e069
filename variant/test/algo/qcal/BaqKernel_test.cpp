// The batched BAQ passes against a plain one-read-at-a-time HMM written
// out below: every shape of band, with and without the vector lanes, gives
// the same states, qualities and posteriors to the bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/BaqKernel.h"
#include "base/cpu_features.h"

namespace {

// Both cases share a code, so a lower-case base matches its upper-case form. Code 4 covers
// everything else and makes em() return 1.
uint8_t code(char b)
{
    switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

// The banded forward-backward as one read's cells, with a branch at every
// band edge.
void plainBaq(const BaqParams& P, const char* window, int32_t lref, const char* query, int32_t lq,
              const uint8_t* quals, int32_t* state, uint8_t* baq, double* posterior)
{
    const double d = P.gapOpen, e = P.gapExtension;
    // The width is capped by the longer sequence, then raised to the length difference so that the
    // band reaches both ends. A read of 150 in a window of 165 gets 15 instead of 7; 60 in 66 with
    // width 100 gets 66.
    int32_t bw = std::min(P.bandWidth, std::max(lref, lq));
    bw = std::max(bw, std::abs(lref - lq));
    const size_t width = 2 * static_cast<size_t>(bw) + 1;
    const double sM = 1.0 / (2.0 * lq + 2.0), sI = sM;
    const double beginM = (1.0 - d) / lref, beginI = d / lref;
    const double mMM = (1 - 2 * d) * (1 - sM), mMI = d * (1 - sM), mMD = d * (1 - sM);
    const double mIM = (1 - e) * (1 - sI), mII = e * (1 - sI);
    const double mDM = 1 - e, mDD = e;
    const double eI = 0.25;
    // Each cell holds three values in the order M, I, D. Rows are 1-based, so row 0 stays unused.
    std::vector<double> F((static_cast<size_t>(lq) + 1) * width * 3), B(F.size()), s(static_cast<size_t>(lq) + 2);
    // Slot k - i + bw keeps the diagonal k == i at the same offset bw in every row.
    auto at = [&](std::vector<double>& m, int32_t i, int32_t k) {
        return m.data() + ((static_cast<size_t>(i) * width + static_cast<size_t>(k - i + bw)) * 3);
    };
    auto em = [&](int32_t i, int32_t k) { // query row i, reference position k, both 1-based
        // The table ends at quality 93, so higher ones share its last pair. Slot 2q is a mismatch
        // and 2q + 1 a match: quality 99 reads slots 186 and 187.
        const int q = std::min<int>(quals[i - 1], 93);
        const uint8_t a = code(query[i - 1]), b = code(window[k - 1]);
        return a == 4 || b == 4 ? 1.0 : a == b ? P.emission[2 * q + 1] : P.emission[2 * q];
    };
    // With a width of 7 and a window of 56, row 1 covers positions 1 to 8, row 10 covers 3 to 17
    // and row 50 covers 43 to 56.
    auto lo = [&](int32_t i) { return std::max(1, i - bw); };
    auto hi = [&](int32_t i) { return std::min(lref, i + bw); };
    for (int32_t i = 1; i <= lq; ++i) {
        double sum = 0;
        for (int32_t k = lo(i); k <= hi(i); ++k) {
            double* c = at(F, i, k);
            // The read may start at each position of the row, in M or I. A deletion can only
            // follow from the cell to the left.
            if (i == 1) {
                c[0] = em(i, k) * beginM;
                c[1] = eI * beginI;
            } else {
                // Null only at k == 1. At the band's left edge the diagonal neighbour is still
                // inside the row above, while the cell straight above is missing at the right
                // edge.
                const double* p = k - 1 >= lo(i - 1) ? at(F, i - 1, k - 1) : nullptr;
                c[0] = p ? em(i, k) * (mMM * p[0] + mIM * p[1] + mDM * p[2]) : 0.0;
                const double* up = k <= hi(i - 1) ? at(F, i - 1, k) : nullptr;
                c[1] = up ? eI * (mMI * up[0] + mII * up[1]) : 0.0;
            }
            // Reads the same row, so k must ascend.
            const double* left = k - 1 >= lo(i) ? at(F, i, k - 1) : nullptr;
            c[2] = left ? mMD * left[0] + mDD * left[2] : 0.0;
            sum += c[0] + c[1] + c[2];
        }
        // The sum is kept before the row is scaled to 1, because the backward pass divides by the
        // same number. Scaling stops long reads from underflowing; a row of zeros is left as it
        // is, which avoids 0 / 0.
        s[static_cast<size_t>(i)] = sum;
        if (sum > 0)
            for (int32_t k = lo(i); k <= hi(i); ++k)
                for (int st = 0; st < 3; ++st)
                    at(F, i, k)[st] /= sum;
    }
    double end = 0;
    for (int32_t k = lo(lq); k <= hi(lq); ++k)
        end += at(F, lq, k)[0] * sM + at(F, lq, k)[1] * sI;
    for (int32_t k = hi(lq); k >= lo(lq); --k) {
        double* c = at(B, lq, k);
        c[0] = end > 0 ? sM / end : 0.0;
        c[1] = end > 0 ? sI / end : 0.0;
        c[2] = 0.0;
    }
    for (int32_t i = lq - 1; i >= 1; --i) {
        const double next = s[static_cast<size_t>(i) + 1];
        // Descending, since the deletion term needs the cell to the right in this row.
        for (int32_t k = hi(i); k >= lo(i); --k) {
            const double* diag = k + 1 <= hi(i + 1) ? at(B, i + 1, k + 1) : nullptr;
            const double eNext = diag ? em(i + 1, k + 1) * diag[0] : 0.0;
            const double* down = k >= lo(i + 1) ? at(B, i + 1, k) : nullptr;
            const double iNext = down ? eI * down[1] : 0.0;
            const double* right = k + 1 <= hi(i) ? at(B, i, k + 1) : nullptr;
            const double dSame = right ? right[2] : 0.0;
            double* c = at(B, i, k);
            const double inv = next > 0 ? 1.0 / next : 0.0;
            // Only moves to the next row take the factor inv. The deletion move stays in the row,
            // where the right-hand value is already scaled.
            c[0] = (mMM * eNext + mMI * iNext) * inv + mMD * dSame;
            c[1] = (mIM * eNext + mII * iNext) * inv;
            c[2] = mDM * eNext * inv + mDD * dSame;
        }
    }
    for (int32_t i = 1; i <= lq; ++i) {
        // Starting below zero makes the first cell win even in a row of zeros. The strict
        // comparison below keeps the lowest position, and M before I, on ties.
        double best = -1, sum = 0;
        int32_t bestState = 0;
        for (int32_t k = lo(i); k <= hi(i); ++k)
            for (int st = 0; st < 2; ++st) {
                const double p = at(F, i, k)[st] * at(B, i, k)[st];
                sum += p;
                if (p > best) {
                    best = p;
                    // Packs the 0-based reference position with the state: k = 4 gives 12 for M
                    // and 13 for I.
                    bestState = (k - 1) * 4 + st;
                }
            }
        state[i - 1] = bestState;
        const double r = sum > 0 ? best / sum : 0.0;
        posterior[i - 1] = r;
        const double kd = -4.343 * std::log(1.0 - r) + 0.499;
        // A posterior of 1 makes kd infinite, so it is compared before the conversion to int. A
        // posterior of 0.999 gives about 30.5 and so 30.
        const int32_t q = kd < 101.0 ? static_cast<int32_t>(kd) : 101;
        baq[i - 1] = static_cast<uint8_t>(q > 100 ? 99 : std::max(q, P.minBaqQuality));
    }
}

struct Shape {
    int32_t lq, lref, bandWidth;
    const char* what;
};

// Owns the buffers that a BaqJob points into, inputs and results alike.
struct Case {
    std::string window, query;
    std::vector<uint8_t> quals;
    std::vector<int32_t> state;
    std::vector<uint8_t> baq;
    std::vector<double> posterior;
};

// A read drawn from the window with substitutions and n bases, a window
// with lower-case and n bases, qualities 0 to 99 (93 is the table's last).
Case makeCase(const Shape& s, std::mt19937& rng)
{
    Case c;
    const char* letters = "ACGTACGTACGTacgtN";
    for (int32_t k = 0; k < s.lref; ++k)
        c.window += letters[rng() % 17];
    // Picks one of lref - lq + 1 starts at which the read fits: 0 to 6 for a read of 10 in a
    // window of 16.
    const int32_t start = s.lref > s.lq ? static_cast<int32_t>(rng() % static_cast<uint32_t>(s.lref - s.lq + 1)) : 0;
    for (int32_t i = 0; i < s.lq; ++i) {
        const uint32_t r = rng() % 20;
        // Wraps round when the window is shorter than the read.
        const int32_t k = (start + i) % s.lref;
        c.query += r == 0 ? "ACGTN"[rng() % 5] : r == 1 ? 'n' : c.window[static_cast<size_t>(k)];
        c.quals.push_back(static_cast<uint8_t>(rng() % 100));
    }
    // The HMM yields no negative state or posterior, so a job that was not run shows up as a
    // difference.
    c.state.assign(static_cast<size_t>(s.lq), -1);
    c.baq.assign(static_cast<size_t>(s.lq), 0);
    c.posterior.assign(static_cast<size_t>(s.lq), -1.0);
    return c;
}

std::vector<double> emissionTable()
{
    std::vector<double> t(2 * 94);
    for (int q = 0; q < 94; ++q) {
        // Qualities below 4 are treated as 4. The error is split over the three other bases:
        // quality 30 gives 0.999 for a match and about 0.000333 for a mismatch.
        const double e = std::pow(10.0, -std::max(q, 4) / 10.0);
        t[2 * static_cast<size_t>(q)] = e * 0.33333333333;
        t[2 * static_cast<size_t>(q) + 1] = 1.0 - e;
    }
    return t;
}

// Brings the hidden CPU features back on leaving the test, however it ends, so later tests see
// them again.
struct Unhide {
    ~Unhide() { cpuHideFeatures(0); }
};

TEST(BaqKernel, BatchedPassesEqualTheOneReadHmm)
{
    // Each bandWidth must be one of the widths the batches are split by below, or its jobs are not
    // run.
    const Shape shapes[] = {
        {2, 2, 7, "two bases"},
        {1, 5, 7, "one base"},
        {10, 16, 7, "window six longer"},
        {50, 56, 7, "short read"},
        {150, 164, 7, "full read, no indel"},
        {150, 165, 7, "a deletion widens the band"},
        {148, 160, 7, "an insertion"},
        {40, 20, 7, "window shorter than the read"},
        {30, 90, 7, "window much longer"},
        {12, 12, 3, "narrow band"},
        {9, 200, 3, "band wider than the read"},
        {60, 66, 100, "band capped by the lengths"},
    };
    const std::vector<double> emission = emissionTable();
    const BaqParams params{1e-4, 0.1, 0, 4, emission.data()};
    std::mt19937 rng(5);
    Unhide unhide;
    for (bool vectors : {true, false}) {
        cpuHideFeatures(vectors ? 0u : static_cast<unsigned>(CPU_FEATURE_AVX));
        SCOPED_TRACE(vectors ? "with vector lanes" : "one read at a time");
        // Each shape several times (runs of one to four), all in one batch
        // with the shapes mixed.
        std::vector<Case> cases;
        std::vector<const Shape*> of;
        // Short shapes appear in runs of each length, 22 copies in all, and those of 100 bases or
        // more once per round.
        for (int copies : {1, 2, 3, 4, 5, 7})
            for (const Shape& s : shapes)
                for (int j = 0; j < (s.lq < 100 ? copies : 1); ++j) {
                    cases.push_back(makeCase(s, rng));
                    of.push_back(&s);
                }
        // Taken only when cases is complete: growing that vector would move the strings and leave
        // the jobs with stale pointers.
        std::vector<BaqJob> jobs;
        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[i];
            jobs.push_back(BaqJob{c.window.data(), of[i]->lref, c.query.data(), of[i]->lq,
                                  c.quals.data(), c.state.data(), c.baq.data(), c.posterior.data()});
        }
        // One band width per batch: split the jobs by it.
        for (int32_t bw : {3, 7, 100}) {
            std::vector<BaqJob> these;
            for (size_t i = 0; i < jobs.size(); ++i)
                if (of[i]->bandWidth == bw)
                    these.push_back(jobs[i]);
            BaqParams p = params;
            p.bandWidth = bw;
            BaqBatch batch;
            batch.run(p, these.data(), these.size());
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const Shape& s = *of[i];
            SCOPED_TRACE(s.what);
            // Passes the shape's own width, as plainBaq() does the capping and widening itself.
            BaqParams p = params;
            p.bandWidth = s.bandWidth;
            std::vector<int32_t> state(static_cast<size_t>(s.lq));
            std::vector<uint8_t> baq(static_cast<size_t>(s.lq));
            std::vector<double> posterior(static_cast<size_t>(s.lq));
            plainBaq(p, c.window.data(), s.lref, c.query.data(), s.lq, c.quals.data(), state.data(),
                     baq.data(), posterior.data());
            EXPECT_EQ(c.state, state);
            EXPECT_EQ(c.baq, baq);
            // The posteriors carry every cell's last bit.
            EXPECT_EQ(c.posterior, posterior);
        }
    }
}

} // namespace
