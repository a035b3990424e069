// One cluster shard called on one thread, through a worker with its own
// reader copies.
#include <chrono>
#include <cstdio>

#include "algo/sv/SvCaller.h"
#include "algo/sv/SvCandidateBases.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/sv/SvStageFiles.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"
#include "readdata/bam_record.h"

SvBaseCaller::~SvBaseCaller() = default;

void SvBaseCaller::callCandidateBases(SVCalledCandidate&, std::deque<SVCalledCandidate>& out)
{
    out.clear();
}

int SvBaseCaller::callRegionBases(int32_t, uint32_t, uint32_t, std::deque<SVCalledCandidate>& out)
{
    out.clear();
    // Any code but 0 and 1 makes callClusterShard call the cluster's linear members one by one, so
    // a caller that does not override this method still gets each candidate.
    return 2;
}

SvCaller::Worker::Worker(SvCaller& owner) : owner(&owner)
{
    // The reference copy comes first because both read clones are given its pointer. There are two
    // clones so that the two breakends of a candidate can be read at separate places.
    if (owner.reference)
        reference = std::make_unique<FAHandle>(*owner.reference);
    if (owner.reads) {
        reads1.reset(owner.reads->clone(reference.get()));
        reads2.reset(owner.reads->clone(reference.get()));
    }
    if (owner.bndVcf)
        bndVcf = std::make_unique<VCFCache>(*owner.bndVcf);
    // Made last, since the base caller receives this worker and may look at the readers while it
    // is being built.
    caller_ = owner.makeBaseCaller ? owner.makeBaseCaller(*this) : std::make_unique<SvCandidateBaseCaller>(*this);
}

SvCaller::Worker::~Worker()
{
    // The caller may use the copies until it goes.
    caller_.reset();
    for (bam1_t* b : bamRecords)
        bam1_destroy(b);
}

void SvCaller::Worker::callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out)
{
    caller_->callCandidateBases(cand, out);
}

int SvCaller::Worker::callRegionBases(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out)
{
    return caller_->callRegionBases(tid, start, end, out);
}

void SvCaller::callShard(int shard, const SvClusterShard& clusters, std::deque<SVCalledCandidate>& out)
{
    Worker worker(*this);
    worker.callClusterShard(shard, clusters, out);
    // A shard with a slot of its own leaves its records there by a swap, without taking the lock.
    // Without a slot they are passed on at once. Records still in the worker afterwards are
    // destroyed with it.
    if (static_cast<size_t>(shard) < shardBamRecords_.size())
        shardBamRecords_[static_cast<size_t>(shard)].swap(worker.bamRecords);
    else
        pushHapBamRecords(worker.bamRecords);
}

// Takes over the records: each goes to the writer, or is destroyed when there is none. The
// pointers are nulled and the list is emptied, so the worker's destructor does not free them a
// second time.
void SvCaller::pushHapBamRecords(std::vector<bam1_t*>& records)
{
    if (!records.empty()) {
        std::lock_guard<std::mutex> lock(*bamLock_);
        for (bam1_t*& b : records) {
            if (bamWriter)
                bamWriter->push(b);
            else
                bam1_destroy(b);
            b = nullptr;
        }
    }
    records.clear();
}

void SvCaller::Worker::callClusterShard(int shard, const SvClusterShard& clusters, std::deque<SVCalledCandidate>& out)
{
    const LongReadSV::Param& param = owner->param;
    const int debug = param.debug;
    out.clear();
    // Every shard starts afresh, so that the records never depend on which
    // shards one worker called before.
    last_loc = 0;
    const auto started = std::chrono::steady_clock::now();
    if (debug != 0)
        std::fprintf(stderr, "Call sv cluster shard %d (%d) begin, peakmem=%d:\n", shard,
                     static_cast<int>(clusters.size()), peakMemoryMiB());

    std::deque<SVCalledCandidate> produced;
    std::vector<SVCalledCandidate*> linear, breakends;
    for (size_t i = 0; i < clusters.size(); ++i) {
        const SvCallCluster& cluster = clusters[i];
        // Cluster 12 of shard 3 gets cid 30012; the numbers of neighbouring shards stay apart as
        // long as a shard has no more than 10000 clusters.
        const int32_t cid = shard * 10000 + static_cast<int32_t>(i);
        const int size = static_cast<int>(cluster.size());
        if (debug != 0)
            std::fprintf(stderr, "Call sv cluster %d (%d) begin, peakmem=%d:\n", cid, size, peakMemoryMiB());
        if (debug >= 2)
            for (const SVCalledCandidate* c : cluster) {
                printCandidate(*c, stderr, owner->contigs);
                std::fputc('\n', stderr);
            }

        linear.clear();
        breakends.clear();
        // A candidate without a junction is put with the linear ones, whatever isLinear would say
        // of it.
        for (SVCalledCandidate* c : cluster)
            (c->junction && !owner->isLinear(*c) ? breakends : linear).push_back(c);

        int32_t counter = 0;
        // All records from one call share a rid. The list is emptied after the move so that the
        // next call's records are not mixed with these.
        auto take = [&](int32_t rid) {
            for (SVCalledCandidate& r : produced) {
                r.cid = cid;
                r.rid = rid;
                out.push_back(std::move(r));
            }
            produced.clear();
        };
        auto callEach = [&](const std::vector<SVCalledCandidate*>& members) {
            for (SVCalledCandidate* c : members) {
                callCandidateBases(*c, produced);
                // The counter advances even when a candidate produced nothing, so rid values can
                // have holes.
                take(counter++);
            }
        };
        if (linear.size() == 1) {
            callEach(linear);
        } else if (linear.size() > 1) {
            const SvEdgeEnd& first = linear.front()->end1;
            uint32_t start = first.pos, end = first.pos;
            for (const SVCalledCandidate* c : linear) {
                // The region covers both position ranges of every member, so it can be wider than
                // the range linearRange used for clustering.
                start = std::min({start, c->pos1Min, c->pos2Min});
                end = std::max({end, c->pos1Max, c->pos2Max});
            }
            // Code 0 accepts the region's records under rid 0, and the breakends then count from
            // 1. Code 1 drops them and ends the linear part without a retry. Any other code drops
            // them too but calls each member on its own, starting at rid 0.
            const int rc = callRegionBases(first.tid, start, end, produced);
            if (rc == 0) {
                take(0);
                counter = 1;
            } else {
                produced.clear();
                if (rc != 1)
                    callEach(linear);
            }
        }
        // Breakends come last, so their rid values follow those of the linear members in the same
        // cluster.
        callEach(breakends);
        if (debug != 0)
            std::fprintf(stderr, "Call sv cluster %d (%d) end, peakmem=%d:\n", cid, size, peakMemoryMiB());
    }
    if (debug != 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        std::fprintf(stderr, "Call sv cluster shard %d (%d) end, runtime:%.3fs peakmem=%d\n", shard,
                     static_cast<int>(clusters.size()), static_cast<double>(seconds.count()), peakMemoryMiB());
    }
}
