#ifndef VARIANT_ALGO_REALIGNCONSENSUS_H
#define VARIANT_ALGO_REALIGNCONSENSUS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class AlignedRead;
class Read;
class thread_coop;

// The pieces of indel realignment: candidate alternative references
// ("consensuses") of a target's reference window, gapless mismatch scores
// of reads against them, the search for the consensus that explains the
// reads best, and the reads' new alignments on it.

// A, C, G, T to 0..3, everything else (lower case too) to 4.
extern const uint8_t kRealignBaseCode[256];
inline bool isRegularBase(char c)
{
    return kRealignBaseCode[static_cast<uint8_t>(c)] <= 3;
}

// The reference window with one indel applied.
struct Consensus {
    int32_t positionOnReference = 0; // window index where cigar begins
    int32_t mismatchSum = 0;         // the reads' summed contributions
    std::vector<uint32_t> cigar;     // match, indel, match
    std::string str;

    std::string text() const;
};

// The number of M, = and X ops of the read's CIGAR.
int matchOpCount(const Read* r);

// Summed qualities of the aligned bases (the read without s1 / s2 clipped
// bases) that differ from c when placed from read start - ws + shift,
// regular bases only, plus 99 per base past the end of c. May stop once
// the sum exceeds limit, returning the partial sum.
int32_t mismatchQualitySum(Read* r, const std::string& c, int32_t ws, int32_t s1, int32_t s2,
                           int32_t shift, int32_t limit);
// The base codes of a text, for many sums on the same consensus.
void realignBaseCodes(const std::string& text, std::vector<uint8_t>& codes);
// mismatchQualitySum on a consensus given by its codes.
int32_t mismatchQualitySum(Read* r, const std::vector<uint8_t>& codes, int32_t ws, int32_t s1, int32_t s2,
                           int32_t shift, int32_t limit);
// The same along the read's own CIGAR, every base counted.
int32_t alignedMismatchQualitySum(Read* r, const std::string& ref, int32_t ws);

// The window with a known indel (REF length refLength, ALT alt) at pos.
// Throws RuntimeError when the lengths are equal.
void createKnownIndelConsensus(const std::string& ref, int32_t ws, int32_t pos, int32_t refLength,
                               const std::string& alt, Consensus& c);
// The window with the one indel of the read's new CIGAR; false when there
// is not exactly one, an inserted base is not regular or the read runs past
// the window.
bool createReadConsensus(const std::string& ref, int32_t ws, AlignedRead& a, Consensus& c);
// Moves the single indel of cigar as far left as ref (and seq, for an
// insertion) allow, ri and si being where the CIGAR starts in them; other
// CIGARs come back with adjacent M ops joined.
std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref,
                                     int32_t refLength, const char* seq, int32_t seqLength,
                                     int32_t ri, int32_t si);

// The winner of a search and its reads: (index in alt, position on it).
struct ConsensusChoice {
    int32_t best = -1;
    std::vector<std::pair<int32_t, int32_t>> reads;
};
// Serial search: consensuses in order, ties to the first.
ConsensusChoice findBestConsensus(int32_t ws, const std::vector<AlignedRead*>& alt,
                                  std::vector<Consensus>& cons);
// The same answer with jobs of about chunkSize comparisons on the pool.
ConsensusChoice findBestConsensusParallel(thread_coop* pool, int32_t ws,
                                          const std::vector<AlignedRead*>& alt,
                                          std::vector<Consensus>& cons, uint32_t chunkSize);

// (total - best's sum) * 0.1; -1 without a best consensus.
double realignImprovement(uint64_t totalRawMismatchSum, const Consensus* best);
// A consensus is used when the reads' summed reference scores drop by 50.
inline bool improvementAccepted(double improvement)
{
    return improvement >= 5.0;
}

// The new start and CIGAR of a read placed at p on c; false for a
// consensus CIGAR of another shape than match-indel-match.
bool updateRead(const Consensus& c, int32_t ws, AlignedRead& a, int32_t p);
// Whether the new alignments leave fewer reference columns with many
// mismatching bases than the old ones. out (may be null) gets the counts.
bool alternateReducesEntropy(const std::vector<AlignedRead*>& alt, const std::string& ref,
                             int32_t ws, FILE* out);

#endif
