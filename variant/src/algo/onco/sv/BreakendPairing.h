#ifndef VARIANT_ALGO_ONCO_SV_BREAKENDPAIRING_H
#define VARIANT_ALGO_ONCO_SV_BREAKENDPAIRING_H

// Pairs breakpoint records that are two ends of one rearrangement: the
// partner's seed k-mer occurs in the reverse complement of the record's
// consensus and the match extends far enough on both sides of it. One task
// per seeding record searches the seeding records after it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/ReverseKmerIndex.h"

class thread_coop;

// Two records joined by sequence.
struct BndCandidate {
    std::string junctionSeq1; // inserted bases, as read from first
    std::string junctionSeq2; // the same, as read from second
    // Written calls deactivate both records through these.
    BreakpointRecord* first = nullptr;
    BreakpointRecord* second = nullptr;
    int32_t contig1 = 0;
    int32_t contig2 = 0;
    int32_t bp1 = 0;
    int32_t bp2 = 0;
    int32_t shift = 0; // seed centre past first's breakpoint; positive: inserted bases
    int32_t backLen = 0;
    int32_t fwdLen = 0;
    int32_t hits1 = 0; // tumor pairs, counted later
    int32_t hits2 = 0; // normal pairs
};

// contig -> its seeding records in record order.
typedef std::map<std::string, std::vector<BreakpointRecord*>> SeedLists;
// contig of first -> index in its seed list -> candidates.
typedef std::map<std::string, std::map<int, std::vector<BndCandidate>>> BndResults;

// The seed k-mer length for a minimum match length: min(minMatchLen, 20)
// raised to a multiple of 4.
int pairingKmerSize(int minMatchLen);
// Sets the record's seed offset (-1 when it cannot seed) and, when it also
// has more reads than threshold, its seed key; true when it joins the seed
// lists.
bool prepareSeed(BreakpointRecord& record, int k, int minMatchLen, int64_t threshold);

// What every task of one pairing run shares.
struct PairingRun {
    const std::vector<MergeGroup>* groups = nullptr;
    int64_t threshold = 0;
    int minMatchLen = 0;
    int k = 0;
    const SeedLists* seeds = nullptr;
    uint32_t minDist = 0; // same-contig partners must lie further apart
    uint32_t maxDist = 2147483647;
    int minFlank = 10;
    BndResults* results = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
    uint64_t totalPairs = 0; // n(n - 1) / 2
    uint64_t progress = 0;
    double startTime = 0;
    size_t maxWords = 0; // of any record
};

// Prints "VAdi <stage> stage: progress ..." when done (out of total) has
// entered a new 5 % step since before. Callers hold stageProgressLock(),
// which the second and third stages share.
void printStageProgress(const char* stage, uint64_t before, uint64_t done, uint64_t total, double startTime);
std::mutex& stageProgressLock();

// The search of seed-list entry `entry`, record index.
void pairBreakpointTask(PairingRun& run, SeedLists::const_iterator entry, size_t index);

// Fills totalPairs, maxWords and startTime and runs one task per seeding
// record, on the pool when there is one, and waits for them.
void runBreakpointPairing(PairingRun& run, thread_coop* pool);

bool tryBreakpointPartner(const ReverseKmerIndex& index, BreakpointRecord& s, const uint64_t* reversed,
                          int lenS, BreakpointRecord& partner, int contigS, int contigPartner, bool sIsLeftClip,
                          uint32_t minDist, uint32_t maxDist, BndCandidate& out, int minMatch, int minFlank, int k,
                          int anchoredLenS);

// Q is the reverse complement of s behind pad empty slots, P the partner's
// stored sequence.
bool extendSeedMatch(const uint64_t* reversed, int lenS, const uint64_t* partnerWords, int lenP, uint64_t seedKey,
                     const ReverseKmerIndex& index, int seedOffset, int k, int& qStart, int& pStart, int& matchLen,
                     int minMatch, int anchoredLenS, int minFlank, int& backLen, int& fwdLen, int& shift, char sideS,
                     int& bpS);

void insertedSequenceAtJunction(int shift, const uint64_t* reversed, int qStart, int anchoredLenS, int matchLen,
                                bool sIsLeftClip, bool partnerIsRightClip, std::string& seq1, std::string& seq2,
                                int pad);

#endif
