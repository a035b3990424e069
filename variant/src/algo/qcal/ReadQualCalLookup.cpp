// From a loaded table to recalibrated qualities: the per-read-group lookup
// buffers, the cycle and context covariates of a read, and the rewrite.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/ReadQualCal.h"
#include "algo/qcal/recal_text.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/bam_record.h"

namespace {

// Bases at each end of a read on a discrete platform that get the unknown cycle for insertions and
// deletions. A read therefore needs at least 2 * 4 + 1 = 9 bases before one of them, offset 4,
// keeps a real indel cycle.
constexpr int kIndelCycleMargin = 4;

// Platform index 4 is in neither this range nor the flow range, so computeCycles throws for it.
bool discretePlatform(int platform)
{
    return platform >= 0 && platform <= 3;
}

bool flowPlatform(int platform)
{
    return platform >= 5 && platform <= 9;
}

bool isFlowLetter(char c)
{
    return c == 'T' || c == 'A' || c == 'C' || c == 'G';
}

// Per-thread scratch of the rewrite: grown, never freed per read.
struct RecalScratch {
    std::vector<int32_t> cyclesM, cyclesID, contextsM, contextsID;
    // The four vectors grow together, so the size of cyclesM stands for all of them. Old values
    // stay in place, which is harmless because computeCycles and computeContexts write all of the
    // first len entries before they are read.
    void reserve(size_t n)
    {
        if (cyclesM.size() < n) {
            cyclesM.resize(n);
            cyclesID.resize(n);
            contextsM.resize(n);
            contextsID.resize(n);
        }
    }
};

// The cells of one read group and event in a table keyed by read group,
// then event; null when it has none.
template <class Table>
auto* eventCells(Table& table, const std::string& name, int event)
{
    auto g = table.find(name);
    // decltype does not evaluate its operand, so this only names the pointer type, const or not as
    // the table is, and is valid even when g is the end iterator.
    decltype(&g->second.begin()->second) none = nullptr;
    if (g == table.end())
        return none;
    auto e = g->second.find(event);
    return e == g->second.end() ? none : &e->second;
}

} // namespace

// The reverse tables count down from n, the longest read allowed. For n = 100, offset 0 holds the
// slots of cycles 1, 100, -1 and -100 in the four tables. Cycles outside [minC, maxC] share the
// last slot.
std::vector<int32_t> ReadQualCal::makeCycleTables(int32_t n, int32_t minC, int32_t maxC)
{
    const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    std::vector<int32_t> t(4 * len);
    for (size_t i = 0; i < len; ++i) {
        const int64_t c = static_cast<int64_t>(i);
        t[i] = cycleSlot(c + 1, minC, maxC);
        t[len + i] = cycleSlot(n - c, minC, maxC);
        t[2 * len + i] = cycleSlot(-(c + 1), minC, maxC);
        t[3 * len + i] = cycleSlot(c - n, minC, maxC);
    }
    return t;
}

void ReadQualCal::computeCycles(const char* bases, int32_t len, int platform, bool secondOfPair,
                                bool reverse, int32_t maxCycleValue, int32_t minC, int32_t maxC,
                                const int32_t* cycleTables, int32_t* cyclesM, int32_t* cyclesID)
{
    // This has to come before the table lookup below: each table has only maxCycleValue entries,
    // so a longer read would run past its own table.
    if (len > maxCycleValue) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "Error: cycle %d exceeding the maximum allowed: %d, please use the "
                      "--cycle_val_max argument to increase the maximum allowed value, which will "
                      "increase the memory consumption",
                      len, maxCycleValue);
        throw InvalidArgument(buf);
    }
    // One past maxC is outside the range, so it yields the last slot. The sum is done in 64 bits
    // so that it cannot overflow.
    const int32_t unknown = cycleSlot(static_cast<int64_t>(maxC) + 1, minC, maxC);
    if (discretePlatform(platform)) {
        const int t = (reverse ? 1 : 0) + (secondOfPair ? 2 : 0);
        // A reverse table starts at the cycle of a full-length read, so a shorter read skips the
        // difference. With a limit of 100 and 30 bases it starts at entry 70, which holds cycle
        // 30, and ends at cycle 1.
        const int32_t* table = cycleTables + static_cast<size_t>(t) * static_cast<size_t>(maxCycleValue) +
                               (reverse ? maxCycleValue - len : 0);
        std::copy(table, table + len, cyclesM);
        if (len < 2 * kIndelCycleMargin + 1) {
            std::fill(cyclesID, cyclesID + len, unknown);
            return;
        }
        std::copy(cyclesM, cyclesM + len, cyclesID);
        std::fill(cyclesID, cyclesID + kIndelCycleMargin, unknown);
        std::fill(cyclesID + len - kIndelCycleMargin, cyclesID + len, unknown);
        return;
    }
    if (!flowPlatform(platform)) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "Error: the specified platform index %d is not supported",
                      platform);
        throw InvalidArgument(buf);
    }
    // One cycle per flow of T, A, C and G; a byte that is none of them takes
    // a cycle of its own, so the walk always moves on.
    const int step = secondOfPair ? -1 : 1;
    // Second reads count downwards from -1, which keeps their cycles apart from those of first
    // reads.
    int64_t cycle = step;
    int32_t i = 0;
    // Maps a step in sequencing order to an offset in the stored read, since a reverse read was
    // sequenced from its stored end.
    auto at = [&](int32_t k) { return reverse ? len - 1 - k : k; };
    // Each pass takes runs of T, A, C and G, in that order, under one cycle value, and a base that
    // breaks the order starts the next. TTAGT gives 1, 1, 1, 1, 2. After another byte the walk
    // goes on with the same value, so TNT gives 1, 2, 2.
    while (i < len) {
        for (const char letter : {'T', 'A', 'C', 'G'})
            while (i < len && bases[at(i)] == letter)
                cyclesM[at(i++)] = cycleSlot(cycle, minC, maxC);
        if (i < len) {
            cycle += step;
            if (!isFlowLetter(bases[at(i)]))
                cyclesM[at(i++)] = cycleSlot(cycle, minC, maxC);
        }
    }
    std::copy(cyclesM, cyclesM + len, cyclesID);
}

void ReadQualCal::computeContexts(const char* bases, int32_t len, int k, int32_t s0, int32_t n,
                                  bool reverse, int32_t* contexts)
{
    const int32_t unknown = 1 << (2 * k);
    // Everything starts as unknown, so bases in the tails, the first k - 1 of the range and those
    // near an unknown base need no further handling.
    std::fill(contexts, contexts + len, unknown);
    s0 = std::max(s0, 0);
    n = std::min(n, len - s0);
    if (n < k)
        return;
    const AlignQualBase& t = AlignQualBase::tables();
    const int high = 2 * (k - 1);
    // Rolling: shift the newest base into the highest bits, so the base
    // sequenced first in the window sits in the lowest.
    int32_t ctx = 0;
    // Counts the known bases in a row. A context is stored only once k of them have been seen, so
    // an unknown base also leaves the k - 1 bases sequenced after it without a context.
    int valid = 0;
    for (int32_t s = 0; s < n; ++s) {
        const int32_t j = reverse ? s0 + n - 1 - s : s0 + s;
        const uint8_t b = static_cast<uint8_t>(bases[j]);
        // Reverse reads are walked backwards and complemented, so the context is the one the
        // sequencer saw.
        const int code = t.baseCode[reverse ? static_cast<uint8_t>(t.complement[b]) : b];
        if (code == AlignQualBase::kUnknownBase) {
            ctx = 0;
            valid = 0;
            continue;
        }
        // With k = 2, code 1 followed by code 2 gives 1 << 2 = 4, then (4 >> 2) | (2 << 2) = 9.
        // buildReadGroupLookup packs context texts the same way, and the two must stay in step.
        ctx = (ctx >> 2) | (code << high);
        if (++valid >= k)
            contexts[j] = ctx;
    }
}

void ReadQualCal::tailRange(const uint8_t* quals, int32_t len, uint8_t tailQuality,
                            int32_t& first, int32_t& count)
{
    int32_t last = len - 1;
    while (last >= 0 && quals[last] <= tailQuality)
        --last;
    first = 0;
    // Stopping at last is enough, because that base is already known to be above the tail quality.
    // Qualities 2, 2, 30, 2 with a tail quality of 2 give first = 2 and count = 1.
    while (first < last && quals[first] <= tailQuality)
        ++first;
    count = last >= first ? last - first + 1 : 0;
    if (!count)
        first = 0;
}

uint8_t ReadQualCal::qualityByte(double x, int event) const
{
    double r = std::round(x);
    if (r > args.max_quality)
        r = args.max_quality;
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 1
    // and never reaches the integer cast.
    if (!(r >= 1))
        r = 1;
    const int q = static_cast<int>(r);
    // A quality beyond the end of the map passes through unchanged.
    const int out = q < quantizationMap.length() ? quantizationMap.quantized[static_cast<size_t>(q)] : q;
    // Insertion and deletion qualities are stored as text, hence the offset: a result of 30 is
    // written as 63.
    return static_cast<uint8_t>(event == M ? out : out + 33);
}

void ReadQualCal::buildLookupTables()
{
    // The quantization map and then the static levels must be final before the jobs start, because
    // qualityByte bakes them into every lookup byte.
    if (!args.use_table_quantization)
        quantizationMap.identity(args.max_quality + 1);
    if (staticLevelsGiven)
        QuantizationMap::applyStaticLevels(quantizationMap,
                                           std::vector<int>(staticLevels.begin(), staticLevels.end()),
                                           roundingDown);
    if (cycleIndexTables.empty())
        cycleIndexTables = makeCycleTables(args.maximum_cycle_value, minCycle, maxCycle);
    const size_t groups = readGroupTable.size();
    // Sized once, before any job takes a pointer into them. Each job then writes only the three
    // entries of its own read group, so the jobs need no lock.
    lookupBuffers.assign(3 * groups, {});
    lookupRanges.assign(3 * groups, DimensionIndex{});

    // Static, so the reference captured by a job stays valid; its three ranges are all empty.
    static const Ranges kNoRanges{};
    std::vector<std::function<void()>> jobs;
    jobs.reserve(groups);
    for (auto& entry : readGroupTable) {
        const std::string& name = entry.first;
        EventCells& cells = entry.second;
        const size_t at = 3 * static_cast<size_t>(readGroupIndex.at(name));
        auto r = qualityRange.find(name);
        const Ranges& ranges = r == qualityRange.end() ? kNoRanges : r->second;
        // The captured references point into maps that are not changed until the clear calls
        // below, after all jobs have finished.
        jobs.push_back([this, &name, &cells, &ranges, at] {
            buildReadGroupLookup(name, cells, ranges, &lookupRanges[at], &lookupBuffers[at]);
        });
    }
    if (pool) {
        std::vector<std::future<void>> futures;
        futures.reserve(jobs.size());
        for (auto& job : jobs)
            futures.push_back(pool->submit(job));
        pool->wait(futures); // rethrows the first failure once all are done
    } else {
        for (auto& job : jobs)
            job();
    }

    // The cells can go now, since recalibrateRead uses only the buffers, their ranges, the cycle
    // limits and the arguments.
    readGroupTable.clear();
    qualityScoreTable.clear();
    contextTable.clear();
    cycleTable.clear();
    qualityRange.clear();
}

void ReadQualCal::buildReadGroupLookup(const std::string& name, EventCells& cells,
                                       const Ranges& ranges, DimensionIndex* outRanges,
                                       std::vector<uint8_t>* outBuffers)
{
    // The empirical-quality caches written below belong to this read group.
    const int maxq = args.max_quality;
    const int32_t slots = cycleSlots();
    for (int e = 0; e < kEvents; ++e)
        outRanges[e] = DimensionIndex{};
    for (auto& [event, cell] : cells) {
        const int k = contextSize(event);
        const size_t contexts = (size_t(1) << (2 * k)) + 1;
        const size_t C = static_cast<size_t>(slots);
        const DimensionIndex range = ranges[static_cast<size_t>(event)];
        outRanges[event] = range;
        std::vector<uint8_t>& buf = outBuffers[event];
        const size_t nq = range.empty() ? 0 : static_cast<size_t>(range.max - range.min + 1);
        // Byte 0 holds the read group's own quality; the rest is ordered by quality, context and
        // cycle slot. With qualities 2 to 40, k = 2 and 202 cycle slots, that is 1 + 39 * 17 * 202
        // = 133927 bytes.
        buf.assign(1 + nq * contexts * C, 0);

        const double p = event == M && args.prior > 0 ? args.prior : cell.estimatedQReported;
        const double eRG = cell.computeEmpiricalQuality(maxq, p);
        // Not simplified to eRG: floating-point rounding can make the two differ slightly, which
        // would change the output byte for a value near a half.
        const double v = (eRG - p) + p;
        // The buffer is filled from coarse to fine: read group, quality, context, then cycle. Each
        // level overwrites the one before, so a combination without a cell keeps the value of the
        // closest coarser level.
        std::fill(buf.begin(), buf.end(), qualityByte(v, event));
        if (!nq)
            continue;
        // Offset of the first cycle slot of a quality and context. With the sizes above, quality 3
        // and context 5 start at 1 + (1 * 17 + 5) * 202 = 4445. recalibrateRead computes the same
        // index by hand.
        auto block = [&](int q, size_t context) {
            return 1 + ((static_cast<size_t>(q - range.min)) * contexts + context) * C;
        };
        auto inRange = [&](int q) { return q >= range.min && q <= range.max; };

        auto* qcells = eventCells(qualityScoreTable, name, event);
        // Reads the estimate cached in the quality cell, so the quality loop below must run before
        // the context and cycle loops call this.
        auto qualityEstimate = [&](uint8_t q) {
            if (qcells) {
                auto it = qcells->find(q);
                if (it != qcells->end())
                    return it->second.empiricalQuality;
            }
            return v;
        };

        if (qcells) {
            for (auto& [q, qc] : *qcells) {
                if (!inRange(q))
                    continue;
                // The prior of a reported quality is that quality moved by the
                // read group's shift, not the read group's quality itself: a
                // Gaussian prior that narrow would pull every quality to it.
                const double prior = (eRG - p) + (event == M ? q : q - 33);
                const double eQS = qc.computeEmpiricalQuality(maxq, prior);
                const uint8_t b = qualityByte((eQS - prior) + prior, event);
                std::fill(buf.begin() + static_cast<ptrdiff_t>(block(q, 0)),
                          buf.begin() + static_cast<ptrdiff_t>(block(q, 0) + contexts * C), b);
            }
        }

        // Context shifts, kept for the cycle level.
        std::vector<double> delta(nq * contexts, 0.0);
        std::vector<uint8_t> kept(nq * contexts, 0);
        const AlignQualBase& t = AlignQualBase::tables();
        if (auto* byQuality = eventCells(contextTable, name, event)) {
            for (auto& [q, byText] : *byQuality) {
                if (!inRange(q))
                    continue;
                const double g = qualityEstimate(q);
                for (auto& [text, cc] : byText) {
                    // The first letter goes into the lowest two bits, matching the rolling value
                    // of computeContexts: codes 1 and 2 give 1 | (2 << 2) = 9.
                    size_t c = 0;
                    for (size_t m = 0; m < text.size(); ++m)
                        c |= static_cast<size_t>(t.baseCode[static_cast<uint8_t>(text[m])] & 3)
                             << (2 * m);
                    const double ectx = cc.computeEmpiricalQuality(maxq, g);
                    const size_t d = static_cast<size_t>(q - range.min) * contexts + c;
                    delta[d] = ectx - g;
                    kept[d] = 1;
                    const uint8_t b = qualityByte((ectx - g) + g, event);
                    std::fill(buf.begin() + static_cast<ptrdiff_t>(block(q, c)),
                              buf.begin() + static_cast<ptrdiff_t>(block(q, c) + C), b);
                }
            }
        }

        if (auto* byQuality = eventCells(cycleTable, name, event)) {
            for (auto& [q, byText] : *byQuality) {
                if (!inRange(q))
                    continue;
                const double u = qualityEstimate(q);
                for (auto& [text, cc] : byText) {
                    const double ecyc = cc.computeEmpiricalQuality(maxq, u);
                    const size_t slot = static_cast<size_t>(
                        cycleSlot(leadingInteger(text.c_str()), minCycle, maxCycle));
                    for (size_t i = 0; i < contexts; ++i) {
                        const size_t d = static_cast<size_t>(q - range.min) * contexts + i;
                        // The context and cycle shifts are both measured from u and added to it.
                        // With u = 30, a context shift of -2 and a cycle estimate of 31, the
                        // result is 28 + 1 = 29. A context without a cell gets the cycle shift
                        // alone.
                        const double x = kept[d] ? (delta[d] + u) + (ecyc - u) : u + (ecyc - u);
                        buf[block(q, i) + slot] = qualityByte(x, event);
                    }
                }
            }
        }
    }
}

void ReadQualCal::recalibrateRead(const char* bases, int32_t len, uint16_t flag, uint8_t* quals,
                                  char* bi, char* bd, int readGroup) const
{
    // An index out of range, including the -1 of an unknown read group, or a table whose lookups
    // are not built yet leaves the read as it is.
    if (readGroup < 0 || static_cast<size_t>(readGroup) >= platformByReadGroup.size() ||
        3 * static_cast<size_t>(readGroup) + 2 >= lookupBuffers.size())
        return;
    const int platform = platformByReadGroup[static_cast<size_t>(readGroup)];
    if (platform < 0 || len <= 0)
        return;
    // One scratch per thread lets this const method run on many threads at once without a lock.
    thread_local RecalScratch scratch;
    scratch.reserve(static_cast<size_t>(len));
    int32_t first, count;
    // Must be taken before the loop, whose first event overwrites quals in place; the indel
    // contexts need the range of the original qualities too.
    tailRange(quals, len, args.context_tail_quality, first, count);
    const bool reverse = flag & BAM_FREVERSE;
    const bool second = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    // Both errors are thrown from here, so the call has to stay ahead of the first write to the
    // read.
    computeCycles(bases, len, platform, second, reverse, args.maximum_cycle_value, minCycle,
                  maxCycle, cycleIndexTables.data(), scratch.cyclesM.data(),
                  scratch.cyclesID.data());

    const size_t C = static_cast<size_t>(cycleSlots());
    bool indelContexts = false;
    for (int e = 0; e < kEvents; ++e) {
        const std::vector<uint8_t>& buf = lookupBuffers[3 * static_cast<size_t>(readGroup) + static_cast<size_t>(e)];
        uint8_t* text = e == M ? quals : reinterpret_cast<uint8_t*>(e == I ? bi : bd);
        if (buf.empty() || !text)
            continue;
        const int k = contextSize(e);
        int32_t* contexts = e == M ? scratch.contextsM.data() : scratch.contextsID.data();
        // Insertions and deletions share one context size, so whichever is handled first computes
        // the contexts for both.
        if (e == M || !indelContexts) {
            computeContexts(bases, len, k, first, count, reverse, contexts);
            indelContexts = indelContexts || e != M;
        }
        const int32_t* cycles = e == M ? scratch.cyclesM.data() : scratch.cyclesID.data();
        const DimensionIndex range = lookupRanges[3 * static_cast<size_t>(readGroup) + static_cast<size_t>(e)];
        const size_t K = (size_t(1) << (2 * k)) + 1;
        const int minQual = args.min_qual;
        for (int32_t j = 0; j < len; ++j) {
            const int x = text[j];
            if (x < minQual)
                continue;
            // The table has no entry for this quality, and indexing with it would leave the
            // buffer, so the read group's own quality is used.
            if (x < range.min || x > range.max) {
                text[j] = buf[0];
                continue;
            }
            // Same layout as block in buildReadGroupLookup, plus the cycle slot. The unknown
            // context and cycle slots are ordinary entries, so they need no branch here.
            text[j] = buf[1 + ((static_cast<size_t>(x - range.min)) * K +
                               static_cast<size_t>(contexts[j])) * C +
                          static_cast<size_t>(cycles[j])];
        }
    }
}
