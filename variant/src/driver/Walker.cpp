/*
 * Runs both ends of the walk: walkers turn shards into per-algo results, and the output loop
 * merges those results in the order the sharder releases them. For each shard a walker initialises
 * its engines, loads reads just far enough for all of them, executes window by window or batch by
 * batch, and passes what finish() returns to shardDone, which may block. The output loop reports
 * each merged shard back, and that lets blocked walkers continue. Exceptions in either thread end
 * the process instead of unwinding, since other threads may still be using shared state.
 */
#include "driver/Walker.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "algo/Algo.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "driver/progress.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/Region.h"

namespace {

// Unmapped reads are handed to the engines in batches of this many.
constexpr uint64_t kNoCoorBatch = 100000;

} // namespace

void abortRun(const std::exception& e)
{
    std::fprintf(stderr, "%s\n", redactCredentials(failureText(e)).c_str());
    // _Exit does not promise to flush stdio, so buffered output is written out first.
    std::fflush(nullptr);
    // Other walker threads run on until the exit: a part file one of them
    // makes after the clean-up would stay behind.
    removeAllTempFilesForExit();
    std::_Exit(-1);
}

std::string formatShardTimestamp(int64_t seconds, int64_t micros)
{
    // Round the whole time, so that 999.6 ms carries into the next second
    // instead of printing ".1000".
    int64_t millis = (micros + 500) / 1000;
    // For example, 999600 microseconds round to 1000 ms: one second is carried over and 0 ms
    // remain.
    time_t sec = static_cast<time_t>(seconds + millis / 1000);
    millis %= 1000;
    struct tm tm;
    localtime_r(&sec, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(millis));
    return buf;
}

// The sharder, contigs, contig map and options are kept by reference and the algos and pool as
// plain pointers, so they must all outlive the walker.
Walker::Walker(Sharder& sharder, const std::vector<Contig>& contigs,
               const std::map<std::string, int>& contigMap, const DriverOptions& options,
               std::vector<Algo*> algos, thread_coop* pool, int index)
    : sharder_(sharder), contigs_(contigs), contigMap_(contigMap), options_(options),
      algos_(std::move(algos)), pool_(pool), index_(index)
{
}

void Walker::walk()
{
    std::unique_ptr<FAHandle> reference;
    if (options_.reference_reader)
        reference = std::make_unique<FAHandle>(*options_.reference_reader);
    std::unique_ptr<ReadCache> reads;
    if (options_.read_source) {
        reads.reset(options_.read_source->clone(reference.get()));
        // Threads left idle by a run of few shards inflate the inputs ahead.
        reads->setReadAhead(pool_);
    }
    if (!reference && !reads)
        throw InvalidArgument(ERRMSG_FORMAT("No read input or reference file set"));

    AlgoContext ctx;
    ctx.mode = static_cast<uint32_t>(options_.mode);
    ctx.reference = reference.get();
    ctx.reads = reads.get();
    ctx.intervals = options_.intervals.get();
    ctx.regions = options_.walk_regions;
    ctx.cmdline = options_.cmdline;
    ctx.tmpdir = options_.tmpdir;
    ctx.pool = pool_;

    const size_t n = algos_.size();
    std::vector<Algo::Engine*> engines(n);
    std::vector<bool> wantsNoCoor(n);
    for (size_t a = 0; a < n; ++a) {
        engines[a] = algos_[a]->createEngine(ctx);
        wantsNoCoor[a] = !algos_[a]->ignoreNoCoor();
    }

    // Pool jobs of the engines read this frame's reads, reference and
    // context: an error ends the run here, before unwinding frees them
    // under jobs still running on other threads.
    try {
        const uint32_t step = options_.step;
        uint64_t readsBefore = 0;
        Shard shard;
        while (sharder_.next(shard, index_)) {
            ThreadTimeSample cpu0;
            sampleThreadTimes(cpu0);
            // Read once per shard: if the level were raised midway, the report at the end would
            // otherwise print a start time and stamp that were never taken.
            const bool timing = progressLevel() >= 2;
            const double received = timing ? get_wall_time() : 0;
            std::string stamp;
            if (timing) {
                struct timeval tv;
                gettimeofday(&tv, nullptr);
                stamp = formatShardTimestamp(tv.tv_sec, tv.tv_usec);
            }

            const bool unmapped = isNoCoor(shard.contig);
            const bool skip = options_.skip_no_coor;
            if (reads) {
                reads->setContig(shard.contig);
                // A read that overlaps a shard start is loaded by both shards:
                // the shard that owns its start, by the engines' rule, counts it.
                if (unmapped)
                    reads->setOwnedRange(0, UINT32_MAX);
                else
                    reads->setOwnedRange(ownReadsFrom(shard, shard.start), shard.end);
            }
            auto it = contigMap_.find(shard.contig);
            VASSERT(it != contigMap_.end());
            const Contig& contig = contigs_[static_cast<size_t>(it->second)];
            ctx.shard = shard;
            ctx.current_contig = &contig;
            ctx.contig = it->second;
            ctx.shard_start = shard.start;
            ctx.shard_end = shard.end;
            ctx.shard_number = shard.number;

            // Which engines take part: all on a mapped shard; on the unmapped
            // shard only those whose algo wants unmapped reads, none with skip.
            auto active = [&](size_t a) { return !unmapped || (!skip && wantsNoCoor[a]); };

            // Both bounds start at the shard end, so that min and max widen them only as far as
            // some active engine asks. fetchEnd thus never falls below shard.end, the subtraction
            // for reach cannot wrap, and without active engines reach is 0.
            uint32_t fetchStart = shard.end;
            uint32_t fetchEnd = shard.end;
            for (size_t a = 0; a < n; ++a) {
                if (!active(a))
                    continue;
                engines[a]->init();
                fetchStart = std::min(fetchStart, engines[a]->fetchStart());
                fetchEnd = std::max(fetchEnd, engines[a]->fetchEnd());
            }
            // Clamped per window rather than here, so that the windows of a
            // contig's last shard keep the reach up to the contig end.
            const uint64_t reach = fetchEnd - shard.end;
            const uint64_t contigEnd = static_cast<uint64_t>(std::max<int64_t>(contig.length, 0));

            // An empty mapped shard takes neither branch, yet its engines still go through init()
            // and finish().
            if (!unmapped && shard.start < shard.end) {
                fetchStart = std::max(fetchStart, static_cast<uint32_t>(contig.start));
                // The 64-bit counter cannot wrap near the 32-bit limit. Take shard 1000-2500, step
                // 1000, fetchEnd 2600 and contig end 2550: reach is 100, the first window
                // 1000-2000 loads reads up to 2100, and the second, 2000-2500, up to 2550 instead
                // of 2600.
                for (uint64_t w = shard.start; w < shard.end; w += step) {
                    const uint32_t ws = static_cast<uint32_t>(w);
                    const uint32_t we = static_cast<uint32_t>(std::min<uint64_t>(w + step, shard.end));
                    // The engines' reach past the shard end, carried to the window end.
                    const uint32_t readEnd =
                        static_cast<uint32_t>(std::max<uint64_t>(we, std::min<uint64_t>(we + reach, contigEnd)));
                    if (fetchStart < readEnd && reads)
                        reads->fill(fetchStart, readEnd);
                    // After a window each engine says from where it still needs data, and the
                    // smallest answer starts the next load. If the window ended at 2000 and two
                    // engines answer 1900 and 2050, loading resumes at 1900; it never resumes past
                    // the window end, which would leave a gap.
                    uint32_t next = we;
                    for (size_t a = 0; a < n; ++a) {
                        engines[a]->exec(ws, we);
                        next = std::min(next, engines[a]->fetchStart());
                    }
                    fetchStart = next;
                }
            } else if (unmapped && !skip && reads) {
                // Each batch goes to every interested engine before the next is loaded; a count of
                // 0 ends the loop.
                while (reads->loadNoCoor(kNoCoorBatch) > 0) {
                    for (size_t a = 0; a < n; ++a)
                        if (wantsNoCoor[a])
                            engines[a]->exec_no_coor();
                }
            }

            // Slots follow the order of algos_, because mergeResults matches them to algos by
            // index. An engine that took no part leaves null, which the merge skips.
            Sharder::Results results(n, nullptr);
            for (size_t a = 0; a < n; ++a)
                if (active(a))
                    results[a] = engines[a]->finish();

            ThreadTimeSample cpu1;
            sampleThreadTimes(cpu1);
            uint64_t shardReads = 0;
            // records() is a running total over shards, so the shard's own count is the
            // difference.
            if (reads) {
                shardReads = reads->records() - readsBefore;
                readsBefore = reads->records();
            }
            if (timing) {
                const double now = get_wall_time();
                const int mem = static_cast<int>(get_peak_rss() >> 20);
                if (options_.reads_countable)
                    std::fprintf(stderr,
                                 "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = "
                                 "%dM, timestamp %s\n",
                                 shard.number, shard.contig, shard.start, shard.end,
                                 received - sharder_.startTime(), now - received,
                                 static_cast<long>(shardReads), mem, stamp.c_str());
                else
                    std::fprintf(stderr,
                                 "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, "
                                 "timestamp %s\n",
                                 shard.number, shard.contig, shard.start, shard.end,
                                 received - sharder_.startTime(), now - received, mem, stamp.c_str());
            }
            // From here the results belong to the sharder, and the output thread may already be
            // merging them, so they must not be touched again.
            sharder_.shardDone(shard, results, cpu1.user - cpu0.user, cpu1.sys - cpu0.sys);
            pool_->serve(0);
        }

        for (size_t a = 0; a < n; ++a)
            algos_[a]->destroyEngine(engines[a]);
    } catch (const std::exception& e) {
        abortRun(e);
    }
    // The read cache was cloned with a pointer to the reference, so it goes first.
    reads.reset();
    if (reference)
        reference->release();
}

void runWalkerTask(Walker& walker)
{
    // walk() itself catches only what its shard loop throws; errors from setup, such as missing
    // inputs or a failing createEngine, end the run here.
    try {
        walker.walk();
    } catch (const std::exception& e) {
        abortRun(e);
    }
}

void mergeResults(Sharder& sharder, const std::vector<Algo*>& algos)
{
    std::vector<Shard> shards;
    std::vector<Sharder::Results> results;
    while (sharder.waitOutput(shards, results)) {
        for (size_t k = 0; k < shards.size(); ++k) {
            int64_t bytes = 0;
            Sharder::Results& rs = results[k];
            for (size_t a = 0; a < algos.size() && a < rs.size(); ++a) {
                Algo::Result* r = rs[a];
                if (!r)
                    continue;
                rs[a] = nullptr;
                // The size is taken before merge() receives the result, which may not be usable
                // afterwards. It has to equal what shardDone added for the same result, or the
                // sharder's byte backlog drifts.
                bytes += static_cast<int64_t>(r->size());
                algos[a]->merge(&shards[k], r);
            }
            // Reported even when bytes is 0: the number of parked results has dropped too, and
            // held walkers depend on this call to wake.
            sharder.releaseMerged(bytes);
        }
    }
}

// Holds its own copy of the algo list, but the sharder and the algos themselves must outlive the
// thread.
void outputThreadMain(Sharder& sharder, std::vector<Algo*> algos)
{
    thread_coop::prioritize();
    try {
        mergeResults(sharder, algos);
    } catch (const std::exception& e) {
        abortRun(e);
    }
}
