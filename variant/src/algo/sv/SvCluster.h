#ifndef VARIANT_ALGO_SV_SVCLUSTER_H
#define VARIANT_ALGO_SV_SVCLUSTER_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "algo/sv/LongReadSv.h"
#include "algo/sv/SvEdge.h"
#include "readdata/Contig.h"

class thread_coop;

// Clusters sorted signatures into candidates: identical edges are counted
// together, then close ones merged agglomeratively, closest pairs first;
// two clusters that share a read never merge. Groups of the signature list
// run as independent tasks and are joined in group order.
class SvCluster {
public:
    SvCluster(const std::vector<Contig>& contigs, const LongReadSV::Param& param, thread_coop* pool, int debug)
        : contigs_(contigs), param_(param), pool_(pool), debug_(debug)
    {
    }

    void cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidateWithReads>& out) const;
    // One group [start, end) of the sorted list.
    void cluster_fine(const std::deque<SvEdgeSignature>& sigs, int start, int end,
                      std::deque<SVCandidateWithReads>& out) const;
    // 1000 for incompatible candidates, else a non-negative distance
    // (infinite when the pair has no size to scale by).
    double distance(const SvEdge& x, const SvEdge& y) const;

    const std::vector<Contig>& contigs() const { return contigs_; }
    const LongReadSV::Param& param() const { return param_; }
    int debug() const { return debug_; }

private:
    const std::vector<Contig>& contigs_;
    const LongReadSV::Param& param_;
    thread_coop* pool_;
    int debug_;
};

// Candidates by the positions of their ends, per contig.
class BreakendIndex {
public:
    explicit BreakendIndex(const std::deque<SVCandidateWithReads>& cands) : cands_(cands) {}
    void build(size_t contigCount);
    void add(const SVCandidateWithReads& cand, int32_t index);
    // The candidates with an end on tid in [lo, hi], junctions only when asked.
    void find(int32_t tid, uint32_t lo, uint32_t hi, bool junctionsOnly, std::set<int32_t>& out) const;

private:
    const std::deque<SVCandidateWithReads>& cands_;
    std::vector<std::map<uint32_t, std::vector<int32_t>>> byContig_;
};

// Adds candidates for segments that junctions bridge to one place elsewhere,
// or folds them into the closest junction candidate there.
void generate_sv(const SvCluster& cluster, std::deque<SVCandidateWithReads>& cands);

#endif
