/*
 * Turns histograms of observed repeat counts into the lines of the repeat model.
 * writeRepeatModel() pools the histograms of equivalent units and uses fitRepeatRange() to pick
 * the counts that look like errors. It then derives starting gap qualities from the two bins next
 * to the reference count and refines them against the observed shares. writeRepeatDetail() prints
 * the unpooled histograms instead.
 */
#include "algo/vcall/hifihp/RepeatFit.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "algo/vcall/hifihp/RepeatScorer.h"

void writeRepeatDetail(FILE* out, const RepeatHistograms& histograms)
{
    for (const auto& [key, hist] : histograms) {
        std::fprintf(out, "%s\t%d", repeatKeyUnit(key).c_str(), repeatKeyCount(key));
        // For unit AC at count 6, with 3 reads at 5 and 40 at 6, the line is AC, a tab and
        // "6,5:3,6:40".
        for (size_t k = 0; k < hist.counters.size(); ++k)
            if (hist.counters[k] != 0)
                std::fprintf(out, "%c%zu:%u", k == 0 ? '\t' : ',', k, hist.counters[k]);
        std::fputc('\n', out);
    }
}

bool fitRepeatRange(const std::vector<uint32_t>& c, int32_t n, double minDecay, int64_t minGroupCount,
                    int32_t& lo, int32_t& hi, uint64_t& t)
{
    lo = hi = n;
    t = 0;
    // A reference count outside the histogram leaves the range at n alone with no reads.
    if (n < 0 || static_cast<size_t>(n) >= c.size())
        return false;
    t = c[static_cast<size_t>(n)];
    // Example for both loops: n = 6, minDecay 2 and 5, 30, 100, 1000, 50, 40 reads at counts 3 to
    // 8. Going down, 100 and 30 pass and 5 is below 10, so lo is 4. Going up, 50 passes, but 40 *
    // 2 exceeds 50, so hi is 7 and t is 1180.
    while (lo > 0) {
        const uint32_t x = c[static_cast<size_t>(lo - 1)];
        if (x < 10 || x * minDecay > c[static_cast<size_t>(lo)])
            break;
        t += x;
        --lo;
    }
    while (static_cast<size_t>(hi) + 1 < c.size()) {
        const uint32_t x = c[static_cast<size_t>(hi + 1)];
        if (x < 10 || x * minDecay > c[static_cast<size_t>(hi)])
            break;
        t += x;
        ++hi;
    }
    return lo < n && hi > n && t >= static_cast<uint64_t>(std::max<int64_t>(minGroupCount, 0));
}

namespace {

// Converts a scaled rate to a rounded phred value held within 10 to 254. A product of 0.001 gives
// 30; a result that is not finite becomes 10.
int32_t gapQuality(double rate, double scale)
{
    const double q = std::round(-10.0 * std::log10(rate * scale));
    if (!std::isfinite(q) || q < -2147483648.0 || q > 2147483647.0 || q <= 9)
        return 10;
    return q >= 255 ? 254 : static_cast<int32_t>(q);
}

} // namespace

void estimateGapQualities(const std::vector<uint32_t>& c, int32_t n, uint64_t t, int32_t L, int32_t& insQual,
                          int32_t& delQual)
{
    // Needs a bin on each side of n. A true result of fitRepeatRange() guarantees them, since it
    // requires lo < n < hi.
    estimateGapQualities(c[static_cast<size_t>(n + 1)], c[static_cast<size_t>(n - 1)], n, t, L, insQual, delQual);
}

void estimateGapQualities(double up, double down, int32_t n, uint64_t t, int32_t L, int32_t& insQual,
                          int32_t& delQual)
{
    const double P = std::pow(0.1, L);
    const double W = static_cast<double>(static_cast<uint64_t>(n) * t * static_cast<uint64_t>(L));
    double e = 0, g = 0;
    // Solves for the two rates by repeated substitution, since each depends on both. The first
    // pass starts from zero and gives up / W: 50 reads of 1180 at n = 6 and L = 1 give 50 / 7080,
    // about 0.0071. It stops once both rates change by less than 0.1 percent, or after 100 passes.
    for (int i = 0; i < 100; ++i) {
        const double f = 1 - (e + g);
        const double e2 = up / (std::pow(f - P * e, n - 1) * W);
        const double g2 = down / (std::pow(f - P * g, n - 1) * W);
        const bool settled = 0.001 * e2 > std::fabs(e2 - e) && 0.001 * g2 > std::fabs(g2 - g);
        e = e2;
        g = g2;
        if (settled)
            break;
    }
    // Equals 10^L / 9, which is about 1.11 for a single-base unit.
    const double s = 0.11111111111111112 / P;
    insQual = gapQuality(e, s);
    delQual = gapQuality(g, s);
}

void writeRepeatModel(FILE* out, const RepeatHistograms& histograms, double minDecay, int64_t minGroupCount)
{
    // Canonical unit of every unit seen, and the class of every canonical unit.
    std::map<RepeatKey, std::string> canonical;
    std::map<std::string, std::vector<std::string>> classes;
    std::map<std::pair<std::string, int32_t>, std::vector<uint32_t>> groups;
    for (const auto& [key, hist] : histograms) {
        const RepeatKey unitKey = repeatKeyUnitKey(key);
        auto it = canonical.find(unitKey);
        if (it == canonical.end()) {
            // The first member of the class stands for all of it, so every unit of a class adds to
            // the same group.
            std::vector<std::string> members = repeatUnitClass(repeatKeyUnit(key));
            it = canonical.emplace(unitKey, members.front()).first;
            classes.emplace(members.front(), std::move(members));
        }
        std::vector<uint32_t>& sum = groups[{it->second, repeatKeyCount(key)}];
        // The first histogram of a group sets its size, and the loop below stops at the shorter of
        // the two.
        if (sum.empty())
            sum.assign(hist.counters.size(), 0);
        for (size_t k = 0; k < hist.counters.size() && k < sum.size(); ++k)
            sum[k] += hist.counters[k];
    }

    for (const auto& [group, c] : groups) {
        const std::string& unit = group.first;
        const int32_t n = group.second;
        int32_t lo, hi;
        uint64_t t;
        if (unit.empty() || !fitRepeatRange(c, n, minDecay, minGroupCount, lo, hi, t))
            continue;
        const int32_t L = static_cast<int32_t>(unit.size());
        int32_t insQual, delQual;
        estimateGapQualities(c, n, t, L, insQual, delQual);
        std::vector<double> target;
        // The shares add up to 1 over lo to hi, because t counts exactly the reads in that range.
        for (int32_t k = lo; k <= hi; ++k)
            target.push_back(static_cast<double>(c[static_cast<size_t>(k)]) / static_cast<double>(t));
        {
            RepeatScorer scorer(unit, n, lo, hi);
            refineGapQualities(scorer, insQual, delQual, target);
        }
        // Every member gets the same fitted values, so a lookup needs no canonical form. A count
        // with 100 of 1180 reads is written as 10.718820.
        for (const std::string& member : classes[unit]) {
            std::fprintf(out, "%s\t%d\t%d\t%d", member.c_str(), n, insQual, delQual);
            for (int32_t k = lo; k <= hi; ++k)
                std::fprintf(out, "%c%d:%f", k == lo ? '\t' : ',', k,
                             -10.0 * std::log10(static_cast<double>(c[static_cast<size_t>(k)]) / static_cast<double>(t)));
            std::fputc('\n', out);
        }
    }
}
