#ifndef VARIANT_ALGO_SV_SVCONSENSUS_H
#define VARIANT_ALGO_SV_SVCONSENSUS_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "readdata/ReadClip.h"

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

// Up to five rounds of aligning every clip (soft-clipped ends) and voting,
// stopping after a vote that changes nothing.
void refineConsensus(std::string& consensus, std::vector<ConsensusClip>& clips, int32_t debugLevel);

#endif
