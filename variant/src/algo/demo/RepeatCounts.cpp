/*
 * Measures how often reads gain or lose whole units in short tandem repeats and turns the counts
 * into gap qualities per unit and copy count. Repeat starts are found on the reference, reads are
 * counted at them, and loci that pass the filters are filed by unit, with record i holding copy
 * count i + 1. These maps can be merged, or written as detail lines and read back, before the fit.
 * In each record entry 0 is the net change in units, 1 the reads without change, 2 to 8 gains of
 * one to seven units and 9 to 15 losses, with the last of each also taking larger changes.
 */
#include "algo/demo/RepeatCounts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "algo/vcall/hifihp/RepeatFit.h"
#include "algo/vcall/hifihp/RepeatKey.h"
#include "algo/vcall/hifihp/RepeatScorer.h"
#include "readdata/Read.h"

namespace {

// Entries of the detail line's 15 counts: changes of -7 to +7 units.
constexpr int kChangeEntries[15] = {15, 14, 13, 12, 11, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8};

// Loci of reference counts beyond this are not fitted.
constexpr int32_t kMaxFittedCount = 20;
// A record with fewer reads takes in all records of higher counts.
constexpr int64_t kPoolBelow = 10000;
// Fewest reads with one unit gained and with one lost for a fit.
constexpr int64_t kMinNeighbourReads = 10;
// Units on each side of the true count in the simulated reads.
constexpr int32_t kScorerHalfWidth = 7;

// Sums stop at the ends of the range: a detail file may hold any counts.
int64_t saturatedSum(int64_t a, int64_t b)
{
    int64_t s;
    if (!__builtin_add_overflow(a, b, &s))
        return s;
    // Two numbers overflow only when they have the same sign, so the sign of b tells which end was
    // passed.
    return b < 0 ? INT64_MIN : INT64_MAX;
}

} // namespace

int64_t RepeatCounts::total() const
{
    int64_t t = 0;
    // Entry 0 is left out: it is a sum of units and may be negative, not a number of reads.
    for (int i = 1; i < 16; ++i)
        t = saturatedSum(t, n[i]);
    return t;
}

void RepeatCounts::add(const RepeatCounts& other)
{
    for (int i = 0; i < 16; ++i)
        n[i] = saturatedSum(n[i], other.n[i]);
}

void findRepeatStarts(const char* ref, uint32_t refStart, uint32_t refEnd, uint32_t start, uint32_t end,
                      const RepeatStatOptions& opt, std::vector<RepeatSite>& sites)
{
    sites.assign(end - start, RepeatSite{});
    // Fewer than two copies never make a repeat.
    const uint32_t minCount = static_cast<uint32_t>(std::max(opt.minCount, 2));
    // The scan begins at refStart, not start, so that a repeat already running at start is stepped
    // over and its tail is not taken for a new repeat.
    uint64_t f = refStart;
    while (f < end && f < refEnd) {
        const RepeatSite site =
            ref[f - refStart] == 'N' ? RepeatSite{} : findRepeatAt(ref, refStart, refEnd, f, opt.maxUnit, minCount);
        if (site.unit == 0) {
            ++f;
            continue;
        }
        if (f >= start)
            sites[f - start] = site;
        // Goes on one base after the start of the last copy, so the next repeat may share bases
        // with it. Five copies of a 2-base unit at 100 fill 100 to 109; the last begins at 108 and
        // the scan resumes at 109.
        f += (uint64_t{site.count} - 1) * static_cast<uint64_t>(site.unit) + 1;
    }
}

void countRepeatReads(const std::vector<Read*>& reads, const std::vector<RepeatSite>& sites, uint32_t start,
                      const RepeatStatOptions& opt, std::vector<RepeatCounts>& counts)
{
    counts.assign(sites.size(), RepeatCounts{});
    const uint64_t end = uint64_t{start} + sites.size();
    for (Read* r : reads) {
        if (r->mapq < opt.minMapQual)
            continue;
        // Bases past the end of a short fragment are adapter, not genome.
        uint64_t w0 = r->pos, w1 = r->end;
        const int32_t t = r->isize;
        const bool forward = (r->flag & 0x10) == 0;
        // Applies to paired reads with both mates mapped on opposite strands. A forward read
        // covering 1000 to 1150 with isize 80 and its mate at 1000 gets w1 = 1080; a reverse read
        // reaching left of its mate's start gets w0 there.
        if (t != 0 && t <= 100 && (r->flag & 0x1) && !(r->flag & 0xc) && forward != ((r->flag & 0x20) == 0)) {
            if (forward) {
                if (int64_t{r->mpos} + t >= int64_t{r->pos})
                    w1 = uint64_t{r->pos} + static_cast<uint64_t>(t < 0 ? -int64_t{t} : int64_t{t});
            } else if (int64_t{r->end} > int64_t{r->mpos} + 1) {
                w0 = r->mpos;
            }
        }
        BlockIter it;
        Read::initBlockIter(r, &it, r->pos, r->end, BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
        while (Read::nextBlock(r, &it)) {
            const uint64_t p0 = it.rbeg, p1 = it.rend;
            if (p1 <= w0)
                continue;
            // Blocks come in reference order, so nothing after this one can lie inside the window.
            if (p0 >= w1)
                break;
            if (it.kind == BLOCK_ALIGNED) {
                // Spanning: a matched base on each side of the repeat.
                for (uint64_t j = std::max<uint64_t>(p0 + 1, start); j < std::min(p1, end); ++j) {
                    const RepeatSite& s = sites[j - start];
                    // j begins one past the block's start, which gives the matched base before the
                    // repeat; the strict comparison gives the one after. In a block [100, 150),
                    // ten bases of repeat at 139 end at 149 and count, but at 140 they do not.
                    if (s.unit != 0 && j + static_cast<uint64_t>(s.unit) * s.count < p1)
                        ++counts[j - start].n[1];
                }
                continue;
            }
            // A gap counts where it begins exactly at a repeat's first base; one placed further
            // inside the repeat is passed over.
            if (p0 < start || p0 >= end || sites[p0 - start].unit == 0)
                continue;
            const uint64_t L = static_cast<uint64_t>(sites[p0 - start].unit);
            const uint64_t k = it.kind == BLOCK_INSERTION ? it.qend - it.qbeg : p1 - p0;
            // A length that is no multiple of the unit is not a change in copy count.
            if (k % L != 0)
                continue;
            const int64_t q = static_cast<int64_t>(k / L);
            RepeatCounts& c = counts[p0 - start];
            // Six inserted bases of a 2-base unit are q = 3, slot 2 and entry 4; the same deletion
            // goes to entry 11. Ten units share the slot of seven, but entry 0 still takes all
            // ten.
            const int slot = static_cast<int>(std::min<int64_t>(q, 7)) - 1;
            if (it.kind == BLOCK_INSERTION) {
                ++c.n[2 + slot];
                c.n[0] += q;
            } else {
                ++c.n[9 + slot];
                c.n[0] -= q;
            }
        }
    }
}

void fileRepeatCounts(const char* ref, uint32_t refStart, const std::vector<RepeatSite>& sites,
                      const std::vector<RepeatCounts>& counts, const RepeatStatOptions& opt, RepeatCountMap& out)
{
    for (size_t i = 0; i < sites.size(); ++i) {
        const RepeatSite& s = sites[i];
        if (s.unit == 0)
            continue;
        const RepeatCounts& c = counts[i];
        const int64_t total = c.total();
        // Keeps loci whose changed reads are fewer than maxAlleleFrac of the unchanged ones. With
        // 0.5 and 20 unchanged reads the total must be below 30, so 9 changed reads pass and 10 do
        // not. Without unchanged reads the test fails for any total.
        if (!(static_cast<double>(total) < (1 + opt.maxAlleleFrac) * static_cast<double>(c.n[1])) ||
            total < int64_t{opt.minDepth})
            continue;
        std::vector<RepeatCounts>& records = out[std::string(ref + (s.pos - refStart), static_cast<size_t>(s.unit))];
        if (records.empty())
            records.assign(opt.maxCount, RepeatCounts{});
        // Copy counts above maxCount all go to the last record.
        records[std::min(opt.maxCount, s.count) - 1].add(c);
    }
}

void mergeRepeatCounts(RepeatCountMap& dst, RepeatCountMap& src)
{
    for (auto& [unit, records] : src) {
        std::vector<RepeatCounts>& to = dst[unit];
        if (to.empty()) {
            // Takes the vector without copying and leaves an empty one in src, so src no longer
            // holds its counts after the merge.
            to.swap(records);
            continue;
        }
        for (size_t i = 0; i < records.size() && i < to.size(); ++i)
            to[i].add(records[i]);
    }
}

void writeRepeatCountDetail(FILE* out, const RepeatCountMap& counts)
{
    for (const auto& [unit, records] : counts) {
        for (size_t i = 0; i < records.size(); ++i) {
            const RepeatCounts& c = records[i];
            // Records without an unchanged read are not written, so they are lost when the detail
            // is read back.
            if (c.n[1] == 0)
                continue;
            std::fprintf(out, "%s\t%zu\t%lld", unit.c_str(), i + 1, static_cast<long long>(c.n[0]));
            for (int e : kChangeEntries)
                std::fprintf(out, "\t%llu", static_cast<unsigned long long>(c.n[e]));
            std::fputc('\n', out);
        }
    }
}

void readRepeatCountDetail(FILE* in, uint32_t maxCount, const std::string& owner, RepeatCountMap& counts)
{
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        int unitEnd = 0;
        unsigned count = 0;
        long long net = 0;
        unsigned long long v[15];
        const int got = std::sscanf(line,
                                    "%*s%n%u%lld%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu",
                                    &unitEnd, &count, &net, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                                    &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14]);
        // The 17 are the copy count, the net change and the 15 read counts; the skipped unit and
        // %n do not add to sscanf's result. Other lines are passed over without a warning.
        if (got != 17)
            continue;
        // %*s skips leading white space but unitEnd counts from the start of the line, so the same
        // characters are skipped here to find where the unit begins.
        const char* unitStart = line + std::strspn(line, " \t\n\v\f\r");
        const std::string unit(unitStart, static_cast<size_t>(line + unitEnd - unitStart));
        if (count == 0 || count > maxCount) {
            std::fprintf(stderr, "Warning: %s: detail line for %s with copy count %u outside 1 to %u skipped\n",
                         owner.c_str(), unit.c_str(), count, maxCount);
            continue;
        }
        // The scan counts units of at most this many bases; the fit of a
        // longer one simulates reads long enough to take hours.
        if (unit.size() > static_cast<size_t>(kMaxRepeatKeyUnit)) {
            std::fprintf(stderr, "Warning: %s: detail line for a unit of %zu bases, more than %d, skipped\n",
                         owner.c_str(), unit.size(), kMaxRepeatKeyUnit);
            continue;
        }
        // Read counts are written from int64_t: a larger one is no count of ours.
        if (std::any_of(v, v + 15, [](unsigned long long x) { return x > uint64_t{INT64_MAX}; })) {
            std::fprintf(stderr, "Warning: %s: detail line for %s with a read count beyond %lld skipped\n",
                         owner.c_str(), unit.c_str(), static_cast<long long>(INT64_MAX));
            continue;
        }
        std::vector<RepeatCounts>& records = counts[unit];
        if (records.empty())
            records.assign(maxCount, RepeatCounts{});
        RepeatCounts& c = records[count - 1];
        // Assigns rather than adds: of two lines with the same unit and copy count, the later one
        // stays.
        c.n[0] = net;
        for (int i = 0; i < 15; ++i)
            c.n[kChangeEntries[i]] = static_cast<int64_t>(v[i]);
    }
}

namespace {

struct FittedCount {
    int32_t count, insQual, delQual;
};

// The qualities of each count of one canonical unit's records.
std::vector<FittedCount> fitRepeatCounts(const std::string& unit, const std::vector<RepeatCounts>& records)
{
    std::vector<FittedCount> fitted;
    const int32_t L = static_cast<int32_t>(unit.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // A copy, since pooling adds to it and the caller's records must stay as they are.
        RepeatCounts r = records[i];
        if (r.n[1] == 0)
            continue;
        const int32_t n = static_cast<int32_t>(i + 1);
        if (n > kMaxFittedCount)
            break;
        int64_t total = r.total();
        // Too few reads of their own: pool them with all higher counts.
        const bool last = total < kPoolBelow;
        if (last) {
            // Takes in the records beyond kMaxFittedCount as well, though these are never fitted
            // on their own.
            for (size_t j = i + 1; j < records.size(); ++j)
                r.add(records[j]);
            total = r.total();
        }
        // A record short of either neighbour gets no quality line, but the loop goes on to higher
        // counts unless this one was pooled.
        if (r.n[2] >= kMinNeighbourReads && r.n[9] >= kMinNeighbourReads) {
            int32_t insQual, delQual;
            estimateGapQualities(static_cast<double>(r.n[2]), static_cast<double>(r.n[9]), n,
                                 static_cast<uint64_t>(total), L, insQual, delQual);
            std::vector<double> target;
            // The fractions run from seven units lost to seven gained, unchanged in the middle,
            // matching the scorer's half width of 7.
            for (int e : kChangeEntries)
                target.push_back(static_cast<double>(r.n[e]) / static_cast<double>(total));
            RepeatScorer scorer(unit, n, kScorerHalfWidth);
            refineGapQualities(scorer, insQual, delQual, target);
            fitted.push_back({n, insQual, delQual});
        }
        // The higher counts are already part of this record, so fitting them again would use the
        // same reads twice.
        if (last)
            break;
    }
    return fitted;
}

} // namespace

void writeRepeatStatistics(FILE* out, const RepeatCountMap& counts)
{
    // canonical maps each unit to the first member of its class, classes maps that member to the
    // whole class, and groups holds the summed records under it.
    std::map<std::string, std::string> canonical;
    std::map<std::string, std::vector<std::string>> classes;
    std::map<std::string, std::vector<RepeatCounts>> groups;
    for (const auto& [unit, records] : counts) {
        auto it = canonical.find(unit);
        if (it == canonical.end()) {
            std::vector<std::string> members = repeatUnitClass(unit);
            for (const std::string& m : members)
                canonical.emplace(m, members.front());
            // Dereferenced below without a test, so repeatUnitClass has to list the unit itself
            // among the members.
            it = canonical.find(unit);
            classes.emplace(members.front(), std::move(members));
        }
        std::vector<RepeatCounts>& group = groups[it->second];
        if (group.empty()) {
            group = records;
            continue;
        }
        for (size_t i = 0; i < records.size() && i < group.size(); ++i)
            group[i].add(records[i]);
    }
    for (const auto& [unit, records] : groups) {
        const std::vector<FittedCount> fitted = fitRepeatCounts(unit, records);
        // One fit serves the whole class: each member gets the same lines, including members that
        // had no counts of their own.
        for (const std::string& member : classes[unit])
            for (const FittedCount& f : fitted)
                std::fprintf(out, "%s\t%d\t%d\t%d\n", member.c_str(), f.count, f.insQual, f.delQual);
    }
}
