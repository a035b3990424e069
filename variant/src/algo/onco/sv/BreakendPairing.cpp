/*
 * Searches for pairs of breakpoint records whose sequences match across their junctions.
 * prepareSeed gives a record a seed around its breakpoint; runBreakpointPairing then runs one task
 * per record, which indexes that record's reversed sequence and tries later records until one
 * fits. A fit passes the distance check, the seed extension and the extraction of inserted bases,
 * and becomes a BndCandidate. Tasks share the results and the progress counter, each under its own
 * lock.
 */
#include "algo/onco/sv/BreakendPairing.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "base/coop.h"
#include "base/timer.h"

namespace {

std::mutex& resultsLock = svLocks[SV_LOCK_PAIR_RESULTS];
std::mutex& progressLock = svLocks[SV_LOCK_PROGRESS];

// One per thread, kept for the thread's life: a task needs it only while
// it runs.
uint64_t* threadWordBuffer(size_t words)
{
    thread_local std::unique_ptr<uint64_t[]> buffer;
    thread_local size_t size = 0;
    // Growing discards the old contents and invalidates pointers handed out earlier on this
    // thread.
    if (size < words) {
        buffer = std::make_unique<uint64_t[]>(words);
        size = words;
    }
    return buffer.get();
}

// Unused base slots in the packed words. In the reversed sequence they come first, so base i sits
// at slot pad + i.
int padSlots(int length)
{
    return static_cast<int>(packedWordCount(static_cast<size_t>(length))) * BASE_PER_DATA - length;
}

void reportProgress(PairingRun& run, uint64_t covered)
{
    std::lock_guard<std::mutex> lock(progressLock);
    const uint64_t old = run.progress;
    run.progress = old + covered;
    printStageProgress("2nd", old, run.progress, run.totalPairs, run.startTime);
}

} // namespace

std::mutex& stageProgressLock()
{
    return progressLock;
}

void printStageProgress(const char* stage, uint64_t before, uint64_t done, uint64_t total, double startTime)
{
    if (total == 0)
        return;
    const uint64_t pct = done * 100 / total;
    const uint64_t oldBucket = before * 100 / total / 5;
    // Prints only on entering a new 5% step: with a total of 1000, going from 40 to 60 prints 6%,
    // from 60 to 70 nothing. Past this test pct is at least 5, so the division below is never by
    // zero.
    if (oldBucket >= pct / 5)
        return;
    const double elapsed = get_wall_time() - startTime;
    const double remaining = (100.0 - static_cast<double>(pct)) * (elapsed / static_cast<double>(pct));
    std::fprintf(stderr,
                 "VAdi %s stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                 stage, static_cast<int>(pct), elapsed, remaining, static_cast<int>(get_resident_memory() >> 20),
                 static_cast<int>(get_peak_rss() >> 20));
}

// Rounds up to a multiple of 4 after capping at 20: 13 gives 16, 18 gives 20, and 0 is raised to
// 4. The result is even, so a seed splits into equal halves.
int pairingKmerSize(int minMatchLen)
{
    const int k = (std::min(minMatchLen, 20) + 3) / 4 * 4;
    return std::clamp(k, 4, 32);
}

// Centres the seed on the border at clippedLen: 30 clipped bases and k = 20 put it at 20 to 39.
// The border needs ten bases on either side, which holds the whole seed for k up to 20. A
// seedOffset of -1 marks a record unfit for seeding; one with too little support returns false
// too, but keeps its offset and gets no new key.
bool prepareSeed(BreakpointRecord& record, int k, int minMatchLen, int64_t threshold)
{
    const int clipped = record.clippedLen;
    const int total = recordLength(record);
    if (clipped < 10 || clipped + 10 > total || total < minMatchLen || clipped < k / 2) {
        record.seedOffset = -1;
        return false;
    }
    record.seedOffset = static_cast<int16_t>(clipped - k / 2);
    if (static_cast<int64_t>(record.supportReads) <= threshold)
        return false;
    record.seedKey = packedBases(record.seq, static_cast<size_t>(record.seedOffset), k);
    return true;
}

// Looks up the partner's seed in the reversed sequence and extends each hit both ways; the first
// hit with enough flank on both sides and enough total length wins. Both flanks start at the
// middle of the seed, so each includes half of it and they add up to matchLen. The outputs, bpS
// included, are written only on success.
bool extendSeedMatch(const uint64_t* reversed, int lenS, const uint64_t* partnerWords, int lenP, uint64_t seedKey,
                     const ReverseKmerIndex& index, int seedOffset, int k, int& qStart, int& pStart, int& matchLen,
                     int minMatch, int anchoredLenS, int minFlank, int& backLen, int& fwdLen, int& shift, char sideS,
                     int& bpS)
{
    if (minMatch > lenP)
        return false;
    auto hits = index.find(seedKey);
    if (hits == index.end())
        return false;
    const int pad = padSlots(lenS);
    const int half = k / 2;
    for (int32_t h : hits->second) {
        // Distance from the end of the anchored bases to the middle of the seed: a hit at 55 with
        // k = 20 and 60 anchored bases gives 5.
        int sh = half + h - anchoredLenS;
        const int forwardEnd = std::min(h + lenP - seedOffset, lenS);
        const int forwardEqual = forwardMatchLength(reversed, h + k, pad, partnerWords, seedOffset + k,
                                                    forwardEnd - (h + k));
        int f = forwardEqual + k - half;
        if (f < minFlank)
            continue;
        const int m = std::min(seedOffset, static_cast<int>(h));
        const int e = m > 0 ? backwardMatchLength(reversed, h - 1, pad, partnerWords, seedOffset - 1, m) : 0;
        int back = e + half;
        if (back < minFlank)
            continue;
        const int length = back + f;
        if (length < minMatch)
            continue;
        int bp = bpS;
        if (sh < 0) {
            if (sideS == 'R' && bp + sh <= 0) {
                // Near the contig start: give the forward excess to the shift.
                sh += f - minFlank;
                if (sh < 0 && bp + sh <= 0)
                    continue;
                // What f gives up goes to back, so length stays correct.
                back += f - minFlank;
                f = minFlank;
            }
            // From breakpoint 1000, a shift of -4 gives 996 on side R and 1004 otherwise.
            bp = sideS == 'R' ? bp + sh : bp - sh;
        }
        qStart = h - e;
        pStart = seedOffset - e;
        matchLen = length;
        backLen = back;
        fwdLen = f;
        shift = sh;
        bpS = bp;
        return true;
    }
    return false;
}

void insertedSequenceAtJunction(int shift, const uint64_t* reversed, int qStart, int anchoredLenS, int matchLen,
                                bool sIsLeftClip, bool partnerIsRightClip, std::string& seq1, std::string& seq2,
                                int pad)
{
    seq1.clear();
    seq2.clear();
    if (shift <= 0)
        return;
    // Number of matched bases past the anchored part, which caps the insertion. A match from 50
    // over 40 bases with 60 anchored leaves 30, so a shift of 5 takes 5 bases.
    const int n = qStart + matchLen - anchoredLenS;
    if (n <= 0)
        return;
    const int length = std::min(shift, n);
    const std::string seq =
        unpackBases(reversed, static_cast<size_t>(pad + anchoredLenS), static_cast<size_t>(length));
    const std::string rc = reverseComplement(seq);
    seq1 = sIsLeftClip ? rc : seq;
    seq2 = partnerIsRightClip ? rc : seq;
}

bool tryBreakpointPartner(const ReverseKmerIndex& index, BreakpointRecord& s, const uint64_t* reversed,
                          int lenS, BreakpointRecord& partner, int contigS, int contigPartner, bool sIsLeftClip,
                          uint32_t minDist, uint32_t maxDist, BndCandidate& out, int minMatch, int minFlank, int k,
                          int anchoredLenS)
{
    // Distance limits apply only within one contig. The smaller position is subtracted from the
    // larger because the difference is unsigned.
    if (contigS == contigPartner) {
        const uint32_t d = partner.pos > s.pos ? partner.pos - s.pos : s.pos - partner.pos;
        if (!(minDist < d && d <= maxDist))
            return false;
    }
    int bpS = static_cast<int>(recordBreakpoint(s));
    int qStart = 0, pStart = 0, matchLen = 0, backLen = 0, fwdLen = 0, shift = 0;
    if (!extendSeedMatch(reversed, lenS, partner.seq, recordLength(partner), partner.seedKey, index,
                         partner.seedOffset, k, qStart, pStart, matchLen, std::max<int>(minMatch, partner.clippedLen),
                         anchoredLenS, minFlank, backLen, fwdLen, shift, s.side, bpS))
        return false;
    out = BndCandidate();
    insertedSequenceAtJunction(shift, reversed, qStart, anchoredLenS, matchLen, sIsLeftClip, partner.side == 'R',
                               out.junctionSeq1, out.junctionSeq2, padSlots(lenS));
    // The candidate points at both records, so they must outlive it. Only the first breakpoint is
    // adjusted by the match.
    out.first = &s;
    out.second = &partner;
    out.contig1 = contigS;
    out.contig2 = contigPartner;
    out.bp1 = bpS;
    out.bp2 = static_cast<int32_t>(recordBreakpoint(partner));
    out.shift = shift;
    out.backLen = backLen;
    out.fwdLen = fwdLen;
    return true;
}

// Tries only records after this one, in its own contig and then in the later ones, so no pair is
// tested twice. The search ends at the first partner that fits.
void pairBreakpointTask(PairingRun& run, SeedLists::const_iterator entry, size_t index)
{
    BreakpointRecord& s = *entry->second[index];
    if (!isActive(s, *run.groups) || !(run.threshold < static_cast<int64_t>(s.supportReads)))
        return;
    auto contig = run.contigIndex->find(entry->first);
    if (contig == run.contigIndex->end())
        return;
    const int lenS = recordLength(s);
    uint64_t* reversed = threadWordBuffer(std::max(run.maxWords, packedWordCount(static_cast<size_t>(lenS))));
    int length = 0;
    const ReverseKmerIndex kmers = buildReverseKmerIndex(s, run.k, reversed, length);
    if (lenS < run.minMatchLen)
        return;
    const int minMatch = std::max<int>(run.minMatchLen, s.clippedLen);

    BndCandidate found;
    bool success = false;
    uint64_t covered = 0;
    auto it = entry;
    for (; it != run.seeds->end(); ++it) {
        const size_t from = it == entry ? index + 1 : 0;
        auto partnerContig = run.contigIndex->find(it->first);
        if (partnerContig == run.contigIndex->end())
            continue;
        const std::vector<BreakpointRecord*>& partners = it->second;
        if (from < partners.size())
            covered += partners.size() - from;
        for (size_t p = from; p < partners.size() && !success; ++p)
            success = tryBreakpointPartner(kmers, s, reversed, lenS, *partners[p], contig->second,
                                           partnerContig->second, s.side == 'L', run.minDist, run.maxDist, found,
                                           minMatch, run.minFlank, run.k, s.anchoredLen);
        if (success)
            break;
    }
    // Pairs skipped after a success count as covered too. The matched contig was already added in
    // full, hence the step past it first.
    if (success)
        for (++it; it != run.seeds->end(); ++it)
            covered += it->second.size();

    if (success) {
        // operator[] may insert into the shared maps, so the lock covers the whole assignment.
        std::lock_guard<std::mutex> lock(resultsLock);
        (*run.results)[entry->first][static_cast<int>(index)] = {found};
    }
    if (covered > 0)
        reportProgress(run, covered);
}

void runBreakpointPairing(PairingRun& run, thread_coop* pool)
{
    uint64_t n = 0;
    run.maxWords = 0;
    for (const auto& [contig, records] : *run.seeds) {
        n += records.size();
        for (const BreakpointRecord* r : records)
            run.maxWords = std::max(run.maxWords, packedWordCount(static_cast<size_t>(recordLength(*r))));
    }
    // Five records make 10 unordered pairs. With no records n - 1 wraps around, but the product is
    // still 0.
    run.totalPairs = n * (n - 1) / 2;
    run.progress = 0;
    run.startTime = get_wall_time();
    std::vector<std::future<void>> futures;
    for (auto entry = run.seeds->begin(); entry != run.seeds->end(); ++entry) {
        for (size_t i = 0; i < entry->second.size(); ++i) {
            // Tasks hold run by reference and an iterator into the seeds, so both must stay
            // unchanged until the wait below returns.
            if (pool)
                futures.push_back(pool->submit([&run, entry, i] { pairBreakpointTask(run, entry, i); }));
            else
                pairBreakpointTask(run, entry, i);
        }
    }
    if (pool)
        pool->wait(futures);
}
