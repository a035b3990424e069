#ifndef VARIANT_ALGO_SV_SVCALLER_H
#define VARIANT_ALGO_SV_SVCALLER_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/LongReadSv.h"
#include "algo/sv/SvEdge.h"
#include "readdata/Contig.h"

class FAHandle;
class HapBamWriter;
class ReadCache;
class VCFCache;
class VCFHeader;
class VCFWriter;
struct bam1_t;
class thread_coop;

// A candidate of the calling stage and, once called, one called record:
// calling makes new values that start as copies of their candidate.
struct SVCalledCandidate : SvCandidate {
    std::vector<std::string> consensuses; // one sequence per ALT allele
    std::vector<int32_t> ad;              // reference first, then one per consensus
    std::vector<int32_t> spanCounts, leftCounts, rightCounts;
    std::vector<std::set<std::string>> spanReads, leftReads, rightReads;
    std::string pid;
    uint32_t hapCount = 0; // haplotypes of the calling region, reference included
    std::vector<std::vector<int32_t>> hapGroups;
    uint32_t status = 0;
    int32_t cid = -1;
    int32_t rid = -1;

    SVCalledCandidate() = default;
    explicit SVCalledCandidate(const SvCandidate& c) : SvCandidate(c) {}
};

// What calling made of a candidate, as the call file shows it.
enum SvCallStatus : uint32_t {
    SV_STATUS_M = 1,
    SV_STATUS_L = 2,
    SV_STATUS_R = 4,
    SV_STATUS_1 = 8,
    SV_STATUS_2 = 16,
};

// Record order: the edge order (ends, dist_off, segments first).
inline bool calledBefore(const SVCalledCandidate& a, const SVCalledCandidate& b)
{
    return compareEdges(a, b) < 0;
}

// The status column of the call file: "M", "L", "R" as set, then 1, 2 or 0.
std::string callStatusText(uint32_t status);

// Structural-variant types, indexes into the SVTYPE names.
enum SvType { SIG_INS = 0, SIG_DEL = 1, SIG_INV = 2, SIG_BND = 3, SIG_DUP = 4 };

using SvCallCluster = std::deque<SVCalledCandidate*>;
using SvClusterShard = std::deque<SvCallCluster>;

// Calls the bases of one candidate or one region for a worker. The default
// calls nothing: candidates get no record and regions are left to their
// candidates.
class SvBaseCaller {
public:
    virtual ~SvBaseCaller();
    // Fills out (cleared first) with the candidate's records and sets its
    // status bits.
    virtual void callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out);
    // 0: out holds the region's records; 1: the region was skipped; other
    // values: the region was not settled (out empty).
    virtual int callRegionBases(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out);
};

// The calling stage: groups the candidates into clusters and cluster
// shards, calls the shards on the pool or one thread, and writes the
// records in record order. Owns nothing it points to.
class SvCaller {
public:
    class Worker;
    using BaseCallerFactory = std::function<std::unique_ptr<SvBaseCaller>(Worker&)>;

    SvCaller(const LongReadSV::Param& param, const std::vector<Contig>& contigs,
             const std::map<std::string, int>& contigIndex, std::deque<SVCalledCandidate>& candidates,
             VCFHeader& header, const std::string& output);

    // One run over the candidates: header, clusters, calling, records.
    void call();

    // Writes the record's line, or nothing when the record is not reported.
    void saveRecord(VCFWriter& writer, const SVCalledCandidate& rec);
    // The record's line without its line end; false when it is not
    // reported. begin and end receive the span it is indexed over.
    bool formatRecord(const SVCalledCandidate& rec, std::string& line, uint32_t& begin, uint32_t& end) const;
    // SIG_INS or SIG_DEL when a consensus makes the record an indel (best:
    // its length difference from the span), else SIG_BND.
    int recordType(const SVCalledCandidate& rec, int64_t& best) const;
    // The position the record is written and indexed at.
    uint32_t recordStart(const SVCalledCandidate& rec) const;
    // Output order: contig, written position, then the candidates' order.
    void sortRecords(std::deque<SVCalledCandidate>& records) const;
    // The header additions, on header.
    void completeHeader();

    // Candidates into clusters (in candidate order), then into shards.
    void clusterCandidates(std::deque<SvCallCluster>& clusters);
    void splitCluster(const SvCallCluster& cluster, std::deque<SvCallCluster>& out) const;
    void makeShards(std::deque<SvCallCluster>& clusters, std::deque<SvClusterShard>& shards) const;
    // Linear (indel-like, on one contig) rather than breakend-like.
    bool isLinear(const SVCalledCandidate& c) const;
    // The range a linear candidate covers.
    void linearRange(const SVCalledCandidate& c, uint32_t& lo, uint32_t& hi) const;

    // The pool task of one shard.
    void callShard(int shard, const SvClusterShard& clusters, std::deque<SVCalledCandidate>& out);
    // Hands records over to the haplotype BAM writer (which frees them),
    // under a lock; records is emptied.
    void pushHapBamRecords(std::vector<bam1_t*>& records);

    const LongReadSV::Param& param;
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
    ReadCache* reads = nullptr;
    VCFCache* bndVcf = nullptr;
    HapBamWriter* bamWriter = nullptr;
    VCFHeader& header;
    const std::vector<Contig>& contigs;
    const std::map<std::string, int>& contigIndex;
    std::deque<SVCalledCandidate>& candidates;
    std::string output;
    std::vector<std::string> samples; // of the read input; at most one
    int32_t curTid = -1;
    BaseCallerFactory makeBaseCaller; // unset: the default caller

private:
    std::unique_ptr<std::mutex> bamLock_ = std::make_unique<std::mutex>();
    // Haplotype BAM records of each shard called on the pool: they reach the
    // writer in shard order, so that records it cannot order are written in
    // the same order at any thread count.
    std::vector<std::vector<bam1_t*>> shardBamRecords_;

    void callSequential(VCFWriter& writer, const std::deque<SvClusterShard>& shards);
    void callParallel(VCFWriter& writer, const std::deque<SvClusterShard>& shards);
};

// The calling context of one thread: its own reader copies and the base
// caller that uses them.
class SvCaller::Worker {
public:
    explicit Worker(SvCaller& owner);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Calls every cluster of the shard; out receives the records in
    // cluster order.
    void callClusterShard(int shard, const SvClusterShard& clusters, std::deque<SVCalledCandidate>& out);

    void callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out);
    int callRegionBases(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out);

    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<ReadCache> reads1;
    std::unique_ptr<ReadCache> reads2;
    std::unique_ptr<VCFCache> bndVcf;
    SvCaller* owner;
    uint32_t last_loc = 0;
    // Haplotype BAM records made since the last hand-over (owned).
    std::vector<bam1_t*> bamRecords;

private:
    std::unique_ptr<SvBaseCaller> caller_;
};

// Adds to cuts the points that divide members s..e-1 into runs of fewer
// than maxSize members spanning less than maxSpan (ends and starts padded,
// as running maxima and minima); requires s < e.
void split(int32_t maxSpan, int32_t maxSize, const std::vector<uint32_t>& ends, const std::vector<uint32_t>& starts,
           const std::vector<int32_t>& gaps, size_t s, size_t e, std::vector<size_t>& cuts);

#endif
