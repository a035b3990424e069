#ifndef VARIANT_ALGO_SV_SVCONSENSUS_H
#define VARIANT_ALGO_SV_SVCONSENSUS_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "readdata/ReadClip.h"

class thread_coop;

// Consensus sequences of read clips: a clip is aligned to the current
// consensus, then every position of the consensus takes the allele most
// clips show there. Used by region calling and by calling between
// breakends.

// One read clip and its last alignment to a consensus. A builder sets rc,
// reversed and rightReversed; the rest is written by alignToConsensus.
struct ConsensusClip {
    ReadClip rc;            // read, clip offsets [qstart, qstop), reference start and end
    Cigar cigar;            // the clip's sequence against the consensus
    int32_t anchorStart = 0; // consensus offset where the alignment starts
    int32_t anchorEnd = 0;   // one past the last consensus base it covers
    bool reversed = false;   // the sequence is the reverse complement of the read bases
    bool rightReversed = false;
    int32_t nMatch = 0;
    int32_t nMismatch = 0;
    int32_t nGap = 0;   // operations other than M
    int32_t nExt = 0;   // their total length
    int32_t maxGap = 0; // the longest of them
};

// Scores of every consensus alignment: match 1, mismatch -4, gap open -6,
// gap extend -1.
extern const SMITHWATERMAN::SWParameters CONSENSUS_SW_PARAMETERS;

// The complement through "TGCANN", upper case: A<->T, C<->G, anything
// else N.
char consensusComplement(char c);
// Reverses seq and complements every base, in place.
void reverseComplement(std::string& seq);

// The clip's bases (reverse-complemented when reversed) into out; empty
// when the clip's end is not after its start.
void clipSequence(ConsensusClip& clip, std::string& out);

// Aligns the clip's sequence to consensus (overhangStrategy: a
// SMITHWATERMAN::SWMode) and stores the alignment and its counts in clip.
// An empty sequence or consensus leaves the CIGAR empty.
void alignToConsensus(const std::string& consensus, ConsensusClip& clip, bool debug, int32_t overhangStrategy);

// One vote of all aligned clips over the positions of consensus, which
// every non-empty CIGAR must have been aligned to. Replaces consensus and
// returns true when the vote changed it.
bool updateConsensus(std::string& consensus, std::vector<ConsensusClip>& clips, bool debug);

// The 8-base words of a consensus by position, to bound how much of a
// sequence's words can lie where an alignment to the consensus puts them:
// each mismatched, inserted or clipped base of an alignment spoils at most
// kWord words of the sequence, each run of deleted bases kWord - 1, and the
// words it leaves intact occur in the consensus on the alignment's
// diagonals. Words holding a letter other than A, C, G, T count as found.
class ConsensusWords {
public:
    static constexpr int32_t kWord = 8;

    explicit ConsensusWords(const std::string& consensus);

    // The sequence's words (positions j) that occur at a consensus position
    // i with lo <= i - j <= hi; counting stops at enough.
    int64_t inBand(const std::string& seq, int64_t lo, int64_t hi, int64_t enough) const;
    // The most pairs (i, j) of equal words whose diagonals i - j lie within
    // one range of width + 1 diagonals, plus the sequence's words that are
    // not plain bases: at least the words of any one alignment whose
    // diagonals span no more than width.
    int64_t inWindow(const std::string& seq, int64_t width) const;

private:
    int64_t length_;
    std::vector<uint32_t> first_;    // per word, its first entry in positions_
    std::vector<int32_t> positions_; // ascending within each word
};

// Up to five rounds of aligning every clip (soft-clipped ends) and voting,
// stopping after a vote that changes nothing. The clips of a round are
// aligned on the pool when one is given (their reads' bases produced
// already).
void refineConsensus(std::string& consensus, std::vector<ConsensusClip>& clips, int32_t debugLevel,
                     thread_coop* pool = nullptr);

#endif
