/*
 * Builds one scan description, runs it over contig chunks on the pool or on the caller, and merges
 * what the chunks found for the record writers. Seed selection comes first because the scan
 * reaches the selected records and their bounds through pointers to locals, which must outlive the
 * last chunk. Each chunk fills the result of its own job, so runChunk itself locks only for the
 * thread's readers and the progress count. Writing follows the merge, and the writers share the
 * merge groups, the called positions and one counter per call kind.
 */
#include "algo/onco/sv/ThirdStage.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "algo/onco/sv/InsertionCalls.h"
#include "algo/onco/sv/SvStep.h"
#include "algo/onco/sv/ThirdStagePairing.h"
#include "algo/onco/sv/ThirdStageScan.h"
#include "algo/onco/sv/ThirdStageSeeds.h"
#include "base/coop.h"
#include "base/timer.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

namespace {

// Each thread that runs chunks keeps one reference copy and one read-cache
// clone for all of them; the stage frees them when it ends.
class ThreadReaders {
public:
    ThreadReaders(FAHandle* reference, ReadCache* parent) : reference_(reference), parent_(parent) {}
    ThreadReaders(const ThreadReaders&) = delete;
    ThreadReaders& operator=(const ThreadReaders&) = delete;
    ~ThreadReaders()
    {
        // The cache was cloned with a pointer to this reference, so it goes first and the
        // reference is released after it.
        for (auto& [id, r] : readers_) {
            r.cache.reset();
            if (r.reference)
                r.reference->release();
        }
    }

    // Creates a thread's readers on its first call and returns the same cache afterwards. The lock
    // is held through the clone, so the one parent is cloned by one thread at a time. The returned
    // reference outlives the lock because std::map entries stay in place when other threads add
    // theirs. The parent must not be null.
    ReadCache& forThisThread()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Readers& r = readers_[std::this_thread::get_id()];
        if (!r.cache) {
            if (reference_)
                r.reference = std::make_unique<FAHandle>(*reference_);
            r.cache.reset(parent_->clone(r.reference.get()));
        }
        return *r.cache;
    }

private:
    struct Readers {
        std::unique_ptr<FAHandle> reference;
        std::unique_ptr<ReadCache> cache;
    };
    FAHandle* reference_;
    ReadCache* parent_;
    std::mutex mutex_;
    std::map<std::thread::id, Readers> readers_;
};

struct ChunkJob {
    ChunkSpan span;
    ChunkResult result;
};

} // namespace

void clusterPairs(const ClusterPairsInput& in)
{
    const std::vector<SvRegion>& contigs = *in.orderedContigs;
    const int k = thirdStageSeedLength(in.seedBase, in.minMatchLen);
    UpboundIndex bounds(contigs.size());
    std::vector<BreakpointRecord*> selected;
    const double t0 = get_wall_time();
    selectSeedRecords(*in.records, *in.ordinals, k, in.minSupport, selected, bounds);
    if (in.verbose) {
        std::fprintf(stderr, "Set seed 32 takes %g\n", get_wall_time() - t0);
        std::fprintf(stderr, "Before ClusterPairs2: Current mem: %d; peak mem: %d\n",
                     static_cast<int>(get_resident_memory() >> 20), static_cast<int>(get_peak_rss() >> 20));
    }

    ThirdStageScan scan;
    scan.selected = &selected;
    scan.bounds = &bounds;
    scan.intervals = in.intervals;
    scan.maxIntervalSpan = in.maxIntervalSpan;
    scan.groups = in.groups;
    scan.ordinals = in.ordinals;
    scan.excludedNames = in.excludedNames;
    scan.margins = {520, 520 + in.sideMarginIncrement};
    scan.windowSize = in.windowSize;
    scan.k = k;
    scan.minSvSize = in.minSvSize;
    scan.maxSvSize = in.maxSvSize;
    scan.minMatchLen = in.minMatchLen;
    scan.shiftRange = in.shiftRange;
    scan.insertionDistance = in.insertionDistance;
    scan.minReadPairSupport = in.minReadPairSupport;
    scan.tumorId = in.tumorId;
    scan.readMask = in.readMask;
    scan.minMapq = in.minMapq;
    scan.callBreakends = in.callBreakends;
    scan.callInsertions = in.callInsertions;

    // With the default increment of 100 the margins are 520 and 620, so leadIn is 620 unless
    // maxIntervalSpan is larger. The default trailing part is 10 + 480 = 490.
    const uint32_t leadIn = std::max(scan.margins[1], in.maxIntervalSpan);
    const uint32_t trailing = in.insertionDistance + 480;
    uint64_t total = 0;
    // A contig whose end lies before its start counts as zero; without the clamp the negative
    // difference would become a huge unsigned number.
    for (const SvRegion& c : contigs)
        total += uint64_t(std::max(c.end - c.start, 0));

    // The list must be complete before a chunk is submitted: tasks hold references to its
    // elements, and a later push_back could move them.
    std::vector<ChunkJob> jobs;
    for (size_t j = 0; j < contigs.size(); ++j) {
        const SvRegion& c = contigs[j];
        for (uint32_t s : chunkStarts(uint32_t(c.start), uint32_t(c.end), in.chunkSize)) {
            ChunkJob job;
            job.span = {uint32_t(j), c.contig, s, s + in.chunkSize, uint32_t(c.end), leadIn, trailing};
            jobs.push_back(std::move(job));
        }
    }

    ThreadReaders readers(in.reference, in.reads);
    uint64_t processed = 0;
    const double t1 = get_wall_time();
    auto runChunk = [&](ChunkJob& job) {
        // Without a read cache the job keeps its empty result, yet its bases still count as
        // progress.
        if (in.reads) {
            std::unique_ptr<VCFCache> mates;
            if (in.mateCache)
                mates = std::make_unique<VCFCache>(*in.mateCache);
            job.result = scanChunk(scan, job.span, mates.get(), readers.forThisThread());
        }
        // A span can reach past its contig: start 2000000 with chunk size 1000000 and contig end
        // 2300000 has end 3000000 but counts 300000 bases.
        const uint64_t bases = std::min(job.span.end, job.span.contigEnd) - job.span.start;
        std::lock_guard<std::mutex> lock(stageProgressLock());
        const uint64_t before = processed;
        processed += bases;
        printStageProgress("3rd", before, processed, total, t1);
    };
    if (in.pool) {
        std::vector<std::future<void>> futures;
        futures.reserve(jobs.size());
        for (ChunkJob& job : jobs)
            futures.push_back(in.pool->submit([&runChunk, &job] { runChunk(job); }));
        // Every task is waited for before the first get, since get rethrows a chunk's exception
        // and leaving early would destroy jobs, scan and readers under tasks still running.
        for (auto& f : futures) {
            in.pool->serve(0);
            f.wait();
        }
        for (auto& f : futures)
            f.get();
    } else {
        for (ChunkJob& job : jobs)
            runChunk(job);
    }

    // Breakend candidates with equal bp1 are appended in chunk order. For insertions emplace
    // leaves an existing position as it is, so the earliest chunk to report a position supplies
    // its list.
    BndResults breakends, insertions;
    for (ChunkJob& job : jobs) {
        for (BndCandidate& c : job.result.breakends) {
            const int at = c.bp1;
            breakends[job.span.contig][at].push_back(std::move(c));
        }
        auto& byPos = insertions[job.span.contig];
        for (auto& [pos, list] : job.result.insertions)
            byPos.emplace(int(pos), std::move(list));
    }

    const std::vector<std::string>& names = *in.orderedNames;
    if (in.callBreakends)
        writeBndPairRecords(*in.fusionPairs, *in.groups, in.minGap, in.maxGap, in.isizeMargin, *in.scores, in.calls,
                            *in.called, in.out, in.reference, true, names, *in.bndCounter);
    if (in.callInsertions)
        writeInsertionRecords(*in.insertionPairs, in.out, *in.groups, *in.called, *in.scores, in.calls,
                              *in.insCounter, in.minReadPairSupport, in.reference, true, names);
    // This pass skips candidates with an inactive record and deactivates the records of those it
    // writes, so its place among the passes affects which pairs come out.
    if (in.callBreakends) {
        writeConfirmedBndCandidates(*in.fusionPairs, *in.called, in.out, in.nearCallDistance, *in.groups,
                                    *in.scores, in.calls.filterThreshold, in.calls.scoreMode, in.reference, names,
                                    *in.bndCounter);
    }
    if (in.callInsertions)
        callInsertions(*in.insertionPairs, *in.called, in.out, in.nearCallDistance, *in.groups, *in.scores,
                       in.calls.filterThreshold, in.calls.scoreMode, *in.insCounter, in.minReadPairSupport,
                       in.reference, names);
    if (in.callBreakends)
        writeBndPairRecords(breakends, *in.groups, in.minGap, in.maxGap, in.isizeMargin, *in.scores, in.calls,
                            *in.called, in.out, in.reference, false, names, *in.bndCounter);
    if (in.callInsertions)
        writeInsertionRecords(insertions, in.out, *in.groups, *in.called, *in.scores, in.calls, *in.insCounter,
                              in.minReadPairSupport, in.reference, false, names);
}
