#ifndef VARIANT_ALGO_SV_SVREGION_H
#define VARIANT_ALGO_SV_SVREGION_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/LongReadSv.h"
#include "algo/sv/SvCaller.h"
#include "algo/sv/SvClipPair.h"
#include "algo/sv/SvConsensus.h"

class Haplotype;
class Read;
struct bam1_t;
class thread_coop;

// Region calling of the long-read caller: a stretch of one contig is widened
// to quiet flanks, the reads spanning it give one clip each, the clips are
// grouped around at most two consensus sequences, and the indels of those
// haplotypes against the reference become the region's records.

// The region calling of a worker: runs callRegionBases on the worker's
// readers.
class SvRegionBaseCaller : public SvBaseCaller {
public:
    explicit SvRegionBaseCaller(SvCaller::Worker& worker) : worker_(worker) {}
    int callRegionBases(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out) override;
    // Linear candidates through region calling over their span; breakend
    // candidates get no record here.
    void callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out) override;

protected:
    SvCaller::Worker& worker_;
};

// 0: the region was called (out holds its records, last_loc moved); 1:
// skipped (too deep, or covered by the worker's previous region); 2: fewer
// read clips than min_dp. out is emptied first.
int callRegionBases(SvCaller::Worker& worker, int32_t tid, uint32_t start, uint32_t end,
                    std::deque<SVCalledCandidate>& out);

// The alignments of one region's steps run on the pool given to them (null:
// on the calling thread); their order and results are those of one thread.

// ---- window --------------------------------------------------------------

// Adds to cost (one counter per position from sPadding) the break costs of
// the read's indels and long soft clips; start and end: the region.
void addBreakCosts(const Read& read, uint32_t sPadding, uint32_t start, uint32_t end, int32_t minSvSize,
                   std::vector<int32_t>& cost);

// The extended window inside [sPadding, ePadding): the quietest flank
// positions next to [start - 100, end + 100).
struct RegionWindow {
    uint32_t sExt = 0, eExt = 0;
    int32_t minH = 0, minT = 0;
};
RegionWindow extendWindow(const std::vector<int32_t>& cost, uint32_t sPadding, uint32_t ePadding, uint32_t start,
                          uint32_t end);

// Keeps the window clear of the previous region of the worker, which ended
// at lastLoc: false when the window ends at or before it; else a start more
// than flank bases before it moves to lastLoc - flank. A negative flank
// leaves the window alone.
bool clearOfPrevious(RegionWindow& w, uint32_t lastLoc, int32_t flank, int debug);

// The ends of every read at the flanks of [sExt, eExt), numbered in list
// order (reads that reach neither flank get an empty pair).
void regionClipPairs(const std::vector<Read*>& reads, uint32_t sExt, uint32_t eExt, int32_t minSvSize,
                     ClipPairs& pairs);

// ---- clusters --------------------------------------------------------------

struct ClipCluster {
    std::string consensus;
    std::vector<ConsensusClip> clips; // in joining order
};

// Whether an aligned clip matches the consensus it was aligned to; a
// one-sided clip is judged on the consensus span its alignment covers.
bool clipMatches(const LongReadSV::Param& param, const ConsensusClip& clip, size_t consensusLength,
                 bool oneSided);

// False only when the sequence cannot match the consensus of words,
// aligned end to end (mayMatchEndToEnd) or with clipped ends as a one-sided
// clip (mayMatchOneSided): too few of its words lie where a matching
// alignment would leave them intact.
bool mayMatchEndToEnd(const LongReadSV::Param& param, const ConsensusWords& words, const std::string& seq,
                      size_t consensusLength);
bool mayMatchOneSided(const LongReadSV::Param& param, const ConsensusWords& words, const std::string& seq);

// Groups readClips (emptied) around consensus sequences seeded from their
// first unmatched clip, then refines every consensus from its clips.
void clusterConsensus(const LongReadSV::Param& param, std::vector<ConsensusClip>& readClips,
                      std::vector<ClipCluster>& clusters, thread_coop* pool = nullptr);

// Keeps the two largest clusters (earliest on ties), the others' clips
// going to unsupported; then every one-sided clip of combined joins the
// one cluster it matches, or unsupported.
void selectClusters(const LongReadSV::Param& param, std::vector<ClipCluster>& clusters,
                    const std::map<std::string, ClipPair>& combined, uint32_t sExt, uint32_t eExt,
                    std::vector<ConsensusClip>& unsupported, thread_coop* pool = nullptr);

// ---- haplotypes and records -----------------------------------------------

// Rewrites a CIGAR that opens with an indel followed by M to open with one
// M base instead.
void leftAnchorCigar(Cigar& cigar);

// The region's haplotypes: the reference first, then each cluster's
// consensus that differs from it; hapReads[i] holds haplotype i's clips.
struct RegionHaplotypes {
    std::string reference;
    std::vector<Haplotype*> haplotypes; // owned
    std::vector<std::vector<ConsensusClip>> hapReads;

    RegionHaplotypes() = default;
    RegionHaplotypes(const RegionHaplotypes&) = delete;
    RegionHaplotypes& operator=(const RegionHaplotypes&) = delete;
    ~RegionHaplotypes();
};

// Builds the haplotypes over reference (the bases of [sExt, eExt)) and
// aligns them to it.
void buildRegionHaplotypes(const LongReadSV::Param& param, const std::vector<ClipCluster>& clusters,
                           const char* contig, uint32_t sExt, uint32_t eExt, RegionHaplotypes& haps,
                           thread_coop* pool = nullptr);

// The haplotype BAM records of the region, each tagged ZH, appended to out.
void makeHaplotypeRecords(const RegionHaplotypes& haps, std::vector<ConsensusClip>& unsupported, Read& tmpl,
                          uint32_t sExt, uint32_t eExt, std::vector<bam1_t*>& out, thread_coop* pool = nullptr);

// One record per reference position where a haplotype carries an indel of
// at least min_sv_size bases, appended to out.
void callRegionAlleles(const LongReadSV::Param& param, const RegionHaplotypes& haps, int32_t tid,
                       const char* contig, uint32_t sExt, uint32_t eExt, std::deque<SVCalledCandidate>& out);

#endif
