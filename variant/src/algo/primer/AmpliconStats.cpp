/*
 * Sums up read-to-amplicon counters and prints them. Each per-thread copy is sized by reset,
 * filled elsewhere and added to a shared total by mergeAmpliconStats; the total is printed once
 * merging is over, since printing takes no lock.
 */
#include "algo/primer/AmpliconStats.h"

#include <mutex>

#include "algo/primer/Amplicon.h"

namespace {

std::mutex& mergeMutex()
{
    // Created on first use, which the language makes thread-safe.
    static std::mutex m;
    return m;
}

const char kRule[] = "-------------------------------------------------------------------\n";
// 67 dashes, then the newline and the terminating zero.
static_assert(sizeof(kRule) == 67 + 2);

} // namespace

void AmpliconStats::reset(size_t n)
{
    perAmplicon.assign(n, Counts{});
    unmatched = skipped = 0;
    crossMatched.clear();
}

void mergeAmpliconStats(AmpliconStats& into, const AmpliconStats& from)
{
    // The lock only keeps merges apart. Nothing else may change from, or touch into, while a merge
    // runs.
    std::lock_guard<std::mutex> lock(mergeMutex());
    into.unmatched += from.unmatched;
    into.skipped += from.skipped;
    // Growing keeps the counts already there and adds zeroed ones, so a total that was never reset
    // can take the first merge.
    if (into.perAmplicon.size() < from.perAmplicon.size())
        into.perAmplicon.resize(from.perAmplicon.size());
    for (size_t i = 0; i < from.perAmplicon.size(); ++i)
        into.perAmplicon[i] += from.perAmplicon[i];
    // A pair not seen before starts at zero. The order within a pair matters: (1, 2) and (2, 1)
    // are counted apart.
    for (const auto& [key, count] : from.crossMatched)
        into.crossMatched[key] += count;
}

void printAmpliconStats(FILE* out, const AmpliconStats& stats, const std::vector<Amplicon>& amplicons,
                        bool detailed)
{
    AmpliconStats::Counts sum;
    for (const AmpliconStats::Counts& c : stats.perAmplicon)
        sum += c;
    int64_t cross = 0;
    for (const auto& entry : stats.crossMatched)
        cross += entry.second;
    std::fprintf(out, "Amplicon stat:\n");
    // Skipped reads are already part of unmatched, so these lines must not be added up to get a
    // number of reads.
    const std::pair<const char*, int64_t> lines[] = {
        {"total_matched", sum.totalMatches}, {"match_start", sum.matchStart},
        {"match_end", sum.matchEnd},         {"match_both_ends", sum.matchBoth},
        {"unmatched", stats.unmatched},      {"skipped", stats.skipped},
        {"cross_matched", cross},
    };
    for (const auto& [label, value] : lines)
        std::fprintf(out, "%s : %ld\n", label, static_cast<long>(value));
    if (!detailed)
        return;
    std::fputs(kRule, out);
    std::fprintf(out, "id total_matches match_start match_end match_both chr pcr_start pcr_end "
                      "insert_start insert_end\n");
    for (size_t i = 0; i < amplicons.size(); ++i) {
        const Amplicon& a = amplicons[i];
        // The counters may be fewer than the amplicons, for instance when nothing was merged; the
        // rest print as zeros.
        const AmpliconStats::Counts c =
            i < stats.perAmplicon.size() ? stats.perAmplicon[i] : AmpliconStats::Counts{};
        // Starts go from 0-based to 1-based, while the exclusive ends already equal the last
        // 1-based position: [99, 200) prints as 100 200.
        std::fprintf(out, "%d %ld %ld %ld %ld %s %u %u %u %u\n", a.ordinal,
                     static_cast<long>(c.totalMatches), static_cast<long>(c.matchStart),
                     static_cast<long>(c.matchEnd), static_cast<long>(c.matchBoth), a.contig.c_str(),
                     a.pcrStart + 1, a.pcrEnd, a.insertStart + 1, a.insertEnd);
    }
    std::fputs(kRule, out);
    std::fprintf(out, "cross matched:\namp1 amp2 matches\n");
    for (const auto& [key, count] : stats.crossMatched)
        std::fprintf(out, "%d %d %ld\n", key.first, key.second, static_cast<long>(count));
}
